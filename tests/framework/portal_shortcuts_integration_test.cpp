// Global shortcuts in a Wayland session whose desktop portal offers GlobalShortcuts (KDE Plasma):
// they are bound through the portal, heard everywhere, pressed and released; a shortcut taken
// back is bound no more; the person's refusal to confirm them is said. The portal is a stand-in
// (tests/support/global_shortcuts_portal.py): the real one needs a whole Plasma session.

#include <gtest/gtest.h>

#include <vector>

#include "framework/shortcuts.hpp"
#include "support/gio_test_helpers.hpp"

using namespace test_support;

namespace {

std::vector<std::string> bound() {
  GVariant* r = call("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.DBus.Properties",
                     "Get", g_variant_new("(ss)", "org.freedesktop.portal.GlobalShortcuts", "Bound"));
  std::vector<std::string> out;
  if (!r) return out;
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  for (gsize i = 0; i < g_variant_n_children(v); ++i) {
    GVariant* s = g_variant_get_child_value(v, i);
    out.emplace_back(g_variant_get_string(s, nullptr));
    g_variant_unref(s);
  }
  g_variant_unref(v);
  g_variant_unref(r);
  return out;
}

void press(const char* method, const std::string& id) {
  GVariant* r = call("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.DBus.Mock",
                     method, g_variant_new("(s)", id.c_str()));
  if (r) g_variant_unref(r);
}

TEST(PortalShortcuts, BoundThroughThePortalHeardEverywhereAndTakenBack) {
  ::setenv("XDG_SESSION_TYPE", "wayland", 1);
  std::vector<framework::KeyState> heard;
  {
    Mock portal("org.freedesktop.portal.Desktop",
                std::vector<std::string>{"--template", support_file("global_shortcuts_portal.py")});
    ASSERT_TRUE(portal.ok()) << portal.error();
    EXPECT_EQ(framework::shortcut_reach(), framework::ShortcutReach::desktop);

    ASSERT_TRUE(framework::register_global_shortcut("CmdOrCtrl+Shift+O", [](framework::KeyState) {}));
    ASSERT_TRUE(framework::register_global_shortcut("Alt+Space", [&](framework::KeyState k) { heard.push_back(k); }));
    EXPECT_EQ(bound(), (std::vector<std::string>{"Alt+Space=ALT+space", "CmdOrCtrl+Shift+O=CTRL+SHIFT+o"}));
    EXPECT_TRUE(framework::global_shortcut_registered("Alt+Space"));
    auto twice = framework::register_global_shortcut("Alt+Space", [](framework::KeyState) {});
    ASSERT_FALSE(twice);
    EXPECT_TRUE(framework::shortcut_taken(twice.error()));

    press("Press", "Alt+Space");
    press("Release", "Alt+Space");
    ASSERT_TRUE(pump_until([&] { return heard.size() == 2; }));
    EXPECT_EQ(heard, (std::vector<framework::KeyState>{framework::KeyState::pressed, framework::KeyState::released}));

    ASSERT_TRUE(framework::unregister_global_shortcut("Alt+Space"));
    EXPECT_EQ(bound(), (std::vector<std::string>{"CmdOrCtrl+Shift+O=CTRL+SHIFT+o"}));
    EXPECT_FALSE(framework::global_shortcut_registered("Alt+Space"));
    press("Press", "Alt+Space");
    pump_for(200);
    EXPECT_EQ(heard.size(), 2u) << "a shortcut taken back is heard no more";
  }
  ASSERT_TRUE(pump_until([] { return !has_owner("org.freedesktop.portal.Desktop"); }, 10000));

  // The desktop asked the person, who did not confirm: said, and nothing registered.
  Mock refusing("org.freedesktop.portal.Desktop",
                std::vector<std::string>{"--template", support_file("global_shortcuts_portal.py"), "--parameters",
                                         R"({"refuse": true})"});
  ASSERT_TRUE(refusing.ok()) << refusing.error();
  auto refused = framework::register_global_shortcut("Alt+Q", [](framework::KeyState) {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The person did not confirm the shortcuts the desktop asked about.");
  EXPECT_FALSE(framework::shortcut_taken(refused.error()));
  EXPECT_FALSE(framework::global_shortcut_registered("Alt+Q"));
}

}  // namespace
