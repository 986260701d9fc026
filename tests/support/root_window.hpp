#pragma once
// The X screen's root window, read and painted by an X client of the test's own
// (root_window.cpp keeps Xlib's macros away from the tests).

#include <cstdint>
#include <vector>

namespace test_support {

// What the screen shows over a rectangle, as 0xRRGGBB row by row; none when the display cannot
// be opened or the rectangle read.
std::vector<std::uint32_t> root_pixels(int x, int y, int width, int height);

// Gives the root window a solid background (0xRRGGBB), so that no black shows where no window
// stands.
void paint_root(std::uint32_t rgb);

// A window of the test's own in one colour (0xRRGGBB) over a rectangle of the screen, above every
// other window and out of any window manager's hands, from its creation until it is dropped: the
// X server then exposes what it covered of the windows beneath.
class ScreenCover {
 public:
  ScreenCover(int x, int y, int width, int height, std::uint32_t rgb);
  ~ScreenCover();
  ScreenCover(const ScreenCover&) = delete;
  ScreenCover& operator=(const ScreenCover&) = delete;
  bool shown() const { return window_ != 0; }

 private:
  void* display_ = nullptr;
  unsigned long window_ = 0;
};

}  // namespace test_support
