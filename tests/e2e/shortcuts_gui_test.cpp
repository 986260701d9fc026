// The real application under Xvfb: the global shortcuts registered at start-up reach the
// running console.

#include <gtest/gtest.h>

#include "e2e/launch.hpp"
#include "support/console_server.hpp"
#include "support/gio_test_helpers.hpp"

namespace {

using namespace orvane_e2e;
using orvane_test::ConsoleServer;

TEST(Shortcuts, TheConsoleShortcutBringsTheHiddenConsoleBack) {
  // A desktop that shows tray icons: closing hides the console.
  test_support::Mock watcher("org.kde.StatusNotifierWatcher",
                             {"--template", test_support::support_file("status_notifier_watcher.py")});
  ASSERT_TRUE(watcher.ok()) << watcher.error();
  ConsoleServer server;
  ASSERT_TRUE(server.start());
  Home home;
  Process app({"--server", server.origin()}, home.env(), home.root / "stderr");
  ASSERT_TRUE(server.wait_for("/loaded", 20s)) << read_file(home.root / "stderr");
  auto id = find_window("Mirevo");
  ASSERT_TRUE(id);
  ASSERT_TRUE(request_close(*id));
  ASSERT_TRUE(wait_viewable(*id, false)) << "closing hides the console";

  run_capture("xdotool key ctrl+shift+o");
  EXPECT_TRUE(wait_viewable(*id, true)) << read_file(home.root / "stderr");
  EXPECT_EQ(read_file(home.root / "stderr").find("Cannot bind"), std::string::npos) << read_file(home.root / "stderr");
  EXPECT_TRUE(app.running());
}

}  // namespace
