#include "platform/portal.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>

namespace platform::portal {

std::string handle_token() {
  static std::atomic<unsigned> serial = 0;
  return "orvane" + std::to_string(::getpid()) + "_" + std::to_string(++serial);
}

namespace {

std::string object_path(GDBusConnection* bus, const char* kind, const std::string& token) {
  std::string sender = g_dbus_connection_get_unique_name(bus) + 1;  // without the leading ':'
  for (char& ch : sender)
    if (ch == '.') ch = '_';
  return std::string(kPath) + "/" + kind + "/" + sender + "/" + token;
}

}  // namespace

std::string request_path(GDBusConnection* bus, const std::string& token) { return object_path(bus, "request", token); }

std::string session_path(GDBusConnection* bus, const std::string& token) { return object_path(bus, "session", token); }

std::chrono::milliseconds answer_bound() {
  // The tests shorten the wait; nothing else sets it.
  if (const char* v = std::getenv("ORVANE_TEST_PORTAL_ANSWER_MS"); v && *v) {
    char* end = nullptr;
    long ms = std::strtol(v, &end, 10);
    if (end && *end == '\0' && ms > 0) return std::chrono::milliseconds(ms);
  }
  return std::chrono::minutes(2);
}

void close_request(GDBusConnection* bus, const std::string& path, std::function<void(bool closed)> closed) {
  if (!closed) {
    // Without a callback the call goes out expecting no reply.
    g_dbus_connection_call(bus, kName, path.c_str(), "org.freedesktop.portal.Request", "Close", nullptr, nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    return;
  }
  g_dbus_connection_call(
      bus, kName, path.c_str(), "org.freedesktop.portal.Request", "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE,
      25000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(bool)>> closed(static_cast<std::function<void(bool)>*>(data));
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        if (reply) g_variant_unref(reply);
        (*closed)(reply != nullptr);
      },
      new std::function<void(bool)>(std::move(closed)));
}

}  // namespace platform::portal
