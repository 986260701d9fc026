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
struct Bounds;
struct Monitor;
}

namespace orvane_desktop::screen {

// Registered once at start; no allowance at start.
struct ScreenState {
  std::mutex mutex;
  std::optional<std::chrono::steady_clock::time_point> allowed_until;
  // Set by the first hold: takes the outline and the stop shortcut away again.
  std::function<void()> release;
  // Filled at start-up by the shell and the companion: whether a tray shows the icon, and whether
  // the companion shows (each has the activity menu's stop item). Main thread.
  std::function<bool()> tray_made;
  std::function<bool()> companion_shown;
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

// How the person stops screen use: the stop shortcut where the desktop lets it be registered;
// else the activity item of the tray menu where a tray shows the icon, else the same item in the
// companion's menu while the companion shows, else closing the console, which then quits.
enum class StopWay { key, tray, companion, window };

// What this session can give screen use, learned before the person is asked, so that the
// question and the outline promise nothing it cannot: whether input reaches the person's windows
// (else why not), whether the screen can be captured (else why not), and the way to stop.
struct Offer {
  std::optional<std::string> no_input;
  std::optional<std::string> no_capture;
  StopWay stop = StopWay::key;
  // The monitor that the agent sees and acts on, which the outline frames; none where the
  // monitors cannot be listed (the outline is then left to the window system).
  std::optional<platform::screen::Monitor> monitor;
};
// From the session and the desktop; blocking (it may ask the session bus).
Offer offer_of(framework::App& app);

// The outline's page, told how the person stops: "screen-overlay.html", with "?stop=tray",
// "?stop=companion" or "?stop=window" where no stop shortcut can be had.
std::string overlay_url(StopWay stop);

// While an agent uses the screen: the stop shortcut registered, then the click-through outline
// window shown, naming the key where it was had. Never fails; what cannot be set up is told on
// standard error. Runs its window and shortcut work on the main thread and waits for it.
platform::async::Task<void> hold(framework::App& app, Offer offer = {});
// The same, for the main thread itself: `shown` runs once the outline is up (at once where the
// key's answer is known at once, as on X11), or once the use was released meanwhile.
void hold_on_main(framework::App& app, const Offer& offer = {}, std::function<void()> shown = {});

// Closes the outline and drops the stop shortcut; the allowance stays. From any thread: off the
// main thread the work is handed to it.
void release(framework::App& app);

// Screenshots are reduced to fit within this size.
inline constexpr std::uint32_t kShotMaxWidth = 1600;
inline constexpr std::uint32_t kShotMaxHeight = 1000;

// The monitor to capture: the first that says it is primary, else the first one (on Wayland,
// where only GNOME tells which output is primary, the first output the compositor announced).
std::optional<std::size_t> pick_monitor(const std::vector<platform::screen::Monitor>& monitors);

// The monitor that the agent sees ("screen.capture") and acts on ("screen.act"), chosen by
// pick_monitor among the screen's monitors; none when there is no monitor, else why they cannot
// be listed. Blocking.
platform::Result<std::optional<platform::screen::Monitor>> chosen_monitor();

// The primary monitor as {"data": base64 PNG, "width", "height", "platform": "linux"}; the PNG
// fits within kShotMaxWidth x kShotMaxHeight, width and height are the monitor's own. Blocking.
std::expected<nlohmann::json, local_work::Refusal> capture();

// Where the outline that frames the monitor stands, as the application's windows are placed
// (logical pixels): the display's monitor that is the same one, found by its place and size in
// physical pixels (X11, Xwayland) or in logical ones (a Wayland display, which lays monitors out
// as the compositor does); else, on a display of one scale (X11), the monitor's own place over
// that scale; none when neither can be told.
std::optional<framework::Bounds> outline_place(const platform::screen::Monitor& monitor,
                                               const std::vector<framework::Monitor>& display);

// ---- screen calls of the device link ----

inline constexpr std::string_view kAskTitle = "Cho phép agent dùng màn hình này?";
inline constexpr std::string_view kAllowLabel = "Cho phép trong 1 giờ";
inline constexpr std::string_view kRefuseLabel = "Không cho phép";
// The activity menu's item that ends screen use, as the question names it.
inline constexpr std::string_view kStopItem = "Lấy lại quyền điều khiển màn hình";
inline constexpr std::string_view kNotAllowed = "The person did not allow you to use their screen.";
// The question's text: what the agent wants (the screen, and the mouse and keyboard where input
// reaches the person's windows) and the way to stop, the stop shortcut as the person presses it
// ("Ctrl+Alt+Escape") where it can be had.
std::string ask_message(const Offer& offer = {});

// What a screen call reaches; `steps_for` fills it from the application, tests replace steps.
struct Steps {
  std::shared_ptr<ScreenState> state;
  // What this session can give; blocking, run on the blocking pool. Unset: everything, by key.
  std::function<Offer()> offer;
  // The person's answer to the screen question: true for "allow for one hour".
  std::function<platform::async::Task<bool>(const Offer&)> ask;
  std::function<platform::async::Task<void>(const Offer&)> hold;
  // Takes the outline and the stop shortcut down after an op that failed; the allowance stays.
  std::function<void()> release;
  // Blocking; run on the blocking pool.
  std::function<std::expected<nlohmann::json, local_work::Refusal>()> capture;
  std::function<std::expected<nlohmann::json, local_work::Refusal>(const nlohmann::json& args)> act;
};
Steps steps_for(framework::App& app);

// Shows the screen question (a warning whose default answer is the refusal) and waits for it;
// closing it refuses.
platform::async::Task<bool> ask(Offer offer = {});

// Every "screen." op but "screen.release": an op this session cannot carry out is refused before
// anything is asked; then the allowance (asked for when it is off, then one hour from the
// answer), the outline and stop shortcut held, then the op.
platform::async::Task<std::expected<nlohmann::json, local_work::Refusal>> run(Steps steps, std::string op,
                                                                               nlohmann::json args);

}  // namespace orvane_desktop::screen
