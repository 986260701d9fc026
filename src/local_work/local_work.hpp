#pragma once
// Local computer tools: granted folders and their modes, the file tool, the sandboxed shell
// runner, screen capture and input, captured context, dropped files, readiness. They act on
// this computer only within what the person granted, and answer every failure as a Refusal.
//
// This header: folder grants, the refusal every tool answers, process trees and their output.

#include <filesystem>
#include <functional>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "framework/paths.hpp"

#include "platform/json.hpp"
#include "platform/process.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"
#include "src/local_work/local_work_records.hpp"

namespace orvane_desktop::local_work {

// ---- Folder grants (records in local_work_records.hpp) ----

// Whether `path` is `folder` or lies inside it, by whole path components ("/a/bc" is not in "/a/b").
bool within(const std::filesystem::path& folder, const std::filesystem::path& path);

// Revokes the routine grants of exactly that folder (kept by the device link's routine store).
using RevokeRoutines = std::function<platform::Status(const std::string& path)>;

// Closes the coding-agent sessions working in a folder or inside it. Start-up fills it with the
// coding agents' own; unset, there is nothing to close.
using CloseFolderSessions = std::function<void(const std::filesystem::path& folder)>;
void set_close_folder_sessions(CloseFolderSessions close);
void close_folder_sessions(const std::filesystem::path& folder);

// Withdraws one folder at once, whatever the credential store can do: a pending prune of its
// routine grants is recorded beside the routine store, then one settings update removes the coding
// consents whose root is the folder or lies inside it and every grant with exactly that path;
// then the coding-agent sessions in it close, and its routine grants go (which takes the pending
// prune off). Routine grants that cannot go now (the routine store cannot be read) go before that
// store is next trusted. Gives the grants as saved. A path that is not granted still runs every
// step and gives the unchanged list.
platform::Result<std::vector<Grant>> local_revoke(const framework::Paths& paths, const std::string& path,
                                                  const RevokeRoutines& revoke_routines);

// What the folder commands say while a revoked folder's routine grants wait for the store.
inline constexpr std::string_view kRoutinePrunePending =
    "The revoked folder's routine permissions will be removed once the credential store is unlocked.";

// ---- end of folder grants ----

// ---- Process trees and captured output ----

// The failure of every device-link tool: a sentence for the agent and its code ("denied",
// "not_found", "is_dir", "io", "read_only", "too_large", "timeout").
struct Refusal {
  std::string message;
  std::string code;
  static Refusal make(std::string code, std::string message) {
    return Refusal{std::move(message), std::move(code)};
  }
  bool operator==(const Refusal&) const = default;
};

// The refusal of what the limit of open files stopped, with what the person can do: the
// application's own limit (EMFILE, also given as the system's text `error_text`) or the
// system's (ENFILE); nothing for any other failure.
std::optional<Refusal> open_files_refusal(int error);
std::optional<Refusal> open_files_refusal(std::string_view error_text);

// A started child leading its own session and process group. Dropping it kills the whole session,
// whatever groups were made in it (also after the child itself ended, so whatever it left running
// in the background goes too), and reaps the child. Owned by one task; cancelling that task drops
// it.
class CommandTree {
 public:
  CommandTree(CommandTree&&) noexcept = default;
  CommandTree& operator=(CommandTree&&) noexcept = default;

  int pid() const { return child_.pid(); }
  std::optional<platform::process::Pipe> take_stdin() { return child_.take_stdin(); }
  std::optional<platform::process::Pipe> take_stdout() { return child_.take_stdout(); }
  std::optional<platform::process::Pipe> take_stderr() { return child_.take_stderr(); }
  // SIGKILL to the whole session at once, without waiting.
  platform::Status kill() { return child_.kill(); }
  platform::async::Task<platform::Result<platform::process::ExitStatus>> wait();

 private:
  friend std::expected<CommandTree, Refusal> spawn_tree(platform::process::Command command);
  explicit CommandTree(platform::process::Child child) : child_(std::move(child)) {}
  platform::process::Child child_;
};

// Starts the prepared command as the leader of a new session and process group.
// Refusal "The command could not start: {error}", code "io" (also for a NUL byte in the program,
// an argument, the folder or a variable, which would otherwise cut it short); at the limit of
// open files, open_files_refusal's.
std::expected<CommandTree, Refusal> spawn_tree(platform::process::Command command);

inline constexpr std::size_t kCapturedBytes = 1048576;
inline constexpr std::size_t kReadSize = 8192;
inline constexpr std::string_view kCutMarker = "\n[output cut at 1 MiB]";

// Reads an output pipe to its end: the first 1 MiB, plus the marker when more was dropped. A read
// error ends the capture with what was read before.
platform::async::Task<std::string> capped(platform::process::Pipe& stream);

// Reads both output streams (which must have been piped) at the same time, then waits for the
// exit, all within max(seconds, 1): {"exit_code", "stderr", "stdout"}; or the refusal
// "The command ran past {secs} seconds and was stopped." (code "timeout").
platform::async::Task<std::expected<nlohmann::json, Refusal>> run_command(CommandTree& tree, double seconds);

// A word for the POSIX shell: unchanged when it is made of safe characters, else single-quoted.
std::string shell_quote(std::string_view text);

// ---- end of process trees ----

}  // namespace orvane_desktop::local_work
