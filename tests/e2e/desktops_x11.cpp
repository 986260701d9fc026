// What the desktops' tests ask the X server directly.

#include <X11/Xlib.h>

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
