#pragma once
// Locking and unlocking the test session's own keyring (gnome-keyring, started unlocked with the
// password "pw" by session-run), as a person's login keyring is locked and unlocked.

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <string>

namespace test_support {

// Locks every collection; reading an item then needs a prompt, which cannot show in tests.
inline bool lock_keyring() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
  if (!service) {
    if (error) g_error_free(error);
    return false;
  }
  GList* collections = secret_service_get_collections(service);
  gint locked = secret_service_lock_sync(service, collections, nullptr, nullptr, &error);
  g_list_free_full(collections, g_object_unref);
  g_object_unref(service);
  if (error) g_error_free(error);
  return locked > 0;
}

// Unlocks the login collection with its password, without a prompt: gnome-keyring's own
// interface, over a plain session opened on the same connection.
inline bool unlock_keyring(const std::string& password = "pw") {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* opened = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
      g_variant_new("(sv)", "plain", g_variant_new_string("")), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!opened) {
    g_object_unref(bus);
    return false;
  }
  const char* session = nullptr;
  GVariant* output = nullptr;
  g_variant_get(opened, "(v&o)", &output, &session);
  GVariant* secret = g_variant_new(
      "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1), "text/plain");
  GError* error = nullptr;
  GVariant* done = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
      "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
      g_variant_new("(o@(oayays))", "/org/freedesktop/secrets/collection/login", secret), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  const bool ok = done != nullptr;
  if (done) g_variant_unref(done);
  if (error) g_error_free(error);
  if (output) g_variant_unref(output);
  g_variant_unref(opened);
  g_object_unref(bus);
  return ok;
}

}  // namespace test_support
