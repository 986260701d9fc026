#pragma once
// Helpers for framework tests that talk to the private session bus: start python-dbusmock
// services, make D-Bus calls while the main loop keeps running (so that our own exported objects
// can answer), and wait for conditions.

#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace test_support {

// Runs the default main context until `done()` or the time is up; gives done()'s last answer.
inline bool pump_until(const std::function<bool()>& done, int timeout_ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

inline void pump_for(int ms) {
  pump_until([] { return false; }, ms);
}

inline GDBusConnection* session_bus() {
  static GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  return bus;
}

// A D-Bus call answered while the main loop runs. Gives the reply (caller unrefs) or null with
// the error text in `error`.
inline GVariant* call(const std::string& dest, const std::string& path, const std::string& iface,
                      const std::string& method, GVariant* params, std::string* error = nullptr,
                      GDBusConnection* bus = nullptr) {
  struct Out {
    bool done = false;
    GVariant* reply = nullptr;
    std::string error;
  } out;
  g_dbus_connection_call(
      bus ? bus : session_bus(), dest.c_str(), path.c_str(), iface.c_str(), method.c_str(), params, nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        auto* o = static_cast<Out*>(data);
        GError* err = nullptr;
        o->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
        if (err) {
          o->error = err->message;
          g_error_free(err);
        }
        o->done = true;
      },
      &out);
  pump_until([&] { return out.done; }, 10000);
  if (error) *error = out.error;
  return out.reply;
}

inline bool has_owner(const std::string& name) {
  GVariant* r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                     g_variant_new("(s)", name.c_str()));
  if (!r) return false;
  gboolean has = FALSE;
  g_variant_get(r, "(b)", &has);
  g_variant_unref(r);
  return has;
}

inline std::string owner_of(const std::string& name) {
  GVariant* r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                     g_variant_new("(s)", name.c_str()));
  if (!r) return {};
  const char* s = nullptr;
  g_variant_get(r, "(&s)", &s);
  std::string out = s;
  g_variant_unref(r);
  return out;
}

// A python-dbusmock service started for one test and stopped (by its process id) at the end.
class Mock {
 public:
  // `args` follow "python3 -m dbusmock"; `name` is the bus name to wait for.
  Mock(const std::string& name, std::vector<std::string> args) : name_(name) {
    std::vector<std::string> argv{"/usr/bin/python3", "-m", "dbusmock"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    GError* err = nullptr;
    if (!g_spawn_async(nullptr, cargv.data(), nullptr,
                       static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL),
                       nullptr, nullptr, &pid_, &err)) {
      error_ = err->message;
      g_error_free(err);
      return;
    }
    if (!pump_until([&] { return has_owner(name_); }, 10000)) error_ = "the mock did not take its name";
  }
  ~Mock() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      g_spawn_close_pid(pid_);
    }
  }
  Mock(const Mock&) = delete;
  Mock& operator=(const Mock&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  std::string name_;
  GPid pid_ = 0;
  std::string error_;
};

// One call of Notify that python-dbusmock's notification server (its "notification_daemon"
// template) was made: the summary, the body and the actions.
struct NotifyCall {
  std::string summary, body;
  std::vector<std::string> actions;
};

// The calls of Notify that server was made, in order.
inline std::vector<NotifyCall> notify_calls() {
  std::vector<NotifyCall> out;
  GVariant* r = call("org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.DBus.Mock",
                     "GetMethodCalls", g_variant_new("(s)", "Notify"));
  if (!r) return out;
  GVariantIter* it = nullptr;
  g_variant_get(r, "(a(tav))", &it);
  guint64 when = 0;
  GVariantIter* args = nullptr;
  while (g_variant_iter_loop(it, "(tav)", &when, &args)) {
    std::vector<GVariant*> a;
    GVariant* v = nullptr;
    while (g_variant_iter_next(args, "v", &v)) a.push_back(v);
    NotifyCall c;
    c.summary = g_variant_get_string(a.at(3), nullptr);
    c.body = g_variant_get_string(a.at(4), nullptr);
    gsize n = 0;
    const gchar** strv = g_variant_get_strv(a.at(5), &n);
    for (gsize i = 0; i < n; ++i) c.actions.push_back(strv[i]);
    g_free(strv);
    for (auto* x : a) g_variant_unref(x);
    out.push_back(std::move(c));
  }
  g_variant_iter_free(it);
  g_variant_unref(r);
  return out;
}

// The first item registered with the (stand-in) status-notifier watcher, as it registered:
// an object path or "name[/path]"; empty while there is none.
inline std::string first_registered_item() {
  GVariant* r = call("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties",
                     "Get", g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"));
  if (!r) return {};
  GVariant* items = nullptr;
  g_variant_get(r, "(v)", &items);
  std::string item;
  if (g_variant_n_children(items) > 0) {
    GVariant* first = g_variant_get_child_value(items, 0);
    item = g_variant_get_string(first, nullptr);
    g_variant_unref(first);
  }
  g_variant_unref(items);
  g_variant_unref(r);
  return item;
}

// The Title property of the first item registered with the (stand-in) status-notifier watcher,
// as the desktop reads it; `owner` is the bus name whose connection registered a bare path.
inline std::string tray_title(const std::string& owner) {
  std::string item = first_registered_item();
  if (item.empty()) return {};
  std::string dest, path;
  if (item.front() == '/') {
    dest = owner_of(owner);
    path = item;
  } else {
    auto slash = item.find('/');
    dest = item.substr(0, slash);
    path = slash == std::string::npos ? "/StatusNotifierItem" : item.substr(slash);
  }
  GVariant* got = call(dest, path, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Title"));
  if (!got) return {};
  GVariant* v = nullptr;
  g_variant_get(got, "(v)", &v);
  std::string title = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ? g_variant_get_string(v, nullptr) : "";
  g_variant_unref(v);
  g_variant_unref(got);
  return title;
}

inline std::string support_file(const std::string& name) {
  return std::string(ORVANE_SOURCE_DIR) + "/tests/support/" + name;
}

}  // namespace test_support
