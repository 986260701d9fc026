// The coding runtime's layout: the release table, the revision, the paths of a runtime and the
// test that it is complete, and how an agent's CLI, adapter and Node.js are run from it.

#include "src/coding/coding_runtime.hpp"

#include <sys/stat.h>

#include <mutex>

#include "config/build_settings.hpp"
#include "platform/codec.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace orvane_desktop::coding_runtime {

namespace fs = std::filesystem;
using platform::fail;
using platform::Result;

namespace {

std::mutex source_lock;
std::optional<Source> source_set;

// The Node.js names of this build's platform, as the Claude agent SDK's package names use them.
constexpr std::string_view kNodePlatform =
#if defined(__aarch64__)
    "linux-arm64";
#else
    "linux-x64";
#endif

// A path whose metadata (links followed) says regular file with something in it.
bool usable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

bool regular(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool usable_cli(const Runtime& runtime, AgentId agent) {
  auto cli = runtime.cli(agent);
  if (!cli || !usable(cli->program)) return false;
  return cli->args.empty() || usable(fs::path(cli->args.front()));
}

}  // namespace

// ---- Releases and sources ----

Source default_source() {
  Source source;
  source.distribution = config::build::node_distribution;
  source.registry = "https://registry.npmjs.org/";
  const std::pair<const char*, const char*> rows[] = {{"x86_64", config::build::node_sha256_linux_x64},
                                                      {"aarch64", config::build::node_sha256_linux_arm64}};
  for (auto [arch, digest] : rows) {
    const std::string suffix = std::string_view(arch) == "x86_64" ? "linux-x64.tar.gz" : "linux-arm64.tar.gz";
    // A row without a digest still finds an installed runtime; it only downloads nothing.
    source.releases.push_back(Release{"linux", arch, suffix, digest});
  }
  return source;
}

void configure(Source source) {
  std::lock_guard lock(source_lock);
  source_set = std::move(source);
}

Source configured() {
  std::lock_guard lock(source_lock);
  if (!source_set) source_set = default_source();
  return *source_set;
}

std::string_view build_os() { return "linux"; }

std::string_view build_arch() {
#if defined(__aarch64__)
  return "aarch64";
#else
  return "x86_64";
#endif
}

Result<Release> release(const Source& source, std::string_view os, std::string_view arch) {
  ORVANE_TRY(Release row, layout(source, os, arch));
  if (row.digest.size() != 64) return fail(std::string(kNoDownload));
  return row;
}

Result<Release> release(std::string_view os, std::string_view arch) { return release(configured(), os, arch); }

Result<Release> layout(const Source& source, std::string_view os, std::string_view arch) {
  for (const Release& row : source.releases)
    if (row.os == os && row.arch == arch) return row;
  return fail(std::string(kUnsupported));
}

// ---- Layout ----

const std::string& revision() {
  static const std::string value = [] {
    std::string text;
    text.reserve(NODE_VERSION.size() + PACKAGE_JSON.size() + PACKAGE_LOCK.size() + 2);
    text.append(NODE_VERSION).append("\n").append(PACKAGE_JSON).append("\n").append(PACKAGE_LOCK);
    return platform::codec::sha256_hex(text);
  }();
  return value;
}

std::string root_name(std::string_view suffix) {
  if (suffix.ends_with(".tar.gz")) suffix.remove_suffix(7);
  if (suffix.ends_with(".zip")) suffix.remove_suffix(4);
  return "node-v" + std::string(NODE_VERSION) + "-" + std::string(suffix);
}

Runtime at(fs::path root, std::string_view suffix) {
  Runtime runtime;
  runtime.node = root / root_name(suffix) / "bin" / "node";
  runtime.root = std::move(root);
  return runtime;
}

fs::path Runtime::adapter(AgentId agent) const {
  return agent == AgentId::ClaudeCode ? root / "node_modules/@agentclientprotocol/claude-agent-acp/dist/index.js"
                                      : root / "node_modules/@agentclientprotocol/codex-acp/dist/index.js";
}

Result<Runtime::Cli> Runtime::cli(AgentId agent) const {
  if (agent == AgentId::ClaudeCode) {
    fs::path program = root / "node_modules/@anthropic-ai" / ("claude-agent-sdk-" + std::string(kNodePlatform)) / "claude";
    if (!regular(program)) return fail(std::string(kClaudeIncomplete));
    return Cli{std::move(program), {}};
  }
  const fs::path script = root / "node_modules/@openai/codex/bin/codex.js";
  return Cli{node, {platform::text::lossy_utf8(script.native())}};
}

Result<platform::process::Command> Runtime::command() const {
  fs::path bin = node.parent_path();
  if (bin.empty()) return fail("The private runtime has no executable directory.");
  if (bin.native().find(':') != std::string::npos)
    return fail("Cannot prepare the coding runtime: the folder " + platform::text::lossy_utf8(bin.native()) +
                " holds a ':', which PATH cannot carry.");
  std::string path = bin.native();
  if (const char* inherited = std::getenv("PATH"))
    for (const auto& dir : platform::process::search_path(inherited)) path += ":" + dir;
  platform::process::Command command;
  command.program = node.native();
  command.set_env("PATH", path);
  command.cwd = root.native();
  return command;
}

bool complete(const Runtime& runtime) {
  if (!usable(runtime.node)) return false;
  if (!usable(runtime.adapter(AgentId::ClaudeCode))) return false;
  if (!usable_cli(runtime, AgentId::ClaudeCode)) return false;
  if (!usable(runtime.adapter(AgentId::Codex))) return false;
  if (!usable_cli(runtime, AgentId::Codex)) return false;
  auto ready = platform::files::read(runtime.root / "ready");
  return ready && *ready == revision();
}

Result<fs::path> folder(const framework::Paths& paths) {
  ORVANE_TRY(auto data, paths.data_dir());
  return data / "coding-runtime";
}

Result<std::optional<Runtime>> existing(const framework::Paths& paths) {
  ORVANE_TRY(auto row, layout(configured(), build_os(), build_arch()));
  ORVANE_TRY(auto dir, folder(paths));
  Runtime runtime = at(dir / revision(), row.suffix);
  if (!complete(runtime)) return std::optional<Runtime>();
  return std::optional<Runtime>(std::move(runtime));
}

}  // namespace orvane_desktop::coding_runtime
