#pragma once
// What serves the server's calls (the call router), as the socket session meets it: the session
// runs each call in a task of its own and hands it to the handler that start-up put into
// `Device::reach.calls`; the handler gives the call's outcome, which becomes the call's one
// result frame.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/async.hpp"
#include "src/local_work/local_work.hpp"

namespace orvane_desktop::device {

// One server call.
struct CallRequest {
  std::string id;
  std::string op;
  nlohmann::json args = nlohmann::json::object();  // always an object
  // Set once the call is cancelled or its session ends, for work the handler handed to another
  // thread (the blocking pool) and that can stop early. What the call's task itself awaits is
  // cancelled at that await without it.
  platform::async::StopSignal cancelled;
};

// Success with an object (the result's "value"), or the refusal the agent is told.
using CallOutcome = std::expected<nlohmann::json, local_work::Refusal>;

class CallHandler {
 public:
  virtual ~CallHandler() = default;
  // The outcome of one call, awaited in the call's own task. A "cancel" frame for the call or the
  // end of its session aborts the task at whatever it awaits; no result is sent then.
  virtual platform::async::Task<CallOutcome> run(const CallRequest& call) = 0;
};

// The refusal of an operation this computer does not serve:
// "This computer's app does not do {op} yet. Update Mirevo." (code "denied").
local_work::Refusal unknown_operation(std::string_view op);

// Serves no operation: every call gets the unknown-operation refusal.
class UnknownOperations final : public CallHandler {
 public:
  platform::async::Task<CallOutcome> run(const CallRequest& call) override;
};

}  // namespace orvane_desktop::device
