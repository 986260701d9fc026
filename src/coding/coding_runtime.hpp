#pragma once
// The private coding runtime: a Node.js distribution with the coding agents' npm packages and
// their Agent Client Protocol adapters, installed by the application itself under its data
// directory, so that coding agents never depend on whatever Node.js or agent CLI the person has.
//
// One revision directory per build: its name is the digest of the Node.js version, the package
// manifest and the lock, so another build's runtime is simply not found. A revision gets its final
// name in one rename once it is complete, which lets lookups run beside an installation.
//
// Also the installer command runner, which the container-runtime installers use as well.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/paths.hpp"
#include "platform/process.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"
#include "src/coding/agent_session_records.hpp"

namespace orvane_desktop::coding_runtime {

using agent_session::AgentId;

inline constexpr std::string_view NODE_VERSION = "24.19.0";
// The package manifest and its npm lock, embedded verbatim (src/coding/runtime/; the lock is made
// by scripts/make-coding-lock).
extern const std::string_view PACKAGE_JSON;
extern const std::string_view PACKAGE_LOCK;

inline constexpr std::string_view kUnsupported = "This computer's architecture is not supported by the coding runtime.";
// A platform whose digest the build emptied: its runtime is found once installed, never downloaded.
inline constexpr std::string_view kNoDownload = "This build of Mirevo has no checked download of the coding runtime.";
inline constexpr std::string_view kClaudeIncomplete =
    "Claude Code was not installed completely. Retry preparing coding tools.";

// ---- Releases and where an installation comes from ----

struct Release {
  std::string os;      // "linux"
  std::string arch;    // "x86_64", "aarch64"
  std::string suffix;  // "linux-x64.tar.gz"
  std::string digest;  // SHA-256 of the archive, 64 lower-case hex digits
};

struct Source {
  // Scheme and authority of the Node.js distribution server; the archive is fetched from
  // {distribution}/dist/v{NODE_VERSION}/node-v{NODE_VERSION}-{suffix}.
  std::string distribution;
  // The npm registry's root address, ending in "/".
  std::string registry;
  // A row without a digest downloads nothing (nothing is run that cannot be checked) but still
  // finds a runtime installed by a build that had one.
  std::vector<Release> releases;
  // Refuses when there is too little free storage for the folder; empty means no check.
  std::function<platform::Status(const std::filesystem::path&)> check_storage;
};

// The build's own: the official distribution server, the public registry and the release table
// of the build settings.
Source default_source();
// What `prepare`, `prepare_at`, `existing` and `release` use. Start-up adds the storage check;
// tests point it at loopback servers. Never set from pages.
void configure(Source source);
Source configured();

// The operating-system and processor names of this build ("linux", "x86_64").
std::string_view build_os();
std::string_view build_arch();

// The archive suffix and digest for the platform names, from the configured table: kUnsupported
// without a row, kNoDownload for a row without a digest.
platform::Result<Release> release(std::string_view os, std::string_view arch);
platform::Result<Release> release(const Source& source, std::string_view os, std::string_view arch);
// The row of the platform whether or not it has a digest: where an installed runtime lives.
platform::Result<Release> layout(const Source& source, std::string_view os, std::string_view arch);

// ---- Layout and lookup ----

// SHA-256 of NODE_VERSION, "\n", PACKAGE_JSON, "\n" and PACKAGE_LOCK: 64 lower-case hex digits.
const std::string& revision();
// "node-v{NODE_VERSION}-{suffix}" without a trailing ".tar.gz" and then ".zip".
std::string root_name(std::string_view suffix);

// A located runtime: plain values, no open handles.
struct Runtime {
  std::filesystem::path node;  // {root}/{root name}/bin/node
  std::filesystem::path root;  // the revision directory (or an installation's work directory)
  bool operator==(const Runtime&) const = default;

  struct Cli {
    std::filesystem::path program;
    std::vector<std::string> args;  // leading arguments; callers append their own
  };
  // The agent's own command-line program.
  platform::Result<Cli> cli(AgentId agent) const;
  // The agent's adapter script, run as `node` with the script as first argument. No checks.
  std::filesystem::path adapter(AgentId agent) const;
  // `node` with no arguments, PATH led by Node.js's bin directory, working directory `root`.
  platform::Result<platform::process::Command> command() const;
};

Runtime at(std::filesystem::path root, std::string_view suffix);
// Node, both adapters, both CLIs and the "ready" marker holding the revision.
bool complete(const Runtime& runtime);
// The complete runtime of this build's revision, nothing when there is none. Never downloads,
// repairs or waits for an installation.
platform::Result<std::optional<Runtime>> existing(const framework::Paths& paths);
// {app data}/coding-runtime.
platform::Result<std::filesystem::path> folder(const framework::Paths& paths);

// ---- Installation ----

// Installs the runtime of this build's revision unless it is complete; one installation at a
// time in the process, waiters served in arrival order.
platform::async::Task<platform::Result<Runtime>> prepare(const framework::Paths& paths);
platform::async::Task<platform::Result<Runtime>> prepare_at(std::filesystem::path folder);
platform::async::Task<platform::Result<Runtime>> prepare_at(std::filesystem::path folder, Source source);
// Fills a work directory: download, digest, unpack, manifest and lock, npm, checks, "ready".
platform::async::Task<platform::Status> install(std::filesystem::path work, Source source, Release row);

inline constexpr std::uint64_t kDownloadLimit = 268435456;  // 256 MiB

// ---- Installer command runner ----

inline constexpr std::chrono::seconds kCommandLimit{900};

// What an unsuccessful exit status says beyond a failure, when the program tells more by it (an
// authorisation agent's "the prompt was dismissed"); nothing keeps the usual sentence.
using ExitMeaning = std::function<std::optional<std::string>(const platform::process::ExitStatus&)>;

// Runs a long installer command to its end in a process group of its own (standard input and
// output on the null device, standard error read and kept short). Nothing on success, else one
// sentence naming `label` ("unpack coding tools"); a failing command's sentence ends with the
// last lines it wrote to standard error, escaped and cut short, unless `meaning` words it.
platform::async::Task<platform::Status> run(platform::process::Command command, std::string label,
                                            std::chrono::nanoseconds limit = kCommandLimit,
                                            ExitMeaning meaning = {});

// The closing lines of a command's standard error as one short line (empty when it said nothing).
std::string error_excerpt(std::string_view stderr_bytes);

}  // namespace orvane_desktop::coding_runtime
