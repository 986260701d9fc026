// Window state across a restart: the test runs itself twice as a small application, once to
// place its windows and quit, once to see them come back.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "support/gio_test_helpers.hpp"
#include "window_state_gtk.hpp"

using namespace test_support;
namespace fs = std::filesystem;

namespace {

GtkWindow* window_for(const std::shared_ptr<framework::WindowStateStore>& store, const std::string& label) {
  GtkWindow* w = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(w, label.c_str());
  gtk_window_set_default_size(w, 300, 200);
  framework::attach_window_state(store, label, w);
  return w;
}

bool at(GtkWindow* w, int x, int y, int width, int height) {
  int gx = 0, gy = 0, gw = 0, gh = 0;
  gtk_window_get_position(w, &gx, &gy);
  gtk_window_get_size(w, &gw, &gh);
  return gx == x && gy == y && gw == width && gh == height;
}

// The "application": ORVANE_WINDOW_STATE_PHASE says whether it places or checks its windows.
TEST(WindowStateApp, Run) {
  const char* phase = getenv("ORVANE_WINDOW_STATE_PHASE");
  if (!phase) GTEST_SKIP() << "run by WindowState.SurvivesARestart";
  gtk_init(nullptr, nullptr);
  auto store = std::make_shared<framework::WindowStateStore>();
  GtkWindow* main = window_for(store, "main");
  GtkWindow* glimmet = window_for(store, "glimmet");
  if (std::string(phase) == "place") {
    gtk_widget_show(GTK_WIDGET(main));
    gtk_widget_show(GTK_WIDGET(glimmet));
    gtk_window_move(main, 150, 120);
    gtk_window_resize(main, 640, 420);
    gtk_window_move(glimmet, 700, 500);
    ASSERT_TRUE(pump_until([&] { return at(main, 150, 120, 640, 420); }));
    gtk_window_set_decorated(main, FALSE);
    pump_for(100);
    // Quitting hides the windows.
    gtk_widget_hide(GTK_WIDGET(main));
    gtk_widget_hide(GTK_WIDGET(glimmet));
  } else {
    gtk_widget_show(GTK_WIDGET(main));
    gtk_widget_show(GTK_WIDGET(glimmet));
    EXPECT_TRUE(pump_until([&] { return at(main, 150, 120, 640, 420); }));
    EXPECT_FALSE(gtk_window_get_decorated(main));
    int w = 0, h = 0;
    gtk_window_get_size(glimmet, &w, &h);
    EXPECT_EQ(w, 300);  // not kept: its default size
    EXPECT_EQ(h, 200);
  }
  gtk_widget_destroy(GTK_WIDGET(main));
  gtk_widget_destroy(GTK_WIDGET(glimmet));
}

int run_phase(const char* phase) {
  std::string cmd = std::string("ORVANE_WINDOW_STATE_PHASE=") + phase + " '" + fs::read_symlink("/proc/self/exe").string() +
                    "' --gtest_filter=WindowStateApp.Run >" + fs::path(getenv("HOME")).string() + "/" + phase + ".log 2>&1";
  return system(cmd.c_str());
}

TEST(WindowState, SurvivesARestart) {
  fs::path file = framework::WindowStateStore::default_path();
  EXPECT_EQ(file, fs::path(getenv("XDG_CONFIG_HOME")) / "app.mirevo.desktop" / ".window-state.json");
  fs::remove(file);
  ASSERT_EQ(run_phase("place"), 0);
  ASSERT_TRUE(fs::exists(file));
  framework::WindowStateStore saved;
  auto main = saved.get("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(*main, (framework::WindowGeometry{150, 120, 640, 420, false, false, false}));
  EXPECT_FALSE(saved.get("glimmet"));
  ASSERT_EQ(run_phase("check"), 0) << "see check.log in the test's HOME";
}

TEST(WindowState, StoreKeepsEveryFieldAndSkipsTheExcludedWindows) {
  fs::path file = fs::path(getenv("HOME")) / "ws" / ".window-state.json";
  {
    framework::WindowStateStore store(file);
    store.put("main", {10, 20, 800, 600, true, true, false});
    store.put("screen-overlay", {0, 0, 1920, 1080, false, false, true});
    store.put("quick-ask", {1, 1, 10, 10});
    store.put("quick-ask-2f1c8c1e-0d7e-4a84-9c1a-0f2a3b4c5d6e", {1, 1, 10, 10});
    store.put("glimmet", {1, 1, 10, 10});
    ASSERT_TRUE(store.save());
  }
  framework::WindowStateStore again(file);
  EXPECT_EQ(again.get("main"), (framework::WindowGeometry{10, 20, 800, 600, true, true, false}));
  EXPECT_EQ(again.get("screen-overlay"), (framework::WindowGeometry{0, 0, 1920, 1080, false, false, true}));
  for (auto label : {"quick-ask", "quick-ask-2f1c8c1e-0d7e-4a84-9c1a-0f2a3b4c5d6e", "glimmet"})
    EXPECT_FALSE(again.get(label)) << label;
  EXPECT_TRUE(framework::window_state_kept_for("quick-asker"));

  // A broken file gives an empty store, and the next save replaces it.
  std::ofstream(file) << "{not json";
  framework::WindowStateStore broken(file);
  EXPECT_FALSE(broken.get("main"));
  broken.put("main", {1, 2, 3, 4});
  ASSERT_TRUE(broken.save());
  EXPECT_TRUE(framework::WindowStateStore(file).get("main"));
}

}  // namespace
