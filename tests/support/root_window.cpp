#include "support/root_window.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace test_support {

std::vector<std::uint32_t> root_pixels(int x, int y, int width, int height) {
  std::vector<std::uint32_t> out;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return out;
  // A rectangle off the screen is an error of the request, not of the test.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  if (XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, width, height, AllPlanes, ZPixmap)) {
    out.reserve(static_cast<std::size_t>(width) * height);
    for (int row = 0; row < height; ++row)
      for (int col = 0; col < width; ++col) {
        const unsigned long p = XGetPixel(image, col, row);
        out.push_back(static_cast<std::uint32_t>((p & image->red_mask) | (p & image->green_mask) | (p & image->blue_mask)) &
                      0xffffffu);
      }
    XDestroyImage(image);
  }
  XCloseDisplay(d);
  return out;
}

void paint_root(std::uint32_t rgb) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return;
  XSetWindowBackground(d, DefaultRootWindow(d), rgb);
  XClearWindow(d, DefaultRootWindow(d));
  XCloseDisplay(d);
}

ScreenCover::ScreenCover(int x, int y, int width, int height, std::uint32_t rgb) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return;
  display_ = d;
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixel = rgb;
  window_ = XCreateWindow(d, DefaultRootWindow(d), x, y, width, height, 0, CopyFromParent, InputOutput, CopyFromParent,
                          CWOverrideRedirect | CWBackPixel, &a);
  XMapRaised(d, window_);
  XSync(d, False);
}

ScreenCover::~ScreenCover() {
  auto* d = static_cast<Display*>(display_);
  if (!d) return;
  if (window_) XDestroyWindow(d, window_);
  XSync(d, False);  // the windows beneath are exposed before this returns
  XCloseDisplay(d);
}

}  // namespace test_support
