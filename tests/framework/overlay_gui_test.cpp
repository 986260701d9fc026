// The transparent, always-on-top overlay window: with an empty input region a real pointer click
// (xdotool, through the X server) reaches the window beneath it.

#include <cstdlib>

#include "framework/app.hpp"
#include "gui_support.hpp"

namespace {

using framework::App;
using framework::WindowOptions;

WindowOptions at_origin(const std::string& url) {
  WindowOptions o;
  o.title = "window";
  o.width = 600;
  o.height = 400;
  o.position = std::pair{0, 0};
  o.decorations = false;
  o.webview.url = url;
  return o;
}

void click_at(int x, int y) {
  std::string cmd = "xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

TEST(Overlay, ClicksGoThroughToTheWindowBeneath) {
  gui::run_app(gui::context(), [](App& app) {
    auto below = app.create_window("below", at_origin("orvane-app://localhost/click.html"));
    ASSERT_TRUE(below);
    auto below_view = *below->webview();
    ASSERT_TRUE(gui::wait_for_value(below_view, "document.title", "click ready"));

    WindowOptions o = at_origin("orvane-app://localhost/click.html");
    o.title = "overlay";
    o.transparent = true;
    o.always_on_top = true;
    o.skip_taskbar = true;
    o.focused = false;
    o.accept_focus = false;
    o.resizable = false;
    o.webview.background = framework::Colour{0, 0, 0, 0};
    auto overlay = app.create_window("screen-overlay", o);
    ASSERT_TRUE(overlay);
    ASSERT_TRUE(overlay->set_ignore_cursor_events(true));
    auto overlay_view = *overlay->webview();
    ASSERT_TRUE(gui::wait_for_value(overlay_view, "document.title", "click ready"));
    gui::spin_for(0.5);  // both mapped and painted
    if (const char* shot = std::getenv("ORVANE_SCREENSHOT")) {  // to look at the screen by hand
      std::string cmd = std::string("import -window root ") + shot;
      EXPECT_EQ(std::system(cmd.c_str()), 0);
    }

    click_at(300, 200);
    ASSERT_TRUE(gui::wait_for_value(below_view, "window.clicks", 1, 5));
    EXPECT_EQ(*gui::eval(overlay_view, "window.clicks"), 0);

    // The same click lands on the overlay once it takes input again: the overlay does cover it.
    ASSERT_TRUE(overlay->set_ignore_cursor_events(false));
    gui::spin_for(0.3);
    click_at(300, 200);
    ASSERT_TRUE(gui::wait_for_value(overlay_view, "window.clicks", 1, 5));
    EXPECT_EQ(*gui::eval(below_view, "window.clicks"), 1);
  });
}

}  // namespace
