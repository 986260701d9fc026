#pragma once
// Locking and unlocking the test session's own keyring (gnome-keyring, started unlocked with the
// password "pw" by session-run), as a person's login keyring is locked and unlocked.

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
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

// Counts the unlock prompts that clients of the session's Secret Service run (its Prompt
// method: each is a dialog the person would have to answer), by monitoring the session bus.
class PromptCounter {
 public:
  PromptCounter() {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!address) return;
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    if (!bus_) return;
    filter_ = g_dbus_connection_add_filter(bus_, &PromptCounter::heard, this, nullptr);
    const gchar* rules[] = {"type='method_call',interface='org.freedesktop.Secret.Prompt',member='Prompt'", nullptr};
    GVariant* done = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus.Monitoring", "BecomeMonitor",
                                                 g_variant_new("(^asu)", rules, 0u), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                 5000, nullptr, nullptr);
    watching_ = done != nullptr;
    if (done) g_variant_unref(done);
  }
  ~PromptCounter() {
    if (!bus_) return;
    g_dbus_connection_remove_filter(bus_, filter_);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
  PromptCounter(const PromptCounter&) = delete;
  PromptCounter& operator=(const PromptCounter&) = delete;

  bool watching() const { return watching_; }
  int count() const {
    std::lock_guard lock(m_);
    return count_;
  }
  // Waits until at least `n` prompts were run.
  bool wait_for(int n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return count_ >= n; });
  }

 private:
  static GDBusMessage* heard(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
    auto* self = static_cast<PromptCounter*>(data);
    if (g_strcmp0(g_dbus_message_get_member(message), "Prompt") == 0) {
      std::lock_guard lock(self->m_);
      ++self->count_;
      self->cv_.notify_all();
    }
    // A monitor must never answer what it overhears.
    g_object_unref(message);
    return nullptr;
  }

  GDBusConnection* bus_ = nullptr;
  guint filter_ = 0;
  bool watching_ = false;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace test_support
