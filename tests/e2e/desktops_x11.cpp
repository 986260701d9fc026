// What the desktops' tests ask the X server directly.

#include <X11/Xlib.h>

#include <algorithm>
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
