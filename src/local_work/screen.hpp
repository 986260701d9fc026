#pragma once
// Screen use: the allowance that lets agents capture the screen and drive input, and the steps
// the shell calls.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/screen.hpp"
#include "platform/task.hpp"
#include "src/local_work/local_work.hpp"

namespace framework {
class App;
}

namespace orvane_desktop::screen {

// Registered once at start; no allowance at start.
struct ScreenState {
  std::mutex mutex;
  std::optional<std::chrono::steady_clock::time_point> allowed_until;
  // Set by the first hold: takes the outline and the stop shortcut away again.
  std::function<void()> release;
};

inline constexpr std::string_view kOverlayLabel = "screen-overlay";
inline constexpr std::string_view kOverlayTitle = "Mirevo đang dùng màn hình này";
inline constexpr std::string_view kStopShortcut = "CmdOrCtrl+Alt+Escape";

inline constexpr std::string_view kScreenshotsUnavailable =
    "Screenshots are wired up on macOS only so far.";

// Whether the allowance's deadline lies later than now.
bool allowed(ScreenState& state);

// Allows screen use until the deadline, replacing any earlier one.
void set_allowed(ScreenState& state, std::chrono::steady_clock::time_point deadline);

// Withdraws the allowance, then takes down the outline and the stop shortcut.
void stop(ScreenState& state);
void stop(framework::App& app);

// While an agent uses the screen: the click-through outline window is shown and the stop
// shortcut registered. Never fails; what cannot be set up is told on standard error. Runs its
// window and shortcut work on the main thread and waits for it.
platform::async::Task<void> hold(framework::App& app);
// The same, for the main thread itself.
void hold_on_main(framework::App& app);

// Closes the outline and drops the stop shortcut; the allowance stays. From any thread: off the
// main thread the work is handed to it.
void release(framework::App& app);

// Screenshots are reduced to fit within this size.
inline constexpr std::uint32_t kShotMaxWidth = 1600;
inline constexpr std::uint32_t kShotMaxHeight = 1000;

// The monitor to capture: the first that says it is primary, else the first one (on Wayland,
// which has no primary output, the first output the compositor announced).
std::optional<std::size_t> pick_monitor(const std::vector<platform::screen::Monitor>& monitors);

// The primary monitor as {"data": base64 PNG, "width", "height", "platform": "linux"}; the PNG
// fits within kShotMaxWidth x kShotMaxHeight, width and height are the monitor's own. Blocking.
std::expected<nlohmann::json, local_work::Refusal> capture();

// ---- screen calls of the device link ----

inline constexpr std::string_view kAskTitle = "Cho phép agent dùng màn hình này?";
inline constexpr std::string_view kAllowLabel = "Cho phép trong 1 giờ";
inline constexpr std::string_view kRefuseLabel = "Không cho phép";
inline constexpr std::string_view kNotAllowed = "The person did not allow you to use their screen.";
// The question's text, with the stop shortcut as the person presses it ("Ctrl+Alt+Escape").
std::string ask_message();

// What a screen call reaches; `steps_for` fills it from the application, tests replace steps.
struct Steps {
  std::shared_ptr<ScreenState> state;
  // The person's answer to the screen question: true for "allow for one hour".
  std::function<platform::async::Task<bool>()> ask;
  std::function<platform::async::Task<void>()> hold;
  // Blocking; run on the blocking pool.
  std::function<std::expected<nlohmann::json, local_work::Refusal>()> capture;
  std::function<std::expected<nlohmann::json, local_work::Refusal>(const nlohmann::json& args)> act;
};
Steps steps_for(framework::App& app);

// Shows the screen question (a warning whose default answer is the refusal) and waits for it;
// closing it refuses.
platform::async::Task<bool> ask();

// Every "screen." op but "screen.release": the allowance (asked for when it is off, then one
// hour from the answer), the outline and stop shortcut held, then the op.
platform::async::Task<std::expected<nlohmann::json, local_work::Refusal>> run(Steps steps, std::string op,
                                                                               nlohmann::json args);

}  // namespace orvane_desktop::screen
