// A transparent window on a screen that no compositing manager draws: the X server shows a
// window's pixels as they are stored, and a pixel that is clear or half clear shows black or
// darkened. There the window takes the screen's plain visual (a window manager then frames it as
// any other window, not with a frame of its own whose clear background shows black), its frames
// are painted with their alpha into a buffer of our own, and its bounding shape is taken from
// each of them in the draw that paints it: the pixels at least half opaque, made fully opaque, and
// no others. The shape is empty from the moment the window is mapped until its first frame.
// Nothing runs while nothing is drawn (a still frame, a hidden window). On a composited screen
// the window has a visual with alpha and no shape, and the compositor blends it. When a compositor
// starts or stops, each window is made again as it would have been made had the application
// started that way.

#include <dlfcn.h>

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>
// Xlib names a type "Status" by macro; ours is platform::Status.
#undef Status
#endif

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "internal.hpp"
#include "painted_pixels.hpp"

namespace framework::detail {

namespace {

cairo_region_t* opaque_pixels(cairo_surface_t* image, const cairo_region_t* area, bool make_opaque) {
  cairo_surface_flush(image);
  const int width = cairo_image_surface_get_width(image);
  const int height = cairo_image_surface_get_height(image);
  const int stride = cairo_image_surface_get_stride(image);
  unsigned char* data = cairo_image_surface_get_data(image);
  std::vector<cairo_rectangle_int_t> runs;
  bool changed = false;
  // The pixels of one rectangle, as far as it lies within the image.
  auto scan = [&](cairo_rectangle_int_t r) {
    const int from = std::max(r.x, 0), to = std::min(r.x + r.width, width);
    for (int y = std::max(r.y, 0); y < std::min(r.y + r.height, height); ++y) {
      auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
      int start = -1;
      for (int x = from; x < to; ++x) {
        const std::uint32_t p = row[x];
        const std::uint32_t a = p >> 24;
        if (a < kShownAlpha) {
          if (start >= 0) runs.push_back({start, y, x - start, 1});
          start = -1;
          continue;
        }
        if (a != 255 && make_opaque) {
          auto straight = [a](std::uint32_t c) { return std::min<std::uint32_t>(255, (c * 255 + a / 2) / a); };
          row[x] = 0xff000000u | straight((p >> 16) & 0xff) << 16 | straight((p >> 8) & 0xff) << 8 | straight(p & 0xff);
          changed = true;
        }
        if (start < 0) start = x;
      }
      if (start >= 0) runs.push_back({start, y, to - start, 1});
    }
  };
  if (data && cairo_image_surface_get_format(image) == CAIRO_FORMAT_ARGB32) {
    if (!area) {
      scan({0, 0, width, height});
    } else {
      for (int i = 0; i < cairo_region_num_rectangles(area); ++i) {
        cairo_rectangle_int_t r;
        cairo_region_get_rectangle(area, i, &r);
        scan(r);
      }
    }
  }
  if (changed) cairo_surface_mark_dirty(image);
  return cairo_region_create_rectangles(runs.data(), static_cast<int>(runs.size()));
}

}  // namespace

cairo_region_t* keep_opaque_pixels(cairo_surface_t* image, const cairo_region_t* area) {
  return opaque_pixels(image, area, true);
}

cairo_region_t* shown_pixels(cairo_surface_t* image, const cairo_region_t* area) {
  return opaque_pixels(image, area, false);
}

namespace {

#ifdef GDK_WINDOWING_X11

// libXext (loaded by GDK already) for the bounding shape, set on the X window itself: a shape
// set through GDK would also clip GDK's own painting, and no frame would be drawn to take the
// next shape from.
using CombineRectangles = decltype(&XShapeCombineRectangles);
CombineRectangles combine_rectangles() {
  static CombineRectangles call = [] {
    void* ext = dlopen("libXext.so.6", RTLD_NOW | RTLD_LOCAL);
    return ext ? reinterpret_cast<CombineRectangles>(dlsym(ext, "XShapeCombineRectangles")) : nullptr;
  }();
  return call;
}

struct RegionDeleter {
  void operator()(cairo_region_t* r) const { cairo_region_destroy(r); }
};
using Region = std::unique_ptr<cairo_region_t, RegionDeleter>;

Region empty_region() { return Region(cairo_region_create()); }

// The visual a transparent window is made with on its screen as the screen is now.
GdkVisual* visual_for(GdkScreen* screen) {
  GdkVisual* rgba = gdk_screen_is_composited(screen) ? gdk_screen_get_rgba_visual(screen) : nullptr;
  return rgba ? rgba : gdk_screen_get_system_visual(screen);
}

// A webview made anew with its window paints nothing until its page changes: a change of its
// background and back makes its page paint again.
void repaint_webviews(GtkWidget* widget, gpointer = nullptr) {
  if (WEBKIT_IS_WEB_VIEW(widget)) {
    auto* view = WEBKIT_WEB_VIEW(widget);
    GdkRGBA was;
    webkit_web_view_get_background_color(view, &was);
    GdkRGBA nudged = was;
    nudged.alpha = was.alpha > 0.5 ? was.alpha - 1.0 / 255 : was.alpha + 1.0 / 255;
    webkit_web_view_set_background_color(view, &nudged);
    webkit_web_view_set_background_color(view, &was);
  }
  if (GTK_IS_CONTAINER(widget)) gtk_container_forall(GTK_CONTAINER(widget), repaint_webviews, nullptr);
}

struct Shape {
  GtkWidget* window = nullptr;  // null once the window is gone
  GdkScreen* screen = nullptr;
  gulong composited_handler = 0;
  bool made_before = false;  // the window has had an X window before this one
  // The shape on the X window now, in its pixels: what the frames painted so far show. None while
  // it is unshaped.
  Region applied;
  // Where no shape is taken (a composited screen, Wayland): the input region follows the painted
  // pixels, in the window's logical pixels; none before the window has one of its own.
  bool input_follows = false;
  Region input_applied;

  bool following_input() const {
    return input_follows && window && gtk_widget_get_realized(window) && !shaping();
  }

  void apply_input(Region region) {
    if (input_applied && cairo_region_equal(input_applied.get(), region.get())) return;
    GdkWindow* gdk = window ? gtk_widget_get_window(window) : nullptr;
    if (!gdk) return;
    gdk_window_input_shape_combine_region(gdk, region.get(), 0, 0);
    input_applied = std::move(region);
  }

  // Whether this window is shaped here: an X window without alpha on a screen without a
  // compositor.
  bool shaping() const {
    if (!window || !gtk_widget_get_realized(window) || gdk_screen_is_composited(screen)) return false;
    GdkWindow* gdk = gtk_widget_get_window(window);
    return gdk && GDK_IS_X11_WINDOW(gdk) && gdk_window_get_visual(gdk) == gdk_screen_get_system_visual(screen) &&
           gdk_display_supports_shapes(gdk_window_get_display(gdk)) && combine_rectangles();
  }

  void apply(Region region) {
    if (applied && cairo_region_equal(applied.get(), region.get())) return;
    GdkWindow* gdk = window ? gtk_widget_get_window(window) : nullptr;
    if (!gdk || !GDK_IS_X11_WINDOW(gdk) || !combine_rectangles()) return;
    const int n = cairo_region_num_rectangles(region.get());
    std::vector<XRectangle> rects(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      cairo_rectangle_int_t r;
      cairo_region_get_rectangle(region.get(), i, &r);
      rects[i] = {static_cast<short>(r.x), static_cast<short>(r.y), static_cast<unsigned short>(r.width),
                  static_cast<unsigned short>(r.height)};
    }
    // A cairo region's rectangles are banded by rows, as the request may say.
    combine_rectangles()(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk), ShapeBounding, 0, 0, rects.data(), n, ShapeSet,
                         YXBanded);
    applied = std::move(region);
  }

  // Nothing of the window shows until a frame of it has been painted.
  void show_nothing() { apply(empty_region()); }

  // Made again with the visual the screen calls for now: a window's visual is fixed when its X
  // window is made. A shown window is shown again where it was.
  void follow_screen() {
    if (!window) return;
    GdkVisual* wanted = visual_for(screen);
    if (gtk_widget_get_visual(window) == wanted) return;
    if (!gtk_widget_get_realized(window)) {
      gtk_widget_set_visual(window, wanted);
      return;
    }
    const bool visible = gtk_widget_get_visible(window);
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(window), &x, &y);
    // Gone from the screen at once: a compositor that stopped leaves the window shown as it is
    // stored, with its clear pixels black, until the server hears of this.
    apply(empty_region());
    if (visible) gtk_widget_hide(window);
    gdk_display_flush(gtk_widget_get_display(window));
    gtk_widget_unrealize(window);
    gtk_widget_set_visual(window, wanted);
    if (visible) {
      gtk_window_move(GTK_WINDOW(window), x, y);
      gtk_widget_show(window);
    }
  }
};
Shape& shape_of(gpointer data) { return *static_cast<Shape*>(data); }

// Paints the window's frame into a buffer with alpha, keeps the pixels that can show as painted,
// hands them to GTK's buffer and shapes the window to them, before the frame reaches the X window.
// The same where the screen composites: the frame keeps its alpha and the input region is taken
// from it, so that the pointer reaches what lies beneath the clear pixels.
gboolean on_draw(GtkWidget* widget, cairo_t* cr, gpointer data) {
  Shape& s = shape_of(data);
  const bool shape = s.shaping();
  if (!(shape || s.following_input()) || !gtk_cairo_should_draw_window(cr, gtk_widget_get_window(widget)))
    return FALSE;
  cairo_matrix_t m;
  cairo_get_matrix(cr, &m);
  if (m.xx != 1 || m.yy != 1 || m.xy != 0 || m.yx != 0) return FALSE;  // GTK draws its windows unscaled
  // The area painted now, in the window's coordinates.
  GdkDrawingContext* context = gdk_cairo_get_drawing_context(cr);
  Region painted(context ? gdk_drawing_context_get_clip(context) : nullptr);
  if (!painted || cairo_region_is_empty(painted.get())) return FALSE;
  cairo_rectangle_int_t box;
  cairo_region_get_extents(painted.get(), &box);
  const int scale = gtk_widget_get_scale_factor(widget);

  // The frame with its alpha, over the painted area (GTK's own buffer has none).
  cairo_surface_t* frame = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, box.width * scale, box.height * scale);
  cairo_surface_set_device_scale(frame, scale, scale);
  cairo_surface_set_device_offset(frame, -box.x * scale, -box.y * scale);
  cairo_t* own = cairo_create(frame);
  gdk_cairo_region(own, painted.get());
  cairo_clip(own);
  cairo_translate(own, m.x0, m.y0);
  GTK_WIDGET_GET_CLASS(widget)->draw(widget, own);
  cairo_destroy(own);
  // The painted area in the X window's pixels, and in the frame's: the pixels looked at are those
  // painted now, not all of the box around them.
  Region area(cairo_region_create());
  for (int i = 0; i < cairo_region_num_rectangles(painted.get()); ++i) {
    cairo_rectangle_int_t r;
    cairo_region_get_rectangle(painted.get(), i, &r);
    cairo_rectangle_int_t d{r.x * scale, r.y * scale, r.width * scale, r.height * scale};
    cairo_region_union_rectangle(area.get(), &d);
  }
  Region in_frame(cairo_region_copy(area.get()));
  cairo_region_translate(in_frame.get(), -box.x * scale, -box.y * scale);
  Region opaque(shape ? keep_opaque_pixels(frame, in_frame.get()) : shown_pixels(frame, in_frame.get()));
  cairo_region_translate(opaque.get(), box.x * scale, box.y * scale);

  if (shape) {
    // In the X window's pixels: what shows now is what showed outside the painted area and what
    // this frame shows inside it.
    Region now(s.applied ? cairo_region_copy(s.applied.get()) : cairo_region_create());
    cairo_region_subtract(now.get(), area.get());
    cairo_region_union(now.get(), opaque.get());
    // Set before the frame reaches the window, in the same flush: what leaves the shape never
    // shows its clear pixels, and what joins it shows what lay there (the window has no
    // background) until the frame lands; pixels drawn outside the shape would be lost.
    s.apply(std::move(now));
  } else {
    // The input region is in the window's logical pixels: a pixel of a scaled window counts
    // for the logical pixel it lies in.
    Region shown(cairo_region_create());
    for (int i = 0; i < cairo_region_num_rectangles(opaque.get()); ++i) {
      cairo_rectangle_int_t r;
      cairo_region_get_rectangle(opaque.get(), i, &r);
      const int x0 = r.x / scale, y0 = r.y / scale;
      cairo_rectangle_int_t l{x0, y0, (r.x + r.width + scale - 1) / scale - x0, (r.y + r.height + scale - 1) / scale - y0};
      cairo_region_union_rectangle(shown.get(), &l);
    }
    Region now(s.input_applied ? cairo_region_copy(s.input_applied.get()) : cairo_region_create());
    cairo_region_subtract(now.get(), painted.get());
    cairo_region_union(now.get(), shown.get());
    // On Wayland the region goes with the frame's own commit.
    s.apply_input(std::move(now));
  }

  cairo_save(cr);
  cairo_identity_matrix(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(cr, frame, 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
  cairo_surface_destroy(frame);
  return TRUE;  // the frame is painted
}

void on_realize(GtkWidget* widget, gpointer data) {
  Shape& s = shape_of(data);
  s.applied.reset();  // a new X window is unshaped
  s.input_applied.reset();
  // Nothing catches the pointer until something is painted.
  if (s.following_input()) s.apply_input(empty_region());
  if (s.made_before) repaint_webviews(widget);
  s.made_before = true;
  // Before the window is first mapped.
  if (s.shaping()) s.show_nothing();
}

void on_unrealize(GtkWidget*, gpointer data) {
  shape_of(data).applied.reset();
  shape_of(data).input_applied.reset();
}

// A hidden window keeps no pixels: shown again, it shows nothing until it is painted again.
void on_unmap(GtkWidget*, gpointer data) {
  Shape& s = shape_of(data);
  if (s.shaping()) s.show_nothing();
}

// Shown again, a Wayland surface may be a new one without the input region: it is taken again
// from a whole frame.
gboolean on_map_event(GtkWidget* widget, GdkEvent*, gpointer data) {
  Shape& s = shape_of(data);
  if (!s.following_input()) return FALSE;
  s.input_applied.reset();
  s.apply_input(empty_region());
  gtk_widget_queue_draw(widget);
  return FALSE;
}

void on_composited_changed(GdkScreen*, gpointer data) {
  shape_of(data).follow_screen();

  // What a compositor drew last may stay on screen where nothing is drawn again: every window of
  // the application is painted anew.
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) gtk_widget_queue_draw(GTK_WIDGET(l->data));
  g_list_free(all);
}

void on_destroy(GtkWidget* widget, gpointer data) {
  Shape& s = shape_of(data);
  on_unrealize(widget, data);
  if (s.composited_handler) g_signal_handler_disconnect(s.screen, s.composited_handler);
  s.composited_handler = 0;
  s.window = nullptr;
}

#endif  // GDK_WINDOWING_X11

}  // namespace

void follow_painted_pixels(GtkWidget* window) {
  GdkScreen* screen = gtk_widget_get_screen(window);
#ifdef GDK_WINDOWING_X11
  // For the window's life, shared by its handlers and the screen's.
  auto* shape = new Shape;
  shape->window = window;
  shape->screen = screen;
  gtk_widget_set_visual(window, visual_for(screen));
  shape->composited_handler =
      g_signal_connect(shape->screen, "composited-changed", G_CALLBACK(on_composited_changed), shape);
  g_signal_connect_after(window, "realize", G_CALLBACK(on_realize), shape);
  g_signal_connect(window, "unrealize", G_CALLBACK(on_unrealize), shape);
  g_signal_connect_after(window, "unmap", G_CALLBACK(on_unmap), shape);
  g_signal_connect(window, "map-event", G_CALLBACK(on_map_event), shape);
  g_signal_connect(window, "draw", G_CALLBACK(on_draw), shape);
  g_signal_connect_data(window, "destroy", G_CALLBACK(on_destroy), shape,
                        [](gpointer p, GClosure*) { delete static_cast<Shape*>(p); }, static_cast<GConnectFlags>(0));
  g_object_set_data(G_OBJECT(window), "orvane-painted-shape", shape);
  if (gtk_widget_get_realized(window)) on_realize(window, shape);
#else
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window, rgba);
#endif
}

void input_follows_painted_pixels(GtkWidget* window, bool follow) {
#ifdef GDK_WINDOWING_X11
  auto* shape = static_cast<Shape*>(g_object_get_data(G_OBJECT(window), "orvane-painted-shape"));
  if (!shape || shape->input_follows == follow) return;
  shape->input_follows = follow;
  shape->input_applied.reset();
  // The whole window is painted again, and the region taken from all of it.
  if (follow && gtk_widget_get_realized(window)) {
    shape->apply_input(empty_region());
    gtk_widget_queue_draw(window);
  }
#else
  (void)window;
  (void)follow;
#endif
}

}  // namespace framework::detail
