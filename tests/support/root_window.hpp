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

}  // namespace test_support
