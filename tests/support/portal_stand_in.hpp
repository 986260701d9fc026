#pragma once
// The tests' desktop-portal stand-ins (tests/support/*_portal.py, python-dbusmock templates) from
// the test's side: start one, read what it counts, give its held answers.

#include <string>
#include <vector>

#include "support/gio_test_helpers.hpp"

namespace test_support {

inline constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";

// `stand_in` is the template's file name in tests/support; `parameters` its JSON parameters.
inline std::vector<std::string> portal_arguments(const std::string& stand_in, const std::string& parameters) {
  return {"--template", support_file(stand_in), "--parameters", parameters};
}

// A property of the stand-in's portal interface ("org.freedesktop.portal.GlobalShortcuts"); null
// when it cannot be read. The caller unrefs.
inline GVariant* portal_property(const std::string& interface, const std::string& name) {
  GVariant* r = call(kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
                     g_variant_new("(ss)", interface.c_str(), name.c_str()));
  if (!r) return nullptr;
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  g_variant_unref(r);
  return v;
}

// One of the counts the stand-in keeps ("Binds", "RequestsClosed"); 0 when it cannot be read.
inline unsigned portal_count(const std::string& interface, const std::string& name) {
  GVariant* v = portal_property(interface, name);
  if (!v) return 0;
  unsigned n = g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(v) : 0;
  g_variant_unref(v);
  return n;
}

// A method of the stand-in's mock interface ("Answer", "Press"); its reply, which the caller
// unrefs, or null.
inline GVariant* portal_mock_call(const char* method, GVariant* args = nullptr) {
  return call(kPortalName, kPortalPath, "org.freedesktop.DBus.Mock", method, args);
}

}  // namespace test_support
