#include "portal_shortcuts.hpp"

#include <gdk/gdk.h>
#include <gio/gio.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "framework/accelerator.hpp"

namespace framework::portal_shortcuts {
namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kInterface = "org.freedesktop.portal.GlobalShortcuts";
// The desktop may ask the person to confirm the keys.
constexpr int kAnswerSeconds = 120;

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
};

struct State {
  std::string session;  // the portal session's handle; empty until made
  std::map<std::string, Shortcut> shortcuts;  // by accelerator text, which is also the id
  unsigned activated = 0, deactivated = 0;
};

State& state() {
  static State s;
  return s;
}

struct Answer {
  GMainLoop* loop = nullptr;
  bool answered = false;
  std::uint32_t response = 2;
  GVariant* results = nullptr;
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                 gpointer data) {
  auto* a = static_cast<Answer*>(data);
  g_variant_get(parameters, "(u@a{sv})", &a->response, &a->results);
  a->answered = true;
  g_main_loop_quit(a->loop);
}

gboolean on_timeout(gpointer data) {
  g_main_loop_quit(static_cast<Answer*>(data)->loop);
  return G_SOURCE_REMOVE;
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

// Calls a portal method that answers through a request, and waits for the answer on a main
// context of its own (nothing else of the application runs meanwhile). The results, or why not.
platform::Result<GVariant*> request(const char* method, GVariant* args, const std::string& handle_token) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  Answer answer;
  answer.loop = g_main_loop_new(context, FALSE);
  std::string path = request_path(handle_token);
  guint subscription = g_dbus_connection_signal_subscribe(bus(), kPortal, "org.freedesktop.portal.Request", "Response",
                                                          path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_response,
                                                          &answer, nullptr);
  GError* error = nullptr;
  GVariant* handle = g_dbus_connection_call_sync(bus(), kPortal, kPath, kInterface, method, args, G_VARIANT_TYPE("(o)"),
                                                 G_DBUS_CALL_FLAGS_NONE, 25000, nullptr, &error);
  std::string failure;
  if (!handle) {
    if (error) g_dbus_error_strip_remote_error(error);
    failure = error ? error->message : "no answer";
    g_clear_error(&error);
  } else {
    g_variant_unref(handle);
    GSource* timer = g_timeout_source_new_seconds(kAnswerSeconds);
    g_source_set_callback(timer, on_timeout, &answer, nullptr);
    g_source_attach(timer, context);
    if (!answer.answered) g_main_loop_run(answer.loop);
    g_source_destroy(timer);
    g_source_unref(timer);
  }
  g_dbus_connection_signal_unsubscribe(bus(), subscription);
  g_main_loop_unref(answer.loop);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  if (!failure.empty()) return platform::fail("The desktop portal refused the shortcuts: " + failure + ".");
  if (!answer.answered) return platform::fail("The desktop did not answer in time about the shortcuts.");
  if (answer.response == 1) {
    if (answer.results) g_variant_unref(answer.results);
    return platform::fail("The person did not confirm the shortcuts the desktop asked about.");
  }
  if (answer.response != 0) {
    if (answer.results) g_variant_unref(answer.results);
    return platform::fail("The desktop portal could not bind the shortcuts.");
  }
  return answer.results;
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

platform::Status ensure_session() {
  State& s = state();
  if (!s.session.empty()) return {};
  std::string handle = token();
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(handle.c_str()));
  g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(token().c_str()));
  ORVANE_TRY(GVariant * results, request("CreateSession", g_variant_new("(a{sv})", &options), handle));
  const char* session = nullptr;
  if (results && g_variant_lookup(results, "session_handle", "&s", &session) && session) s.session = session;
  if (results) g_variant_unref(results);
  if (s.session.empty()) return platform::fail("The desktop portal made no shortcut session.");
  s.activated = g_dbus_connection_signal_subscribe(bus(), kPortal, kInterface, "Activated", kPath, nullptr,
                                                   G_DBUS_SIGNAL_FLAGS_NONE, on_signal, nullptr, nullptr);
  s.deactivated = g_dbus_connection_signal_subscribe(bus(), kPortal, kInterface, "Deactivated", kPath, nullptr,
                                                     G_DBUS_SIGNAL_FLAGS_NONE, on_signal, nullptr, nullptr);
  return {};
}

// Binds the whole set; the desktop keeps what it confirmed.
platform::Status bind_all(const std::map<std::string, Shortcut>& shortcuts) {
  ORVANE_CHECK(ensure_session());
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
  for (const auto& [accelerator, shortcut] : shortcuts) {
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
  ORVANE_TRY(GVariant * results,
             request("BindShortcuts", g_variant_new("(oa(sa{sv})sa{sv})", state().session.c_str(), &list, "", &options),
                     handle));
  if (results) g_variant_unref(results);
  return {};
}

}  // namespace

bool offered() {
  static const bool yes = [] {
    if (!bus()) return false;
    GVariant* r = g_dbus_connection_call_sync(bus(), kPortal, kPath, "org.freedesktop.DBus.Properties", "Get",
                                              g_variant_new("(ss)", kInterface, "version"), G_VARIANT_TYPE("(v)"),
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!r) return false;
    g_variant_unref(r);
    return true;
  }();
  return yes;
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

platform::Status add(const std::string& accelerator, std::function<void(KeyState)> handler) {
  ORVANE_TRY(Accelerator parsed, parse_accelerator(accelerator));
  (void)parsed;
  State& s = state();
  if (s.shortcuts.count(accelerator))
    return platform::fail("This key combination is already registered (as " + accelerator + ").");
  auto wanted = s.shortcuts;
  wanted[accelerator] = Shortcut{std::move(handler), false};
  ORVANE_CHECK(bind_all(wanted));
  s.shortcuts = std::move(wanted);
  return {};
}

platform::Status remove(const std::string& accelerator) {
  State& s = state();
  if (!s.shortcuts.count(accelerator)) return platform::fail("This key combination is not registered.");
  auto wanted = s.shortcuts;
  wanted.erase(accelerator);
  // Whatever the desktop says, the handler goes: the key is not ours to act on any more.
  auto bound = bind_all(wanted);
  s.shortcuts = std::move(wanted);
  return bound;
}

bool has(const std::string& accelerator) { return state().shortcuts.count(accelerator) > 0; }

}  // namespace framework::portal_shortcuts
