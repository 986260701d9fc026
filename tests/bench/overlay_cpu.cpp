// The application's CPU time while the screen-use outline ("screen-overlay", a transparent window
// over the whole 1920 × 1080 screen) is shown and nothing else happens, for 10 s on a screen
// without a compositing manager, then for 10 s once one (xcompmgr) runs. The outline is brought up
// as a server's agent brings it: a linked device (loopback device server, keyring session), a
// "screen.capture" call and the person's "allow" in the screen dialog, under a window manager
// (openbox) that maximises it as a desktop's does. Figures: user + system
// on a CPU of the application's own process (its UI process, where the window is shaped) and of
// its WebKit processes, from the scheduler's counts in /proc. With --companion the companion stands over the console instead,
// its page a disc sliding to and fro. Run under a display: tests/bench/overlay-cpu [--companion].

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/processes.hpp"
#include "e2e/launch.hpp"
#include "src/device/device.hpp"
#include "src/settings/settings.hpp"
#include "support/device_server.hpp"

namespace {

using namespace orvane_e2e;
namespace settings = orvane_desktop::settings;
namespace device = orvane_desktop::device;

// Time on a CPU of each thread of a process, in seconds, by thread id (the scheduler's own count,
// to the nanosecond: the clock ticks of /proc/<pid>/stat are too coarse for a still window).
std::map<std::string, double> thread_seconds(pid_t pid) {
  std::map<std::string, double> out;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = ::opendir(tasks.c_str())) {
    while (auto* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream in(tasks + "/" + e->d_name + "/schedstat");
      double ns = 0;
      if (in >> ns) out[std::to_string(pid) + "/" + e->d_name] = ns / 1e9;
    }
    ::closedir(d);
  }
  return out;
}

struct Cpu {
  double app = 0, web = 0;
};

// The time its threads spent on a CPU over `span`: of the application's own process and of the
// WebKit processes beneath it (a thread that ends meanwhile drops out of both counts).
Cpu over(pid_t app, std::chrono::seconds span) {
  auto take = [app] {
    std::map<std::string, double> all = thread_seconds(app);
    for (pid_t p : orvane_bench::tree_of(app))
      if (p != app) all.merge(thread_seconds(p));
    return all;
  };
  const auto before = take();
  std::this_thread::sleep_for(span);
  const auto after = take();
  const std::string own = std::to_string(app) + "/";
  Cpu c;
  for (const auto& [thread, seconds] : after) {
    auto was = before.find(thread);
    const double spent = seconds - (was == before.end() ? 0 : was->second);
    (thread.rfind(own, 0) == 0 ? c.app : c.web) += spent;
  }
  return c;
}

bool shaped(unsigned long id) {
  return run_capture("xwininfo -shape -id " + std::to_string(id)).find("Window shape extents") != std::string::npos;
}

int fail(const std::string& why, const Home& home) {
  std::fprintf(stderr, "overlay-cpu: %s\n%s", why.c_str(), read_file(home.root / "stderr").c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool companion = argc > 1 && std::string(argv[1]) == "--companion";
  Spawned manager({"openbox", "--sm-disable"});
  for (int i = 0; i < 600 && run_capture("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") == std::string::npos; ++i)
    std::this_thread::sleep_for(50ms);
  test_support::DeviceServer api;
  Home home;
  const auto server = *platform::url::parse(api.origin() + "/");
  api.route("GET", "/", [](const test_support::DeviceServer::Request&) {
    return test_support::DeviceServer::Answer{200, "<!doctype html><title>Console</title><p>Console</p>",
                                              {{"Content-Type", "text/html"}}, {}};
  });
  api.route("GET", "/desktop/glimmet", [](const test_support::DeviceServer::Request&) {
    return test_support::DeviceServer::Answer{
        200,
        "<!doctype html><title>Glimmet</title><style>html,body{margin:0;background:transparent}"
        "@keyframes slide{from{left:20px}to{left:80px}}div{position:absolute;left:20px;top:66px;width:100px;"
        "height:100px;border-radius:50%;background:#e01010;animation:slide .8s ease-in-out infinite alternate}"
        "</style><div></div>",
        {{"Content-Type", "text/html"}},
        {}};
  });
  settings::Settings s;
  s.server_url = server;
  s.deployment = settings::Deployment::Server;
  s.glimmet.enabled = companion;  // else the outline alone
  fs::create_directories(home.config_dir());
  if (!settings::save_path(home.settings_file(), s)) return fail("the settings could not be written", home);
  auto t = api.issue();
  if (auto stored = device::store_refresh(server, device::TokenPair{t.access, t.refresh}); !stored)
    return fail("the session could not be stored: " + stored.error(), home);
  auto env = home.env();
  env["LANG"] = "C.UTF-8";
  Process app({}, env, home.root / "stderr");
  auto peer = api.wait_peer(30s);
  if (!peer || !peer->next(5s)) return fail("the device link did not come up", home);

  // The window measured: the companion, or the outline the agent's screen use brings up.
  const std::string title = companion ? "^Glimmet$" : "^Mirevo đang dùng màn hình này$";
  auto window_is = [&](bool want_shaped) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    do {
      auto w = visible_window(title, 0ms);
      if (w && shaped(*w) == want_shaped) return true;
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  };
  if (companion) {
    if (!window_is(true)) return fail("the companion is not shown shaped", home);
  } else {
  // The agent asks for the screen; the person allows it for an hour.
  peer->send(R"({"type":"call","id":"shot","op":"screen.capture","args":{}})");
  auto dialog = visible_window("^Cho phép agent dùng màn hình này.$", 20s);
  if (!dialog) return fail("no screen dialog", home);
  WindowInfo g = window_info(*dialog);
  run_capture("xdotool mousemove " + std::to_string(g.x + g.width - 40) + " " + std::to_string(g.y + g.height - 26) +
              " click 1");
  if (!peer->next_not_ping(30s)) return fail("the capture did not answer", home);
  if (!window_is(true)) return fail("the outline is not shown shaped", home);
  }
  std::this_thread::sleep_for(3s);  // its page painted and the console settled

  auto measured = visible_window(title, 0ms);
  const WindowInfo size = measured ? window_info(*measured) : WindowInfo{};
  const Cpu plain = over(app.pid(), 10s);
  Cpu composited;
  {
    Spawned compositor({"xcompmgr"});
    if (compositor.pid <= 0 || !window_is(false)) return fail("the window did not follow the compositor", home);
    std::this_thread::sleep_for(3s);
    composited = over(app.pid(), 10s);
  }
  std::printf("CPU over 10 s with %s shown (%dx%d on a 1920x1080 screen)\n",
              companion ? "the companion" : "the screen-use outline", size.width, size.height);
  std::printf("  without a compositor: application %.3f s, its WebKit processes %.3f s\n", plain.app, plain.web);
  std::printf("  with xcompmgr:        application %.3f s, its WebKit processes %.3f s\n", composited.app, composited.web);
  std::printf("  application, without / with: %.2f\n", composited.app > 0 ? plain.app / composited.app : 0.0);
  return 0;
}
