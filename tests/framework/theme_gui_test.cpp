// The desktop theme from a stand-in desktop portal (python-dbusmock), and from GTK's settings
// when there is no portal.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <optional>

#include "framework/theme.hpp"
#include "support/gio_test_helpers.hpp"

using namespace test_support;

namespace {

class DesktopTheme : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gtk_init(nullptr, nullptr); }
};

void answer_with(const std::string& code) {
  GVariant* r = call("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.DBus.Mock",
                     "AddMethod",
                     g_variant_new("(sssss)", "org.freedesktop.portal.Settings", "Read", "ss", "v", code.c_str()));
  ASSERT_NE(r, nullptr);
  g_variant_unref(r);
}

TEST_F(DesktopTheme, ThePortalsColorSchemeDecides) {
  Mock portal("org.freedesktop.portal.Desktop",
              {"org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings"});
  ASSERT_TRUE(portal.ok()) << portal.error();
  // GTK would say dark: the portal's answer wins over it.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  struct Case {
    const char* code;
    framework::DesktopTheme theme;
  } cases[] = {
      {"ret = dbus.UInt32(1)", framework::DesktopTheme::dark},
      {"ret = dbus.UInt32(1, variant_level=1)", framework::DesktopTheme::dark},  // older portals wrap twice
      {"ret = dbus.UInt32(0)", framework::DesktopTheme::light},                  // no preference
      {"ret = dbus.UInt32(2)", framework::DesktopTheme::light},
  };
  for (auto& c : cases) {
    answer_with(c.code);
    EXPECT_EQ(framework::desktop_theme(), c.theme) << c.code;
    std::optional<framework::DesktopTheme> async;
    framework::query_desktop_theme([&](framework::DesktopTheme t) { async = t; });
    ASSERT_TRUE(pump_until([&] { return async.has_value(); }));
    EXPECT_EQ(*async, c.theme) << c.code;
  }
}

TEST_F(DesktopTheme, WithoutThePortalGtkSettingsDecide) {
  for (bool dark : {true, false}) {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, "gtk-theme-name", "Adwaita",
                 nullptr);
    auto want = dark ? framework::DesktopTheme::dark : framework::DesktopTheme::light;
    EXPECT_EQ(framework::desktop_theme(), want);
    std::optional<framework::DesktopTheme> async;
    framework::query_desktop_theme([&](framework::DesktopTheme t) { async = t; });
    ASSERT_TRUE(pump_until([&] { return async.has_value(); }));
    EXPECT_EQ(*async, want);
  }
  g_object_set(gtk_settings_get_default(), "gtk-theme-name", "Adwaita-dark", nullptr);
  EXPECT_EQ(framework::desktop_theme(), framework::DesktopTheme::dark);
}

}  // namespace
