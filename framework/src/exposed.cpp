// What a window shows where the X server exposes it (a window above it went or changed its
// shape, a compositor stopped, it was just mapped): the X server keeps what the screen showed
// there (the window has no background, which the server would fill in black) until GDK paints the
// exposed area again, that area alone.
//
// A webview paints a part of itself in the wrong place: WebKit's frames reach GTK as GL textures,
// which GDK reads back for an X window, and asked for rows y to y + h of a view `height` high it
// paints rows height - y - h to height - y instead (with their own content), so a part painted
// alone would keep what the screen showed there. A part is painted from the band of rows that is
// its own mirror image (what the view paints for that band is the band, whether it mirrors or
// not), through a buffer of that band, onto the part. A view painted whole, as each new frame of
// its page paints it, is its own mirror image and is painted directly.

#include <dlfcn.h>

#include <algorithm>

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

void on_realize(GtkWidget* widget, gpointer) {
  GdkWindow* gdk = gtk_widget_get_window(widget);
  if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return;
  if (auto call = set_background()) call(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk), None);
}

#endif

gboolean on_view_draw(GtkWidget* view, cairo_t* cr, gpointer) {
  GdkRectangle part;
  if (!gdk_cairo_get_clip_rectangle(cr, &part)) return FALSE;
  const int height = gtk_widget_get_allocated_height(view);
  const int top = std::max(0, std::min(part.y, height - part.y - part.height));
  const int bottom = std::min(height, std::max(part.y + part.height, height - part.y));
  if (top >= part.y && bottom <= part.y + part.height) return FALSE;  // its own mirror image
  const int scale = gtk_widget_get_scale_factor(view);
  cairo_surface_t* band =
      cairo_surface_create_similar_image(cairo_get_target(cr), CAIRO_FORMAT_ARGB32, part.width * scale, (bottom - top) * scale);
  if (cairo_surface_status(band) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(band);
    return FALSE;
  }
  cairo_surface_set_device_scale(band, scale, scale);
  cairo_surface_set_device_offset(band, -part.x * scale, -top * scale);
  cairo_t* own = cairo_create(band);
  cairo_rectangle(own, part.x, top, part.width, bottom - top);
  cairo_clip(own);
  GTK_WIDGET_GET_CLASS(view)->draw(view, own);
  cairo_destroy(own);
  // Over what the window painted beneath the view, as the view paints itself.
  cairo_save(cr);
  cairo_set_source_surface(cr, band, 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
  cairo_surface_destroy(band);
  return TRUE;  // painted
}

}  // namespace

void keep_screen_where_exposed(GtkWidget* window) {
#ifdef GDK_WINDOWING_X11
  g_signal_connect_after(window, "realize", G_CALLBACK(on_realize), nullptr);
  if (gtk_widget_get_realized(window)) on_realize(window, nullptr);
#else
  (void)window;
#endif
}

void paint_parts_in_place(GtkWidget* view) { g_signal_connect(view, "draw", G_CALLBACK(on_view_draw), nullptr); }

}  // namespace framework::detail
