// Kept apart from the tests: Xlib's macros (Status, None, …) clash with our own names.
#include "e2e/launch.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "support/root_window.hpp"

namespace orvane_e2e {

bool request_close(unsigned long id) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = id;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, id, False, NoEventMask, &ev);
  XFlush(d);
  XCloseDisplay(d);
  return true;
}

int strongly_red_pixels(unsigned long id) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 0;
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  int count = 0;
  XWindowAttributes a;
  if (XGetWindowAttributes(d, id, &a) && a.map_state == IsViewable) {
    if (XImage* image = XGetImage(d, id, 0, 0, a.width, a.height, AllPlanes, ZPixmap)) {
      for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x) {
          unsigned long p = XGetPixel(image, x, y);
          unsigned r = (p & image->red_mask) >> 16, g = (p & image->green_mask) >> 8, b = p & image->blue_mask;
          if (r >= 150 && g <= 90 && b <= 100) ++count;
        }
      XDestroyImage(image);
    }
  }
  XCloseDisplay(d);
  return count;
}

ScreenColours screen_colours(int x, int y, int width, int height) {
  ScreenColours out;
  for (const std::uint32_t p : test_support::root_pixels(x, y, width, height)) {
    const unsigned r = p >> 16, g = (p >> 8) & 0xff, b = p & 0xff;
    ++out.total;
    if (r < 40 && g < 40 && b < 40) ++out.black;
    if (r >= 150 && g <= 90 && b <= 90) ++out.red;
    if (g >= 120 && r <= 90 && b <= 140) ++out.green;
  }
  return out;
}

}  // namespace orvane_e2e
