// Where the X server exposes a part of a window (a window above it goes), the screen shows that
// part of the window's page again and nothing else, wherever in the window the part lies: in an
// opaque window, in a child webview over it, and in a transparent window on a screen without a
// compositing manager (this Xvfb), which is shaped to what it paints. The page gives every row a colour of its own, so rows
// painted in another's place show.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "gui_support.hpp"
#include "support/root_window.hpp"

namespace {

using framework::App;
using framework::WindowOptions;

// The colour rows.html gives row y.
std::uint32_t row_colour(int y) {
  return static_cast<std::uint32_t>(y & 255) << 16 | static_cast<std::uint32_t>(40 + 60 * (y >> 8)) << 8 |
         static_cast<std::uint32_t>((y * 7) & 255);
}

constexpr std::uint32_t kCover = 0x0000ff;  // no row's colour

WindowOptions rows_window(int width, int height, const std::string& query = "") {
  WindowOptions o;
  o.title = "rows";
  o.width = width;
  o.height = height;
  o.position = std::pair{0, 0};
  o.decorations = false;
  o.resizable = false;
  o.webview.url = "orvane-app://localhost/rows.html" + query;
  return o;
}

// Whether the screen shows rows [from, to) of the page in column x.
bool shows_rows(int x, int from, int to) {
  const auto column = test_support::root_pixels(x, from, 1, to - from);
  if (column.size() != static_cast<std::size_t>(to - from)) return false;
  for (int y = from; y < to; ++y)
    if (column[y - from] != row_colour(y)) return false;
  return true;
}

struct Part {
  const char* where;
  int x, y, width, height;
};

// Each part in turn is covered by a window of one colour, which then goes: the part shows what it
// showed before. Before each, the window shows its page as `painted` says (in a column apart from
// the parts).
void expect_parts_shown_again(const std::vector<Part>& parts, const std::function<bool()>& painted) {
  for (const Part& part : parts) {
    SCOPED_TRACE(part.where);
    ASSERT_TRUE(gui::spin_until(painted, 15)) << "the page shows as painted";
    const auto before = test_support::root_pixels(part.x, part.y, part.width, part.height);
    ASSERT_EQ(before.size(), static_cast<std::size_t>(part.width * part.height));
    {
      test_support::ScreenCover cover(part.x, part.y, part.width, part.height, kCover);
      ASSERT_TRUE(cover.shown());
      ASSERT_TRUE(gui::spin_until([&] {
        for (std::uint32_t p : test_support::root_pixels(part.x, part.y, part.width, part.height))
          if (p != kCover) return false;
        return true;
      }, 10));
    }
    std::vector<std::uint32_t> now;
    const bool again = gui::spin_until([&] {
      now = test_support::root_pixels(part.x, part.y, part.width, part.height);
      return now == before;
    }, 10);
    int stale = 0, other = 0;
    for (std::size_t i = 0; i < now.size() && i < before.size(); ++i)
      if (now[i] != before[i]) ++(now[i] == kCover ? stale : other);
    EXPECT_TRUE(again) << stale << " pixels still show the window that went, " << other
                       << " others differ from what the part showed";
  }
}

TEST(Exposed, AnExposedPartOfAWindowShowsItsPageAgainWhereverItLies) {
  gui::run_app(gui::context(), [](App& app) {
    auto window = app.create_window("rows", rows_window(600, 800));
    ASSERT_TRUE(window);
    ASSERT_TRUE(gui::wait_for_value(*window->webview(), "document.title", "rows 600x800"));
    // In a view 800 high; a part and its mirror image about the middle row lie apart, overlap, or
    // are one.
    expect_parts_shown_again({{"near the top", 40, 30, 220, 120},
                              {"near the bottom", 300, 640, 220, 120},
                              {"across the middle, off it", 100, 300, 300, 250},
                              {"about the middle", 100, 350, 200, 100},
                              {"the whole height", 500, 0, 60, 800}},
                             [] { return shows_rows(580, 0, 800); });
  });
}

// A child webview (as the console's in-app tabs) over the window's own: parts within the child and
// across both.
TEST(Exposed, AnExposedPartOfAChildWebviewShowsItsPageAgain) {
  gui::run_app(gui::context(), [](App& app) {
    auto window = app.create_window("rows", rows_window(600, 800));
    ASSERT_TRUE(window);
    ASSERT_TRUE(gui::wait_for_value(*window->webview(), "document.title", "rows 600x800"));
    framework::WebviewOptions options;
    options.url = "orvane-app://localhost/rows.html";
    auto child = window->add_child_webview("child", options, framework::Bounds{50, 100, 400, 500});
    ASSERT_TRUE(child);
    ASSERT_TRUE(gui::wait_for_value(*child, "document.title", "rows 400x500"));
    // The child's rows from its own top, the window's beside it.
    auto painted = [] {
      const auto column = test_support::root_pixels(300, 100, 1, 500);
      if (column.size() != 500) return false;
      for (int y = 0; y < 500; ++y)
        if (column[y] != row_colour(y)) return false;
      return shows_rows(580, 0, 800);
    };
    expect_parts_shown_again({{"in the child, near its top", 100, 130, 200, 100},
                              {"in the child, near its bottom", 100, 480, 200, 100},
                              {"across the child and the window", 20, 300, 300, 150}},
                             painted);
  });
}

TEST(Exposed, AnExposedPartOfATransparentWindowShowsWhatItPaintsAgain) {
  gui::run_app(gui::context(), [](App& app) {
    // While the application holds the display: the server resets the root when its last client goes.
    test_support::paint_root(0x808080);
    // The page paints rows 40 to 240 of a window 600 high and leaves the rest clear.
    WindowOptions o = rows_window(300, 600, "?from=40&to=240");
    o.transparent = true;
    o.webview.background = framework::Colour{0, 0, 0, 0};
    auto window = app.create_window("rows", o);
    ASSERT_TRUE(window);
    ASSERT_TRUE(gui::wait_for_value(*window->webview(), "document.title", "rows 300x600"));
    ASSERT_TRUE(gui::spin_until([] {
      const auto clear = test_support::root_pixels(150, 300, 1, 1);
      return shows_rows(150, 40, 240) && clear.size() == 1 && clear[0] == 0x808080;
    }, 15)) << "the painted rows are on the screen, the screen beneath the clear ones";
    // Its shape grew with its first frame, and the X server exposed what joined it: that is
    // painted again as well.
    expect_parts_shown_again({{"within the painted rows", 50, 100, 200, 100},
                              {"over the painted rows' last ones and clear ones", 50, 200, 200, 100}},
                             [] { return shows_rows(280, 40, 240); });
  });
}

}  // namespace
