#include "framework/window_state.hpp"

#include <glib.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include "framework/app.hpp"
#include "framework/desktop_entry.hpp"
#include "framework/window.hpp"
#include "internal.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "window_state_gtk.hpp"

namespace framework {

bool window_state_kept_for(std::string_view label) {
  return label != "glimmet" && label != "quick-ask" && !label.starts_with("quick-ask-");
}

std::filesystem::path WindowStateStore::default_path() {
  return std::filesystem::path(g_get_user_config_dir()) / std::string(kApplicationId) / ".window-state.json";
}

WindowStateStore::WindowStateStore(std::filesystem::path path) : path_(std::move(path)) {
  auto text = platform::files::read(path_);
  if (!text) return;
  auto doc = platform::json::Value::parse(*text, nullptr, false);
  if (!doc.is_object()) return;
  for (auto& [label, v] : doc.items()) {
    if (!v.is_object() || !window_state_kept_for(label)) continue;
    WindowGeometry g;
    auto num = [&](const char* key, int& out) {
      if (v.contains(key) && v[key].is_number_integer()) out = v[key].get<int>();
    };
    auto flag = [&](const char* key, bool& out) {
      if (v.contains(key) && v[key].is_boolean()) out = v[key].get<bool>();
    };
    num("x", g.x);
    num("y", g.y);
    num("width", g.width);
    num("height", g.height);
    flag("maximized", g.maximized);
    flag("decorations", g.decorations);
    flag("fullscreen", g.fullscreen);
    if (g.width <= 0 || g.height <= 0) continue;
    windows_[label] = g;
  }
}

std::optional<WindowGeometry> WindowStateStore::get(const std::string& label) const {
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

void WindowStateStore::put(const std::string& label, const WindowGeometry& geometry) {
  if (!window_state_kept_for(label)) return;
  windows_[label] = geometry;
}

platform::Status WindowStateStore::save() const {
  platform::json::Ordered doc = platform::json::Ordered::object();
  for (auto& [label, g] : windows_) {
    platform::json::Ordered w;
    w["width"] = g.width;
    w["height"] = g.height;
    w["x"] = g.x;
    w["y"] = g.y;
    w["maximized"] = g.maximized;
    w["decorations"] = g.decorations;
    w["fullscreen"] = g.fullscreen;
    doc[label] = std::move(w);
  }
  if (auto made = platform::files::create_private_dirs(path_.parent_path()); !made)
    return platform::fail("Cannot create " + path_.parent_path().string() + ": " + made.error() + ".");
  auto written = platform::files::atomic_write(path_, platform::json::dump_pretty(doc));
  if (!written) return platform::fail("Cannot save the window state to " + path_.string() + ": " + written.error() + ".");
  return {};
}

namespace {

struct Tracker {
  std::shared_ptr<WindowStateStore> store;
  std::string label;
  GtkWindow* window = nullptr;
  WindowGeometry now;  // size and position of the window when neither maximised nor full-screen
  guint pending = 0;   // timeout of a save to come
  bool maximized = false;  // as the window system last said
};

void save_now(Tracker* t) {
  if (t->pending) {
    g_source_remove(t->pending);
    t->pending = 0;
  }
  t->store->put(t->label, t->now);
  auto saved = t->store->save();
  if (!saved) platform::log::line("window state", saved.error());
}

void save_soon(Tracker* t) {
  if (t->pending) return;
  // Moving or resizing sends a stream of events; write once they have settled.
  t->pending = g_timeout_add(400, [](gpointer d) -> gboolean {
    auto* t = static_cast<Tracker*>(d);
    t->pending = 0;
    save_now(t);
    return G_SOURCE_REMOVE;
  }, t);
}

bool on_wayland(GtkWindow* w) {
#ifdef GDK_WINDOWING_WAYLAND
  return GDK_IS_WAYLAND_DISPLAY(gtk_widget_get_display(GTK_WIDGET(w)));
#else
  (void)w;
  return false;
#endif
}

bool fills_monitor(GtkWindow* w);

void record(Tracker* t) {
  GtkWindow* w = t->window;
  t->now.decorations = gtk_window_get_decorated(w);
  // The size may come after the state.
  t->now.maximized = t->maximized && fills_monitor(w);
  // Only a shown window reports its real place; a hidden one keeps what its last configure said.
  if (!t->now.maximized && !t->now.fullscreen && gtk_widget_get_visible(GTK_WIDGET(w))) {
    gtk_window_get_size(w, &t->now.width, &t->now.height);
    // A Wayland compositor tells no window where it is (GTK answers the offset of its shadow):
    // the place saved before stays.
    if (!on_wayland(w)) gtk_window_get_position(w, &t->now.x, &t->now.y);
  }
}

// Whether a window that the compositor calls maximised fills its monitor. A tiling compositor
// calls every tiled window maximised (sway, to a client of xdg-shell's first version), also one
// that shares the screen; kept as maximised, it would open maximised on the next desktop.
bool fills_monitor(GtkWindow* w) {
  GtkWidget* widget = GTK_WIDGET(w);
  GdkWindow* gdk = gtk_widget_get_window(widget);
  if (!gdk || !on_wayland(w)) return true;
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gtk_widget_get_display(widget), gdk);
  if (!monitor) return true;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  int width = 0, height = 0;
  gtk_window_get_size(w, &width, &height);
  // Room for the compositor's gaps and bars.
  return width * 10 >= area.width * 9 && height * 10 >= area.height * 8;
}

gboolean on_configure(GtkWidget*, GdkEvent*, gpointer d) {
  auto* t = static_cast<Tracker*>(d);
  record(t);
  save_soon(t);
  return FALSE;
}

gboolean on_state(GtkWidget*, GdkEventWindowState* e, gpointer d) {
  auto* t = static_cast<Tracker*>(d);
  t->maximized = e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
  t->now.maximized = t->maximized && fills_monitor(t->window);
  t->now.fullscreen = e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
  save_soon(t);
  return FALSE;
}

void on_decorated(GObject*, GParamSpec*, gpointer d) {
  auto* t = static_cast<Tracker*>(d);
  t->now.decorations = gtk_window_get_decorated(t->window);
  save_soon(t);
}

void on_hide(GtkWidget*, gpointer d) { save_now(static_cast<Tracker*>(d)); }

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer d) {
  auto* t = static_cast<Tracker*>(d);
  record(t);
  save_now(t);
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer d) {
  auto* t = static_cast<Tracker*>(d);
  if (t->pending) save_now(t);
}

}  // namespace

void attach_window_state(const std::shared_ptr<WindowStateStore>& store, const std::string& label, GtkWindow* window) {
  if (!store || !window || !window_state_kept_for(label)) return;
  auto* t = new Tracker{store, label, window, {}, 0, false};
  if (auto saved = store->get(label)) {
    t->now = *saved;
    gtk_window_set_decorated(window, saved->decorations);
    gtk_window_set_default_size(window, saved->width, saved->height);
    gtk_window_resize(window, saved->width, saved->height);
    gtk_window_move(window, saved->x, saved->y);
    if (saved->maximized) gtk_window_maximize(window);
    if (saved->fullscreen) gtk_window_fullscreen(window);
  } else {
    gtk_window_get_default_size(window, &t->now.width, &t->now.height);
    t->now.decorations = gtk_window_get_decorated(window);
  }
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), t);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_state), t);
  g_signal_connect(window, "notify::decorated", G_CALLBACK(on_decorated), t);
  g_signal_connect(window, "hide", G_CALLBACK(on_hide), t);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), t);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), t);
  g_object_set_data_full(G_OBJECT(window), "orvane-window-state", t, [](gpointer d) {
    auto* t = static_cast<Tracker*>(d);
    if (t->pending) g_source_remove(t->pending);
    delete t;
  });
}

platform::Status register_window_state(App& app) {
  ORVANE_TRY(std::filesystem::path dir, app.paths().config_dir());
  auto store = std::make_shared<WindowStateStore>(dir / ".window-state.json");
  detail::add_window_setup(app, [store](Window& window) {
    if (window.impl() && window.impl()->window) attach_window_state(store, window.label(), window.impl()->window);
  });
  return {};
}

}  // namespace framework
