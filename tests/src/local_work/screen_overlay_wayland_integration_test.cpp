// The screen-use outline as a layer surface of headless sway with two outputs, the second at
// scale 2: it frames the monitor the agent sees, whichever output the compositor would have
// chosen, and nothing of it shows on the other one. Its pixels are read back through
// wlr-screencopy.

#include <gtest/gtest.h>

#include <cstdint>
#include <chrono>
#include <cstdlib>

#include "platform/screen.hpp"
#include "src/local_work/screen.hpp"
#include "support/desktop_session.hpp"
#include "support/gui_app.hpp"

using namespace orvane_desktop;
namespace ps = platform::screen;

namespace {

// Pixels of the outline's violet along a row of a monitor's picture, just inside its edge.
std::uint32_t violet_in_row(const ps::Image& image, std::uint32_t row) {
  std::uint32_t n = 0;
  for (std::uint32_t x = 0; x < image.width; ++x) {
    const std::uint8_t* p = image.rgba.data() + (static_cast<std::size_t>(row) * image.width + x) * 4;
    n += std::abs(p[0] - 0x8b) < 24 && std::abs(p[1] - 0x5c) < 24 && std::abs(p[2] - 0xf6) < 24;
  }
  return n;
}

TEST(ScreenOverlayWayland, TheOutlineFramesTheMonitorTheAgentSees) {
  test_support::DesktopSession desktop;
  std::string why = desktop.start_sway(false, 2, "output HEADLESS-2 scale 2\n");
  if (!why.empty()) GTEST_SKIP() << "no headless sway here: " << why;
  ::setenv("GDK_BACKEND", "wayland", 1);
  auto monitors = ps::monitors();
  ASSERT_TRUE(monitors) << monitors.error();
  ASSERT_EQ(monitors->size(), 2u);
  // The compositor puts a layer surface that names no output on the focused one, the first.
  const ps::Monitor seen = (*monitors)[1];
  const ps::Monitor other = (*monitors)[0];
  ASSERT_EQ(seen.x, static_cast<std::int32_t>(other.layout_width));
  ASSERT_EQ(seen.layout_width, seen.width / 2);
  gui_app::run_app([&](framework::App& app) {
    app.manage(std::make_shared<screen::ScreenState>());
    screen::Offer offer;
    offer.stop = screen::StopWay::window;
    offer.monitor = seen;
    screen::hold_on_main(app, offer);
    auto outline = app.window(screen::kOverlayLabel);
    ASSERT_TRUE(outline);
    // A loaded machine may take its time to start the page's engine.
    ASSERT_TRUE(gui_app::spin_until([&] {
      auto done = gui_app::eval(*outline->webview(), "document.readyState === 'complete'");
      return done && *done == true;
    }, 90));
    std::uint32_t framed = 0, elsewhere = 0;
    // Painted once its top edge shows violet nearly across the whole monitor. The pictures are
    // taken now and then, so that the loop goes on painting in between.
    auto last = std::chrono::steady_clock::now();
    const bool painted = gui_app::spin_until([&] {
      if (std::chrono::steady_clock::now() - last < std::chrono::milliseconds(300)) return false;
      last = std::chrono::steady_clock::now();
      auto there = ps::capture(seen), beside = ps::capture(other);
      if (!there || !beside) return false;
      framed = violet_in_row(*there, 2);
      elsewhere = violet_in_row(*beside, 2) + violet_in_row(*beside, beside->height - 3);
      return framed > there->width * 9 / 10;
    }, 60);
    EXPECT_TRUE(painted) << framed << " violet pixels along the top of the monitor the agent sees";
    EXPECT_EQ(elsewhere, 0u) << "the outline shows on the other monitor";
    screen::release(app);
  });
}

}  // namespace
