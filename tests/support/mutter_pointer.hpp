#pragma once
// mutter's own pointer for a test, through its remote-desktop service on the session bus (as
// GNOME's remote desktop drives it): the compositor's cursor moves and clicks, and Xwayland hears
// of it as of a person's pointer.
//
// The X server's own test pointer (XTest, as xdotool drives it) moves only Xwayland's cursor,
// never mutter's, and Xwayland hands a pointer event only to a window inside the one that mutter's
// cursor is over (what X finds under its own cursor elsewhere gets nothing): a click lands only
// where mutter's unmoved cursor happens to be over the same window. Moved by mutter, both cursors
// are at one place.
//
// Its keyboard too, whose keys go to the window that has the focus. Under GNOME Shell with more
// than one monitor a key is the surer way: the pointer, sent to the corner of whichever monitor it
// is on before it moves on, lands off where it was meant, and the desktop's corner opens GNOME
// Shell's overview.

#include <gio/gio.h>

#include <chrono>
#include <string>
#include <thread>

namespace test_support {

class MutterPointer {
 public:
  MutterPointer() {
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus_) return;
    // mutter takes the service's name on the bus some time after its display is up.
    if (!owned()) return;
    GVariant* made = call("/org/gnome/Mutter/RemoteDesktop", "org.gnome.Mutter.RemoteDesktop", "CreateSession", nullptr);
    if (!made) return;
    const char* path = nullptr;
    g_variant_get(made, "(&o)", &path);
    session_ = path;
    g_variant_unref(made);
    // A session lasts as long as the connection that made it.
    if (GVariant* started = call(session_, kSession, "Start", nullptr)) {
      g_variant_unref(started);
      started_ = true;
    }
  }
  ~MutterPointer() {
    if (started_)
      if (GVariant* stopped = call(session_, kSession, "Stop", nullptr)) g_variant_unref(stopped);
    if (bus_) g_object_unref(bus_);
  }
  MutterPointer(const MutterPointer&) = delete;
  MutterPointer& operator=(const MutterPointer&) = delete;

  // False where no mutter answers on the session bus.
  bool ok() const { return started_; }
  // The error of the last call that failed.
  const std::string& error() const { return error_; }

  // To a point of the screen: into its top-left corner first (a motion the screen's edges hold),
  // then from there, as absolute motion needs a screen-cast stream.
  bool move_to(int x, int y) {
    return motion(-100000, -100000) && motion(x, y);
  }
  // The left button pressed and released where the pointer is.
  bool click() { return button(true) && button(false); }
  // A key (its X keysym) pressed and released.
  bool key(unsigned keysym) { return keyboard(keysym, true) && keyboard(keysym, false); }

 private:
  static constexpr const char* kService = "org.gnome.Mutter.RemoteDesktop";
  static constexpr const char* kSession = "org.gnome.Mutter.RemoteDesktop.Session";

  bool motion(double dx, double dy) {
    GVariant* r = call(session_, kSession, "NotifyPointerMotionRelative", g_variant_new("(dd)", dx, dy));
    if (r) g_variant_unref(r);
    return r != nullptr;
  }
  bool button(bool pressed) {
    constexpr int kLeft = 0x110;  // BTN_LEFT
    GVariant* r = call(session_, kSession, "NotifyPointerButton", g_variant_new("(ib)", kLeft, pressed));
    if (r) g_variant_unref(r);
    return r != nullptr;
  }
  bool keyboard(unsigned keysym, bool pressed) {
    GVariant* r = call(session_, kSession, "NotifyKeyboardKeysym", g_variant_new("(ub)", keysym, pressed));
    if (r) g_variant_unref(r);
    return r != nullptr;
  }
  bool owned() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
      GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                "NameHasOwner", g_variant_new("(s)", kService), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      gboolean has = FALSE;
      if (r) {
        g_variant_get(r, "(b)", &has);
        g_variant_unref(r);
      }
      if (has) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    error_ = std::string("nothing owns ") + kService + " on the session bus";
    return false;
  }
  GVariant* call(const std::string& path, const char* interface, const char* method, GVariant* args) {
    GError* e = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus_, kService, path.c_str(), interface, method,
                                              args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
    if (e) {
      error_ = std::string(method) + ": " + e->message;
      g_error_free(e);
    }
    return r;
  }

  GDBusConnection* bus_ = nullptr;
  std::string session_;
  bool started_ = false;
  std::string error_;
};

}  // namespace test_support
