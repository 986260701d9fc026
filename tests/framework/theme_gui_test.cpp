// The desktop theme from a stand-in desktop portal (python-dbusmock), and from GTK's settings
// when there is no portal.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <optional>

#include "framework/app.hpp"
#include "framework/theme.hpp"
#include "gui_support.hpp"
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

void gtk_prefers(bool dark, const char* theme_name) {
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, "gtk-theme-name", theme_name,
               nullptr);
}

TEST_F(DesktopTheme, ThePortalsColorSchemeDecidesAndNoPreferenceLeavesItToGtk) {
  Mock portal("org.freedesktop.portal.Desktop",
              {"org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings"});
  ASSERT_TRUE(portal.ok()) << portal.error();
  using T = framework::DesktopTheme;
  struct Case {
    const char* code;
    bool gtk_prefers_dark;
    const char* gtk_theme;
    T theme;
  } cases[] = {
      {"ret = dbus.UInt32(1)", false, "Adwaita", T::dark},
      {"ret = dbus.UInt32(1, variant_level=1)", false, "Adwaita", T::dark},  // older portals wrap twice
      {"ret = dbus.UInt32(2)", true, "Adwaita", T::light},                   // the portal's light wins over GTK
      // "No preference" (XFCE, MATE, Cinnamon, GNOME before a choice): GTK's own settings decide.
      {"ret = dbus.UInt32(0)", false, "Adwaita", T::light},
      {"ret = dbus.UInt32(0)", true, "Adwaita", T::dark},
      {"ret = dbus.UInt32(0)", false, "Adwaita-dark", T::dark},
      {"ret = dbus.UInt32(0, variant_level=1)", false, "Adwaita-dark", T::dark},
      // An answer that is no colour scheme is none.
      {"ret = dbus.String('dark')", false, "Adwaita-dark", T::dark},
      {"ret = dbus.String('dark')", false, "Adwaita", T::light},
  };
  for (auto& c : cases) {
    answer_with(c.code);
    gtk_prefers(c.gtk_prefers_dark, c.gtk_theme);
    EXPECT_EQ(framework::desktop_theme(), c.theme) << c.code << " with " << c.gtk_theme;
    std::optional<framework::DesktopTheme> async;
    framework::query_desktop_theme([&](framework::DesktopTheme t) { async = t; });
    ASSERT_TRUE(pump_until([&] { return async.has_value(); }));
    EXPECT_EQ(*async, c.theme) << c.code << " with " << c.gtk_theme;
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

void portal_says(unsigned scheme) {
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("av"));
  g_variant_builder_add(&args, "v", g_variant_new_string("org.freedesktop.appearance"));
  g_variant_builder_add(&args, "v", g_variant_new_string("color-scheme"));
  g_variant_builder_add(&args, "v", g_variant_new_variant(g_variant_new_uint32(scheme)));
  GVariant* r = call("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.DBus.Mock",
                     "EmitSignal",
                     g_variant_new("(sssav)", "org.freedesktop.portal.Settings", "SettingChanged", "ssv", &args));
  ASSERT_NE(r, nullptr);
  g_variant_unref(r);
}

// A window of the desktop's theme, and the page in it, follow the portal's scheme and GTK's own
// theme while the application runs; a window of a theme of its own keeps it.
TEST_F(DesktopTheme, WindowsAndTheirPagesFollowTheDesktopWhileRunning) {
  Mock portal("org.freedesktop.portal.Desktop",
              {"org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings"});
  ASSERT_TRUE(portal.ok()) << portal.error();
  answer_with("ret = dbus.UInt32(0)");
  gtk_prefers(false, "Adwaita");
  gui::run_app(gui::context(), [](framework::App& app) {
    int heard = 0;
    app.on_desktop_theme_changed([&] { ++heard; });
    framework::WindowOptions o;
    o.title = "themed";
    o.webview.url = "orvane-app://localhost/index.html";
    auto w = app.create_window("main", o);
    ASSERT_TRUE(w) << w.error();
    auto view = w->webview();
    ASSERT_TRUE(view);
    ASSERT_TRUE(gui::wait_for_value(*view, "document.readyState", "complete"));
    auto page_dark = [&] {
      auto r = gui::eval(*view, "matchMedia('(prefers-color-scheme: dark)').matches");
      return r && *r == true;
    };
    auto window_dark = [&] {
      auto t = w->theme();
      return t && *t == framework::Theme::dark;
    };
    ASSERT_TRUE(w->set_theme(framework::Theme::system));
    EXPECT_FALSE(window_dark());

    portal_says(1);
    ASSERT_TRUE(gui::spin_until([&] { return window_dark() && page_dark(); })) << "the portal's dark was not followed";
    EXPECT_EQ(heard, 1);
    portal_says(0);  // no preference: GTK's light theme again
    ASSERT_TRUE(gui::spin_until([&] { return !window_dark() && !page_dark(); }));
    g_object_set(gtk_settings_get_default(), "gtk-theme-name", "Adwaita-dark", nullptr);
    ASSERT_TRUE(gui::spin_until([&] { return window_dark(); })) << "GTK's dark theme was not followed";
    EXPECT_EQ(heard, 3);
    g_object_set(gtk_settings_get_default(), "gtk-theme-name", "Adwaita", nullptr);
    ASSERT_TRUE(gui::spin_until([&] { return !window_dark() && !page_dark(); }));

    // A theme of its own stays whatever the desktop does.
    ASSERT_TRUE(w->set_theme(framework::Theme::light));
    portal_says(1);
    ASSERT_TRUE(gui::spin_until([&] { return heard == 5; }));
    EXPECT_FALSE(window_dark());
    EXPECT_FALSE(page_dark());
  });
}

}  // namespace
