#include "framework/badge.hpp"

#include <gio/gio.h>

#include <string>

#include "framework/desktop_entry.hpp"

namespace framework {

platform::Status set_launcher_badge(std::optional<std::int64_t> count) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    std::string msg = err ? err->message : "no session bus";
    if (err) g_error_free(err);
    return platform::fail("Cannot set the badge: " + msg + ".");
  }
  std::string uri = "application://" + std::string(kDesktopFileName);
  std::string path = "/com/canonical/unity/launcherentry/" + std::to_string(g_str_hash(uri.c_str()));
  bool visible = count && *count != 0;
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(visible ? *count : 0));
  g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(visible));
  bool sent = g_dbus_connection_emit_signal(bus, nullptr, path.c_str(), "com.canonical.Unity.LauncherEntry", "Update",
                                            g_variant_new("(sa{sv})", uri.c_str(), &props), &err);
  g_object_unref(bus);
  if (!sent) {
    std::string msg = err ? err->message : "the signal was not sent";
    if (err) g_error_free(err);
    return platform::fail("Cannot set the badge: " + msg + ".");
  }
  return {};
}

}  // namespace framework
