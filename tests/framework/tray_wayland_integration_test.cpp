// The tray icon on a Wayland desktop: where no status-notifier watcher runs nothing could show it
// (the indicator library's fallback is an X11 status icon), so nothing is made and GTK has
// nothing to complain of; the icon registers once a watcher comes, and goes quietly with it.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "framework/menu.hpp"
#include "framework/tray.hpp"
#include "support/captured_stderr.hpp"
#include "support/desktop_session.hpp"
#include "support/gio_test_helpers.hpp"

using namespace test_support;

namespace {

TEST(WaylandTray, NothingIsMadeUntilAWatcherRunsAndNothingIsLeftWhenItGoes) {
  DesktopSession desktop;
  std::string why = desktop.start_sway();
  if (!why.empty()) GTEST_SKIP() << "no headless sway here: " << why;
  ::setenv("GDK_BACKEND", "wayland", 1);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "GTK cannot open the Wayland display";
  ASSERT_FALSE(has_owner("org.kde.StatusNotifierWatcher"));

  CapturedStderr err;
  framework::Menu menu;
  auto tray = framework::Tray::create({"tray", menu, "Mirevo", std::nullopt, {}});
  ASSERT_TRUE(tray) << tray.error();
  pump_for(1500);  // longer than the library waits before it makes its fallback
  {
    auto watcher = std::make_unique<Mock>("org.kde.StatusNotifierWatcher",
                                          std::vector<std::string>{"--template", support_file("status_notifier_watcher.py")});
    ASSERT_TRUE(watcher->ok()) << watcher->error();
    EXPECT_TRUE(pump_until([] { return !first_registered_item().empty(); }, 10000))
        << "the icon registers with the watcher that came";
  }
  ASSERT_TRUE(pump_until([] { return !has_owner("org.kde.StatusNotifierWatcher"); }, 10000));
  pump_for(1500);
  framework::Tray::remove("tray");
  pump_for(100);
  EXPECT_EQ(err.text().find("CRITICAL"), std::string::npos) << err.text();
}

}  // namespace
