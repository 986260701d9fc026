#include "portal_shortcuts.hpp"

#include <gdk/gdk.h>
#include <gio/gio.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "framework/accelerator.hpp"
#include "platform/log.hpp"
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

guint answer_bound_ms() { return static_cast<guint>(platform::portal::answer_bound().count()); }

// One name for the session, run after run, so that a desktop that keeps shortcuts by it (KDE
// names its shortcut group after it) keeps what the person changed in its settings. So a session
// made after we stopped waiting is closed before the next one is asked for.
constexpr const char* kSessionToken = "mirevo_shortcuts";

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

class Request;
using RequestRef = std::shared_ptr<Request>;

// The application's one session with the portal, and the rounds that bind its set there. A round
// sends the set once and tells its waiters the answer; one is out at a time, and the changes made
// meanwhile go together in the next. The session's phases:
//   none      no session, nothing out;
//   creating  CreateSession out, or the old session closing before it;
//   binding   BindShortcuts out on the session;
//   bound     the session holds the set; nothing out;
//   settling  a CreateSession we stopped waiting for: what it may still make is closed before
//             another session takes its name, and the next round waits for that;
//   gone      the portal left the bus, and our session with it: when it is back, the set goes again.
class Session {
 public:
  void add(const std::string& accelerator, std::function<void(KeyState)> handler, ShortcutAnswer answered);
  platform::Status remove(const std::string& accelerator);
  bool has(const std::string& accelerator) const { return shortcuts_.count(accelerator) > 0; }

  // From the bus: a key of a session pressed or released; the portal's name taken or left.
  void key(const char* held, const char* id, bool pressed);
  void appeared();
  void vanished();

  // From a request: its answer within the bound (the results, its own reference, or why not), the
  // bound passing, its Close done, and what it made when it answered after the bound.
  void answered(const RequestRef& r, platform::Result<GVariant*> outcome);
  void unanswered(const RequestRef& r);
  void request_closed(const RequestRef& r, bool closed);
  void answered_late(const RequestRef& r, const std::string& made);

 private:
  enum class Phase { none, creating, binding, bound, settling, gone };
  // What the watch on the portal's name has said: its first word tells only whether it is there.
  enum class Presence { unknown, here, away };
  struct Round {
    std::vector<Waiter> waiters;
    bool portal_returned = false;  // while it was out: the set goes again should it make no session
  };
  struct Held {
    std::string path;
    bool set_on_creation = false;  // the desktop bound the set as it made the session
  };

  Round& due();
  void schedule();
  static gboolean send(gpointer);
  void create();
  void created(platform::Result<GVariant*> results);
  void bind();
  void remake();
  void end_round(const platform::Status& outcome, const std::optional<std::set<std::string>>& bound);
  void tell(std::vector<Waiter> waiters, const platform::Status& outcome,
            const std::optional<std::set<std::string>>& bound);
  GVariant* shortcut_list() const;
  RequestRef ask(const char* method, GVariant* args, const std::string& handle_token);
  void close_made(const std::string& session);
  void settled(RequestRef r);
  void stop_late();
  Phase without_session() const { return presence_ == Presence::away ? Phase::gone : Phase::none; }

  Phase phase_ = Phase::none;
  Presence presence_ = Presence::unknown;
  std::optional<Held> held_;  // binding, bound
  RequestRef request_;        // creating, binding: the request out; settling: the one we stopped waiting for
  guint late_timer_ = 0;      // settling: how long an answer may still come after a Close that found none
  std::map<std::string, Shortcut> shortcuts_;  // by accelerator text, which is also the id
  unsigned serial_ = 0;
  std::optional<Round> out_;   // the round out
  std::optional<Round> next_;  // a change made since, to go once nothing is out
  guint idle_ = 0;
  guint activated_ = 0, deactivated_ = 0;
};

Session& session() {
  static Session s;
  return s;
}

// One portal method that answers through a Request's Response signal, heard before the call goes
// so that an answer that comes at once is not missed. What it hears goes to the session; once it
// is forgotten, nothing more does.
class Request {
 public:
  static RequestRef send(const char* method, GVariant* args, const std::string& handle_token) {
    auto r = std::make_shared<Request>();
    r->path_ = platform::portal::request_path(bus(), handle_token);
    r->subscription_ = g_dbus_connection_signal_subscribe(bus(), kName, "org.freedesktop.portal.Request", "Response",
                                                          r->path_.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                          on_response, new RequestRef(r), drop_ref);
    r->timer_ = g_timeout_add_full(G_PRIORITY_DEFAULT, answer_bound_ms(), on_timeout, new RequestRef(r), drop_ref);
    g_dbus_connection_call(bus(), kName, kPath, kInterface, method, args, G_VARIANT_TYPE("(o)"),
                           G_DBUS_CALL_FLAGS_NONE, 25000, nullptr, on_called, new RequestRef(r));
    return r;
  }

  // Asks the portal to close it, which ends a question the desktop may still show; `closed`, where
  // given, hears whether it did.
  void close(std::function<void(bool closed)> closed = {}) const {
    platform::portal::close_request(bus(), path_, std::move(closed));
  }

  void forget() {
    if (subscription_) g_dbus_connection_signal_unsubscribe(bus(), std::exchange(subscription_, 0));
    stop_waiting();
  }

 private:
  static void drop_ref(gpointer data) { delete static_cast<RequestRef*>(data); }

  // Whether the answer was still waited for; it is not any more.
  bool stop_waiting() {
    if (!timer_) return false;
    g_source_remove(std::exchange(timer_, 0));
    return true;
  }

  static void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, gpointer data) {
    RequestRef r = *static_cast<RequestRef*>(data);
    std::uint32_t response = 2;
    GVariant* results = nullptr;
    g_variant_get(parameters, "(u@a{sv})", &response, &results);
    if (!r->stop_waiting()) {
      // After the wait: the session it made after all holds keys nobody hears, and its name.
      const char* made = nullptr;
      std::string path = response == 0 && results && g_variant_lookup(results, "session_handle", "&s", &made) && made
                             ? made
                             : "";
      if (results) g_variant_unref(results);
      return session().answered_late(r, path);
    }
    if (response == 0) return session().answered(r, results);
    if (results) g_variant_unref(results);
    if (response == 1)
      return session().answered(r, platform::fail("The person did not confirm the shortcuts the desktop asked about."));
    session().answered(r, platform::fail("The desktop portal could not bind the shortcuts."));
  }

  static gboolean on_timeout(gpointer data) {
    RequestRef r = *static_cast<RequestRef*>(data);
    r->timer_ = 0;  // this source is going
    session().unanswered(r);
    return G_SOURCE_REMOVE;
  }

  static void on_called(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<RequestRef> held(static_cast<RequestRef*>(data));
    const RequestRef& r = *held;
    GError* error = nullptr;
    GVariant* handle = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (handle) {
      g_variant_unref(handle);
      return;  // the answer comes as the Response
    }
    if (error) g_dbus_error_strip_remote_error(error);
    std::string why = error ? error->message : "no answer";
    g_clear_error(&error);
    if (!r->stop_waiting()) return session().answered_late(r, "");  // refused after the wait: it makes nothing
    session().answered(r, platform::fail("The desktop portal refused the shortcuts: " + why + "."));
  }

  std::string path_;
  guint subscription_ = 0;
  guint timer_ = 0;  // while the answer is waited for
};

void on_key(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant* parameters,
            gpointer) {
  const char* held = nullptr;
  const char* id = nullptr;
  g_variant_get_child(parameters, 0, "&o", &held);
  g_variant_get_child(parameters, 1, "&s", &id);
  if (held && id) session().key(held, id, std::string_view(signal) == "Activated");
}

// A portal that goes away takes our session with it; when it is back, the set is bound anew.
// Started with the first request, which is on its way already when the first word comes.
void watch_portal() {
  static const guint watch = g_bus_watch_name_on_connection(
      bus(), kName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer) { session().appeared(); },
      [](GDBusConnection*, const gchar*, gpointer) { session().vanished(); }, nullptr, nullptr);
  (void)watch;
}

constexpr const char* kLeftUnbound =
    "The desktop left this key combination without a key (one of its own shortcuts may hold it). Pick another "
    "combination, or give it a key in the desktop's shortcut settings.";

// The ids an answer lists, keys or not; none where it does not say. With `with_keys_only`, the ids
// it says are bound: one whose trigger is told as nothing has no key (KDE gives none to a
// combination one of its own shortcuts holds).
std::optional<std::set<std::string>> listed_in(GVariant* results, bool with_keys_only = false) {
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

std::optional<std::set<std::string>> bound_in(GVariant* results) { return listed_in(results, true); }

platform::Status status_of(const platform::Result<GVariant*>& results) {
  return results ? platform::ok() : platform::Status(platform::fail(results.error()));
}

void release(platform::Result<GVariant*>& results) {
  if (results && *results) g_variant_unref(*results);
}

// Changes.

void Session::add(const std::string& accelerator, std::function<void(KeyState)> handler, ShortcutAnswer answered) {
  if (auto parsed = parse_accelerator(accelerator); !parsed) return answered(platform::fail(parsed.error()));
  if (shortcuts_.count(accelerator))
    return answered(platform::fail("This key combination is already registered (as " + accelerator + ")."));
  const unsigned serial = ++serial_;
  shortcuts_[accelerator] = Shortcut{std::move(handler), false, serial};
  due().waiters.push_back(Waiter{accelerator, serial, std::move(answered)});
  schedule();
}

platform::Status Session::remove(const std::string& accelerator) {
  if (!shortcuts_.erase(accelerator)) return platform::fail("This key combination is not registered.");
  // The key is not ours to act on any more, whatever the desktop then says.
  due();
  schedule();
  return platform::ok();
}

Session::Round& Session::due() {
  if (!next_) next_.emplace();
  return *next_;
}

// On the next turn of the main loop, so that the changes made in this one go as one round; none
// goes while a round is out or a late request settles.
void Session::schedule() {
  if (idle_ || out_ || phase_ == Phase::settling) return;
  idle_ = g_idle_add(send, nullptr);
}

gboolean Session::send(gpointer) {
  Session& s = session();
  s.idle_ = 0;
  if (!s.next_) return G_SOURCE_REMOVE;
  s.out_ = std::exchange(s.next_, std::nullopt);
  if (s.held_) {
    s.held_->set_on_creation ? s.remake() : s.bind();
  } else if (s.shortcuts_.empty()) {
    s.end_round(platform::ok(), std::set<std::string>{});
  } else {
    s.create();
  }
  return G_SOURCE_REMOVE;
}

// Rounds.

RequestRef Session::ask(const char* method, GVariant* args, const std::string& handle_token) {
  watch_portal();
  return Request::send(method, args, handle_token);
}

// A session made with the set: KDE Plasma 5.27 binds the shortcuts given here and answers them
// (its BindShortcuts only opens its settings); a portal that binds with BindShortcuts is asked
// that next.
void Session::create() {
  phase_ = Phase::creating;
  std::string handle = platform::portal::handle_token();
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(handle.c_str()));
  g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(kSessionToken));
  g_variant_builder_add(&options, "{sv}", "shortcuts", shortcut_list());
  request_ = ask("CreateSession", g_variant_new("(a{sv})", &options), handle);
}

void Session::created(platform::Result<GVariant*> results) {
  const char* made = nullptr;
  std::string path =
      results && *results && g_variant_lookup(*results, "session_handle", "&s", &made) && made ? made : "";
  std::optional<std::set<std::string>> bound = results ? bound_in(*results) : std::nullopt;
  std::optional<std::set<std::string>> listed = results ? listed_in(*results) : std::nullopt;
  release(results);
  if (path.empty()) {
    phase_ = without_session();
    return end_round(results ? platform::fail("The desktop portal made no shortcut session.") : status_of(results),
                     std::nullopt);
  }
  if (!activated_) {
    activated_ = g_dbus_connection_signal_subscribe(bus(), kName, kInterface, "Activated", kPath, nullptr,
                                                    G_DBUS_SIGNAL_FLAGS_NONE, on_key, nullptr, nullptr);
    deactivated_ = g_dbus_connection_signal_subscribe(bus(), kName, kInterface, "Deactivated", kPath, nullptr,
                                                      G_DBUS_SIGNAL_FLAGS_NONE, on_key, nullptr, nullptr);
  }
  // Every shortcut listed, with a key or without: the desktop took the set here.
  bool all = listed.has_value() && !shortcuts_.empty();
  for (const auto& [accelerator, shortcut] : shortcuts_) all = all && listed->count(accelerator);
  held_ = Held{std::move(path), all};
  if (!all) return bind();
  phase_ = Phase::bound;
  end_round(platform::ok(), bound);
}

void Session::bind() {
  phase_ = Phase::binding;
  std::string handle = platform::portal::handle_token();
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(handle.c_str()));
  request_ = ask("BindShortcuts",
                 g_variant_new("(o@a(sa{sv})sa{sv})", held_->path.c_str(), shortcut_list(), "", &options), handle);
}

// A desktop that binds only when a session is made gets a new session for a changed set, once
// the old one is closed.
void Session::remake() {
  phase_ = Phase::creating;
  const std::string old = std::move(held_->path);
  held_.reset();
  g_dbus_connection_call(bus(), kName, old.c_str(), "org.freedesktop.portal.Session", "Close", nullptr, nullptr,
                         G_DBUS_CALL_FLAGS_NONE, 25000, nullptr,
                         [](GObject*, GAsyncResult* result, gpointer) {
                           if (GVariant* r = g_dbus_connection_call_finish(bus(), result, nullptr)) g_variant_unref(r);
                           Session& s = session();
                           if (!s.shortcuts_.empty()) return s.create();
                           // Nothing left to bind: no session is needed until there is.
                           s.phase_ = s.without_session();
                           s.end_round(platform::ok(), std::set<std::string>{});
                         },
                         nullptr);
}

void Session::answered(const RequestRef& r, platform::Result<GVariant*> outcome) {
  if (r != request_) return release(outcome);
  std::exchange(request_, nullptr)->forget();
  if (phase_ == Phase::creating) return created(std::move(outcome));
  std::optional<std::set<std::string>> bound = outcome ? bound_in(*outcome) : std::nullopt;
  release(outcome);
  phase_ = Phase::bound;
  end_round(status_of(outcome), bound);
}

// Ends the round out: its waiters hear their answers, and a change made meanwhile goes next.
void Session::end_round(const platform::Status& outcome, const std::optional<std::set<std::string>>& bound) {
  Round round = std::move(*out_);
  out_.reset();
  tell(std::move(round.waiters), outcome, bound);
  if (round.portal_returned && !held_ && !shortcuts_.empty()) due();
  if (next_) schedule();
}

// Tells each waiter its shortcut's answer; a refused shortcut is dropped. `bound` holds the ids
// the desktop says it bound, where it says.
void Session::tell(std::vector<Waiter> waiters, const platform::Status& outcome,
                   const std::optional<std::set<std::string>>& bound) {
  std::vector<std::pair<ShortcutAnswer, platform::Status>> answers;
  for (auto& w : waiters) {
    auto it = shortcuts_.find(w.accelerator);
    if (it == shortcuts_.end() || it->second.serial != w.serial) {
      answers.emplace_back(std::move(w.answered),
                           platform::fail("This key combination was released before the desktop answered."));
    } else if (!outcome) {
      shortcuts_.erase(it);
      answers.emplace_back(std::move(w.answered), outcome);
    } else if (bound && !bound->count(w.accelerator)) {
      shortcuts_.erase(it);
      answers.emplace_back(std::move(w.answered), platform::fail(kLeftUnbound));
    } else {
      answers.emplace_back(std::move(w.answered), platform::ok());
    }
  }
  if (waiters.empty() && !outcome) platform::log::line("global shortcuts", outcome.error());
  // Last: an answer may add or remove shortcuts itself.
  for (auto& [answered, status] : answers)
    if (answered) answered(status);
}

// The set as the portal takes it: ids (the accelerator texts), descriptions and triggers.
GVariant* Session::shortcut_list() const {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
  for (const auto& [accelerator, shortcut] : shortcuts_) {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "description", g_variant_new_string(("Mirevo: " + accelerator).c_str()));
    g_variant_builder_add(&props, "{sv}", "preferred_trigger", g_variant_new_string(trigger(accelerator).c_str()));
    g_variant_builder_add(&list, "(sa{sv})", accelerator.c_str(), &props);
  }
  return g_variant_builder_end(&list);
}

// A request left unanswered too long.

void Session::unanswered(const RequestRef& r) {
  if (r != request_) return;
  const platform::Status late = platform::fail("The desktop did not answer in time about the shortcuts.");
  if (phase_ == Phase::binding) {
    std::exchange(request_, nullptr)->forget();
    r->close();
    phase_ = Phase::bound;
    return end_round(late, std::nullopt);
  }
  // A session it may still make would hold the name the next one needs.
  phase_ = Phase::settling;
  r->close([r](bool closed) { session().request_closed(r, closed); });
  end_round(late, std::nullopt);
}

// Closed, it answers no more, but what it made may stand; not there yet, its answer still comes,
// for a while.
void Session::request_closed(const RequestRef& r, bool closed) {
  if (phase_ != Phase::settling || request_ != r) return;
  if (closed) return close_made(platform::portal::session_path(bus(), kSessionToken));
  late_timer_ = g_timeout_add(answer_bound_ms(), [](gpointer) {
    Session& s = session();
    s.late_timer_ = 0;  // this source is going
    s.close_made(platform::portal::session_path(bus(), kSessionToken));
    return G_SOURCE_REMOVE;
  }, nullptr);
}

void Session::answered_late(const RequestRef& r, const std::string& made) {
  if (phase_ != Phase::settling || request_ != r) return;
  close_made(made);
}

// Closes the session the request we stopped waiting for made (none: it made nothing), then
// settles it.
void Session::close_made(const std::string& made) {
  stop_late();
  if (made.empty()) return settled(request_);
  g_dbus_connection_call(bus(), kName, made.c_str(), "org.freedesktop.portal.Session", "Close", nullptr, nullptr,
                         G_DBUS_CALL_FLAGS_NONE, 25000, nullptr,
                         [](GObject*, GAsyncResult* result, gpointer data) {
                           std::unique_ptr<RequestRef> held(static_cast<RequestRef*>(data));
                           if (GVariant* v = g_dbus_connection_call_finish(bus(), result, nullptr)) g_variant_unref(v);
                           session().settled(*held);
                         },
                         new RequestRef(request_));
}

// The request we stopped waiting for is settled: the round that waited for its name goes.
void Session::settled(RequestRef r) {
  if (phase_ != Phase::settling || request_ != r) return;
  stop_late();
  request_.reset();
  phase_ = without_session();
  if (next_) schedule();
}

// Nothing more is heard of the request we stopped waiting for.
void Session::stop_late() {
  request_->forget();
  if (late_timer_) g_source_remove(std::exchange(late_timer_, 0));
}

// The bus.

void Session::key(const char* held, const char* id, bool pressed) {
  if (!held_ || held_->path != held) return;
  auto it = shortcuts_.find(id);
  if (it == shortcuts_.end()) return;
  if (pressed == it->second.down) return;  // repeats
  it->second.down = pressed;
  auto handler = it->second.handler;  // the handler may remove its own shortcut
  if (handler) handler(pressed ? KeyState::pressed : KeyState::released);
}

// Back after an absence. A round out reaches the portal that is back (it may be what started it).
void Session::appeared() {
  if (std::exchange(presence_, Presence::here) != Presence::away) return;
  if (out_) {
    out_->portal_returned = true;
    return;
  }
  if (phase_ == Phase::gone) phase_ = Phase::none;
  if (held_ || shortcuts_.empty()) return;
  due();
  schedule();
}

// Where the portal was there, our session went with it, and so did what a late request made; the
// request out is answered with a failure. Where the first word is that it is not there, the
// request out starts it (the bus activates it) or fails.
void Session::vanished() {
  if (std::exchange(presence_, Presence::away) != Presence::here) return;
  held_.reset();
  switch (phase_) {
    case Phase::settling:
      return settled(request_);
    case Phase::creating:
    case Phase::binding:
      if (!request_) return;  // the old session closing: the next one is asked for after
      std::exchange(request_, nullptr)->forget();
      phase_ = Phase::gone;
      return end_round(platform::fail("The desktop portal went away before it answered."), std::nullopt);
    case Phase::none:
    case Phase::bound:
    case Phase::gone:
      phase_ = Phase::gone;
  }
}

// Whether the portal offers GlobalShortcuts, asked once.
struct Offering {
  Offer offer = Offer::unknown;
  std::vector<std::function<void(bool)>> known;
};

Offering& offering() {
  static Offering o;
  return o;
}

void on_version(GObject* source, GAsyncResult* result, gpointer) {
  GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
  Offering& o = offering();
  o.offer = r ? Offer::yes : Offer::no;
  if (r) g_variant_unref(r);
  auto known = std::exchange(o.known, {});
  for (auto& then : known) then(o.offer == Offer::yes);
}

}  // namespace

Offer offered() {
  static const bool asked = [] {
    if (!bus()) {
      offering().offer = Offer::no;
    } else {
      g_dbus_connection_call(bus(), kName, kPath, "org.freedesktop.DBus.Properties", "Get",
                             g_variant_new("(ss)", kInterface, "version"), G_VARIANT_TYPE("(v)"),
                             G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, on_version, nullptr);
    }
    return true;
  }();
  (void)asked;
  return offering().offer;
}

void when_known(std::function<void(bool offered)> then) {
  if (Offer now = offered(); now != Offer::unknown) return then(now == Offer::yes);
  offering().known.push_back(std::move(then));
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
  session().add(accelerator, std::move(handler), std::move(answered));
}

platform::Status remove(const std::string& accelerator) { return session().remove(accelerator); }

bool has(const std::string& accelerator) { return session().has(accelerator); }

}  // namespace framework::portal_shortcuts
