#include "framework/notifications.hpp"

#include <gio/gio.h>

#include <map>
#include <memory>

namespace framework {
namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

struct Service {
  GDBusConnection* bus = nullptr;
  std::string bus_error;
  std::string owner;  // unique name of the current notification server
  bool caps_known = false;
  std::string caps_owner;
  bool body_markup = false;
  std::map<std::uint32_t, std::int32_t> shown;  // server id -> application id
  std::function<void(const NotificationAction&)> on_action;
  std::function<void(std::int32_t)> on_closed;
};

Service& service();

void on_signal(GDBusConnection*, const char* sender, const char*, const char*, const char* signal,
               GVariant* params, gpointer) {
  Service& s = service();
  // Anyone on the bus can send these signals; only the server that showed the notifications
  // speaks for them.
  if (!sender || s.owner.empty() || s.owner != sender) return;
  if (g_strcmp0(signal, "ActionInvoked") == 0 && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
    guint32 id = 0;
    const char* key = nullptr;
    g_variant_get(params, "(u&s)", &id, &key);
    auto it = s.shown.find(id);
    if (it == s.shown.end()) return;
    NotificationAction action{it->second, g_strcmp0(key, "default") == 0 ? "tap" : key};
    auto handler = s.on_action;
    if (handler) handler(action);
  } else if (g_strcmp0(signal, "NotificationClosed") == 0 && g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
    guint32 id = 0, reason = 0;
    g_variant_get(params, "(uu)", &id, &reason);
    auto it = s.shown.find(id);
    if (it == s.shown.end()) return;
    std::int32_t app_id = it->second;
    s.shown.erase(it);
    auto handler = s.on_closed;
    if (handler) handler(app_id);
  }
}

void owner_appeared(GDBusConnection*, const char*, const char* owner, gpointer) { service().owner = owner; }
void owner_vanished(GDBusConnection*, const char*, gpointer) {
  Service& s = service();
  s.owner.clear();
  s.caps_known = false;
  s.shown.clear();  // a new server starts its ids afresh
}

Service& service() {
  static Service* s = [] {
    auto* sv = new Service;
    GError* err = nullptr;
    sv->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!sv->bus) {
      sv->bus_error = err ? err->message : "no session bus";
      if (err) g_error_free(err);
      return sv;
    }
    g_dbus_connection_signal_subscribe(sv->bus, nullptr, kName, nullptr, kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                       on_signal, nullptr, nullptr);
    // Learn the owner now; the watch keeps it current.
    GVariant* r = g_dbus_connection_call_sync(sv->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", kName),
                                              G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (r) {
      const char* o = nullptr;
      g_variant_get(r, "(&s)", &o);
      sv->owner = o;
      g_variant_unref(r);
    }
    g_bus_watch_name_on_connection(sv->bus, kName, G_BUS_NAME_WATCHER_FLAGS_NONE, owner_appeared, owner_vanished,
                                   nullptr, nullptr);
    return sv;
  }();
  return *s;
}

struct Pending {
  Notification n;
  std::function<void(platform::Status)> done;
};

std::string failure(GError* err) {
  std::string msg = err ? err->message : "the notification server did not answer";
  if (err) g_error_free(err);
  return "Could not show the notification: " + msg + ".";
}

void send_notify(std::unique_ptr<Pending> p) {
  Service& s = service();
  std::string body = p->n.body;
  if (s.body_markup) {
    // Servers that read markup in the body would otherwise take outside text as markup.
    gchar* escaped = g_markup_escape_text(body.c_str(), -1);
    body = escaped;
    g_free(escaped);
  }
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&actions, "s", "default");
  g_variant_builder_add(&actions, "s", "");
  for (auto& b : p->n.buttons) {
    g_variant_builder_add(&actions, "s", b.id.c_str());
    g_variant_builder_add(&actions, "s", b.label.c_str());
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("app.mirevo.desktop"));
  GVariant* params = g_variant_new("(susssasa{sv}i)", "Mirevo", 0u, "", p->n.title.c_str(), body.c_str(), &actions,
                                   &hints, -1);
  g_dbus_connection_call(
      s.bus, kName, kPath, kName, "Notify", params, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        std::unique_ptr<Pending> p(static_cast<Pending*>(data));
        GError* err = nullptr;
        GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
        if (!r) {
          if (p->done) p->done(platform::fail(failure(err)));
          return;
        }
        guint32 id = 0;
        g_variant_get(r, "(u)", &id);
        g_variant_unref(r);
        service().shown[id] = p->n.id;
        if (p->done) p->done({});
      },
      p.release());
}

}  // namespace

void show_notification(Notification notification, std::function<void(platform::Status)> done) {
  Service& s = service();
  auto p = std::make_unique<Pending>(Pending{std::move(notification), std::move(done)});
  if (!s.bus) {
    if (p->done) p->done(platform::fail("Could not show the notification: " + s.bus_error + "."));
    return;
  }
  if (s.caps_known && s.caps_owner == s.owner) {
    send_notify(std::move(p));
    return;
  }
  g_dbus_connection_call(
      s.bus, kName, kPath, kName, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        std::unique_ptr<Pending> p(static_cast<Pending*>(data));
        Service& s = service();
        GError* err = nullptr;
        GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
        if (!r) {
          if (p->done) p->done(platform::fail(failure(err)));
          return;
        }
        GVariantIter* it = nullptr;
        const char* cap = nullptr;
        s.body_markup = false;
        g_variant_get(r, "(as)", &it);
        while (g_variant_iter_loop(it, "&s", &cap))
          if (g_strcmp0(cap, "body-markup") == 0) s.body_markup = true;
        g_variant_iter_free(it);
        g_variant_unref(r);
        s.caps_known = true;
        s.caps_owner = s.owner;
        send_notify(std::move(p));
      },
      p.release());
}

void set_notification_action_handler(std::function<void(const NotificationAction&)> handler) {
  service().on_action = std::move(handler);
}

void set_notification_closed_handler(std::function<void(std::int32_t)> handler) {
  service().on_closed = std::move(handler);
}

}  // namespace framework
