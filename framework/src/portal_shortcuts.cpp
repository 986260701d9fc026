#include "portal_shortcuts.hpp"

#include <gdk/gdk.h>
#include <gio/gio.h>

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "framework/accelerator.hpp"
#include "platform/portal.hpp"

namespace framework::portal_shortcuts {
namespace {

using platform::portal::kName;
using platform::portal::kPath;
constexpr const char* kInterface = "org.freedesktop.portal.GlobalShortcuts";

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

struct Request;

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
  bool bound_on_creation = false;  // the desktop bound the set when the session was made
  // The portal came back while a request was out: the set is bound anew if that round leaves
  // no session.
  bool returned_while_out = false;
  // A session request we stopped waiting for, until what it may still make is closed; a new
  // session waits for that (`after_settled`), as it takes the same name.
  std::shared_ptr<Request> settling;
  std::function<void()> after_settled;
  guint idle = 0;
  guint activated = 0, deactivated = 0;
};

State& state() {
  static State s;
  return s;
}

// One portal method that answers through a Request's Response signal. `done` runs once, on the
// main loop, with the results (its own reference) or why not. A request the desktop leaves
// unanswered too long is closed, which ends a question it may still show.
struct Request {
  std::string path;
  guint subscription = 0;
  guint timer = 0;
  bool finished = false;
  std::function<void(platform::Result<GVariant*>)> done;
  // A request that makes a session under its one name (`makes`, its path): when we stop waiting,
  // the session it may still make is closed before another takes the name (`State::settling`).
  std::string makes;
  guint late_timer = 0;
};
using RequestRef = std::shared_ptr<Request>;

void unsubscribe(Request& r) {
  if (r.subscription) g_dbus_connection_signal_unsubscribe(bus(), r.subscription);
  r.subscription = 0;
}

void finish(const RequestRef& r, platform::Result<GVariant*> outcome) {
  if (r->finished) {
    if (outcome && *outcome) g_variant_unref(*outcome);
    return;
  }
  r->finished = true;
  if (state().settling != r) unsubscribe(*r);
  if (r->timer) g_source_remove(r->timer);
  r->timer = 0;
  auto done = std::move(r->done);
  done(std::move(outcome));
}

void drop_ref(gpointer data) { delete static_cast<RequestRef*>(data); }

void open_session(std::vector<Waiter> waiters);

// The request we stopped waiting for is settled: what waited for its name goes on.
void settled(const RequestRef& r) {
  State& s = state();
  if (s.settling != r) return;
  s.settling.reset();
  unsubscribe(*r);
  if (r->late_timer) g_source_remove(r->late_timer);
  r->late_timer = 0;
  if (auto waiting = std::exchange(s.after_settled, {})) waiting();
}

// Closes a session a request made after we stopped waiting, then settles the request.
void close_late(const RequestRef& r, const std::string& session) {
  if (state().settling != r) return;
  if (session.empty() || session == state().session) return settled(r);
  g_dbus_connection_call(bus(), kName, session.c_str(), "org.freedesktop.portal.Session", "Close", nullptr, nullptr,
                         G_DBUS_CALL_FLAGS_NONE, 25000, nullptr,
                         [](GObject*, GAsyncResult* result, gpointer data) {
                           std::unique_ptr<RequestRef> held(static_cast<RequestRef*>(data));
                           if (GVariant* v = g_dbus_connection_call_finish(bus(), result, nullptr)) g_variant_unref(v);
                           settled(*held);
                         },
                         new RequestRef(r));
}

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                 gpointer data) {
  RequestRef r = *static_cast<RequestRef*>(data);
  std::uint32_t response = 2;
  GVariant* results = nullptr;
  g_variant_get(parameters, "(u@a{sv})", &response, &results);
  if (r->finished) {
    // After the wait: the session it made after all holds keys nobody hears, and its name.
    const char* session = nullptr;
    std::string made = response == 0 && results && g_variant_lookup(results, "session_handle", "&s", &session) && session
                           ? session
                           : "";
    if (results) g_variant_unref(results);
    return close_late(r, made);
  }
  if (response == 0) return finish(r, results);
  if (results) g_variant_unref(results);
  if (response == 1) return finish(r, platform::fail("The person did not confirm the shortcuts the desktop asked about."));
  finish(r, platform::fail("The desktop portal could not bind the shortcuts."));
}

gboolean on_timeout(gpointer data) {
  RequestRef r = *static_cast<RequestRef*>(data);
  r->timer = 0;  // this source is going
  if (r->makes.empty()) {
    platform::portal::close_request(bus(), r->path);
  } else {
    state().settling = r;
    platform::portal::close_request(bus(), r->path, [r](bool closed) {
      // Closed, it answers no more, but what it made may stand; not there yet, its answer still
      // comes, for a while.
      if (state().settling != r) return;
      if (closed) return close_late(r, r->makes);
      const auto bound = static_cast<guint>(platform::portal::answer_bound().count());
      r->late_timer = g_timeout_add_full(G_PRIORITY_DEFAULT, bound, [](gpointer data) {
        RequestRef late = *static_cast<RequestRef*>(data);
        late->late_timer = 0;
        close_late(late, late->makes);
        return G_SOURCE_REMOVE;
      }, new RequestRef(r), drop_ref);
    });
  }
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
  settled(*held);  // refused after the wait: it makes nothing
  finish(*held, platform::fail("The desktop portal refused the shortcuts: " + why + "."));
}

// The request out now, answered with a failure should the portal go away meanwhile.
std::weak_ptr<Request>& current() {
  static std::weak_ptr<Request> r;
  return r;
}

void watch_portal();

void request(const char* method, GVariant* args, const std::string& handle_token,
             std::function<void(platform::Result<GVariant*>)> done, std::string makes = {}) {
  watch_portal();
  auto r = std::make_shared<Request>();
  current() = r;
  r->path = platform::portal::request_path(bus(), handle_token);
  r->done = std::move(done);
  r->makes = std::move(makes);
  // Heard before the call, so an answer that comes at once is not missed.
  r->subscription = g_dbus_connection_signal_subscribe(bus(), kName, "org.freedesktop.portal.Request", "Response",
                                                       r->path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_response,
                                                       new RequestRef(r), drop_ref);
  const auto bound = static_cast<guint>(platform::portal::answer_bound().count());
  r->timer = g_timeout_add_full(G_PRIORITY_DEFAULT, bound, on_timeout, new RequestRef(r), drop_ref);
  g_dbus_connection_call(bus(), kName, kPath, kInterface, method, args, G_VARIANT_TYPE("(o)"),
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

constexpr const char* kLeftUnbound =
    "The desktop left this key combination without a key (one of its own shortcuts may hold it). Pick another "
    "combination, or give it a key in the desktop's shortcut settings.";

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
      answers.emplace_back(std::move(w.answered), platform::fail(kLeftUnbound));
    } else {
      answers.emplace_back(std::move(w.answered), platform::ok());
    }
  }
  if (waiters.empty() && !outcome) std::fprintf(stderr, "global shortcuts: %s\n", outcome.error().c_str());
  // Last: an answer may add or remove shortcuts itself.
  for (auto& [answered, status] : answers)
    if (answered) answered(status);
}

// The set as the portal takes it: ids (the accelerator texts), descriptions and triggers.
GVariant* shortcut_list() {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
  for (const auto& [accelerator, shortcut] : state().shortcuts) {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "description", g_variant_new_string(("Mirevo: " + accelerator).c_str()));
    g_variant_builder_add(&props, "{sv}", "preferred_trigger", g_variant_new_string(trigger(accelerator).c_str()));
    g_variant_builder_add(&list, "(sa{sv})", accelerator.c_str(), &props);
  }
  return g_variant_builder_end(&list);
}

// The ids an answer lists, keys or not; none where it does not say.
std::optional<std::set<std::string>> listed_in(GVariant* results, bool with_keys_only = false);

// The ids an answer says are bound; none where it does not say. One whose trigger is told as
// nothing has no key (KDE gives none to a combination one of its own shortcuts holds).
std::optional<std::set<std::string>> bound_in(GVariant* results) { return listed_in(results, true); }

std::optional<std::set<std::string>> listed_in(GVariant* results, bool with_keys_only) {
  if (!results) return std::nullopt;
  GVariant* list = g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
  if (!list) return std::nullopt;
  std::set<std::string> ids;
  for (gsize i = 0; i < g_variant_n_children(list); ++i) {
    const char* id = nullptr;
    GVariant* props = nullptr;
    g_variant_get_child(list, i, "(&s@a{sv})", &id, &props);
    const char* trigger = nullptr;
    const bool keyless = props && g_variant_lookup(props, "trigger_description", "&s", &trigger) && trigger && !*trigger;
    if (props) g_variant_unref(props);
    if (id && !(with_keys_only && keyless)) ids.insert(id);
  }
  g_variant_unref(list);
  return ids;
}

// Ends a request round: the waiters hear their answers, and changes made meanwhile go next.
void answered(std::vector<Waiter> waiters, const platform::Status& outcome,
              const std::optional<std::set<std::string>>& bound) {
  State& s = state();
  s.out = false;
  settle(std::move(waiters), outcome, bound);
  if (std::exchange(s.returned_while_out, false) && s.session.empty() && !s.shortcuts.empty()) s.changed = true;
  if (s.changed || !s.next.empty()) schedule();
}

void bind(std::vector<Waiter> waiters) {
  State& s = state();
  std::string handle = platform::portal::handle_token();
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(handle.c_str()));
  request("BindShortcuts", g_variant_new("(o@a(sa{sv})sa{sv})", s.session.c_str(), shortcut_list(), "", &options),
          handle, [waiters = std::move(waiters)](platform::Result<GVariant*> results) mutable {
            std::optional<std::set<std::string>> bound = results ? bound_in(*results) : std::nullopt;
            if (results && *results) g_variant_unref(*results);
            answered(std::move(waiters), results ? platform::ok() : platform::Status(platform::fail(results.error())),
                     bound);
          });
}

// One name for the session, run after run, so that a desktop that keeps shortcuts by it (KDE
// names its shortcut group after it) keeps what the person changed in its settings. So a session
// made after we stopped waiting is closed before the next one is asked for.
constexpr const char* kSessionToken = "mirevo_shortcuts";

// A session made with the set: KDE Plasma 5.27 binds the shortcuts given here and answers them
// (its BindShortcuts only opens its settings); a portal that binds with BindShortcuts is asked
// that next.
void open_session(std::vector<Waiter> waiters) {
  State& s = state();
  if (s.settling) {
    s.after_settled = [waiters = std::move(waiters)]() mutable { open_session(std::move(waiters)); };
    return;
  }
  std::string handle = platform::portal::handle_token();
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(handle.c_str()));
  g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(kSessionToken));
  g_variant_builder_add(&options, "{sv}", "shortcuts", shortcut_list());
  request("CreateSession", g_variant_new("(a{sv})", &options), handle,
          [waiters = std::move(waiters)](platform::Result<GVariant*> results) mutable {
            State& s = state();
            const char* session = nullptr;
            if (results && *results && g_variant_lookup(*results, "session_handle", "&s", &session) && session)
              s.session = session;
            std::optional<std::set<std::string>> bound = results ? bound_in(*results) : std::nullopt;
            std::optional<std::set<std::string>> listed = results ? listed_in(*results) : std::nullopt;
            if (results && *results) g_variant_unref(*results);
            if (s.session.empty()) {
              return answered(std::move(waiters),
                              results ? platform::fail("The desktop portal made no shortcut session.")
                                      : platform::Status(platform::fail(results.error())),
                              std::nullopt);
            }
            if (!s.activated) {
              s.activated = g_dbus_connection_signal_subscribe(bus(), kName, kInterface, "Activated", kPath, nullptr,
                                                               G_DBUS_SIGNAL_FLAGS_NONE, on_signal, nullptr, nullptr);
              s.deactivated = g_dbus_connection_signal_subscribe(bus(), kName, kInterface, "Deactivated", kPath,
                                                                 nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal, nullptr,
                                                                 nullptr);
            }
            // Every shortcut listed, with a key or without: the desktop took the set here.
            bool all = listed.has_value();
            for (const auto& [accelerator, shortcut] : s.shortcuts) all = all && listed->count(accelerator);
            s.bound_on_creation = all && !s.shortcuts.empty();
            if (s.bound_on_creation) return answered(std::move(waiters), platform::ok(), bound);
            bind(std::move(waiters));
          },
          platform::portal::session_path(bus(), kSessionToken));
}

// A desktop that binds only when a session is made gets a new session for a changed set, once
// the old one is closed.
void reopen_session(std::vector<Waiter> waiters) {
  State& s = state();
  std::string old = std::move(s.session);
  s.session.clear();
  auto* held = new std::vector<Waiter>(std::move(waiters));
  g_dbus_connection_call(bus(), kName, old.c_str(), "org.freedesktop.portal.Session", "Close", nullptr, nullptr,
                         G_DBUS_CALL_FLAGS_NONE, 25000, nullptr,
                         [](GObject*, GAsyncResult* result, gpointer data) {
                           std::unique_ptr<std::vector<Waiter>> waiters(static_cast<std::vector<Waiter>*>(data));
                           if (GVariant* r = g_dbus_connection_call_finish(bus(), result, nullptr)) g_variant_unref(r);
                           // Nothing left to bind: no session is needed until there is.
                           if (state().shortcuts.empty()) return answered(std::move(*waiters), platform::ok(), std::set<std::string>{});
                           open_session(std::move(*waiters));
                         },
                         held);
}

// A portal that goes away takes our session with it; when it is back, the set is bound anew.
// The watch's first word only says whether the portal is there now: the request that starts it
// is on its way already, and where the portal is gone, it starts the portal (the bus activates
// it) or fails; a portal that appears while a request is out is the one that request reaches.
void watch_portal() {
  static bool watching = false;
  if (watching) return;
  watching = true;
  static bool seen = false, lost = false;
  g_bus_watch_name_on_connection(
      bus(), kName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer) {
        seen = true;
        if (!std::exchange(lost, false)) return;
        State& s = state();
        if (s.out) {
          s.returned_while_out = true;
          return;
        }
        if (!s.session.empty() || s.shortcuts.empty()) return;
        s.changed = true;
        schedule();
      },
      [](GDBusConnection*, const gchar*, gpointer) {
        lost = true;
        if (!std::exchange(seen, false)) return;
        State& s = state();
        s.session.clear();
        s.bound_on_creation = false;
        if (auto r = current().lock()) finish(r, platform::fail("The desktop portal went away before it answered."));
        if (auto late = s.settling) settled(late);  // what it made went with it
      },
      nullptr, nullptr);
}

gboolean send(gpointer) {
  State& s = state();
  s.idle = 0;
  if (s.out || (!s.changed && s.next.empty())) return G_SOURCE_REMOVE;
  s.out = true;
  s.changed = false;
  std::vector<Waiter> waiters = std::move(s.next);
  s.next.clear();
  if (s.session.empty() && s.shortcuts.empty()) {
    answered(std::move(waiters), platform::ok(), std::set<std::string>{});
  } else if (s.session.empty()) {
    open_session(std::move(waiters));
  } else if (s.bound_on_creation) {
    reopen_session(std::move(waiters));
  } else {
    bind(std::move(waiters));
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
      g_dbus_connection_call(bus(), kName, kPath, "org.freedesktop.DBus.Properties", "Get",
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
