#pragma once
// Global shortcuts: the accelerator each action has registered with the desktop, what a fired
// shortcut runs, changing a binding, and the view of each binding with its problem.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "framework/shortcuts.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "src/companion/shortcuts_records.hpp"
#include "src/settings/settings.hpp"

namespace framework {
class App;
}

namespace orvane_desktop::shortcuts {

// Answered by "set_shortcut" when the command surface runs without the application (tests).
inline constexpr std::string_view kUnavailable = "Global shortcuts need the running application.";

// A view's problem after the accelerator, where the desktop is the reason.
inline constexpr std::string_view kOwnWindowsOnly =
    " works only inside Mirevo's windows: this Wayland desktop gives Mirevo the keys only while one of its windows "
    "has the focus.";
inline constexpr std::string_view kNotAvailable =
    " is not available: this Wayland desktop lets no application take a shortcut of its own (shortcuts work in an "
    "X11 session).";

// The name of an action in standard-error lines: "OpenConsole", "QuickAsk", …
std::string_view label(settings::Action action);

// The desktop's global-shortcut service as this module uses it. The application uses the
// framework's; tests put a fake in its place where the real one cannot show what they check.
struct Service {
  // The reason when the text is not an accelerator.
  std::function<platform::Status(const std::string& accelerator)> parse;
  // Answers through `answered`, at once or later on the main thread (the desktop may ask the
  // person first).
  std::function<void(const std::string& accelerator, std::function<void(framework::KeyState)> handler,
                     framework::ShortcutAnswer answered)>
      grab;
  std::function<platform::Status(const std::string& accelerator)> release;
  // Where the desktop lets shortcuts be heard; unset: everywhere.
  std::function<Reach()> reach;
};
Service desktop_service();

// What a fired shortcut runs. These are called on the listener thread; the application's own
// carry their window operations out on the main thread and wait for them.
struct Actions {
  std::function<platform::Status()> bring_console;
  std::function<void()> screenshot_to_chat;  // reports on its own
  std::function<platform::Status(const settings::Settings&)> toggle_quick_ask;
  std::function<platform::Status(const settings::Settings&, bool pressed)> dictate;
  std::function<platform::Status(std::string_view mode)> start_in_chat;
};

// Everything the operations below reach: the application builds it from its state (`env_for`).
struct Env {
  framework::Paths paths;
  std::shared_ptr<Bindings> bindings;
  Service service;
  Actions actions;
  // Shows the working accelerators on the tray items (ShellMenu::reflect_shortcuts).
  std::function<platform::Status()> reflect_menu;
  // Where a fired shortcut's handler runs; unset: on the shortcut listener thread, one handler
  // after the other, so a release never overtakes its press.
  std::function<void(std::function<void()>)> listen;
};
std::shared_ptr<Env> env_for(framework::App& app);

// Each action that the settings bind, registered in action order; failures are printed and the
// next action follows. Then the tray menu shows what works, and again when a later answer of the
// desktop drops one. Main thread.
void register_all(framework::App& app, const settings::Shortcuts& shortcuts);
void register_all(const std::shared_ptr<Env>& env, const settings::Shortcuts& shortcuts);

// Parses and registers one accelerator for the action, with `perform` as its handler, and
// records it in Bindings as registered until the desktop refuses it; then the failure is recorded
// instead. `answered` hears the outcome as "Cannot bind {accelerator}: …" or ok, at once or on a
// later turn of the main loop. Main thread.
using Answered = std::function<void(platform::Status)>;
void register_shortcut(framework::App& app, settings::Action action, const std::string& accelerator,
                       Answered answered = {});
void register_shortcut(const std::shared_ptr<Env>& env, settings::Action action, const std::string& accelerator,
                       Answered answered = {});

// The handler of every registered shortcut, on the listener thread: runs the action on a press
// (dictation on press and release) and prints a failure as "{label}: {sentence}".
void perform(framework::App& app, settings::Action action, framework::KeyState state);
void perform(const Env& env, settings::Action action, framework::KeyState state);

// "set_shortcut": the accelerator now bound (trimmed), none when cleared, or a sentence. A new
// accelerator that fails leaves the old one registered and the settings as they were. Off the
// main thread it waits for the desktop's answer (which may first ask the person); on the main
// thread an answer still to come counts as bound, and a later refusal shows in the views.
platform::Result<std::optional<std::string>> set_shortcut(framework::App& app, settings::Action action,
                                                          std::optional<std::string> accelerator);
platform::Result<std::optional<std::string>> set_shortcut(const std::shared_ptr<Env>& env, settings::Action action,
                                                          std::optional<std::string> accelerator);

// The accelerator registered for the action right now.
std::optional<std::string> bound(Bindings& bindings, settings::Action action);
std::optional<std::string> bound(framework::App& app, settings::Action action);
platform::json::Ordered views(framework::App& app, const settings::Shortcuts& shortcuts);

}  // namespace orvane_desktop::shortcuts
