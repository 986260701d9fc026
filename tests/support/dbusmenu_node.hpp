#pragma once
// One item of a dbusmenu layout as a desktop reads it over the bus, with its children.

#include <gio/gio.h>

#include <string>
#include <vector>

#include "support/gio_test_helpers.hpp"

namespace test_support {

struct MenuNode {
  int id = 0;
  std::string label;
  std::string toggle_type;
  int toggle_state = -1;
  bool enabled = true;
  std::string type;
  std::string shortcut;  // first key combination, joined by "+"
  std::vector<MenuNode> children;
};

// From one "(ia{sv}av)" layout value.
inline MenuNode read_menu_node(GVariant* v) {
  MenuNode n;
  GVariant* props = nullptr;
  GVariant* kids = nullptr;
  g_variant_get(v, "(i@a{sv}@av)", &n.id, &props, &kids);
  const char* s = nullptr;
  if (g_variant_lookup(props, "label", "&s", &s)) n.label = s;
  if (g_variant_lookup(props, "toggle-type", "&s", &s)) n.toggle_type = s;
  if (g_variant_lookup(props, "type", "&s", &s)) n.type = s;
  gint32 state = 0;
  if (g_variant_lookup(props, "toggle-state", "i", &state)) n.toggle_state = state;
  gboolean enabled = TRUE;
  if (g_variant_lookup(props, "enabled", "b", &enabled)) n.enabled = enabled;
  if (GVariant* sc = g_variant_lookup_value(props, "shortcut", G_VARIANT_TYPE("aas"))) {
    if (g_variant_n_children(sc) > 0) {
      GVariant* first = g_variant_get_child_value(sc, 0);
      gsize len = 0;
      const gchar** keys = g_variant_get_strv(first, &len);
      for (gsize i = 0; i < len; ++i) n.shortcut += (i ? "+" : "") + std::string(keys[i]);
      g_free(keys);
      g_variant_unref(first);
    }
    g_variant_unref(sc);
  }
  GVariantIter it;
  g_variant_iter_init(&it, kids);
  GVariant* child = nullptr;
  while (g_variant_iter_next(&it, "v", &child)) {
    n.children.push_back(read_menu_node(child));
    g_variant_unref(child);
  }
  g_variant_unref(props);
  g_variant_unref(kids);
  return n;
}

// The first item with that label, depth first.
inline const MenuNode* find_label(const MenuNode& n, const std::string& label) {
  if (n.label == label) return &n;
  for (const auto& c : n.children)
    if (const auto* f = find_label(c, label)) return f;
  return nullptr;
}

// The whole layout of the menu at `menu_path` of our own connection's tray item.
inline MenuNode read_layout(const std::string& menu_path) {
  GVariant* r = call(g_dbus_connection_get_unique_name(session_bus()), menu_path, "com.canonical.dbusmenu",
                     "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  if (!r) return {};
  guint32 revision = 0;
  GVariant* root = nullptr;
  g_variant_get(r, "(u@(ia{sv}av))", &revision, &root);
  MenuNode n = read_menu_node(root);
  g_variant_unref(root);
  g_variant_unref(r);
  return n;
}

}  // namespace test_support
