// A transparent window on a screen that no compositing manager draws: the X server shows its
// clear pixels as they are stored, black. There the window's bounding shape follows the pixels
// its webview paints, taken from a snapshot of the page a few times a second while the window is
// shown; when a compositing manager starts, the shape goes, and it comes back if that one ends.

#include <memory>

#include "internal.hpp"

namespace framework::detail {

namespace {

// How often the shape follows the page (a character that moves drags its shape along).
constexpr guint kFollowMs = 200;

struct Shape {
  GtkWidget* window = nullptr;  // null once the window is gone
  WebKitWebView* view = nullptr;
  GdkScreen* screen = nullptr;
  gulong composited_handler = 0;
  guint timer = 0;
  GCancellable* asking = nullptr;  // a snapshot on its way
  cairo_region_t* applied = nullptr;  // the shape set last; none while the window is unshaped

  void set(cairo_region_t* region) {
    gtk_widget_shape_combine_region(window, region);
    if (applied) cairo_region_destroy(applied);
    applied = region ? cairo_region_copy(region) : nullptr;
  }
};
using ShapePtr = std::shared_ptr<Shape>;

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ShapePtr> kept(static_cast<ShapePtr*>(data));
  Shape& shape = **kept;
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (error) g_error_free(error);
  if (shape.asking) {
    g_object_unref(shape.asking);
    shape.asking = nullptr;
  }
  if (!surface) return;
  // Pixels at least half opaque: an edge that blends into the desktop cannot be blended here.
  cairo_region_t* painted = gdk_cairo_region_create_from_surface(surface);
  cairo_surface_destroy(surface);
  if (shape.window && !gdk_screen_is_composited(shape.screen) &&
      !(shape.applied && cairo_region_equal(shape.applied, painted))) {
    shape.set(painted);
  }
  cairo_region_destroy(painted);
}

void follow(const ShapePtr& shape) {
  Shape& s = *shape;
  if (!s.window) return;
  if (gdk_screen_is_composited(s.screen)) {
    if (s.applied) s.set(nullptr);
    return;
  }
  if (!s.applied) {
    // Nothing shows until the page's own pixels are known.
    cairo_region_t* none = cairo_region_create();
    s.set(none);
    cairo_region_destroy(none);
  }
  if (s.asking || !gtk_widget_get_mapped(s.window)) return;
  s.asking = g_cancellable_new();
  webkit_web_view_get_snapshot(s.view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND,
                               s.asking, on_snapshot, new ShapePtr(shape));
}

gboolean on_tick(gpointer data) {
  follow(*static_cast<ShapePtr*>(data));
  return G_SOURCE_CONTINUE;
}

void on_composited_changed(GdkScreen*, gpointer data) { follow(*static_cast<ShapePtr*>(data)); }

void on_destroy(GtkWidget*, gpointer data) {
  auto* kept = static_cast<ShapePtr*>(data);
  Shape& s = **kept;
  s.window = nullptr;
  if (s.timer) g_source_remove(s.timer);
  s.timer = 0;
  if (s.composited_handler) g_signal_handler_disconnect(s.screen, s.composited_handler);
  s.composited_handler = 0;
  if (s.asking) g_cancellable_cancel(s.asking);
  if (s.applied) cairo_region_destroy(s.applied);
  s.applied = nullptr;
}

}  // namespace

void follow_painted_pixels(GtkWidget* window, WebKitWebView* view) {
  auto shape = std::make_shared<Shape>();
  shape->window = window;
  shape->view = view;
  shape->screen = gtk_widget_get_screen(window);
  // One reference for the window's life, shared by the timer and the screen's signal.
  auto* kept = new ShapePtr(shape);
  shape->timer = g_timeout_add(kFollowMs, on_tick, kept);
  shape->composited_handler = g_signal_connect(shape->screen, "composited-changed", G_CALLBACK(on_composited_changed), kept);
  g_signal_connect_data(window, "destroy", G_CALLBACK(on_destroy), kept,
                        [](gpointer p, GClosure*) { delete static_cast<ShapePtr*>(p); }, static_cast<GConnectFlags>(0));
  follow(shape);
}

}  // namespace framework::detail
