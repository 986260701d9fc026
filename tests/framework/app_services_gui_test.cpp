// The desktop services wired to the application: window state of the windows it makes, menus
// popped up over its windows, and the deep links of its first and later launches.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "framework/deep_link.hpp"
#include "framework/menu.hpp"
#include "framework/window_state.hpp"
#include "gui_support.hpp"

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool at(const framework::Window& w, int x, int y, int width, int height) {
  auto pos = w.position();
  auto size = w.inner_size();
  return pos && size && *pos == std::pair{x, y} && *size == std::pair{width, height};
}

TEST(AppServices, WindowsOfTheAppKeepTheirState) {
  auto ctx = gui::context();
  gui::run_app(ctx, [](framework::App& app) {
    auto dir = app.paths().config_dir();
    ASSERT_TRUE(dir);
    fs::create_directories(*dir);
    std::ofstream(*dir / ".window-state.json")
        << R"({"main": {"width": 700, "height": 500, "x": 40, "y": 30, "maximized": false, "decorations": true,
                        "fullscreen": false},
               "glimmet": {"width": 700, "height": 500, "x": 40, "y": 30}})";
    ASSERT_TRUE(framework::register_window_state(app));

    auto main = app.create_window("main", {});
    framework::WindowOptions small;
    small.width = small.height = 200;
    auto glimmet = app.create_window("glimmet", small);
    ASSERT_TRUE(main && glimmet);
    EXPECT_TRUE(gui::spin_until([&] { return at(*main, 40, 30, 700, 500); }, 5));
    EXPECT_EQ(glimmet->inner_size(), (platform::Result<std::pair<int, int>>(std::pair{200, 200})));

    ASSERT_TRUE(main->set_position(90, 80));
    ASSERT_TRUE(gui::spin_until([&] { return at(*main, 90, 80, 700, 500); }, 5));
    gui::spin_for(0.3);  // the window system tells the window where it now is
    ASSERT_TRUE(main->hide());
    framework::WindowStateStore saved(*dir / ".window-state.json");
    EXPECT_EQ(saved.get("main"), (framework::WindowGeometry{90, 80, 700, 500, false, true, false}));
    EXPECT_FALSE(saved.get("glimmet"));
  });
}

TEST(AppServices, AMenuPopsUpOverAWindow) {
  gui::run_app(gui::context(), [](framework::App& app) {
    auto w = app.create_window("main", {});
    ASSERT_TRUE(w);
    auto item = framework::MenuItem::item("open-console", "Mở Mirevo");
    ASSERT_TRUE(item);
    framework::Menu menu;
    menu.add(*item);
    ASSERT_TRUE(menu.popup_at_pointer(*w));
    EXPECT_TRUE(gui::spin_until([] {
      bool shown = false;
      GList* all = gtk_window_list_toplevels();
      for (GList* l = all; l; l = l->next)
        if (gtk_window_get_window_type(GTK_WINDOW(l->data)) == GTK_WINDOW_POPUP &&
            gtk_widget_get_visible(GTK_WIDGET(l->data)) && GTK_IS_MENU(gtk_bin_get_child(GTK_BIN(l->data))))
          shown = true;
      g_list_free(all);
      return shown;
    }, 5));
    ASSERT_TRUE(w->destroy());
    EXPECT_FALSE(menu.popup_at_pointer(*w));
  });
}

// The application of the test below, run as its own process. ORVANE_DEEP_LINK_OUT names the
// files it writes. Its first launch records its launch links, says it is ready, records the links
// handed on from a later launch and quits; a later launch only hands its arguments on.
TEST(AppServicesInstance, Run) {
  const char* out = getenv("ORVANE_DEEP_LINK_OUT");
  if (!out) GTEST_SKIP() << "run by AppServices.LinksOfTheLaunchesReachTheApp";
  std::string record = out;
  framework::App app(gui::context());  // the same identifier in every process of this test
  app.on_ready([&](framework::App& a) -> platform::Status {
    std::ofstream(record + ".launch") << testing::PrintToString(framework::launch_deep_links(a));
    framework::set_deep_link_handler([&](const std::vector<std::string>& links) {
      std::ofstream(record + ".later") << testing::PrintToString(links);
      a.exit(0);
    });
    std::ofstream(record + ".ready") << "ready";
    return {};
  });
  std::vector<std::string> args{"app", "--server", "https://x.test"};
  std::istringstream extra(getenv("ORVANE_DEEP_LINK_ARGS") ? getenv("ORVANE_DEEP_LINK_ARGS") : "");
  for (std::string a; extra >> a;) args.push_back(a);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  EXPECT_EQ(app.run(static_cast<int>(args.size()), argv.data()), 0);
}

std::string instance_command(const fs::path& out, const std::string& args) {
  return "ORVANE_DEEP_LINK_OUT='" + out.string() + "' ORVANE_DEEP_LINK_ARGS='" + args + "' '" +
         fs::read_symlink("/proc/self/exe").string() + "' --gtest_filter=AppServicesInstance.Run >>'" + out.string() +
         ".log' 2>&1";
}

TEST(AppServices, LinksOfTheLaunchesReachTheApp) {
  fs::path out = fs::path(getenv("HOME")) / "links";
  std::string first = instance_command(out, "orvane://widget/chat /tmp/not-a-link") + " &";
  ASSERT_EQ(system(first.c_str()), 0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(out.string() + ".ready") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(out.string() + ".ready")) << slurp(out.string() + ".log");
  EXPECT_EQ(slurp(out.string() + ".launch"), "{ \"orvane://widget/chat\" }");

  // A later launch with a link: it hands it on and ends; the first hears the link and quits.
  ASSERT_EQ(system(instance_command(out, "orvane://widget/inbox https://y.test").c_str()), 0);
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(out.string() + ".later") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(slurp(out.string() + ".later"), "{ \"orvane://widget/inbox\" }") << slurp(out.string() + ".log");
}

}  // namespace
