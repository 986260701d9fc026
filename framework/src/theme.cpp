#include "framework/theme.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <string>

#include "theme_watch.hpp"

namespace framework {
namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";

bool dark_named(GtkSettings* s) {
  gchar* name = nullptr;
  g_object_get(s, "gtk-theme-name", &name, nullptr);
  std::string theme = name ? name : "";
  g_free(name);
  for (auto& c : theme) c = static_cast<char>(g_ascii_tolower(c));
  return theme.ends_with("-dark") || theme.ends_with(":dark") || theme.ends_with("_dark");
}

bool prefers_dark(GtkSettings* s) {
  gboolean prefer_dark = FALSE;
  g_object_get(s, "gtk-application-prefer-dark-theme", &prefer_dark, nullptr);
  return prefer_dark;
}

// GTK's own idea: the dark-theme preference or a theme whose name marks it dark.
bool gtk_dark() {
  GtkSettings* s = gtk_settings_get_default();
  return s && (prefers_dark(s) || dark_named(s));
}

// The portal wraps the value in one or two variants, depending on its version.
std::optional<std::uint32_t> scheme_of(GVariant* value) {
  GVariant* v = g_variant_ref(value);
  while (v && g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(v);
    g_variant_unref(v);
    v = inner;
  }
  std::optional<std::uint32_t> out;
  if (v && g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) out = g_variant_get_uint32(v);
  if (v) g_variant_unref(v);
  return out;
}

std::optional<std::uint32_t> scheme_of_reply(GVariant* reply) {
  GVariant* v = g_variant_get_child_value(reply, 0);
  auto out = scheme_of(v);
  g_variant_unref(v);
  return out;
}

GVariant* read_params() { return g_variant_new("(ss)", kNamespace, kKey); }

DesktopTheme as_theme(bool dark) { return dark ? DesktopTheme::dark : DesktopTheme::light; }

}  // namespace

bool detail::scheme_is_dark(std::optional<std::uint32_t> scheme, bool gtk_says_dark) {
  // 1 prefers dark and 2 prefers light; 0 is "no preference", which leaves it to GTK's settings,
  // as a desktop without the portal does.
  if (scheme == 1u) return true;
  if (scheme == 2u) return false;
  return gtk_says_dark;
}

void query_desktop_theme(std::function<void(DesktopTheme)> done) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) {
    if (done) done(as_theme(gtk_dark()));
    return;
  }
  auto* slot = new std::function<void(DesktopTheme)>(std::move(done));
  g_dbus_connection_call(
      bus, kPortal, kPath, kSettings, "Read", read_params(), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 1000,
      nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::function<void(DesktopTheme)>> f(static_cast<std::function<void(DesktopTheme)>*>(data));
        GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, nullptr);
        std::optional<std::uint32_t> scheme;
        if (r) {
          scheme = scheme_of_reply(r);
          g_variant_unref(r);
        }
        if (*f) (*f)(as_theme(detail::scheme_is_dark(scheme, gtk_dark())));
      },
      slot);
  g_object_unref(bus);
}

DesktopTheme desktop_theme() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return as_theme(gtk_dark());
  GVariant* r = g_dbus_connection_call_sync(bus, kPortal, kPath, kSettings, "Read", read_params(),
                                            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
  g_object_unref(bus);
  std::optional<std::uint32_t> scheme;
  if (r) {
    scheme = scheme_of_reply(r);
    g_variant_unref(r);
  }
  return as_theme(detail::scheme_is_dark(scheme, gtk_dark()));
}

// ---- following the desktop while the application runs ----

namespace detail {

struct DesktopThemeWatch::State {
  std::function<void()> changed;
  GDBusConnection* bus = nullptr;
  guint subscription = 0;
  GCancellable* asking = nullptr;
  GtkSettings* settings = nullptr;
  gulong name_handler = 0;
  bool own_prefer_dark = false;  // GTK's value before any window set it
  std::optional<std::uint32_t> scheme;
  bool dark = false;

  bool resolve() const { return scheme_is_dark(scheme, own_prefer_dark || (settings && dark_named(settings))); }
  void update() {
    bool now = resolve();
    if (now == dark) return;
    dark = now;
    if (changed) changed();
  }
};

DesktopThemeWatch::DesktopThemeWatch(std::function<void()> changed) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.changed = std::move(changed);
  s.settings = gtk_settings_get_default();
  if (s.settings) {
    g_object_ref(s.settings);
    s.own_prefer_dark = prefers_dark(s.settings);
    // A theme chosen while running (Adwaita to Adwaita-dark) reaches GTK as a new name.
    s.name_handler = g_signal_connect_swapped(
        s.settings, "notify::gtk-theme-name", G_CALLBACK(+[](State* st) { st->update(); }), &s);
  }
  s.dark = s.resolve();
  s.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!s.bus) return;
  s.subscription = g_dbus_connection_signal_subscribe(
      s.bus, kPortal, kSettings, "SettingChanged", kPath, kNamespace, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer data) {
        auto* st = static_cast<State*>(data);
        const gchar* ns = nullptr;
        const gchar* key = nullptr;
        GVariant* value = nullptr;
        if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ssv)"))) return;
        g_variant_get(params, "(&s&sv)", &ns, &key, &value);
        if (g_strcmp0(ns, kNamespace) == 0 && g_strcmp0(key, kKey) == 0) {
          st->scheme = scheme_of(value);
          st->update();
        }
        g_variant_unref(value);
      },
      &s, nullptr);
  s.asking = g_cancellable_new();
  g_dbus_connection_call(
      s.bus, kPortal, kPath, kSettings, "Read", read_params(), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 2000,
      s.asking,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        GError* error = nullptr;
        GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &error);
        const bool cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        if (error) g_error_free(error);
        if (cancelled) return;  // the watch is gone
        auto* st = static_cast<State*>(data);
        if (r) {
          // A change signalled meanwhile is newer than this answer.
          if (!st->scheme) st->scheme = scheme_of_reply(r);
          g_variant_unref(r);
        }
        st->update();
      },
      &s);
}

DesktopThemeWatch::~DesktopThemeWatch() {
  State& s = *state_;
  if (s.asking) {
    g_cancellable_cancel(s.asking);
    g_object_unref(s.asking);
  }
  if (s.bus) {
    if (s.subscription) g_dbus_connection_signal_unsubscribe(s.bus, s.subscription);
    g_object_unref(s.bus);
  }
  if (s.settings) {
    if (s.name_handler) g_signal_handler_disconnect(s.settings, s.name_handler);
    g_object_unref(s.settings);
  }
}

bool DesktopThemeWatch::dark() const { return state_->dark; }

}  // namespace detail
}  // namespace framework
