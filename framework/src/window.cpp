// Windows: a GtkWindow whose content area is an overlay holding the window's webview, with child
// webviews placed over it.

#include <cmath>
#include <cstdio>

#include "internal.hpp"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
// Xlib names types by macro; ours are platform::Status and the like.
#undef Status
#undef None
#undef Bool
#endif

namespace framework {
namespace {

using detail::closed_window;
using detail::WebviewImpl;
using detail::WindowImpl;

// Child webviews sit at their own bounds; the window's webview fills the overlay.
gboolean on_child_position(GtkOverlay*, GtkWidget* widget, GdkRectangle* allocation, gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  for (const auto& c : w->children) {
    if (GTK_WIDGET(c->view) != widget) continue;
    allocation->x = c->bounds.x;
    allocation->y = c->bounds.y;
    allocation->width = std::max(1, c->bounds.width);
    allocation->height = std::max(1, c->bounds.height);
    return TRUE;
  }
  return FALSE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  if (!w->close_handler) return FALSE;
  auto handler = w->close_handler;
  return handler() == CloseAction::keep_open ? TRUE : FALSE;
}

void on_window_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  w->window = nullptr;
  w->overlay = nullptr;
  if (w->background_css) {
    g_object_unref(w->background_css);
    w->background_css = nullptr;
  }
  // Keep the impl alive while the handlers run: dropping it from the list may release it.
  std::shared_ptr<WindowImpl> keep;
  auto& list = w->app->windows;
  for (const auto& entry : list)
    if (entry.get() == w) keep = entry;
  // Drop it from the application's list; handles that others keep see it as closed.
  std::erase_if(list, [&](const auto& entry) { return entry.get() == w; });
  auto handlers = std::move(w->destroyed_handlers);
  w->focus_handler = nullptr;
  w->keys_handler = nullptr;
  w->drop_handler = nullptr;
  w->key_handler = nullptr;
  for (auto& handler : handlers) handler();
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  if (auto handler = w->focus_handler) handler(true);
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  if (auto handler = w->focus_handler) handler(false);
  return FALSE;
}

guint modifiers_of(const Accelerator& key) {
  return (key.control ? GDK_CONTROL_MASK : 0) | (key.alt ? GDK_MOD1_MASK : 0) | (key.shift ? GDK_SHIFT_MASK : 0) |
         (key.super ? GDK_SUPER_MASK : 0);
}

// Connected before the window's own handler, which hands the key to the focused webview: the
// window's accelerators first, then the handler told of every key.
gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  if (w->keys_handler) {
    // Lock keys and the modifiers no accelerator names are left out.
    const guint held = event->state & (GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SHIFT_MASK | GDK_SUPER_MASK);
    const guint pressed = gdk_keyval_to_lower(event->keyval);
    for (std::size_t i = 0; i < w->keys.size(); ++i) {
      const auto& key = w->keys[i];
      if (held != modifiers_of(key) || pressed != gdk_keyval_to_lower(key.keysym)) continue;
      auto handler = w->keys_handler;  // the handler may replace itself
      handler(i);
      return TRUE;
    }
  }
  auto handler = w->key_handler;  // the handler may replace itself
  if (!handler) return FALSE;
  const char* name = gdk_keyval_name(gdk_keyval_to_lower(event->keyval));
  return name && handler(name) ? TRUE : FALSE;
}

void on_realized(GtkWidget* widget, gpointer) { detail::announce_own_decorations(widget); }

// A Wayland surface shown again (a layer surface is made anew each time) has lost its input
// region: a window that lets the pointer through sets it again.
gboolean on_mapped(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  if (!w->ignores_pointer) return FALSE;
  cairo_region_t* empty = cairo_region_create();
  gtk_widget_input_shape_combine_region(widget, empty);
  cairo_region_destroy(empty);
  return FALSE;
}

void hold_size(WindowImpl& w, int width, int height) {
  w.fixed_size = std::pair{width, height};
  GdkGeometry geometry{};
  geometry.min_width = geometry.max_width = width;
  geometry.min_height = geometry.max_height = height;
  gtk_window_set_geometry_hints(w.window, nullptr, &geometry,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

std::string css_colour(Colour c) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "window { background-color: rgba(%u, %u, %u, %.4f); }", c.r, c.g, c.b, c.a / 255.0);
  return buf;
}

void apply_window_background(WindowImpl& w, Colour c) {
  if (!w.background_css) {
    w.background_css = gtk_css_provider_new();
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(w.window)),
                                   GTK_STYLE_PROVIDER(w.background_css), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
  }
  gtk_css_provider_load_from_data(w.background_css, css_colour(c).c_str(), -1, nullptr);
}

bool desktop_prefers_dark(App::Impl& app) { return app.desktop_theme().dark(); }

// GTK 3 keeps one theme variant per process: the window set last decides it. A window of no theme
// of its own gets the desktop's, as the portal and GTK's own settings give it.
void apply_theme(App::Impl& app, Theme theme) {
  GtkSettings* s = gtk_settings_get_default();
  if (!s) return;
  const bool dark = theme == Theme::dark || (theme == Theme::system && desktop_prefers_dark(app));
  app.applied_theme = theme;
  g_object_set(s, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
}

}  // namespace

detail::DesktopThemeWatch& App::Impl::desktop_theme() {
  if (!theme_watch) {
    theme_watch = std::make_unique<detail::DesktopThemeWatch>([this] {
      if (applied_theme == Theme::system) apply_theme(*this, Theme::system);
      for (auto& listener : theme_listeners)
        if (listener) listener();
    });
  }
  return *theme_watch;
}

void App::on_desktop_theme_changed(std::function<void()> listener) {
  impl_->theme_listeners.push_back(std::move(listener));
}

platform::Result<Window> App::create_window(const std::string& label, WindowOptions options) {
  Impl& app = *impl_;
  if (label.empty()) return platform::fail("A window needs a label.");
  if (app.label_taken(label)) return platform::fail("A window or webview labelled " + label + " already exists.");
  if (!app.gtk) return platform::fail("The application is not running yet.");

  ORVANE_TRY(auto main, app.make_webview(label, label, options.webview, false));

  auto w = std::make_shared<WindowImpl>();
  w->label = label;
  w->app = &app;
  w->main = main;
  main->window = w;
  w->theme = options.theme;

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  w->window = GTK_WINDOW(win);
  g_object_set_data_full(G_OBJECT(win), "orvane-window", new std::shared_ptr<WindowImpl>(w),
                         [](gpointer p) { delete static_cast<std::shared_ptr<WindowImpl>*>(p); });
  gtk_window_set_application(w->window, app.gtk);
  gtk_window_set_title(w->window, options.title.c_str());
  gtk_window_set_default_size(w->window, options.width, options.height);
  if (!options.resizable) {
    hold_size(*w, options.width, options.height);
  } else if (options.min_width && options.min_height) {
    GdkGeometry geometry{};
    geometry.min_width = *options.min_width;
    geometry.min_height = *options.min_height;
    gtk_window_set_geometry_hints(w->window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  const bool layer = detail::make_layer_surface(*w, options);
  if (options.position && !layer) gtk_window_move(w->window, options.position->first, options.position->second);
  gtk_window_set_decorated(w->window, options.decorations);
  gtk_window_set_keep_above(w->window, options.always_on_top);
  gtk_window_set_skip_taskbar_hint(w->window, options.skip_taskbar);
  gtk_window_set_skip_pager_hint(w->window, options.skip_taskbar);
  gtk_window_set_focus_on_map(w->window, options.focused);
  gtk_window_set_accept_focus(w->window, options.accept_focus);
  if (options.all_workspaces) gtk_window_stick(w->window);
  if (options.maximized && !layer) gtk_window_maximize(w->window);
  if (app.default_icon) gtk_window_set_icon(w->window, app.default_icon);
  if (options.transparent) {
    gtk_widget_set_app_paintable(win, TRUE);
    apply_window_background(*w, options.background.value_or(Colour{0, 0, 0, 0}));
  } else if (options.background) {
    apply_window_background(*w, *options.background);
  }
  if (options.theme != Theme::system) apply_theme(app, options.theme);

  GtkWidget* overlay = gtk_overlay_new();
  w->overlay = GTK_OVERLAY(overlay);
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(main->view));
  gtk_container_add(GTK_CONTAINER(win), overlay);
  g_signal_connect(overlay, "get-child-position", G_CALLBACK(on_child_position), w.get());
  g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), w.get());
  g_signal_connect(win, "destroy", G_CALLBACK(on_window_destroy), w.get());
  g_signal_connect(win, "focus-in-event", G_CALLBACK(on_focus_in), w.get());
  g_signal_connect(win, "focus-out-event", G_CALLBACK(on_focus_out), w.get());
  g_signal_connect(win, "key-press-event", G_CALLBACK(on_key_press), w.get());
  g_signal_connect_after(win, "realize", G_CALLBACK(on_realized), nullptr);
  g_signal_connect(win, "map-event", G_CALLBACK(on_mapped), w.get());

  app.windows.push_back(w);

  Window handle(w);
  for (auto& setup : app.window_setups) setup(handle);
  if (!options.webview.url.empty()) webkit_web_view_load_uri(main->view, options.webview.url.c_str());
  gtk_widget_show_all(overlay);
  detail::keep_screen_where_exposed(win);
  if (options.transparent) {
    detail::follow_painted_pixels(win);
    detail::input_follows_painted_pixels(win, true);
  }
  if (options.visible) gtk_widget_show(win);
  return handle;
}

platform::Result<Webview> Window::add_child_webview(const std::string& label, WebviewOptions options,
                                                    Bounds bounds) {
  if (!alive()) return platform::fail(closed_window(impl_->label));
  App::Impl& app = *impl_->app;
  if (label.empty()) return platform::fail("A webview needs a label.");
  if (app.label_taken(label)) return platform::fail("A window or webview labelled " + label + " already exists.");
  ORVANE_TRY(auto child, app.make_webview(label, impl_->label, options, true));
  child->bounds = bounds;
  child->window = impl_;
  impl_->children.push_back(child);
  gtk_overlay_add_overlay(impl_->overlay, GTK_WIDGET(child->view));
  if (!options.url.empty()) webkit_web_view_load_uri(child->view, options.url.c_str());
  gtk_widget_show(GTK_WIDGET(child->view));
  return Webview(child);
}

const std::string& Window::label() const { return impl_->label; }
bool Window::alive() const { return impl_ && impl_->window; }

platform::Result<Webview> Window::webview() const {
  if (!alive()) return platform::fail(closed_window(impl_->label));
  return Webview(impl_->main);
}

std::vector<Webview> Window::child_webviews() const {
  std::vector<Webview> out;
  if (!alive()) return out;
  for (const auto& c : impl_->children)
    if (c->view) out.emplace_back(c);
  return out;
}

#define ORVANE_WINDOW_ALIVE() \
  if (!alive()) return platform::fail(closed_window(impl_->label))

platform::Status Window::show() {
  ORVANE_WINDOW_ALIVE();
  gtk_widget_show(GTK_WIDGET(impl_->window));
  return {};
}

platform::Status Window::hide() {
  ORVANE_WINDOW_ALIVE();
  gtk_widget_hide(GTK_WIDGET(impl_->window));
  return {};
}

platform::Status Window::focus() {
  ORVANE_WINDOW_ALIVE();
  // A layer surface takes the keyboard as it maps, as its keyboard mode says; an activation
  // request for it is no toplevel's (KWin 5.27 fails on one).
  if (impl_->layer) {
    gtk_widget_show(GTK_WIDGET(impl_->window));
    return {};
  }
  gtk_window_deiconify(impl_->window);
  guint32 now = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
  // A window manager that prevents focus stealing refuses an activation without a time: the X
  // server's time now is later than any input the person gave another window.
  GtkWidget* widget = GTK_WIDGET(impl_->window);
  if (GdkWindow* gdk = gtk_widget_get_window(widget); gdk && GDK_IS_X11_WINDOW(gdk) && gtk_widget_get_mapped(widget))
    now = gdk_x11_get_server_time(gdk);
#endif
  gtk_window_present_with_time(impl_->window, now);
  return {};
}

platform::Status Window::destroy() {
  ORVANE_WINDOW_ALIVE();
  gtk_widget_destroy(GTK_WIDGET(impl_->window));
  return {};
}

platform::Status Window::request_close() {
  ORVANE_WINDOW_ALIVE();
  gtk_window_close(impl_->window);
  return {};
}

platform::Result<bool> Window::is_visible() const {
  ORVANE_WINDOW_ALIVE();
  return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(impl_->window)));
}

platform::Result<bool> Window::is_focused() const {
  ORVANE_WINDOW_ALIVE();
  return static_cast<bool>(gtk_window_is_active(impl_->window));
}

platform::Result<std::string> Window::title() const {
  ORVANE_WINDOW_ALIVE();
  const char* t = gtk_window_get_title(impl_->window);
  return std::string(t ? t : "");
}

platform::Status Window::set_title(const std::string& title) {
  ORVANE_WINDOW_ALIVE();
  gtk_window_set_title(impl_->window, title.c_str());
  return {};
}

platform::Status Window::set_size(int width, int height) {
  ORVANE_WINDOW_ALIVE();
  if (width <= 0 || height <= 0) return platform::fail("A window size must be positive.");
  // The hints move first: a resize beyond them would be held back.
  if (impl_->fixed_size) hold_size(*impl_, width, height);
  if (gtk_widget_get_realized(GTK_WIDGET(impl_->window))) gtk_window_resize(impl_->window, width, height);
  else gtk_window_set_default_size(impl_->window, width, height);
  return {};
}

platform::Result<std::pair<int, int>> Window::inner_size() const {
  ORVANE_WINDOW_ALIVE();
  int w = 0, h = 0;
  gtk_window_get_size(impl_->window, &w, &h);
  return std::pair{w, h};
}

platform::Status Window::set_min_size(int width, int height) {
  ORVANE_WINDOW_ALIVE();
  if (impl_->fixed_size) return {};  // its size is set, not bounded
  GdkGeometry geometry{};
  geometry.min_width = width;
  geometry.min_height = height;
  gtk_window_set_geometry_hints(impl_->window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  return {};
}

platform::Status Window::set_position(int x, int y) {
  ORVANE_WINDOW_ALIVE();
  if (impl_->layer) {
    detail::layer_move(*impl_, x, y);
    return {};
  }
  if (!detail::placeable(*impl_)) return platform::fail(detail::cannot_place(impl_->label));
  gtk_window_move(impl_->window, x, y);
  return {};
}

platform::Result<std::pair<int, int>> Window::position() const {
  ORVANE_WINDOW_ALIVE();
  if (impl_->layer) return impl_->layer_position.value_or(std::pair{0, 0});
  if (!detail::placeable(*impl_)) return platform::fail(detail::cannot_tell_place(impl_->label));
  int x = 0, y = 0;
  gtk_window_get_position(impl_->window, &x, &y);
  return std::pair{x, y};
}

// The frame's extents once the window is on screen; before that the window's own size and
// place (an undecorated window has no frame).
static GdkRectangle outer_rect(GtkWindow* window) {
  GdkRectangle r{};
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk && gtk_widget_get_mapped(GTK_WIDGET(window))) {
    gdk_window_get_frame_extents(gdk, &r);
    return r;
  }
  gtk_window_get_position(window, &r.x, &r.y);
  gtk_window_get_size(window, &r.width, &r.height);
  return r;
}

platform::Result<std::pair<int, int>> Window::outer_size() const {
  ORVANE_WINDOW_ALIVE();
  GdkRectangle r = outer_rect(impl_->window);
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(impl_->window));
  return std::pair{r.width * scale, r.height * scale};
}

platform::Result<std::pair<int, int>> Window::outer_position() const {
  ORVANE_WINDOW_ALIVE();
  if (impl_->layer || !detail::placeable(*impl_)) {
    ORVANE_TRY(auto place, position());
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(impl_->window));
    return std::pair{place.first * scale, place.second * scale};
  }
  GdkRectangle r = outer_rect(impl_->window);
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(impl_->window));
  return std::pair{r.x * scale, r.y * scale};
}

platform::Status Window::set_always_on_top(bool on) {
  ORVANE_WINDOW_ALIVE();
  if (impl_->layer) {
    detail::layer_keep_above(*impl_, on);
    return {};
  }
  if (!detail::placeable(*impl_)) return platform::fail(detail::cannot_keep_above(impl_->label));
  gtk_window_set_keep_above(impl_->window, on);
  return {};
}

platform::Result<bool> Window::is_always_on_top() const {
  ORVANE_WINDOW_ALIVE();
  if (impl_->layer) return impl_->layer_above;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(impl_->window));
  return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ABOVE);
}

platform::Result<Theme> Window::theme() const {
  ORVANE_WINDOW_ALIVE();
  if (impl_->theme != Theme::system) return impl_->theme;
  return desktop_prefers_dark(*impl_->app) ? Theme::dark : Theme::light;
}

platform::Status Window::set_theme(Theme theme) {
  ORVANE_WINDOW_ALIVE();
  impl_->theme = theme;
  apply_theme(*impl_->app, theme);
  return {};
}

platform::Status Window::set_background(Colour colour) {
  ORVANE_WINDOW_ALIVE();
  apply_window_background(*impl_, colour);
  return {};
}

platform::Status Window::set_ignore_cursor_events(bool ignore) {
  ORVANE_WINDOW_ALIVE();
  GtkWidget* win = GTK_WIDGET(impl_->window);
  impl_->ignores_pointer = ignore;
  detail::input_follows_painted_pixels(win, !ignore);
  if (ignore) {
    cairo_region_t* empty = cairo_region_create();
    gtk_widget_input_shape_combine_region(win, empty);
    cairo_region_destroy(empty);
  } else {
    gtk_widget_input_shape_combine_region(win, nullptr);
  }
  return {};
}

platform::Result<double> Window::scale_factor() const {
  ORVANE_WINDOW_ALIVE();
  return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(impl_->window)));
}

void Window::on_close_requested(std::function<CloseAction()> handler) { impl_->close_handler = std::move(handler); }

void Window::on_focus_changed(std::function<void(bool)> handler) {
  if (alive()) impl_->focus_handler = std::move(handler);
}

void Window::on_key_pressed(std::function<bool(const std::string& key)> handler) {
  if (alive()) impl_->key_handler = std::move(handler);
}

void Window::on_keys(std::vector<Accelerator> keys, std::function<void(std::size_t)> handler) {
  if (!alive()) return;
  impl_->keys = std::move(keys);
  impl_->keys_handler = std::move(handler);
}

namespace {

GdkAtom uri_list_target(GdkDragContext* context) {
  GdkAtom wanted = gdk_atom_intern_static_string("text/uri-list");
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == wanted) return wanted;
  return GDK_NONE;
}

void tell(WindowImpl* w, FileDrop drop) {
  if (auto handler = w->drop_handler) handler(drop);
}

gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint, gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  if (uri_list_target(context) == GDK_NONE) return FALSE;
  if (!w->drag_inside) {
    w->drag_inside = true;
    tell(w, {FileDrop::Kind::entered, {}});
  }
  return FALSE;  // the engine still answers the drag's status
}

void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  if (!w->drag_inside) return;
  w->drag_inside = false;
  tell(w, {FileDrop::Kind::left, {}});
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  GdkAtom target = uri_list_target(context);
  if (target == GDK_NONE) return FALSE;
  w->drop_requested = true;
  gtk_drag_get_data(widget, context, target, time);
  return TRUE;  // ours: the page never loads a dropped file
}

void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint,
                  guint time, gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  if (!w->drop_requested) return;
  w->drop_requested = false;
  w->drag_inside = false;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  FileDrop drop{FileDrop::Kind::dropped, {}};
  if (gchar** uris = gtk_selection_data_get_uris(selection)) {
    for (gchar** u = uris; *u; ++u) {
      if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
        drop.paths.emplace_back(path);
        g_free(path);
      }
    }
    g_strfreev(uris);
  }
  gtk_drag_finish(context, TRUE, FALSE, time);
  tell(w, std::move(drop));
}

}  // namespace

void Window::on_file_drop(std::function<void(const FileDrop&)> handler) {
  if (!alive()) return;
  const bool first = !impl_->drop_handler;
  impl_->drop_handler = std::move(handler);
  if (!first || !impl_->main || !impl_->main->view) return;
  GtkWidget* view = GTK_WIDGET(impl_->main->view);
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), impl_.get());
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), impl_.get());
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), impl_.get());
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data), impl_.get());
}

void Window::on_destroyed(std::function<void()> handler) {
  if (alive()) impl_->destroyed_handlers.push_back(std::move(handler));
}

#undef ORVANE_WINDOW_ALIVE

namespace detail {
bool user_resizable(const WindowImpl& window) {
  return !window.fixed_size && window.window && gtk_window_get_resizable(window.window);
}
}  // namespace detail

}  // namespace framework
