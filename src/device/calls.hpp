#pragma once
// Serving the server's calls. The socket session runs each call in a task of its own and hands it
// to the handler that start-up put into `Device::reach.calls`; the handler gives the call's
// outcome, which becomes the call's one result frame. The call router (`run`) sends each op to
// the local tool that serves it, under the grant or consent the person gave.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/paths.hpp"
#include "platform/async.hpp"
#include "platform/result.hpp"
#include "src/local_work/local_work.hpp"
#include "src/local_work/screen.hpp"
#include "src/local_work/shell.hpp"

namespace framework {
class App;
}
namespace orvane_desktop::computer_access {
struct Access;
}
namespace orvane_desktop::routine_access {
struct Access;
}

namespace orvane_desktop::device {

// One server call.
struct CallRequest {
  std::string id;
  std::string op;
  nlohmann::json args = nlohmann::json::object();  // always an object
  // Set once the call is cancelled (before its task is aborted) or its task has ended, for work
  // the handler handed to another thread (the blocking pool), where the abort does not reach: the
  // file tool reads it once its checks are done, just before it changes anything, so a change
  // cancelled until then is not made; one cancelled while it is being made (a write under way) is
  // made whole and goes unanswered. What the call's task itself awaits is cancelled at that await
  // without it.
  platform::async::StopSignal cancelled;
};

// Success with an object (the result's "value"), or the refusal the agent is told.
using CallOutcome = std::expected<nlohmann::json, local_work::Refusal>;

class CallHandler {
 public:
  virtual ~CallHandler() = default;
  // The outcome of one call, awaited in the call's own task. A "cancel" frame for the call or the
  // end of its session aborts the task at whatever it awaits; no result is sent then, whatever
  // the handler still returns or throws.
  virtual platform::async::Task<CallOutcome> run(const CallRequest& call) = 0;
  // True when serving the call never blocks its thread (no file or disk work, not even a settings
  // read, before it awaits). The session then serves it on its own thread: read, served, answered
  // and written without a hand-over. Any other call's task runs on a worker of its own, so what
  // it does on the way to the blocking pool never holds up the session.
  virtual bool quick(const CallRequest&) const { return false; }
};

// The refusal of an operation this computer does not serve:
// "This computer's app does not do {op} yet. Update Mirevo." (code "denied").
local_work::Refusal unknown_operation(std::string_view op);

// Serves no operation: every call gets the unknown-operation refusal.
class UnknownOperations final : public CallHandler {
 public:
  platform::async::Task<CallOutcome> run(const CallRequest& call) override;
  bool quick(const CallRequest&) const override { return true; }
};

// ---- the router ----

// What the router reaches of the application. `tools_for` fills it from the real one; tests
// replace single steps.
struct Tools {
  framework::Paths paths;
  std::shared_ptr<computer_access::Access> computer;
  std::shared_ptr<routine_access::Access> routines;
  screen::Steps screen;
  std::function<void()> release_screen;
  // The shell runner's question; the native one when unset.
  local_work::Ask ask_command;
  // Ops of subsystems that plug in here; unset, they answer the unknown-operation refusal.
  std::function<platform::async::Task<platform::Result<nlohmann::json>>(std::string op, nlohmann::json args)> browser;
  std::function<platform::async::Task<CallOutcome>(std::string op, nlohmann::json args, std::string call_id)> agent;
};
Tools tools_for(framework::App& app);

// The outcome of one call. `call_id` tells coding-agent sessions which call opened them;
// `cancelled` is the call's (CallRequest).
platform::async::Task<CallOutcome> run(std::shared_ptr<const Tools> tools, std::string op, nlohmann::json args,
                                       std::string call_id, platform::async::StopSignal cancelled = {});

// The handler the session calls: `run` with these tools.
class Router final : public CallHandler {
 public:
  explicit Router(std::shared_ptr<const Tools> tools) : tools_(std::move(tools)) {}
  platform::async::Task<CallOutcome> run(const CallRequest& call) override;
  // "system.info", which is answered from constants.
  bool quick(const CallRequest& call) const override;

 private:
  std::shared_ptr<const Tools> tools_;
};

}  // namespace orvane_desktop::device
