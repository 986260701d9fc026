#pragma once
// Coding agents: the private coding runtime, detection and sign-in of local coding agents, agent
// sessions relayed to the device link, local skills and instruction files.
//
// Local coding agents: which of the two is on this computer, its version and whether the person
// is signed in to it; preparing it, signing in and out. Detection installs and changes nothing.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/paths.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"
#include "src/coding/agent_session_records.hpp"

namespace orvane_desktop::local_agents {

using agent_session::AgentId;

// AgentId: Claude Code (command "claude") and Codex (command "codex"), in that order.
inline constexpr std::array<std::string_view, 2> kAgentIds = {"claude_code", "codex"};

platform::Result<platform::json::Value> read_agent_id(const platform::json::Node& node);
// The id a command's argument was read as.
platform::Result<AgentId> agent_named(std::string_view id);

struct AgentProgram {
  AgentId id;
  std::string_view name;
  std::string_view program;
  std::vector<std::string> status_args;
  std::vector<std::string> login_args;
  std::vector<std::string> logout_args;
  bool status_is_json;
};
const AgentProgram& program_of(AgentId id);

// A program and the arguments that come before any other.
struct AgentCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
};

struct Agent {
  AgentId id = AgentId::ClaudeCode;
  std::string name;
  bool installed = false;
  std::optional<std::string> path;
  std::optional<std::string> version;
  std::optional<bool> signed_in;
  // {"id", "name", "installed", "path", "version", "signed_in"}
  platform::json::Ordered to_json() const;
  // The diagnostics form: no id, no path.
  platform::json::Value summary() const;
};

// The folders searched after PATH when a home folder is known.
std::vector<std::filesystem::path> fallback_dirs(const std::optional<std::filesystem::path>& home);
// The first executable regular file named `program` in the PATH entries, then the fallbacks.
std::optional<std::filesystem::path> resolve(std::string_view program, const char* path_variable,
                                             const std::optional<std::filesystem::path>& home);
// HOME, else USERPROFILE.
std::optional<std::filesystem::path> home_folder();

// The agent's program: the private runtime's when a complete one exists, else the search.
platform::Result<std::optional<AgentCommand>> cli(const framework::Paths& paths, const AgentProgram& agent);

// One short question: standard output then standard error, whatever the status; nothing when it
// cannot start, its end cannot be awaited or 30 seconds pass (it is killed then).
platform::async::Task<std::optional<std::string>> run(std::filesystem::path program, std::vector<std::string> args);

std::optional<std::string> first_line(std::string_view text);
std::optional<bool> parse_status(AgentId id, std::string_view output);

platform::async::Task<platform::Result<Agent>> probe(framework::Paths paths, AgentId id);
// Claude Code's record first, then Codex's.
platform::async::Task<platform::Result<std::vector<Agent>>> local_agents(framework::Paths paths);

platform::async::Task<platform::Result<Agent>> local_agent_prepare(framework::Paths paths, AgentId id);
platform::async::Task<platform::Status> local_agent_sign_in(framework::Paths paths, AgentId id);
platform::async::Task<platform::Result<Agent>> local_agent_sign_out(framework::Paths paths, AgentId id);

}  // namespace orvane_desktop::local_agents
