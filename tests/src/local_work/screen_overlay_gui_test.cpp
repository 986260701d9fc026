// The outline and stop shortcut of screen use in a real application under Xvfb: held once however
// often it is asked for, released without touching the allowance, and Ctrl+Alt+Escape typed
// through XTest stopping all of it; on this screen, which no compositing manager draws, the
// outline shows its frame and its label and nothing else.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <tuple>
#include <vector>
#include <thread>

#include "framework/shortcuts.hpp"
#include "platform/async.hpp"
#include "support/gui_app.hpp"
#include "support/root_window.hpp"
#include "src/local_work/screen.hpp"
#include "src/local_work/screen_actions.hpp"

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef Status

using namespace orvane_desktop;

namespace {

std::size_t overlays(framework::App& app) {
  std::size_t n = 0;
  for (auto& w : app.windows()) n += w.alive() && w.label() == screen::kOverlayLabel;
  return n;
}

bool shortcut_held() { return framework::global_shortcut_registered(std::string(screen::kStopShortcut)); }

// Where no stop key can be had, none is registered, and the outline's page is told the way to
// stop that there is.
TEST(ScreenOverlayGui, WithoutTheStopKeyTheOutlineNamesTheWayThatExists) {
  gui_app::run_app([](framework::App& app) {
    app.manage(std::make_shared<screen::ScreenState>());
    screen::Offer offer;
    offer.stop = screen::StopWay::tray;
    screen::hold_on_main(app, offer);
    ASSERT_EQ(overlays(app), 1u);
    EXPECT_FALSE(shortcut_held()) << "a key that is not promised is not taken";
    EXPECT_TRUE(gui_app::spin_until(
        [&] { return gui_app::url_of(app, screen::kOverlayLabel).ends_with("/screen-overlay.html?stop=tray"); }))
        << gui_app::url_of(app, screen::kOverlayLabel);
    screen::release(app);
    EXPECT_TRUE(gui_app::spin_until([&] { return overlays(app) == 0; }, 5));
  });
}

// The stop key held by another application: the outline names the way that exists instead (here,
// with no tray and no companion, closing the console).
TEST(ScreenOverlayGui, AStopKeyThatCannotBeHadIsNotPromised) {
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  const KeyCode escape = XKeysymToKeycode(other, XK_Escape);
  for (unsigned extra : {0u, unsigned{Mod2Mask}, unsigned{LockMask}, unsigned{Mod2Mask | LockMask}})
    XGrabKey(other, escape, ControlMask | Mod1Mask | extra, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
  XSync(other, False);
  gui_app::run_app([](framework::App& app) {
    app.manage(std::make_shared<screen::ScreenState>());
    screen::hold_on_main(app);
    ASSERT_EQ(overlays(app), 1u);
    EXPECT_FALSE(shortcut_held());
    EXPECT_TRUE(gui_app::spin_until(
        [&] { return gui_app::url_of(app, screen::kOverlayLabel).ends_with("/screen-overlay.html?stop=window"); }))
        << gui_app::url_of(app, screen::kOverlayLabel);
    screen::release(app);
    EXPECT_TRUE(gui_app::spin_until([&] { return overlays(app) == 0; }, 5));
  });
  XCloseDisplay(other);
}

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

bool near(std::uint32_t a, std::uint32_t b, int by = 24) {
  for (int shift : {0, 8, 16}) {
    const int d = static_cast<int>((a >> shift) & 0xff) - static_cast<int>((b >> shift) & 0xff);
    if (d > by || d < -by) return false;
  }
  return true;
}

TEST(ScreenOverlayGui, WithoutACompositorOnlyTheFrameAndTheLabelShow) {
  constexpr std::uint32_t green = 0x22aa66, violet = 0x8b5cf6;
  test_support::paint_root(green);
  gui_app::run_app([&](framework::App& app) {
    app.manage(std::make_shared<screen::ScreenState>());
    screen::hold_on_main(app);
    auto overlay = app.window(screen::kOverlayLabel);
    ASSERT_TRUE(overlay);
    int black = 0, violets = 0;
    int x = 0, y = 0, width = 0, height = 0;
    std::vector<std::uint32_t> seen;
    // From its first frame on, nothing black shows; it is done once its frame is painted.
    const bool painted = gui_app::spin_until([&] {
      auto place = overlay->outer_position();
      auto size = overlay->outer_size();
      if (!place || !size) return false;
      std::tie(x, y) = *place;
      std::tie(width, height) = *size;
      seen = test_support::root_pixels(x, y, width, height);
      violets = 0;
      int dark = 0;
      for (auto p : seen) {
        dark += near(p, 0x000000, 40);
        violets += near(p, violet);
      }
      black = std::max(black, dark);
      return violets >= 4 * 2 * (width + height) * 9 / 10;
    });
    EXPECT_TRUE(painted) << violets << " violet pixels in " << width << "x" << height;
    EXPECT_EQ(black, 0) << "black pixels where the outline stands, in the worst look";
    // The frame lies within its rounded corners' reach of the edges; the label near the top centre.
    int elsewhere = 0, label = 0;
    for (int row = 0; row < height; ++row)
      for (int col = 0; col < width; ++col) {
        const auto p = seen[static_cast<std::size_t>(row) * width + col];
        const bool edge = col < 10 || row < 10 || col >= width - 10 || row >= height - 10;
        const bool top_centre = row >= 8 && row < 48 && col >= width / 2 - 300 && col < width / 2 + 300;
        if (top_centre && !near(p, green)) ++label;
        if (!edge && !top_centre && !near(p, green)) ++elsewhere;
      }
    EXPECT_GT(label, 2000) << "the label shows";
    EXPECT_EQ(elsewhere, 0) << "pixels of the outline's window beyond its frame and its label";
    screen::release(app);
  });
}

}  // namespace
