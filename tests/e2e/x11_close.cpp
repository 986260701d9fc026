// Kept apart from the tests: Xlib's macros (Status, None, …) clash with our own names.
#include <X11/Xlib.h>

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

}  // namespace orvane_e2e
