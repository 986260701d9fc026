// The outline and stop shortcut of screen use in a real application under Xvfb: held once however
// often it is asked for, released without touching the allowance, and Ctrl+Alt+Escape typed
// through XTest stopping all of it.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "framework/shortcuts.hpp"
#include "platform/async.hpp"
#include "support/gui_app.hpp"
#include "src/local_work/screen.hpp"
#include "src/local_work/screen_actions.hpp"

using namespace orvane_desktop;

namespace {

std::size_t overlays(framework::App& app) {
  std::size_t n = 0;
  for (auto& w : app.windows()) n += w.alive() && w.label() == screen::kOverlayLabel;
  return n;
}

bool shortcut_held() { return framework::global_shortcut_registered(std::string(screen::kStopShortcut)); }

TEST(ScreenOverlayGui, HoldReleaseAndTheStopShortcut) {
  gui_app::run_app([](framework::App& app) {
    auto state = std::make_shared<screen::ScreenState>();
    app.manage(state);

    screen::hold_on_main(app);
    screen::hold_on_main(app);
    ASSERT_EQ(overlays(app), 1u);
    EXPECT_TRUE(shortcut_held());
    auto overlay = *app.window(screen::kOverlayLabel);
    EXPECT_EQ(*overlay.title(), screen::kOverlayTitle);
    EXPECT_TRUE(gui_app::spin_until([&] { return gui_app::url_of(app, screen::kOverlayLabel).ends_with("/screen-overlay.html"); }))
        << gui_app::url_of(app, screen::kOverlayLabel);
    EXPECT_FALSE(*overlay.is_focused());

    // Released: outline and shortcut gone, the allowance kept.
    screen::set_allowed(*state, std::chrono::steady_clock::now() + std::chrono::hours(1));
    screen::release(app);
    EXPECT_TRUE(gui_app::spin_until([&] { return overlays(app) == 0; }, 5));
    EXPECT_FALSE(shortcut_held());
    EXPECT_TRUE(screen::allowed(*state));
    screen::release(app);  // nothing shown: nothing happens

    // Held again, then the person presses Ctrl+Alt+Escape.
    screen::hold_on_main(app);
    ASSERT_EQ(overlays(app), 1u);
    ASSERT_TRUE(shortcut_held());
    std::atomic<bool> typed = false;
    std::thread person([&] {
      auto done = screen::act(screen::KeyChord{"ctrl+alt+escape"});
      EXPECT_TRUE(done) << done.error().message;
      typed = true;
    });
    bool stopped = gui_app::spin_until([&] { return typed && overlays(app) == 0 && !shortcut_held(); }, 5);
    person.join();
    EXPECT_TRUE(stopped);
    EXPECT_FALSE(screen::allowed(*state));

    // Held from a task of the runtime, as a server call does: it waits for the main thread.
    bool held = false;
    platform::async::spawn([](framework::App& app, bool& held) -> platform::async::Task<void> {
      auto hold = screen::hold(app);
      co_await std::move(hold);
      platform::main_thread::post([&held] { held = true; });
    }(app, held));
    ASSERT_TRUE(gui_app::spin_until([&] { return held; }, 5));
    EXPECT_EQ(overlays(app), 1u);
    EXPECT_TRUE(shortcut_held());

    // Stopping from the tray's side (no app handle) also takes a new outline down.
    screen::hold_on_main(app);
    ASSERT_EQ(overlays(app), 1u);
    screen::stop(*state);
    EXPECT_TRUE(gui_app::spin_until([&] { return overlays(app) == 0 && !shortcut_held(); }, 5));
  });
}

}  // namespace
