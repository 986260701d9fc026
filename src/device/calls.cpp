#include "src/device/calls.hpp"

#include <utility>


#include "framework/app.hpp"
#include "platform/async.hpp"
#include "src/browsers/local_browser.hpp"
#include "src/coding/agent_session.hpp"
#include "src/coding/local_skills.hpp"
#include "src/device/computer_access.hpp"
#include "src/device/local_services.hpp"
#include "src/device/routine_access.hpp"
#include "src/local_work/grants.hpp"
#include "src/local_work/run.hpp"

namespace orvane_desktop::device {

namespace {

using platform::async::Task;
using local_work::Refusal;

constexpr std::string_view kVersion = "0.2.0";

CallOutcome denied(std::string message) { return std::unexpected(Refusal::make("denied", std::move(message))); }

CallOutcome denied_unless(platform::Result<nlohmann::json> answer) {
  if (!answer) return denied(std::move(answer.error()));
  return std::move(*answer);
}

CallOutcome unknown(const std::string& op) { return std::unexpected(unknown_operation(op)); }

// Runs a blocking check on the blocking pool; the router holds no lock across its awaits.
template <class F>
Task<std::invoke_result_t<F&>> off_thread(F fn) {
  auto job = platform::async::blocking(std::move(fn));
  co_return co_await std::move(job);
}

local_work::Authorities authorities_of(const Tools& tools) {
  local_work::Authorities a;
  a.paths = tools.paths;
  a.context = [](const nlohmann::json& args) { return routine_access::context(args); };
  a.routine_check = [routines = tools.routines, paths = tools.paths](shell_core::routine_grants::RoutineScope scope, std::string root,
                                                                      std::string op) -> Task<platform::Result<std::string>> {
    auto checking = off_thread([routines, paths, scope = std::move(scope), root = std::move(root), op = std::move(op)] {
      return routine_access::check(routines.get(), paths, scope, root, op);
    });
    co_return co_await std::move(checking);
  };
  a.computer_check = [computer = tools.computer, paths = tools.paths](const nlohmann::json& args) -> platform::Status {
    if (!computer) return platform::fail("Whole-computer access is unavailable.");
    return computer_access::check(*computer, paths, args);
  };
  a.ask = tools.ask_command;
  return a;
}

// The authority of "local.instructions": the whole-computer consent the call names, else any
// folder grant of exactly that root.
local_skills::RootAuthority instruction_authority(const Tools& tools) {
  return [computer = tools.computer, paths = tools.paths](const nlohmann::json& args,
                                                          const std::string& root)
             -> std::expected<std::filesystem::path, Refusal> {
    if (args.contains("computer_grant")) {
      auto consent = computer ? computer_access::check(*computer, paths, args)
                              : platform::Status(platform::fail("Whole-computer access is unavailable."));
      if (!consent) return std::unexpected(Refusal::make("denied", consent.error()));
      return std::filesystem::path(root);
    }
    auto folder = local_work::granted_folder(paths, root, local_work::Mode::ReadOnly);
    if (!folder) return std::unexpected(folder.error());
    return std::filesystem::path(*folder);
  };
}

Task<CallOutcome> local_op(const Tools& tools, const std::string& op, nlohmann::json args) {
  if (op == "local.skills") {
    auto listing = off_thread([args = std::move(args)] { return local_skills::list(args); });
    co_return co_await std::move(listing);
  }
  if (op == "local.skill.read") {
    auto reading = off_thread([args = std::move(args)] { return local_skills::read(args); });
    co_return co_await std::move(reading);
  }
  if (op == "local.instructions") {
    auto instructions = local_skills::instructions(std::move(args), instruction_authority(tools));
    co_return co_await std::move(instructions);
  }
  co_return denied("This app does not do " + op + ".");
}

}  // namespace

Tools tools_for(framework::App& app) {
  Tools tools;
  tools.paths = app.paths();
  tools.computer = app.state<computer_access::Access>();
  tools.routines = app.state<routine_access::Access>();
  tools.screen = screen::steps_for(app);
  framework::App* a = &app;
  tools.release_screen = [a] { screen::release(*a); };
  if (auto browsers = app.state<local_browser::Browsers>()) {
    tools.browser = [browsers](std::string op, nlohmann::json args) {
      return local_browser::run(browsers, std::move(op), std::move(args));
    };
  }
  if (auto sessions = app.state<agent_session::Sessions>()) {
    agent_session::Hooks hooks;
    hooks.computer_check = [computer = tools.computer, paths = tools.paths](const nlohmann::json& args) -> platform::Status {
      if (!computer) return platform::fail("Whole-computer access is unavailable.");
      return computer_access::check(*computer, paths, args);
    };
    tools.agent = [paths = tools.paths, sessions, hooks](std::string op, nlohmann::json args, std::string call_id) {
      return agent_session::run(paths, sessions, hooks, std::move(op), std::move(args), std::move(call_id));
    };
  }
  return tools;
}

Task<CallOutcome> run(std::shared_ptr<const Tools> tools, std::string op, nlohmann::json args, std::string call_id,
                      platform::async::StopSignal cancelled) {
  if (!args.is_object()) args = nlohmann::json::object();
  if (op == "routine.check") {
    auto checking = off_thread([routines = tools->routines, paths = tools->paths, args = std::move(args)] {
      return routine_access::preflight(routines.get(), paths, args);
    });
    co_return denied_unless(co_await std::move(checking));
  }
  if (op.starts_with("browser.")) {
    if (!tools->browser) co_return unknown(op);
    auto browsing = tools->browser(op, std::move(args));
    co_return denied_unless(co_await std::move(browsing));
  }
  if (op.starts_with("service.")) {
    auto serving = local_services::run(tools->paths, std::move(op), std::move(args));
    co_return denied_unless(co_await std::move(serving));
  }
  if (op.starts_with("local.")) {
    auto local = local_op(*tools, op, std::move(args));
    co_return co_await std::move(local);
  }
  if (op.starts_with("agent.")) {
    if (!tools->agent) co_return unknown(op);
    auto agent = tools->agent(std::move(op), std::move(args), std::move(call_id));
    co_return co_await std::move(agent);
  }
  if (op.starts_with("screen.")) {
    if (op == "screen.release") {
      if (tools->release_screen) tools->release_screen();
      co_return nlohmann::json::object();
    }
    auto screen = screen::run(tools->screen, std::move(op), std::move(args));
    co_return co_await std::move(screen);
  }
  if (op.starts_with("fs.") || op == "shell.run") {
    auto work = local_work::run(authorities_of(*tools), std::move(op), std::move(args), std::move(cancelled));
    co_return co_await std::move(work);
  }
  if (op == "system.info") co_return nlohmann::json{{"platform", "linux"}, {"version", kVersion}};
  co_return unknown(op);
}

bool Router::quick(const CallRequest& call) const { return call.op == "system.info"; }

Task<CallOutcome> Router::run(const CallRequest& call) {
  auto routed = device::run(tools_, call.op, call.args, call.id, call.cancelled);
  co_return co_await std::move(routed);
}

}  // namespace orvane_desktop::device
