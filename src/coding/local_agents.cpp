#include "src/coding/local_agents.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "platform/async.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "src/coding/coding_runtime.hpp"
#include "src/settings/record_read.hpp"

namespace orvane_desktop::local_agents {

namespace fs = std::filesystem;
namespace async = platform::async;
using async::Task;
using platform::fail;
using platform::Result;

platform::Result<platform::json::Value> read_agent_id(const platform::json::Node& node) {
  return record_read::name_of(node, kAgentIds);
}

Result<AgentId> agent_named(std::string_view id) {
  if (id == kAgentIds[0]) return AgentId::ClaudeCode;
  if (id == kAgentIds[1]) return AgentId::Codex;
  return fail("unknown variant `" + std::string(id) + "`, expected `claude_code` or `codex`");
}

const AgentProgram& program_of(AgentId id) {
  static const AgentProgram claude{AgentId::ClaudeCode, "Claude Code", "claude", {"auth", "status"},
                                {"auth", "login"},   {"auth", "logout"},      true};
  static const AgentProgram codex{AgentId::Codex, "Codex", "codex", {"login", "status"}, {"login"}, {"logout"}, false};
  return id == AgentId::ClaudeCode ? claude : codex;
}

platform::json::Ordered Agent::to_json() const {
  platform::json::Ordered o = platform::json::Ordered::object();
  o["id"] = std::string(kAgentIds[static_cast<int>(id)]);
  o["name"] = name;
  o["installed"] = installed;
  o["path"] = path ? platform::json::Ordered(*path) : platform::json::Ordered();
  o["version"] = version ? platform::json::Ordered(*version) : platform::json::Ordered();
  o["signed_in"] = signed_in ? platform::json::Ordered(*signed_in) : platform::json::Ordered();
  return o;
}

platform::json::Value Agent::summary() const {
  platform::json::Value o = platform::json::Value::object();
  o["name"] = name;
  o["installed"] = installed;
  o["version"] = version ? platform::json::Value(*version) : platform::json::Value();
  o["signed_in"] = signed_in ? platform::json::Value(*signed_in) : platform::json::Value();
  return o;
}

std::optional<fs::path> home_folder() {
  if (const char* home = std::getenv("HOME")) return fs::path(home);
  if (const char* profile = std::getenv("USERPROFILE")) return fs::path(profile);
  return std::nullopt;
}

std::vector<fs::path> fallback_dirs(const std::optional<fs::path>& home) {
  // A relative home would be searched below the working folder.
  if (!home || !home->is_absolute()) return {};
  std::vector<fs::path> dirs;
  for (const char* rel : {".local/bin", ".claude/local", ".npm-global/bin", ".bun/bin", ".volta/bin", ".cargo/bin"})
    dirs.push_back(*home / rel);
  dirs.emplace_back("/opt/homebrew/bin");
  dirs.emplace_back("/usr/local/bin");
  return dirs;
}

namespace {

bool executable_file(const fs::path& candidate) {
  struct stat st {};
  if (::stat(candidate.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

}  // namespace

std::optional<fs::path> resolve(std::string_view program, const char* path_variable, const std::optional<fs::path>& home) {
  std::vector<fs::path> folders;
  if (path_variable)
    for (auto& dir : platform::process::search_path(path_variable)) folders.emplace_back(std::move(dir));
  for (auto& dir : fallback_dirs(home)) folders.push_back(std::move(dir));
  for (const auto& folder : folders) {
    fs::path candidate = folder / std::string(program);
    if (executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

Result<std::optional<AgentCommand>> cli(const framework::Paths& paths, const AgentProgram& agent) {
  ORVANE_TRY(auto runtime, coding_runtime::existing(paths));
  if (runtime) {
    ORVANE_TRY(auto command, runtime->cli(agent.id));
    return std::optional<AgentCommand>(AgentCommand{std::move(command.program), std::move(command.args)});
  }
  auto found = resolve(agent.program, std::getenv("PATH"), home_folder());
  if (!found) return std::optional<AgentCommand>();
  return std::optional<AgentCommand>(AgentCommand{std::move(*found), {}});
}

Task<std::optional<std::string>> run(fs::path program, std::vector<std::string> args) {
  platform::process::Command command;
  command.program = program.native();
  command.args = std::move(args);
  auto probing = platform::process::probe(std::move(command), std::chrono::seconds(30));
  auto output = co_await std::move(probing);
  if (!output) co_return std::nullopt;
  std::string text;
  if (output->out && platform::text::valid_utf8(*output->out)) text += *output->out;
  if (output->err && platform::text::valid_utf8(*output->err)) text += *output->err;
  co_return text;
}

std::optional<std::string> first_line(std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = platform::text::trim(line);
    if (!line.empty()) return std::string(platform::text::cut_scalars(line, 80));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::optional<bool> parse_status(AgentId id, std::string_view output) {
  if (id == AgentId::Codex) {
    const std::string lower = platform::text::ascii_lower(output);
    if (lower.find("not logged in") != std::string::npos) return false;
    if (lower.find("logged in") != std::string::npos) return true;
    return std::nullopt;
  }
  auto value = platform::json::parse_value(output);
  if (!value || !value->is_object()) return std::nullopt;
  auto it = value->find("loggedIn");
  if (it == value->end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

namespace {

Task<void> ask_into(fs::path program, std::vector<std::string> args, std::optional<std::string>& into) {
  auto running = run(std::move(program), std::move(args));
  into = co_await std::move(running);
}

std::vector<std::string> with(const std::vector<std::string>& lead, const std::vector<std::string>& more) {
  std::vector<std::string> all = lead;
  all.insert(all.end(), more.begin(), more.end());
  return all;
}

Task<void> probe_into(framework::Paths paths, AgentId id, std::optional<Result<Agent>>& into) {
  auto probing = probe(std::move(paths), id);
  into = co_await std::move(probing);
}

}  // namespace

Task<Result<Agent>> probe(framework::Paths paths, AgentId id) {
  const AgentProgram& row = program_of(id);
  Agent agent;
  agent.id = id;
  agent.name = std::string(row.name);
  auto looking = async::blocking([paths, &row] { return cli(paths, row); });
  auto found = co_await std::move(looking);
  if (!found) co_return fail(found.error());
  if (!*found) co_return agent;
  const AgentCommand& command = **found;
  agent.installed = true;
  agent.path = platform::text::lossy_utf8(command.program.native());
  std::optional<std::string> version, status;
  auto asking = async::both(ask_into(command.program, with(command.args, {"--version"}), version),
                            ask_into(command.program, with(command.args, row.status_args), status));
  co_await std::move(asking);
  if (version) agent.version = first_line(*version);
  if (status) agent.signed_in = parse_status(id, *status);
  co_return agent;
}

Task<Result<std::vector<Agent>>> local_agents(framework::Paths paths) {
  std::optional<Result<Agent>> claude, codex;
  auto probing = async::both(probe_into(paths, AgentId::ClaudeCode, claude), probe_into(paths, AgentId::Codex, codex));
  co_await std::move(probing);
  if (!*claude) co_return fail(claude->error());
  if (!*codex) co_return fail(codex->error());
  co_return std::vector<Agent>{std::move(**claude), std::move(**codex)};
}

Task<Result<Agent>> local_agent_prepare(framework::Paths paths, AgentId id) {
  auto preparing = coding_runtime::prepare(paths);
  auto runtime = co_await std::move(preparing);
  if (!runtime) co_return fail(runtime.error());
  auto probing = probe(std::move(paths), id);
  co_return co_await std::move(probing);
}

Task<platform::Status> local_agent_sign_in(framework::Paths paths, AgentId id) {
  auto preparing = coding_runtime::prepare(paths);
  auto runtime = co_await std::move(preparing);
  if (!runtime) co_return fail(runtime.error());
  auto command = runtime->cli(id);
  if (!command) co_return fail(command.error());
  platform::process::Command login;
  login.program = command->program.native();
  login.args = with(command->args, program_of(id).login_args);
  login.cwd = runtime->root.native();
  auto running = coding_runtime::run(std::move(login), "sign in to the coding agent");
  co_return co_await std::move(running);
}

Task<Result<Agent>> local_agent_sign_out(framework::Paths paths, AgentId id) {
  const AgentProgram& row = program_of(id);
  auto looking = async::blocking([paths, &row] { return cli(paths, row); });
  auto found = co_await std::move(looking);
  if (!found) co_return fail(found.error());
  if (!*found) co_return fail(std::string(row.name) + " is not installed.");
  auto running = run((*found)->program, with((*found)->args, row.logout_args));
  auto answered = co_await std::move(running);
  if (!answered) co_return fail(std::string(row.name) + " did not answer the sign-out.");
  auto probing = probe(std::move(paths), id);
  co_return co_await std::move(probing);
}

}  // namespace orvane_desktop::local_agents
