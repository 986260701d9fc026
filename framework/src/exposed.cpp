// What a window shows where the X server exposes it (a window above it went or changed its
// shape, a compositor stopped, it was just mapped): the X server keeps what the screen showed
// there (the window has no background, which the server would fill in black), and the window is
// painted again whole. The webview cannot paint part of itself that it did not ask to paint: it
// leaves such a part to the window's background, which would then stay where its page should be.

#include <dlfcn.h>

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#undef Status
#endif

#include "internal.hpp"

namespace framework::detail {

namespace {

#ifdef GDK_WINDOWING_X11

// libX11 (loaded by GDK already).
using SetBackground = decltype(&XSetWindowBackgroundPixmap);
SetBackground set_background() {
  static SetBackground call = [] {
    void* x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    return x11 ? reinterpret_cast<SetBackground>(dlsym(x11, "XSetWindowBackgroundPixmap")) : nullptr;
  }();
  return call;
}

GdkFilterReturn on_x_event(GdkXEvent* raw, GdkEvent*, gpointer data) {
  const auto* event = static_cast<XEvent*>(raw);
  if (event->type == Expose || event->type == GraphicsExpose)
    gdk_window_invalidate_rect(static_cast<GdkWindow*>(data), nullptr, TRUE);
  return GDK_FILTER_CONTINUE;
}

void on_realize(GtkWidget* widget, gpointer) {
  GdkWindow* gdk = gtk_widget_get_window(widget);
  if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return;
  if (auto call = set_background()) call(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk), None);
  gdk_window_add_filter(gdk, on_x_event, gdk);
}

void on_unrealize(GtkWidget* widget, gpointer) {
  GdkWindow* gdk = gtk_widget_get_window(widget);
  if (gdk && GDK_IS_X11_WINDOW(gdk)) gdk_window_remove_filter(gdk, on_x_event, gdk);
}

#endif

}  // namespace

void repaint_whole_when_exposed(GtkWidget* window) {
#ifdef GDK_WINDOWING_X11
  g_signal_connect_after(window, "realize", G_CALLBACK(on_realize), nullptr);
  g_signal_connect(window, "unrealize", G_CALLBACK(on_unrealize), nullptr);
  if (gtk_widget_get_realized(window)) on_realize(window, nullptr);
#else
  (void)window;
#endif
}

}  // namespace framework::detail
