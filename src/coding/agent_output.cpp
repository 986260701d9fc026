// What an adapter prints, kept for agent.poll, and what a message may ask of an adapter.

#include <csignal>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "platform/json.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "src/coding/agent_session.hpp"

namespace orvane_desktop::agent_session {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// ---- Lines ----

void Lines::push(std::string line) {
  bytes += line.size();
  held.push_back(std::move(line));
  while (bytes > kHeldLimit && !held.empty()) {
    bytes -= held.front().size();
    held.pop_front();
    ++first;
  }
}

void Lines::append_stderr(std::string_view more) {
  stderr_tail.append(more);
  if (stderr_tail.size() > kStderrTail) stderr_tail.erase(0, stderr_tail.size() - kStderrTail);
}

platform::Result<Lines::Since> Lines::since(std::uint64_t cursor) const {
  if (cursor < first) return platform::fail(std::string(kLost));
  Since out;
  const std::uint64_t skip = cursor - first;
  out.next = cursor;
  if (skip >= held.size()) return out;
  const std::size_t take = std::min<std::size_t>(kPollLines, held.size() - static_cast<std::size_t>(skip));
  auto it = held.begin() + static_cast<std::ptrdiff_t>(skip);
  for (std::size_t i = 0; i < take; ++i, ++it) out.lines.push_back(*it);
  out.next = cursor + take;
  return out;
}

std::string output_error_line(std::string_view reason, std::string_view message) {
  Json line{{"jsonrpc", "2.0"},
            {"method", std::string(kOutputErrorMethod)},
            {"params", Json{{"reason", std::string(reason)}, {"message", std::string(message)}}}};
  return platform::json::dump(line);
}

std::optional<std::string> path_with(const fs::path& program) {
  const fs::path dir = program.parent_path();
  if (dir.empty()) return std::nullopt;
  std::string joined = dir.native();
  if (joined.find(':') != std::string::npos) return std::nullopt;
  if (const char* inherited = std::getenv("PATH"))
    for (const auto& entry : platform::process::search_path(inherited)) joined += ":" + entry;
  if (!platform::text::valid_utf8(joined)) return std::nullopt;
  return joined;
}

void ignore_broken_pipes() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// ---- what a message may ask ----

namespace {

Refusal denied(std::string message) { return Refusal::make("denied", std::move(message)); }

// Methods whose parameters choose the adapter session's folder and MCP servers.
bool starts_session(std::string_view method) {
  return method == "session/new" || method == "session/load" || method == "session/resume" ||
         method == "session/fork";
}

// Settings of the agents' own libraries that replace the program the adapter runs.
bool replaces_executable(std::string_view key) {
  return key == "pathToClaudeCodeExecutable" || key == "executable" || key == "executableArgs" ||
         key == "spawnClaudeCodeProcess" || key == "codexPathOverride" || key == "codex_path";
}

// The folder as the file system resolves it: the longest existing leading part made canonical,
// the rest normalised by names. Relative folders are refused.
std::optional<fs::path> resolved(std::string_view text) {
  fs::path path(text);
  if (!path.is_absolute()) return std::nullopt;
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(path, ec);
  if (ec) return std::nullopt;
  return canonical;
}

std::expected<void, Refusal> inside(const Json& folder, const fs::path& root, std::string_view what) {
  const std::string shown_root = platform::text::escape_for_log(platform::text::lossy_utf8(root.native()), 300);
  if (!folder.is_string())
    return std::unexpected(denied("An agent session needs its " + std::string(what) + " inside " + shown_root + "."));
  const std::string& text = folder.get_ref<const std::string&>();
  auto path = resolved(text);
  if (!path || !local_work::within(root, *path))
    return std::unexpected(denied("The agent may work only inside " + shown_root + "; " +
                                  platform::text::escape_for_log(text, 300) + " is outside it."));
  return {};
}

// An MCP server given by the command that starts it (the standard-input form).
bool stdio_server(const Json& server) {
  if (!server.is_object()) return false;
  if (server.contains("command")) return true;
  auto type = server.find("type");
  return type != server.end() && type->is_string() && *type == "stdio";
}

std::expected<void, Refusal> refuse_stdio(const Json& servers) {
  static const std::string kStdio =
      "The agent cannot start MCP servers on this computer; only MCP servers it reaches over HTTP are allowed.";
  if (servers.is_array() || servers.is_object())
    for (const auto& server : servers)
      if (stdio_server(server)) return std::unexpected(denied(kStdio));
  return {};
}

// Walks the parameters: every working folder and added folder inside the root, no MCP server
// over standard input, no executable override.
std::expected<void, Refusal> walk(const Json& value, const fs::path& root, int depth) {
  if (depth > 64) return std::unexpected(denied("That agent message nests too deeply."));
  if (value.is_array()) {
    for (const auto& v : value)
      if (auto ok = walk(v, root, depth + 1); !ok) return ok;
    return {};
  }
  if (!value.is_object()) return {};
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    if (replaces_executable(key))
      return std::unexpected(denied("The agent's program cannot be replaced: " +
                                    platform::text::escape_for_log(key, 100) + " is refused."));
    if (key == "cwd") {
      if (auto ok = inside(*it, root, "working folder"); !ok) return ok;
      continue;
    }
    if (key == "additionalDirectories" || key == "additionalRoots" || key == "add_dirs") {
      if (!it->is_array()) return std::unexpected(denied("Extra folders of an agent session must be a list."));
      for (const auto& folder : *it)
        if (auto ok = inside(folder, root, "extra folders"); !ok) return ok;
      continue;
    }
    if (key == "mcpServers" || key == "mcp_servers") {
      if (auto ok = refuse_stdio(*it); !ok) return ok;
    }
    if (auto ok = walk(*it, root, depth + 1); !ok) return ok;
  }
  return {};
}

}  // namespace

std::expected<void, Refusal> check_message(const Json& message, const fs::path& root) {
  auto method = message.find("method");
  if (method == message.end() || !method->is_string()) return {};
  if (!starts_session(method->get_ref<const std::string&>())) return {};
  auto params = message.find("params");
  if (params == message.end() || !params->is_object())
    return std::unexpected(denied("An agent session needs its working folder inside the folder you allowed."));
  std::error_code ec;
  fs::path base = fs::weakly_canonical(root, ec);
  if (ec) base = root;
  if (!params->contains("cwd")) {
    if (auto ok = inside(Json(), base, "working folder"); !ok) return ok;
  }
  return walk(*params, base, 0);
}

}  // namespace orvane_desktop::agent_session
