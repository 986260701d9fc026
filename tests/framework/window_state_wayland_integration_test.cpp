// Window state on Wayland desktops, as a client of headless weston (floating, where GTK answers
// the offset of its shadow for a place) and sway (tiling, which calls tiled windows maximised):
// the place saved before stays, and a window that shares the screen is not kept as maximised.
// The window runs in a child process of its own, on the compositor's display.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>

#include "support/desktop_session.hpp"
#include "support/gio_test_helpers.hpp"
#include "window_state_gtk.hpp"

using namespace test_support;
namespace fs = std::filesystem;

namespace {

// The child: shows the kept window (and, with ORVANE_WINDOW_STATE_SECOND, one more beside it),
// waits for the compositor to size it, and quits.
TEST(WindowStateOnWayland, Child) {
  if (!getenv("ORVANE_WINDOW_STATE_CHILD")) GTEST_SKIP() << "run by the tests below";
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  auto store = std::make_shared<framework::WindowStateStore>();
  GtkWindow* main = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_default_size(main, 300, 200);
  framework::attach_window_state(store, "main", main);
  gtk_widget_show(GTK_WIDGET(main));
  GtkWindow* other = nullptr;
  if (getenv("ORVANE_WINDOW_STATE_SECOND")) {
    other = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_widget_show(GTK_WIDGET(other));
  }
  // Configured by the compositor (beside the other window, once that one shows), then put away.
  int configured = 0;
  g_signal_connect(main, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer n) -> gboolean {
                     ++*static_cast<int*>(n);
                     return FALSE;
                   }),
                   &configured);
  ASSERT_TRUE(pump_until([&] {
    int w = 0, h = 0;
    gtk_window_get_size(main, &w, &h);
    return configured > 0 && gtk_widget_get_mapped(GTK_WIDGET(main)) && (!other || w < 640);
  }, 20000));
  gtk_widget_hide(GTK_WIDGET(main));
  gtk_widget_destroy(GTK_WIDGET(main));
  if (other) gtk_widget_destroy(GTK_WIDGET(other));
}

std::optional<framework::WindowGeometry> run_child(bool second) {
  framework::WindowStateStore seeded;
  seeded.put("main", framework::WindowGeometry{150, 120, 640, 420, false, true, false});
  if (!seeded.save()) return std::nullopt;
  std::string cmd = std::string("ORVANE_WINDOW_STATE_CHILD=1 GDK_BACKEND=wayland ") +
                    (second ? "ORVANE_WINDOW_STATE_SECOND=1 " : "") + "'" +
                    fs::read_symlink("/proc/self/exe").string() + "' --gtest_filter=WindowStateOnWayland.Child >" +
                    (fs::path(getenv("HOME")) / "child.log").string() + " 2>&1";
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  return framework::WindowStateStore().get("main");
}

TEST(WindowStateOnWayland, OnAFloatingDesktopThePlaceSavedBeforeStays) {
  DesktopSession desktop;
  if (auto why = desktop.start_weston(); !why.empty()) GTEST_SKIP() << "no headless weston here: " << why;
  auto saved = run_child(false);
  ASSERT_TRUE(saved) << "see child.log in the test's HOME";
  EXPECT_EQ(saved->x, 150);
  EXPECT_EQ(saved->y, 120);
  EXPECT_EQ(saved->width, 640);
  EXPECT_EQ(saved->height, 420);
  EXPECT_FALSE(saved->maximized);
}

TEST(WindowStateOnWayland, ATiledWindowThatSharesTheScreenIsNotKeptMaximised) {
  DesktopSession desktop;
  if (auto why = desktop.start_sway(); !why.empty()) GTEST_SKIP() << "no headless sway here: " << why;
  auto saved = run_child(true);
  ASSERT_TRUE(saved) << "see child.log in the test's HOME";
  EXPECT_FALSE(saved->maximized) << "a window beside another was kept as maximised";
  EXPECT_EQ(saved->x, 150);
  EXPECT_EQ(saved->y, 120);
  EXPECT_NE(saved->width, 640) << "the tiled size was not recorded";
}

}  // namespace
