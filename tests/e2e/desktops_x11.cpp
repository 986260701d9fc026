// What the desktops' tests ask the X server directly, and a window of another program's.

#include <X11/Xlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace orvane_e2e {

bool compositing_manager_runs(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(d));
  const bool owned = XGetSelectionOwner(d, XInternAtom(d, name.c_str(), False)) != 0;
  XCloseDisplay(d);
  return owned;
}

}  // namespace orvane_e2e

#include <X11/extensions/shape.h>

namespace orvane_e2e {

std::string input_shape(const std::string& display, const std::string& authority, unsigned long window) {
  if (!authority.empty()) ::setenv("XAUTHORITY", authority.c_str(), 1);
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return "no display";
  int count = 0, ordering = 0;
  XRectangle* rects = XShapeGetRectangles(d, window, ShapeInput, &count, &ordering);
  int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
  for (int i = 0; i < count; ++i) {
    left = std::min<int>(left, rects[i].x);
    top = std::min<int>(top, rects[i].y);
    right = std::max<int>(right, rects[i].x + rects[i].width);
    bottom = std::max<int>(bottom, rects[i].y + rects[i].height);
  }
  if (rects) XFree(rects);
  XCloseDisplay(d);
  return std::to_string(count) + " rectangles within " + std::to_string(left) + "," + std::to_string(top) + " to " +
         std::to_string(right) + "," + std::to_string(bottom);
}

}  // namespace orvane_e2e

#include <poll.h>
#include <X11/Xutil.h>

#include <chrono>
#include <filesystem>

namespace orvane_e2e {

int run_late_drawing_window(int x, int y, int width, int height, std::uint32_t rgb, int delay_ms,
                            const std::string& stop) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1;
  const int screen = DefaultScreen(d);
  // No background: where it is exposed, the X server leaves what the screen showed.
  XSetWindowAttributes attributes{};
  attributes.event_mask = ExposureMask | StructureNotifyMask;
  const Window w = XCreateWindow(d, RootWindow(d, screen), x, y, static_cast<unsigned>(width),
                                 static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                                 CWEventMask, &attributes);
  XStoreName(d, w, "Busy");
  XSizeHints hints{};
  hints.flags = USPosition | USSize;
  hints.x = x, hints.y = y, hints.width = width, hints.height = height;
  XSetWMNormalHints(d, w, &hints);
  XMapWindow(d, w);
  GC gc = XCreateGC(d, w, 0, nullptr);
  XSetForeground(d, gc, rgb);
  using clock = std::chrono::steady_clock;
  bool exposed = false;
  clock::time_point due{};
  while (!std::filesystem::exists(stop)) {
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type != Expose) continue;
      exposed = true;
      due = clock::now() + std::chrono::milliseconds(delay_ms);
    }
    if (exposed && clock::now() >= due) {
      XFillRectangle(d, w, gc, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
      XFlush(d);
      exposed = false;
    }
    pollfd fd{ConnectionNumber(d), POLLIN, 0};
    ::poll(&fd, 1, 5);
  }
  XFreeGC(d, gc);
  XDestroyWindow(d, w);
  XCloseDisplay(d);
  return 0;
}

}  // namespace orvane_e2e
