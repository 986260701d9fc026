#include "framework/shortcuts.hpp"

#include "portal_shortcuts.hpp"

#include <X11/Xlib.h>
#include <dlfcn.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <algorithm>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include "framework/accelerator.hpp"
#include "platform/screen.hpp"

// Xlib names a type "Status" by macro; ours is platform::Status.
#undef Status

namespace framework {
namespace {

// libX11 is loaded at run time; these are the calls the grabs need.
struct X11 {
  using GrabKey = int (*)(Display*, int, unsigned, Window, Bool, int, int);
  using UngrabKey = int (*)(Display*, int, unsigned, Window);
  using KeysymToKeycode = KeyCode (*)(Display*, KeySym);
  using Flush = int (*)(Display*);
  GrabKey grab = nullptr;
  UngrabKey ungrab = nullptr;
  KeysymToKeycode keycode = nullptr;
  Flush flush = nullptr;
  bool ok = false;
};

const X11& x11() {
  static X11 lib = [] {
    X11 l;
    void* h = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!h) return l;
    l.grab = reinterpret_cast<X11::GrabKey>(dlsym(h, "XGrabKey"));
    l.ungrab = reinterpret_cast<X11::UngrabKey>(dlsym(h, "XUngrabKey"));
    l.keycode = reinterpret_cast<X11::KeysymToKeycode>(dlsym(h, "XKeysymToKeycode"));
    l.flush = reinterpret_cast<X11::Flush>(dlsym(h, "XFlush"));
    l.ok = l.grab && l.ungrab && l.keycode && l.flush;
    return l;
  }();
  return lib;
}

const std::string kTakenByOther = "Another application already holds this key combination.";
const std::string kTakenByUs = "This key combination is already registered (as ";

constexpr unsigned kModMask = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;
// NumLock is Mod2 and CapsLock is Lock on the usual keyboard maps.
constexpr unsigned kIgnored[] = {0, Mod2Mask, LockMask, Mod2Mask | LockMask};

using Key = std::pair<unsigned /*keycode*/, unsigned /*modifiers*/>;

struct Grab {
  std::string text;
  std::function<void(KeyState)> handler;
  bool down = false;
};

struct Registry {
  Display* display = nullptr;
  Window root = 0;
  bool filter_installed = false;
  std::map<Key, std::shared_ptr<Grab>> grabs;
};

Registry& registry() {
  static Registry r;
  return r;
}

unsigned modifiers(const Accelerator& a) {
  unsigned m = 0;
  if (a.shift) m |= ShiftMask;
  if (a.control) m |= ControlMask;
  if (a.alt) m |= Mod1Mask;
  if (a.super) m |= Mod4Mask;
  return m;
}

GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer) {
  auto* xev = static_cast<XEvent*>(native);
  if (xev->type != KeyPress && xev->type != KeyRelease) return GDK_FILTER_CONTINUE;
  Registry& r = registry();
  if (xev->xkey.window != r.root) return GDK_FILTER_CONTINUE;
  unsigned code = xev->xkey.keycode;
  std::shared_ptr<Grab> grab;
  if (xev->type == KeyPress) {
    auto it = r.grabs.find({code, xev->xkey.state & kModMask});
    if (it == r.grabs.end()) return GDK_FILTER_CONTINUE;
    grab = it->second;
    if (grab->down) return GDK_FILTER_REMOVE;  // auto-repeat
    grab->down = true;
    if (grab->handler) grab->handler(KeyState::pressed);
  } else {
    // The modifiers may already be up when the key comes up: match the key alone.
    for (auto& [key, g] : r.grabs)
      if (key.first == code && g->down) grab = g;
    if (!grab) return GDK_FILTER_CONTINUE;
    grab->down = false;
    if (grab->handler) grab->handler(KeyState::released);
  }
  return GDK_FILTER_REMOVE;
}

platform::Result<GdkDisplay*> x11_display() {
  GdkDisplay* display = gdk_display_get_default();
#ifdef GDK_WINDOWING_WAYLAND
  if (display && GDK_IS_WAYLAND_DISPLAY(display))
    return platform::fail("Global shortcuts are not available on Wayland; they need an X11 session.");
#endif
  if (!display || !GDK_IS_X11_DISPLAY(display))
    return platform::fail("Global shortcuts need an X11 display, and there is none.");
  if (!x11().ok) return platform::fail("Global shortcuts need libX11, which could not be loaded.");
  return display;
}

platform::Result<Key> key_for(GdkDisplay* display, const std::string& text) {
  ORVANE_TRY(Accelerator acc, parse_accelerator(text));
  Display* dpy = gdk_x11_display_get_xdisplay(display);
  unsigned code = x11().keycode(dpy, acc.keysym);
  if (code == 0) return platform::fail("This keyboard has no key for " + text + ".");
  return Key{code, modifiers(acc)};
}

}  // namespace

namespace {

bool wayland_session() { return platform::screen::session() == platform::screen::Session::wayland; }

// In a Wayland session the desktop portal's shortcuts are heard everywhere, where it offers them.
// Until the portal has said, they are not counted on.
bool through_portal() { return wayland_session() && portal_shortcuts::offered() == portal_shortcuts::Offer::yes; }

// Registrations made in a Wayland session before the portal said whether it offers shortcuts.
struct Queued {
  std::string accelerator;
  std::function<void(KeyState)> handler;
  ShortcutAnswer answered;
};

std::vector<Queued>& queued() {
  static std::vector<Queued> q;
  return q;
}

std::vector<Queued>::iterator find_queued(const std::string& accelerator) {
  auto& q = queued();
  return std::find_if(q.begin(), q.end(), [&](const Queued& e) { return e.accelerator == accelerator; });
}

platform::Status grab_x11(const std::string& accelerator, std::function<void(KeyState)> handler);

}  // namespace

ShortcutReach shortcut_reach() {
  if (through_portal()) return ShortcutReach::desktop;
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display) || !x11().ok) return ShortcutReach::none;
  // Xwayland hears keys only while one of its own windows has the focus.
  if (platform::screen::session() == platform::screen::Session::wayland) return ShortcutReach::own_windows;
  return ShortcutReach::desktop;
}

bool shortcut_taken(const std::string& reason) {
  return reason == kTakenByOther || reason.starts_with(kTakenByUs);
}

void register_global_shortcut(const std::string& accelerator, std::function<void(KeyState)> handler,
                              ShortcutAnswer answered) {
  if (wayland_session()) {
    switch (portal_shortcuts::offered()) {
      case portal_shortcuts::Offer::yes:
        return portal_shortcuts::add(accelerator, std::move(handler), std::move(answered));
      case portal_shortcuts::Offer::unknown:
        if (find_queued(accelerator) != queued().end())
          return answered(platform::fail(kTakenByUs + accelerator + ")."));
        queued().push_back(Queued{accelerator, std::move(handler), std::move(answered)});
        if (queued().size() == 1) {
          portal_shortcuts::when_known([](bool) {
            auto waiting = std::move(queued());
            queued().clear();
            for (auto& q : waiting) register_global_shortcut(q.accelerator, std::move(q.handler), std::move(q.answered));
          });
        }
        return;
      case portal_shortcuts::Offer::no: break;
    }
  }
  answered(grab_x11(accelerator, std::move(handler)));
}

namespace {

platform::Status grab_x11(const std::string& accelerator, std::function<void(KeyState)> handler) {
  ORVANE_TRY(GdkDisplay * display, x11_display());
  ORVANE_TRY(Key key, key_for(display, accelerator));
  Registry& r = registry();
  if (r.grabs.count(key))
    return platform::fail(kTakenByUs + r.grabs[key]->text + ").");
  r.display = gdk_x11_display_get_xdisplay(display);
  r.root = gdk_x11_get_default_root_xwindow();
  const X11& x = x11();
  gdk_x11_display_error_trap_push(display);
  for (unsigned extra : kIgnored) x.grab(r.display, static_cast<int>(key.first), key.second | extra, r.root, False, GrabModeAsync, GrabModeAsync);
  int error = gdk_x11_display_error_trap_pop(display);
  if (error != 0) {
    gdk_x11_display_error_trap_push(display);
    for (unsigned extra : kIgnored) x.ungrab(r.display, static_cast<int>(key.first), key.second | extra, r.root);
    gdk_x11_display_error_trap_pop_ignored(display);
    if (error == BadAccess) return platform::fail(kTakenByOther);
    return platform::fail("The X server refused the key grab (error " + std::to_string(error) + ").");
  }
  if (!r.filter_installed) {
    gdk_window_add_filter(nullptr, filter, nullptr);
    r.filter_installed = true;
  }
  auto grab = std::make_shared<Grab>();
  grab->text = accelerator;
  grab->handler = std::move(handler);
  r.grabs[key] = std::move(grab);
  return {};
}

}  // namespace

platform::Status unregister_global_shortcut(const std::string& accelerator) {
  if (auto it = find_queued(accelerator); it != queued().end()) {
    ShortcutAnswer answered = std::move(it->answered);
    queued().erase(it);
    if (answered) answered(platform::fail("This key combination was released before the desktop answered."));
    return platform::ok();
  }
  if (through_portal()) return portal_shortcuts::remove(accelerator);
  ORVANE_TRY(GdkDisplay * display, x11_display());
  ORVANE_TRY(Key key, key_for(display, accelerator));
  Registry& r = registry();
  auto it = r.grabs.find(key);
  if (it == r.grabs.end()) return platform::fail("This key combination is not registered.");
  gdk_x11_display_error_trap_push(display);
  for (unsigned extra : kIgnored) x11().ungrab(r.display, static_cast<int>(key.first), key.second | extra, r.root);
  gdk_x11_display_error_trap_pop_ignored(display);
  r.grabs.erase(it);
  return {};
}

bool global_shortcut_registered(const std::string& accelerator) {
  if (find_queued(accelerator) != queued().end()) return true;
  if (through_portal()) return portal_shortcuts::has(accelerator);
  auto display = x11_display();
  if (!display) return false;
  auto key = key_for(*display, accelerator);
  return key && registry().grabs.count(*key) > 0;
}

}  // namespace framework
