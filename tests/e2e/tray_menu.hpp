#pragma once
// The running application's tray menu as a desktop reads it from the stand-in status-notifier
// watcher's item over the session bus, and a click on one of its items (dbusmenu "Event"), as a
// desktop's tray sends it.

#include <string>

#include "support/dbusmenu_node.hpp"
#include "support/gio_test_helpers.hpp"

namespace orvane_e2e {

// The object path of the item's menu; empty while no item (or no menu) is registered.
inline std::string tray_menu_path() {
  std::string item = test_support::first_registered_item();
  if (item.empty() || item.front() != '/') return {};
  GVariant* r = test_support::call(test_support::owner_of("app.mirevo.desktop"), item,
                                   "org.freedesktop.DBus.Properties", "Get",
                                   g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
  if (!r) return {};
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  std::string path = g_variant_get_string(v, nullptr);
  g_variant_unref(v);
  g_variant_unref(r);
  return path;
}

// The whole menu, once the item registered within `wait_ms`; empty otherwise.
inline test_support::MenuNode tray_layout(int wait_ms = 10000) {
  std::string path;
  test_support::pump_until([&] { return !(path = tray_menu_path()).empty(); }, wait_ms);
  if (path.empty()) return {};
  GVariant* r = test_support::call(test_support::owner_of("app.mirevo.desktop"), path, "com.canonical.dbusmenu",
                                   "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  if (!r) return {};
  guint32 revision = 0;
  GVariant* root = nullptr;
  g_variant_get(r, "(u@(ia{sv}av))", &revision, &root);
  auto node = test_support::read_menu_node(root);
  g_variant_unref(root);
  g_variant_unref(r);
  return node;
}

// Chooses the item with that label (in any submenu); false when there is none.
inline bool click_tray(const std::string& label, int wait_ms = 10000) {
  auto menu = tray_layout(wait_ms);
  const auto* item = test_support::find_label(menu, label);
  if (!item) return false;
  GVariant* r = test_support::call(test_support::owner_of("app.mirevo.desktop"), tray_menu_path(),
                                   "com.canonical.dbusmenu", "Event",
                                   g_variant_new("(isvu)", item->id, "clicked", g_variant_new_int32(0), 0u));
  if (r) g_variant_unref(r);
  return true;
}

}  // namespace orvane_e2e
