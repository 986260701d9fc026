// Global shortcuts on a real X server: the application's bindings grabbed by the framework,
// keys typed with xdotool running the actions on the listener thread, a combination held by
// another client showing its problem, the tray items' accelerators, and "set_shortcut" from a
// page moving a binding.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "support/gtk_test_helpers.hpp"
#include "config/context.hpp"
#include "framework/app.hpp"
#include "platform/runtime.hpp"
#include "src/commands.hpp"
#include "src/settings/settings.hpp"
#include "src/companion/companions.hpp"
#include "src/shell/shell_menu.hpp"
#include "src/companion/shortcuts.hpp"
#include "support/gio_test_helpers.hpp"
#include "support/temp_home.hpp"

// After gtest: Xlib's macros ("None", "Status") clash with its names.
#include <X11/Xlib.h>
#include <X11/keysym.h>

using namespace test_support;
using namespace orvane_desktop;
using settings::Action;

namespace {


std::shared_ptr<const framework::Context> context() {
  static auto made = std::make_shared<const framework::Context>(config::build_context(config::ui_pages));
  return made;
}

// What the actions saw, written from the listener thread.
struct Seen {
  std::mutex mutex;
  std::vector<std::string> actions;
  bool off_main = true;  // every action ran away from the main thread
  bool window_work_on_main = true;

  void add(std::string what) {
    bool on_main = platform::main_thread::is_current();
    // What a window operation does: hand the work to the main loop and wait for it.
    bool there = platform::main_thread::call([] { return platform::main_thread::is_current(); });
    std::lock_guard lock(mutex);
    actions.push_back(std::move(what));
    off_main = off_main && !on_main;
    window_work_on_main = window_work_on_main && there;
  }
  std::vector<std::string> copy() {
    std::lock_guard lock(mutex);
    return actions;
  }
};

TEST(ShortcutsGui, KeysRunActionsAndBindingsMove) {
  gtk_init(nullptr, nullptr);
  platform::main_thread::adopt_current();
  TempHome home;
  framework::App app(context());
  app.manage(std::make_shared<shortcuts::Bindings>());

  settings::Settings s;
  s.shortcuts = {.open_console = "Ctrl+Shift+K", .screenshot_chat = std::nullopt, .quick_ask = "Ctrl+Alt+J",
                 .dictate = "Ctrl+Shift+D", .voice_call = std::nullopt};
  ASSERT_TRUE(settings::save(app.paths(), s));
  ASSERT_TRUE(companions::install_tray(app, s, {}));
  auto menu = app.state<shell_menu::ShellMenu>();
  ASSERT_TRUE(menu);

  // The application's own environment, with actions that write down what ran where.
  Seen seen;
  auto env = shortcuts::env_for(app);
  env->actions.bring_console = [&seen] { seen.add("bring_console"); return platform::ok(); };
  env->actions.dictate = [&seen](const settings::Settings&, bool pressed) {
    seen.add(pressed ? "dictate start" : "dictate stop");
    return platform::ok();
  };
  app.manage(env);

  // Another X client holds Ctrl+Alt+J.
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  XGrabKey(other, XKeysymToKeycode(other, XK_j), ControlMask | Mod1Mask, DefaultRootWindow(other), False,
           GrabModeAsync, GrabModeAsync);
  XSync(other, False);

  testing::internal::CaptureStderr();
  shortcuts::register_all(app, settings::current(app.paths()).shortcuts);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Cannot bind Ctrl+Alt+J: Another application already holds this key combination.\n");
  auto views = shortcuts::views(app, settings::current(app.paths()).shortcuts);
  EXPECT_EQ(views[2]["accelerator"], "Ctrl+Alt+J");
  EXPECT_EQ(views[2]["problem"],
            "Ctrl+Alt+J could not be bound - another application holds it. Pick another combination.");
  EXPECT_EQ(menu->open_console_item.accelerator(), "Ctrl+Shift+K");
  EXPECT_EQ(menu->quick_ask_item.accelerator(), std::nullopt);

  // A press runs the action; holding dictation starts and stops it in order.
  xdotool({"key", "ctrl+shift+k"});
  ASSERT_TRUE(pump_until([&] { return seen.copy().size() == 1; }));
  xdotool({"keydown", "ctrl+shift+d"});
  xdotool({"keyup", "ctrl+shift+d"});
  ASSERT_TRUE(pump_until([&] { return seen.copy().size() == 3; }));
  EXPECT_EQ(seen.copy(), (std::vector<std::string>{"bring_console", "dictate start", "dictate stop"}));
  EXPECT_TRUE(seen.off_main);
  EXPECT_TRUE(seen.window_work_on_main);

  // A page moves the console's shortcut: the old keys go quiet, the new ones work. The command
  // runs on the blocking pool, as in the application; its key grabs come back to this loop.
  commands::Services services;
  services.app = &app;
  services.paths = app.paths();
  services.spawn = [](std::function<void()> job) { platform::runtime::post_blocking(std::move(job)); };
  auto page = [&](platform::json::Value args) {
    auto reply = std::make_shared<std::promise<commands::Reply>>();
    auto answer = reply->get_future();
    commands::handle(services, {"set_shortcut", commands::Payload::of(std::move(args)), {"main", "main", true},
                                [reply](commands::Reply r) { reply->set_value(std::move(r)); }});
    const bool answered =
        pump_until([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 30000);
    EXPECT_TRUE(answered);
    return answered ? answer.get() : commands::Reply::failure("no reply");
  };
  auto moved = page({{"action", "open_console"}, {"accelerator", " Ctrl+Shift+L "}});
  ASSERT_TRUE(moved.ok) << moved.value.dump();
  EXPECT_EQ(moved.value, "Ctrl+Shift+L");
  EXPECT_EQ(settings::current(app.paths()).shortcuts.open_console, "Ctrl+Shift+L");
  EXPECT_EQ(menu->open_console_item.accelerator(), "Ctrl+Shift+L");
  xdotool({"key", "ctrl+shift+k"});
  pump_for(300);
  EXPECT_EQ(seen.copy().size(), 3u);
  xdotool({"key", "ctrl+shift+l"});
  ASSERT_TRUE(pump_until([&] { return seen.copy().size() == 4; }));

  // Still held elsewhere: refused, and the quick-ask binding stays as it was.
  auto refused = page({{"action", "quick_ask"}, {"accelerator", "Ctrl+Alt+J"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "Cannot bind Ctrl+Alt+J: Another application already holds this key combination.");
  XCloseDisplay(other);
  // Once free it can be had, and the tray shows it.
  testing::internal::CaptureStderr();
  auto taken = page({{"action", "quick_ask"}, {"accelerator", "Ctrl+Alt+J"}});
  testing::internal::GetCapturedStderr();  // the old, never-registered one could not be released
  ASSERT_TRUE(taken.ok) << taken.value.dump();
  EXPECT_EQ(menu->quick_ask_item.accelerator(), "Ctrl+Alt+J");
  EXPECT_TRUE(shortcuts::views(app, settings::current(app.paths()).shortcuts)[2]["problem"].is_null());

  // Cleared from the page: unbound, nothing in the tray.
  auto cleared = page({{"action", "open_console"}, {"accelerator", nullptr}});
  ASSERT_TRUE(cleared.ok);
  EXPECT_TRUE(cleared.value.is_null());
  EXPECT_EQ(menu->open_console_item.accelerator(), std::nullopt);
  EXPECT_FALSE(framework::global_shortcut_registered("Ctrl+Shift+L"));
}

}  // namespace
