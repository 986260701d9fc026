// CPU time while a transparent window of the application stands over the screen and nothing else
// happens, in spans of equal length that alternate between a screen without a compositing manager
// and one with xcompmgr, in one run, under a window manager (openbox) on a 1920 × 1080 screen.
//   (default)    the screen-use outline ("screen-overlay", a transparent window over the whole
//                screen), brought up as a server's agent brings it: a linked device (loopback
//                device server, keyring session), a "screen.capture" call and the person's "allow"
//                in the screen dialog
//   --companion  the companion over the console, which is maximised beneath it; the companion's
//                page is a disc sliding to and fro (a CSS animation)
// Counted per span, user + system time on a CPU from the scheduler's per-thread counts
// (/proc/<pid>/task/<tid>/schedstat, to the nanosecond; a thread that ends within a span drops
// out of it):
//   ui       the application's own process (its UI process, where windows are painted and shaped)
//   web      every process beneath it (its WebKit web and network processes)
//   X        the X server of the display (Xvfb)
//   sum      ui + web + X
// and apart, not in the sum: the window manager (openbox, which copies a shaped window's shape to
// its frame) and the compositing manager (xcompmgr). Also per span: how often the measured window's
// bounding shape changed (ShapeNotify events seen by a client of the benchmark's own) and the
// rectangles of that shape on average (looked at once a second). Figures: each span, then the median of each condition and
// the ratio of the medians without / with a compositor.
// Run under a display: tests/bench/overlay-cpu [--companion] [--spans N] [--seconds S]
// (6 spans of 20 s for each condition unless told).

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// Last: Xlib's macros (Status, None, Bool) would otherwise rewrite the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

namespace {

using namespace orvane_e2e;
namespace settings = orvane_desktop::settings;
namespace device = orvane_desktop::device;

// Time on a CPU of each thread of a process, in seconds, by "pid/tid" (the scheduler's own count,
// to the nanosecond: the clock ticks of /proc/<pid>/stat are too coarse for a still window).
void add_threads(pid_t pid, std::map<std::string, double>& out) {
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
}

std::string cmdline_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::string all;
  std::getline(in, all, '\0');
  std::string arg;
  while (std::getline(in, arg, '\0')) all += " " + arg;
  return all;
}

// The X server of $DISPLAY: the Xvfb process named with the display's number among its arguments.
pid_t x_server() {
  const char* display = std::getenv("DISPLAY");
  if (!display) return 0;
  std::string name = display;
  name = name.substr(0, name.find('.', name.find(':')));
  pid_t found = 0;
  if (DIR* d = ::opendir("/proc")) {
    while (auto* e = ::readdir(d)) {
      const pid_t p = std::atoi(e->d_name);
      if (p <= 0 || orvane_bench::name_of(p) != "Xvfb") continue;
      std::istringstream args(cmdline_of(p));
      std::string arg;
      while (args >> arg)
        if (arg == name) found = p;
    }
    ::closedir(d);
  }
  return found;
}

struct Cpu {
  double ui = 0, web = 0, x = 0, wm = 0, compositor = 0;
  long shape_changes = 0;
  double shape_rectangles = 0;  // on average over the changes
  double total = -1;             // a median of sums, where it is not the sum of these
  double sum() const { return total >= 0 ? total : ui + web + x; }
};

// The changes of one window's bounding shape, counted on a connection of our own, and the
// rectangles of each new shape.
class ShapeWatch {
 public:
  explicit ShapeWatch(unsigned long window) : display_(XOpenDisplay(nullptr)), window_(window) {
    if (!display_) return;
    // A window that goes meanwhile is an error of the request, not of the benchmark.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    int error = 0;
    if (!XShapeQueryExtension(display_, &event_base_, &error)) return;
    XShapeSelectInput(display_, window_, ShapeNotifyMask);
    XSync(display_, False);
    thread_ = std::thread([this] { run(); });
  }
  ~ShapeWatch() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (display_) XCloseDisplay(display_);
  }
  ShapeWatch(const ShapeWatch&) = delete;
  ShapeWatch& operator=(const ShapeWatch&) = delete;

  long changes() const { return changes_; }
  double mean_rectangles() const { return looks_ ? static_cast<double>(rectangles_) / looks_ : 0; }

 private:
  void run() {
    pollfd p{ConnectionNumber(display_), POLLIN, 0};
    // The rectangles are asked for at most once a second, so that the asking costs the X server
    // next to nothing.
    auto next_look = std::chrono::steady_clock::now();
    while (!stop_) {
      while (XPending(display_)) {
        XEvent e;
        XNextEvent(display_, &e);
        if (e.type != event_base_ + ShapeNotify) continue;
        const auto& shape = reinterpret_cast<const XShapeEvent&>(e);
        if (shape.kind != ShapeBounding) continue;
        ++changes_;
        if (std::chrono::steady_clock::now() < next_look) continue;
        next_look = std::chrono::steady_clock::now() + 1s;
        int count = 0, ordering = 0;
        if (XRectangle* r = XShapeGetRectangles(display_, window_, ShapeBounding, &count, &ordering)) XFree(r);
        rectangles_ += count;
        ++looks_;
      }
      ::poll(&p, 1, 100);
    }
  }

  Display* display_;
  unsigned long window_;
  int event_base_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<long> changes_{0}, rectangles_{0}, looks_{0};
  std::thread thread_;
};

// The time spent over `span` by the application's processes, the X server, the window manager and
// the compositor (none: 0); the shape changes of `watched` meanwhile.
Cpu over(pid_t app, pid_t x, pid_t wm, pid_t compositor, std::optional<unsigned long> watched,
         std::chrono::seconds span) {
  auto take = [&] {
    std::map<std::string, double> all;
    for (pid_t p : orvane_bench::tree_of(app)) add_threads(p, all);
    for (pid_t p : {x, wm, compositor})
      if (p > 0) add_threads(p, all);
    return all;
  };
  std::optional<ShapeWatch> shapes;
  if (watched) shapes.emplace(*watched);
  const auto before = take();
  std::this_thread::sleep_for(span);
  const auto after = take();
  Cpu c;
  auto of = [](pid_t p) { return std::to_string(p) + "/"; };
  for (const auto& [thread, seconds] : after) {
    auto was = before.find(thread);
    const double spent = seconds - (was == before.end() ? 0 : was->second);
    if (thread.rfind(of(app), 0) == 0) c.ui += spent;
    else if (x > 0 && thread.rfind(of(x), 0) == 0) c.x += spent;
    else if (wm > 0 && thread.rfind(of(wm), 0) == 0) c.wm += spent;
    else if (compositor > 0 && thread.rfind(of(compositor), 0) == 0) c.compositor += spent;
    else c.web += spent;
  }
  if (shapes) {
    c.shape_changes = shapes->changes();
    c.shape_rectangles = shapes->mean_rectangles();
  }
  return c;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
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
  bool companion = false;
  int spans = 6;
  int seconds = 20;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--companion") companion = true;
    else if (arg == "--spans" && i + 1 < argc) spans = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--seconds" && i + 1 < argc) seconds = std::max(1, std::atoi(argv[++i]));
    else {
      std::fprintf(stderr, "usage: overlay-cpu [--companion] [--spans N] [--seconds S]\n");
      return 2;
    }
  }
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
  // The console saved maximised: it fills the screen beneath the companion.
  if (companion)
    std::ofstream(home.config_dir() / ".window-state.json")
        << R"({"main": {"width": 1200, "height": 800, "x": 0, "y": 0, "maximized": true, "decorations": true, "fullscreen": false}})";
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
  const pid_t x = x_server();
  if (x <= 0) return fail("the X server of this display was not found", home);
  const pid_t wm = manager.pid;
  std::this_thread::sleep_for(3s);  // its page painted and the console settled

  auto measured = visible_window(title, 0ms);
  const WindowInfo size = measured ? window_info(*measured) : WindowInfo{};
  // The console: the application's largest shown window.
  WindowInfo console;
  std::istringstream ids(run_capture("xdotool search --onlyvisible --pid " + std::to_string(app.pid())));
  for (std::string id; std::getline(ids, id);)
    if (!id.empty())
      if (WindowInfo w = window_info(std::stoul(id)); w.width * w.height > console.width * console.height) console = w;
  std::printf("CPU over %d s with %s shown (%dx%d on a 1920x1080 screen", seconds,
              companion ? "the animated companion" : "the screen-use outline", size.width, size.height);
  if (companion) std::printf(", the console beneath %dx%d", console.width, console.height);
  std::printf("), %d spans of each condition, alternating\n", spans);
  std::printf("  s: seconds on a CPU; ui: the application's process; web: its WebKit processes; X: Xvfb;\n"
              "  sum = ui + web + X; wm (openbox) and xcompmgr apart; shape: changes of the measured\n"
              "  window's bounding shape, and its rectangles on average\n");
  std::printf("  %-14s %7s %7s %7s %7s %7s %7s %8s %7s\n", "span", "ui", "web", "X", "sum", "wm", "xcompmgr", "shape",
              "rects");
  std::vector<Cpu> plain, composited;
  auto row = [](const char* name, const Cpu& c) {
    std::printf("  %-14s %7.3f %7.3f %7.3f %7.3f %7.3f %7.3f %8ld %7.1f\n", name, c.ui, c.web, c.x, c.sum(), c.wm,
                c.compositor, c.shape_changes, c.shape_rectangles);
    std::fflush(stdout);
  };
  const auto span = std::chrono::seconds(seconds);
  for (int i = 0; i < spans; ++i) {
    plain.push_back(over(app.pid(), x, wm, 0, visible_window(title, 0ms), span));
    row("no compositor", plain.back());
    {
      Spawned compositor({"xcompmgr"});
      if (compositor.pid <= 0 || !window_is(false)) return fail("the window did not follow the compositor", home);
      std::this_thread::sleep_for(3s);
      composited.push_back(over(app.pid(), x, wm, compositor.pid, visible_window(title, 0ms), span));
      row("xcompmgr", composited.back());
    }
    if (!window_is(true)) return fail("the window was not shaped again once the compositor ended", home);
    std::this_thread::sleep_for(3s);
  }
  auto medians = [](const std::vector<Cpu>& all) {
    auto of = [&](auto field) {
      std::vector<double> v;
      for (const Cpu& c : all) v.push_back(field(c));
      return median(v);
    };
    Cpu m;
    m.ui = of([](const Cpu& c) { return c.ui; });
    m.web = of([](const Cpu& c) { return c.web; });
    m.x = of([](const Cpu& c) { return c.x; });
    m.wm = of([](const Cpu& c) { return c.wm; });
    m.compositor = of([](const Cpu& c) { return c.compositor; });
    m.shape_changes = static_cast<long>(of([](const Cpu& c) { return static_cast<double>(c.shape_changes); }));
    m.shape_rectangles = of([](const Cpu& c) { return c.shape_rectangles; });
    m.total = of([](const Cpu& c) { return c.sum(); });
    return m;
  };
  const Cpu p = medians(plain), c = medians(composited);
  const double p_sum = p.sum(), c_sum = c.sum();
  std::printf("  medians of %d spans each (sum: the median of the spans' sums)\n", spans);
  row("no compositor", p);
  row("xcompmgr", c);
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf("  without / with: ui %.2f, web %.2f, X %.2f, sum %.2f (%.3f s / %.3f s)\n", ratio(p.ui, c.ui),
              ratio(p.web, c.web), ratio(p.x, c.x), ratio(p_sum, c_sum), p_sum, c_sum);
  return 0;
}
