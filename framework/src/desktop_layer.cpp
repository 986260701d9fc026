// Windows that float over the desktop (kept above, on every workspace, out of the taskbar) on a
// Wayland compositor. An ordinary Wayland window can be neither placed nor kept above, so where the
// compositor offers wlr-layer-shell (wlroots compositors such as sway, KWin) such a window is made
// a layer surface through gtk-layer-shell, loaded at run time: it sits in the compositor's top
// layer (the outline in its overlay layer), on every workspace, in no task list, placed by its
// margins from a monitor's top-left corner. Where the compositor offers none and an X server runs
// beside it (Xwayland, as GNOME's mutter has), every window of the application is made there,
// where the window manager does all of it; with neither, the window is the compositor's to place
// and the operations that would place it say so.

#include <dlfcn.h>

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#include <wayland-client.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal.hpp"

namespace framework::detail {
namespace {

// gtk-layer-shell's interface, as its library exports it.
enum LayerEdge { edge_left = 0, edge_right = 1, edge_top = 2, edge_bottom = 3 };
enum LayerLevel { level_bottom = 1, level_top = 2, level_overlay = 3 };
enum KeyboardMode { keyboard_none = 0, keyboard_exclusive = 1, keyboard_on_demand = 2 };

struct LayerShell {
  void (*init_for_window)(GtkWindow*) = nullptr;
  void (*set_namespace)(GtkWindow*, const char*) = nullptr;
  void (*set_layer)(GtkWindow*, int) = nullptr;
  void (*set_monitor)(GtkWindow*, GdkMonitor*) = nullptr;
  void (*set_anchor)(GtkWindow*, int, gboolean) = nullptr;
  void (*set_margin)(GtkWindow*, int, int) = nullptr;
  void (*set_exclusive_zone)(GtkWindow*, int) = nullptr;
  void (*set_keyboard_mode)(GtkWindow*, int) = nullptr;
  void (*set_keyboard_interactivity)(GtkWindow*, gboolean) = nullptr;  // before keyboard modes
  guint (*protocol_version)() = nullptr;
  bool loaded = false;
};

const LayerShell& layer_shell() {
  static const LayerShell shell = [] {
    LayerShell s;
    void* lib = dlopen("libgtk-layer-shell.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return s;
    auto get = [lib](auto& fn, const char* name) { fn = reinterpret_cast<std::decay_t<decltype(fn)>>(dlsym(lib, name)); };
    get(s.init_for_window, "gtk_layer_init_for_window");
    get(s.set_namespace, "gtk_layer_set_namespace");
    get(s.set_layer, "gtk_layer_set_layer");
    get(s.set_monitor, "gtk_layer_set_monitor");
    get(s.set_anchor, "gtk_layer_set_anchor");
    get(s.set_margin, "gtk_layer_set_margin");
    get(s.set_exclusive_zone, "gtk_layer_set_exclusive_zone");
    get(s.set_keyboard_mode, "gtk_layer_set_keyboard_mode");
    get(s.set_keyboard_interactivity, "gtk_layer_set_keyboard_interactivity");
    get(s.protocol_version, "gtk_layer_get_protocol_version");
    s.loaded = s.init_for_window && s.set_layer && s.set_monitor && s.set_anchor && s.set_margin &&
               s.set_exclusive_zone && (s.set_keyboard_mode || s.set_keyboard_interactivity);
    return s;
  }();
  return shell;
}

// Whether the compositor can give a layer surface the keyboard when it is clicked (layer-shell
// 4; KWin 5.27 offers 3, where a surface that takes the keyboard holds it while it is shown).
bool keyboard_on_demand_offered() {
  const LayerShell& s = layer_shell();
  return s.set_keyboard_mode && s.protocol_version && s.protocol_version() >= 4;
}

void set_keyboard(GtkWindow* window, KeyboardMode mode) {
  const LayerShell& s = layer_shell();
  if (mode == keyboard_on_demand && !keyboard_on_demand_offered()) mode = keyboard_exclusive;
  if (s.set_keyboard_mode) {
    s.set_keyboard_mode(window, mode);
  } else {
    s.set_keyboard_interactivity(window, mode != keyboard_none);
  }
}

bool on_wayland(GtkWidget* widget) {
#ifdef GDK_WINDOWING_WAYLAND
  return GDK_IS_WAYLAND_DISPLAY(gtk_widget_get_display(widget));
#else
  (void)widget;
  return false;
#endif
}

#ifdef GDK_WINDOWING_WAYLAND
// Whether the compositor that WAYLAND_DISPLAY names announces wlr-layer-shell; none answering
// counts as no.
bool ask_compositor_for_layer_shell() {
  wl_display* display = wl_display_connect(nullptr);
  if (!display) return false;
  bool offered = false;
  static const wl_registry_listener listener = {
      [](void* data, wl_registry*, uint32_t, const char* interface, uint32_t) {
        if (std::strcmp(interface, "zwlr_layer_shell_v1") == 0) *static_cast<bool*>(data) = true;
      },
      [](void*, wl_registry*, uint32_t) {}};
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &listener, &offered);
  wl_display_roundtrip(display);
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  return offered;
}

// Asked once, on a connection of our own (the library's own check warns where it is missing):
// the compositor's answer does not change while the application runs.
bool compositor_offers_layer_shell() {
  static const bool offered = ask_compositor_for_layer_shell();
  return offered;
}
#endif

// The monitor that holds a point given in logical pixels; none when no monitor does.
GdkMonitor* monitor_holding(GdkDisplay* display, int x, int y) {
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    GdkRectangle g;
    gdk_monitor_get_geometry(m, &g);
    if (x >= g.x && x < g.x + g.width && y >= g.y && y < g.y + g.height) return m;
  }
  return nullptr;
}

// The monitor nearest to a point that lies on none, the first of those as near.
GdkMonitor* monitor_nearest(GdkDisplay* display, int x, int y) {
  GdkMonitor* nearest = nullptr;
  long best = 0;
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    GdkRectangle g;
    gdk_monitor_get_geometry(m, &g);
    const long dx = x < g.x ? g.x - x : x >= g.x + g.width ? x - (g.x + g.width - 1) : 0;
    const long dy = y < g.y ? g.y - y : y >= g.y + g.height ? y - (g.y + g.height - 1) : 0;
    if (!nearest || dx * dx + dy * dy < best) {
      nearest = m;
      best = dx * dx + dy * dy;
    }
  }
  return nearest;
}

// A drag of a layer surface by the pointer: the compositor cannot move it, so each motion moves
// its margins by how far the pointer went from where it was pressed within the window.
struct LayerDrag {
  WindowImpl* window = nullptr;
  double press_x = 0, press_y = 0;  // within the window
  gulong motion = 0, release = 0, broken = 0;
};

void end_drag(LayerDrag* drag) {
  GtkWidget* widget = drag->window->window ? GTK_WIDGET(drag->window->window) : nullptr;
  if (widget) {
    g_signal_handler_disconnect(widget, drag->motion);
    g_signal_handler_disconnect(widget, drag->release);
    g_signal_handler_disconnect(widget, drag->broken);
    gdk_seat_ungrab(gdk_display_get_default_seat(gtk_widget_get_display(widget)));
  }
  drag->window->dragging = false;
  delete drag;
}

gboolean on_drag_motion(GtkWidget*, GdkEventMotion* e, gpointer d) {
  auto* drag = static_cast<LayerDrag*>(d);
  WindowImpl& w = *drag->window;
  if (!(e->state & GDK_BUTTON1_MASK)) {
    end_drag(drag);
    return TRUE;
  }
  const int dx = static_cast<int>(e->x - drag->press_x), dy = static_cast<int>(e->y - drag->press_y);
  if ((dx || dy) && w.layer_position) layer_move(w, w.layer_position->first + dx, w.layer_position->second + dy);
  return TRUE;
}

gboolean on_drag_release(GtkWidget*, GdkEventButton*, gpointer d) {
  end_drag(static_cast<LayerDrag*>(d));
  return TRUE;
}

gboolean on_drag_broken(GtkWidget*, GdkEvent*, gpointer d) {
  end_drag(static_cast<LayerDrag*>(d));
  return FALSE;
}

gboolean map_again(gpointer data) {
  auto* widget = static_cast<GtkWidget*>(data);
  if (gtk_widget_get_visible(widget)) {
    gtk_widget_hide(widget);
    gtk_widget_show(widget);
  }
  g_object_unref(widget);
  return G_SOURCE_REMOVE;
}

gboolean on_first_map(GtkWidget* widget, GdkEvent*, gpointer) {
  g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(on_first_map), nullptr);
  g_idle_add(map_again, g_object_ref(widget));
  return FALSE;
}

}  // namespace

void choose_display_backend() {
#ifdef GDK_WINDOWING_WAYLAND
  // The person's choice stands.
  if (const char* chosen = std::getenv("GDK_BACKEND"); chosen && *chosen) return;
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* x = std::getenv("DISPLAY");
  if (!wayland || !*wayland || !x || !*x) return;
  if (layer_shell().loaded && compositor_offers_layer_shell()) return;
  // Where Xwayland cannot be reached GDK goes on to the compositor itself.
  gdk_set_allowed_backends("x11,wayland");
#endif
}

bool make_layer_surface(WindowImpl& w, const WindowOptions& options) {
  GtkWindow* window = w.window;
  if (!on_wayland(GTK_WIDGET(window)) || !options.always_on_top || !options.skip_taskbar) return false;
  const LayerShell& s = layer_shell();
  if (!s.loaded || !compositor_offers_layer_shell()) return false;
  s.init_for_window(window);
  if (s.set_namespace) s.set_namespace(window, w.label.c_str());
  // An outline that takes no input lies over everything, panels and full-screen windows too; the
  // rest above the windows.
  const bool outline = options.maximized && !options.accept_focus;
  s.set_layer(window, outline ? level_overlay : level_top);
  // A window that takes no focus when shown takes none at all: a compositor focuses a
  // keyboard-interactive layer surface as it maps, and one clicked holds the keyboard until
  // another layer surface takes it (sway), so the person's next keys would go to it.
  set_keyboard(window, options.accept_focus && options.focused ? keyboard_on_demand : keyboard_none);
  w.layer = true;
  w.layer_above = true;
  // The first map of a layer surface paints nothing here (GTK 3.24.38 with gtk-layer-shell
  // 0.8.0: the compositor's first configure never reaches GTK's painting); mapped again, it
  // paints.
  g_signal_connect(window, "map-event", G_CALLBACK(on_first_map), nullptr);
  if (options.maximized) {
    // On the monitor that holds its place (or the nearest, that one gone), where it has one; else
    // the compositor chooses.
    if (options.position)
      s.set_monitor(window, monitor_nearest(gtk_widget_get_display(GTK_WIDGET(window)), options.position->first,
                                            options.position->second));
    for (int edge : {edge_left, edge_right, edge_top, edge_bottom}) s.set_anchor(window, edge, TRUE);
    // Over the areas that panels keep for themselves as well.
    s.set_exclusive_zone(window, -1);
    return true;
  }
  s.set_anchor(window, edge_left, TRUE);
  s.set_anchor(window, edge_top, TRUE);
  if (options.position) layer_move(w, options.position->first, options.position->second);
  return true;
}

void layer_move(WindowImpl& w, int x, int y) {
  const LayerShell& s = layer_shell();
  GtkWindow* window = w.window;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkRectangle g{};
  GdkMonitor* monitor = monitor_holding(display, x, y);
  if (monitor) {
    gdk_monitor_get_geometry(monitor, &g);
  } else if ((monitor = monitor_nearest(display, x, y))) {
    // A surface lies on one output alone, and margins beyond it show it on none (a place saved on
    // a monitor since unplugged): as an X11 window manager does, it comes onto the nearest
    // monitor, whole where it fits.
    gdk_monitor_get_geometry(monitor, &g);
    int width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    x = std::clamp(x, g.x, std::max(g.x, g.x + g.width - width));
    y = std::clamp(y, g.y, std::max(g.y, g.y + g.height - height));
  }
  s.set_monitor(window, monitor);
  s.set_margin(window, edge_left, x - g.x);
  s.set_margin(window, edge_top, y - g.y);
  w.layer_position = std::pair{x, y};
}

void layer_keep_above(WindowImpl& w, bool above) {
  if (!w.layer || !w.window) return;
  layer_shell().set_layer(w.window, above ? level_top : level_bottom);
  w.layer_above = above;
}

bool layer_begin_drag(WindowImpl& w) {
  if (!w.layer || !w.window || w.dragging || !w.layer_position) return false;
  GtkWidget* widget = GTK_WIDGET(w.window);
  GdkWindow* gdk = gtk_widget_get_window(widget);
  GdkDisplay* display = gtk_widget_get_display(widget);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!gdk || !pointer) return false;
  auto* drag = new LayerDrag{&w};
  gdk_window_get_device_position_double(gdk, pointer, &drag->press_x, &drag->press_y, nullptr);
  // Every motion and the release come to the window itself, not to its webview.
  if (gdk_seat_grab(seat, gdk, GDK_SEAT_CAPABILITY_POINTER, FALSE, nullptr, nullptr, nullptr, nullptr) !=
      GDK_GRAB_SUCCESS) {
    delete drag;
    return false;
  }
  w.dragging = true;
  gtk_widget_add_events(widget, GDK_POINTER_MOTION_MASK | GDK_BUTTON_RELEASE_MASK);
  drag->motion = g_signal_connect(widget, "motion-notify-event", G_CALLBACK(on_drag_motion), drag);
  drag->release = g_signal_connect(widget, "button-release-event", G_CALLBACK(on_drag_release), drag);
  drag->broken = g_signal_connect(widget, "grab-broken-event", G_CALLBACK(on_drag_broken), drag);
  return true;
}

bool placeable(const WindowImpl& w) { return w.layer || !w.window || !on_wayland(GTK_WIDGET(w.window)); }

void announce_own_decorations(GtkWidget* window) {
#ifdef GDK_WINDOWING_WAYLAND
  // A window without a title bar tells the compositor that it draws its own (none), else KWin and
  // sway frame it with theirs.
  GdkWindow* gdk = gtk_widget_get_window(window);
  if (gdk && GDK_IS_WAYLAND_WINDOW(gdk) && !gtk_window_get_decorated(GTK_WINDOW(window)))
    gdk_wayland_window_announce_csd(gdk);
#else
  (void)window;
#endif
}

}  // namespace framework::detail

namespace framework::detail {

namespace {

// Why the application cannot place its windows here: where the compositor offers layer-shell,
// the library that speaks it is missing.
std::string no_facility() {
#ifdef GDK_WINDOWING_WAYLAND
  if (!layer_shell().loaded && compositor_offers_layer_shell())
    return "the gtk-layer-shell library, through which the application places its windows on this Wayland "
           "compositor, is missing (the package libgtk-layer-shell0 installs it), and no X server runs beside the "
           "compositor";
#endif
  return "its Wayland compositor offers no layer-shell and no X server runs beside it";
}

}  // namespace

std::string cannot_place(const std::string& label) {
  return "The window " + label + " cannot be placed on this desktop: " + no_facility() +
         ", so the compositor places it itself.";
}

std::string cannot_tell_place(const std::string& label) {
  return "Where the window " + label + " is cannot be read on this desktop: " + no_facility() +
         ", and the compositor tells no application where its windows are.";
}

std::string cannot_keep_above(const std::string& label) {
  return "The window " + label + " cannot be kept above the other windows on this desktop: " + no_facility() + ".";
}

}  // namespace framework::detail
