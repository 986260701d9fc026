// The companion and the quick-ask panel of the real application under Xvfb, driven from its tray
// as a desktop's tray drives it (a stand-in status-notifier watcher on the private bus): the size
// items resize the companion's X window at once; a panel opened after the server came up calls
// its commands although the console never showed the server; Escape puts away a panel whose page
// never loaded; on a screen without a compositing manager the companion shows what its page
// paints and nothing else, also framed by a window manager, before its page comes, while it moves
// and after a compositor came and went. The server is a loopback stand-in on a fixed port, so it
// can come up later.

#include <gtest/gtest.h>

#include <array>

#include "e2e/launch.hpp"
#include "e2e/screen_samples.hpp"
#include "e2e/tray_menu.hpp"
#include "src/settings/settings.hpp"
#include "support/page_driver.hpp"

namespace {

using namespace orvane_e2e;
using test_support::OriginServer;
using test_support::PageDriver;
using test_support::run_loop_until;
namespace settings = orvane_desktop::settings;

// The application with a saved server at `port`, its per-user folders and the desktop's tray.
struct Desktop {
  test_support::Mock watcher{"org.kde.StatusNotifierWatcher",
                             {"--template", test_support::support_file("status_notifier_watcher.py")}};
  Home home;
  std::optional<Process> app;

  Desktop(int port, double glimmet_size = 1.0, std::optional<orvane_desktop::glimmet::Position> glimmet_at = std::nullopt) {
    settings::Settings s;
    s.server_url = platform::url::parse("http://127.0.0.1:" + std::to_string(port) + "/");
    s.deployment = settings::Deployment::Server;
    s.glimmet.size = glimmet_size;
    s.glimmet.position = glimmet_at;
    fs::create_directories(home.config_dir());
    EXPECT_TRUE(settings::save_path(home.settings_file(), s));
  }
  bool launch() {
    auto env = home.env();
    env["LANG"] = "C.UTF-8";
    app.emplace(std::vector<std::string>{}, env, home.root / "stderr");
    return find_window("Mirevo").has_value();
  }
  std::string err() const { return read_file(home.root / "stderr"); }
};

// A port that is free now, for a server that starts later.
int free_port() {
  OriginServer probe;
  return probe.port();
}

// The shown X window named exactly so, once there is one.
std::optional<unsigned long> shown_window(const std::string& name, std::chrono::milliseconds limit = 15s) {
  std::optional<unsigned long> found;
  run_loop_until([&] {
    std::string ids = run_capture("xdotool search --onlyvisible --name '^" + name + "$'");
    if (!ids.empty()) found = std::stoul(ids);
    return found.has_value();
  }, limit);
  return found;
}

std::string dump(const std::optional<PageDriver::Outcome>& o) {
  if (!o) return "no outcome";
  return (o->ok ? "resolved " : "rejected ") + o->value;
}

// Each size item gives the companion its size (200 × 232 times the scale) at once, keeping its
// bottom centre where it was; the size saved before the start is the size it is made with.
TEST(CompanionGui, TheSizeItemsResizeTheCompanionsWindowAtOnce) {
  OriginServer origin;
  PageDriver driver(origin);
  driver.serve("/dashboard");
  origin.page("/desktop/glimmet", "<!doctype html><title>Glimmet</title><p>companion</p>");
  origin.page("/desktop/quick-ask", "<!doctype html><title>Quick ask</title><p>quick ask</p>");
  Desktop desktop(origin.port(), 0.75);
  ASSERT_TRUE(desktop.watcher.ok()) << desktop.watcher.error();
  ASSERT_TRUE(desktop.launch()) << desktop.err();
  ASSERT_TRUE(driver.wait_page(1, "/dashboard", 20s)) << desktop.err();
  auto companion = shown_window("Glimmet");
  ASSERT_TRUE(companion) << desktop.err();

  auto size_is = [&](int width, int height) {
    return run_loop_until([&] {
      auto info = window_info(*companion);
      return info.width == width && info.height == height;
    }, 10s);
  };
  ASSERT_TRUE(size_is(150, 174)) << "small at creation: " << window_info(*companion).width << "x"
                                 << window_info(*companion).height;
  const auto first = window_info(*companion);
  struct Step {
    const char* item;
    int width, height;
  } steps[] = {{"Vừa", 200, 232}, {"Lớn", 270, 313}, {"Nhỏ", 150, 174}, {"Lớn", 270, 313}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.item);
    ASSERT_TRUE(click_tray(step.item)) << desktop.err();
    EXPECT_TRUE(size_is(step.width, step.height))
        << window_info(*companion).width << "x" << window_info(*companion).height << "\n" << desktop.err();
    auto now = window_info(*companion);
    EXPECT_NEAR(now.x + now.width / 2.0, first.x + first.width / 2.0, 1.0) << "the bottom centre stays";
    EXPECT_NEAR(now.y + now.height, first.y + first.height, 1.0) << "the bottom centre stays";
  }
  EXPECT_DOUBLE_EQ(settings::read(read_file(desktop.home.settings_file()))->glimmet.size, 1.35);
}

// Whether the companion's window has a bounding shape of its own (xwininfo says so).
bool shaped(unsigned long id) {
  return run_capture("xwininfo -shape -id " + std::to_string(id)).find("Window shape extents") != std::string::npos;
}

// This Xvfb runs no compositing manager, as a desktop with a plain window manager: a transparent
// window's clear pixels would show black. The companion stands over the console's green
// dashboard and its page paints a red disc on a clear page: within the window's rectangle the
// screen shows the disc and the dashboard around it, and no black. Once a compositing manager
// runs, the window is whole again (the manager blends it), and when that one ends the shape
// comes back.
TEST(CompanionGui, OnAScreenWithoutACompositorTheCompanionShowsOnlyWhatItPaints) {
  OriginServer origin;
  origin.page("/dashboard", "<!doctype html><title>Dashboard</title><body style=\"margin:0;background:#22aa66\"><h1>dashboard</h1>");
  origin.page("/desktop/glimmet",
              "<!doctype html><title>Glimmet</title><style>html,body{margin:0;background:transparent}</style>"
              "<div style=\"position:absolute;left:50px;top:66px;width:100px;height:100px;border-radius:50%;"
              "background:#e01010\"></div>");
  origin.page("/desktop/quick-ask", "<!doctype html><title>Quick ask</title><p>quick ask</p>");
  // Over the console, which opens at the screen's top left without a window manager.
  Desktop desktop(origin.port(), 1.0, orvane_desktop::glimmet::Position{300, 200});
  ASSERT_TRUE(desktop.watcher.ok()) << desktop.watcher.error();
  ASSERT_TRUE(desktop.launch()) << desktop.err();
  auto companion = shown_window("Glimmet", 60s);
  ASSERT_TRUE(companion) << desktop.err();
  const auto at = window_info(*companion);
  ASSERT_EQ(at.width, 200);
  ASSERT_EQ(at.height, 232);
  ScreenColours seen;
  // The disc (a 100-pixel circle: about 7850 pixels) and the dashboard around it.
  const bool painted = run_loop_until([&] {
    seen = screen_colours(at.x, at.y, at.width, at.height);
    return seen.red > 7000 && seen.green > 30000;
  }, 30s);
  EXPECT_TRUE(painted) << "red " << seen.red << ", green " << seen.green << " of " << seen.total << "\n" << desktop.err();
  EXPECT_EQ(seen.black, 0) << "black pixels where the companion stands";
  screenshot("root", "companion-without-compositor.png");

  // A compositing manager starts: it blends the window, whole; when it ends the shape is back. The
  // window is made anew each time (its visual changes), so it is looked for again.
  ASSERT_TRUE(shaped(*companion));
  auto companion_is = [&](bool want_shaped) {
    return run_loop_until([&] {
      auto now = shown_window("Glimmet", 0s);
      return now && shaped(*now) == want_shaped;
    }, 30s);
  };
  {
    Spawned manager({"xcompmgr"});
    ASSERT_GT(manager.pid, 0);
    EXPECT_TRUE(companion_is(false)) << "the shape went with a compositor";
  }
  EXPECT_TRUE(companion_is(true)) << "the shape came back without one";
  EXPECT_TRUE(run_loop_until([&] {
    seen = screen_colours(at.x, at.y, at.width, at.height);
    return seen.red > 7000 && seen.black == 0;
  }, 30s)) << "black " << seen.black << ", red " << seen.red;
}

// A window manager that reparents every window into a frame of its own (openbox), running on the
// test's screen until dropped.
struct WindowManager {
  Spawned wm{{"openbox", "--sm-disable"}};
  bool ready() {
    return wm.pid > 0 && run_loop_until([] {
      return run_capture("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos;
    }, 30s);
  }
};

// The console saved maximised, so it fills the screen beneath the companion from its first frame.
void save_console_maximised(const Home& home) {
  std::ofstream(home.config_dir() / ".window-state.json")
      << R"({"main": {"width": 1200, "height": 800, "x": 0, "y": 0, "maximized": true, "decorations": true, "fullscreen": false}})";
}

// Under a window manager (openbox) and no compositing manager, with the console maximised beneath
// it, the companion's area is sampled 20 times a second from its start to a compositing manager
// coming and going: while its page is slow to come, as the page first paints, while the page's
// disc slides to and fro, while a compositor blends it and after that compositor ends. No sample
// shows a black pixel, and once the console shows its page none shows anything but the page's red
// disc, the console's green or a blend of the two, and the red no wider than the disc and a
// frame's step (the console paints again where the disc was).
TEST(CompanionGui, ATransparentWindowNeverShowsBlackAndLeavesNothingStale) {
  const Rgb red{0xe0, 0x10, 0x10}, green{0x22, 0xaa, 0x66};
  WindowManager manager;
  ASSERT_TRUE(manager.ready()) << "openbox did not start";
  paint_root(green);
  OriginServer origin;
  origin.page("/dashboard", "<!doctype html><title>Dashboard</title><body style=\"margin:0;background:#22aa66\">");
  origin.page("/desktop/glimmet",
              "<!doctype html><title>Glimmet</title><style>html,body{margin:0;background:transparent}"
              "@keyframes slide{from{left:20px}to{left:80px}}"
              "div{position:absolute;left:20px;top:66px;width:100px;height:100px;border-radius:50%;"
              "background:#e01010;animation:slide .8s ease-in-out infinite alternate}</style><div></div>");
  origin.page("/desktop/quick-ask", "<!doctype html><title>Quick ask</title><p>quick ask</p>");
  origin.hold("/desktop/glimmet");
  Desktop desktop(origin.port(), 1.0, orvane_desktop::glimmet::Position{300, 200});
  save_console_maximised(desktop.home);
  ScreenSampler sampler(red, green);
  const int x = 300, y = 200, width = 200, height = 232;
  sampler.watch("start", x, y, width, height);
  ASSERT_TRUE(desktop.watcher.ok()) << desktop.watcher.error();
  ASSERT_TRUE(desktop.launch()) << desktop.err();
  auto companion = shown_window("Glimmet", 60s);
  ASSERT_TRUE(companion) << desktop.err();
  const auto at = window_info(*companion);
  ASSERT_EQ((std::array{at.x, at.y, at.width, at.height}), (std::array{x, y, width, height}));
  auto samples_after = [&](const std::string& phase, int more) {
    const int from = sampler.worst(phase).samples;
    return run_loop_until([&] { return sampler.worst(phase).samples >= from + more; }, 30s);
  };
  // While its page has not come the companion shows nothing of its own: once the console shows
  // its page, only the console's green is in the companion's area.
  ScreenColours seen;
  EXPECT_TRUE(run_loop_until([&] {
    seen = screen_colours(x, y, width, height);
    return seen.green == seen.total;
  }, 30s)) << "green " << seen.green << ", black " << seen.black << " of " << seen.total << "\n" << desktop.err();
  sampler.watch("loading", x, y, width, height);
  ASSERT_TRUE(samples_after("loading", 20));

  // The page comes: its disc slides to and fro over the console.
  sampler.watch("first-paint", x, y, width, height);
  origin.let_go();
  ASSERT_TRUE(run_loop_until([&] {
    seen = screen_colours(x, y, width, height);
    return seen.red > 7000;
  }, 30s)) << "red " << seen.red << "\n" << desktop.err();
  sampler.watch("moving", x, y, width, height);
  ASSERT_TRUE(samples_after("moving", 36));  // over a whole slide there and back
  run_capture("import -window root " + (fs::path(ORVANE_BINARY_DIR) / "companion-under-openbox.png").string());

  // A compositing manager starts: it blends the whole window; then it ends. The window is made
  // anew each time (its visual changes), so it is looked for again.
  auto companion_is = [&](bool want_shaped) {
    return run_loop_until([&] {
      auto now = shown_window("Glimmet", 0s);
      return now && shaped(*now) == want_shaped;
    }, 30s);
  };
  {
    sampler.watch("", 0, 0, 0, 0);
    Spawned compositor({"xcompmgr"});
    ASSERT_GT(compositor.pid, 0);
    EXPECT_TRUE(companion_is(false)) << "the shape went with a compositor";
    // Once the compositor has drawn the companion (until then what shows is its own).
    EXPECT_TRUE(run_loop_until([&] {
      seen = screen_colours(x, y, width, height);
      return seen.red > 7000;
    }, 30s)) << "red " << seen.red;
    sampler.watch("compositor", x, y, width, height);
    ASSERT_TRUE(samples_after("compositor", 20));
  }
  // The moment the compositor is gone the X server shows the window as it is stored, and the
  // window manager's frame of it, until the application learns of it and makes the window anew:
  // counted apart, and told.
  sampler.watch("compositor-gone", x, y, width, height);
  EXPECT_TRUE(companion_is(true)) << "the shape came back without one";
  sampler.watch("after-compositor", x, y, width, height);
  EXPECT_TRUE(run_loop_until([&] {
    seen = screen_colours(x, y, width, height);
    return seen.red > 7000;
  }, 30s)) << "the disc shows again: red " << seen.red;
  ASSERT_TRUE(samples_after("after-compositor", 30));
  const auto gone = sampler.worst("compositor-gone");
  std::cout << "while the compositor went: " << gone.faulty << " of " << gone.samples << " samples show black "
            << gone.black << " or other " << gone.foreign << " pixels at worst\n";
  run_capture("import -window root " + (fs::path(ORVANE_BINARY_DIR) / "companion-after-compositor.png").string());

  // The disc is 100 pixels across and slides 60 to and fro: a sample may catch the console before
  // it painted again where the disc just was (a frame's step), but nothing the disc leaves behind
  // stays there.
  const int widest = 100 + 20;
  for (const char* phase : {"start", "loading", "first-paint", "moving", "compositor", "after-compositor"}) {
    SCOPED_TRACE(phase);
    const auto worst = sampler.worst(phase);
    std::cout << phase << ": " << worst.samples << " samples, the red spread over " << worst.spread << " pixels at most\n";
    EXPECT_EQ(worst.black, 0) << "black pixels in the companion's area (" << worst.samples << " samples)";
    // At the start the console beneath is still coming up with its page.
    const bool settled = std::string(phase) != "start";
    if (settled) {
      EXPECT_EQ(worst.foreign, 0) << "pixels neither the page's, the console's nor a blend (" << worst.samples << " samples)";
      EXPECT_LE(worst.spread, widest) << "the disc's red spreads wider than the disc (" << worst.samples << " samples)";
    }
    if (worst.black || (settled && (worst.foreign || worst.spread > widest)))
      sampler.save_worst(phase, fs::path(ORVANE_BINARY_DIR) / (std::string("companion-worst-") + phase + ".png"));
  }
}

// The server is up now: the tray's quick-ask opens the panel on the server's page, whose call of
// desktop_state is answered, while the console stays on its own page.
void expect_panel_calls_its_commands(const Desktop& desktop, int port) {
  OriginServer origin(port);
  PageDriver driver(origin);
  driver.serve("/desktop/quick-ask");
  ASSERT_TRUE(click_tray("Hỏi nhanh")) << desktop.err();
  ASSERT_TRUE(driver.wait_page(1, "/desktop/quick-ask", 20s)) << desktop.err();
  auto state = driver.run(1, "const s = await invoke('desktop_state'); return typeof s.glimmet;");
  ASSERT_TRUE(state) << desktop.err();
  EXPECT_TRUE(state->ok) << dump(state) << "\n" << desktop.err();
  EXPECT_EQ(state->value, "\"object\"");
  EXPECT_EQ(desktop.err().find("not allowed by ACL"), std::string::npos) << desktop.err();
  for (const auto& r : origin.requests()) EXPECT_NE(r.path, "/dashboard") << "the console stayed on its own page";
}

// Down at start, so the console shows the first-run page and never the server; once the server is
// up, the tray's quick-ask opens the panel on the server's page, and that page calls its commands.
TEST(CompanionGui, APanelOpenedAfterTheServerCameUpCallsItsCommands) {
  const int port = free_port();
  Desktop desktop(port);
  ASSERT_TRUE(desktop.watcher.ok()) << desktop.watcher.error();
  ASSERT_TRUE(desktop.launch()) << desktop.err();

  expect_panel_calls_its_commands(desktop, port);
}

// The tray's quick-ask shows the panel and Escape puts it away; the panel's window, or none when
// either step did not happen.
std::optional<unsigned long> open_and_put_away_panel() {
  if (!click_tray("Hỏi nhanh")) return std::nullopt;
  auto panel = shown_window("Hỏi nhanh");
  if (!panel) return std::nullopt;
  key(*panel, "Escape");
  if (!wait_viewable(*panel, false)) return std::nullopt;
  return panel;
}

// The server cannot be reached: the panel from the tray shows the engine's empty page, and Escape
// still puts it away.
TEST(CompanionGui, EscapePutsAwayAPanelWhosePageDidNotLoad) {
  Desktop desktop(free_port());
  ASSERT_TRUE(desktop.watcher.ok()) << desktop.watcher.error();
  ASSERT_TRUE(desktop.launch()) << desktop.err();
  auto panel = open_and_put_away_panel();
  ASSERT_TRUE(panel) << desktop.err();
  EXPECT_TRUE(desktop.app->running());

  // Shown again from the tray, and put away again.
  ASSERT_TRUE(click_tray("Hỏi nhanh"));
  EXPECT_TRUE(wait_viewable(*panel, true)) << desktop.err();
  key(*panel, "Escape");
  EXPECT_TRUE(wait_viewable(*panel, false)) << desktop.err();
}

// A panel made while the server was down tries the server's page again when it is next opened,
// so the server coming back is enough: no restart.
TEST(CompanionGui, APanelWhosePageFailedLoadsAgainWhenOpened) {
  const int port = free_port();
  Desktop desktop(port);
  ASSERT_TRUE(desktop.watcher.ok()) << desktop.watcher.error();
  ASSERT_TRUE(desktop.launch()) << desktop.err();
  ASSERT_TRUE(open_and_put_away_panel()) << desktop.err();

  expect_panel_calls_its_commands(desktop, port);
}

}  // namespace
