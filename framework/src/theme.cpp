#include "framework/theme.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <string>

namespace framework {
namespace {

// GTK's own idea, for desktops without the portal.
DesktopTheme from_gtk_settings() {
  GtkSettings* s = gtk_settings_get_default();
  if (!s) return DesktopTheme::light;
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  g_object_get(s, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
  std::string theme = name ? name : "";
  g_free(name);
  for (auto& c : theme) c = static_cast<char>(g_ascii_tolower(c));
  bool dark_name = theme.ends_with("-dark") || theme.ends_with(":dark") || theme.ends_with("_dark");
  return prefer_dark || dark_name ? DesktopTheme::dark : DesktopTheme::light;
}

// The portal wraps the value in one or two variants, depending on its version.
std::optional<DesktopTheme> from_reply(GVariant* reply) {
  GVariant* v = g_variant_get_child_value(reply, 0);
  while (v && g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(v);
    g_variant_unref(v);
    v = inner;
  }
  std::optional<DesktopTheme> out;
  if (v && g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) out = g_variant_get_uint32(v) == 1 ? DesktopTheme::dark : DesktopTheme::light;
  if (v) g_variant_unref(v);
  return out;
}

GVariant* read_params() { return g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"); }

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";

}  // namespace

void query_desktop_theme(std::function<void(DesktopTheme)> done) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) {
    if (done) done(from_gtk_settings());
    return;
  }
  auto* slot = new std::function<void(DesktopTheme)>(std::move(done));
  g_dbus_connection_call(
      bus, kPortal, kPath, kSettings, "Read", read_params(), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 1000,
      nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::function<void(DesktopTheme)>> f(static_cast<std::function<void(DesktopTheme)>*>(data));
        GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, nullptr);
        std::optional<DesktopTheme> t;
        if (r) {
          t = from_reply(r);
          g_variant_unref(r);
        }
        if (*f) (*f)(t.value_or(from_gtk_settings()));
      },
      slot);
  g_object_unref(bus);
}

DesktopTheme desktop_theme() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return from_gtk_settings();
  GVariant* r = g_dbus_connection_call_sync(bus, kPortal, kPath, kSettings, "Read", read_params(),
                                            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
  g_object_unref(bus);
  std::optional<DesktopTheme> t;
  if (r) {
    t = from_reply(r);
    g_variant_unref(r);
  }
  return t.value_or(from_gtk_settings());
}

}  // namespace framework
