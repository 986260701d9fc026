#include "portal_shortcuts.hpp"

#include <gdk/gdk.h>
#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "framework/accelerator.hpp"

namespace framework::portal_shortcuts {
namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kInterface = "org.freedesktop.portal.GlobalShortcuts";
// The desktop may ask the person to confirm the keys.
constexpr unsigned kAnswerSeconds = 120;

GDBusConnection* bus() {
  static GDBusConnection* c = [] {
    GError* e = nullptr;
    GDBusConnection* b = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
    g_clear_error(&e);
    return b;
  }();
  return c;
}

struct Shortcut {
  std::function<void(KeyState)> handler;
  bool down = false;
  unsigned serial = 0;  // tells a shortcut from one added again under the same text
};

// An added shortcut waiting for the desktop's answer.
struct Waiter {
  std::string accelerator;
  unsigned serial = 0;
  ShortcutAnswer answered;
};

struct State {
  Offer offer = Offer::unknown;
  bool asking = false;
  std::vector<std::function<void(bool)>> known;

  std::string session;  // the portal session's handle; empty until made
  std::map<std::string, Shortcut> shortcuts;  // by accelerator text, which is also the id
  unsigned serial = 0;
  std::vector<Waiter> next;  // answered by the next request
  bool changed = false;      // the set differs from the last one sent
  bool out = false;          // a request is out; changes wait for its answer
  guint idle = 0;
  guint activated = 0, deactivated = 0;
};

State& state() {
  static State s;
  return s;
}

std::string token() {
  static unsigned serial = 0;
  return "orvane" + std::to_string(::getpid()) + "_" + std::to_string(++serial);
}

std::string request_path(const std::string& handle_token) {
  std::string sender = g_dbus_connection_get_unique_name(bus()) + 1;
  for (char& ch : sender)
    if (ch == '.') ch = '_';
  return std::string(kPath) + "/request/" + sender + "/" + handle_token;
}

// One portal method that answers through a Request's Response signal. `done` runs once, on the
// main loop, with the results (its own reference) or why not.
struct Request {
  std::string path;
  guint subscription = 0;
  guint timer = 0;
  bool finished = false;
  std::function<void(platform::Result<GVariant*>)> done;
};
using RequestRef = std::shared_ptr<Request>;

void finish(const RequestRef& r, platform::Result<GVariant*> outcome) {
  if (r->finished) {
    if (outcome && *outcome) g_variant_unref(*outcome);
    return;
  }
  r->finished = true;
  if (r->subscription) g_dbus_connection_signal_unsubscribe(bus(), r->subscription);
  if (r->timer) g_source_remove(r->timer);
  r->subscription = r->timer = 0;
  auto done = std::move(r->done);
  done(std::move(outcome));
}

void drop_ref(gpointer data) { delete static_cast<RequestRef*>(data); }

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                 gpointer data) {
  RequestRef r = *static_cast<RequestRef*>(data);
  std::uint32_t response = 2;
  GVariant* results = nullptr;
  g_variant_get(parameters, "(u@a{sv})", &response, &results);
  if (response == 0) return finish(r, results);
  if (results) g_variant_unref(results);
  if (response == 1) return finish(r, platform::fail("The person did not confirm the shortcuts the desktop asked about."));
  finish(r, platform::fail("The desktop portal could not bind the shortcuts."));
}

gboolean on_timeout(gpointer data) {
  RequestRef r = *static_cast<RequestRef*>(data);
  r->timer = 0;  // this source is going
  finish(r, platform::fail("The desktop did not answer in time about the shortcuts."));
  return G_SOURCE_REMOVE;
}

void on_called(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<RequestRef> held(static_cast<RequestRef*>(data));
  GError* error = nullptr;
  GVariant* handle = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (handle) {
    g_variant_unref(handle);
    return;  // the answer comes as the Response
  }
  if (error) g_dbus_error_strip_remote_error(error);
  std::string why = error ? error->message : "no answer";
  g_clear_error(&error);
  finish(*held, platform::fail("The desktop portal refused the shortcuts: " + why + "."));
}

void request(const char* method, GVariant* args, const std::string& handle_token,
             std::function<void(platform::Result<GVariant*>)> done) {
  auto r = std::make_shared<Request>();
  r->path = request_path(handle_token);
  r->done = std::move(done);
  // Heard before the call, so an answer that comes at once is not missed.
  r->subscription = g_dbus_connection_signal_subscribe(bus(), kPortal, "org.freedesktop.portal.Request", "Response",
                                                       r->path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_response,
                                                       new RequestRef(r), drop_ref);
  r->timer = g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, kAnswerSeconds, on_timeout, new RequestRef(r), drop_ref);
  g_dbus_connection_call(bus(), kPortal, kPath, kInterface, method, args, G_VARIANT_TYPE("(o)"),
                         G_DBUS_CALL_FLAGS_NONE, 25000, nullptr, on_called, new RequestRef(r));
}

void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant* parameters,
               gpointer) {
  const char* session = nullptr;
  const char* id = nullptr;
  g_variant_get_child(parameters, 0, "&o", &session);
  g_variant_get_child(parameters, 1, "&s", &id);
  State& s = state();
  if (!session || s.session != session || !id) return;
  auto it = s.shortcuts.find(id);
  if (it == s.shortcuts.end()) return;
  const bool pressed = std::string_view(signal) == "Activated";
  if (pressed == it->second.down) return;  // repeats
  it->second.down = pressed;
  auto handler = it->second.handler;  // the handler may remove its own shortcut
  if (handler) handler(pressed ? KeyState::pressed : KeyState::released);
}

void schedule();

// Tells each waiter its shortcut's answer; a refused shortcut is dropped. `bound` holds the ids
// the desktop says it bound, where it says.
void settle(std::vector<Waiter> waiters, const platform::Status& outcome, const std::optional<std::set<std::string>>& bound) {
  State& s = state();
  std::vector<std::pair<ShortcutAnswer, platform::Status>> answers;
  for (auto& w : waiters) {
    auto it = s.shortcuts.find(w.accelerator);
    if (it == s.shortcuts.end() || it->second.serial != w.serial) {
      answers.emplace_back(std::move(w.answered),
                           platform::fail("This key combination was released before the desktop answered."));
    } else if (!outcome) {
      s.shortcuts.erase(it);
      answers.emplace_back(std::move(w.answered), outcome);
    } else if (bound && !bound->count(w.accelerator)) {
      s.shortcuts.erase(it);
      answers.emplace_back(std::move(w.answered), platform::fail("The desktop left this key combination unbound."));
    } else {
      answers.emplace_back(std::move(w.answered), platform::ok());
    }
  }
  if (waiters.empty() && !outcome) std::fprintf(stderr, "global shortcuts: %s\n", outcome.error().c_str());
  // Last: an answer may add or remove shortcuts itself.
  for (auto& [answered, status] : answers)
    if (answered) answered(status);
}

void bind() {
  State& s = state();
  std::vector<Waiter> waiters = std::move(s.next);
  s.next.clear();
  s.changed = false;
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
  for (const auto& [accelerator, shortcut] : s.shortcuts) {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "description", g_variant_new_string(("Mirevo: " + accelerator).c_str()));
    g_variant_builder_add(&props, "{sv}", "preferred_trigger", g_variant_new_string(trigger(accelerator).c_str()));
    g_variant_builder_add(&list, "(sa{sv})", accelerator.c_str(), &props);
  }
  std::string handle = token();
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(handle.c_str()));
  request("BindShortcuts", g_variant_new("(oa(sa{sv})sa{sv})", s.session.c_str(), &list, "", &options), handle,
          [waiters = std::move(waiters)](platform::Result<GVariant*> results) mutable {
            State& s = state();
            s.out = false;
            std::optional<std::set<std::string>> bound;
            if (results && *results) {
              if (GVariant* list = g_variant_lookup_value(*results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"))) {
                bound.emplace();
                for (gsize i = 0; i < g_variant_n_children(list); ++i) {
                  const char* id = nullptr;
                  g_variant_get_child(list, i, "(&s@a{sv})", &id, nullptr);
                  if (id) bound->insert(id);
                }
                g_variant_unref(list);
              }
              g_variant_unref(*results);
            }
            settle(std::move(waiters), results ? platform::ok() : platform::Status(platform::fail(results.error())),
                   bound);
            if (s.changed || !s.next.empty()) schedule();
          });
}

void make_session_then_bind() {
  std::string handle = token();
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(handle.c_str()));
  g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(token().c_str()));
  request("CreateSession", g_variant_new("(a{sv})", &options), handle, [](platform::Result<GVariant*> results) {
    State& s = state();
    const char* session = nullptr;
    if (results && *results && g_variant_lookup(*results, "session_handle", "&s", &session) && session)
      s.session = session;
    if (results && *results) g_variant_unref(*results);
    if (s.session.empty()) {
      s.out = false;
      s.changed = false;
      std::vector<Waiter> waiters = std::move(s.next);
      s.next.clear();
      settle(std::move(waiters),
             results ? platform::fail("The desktop portal made no shortcut session.") : platform::Status(platform::fail(results.error())),
             std::nullopt);
      return;
    }
    s.activated = g_dbus_connection_signal_subscribe(bus(), kPortal, kInterface, "Activated", kPath, nullptr,
                                                     G_DBUS_SIGNAL_FLAGS_NONE, on_signal, nullptr, nullptr);
    s.deactivated = g_dbus_connection_signal_subscribe(bus(), kPortal, kInterface, "Deactivated", kPath, nullptr,
                                                       G_DBUS_SIGNAL_FLAGS_NONE, on_signal, nullptr, nullptr);
    bind();
  });
}

gboolean send(gpointer) {
  State& s = state();
  s.idle = 0;
  if (s.out || (!s.changed && s.next.empty())) return G_SOURCE_REMOVE;
  s.out = true;
  if (s.session.empty()) {
    make_session_then_bind();
  } else {
    bind();
  }
  return G_SOURCE_REMOVE;
}

// On the next turn of the main loop, so that the changes made in this one go as one request.
void schedule() {
  State& s = state();
  if (s.idle || s.out) return;
  s.idle = g_idle_add(send, nullptr);
}

void on_version(GObject* source, GAsyncResult* result, gpointer) {
  GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
  State& s = state();
  s.offer = r ? Offer::yes : Offer::no;
  if (r) g_variant_unref(r);
  auto known = std::move(s.known);
  s.known.clear();
  for (auto& then : known) then(s.offer == Offer::yes);
}

}  // namespace

Offer offered() {
  State& s = state();
  if (s.offer == Offer::unknown && !s.asking) {
    s.asking = true;
    if (!bus()) {
      s.offer = Offer::no;
    } else {
      g_dbus_connection_call(bus(), kPortal, kPath, "org.freedesktop.DBus.Properties", "Get",
                             g_variant_new("(ss)", kInterface, "version"), G_VARIANT_TYPE("(v)"),
                             G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, on_version, nullptr);
    }
  }
  return s.offer;
}

void when_known(std::function<void(bool offered)> then) {
  if (Offer now = offered(); now != Offer::unknown) return then(now == Offer::yes);
  state().known.push_back(std::move(then));
}

std::string trigger(const std::string& accelerator) {
  auto parsed = parse_accelerator(accelerator);
  if (!parsed) return accelerator;
  std::string out;
  if (parsed->control) out += "CTRL+";
  if (parsed->alt) out += "ALT+";
  if (parsed->shift) out += "SHIFT+";
  if (parsed->super) out += "LOGO+";
  const char* name = gdk_keyval_name(gdk_keyval_to_lower(parsed->keysym));
  out += name ? name : "";
  return out;
}

void add(const std::string& accelerator, std::function<void(KeyState)> handler, ShortcutAnswer answered) {
  if (auto parsed = parse_accelerator(accelerator); !parsed) return answered(platform::fail(parsed.error()));
  State& s = state();
  if (s.shortcuts.count(accelerator))
    return answered(platform::fail("This key combination is already registered (as " + accelerator + ")."));
  unsigned serial = ++s.serial;
  s.shortcuts[accelerator] = Shortcut{std::move(handler), false, serial};
  s.next.push_back(Waiter{accelerator, serial, std::move(answered)});
  s.changed = true;
  schedule();
}

platform::Status remove(const std::string& accelerator) {
  State& s = state();
  if (!s.shortcuts.erase(accelerator)) return platform::fail("This key combination is not registered.");
  // The key is not ours to act on any more, whatever the desktop then says.
  s.changed = true;
  schedule();
  return platform::ok();
}

bool has(const std::string& accelerator) { return state().shortcuts.count(accelerator) > 0; }

}  // namespace framework::portal_shortcuts
