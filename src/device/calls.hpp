#pragma once
// Serving the server's calls: the call task that answers each "call" frame exactly once (unless
// it is cancelled), the count of calls in flight behind the tray's working tooltip, and the
// router that sends each op to the local tool that serves it, under the grant or consent the
// person gave.

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/paths.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"
#include "shell_core/device.hpp"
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

using CallOutcome = std::expected<nlohmann::json, local_work::Refusal>;

// Calls that have started and not yet ended, across every session of this process.
extern std::atomic<unsigned> IN_FLIGHT;

// What the router reaches of the application. `tools_for` fills it from the real one; start-up
// adds the tray's tooltip; tests replace single steps.
struct Tools {
  framework::Paths paths;
  std::shared_ptr<computer_access::Access> computer;
  std::shared_ptr<routine_access::Access> routines;
  screen::Steps screen;
  std::function<void()> release_screen;
  // The tray's tooltip: working while any call runs. Called with no lock held.
  std::function<void(bool working)> tray_working;
  // The shell runner's question; the native one when unset.
  local_work::Ask ask_command;
  // Ops of subsystems that plug in here; unset, they answer "This computer's app does not do …".
  std::function<platform::async::Task<platform::Result<nlohmann::json>>(std::string op, nlohmann::json args)> browser;
  std::function<platform::async::Task<CallOutcome>(std::string op, nlohmann::json args, std::string call_id)> agent;
};
Tools tools_for(framework::App& app);

// Raises IN_FLIGHT for one call task and lowers it when dropped (also when the task is
// cancelled); the first call of a busy period turns the tooltip to working, the last back.
class Working {
 public:
  explicit Working(std::function<void(bool)> tray_working);
  ~Working();
  Working(const Working&) = delete;
  Working& operator=(const Working&) = delete;

 private:
  std::function<void(bool)> tray_working_;
};

// The outcome of one call. `call_id` tells coding-agent sessions which call opened them.
platform::async::Task<CallOutcome> run(std::shared_ptr<const Tools> tools, std::string op, nlohmann::json args,
                                       std::string call_id);

// The call task: runs the call and hands exactly one result frame to `send`, unless it is
// cancelled first (then nothing is sent).
platform::async::Task<void> serve(std::shared_ptr<const Tools> tools, std::string id, std::string op,
                                  nlohmann::json args,
                                  std::function<void(shell_core::device::AppFrame)> send);

}  // namespace orvane_desktop::device
