#pragma once
// What a process's windows show, read as a screen reader reads them: the accessibility tree of
// its windows and of the pages in them, over the session's accessibility bus. A GUI test that
// drives a page with the keyboard waits here for the page to show what the next keys act on
// (a button shown, a field focused) instead of pausing for it.
//
// The tree is read with plain D-Bus calls on a connection of its own, answered whether or not
// the test runs a main loop. Header-only: a test that includes it links gio-2.0 and has atspi-2's
// include folder (for the role numbers).

#include <atspi/atspi-constants.h>
#include <gio/gio.h>
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace test_support::a11y {

struct Node {
  AtspiRole role = ATSPI_ROLE_INVALID;
  std::string name;
  std::string text;  // what a paragraph, a status line, an alert or a text field says
  int depth = 0;
  bool showing = false;
  bool focused = false;
  bool enabled = false;
  bool expanded = false;
};

namespace detail {

// The accessibility bus, connected once; null while it cannot be reached.
inline GDBusConnection* bus() {
  static GDBusConnection* connection = [] () -> GDBusConnection* {
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!session) return nullptr;
    GVariant* r = g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                              nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
                                              nullptr);
    if (!r) return nullptr;
    const char* address = nullptr;
    g_variant_get(r, "(&s)", &address);
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_variant_unref(r);
    return c;
  }();
  return connection;
}

inline GVariant* call(const std::string& dest, const std::string& path, const char* iface, const char* method,
                      GVariant* args, const char* reply) {
  return g_dbus_connection_call_sync(bus(), dest.c_str(), path.c_str(), iface, method, args, G_VARIANT_TYPE(reply),
                                     G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
}

using Ref = std::pair<std::string, std::string>;  // bus name, object path

inline std::vector<Ref> children(const Ref& of) {
  std::vector<Ref> out;
  if (GVariant* r = call(of.first, of.second, "org.a11y.atspi.Accessible", "GetChildren", nullptr, "(a(so))")) {
    GVariantIter* it = nullptr;
    g_variant_get(r, "(a(so))", &it);
    const char *name = nullptr, *path = nullptr;
    while (g_variant_iter_next(it, "(&s&o)", &name, &path)) out.emplace_back(name, path);
    g_variant_iter_free(it);
    g_variant_unref(r);
  }
  if (!out.empty()) return out;
  // A toolkit's container whose child lives in another process (the page's) lists no children
  // but gives each by its index.
  gint count = 0;
  if (GVariant* r = call(of.first, of.second, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.a11y.atspi.Accessible", "ChildCount"), "(v)")) {
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT32)) count = g_variant_get_int32(v);
    g_variant_unref(v);
    g_variant_unref(r);
  }
  for (gint i = 0; i < count && i < 1000; ++i) {
    GVariant* r = call(of.first, of.second, "org.a11y.atspi.Accessible", "GetChildAtIndex", g_variant_new("(i)", i),
                       "((so))");
    if (!r) continue;
    const char *name = nullptr, *path = nullptr;
    g_variant_get(r, "((&s&o))", &name, &path);
    out.emplace_back(name, path);
    g_variant_unref(r);
  }
  return out;
}

inline void walk(const Ref& at, int depth, std::vector<Node>& out) {
  if (depth > 60 || out.size() > 5000) return;
  Node n;
  n.depth = depth;
  if (GVariant* r = call(at.first, at.second, "org.a11y.atspi.Accessible", "GetRole", nullptr, "(u)")) {
    guint32 role = 0;
    g_variant_get(r, "(u)", &role);
    n.role = static_cast<AtspiRole>(role);
    g_variant_unref(r);
  }
  if (GVariant* r = call(at.first, at.second, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.a11y.atspi.Accessible", "Name"), "(v)")) {
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) n.name = g_variant_get_string(v, nullptr);
    g_variant_unref(v);
    g_variant_unref(r);
  }
  if (GVariant* r = call(at.first, at.second, "org.a11y.atspi.Accessible", "GetState", nullptr, "(au)")) {
    GVariantIter* it = nullptr;
    g_variant_get(r, "(au)", &it);
    std::vector<guint32> words;
    guint32 word = 0;
    while (g_variant_iter_next(it, "u", &word)) words.push_back(word);
    g_variant_iter_free(it);
    g_variant_unref(r);
    auto has = [&](AtspiStateType state) {
      const auto bit = static_cast<unsigned>(state);
      return bit / 32 < words.size() && ((words[bit / 32] >> (bit % 32)) & 1u);
    };
    n.showing = has(ATSPI_STATE_SHOWING);
    n.focused = has(ATSPI_STATE_FOCUSED);
    n.enabled = has(ATSPI_STATE_ENABLED);
    n.expanded = has(ATSPI_STATE_EXPANDED);
  }
  if (n.role == ATSPI_ROLE_PARAGRAPH || n.role == ATSPI_ROLE_STATUS_BAR || n.role == ATSPI_ROLE_NOTIFICATION ||
      n.role == ATSPI_ROLE_ENTRY) {
    if (GVariant* r = call(at.first, at.second, "org.a11y.atspi.Text", "GetText", g_variant_new("(ii)", 0, -1), "(s)")) {
      const char* text = nullptr;
      g_variant_get(r, "(&s)", &text);
      n.text = text;
      g_variant_unref(r);
    }
  }
  out.push_back(n);
  for (const auto& child : children(at)) walk(child, depth + 1, out);
}

// Whether `process` is `root` or runs below it (a program started through a wrapper).
inline bool descends_from(pid_t process, pid_t root) {
  for (int hops = 0; process > 1 && hops < 64; ++hops) {
    if (process == root) return true;
    std::ifstream stat("/proc/" + std::to_string(process) + "/stat");
    std::string line;
    std::getline(stat, line);
    // "pid (name) state ppid …": the name may hold spaces and parentheses.
    const auto close = line.rfind(')');
    if (close == std::string::npos) return false;
    char state = 0;
    int parent = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) != 2) return false;
    process = parent;
  }
  return false;
}

}  // namespace detail

// The nodes of the windows of `pid` (or of a process below it) in tree order, read afresh;
// empty while the process has not registered with the accessibility bus.
inline std::vector<Node> nodes(pid_t pid) {
  std::vector<Node> out;
  if (!detail::bus()) return out;
  for (const auto& app : detail::children({"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"})) {
    GVariant* r = detail::call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "GetConnectionUnixProcessID", g_variant_new("(s)", app.first.c_str()), "(u)");
    if (!r) continue;
    guint32 owner = 0;
    g_variant_get(r, "(u)", &owner);
    g_variant_unref(r);
    if (detail::descends_from(static_cast<pid_t>(owner), pid)) detail::walk(app, 0, out);
  }
  return out;
}

inline std::string role_name(AtspiRole role) {
  switch (role) {
    case ATSPI_ROLE_PUSH_BUTTON: return "button";
    case ATSPI_ROLE_ENTRY: return "entry";
    case ATSPI_ROLE_PASSWORD_TEXT: return "password";
    case ATSPI_ROLE_COMBO_BOX: return "combo box";
    case ATSPI_ROLE_HEADING: return "heading";
    case ATSPI_ROLE_PARAGRAPH: return "paragraph";
    case ATSPI_ROLE_DOCUMENT_WEB: return "document";
    case ATSPI_ROLE_FRAME: return "frame";
    case ATSPI_ROLE_APPLICATION: return "application";
    case ATSPI_ROLE_NOTIFICATION: return "alert";
    default: return "role " + std::to_string(static_cast<int>(role));
  }
}

// The tree as indented lines, for a failure's message.
inline std::string dump(const std::vector<Node>& tree) {
  std::string out;
  for (const auto& n : tree) {
    out += std::string(static_cast<std::size_t>(n.depth) * 2, ' ') + role_name(n.role) + " '" + n.name + "'";
    if (!n.text.empty()) out += " \"" + n.text + "\"";
    if (n.focused) out += " focused";
    if (!n.enabled) out += " disabled";
    if (n.expanded) out += " expanded";
    out += "\n";
  }
  return out;
}

// A node with this role and name that is on screen and can be used.
inline std::function<bool(const Node&)> shown(AtspiRole role, std::string name) {
  return [role, name = std::move(name)](const Node& n) {
    return n.role == role && n.name == name && n.showing && n.enabled;
  };
}

// The node with this role and name has the keyboard focus.
inline std::function<bool(const Node&)> focused(AtspiRole role, std::string name) {
  return [role, name = std::move(name)](const Node& n) {
    return n.role == role && n.name == name && n.focused;
  };
}

// The node with this role and name is open (a disclosure's summary, a list).
inline std::function<bool(const Node&)> expanded(AtspiRole role, std::string name) {
  return [role, name = std::move(name)](const Node& n) { return n.role == role && n.name == name && n.expanded; };
}

// Waits until some node of `pid` matches; `between` runs between two readings (a test whose
// servers answer on the main loop runs the loop there). The tree last read goes to `last`.
inline bool wait_for(pid_t pid, const std::function<bool(const Node&)>& match, std::chrono::milliseconds limit,
                     const std::function<void()>& between = {}, std::vector<Node>* last = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto tree = nodes(pid);
    bool found = false;
    for (const auto& n : tree) found = found || match(n);
    if (last) *last = std::move(tree);
    if (found) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (between) {
      between();
    } else {
      g_usleep(50 * 1000);
    }
  }
}

}  // namespace test_support::a11y
