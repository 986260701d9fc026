// The application beside the engine's floor (bare_webview: a GTK window with one WebKitGTK view),
// started alternately on the same loopback page, each run in fresh per-user folders:
//   first request  exec to the first request of the page ("/dashboard")
//   loaded         exec to load-finished: the fixture page asks for "/loaded" from its load event
//   first paint    exec to the first frame of the window that is not one flat colour (X11 pixels)
//   PSS            proportional set size summed over the program's whole process tree (UI, web and
//                  network processes) three seconds after the page's first request (and no sooner
//                  than load-finished), from /proc/*/smaps_rollup; and the private part of it (USS),
//                  which other programs mapping the same libraries do not move
// With --offline the application's saved server is a loopback listener whose accept queue is full
// (a connection attempt hangs, as on a laptop started offline): only first paint is compared there.
// Run under a display: tests/bench/engine-floor [--runs N] [--offline].

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench/processes.hpp"
#include "e2e/launch.hpp"
#include "support/console_server.hpp"
#include "support/loopback_listener.hpp"

// Last: Xlib's macros (Status, None, Bool) would otherwise rewrite the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace {

using namespace orvane_e2e;
using orvane_bench::name_of;
using orvane_bench::tree_of;
using Clock = std::chrono::steady_clock;

struct Sizes {
  long pss_kb = 0;
  long private_kb = 0;  // Private_Clean + Private_Dirty: the process's own, whoever else maps the libraries
};

Sizes sizes_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  Sizes out;
  while (std::getline(in, line)) {
    if (line.rfind("Pss:", 0) == 0) out.pss_kb = std::atol(line.c_str() + 4);
    if (line.rfind("Private_Clean:", 0) == 0 || line.rfind("Private_Dirty:", 0) == 0)
      out.private_kb += std::atol(line.c_str() + line.find(':') + 1);
  }
  return out;
}

struct Memory {
  long total_kb = 0;    // PSS
  long private_kb = 0;  // USS
  int web_processes = 0;
  std::string detail;
};

Memory memory_of(pid_t root) {
  Memory m;
  for (pid_t p : tree_of(root)) {
    Sizes size = sizes_of(p);
    long kb = size.pss_kb;
    m.total_kb += kb;
    m.private_kb += size.private_kb;
    std::string name = name_of(p);
    if (name.rfind("WebKitWebProces", 0) == 0) ++m.web_processes;
    m.detail += " " + name + "=" + std::to_string(kb / 1024) + "M";
  }
  return m;
}

// The largest viewable top-level window of `pid`, by _NET_WM_PID.
std::optional<Window> window_of(Display* d, pid_t pid) {
  Atom wm_pid = XInternAtom(d, "_NET_WM_PID", True);
  if (wm_pid == None) return std::nullopt;
  Window root = DefaultRootWindow(d), parent = 0, *kids = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, root, &root, &parent, &kids, &count)) return std::nullopt;
  std::optional<Window> best;
  long best_area = 0;
  for (unsigned i = 0; i < count; ++i) {
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, kids[i], wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) !=
            Success ||
        !data)
      continue;
    long owner = n ? *reinterpret_cast<long*>(data) : 0;
    XFree(data);
    if (owner != pid) continue;
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, kids[i], &a) || a.map_state != IsViewable) continue;
    long area = static_cast<long>(a.width) * a.height;
    if (area > best_area) best = kids[i], best_area = area;
  }
  if (kids) XFree(kids);
  return best;
}

// True once the window shows more than one flat colour.
bool painted(Display* d, Window w) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) return false;
  XImage* image = XGetImage(d, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (!image) return false;
  unsigned long first = XGetPixel(image, 0, 0);
  bool differs = false;
  for (int y = 0; y < a.height && !differs; y += 3)
    for (int x = 0; x < a.width; x += 3)
      if (XGetPixel(image, x, y) != first) {
        differs = true;
        break;
      }
  XDestroyImage(image);
  return differs;
}

pid_t spawn(const std::vector<std::string>& argv_in, const std::map<std::string, std::string>& overrides,
            const fs::path& stderr_file) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : overrides) env[k] = v;
  std::vector<std::string> envs;
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> envp, argv;
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv_in;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void stop(pid_t pid) {
  auto tree = tree_of(pid);
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 250; ++i) {
    int st;
    if (::waitpid(pid, &st, WNOHANG) == pid) break;
    std::this_thread::sleep_for(20ms);
    if (i == 249) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
    }
  }
  // Its web and network processes follow it; none may linger into the next run.
  for (int i = 0; i < 100; ++i) {
    bool left = false;
    for (pid_t p : tree)
      if (p != pid && ::kill(p, 0) == 0) left = true;
    if (!left) break;
    std::this_thread::sleep_for(20ms);
    if (i == 99)
      for (pid_t p : tree)
        if (p != pid) ::kill(p, SIGKILL);
  }
}

// A loopback listener nobody accepts on, its queue filled: connecting to it hangs.
struct Blackhole {
  int fd = -1;
  std::uint16_t port = 0;
  std::vector<int> clients;
  Blackhole() {
    auto listener = test_support::listen_on_loopback(0);
    fd = listener.fd;
    port = listener.port;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 64; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      a.sin_port = htons(port);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      clients.push_back(c);
      pollfd p{c, POLLOUT, 0};
      if (::poll(&p, 1, 200) == 0) return;
    }
  }
  ~Blackhole() {
    for (int c : clients) ::close(c);
    ::close(fd);
  }
};

struct Run {
  std::optional<double> first_request, loaded, first_paint;  // seconds since exec
  Memory memory;
};

double since(Clock::time_point t0, Clock::time_point t) { return std::chrono::duration<double>(t - t0).count(); }

// One start of a program; `app` picks the real binary, else the bare one.
Run run_once(Display* d, bool app, bool offline) {
  Run out;
  orvane_test::ConsoleServer server;
  if (!server.start()) return out;
  Home home;
  std::optional<Blackhole> hole;
  std::string page = server.origin() + "/dashboard";
  std::vector<std::string> argv;
  if (app) {
    std::string target = server.origin();
    if (offline) {
      hole.emplace();
      target = "http://127.0.0.1:" + std::to_string(hole->port);
    }
    // ORVANE_BENCH_APP names another build of the application (a copy kept from before a change).
    const char* other = std::getenv("ORVANE_BENCH_APP");
    argv = {other && *other ? std::string(other) : binary(), "--server", target};
  } else {
    argv = {std::string(ORVANE_BENCH_DIR) + "/bare_webview", page};
  }
  auto t0 = Clock::now();
  pid_t pid = spawn(argv, home.env(), home.root / "stderr");
  if (pid <= 0) return out;
  auto deadline = t0 + 30s;
  bool want_load = !(app && offline);
  while (Clock::now() < deadline) {
    if (!out.first_paint) {
      if (auto w = window_of(d, pid); w && painted(d, *w)) out.first_paint = since(t0, Clock::now());
    }
    Clock::time_point at;
    if (!out.first_request && server.first("/dashboard", at)) out.first_request = since(t0, at);
    if (!out.loaded && server.first("/loaded", at)) out.loaded = since(t0, at);
    if (out.first_paint && (!want_load || out.loaded)) break;
    std::this_thread::sleep_for(10ms);
  }
  if (want_load && out.loaded && out.first_request) {
    // Three seconds after the page was asked for: the application's companion windows, which
    // start once the page finished loading, are up by then.
    auto at = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*out.first_request)) + 3s;
    std::this_thread::sleep_until(std::max(at, Clock::now()));
    out.memory = memory_of(pid);
  }
  stop(pid);
  if (app) wait_name_released();
  return out;
}

std::string ms(const std::optional<double>& s) {
  if (!s) return "   -  ";
  char b[32];
  std::snprintf(b, sizeof b, "%6.0f", *s * 1000);
  return b;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  bool offline = false, verbose = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) runs = std::atoi(argv[++i]);
    else if (a == "--offline") offline = true;
    else if (a == "--verbose") verbose = true;
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "engine-floor: no display\n");
    return 1;
  }
  // Windows come and go while they are looked at.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  // One start of each first, unrecorded: the session's accessibility bus and the file caches.
  run_once(d, true, offline);
  run_once(d, false, offline);
  std::vector<Run> app_runs, bare_runs;
  std::printf("%-5s %3s %14s %8s %12s %8s %5s\n", "who", "run", "first request", "loaded", "first paint", "PSS MB",
              "webps");
  for (int i = 0; i < runs; ++i) {
    for (bool app : {true, false}) {
      Run r = run_once(d, app, offline);
      std::printf("%-5s %3d %11s ms %5s ms %9s ms %8.1f %5d\n", app ? "app" : "bare", i + 1, ms(r.first_request).c_str(),
                  ms(r.loaded).c_str(), ms(r.first_paint).c_str(), r.memory.total_kb / 1024.0, r.memory.web_processes);
      if (verbose && r.memory.total_kb) std::printf("      %s\n", r.memory.detail.c_str());
      std::fflush(stdout);
      (app ? app_runs : bare_runs).push_back(r);
    }
  }
  auto med = [](const std::vector<Run>& rs, auto field) {
    std::vector<double> v;
    for (const auto& r : rs)
      if (auto x = field(r)) v.push_back(*x);
    return median(v);
  };
  auto report = [&](const char* what, auto field, const char* unit, double scale) {
    double a = med(app_runs, field) * scale, b = med(bare_runs, field) * scale;
    if (a == 0 || b == 0) return;
    std::printf("%-28s app %8.1f %s   bare %8.1f %s   ratio %.2fx\n", what, a, unit, b, unit, a / b);
  };
  std::printf("medians of %d runs%s:\n", runs, offline ? " (the application's server unreachable)" : "");
  report("exec -> first request", [](const Run& r) { return r.first_request; }, "ms", 1000);
  report("exec -> load-finished", [](const Run& r) { return r.loaded; }, "ms", 1000);
  report("exec -> first paint", [](const Run& r) { return r.first_paint; }, "ms", 1000);
  report("PSS of all processes", [](const Run& r) -> std::optional<double> {
    if (!r.memory.total_kb) return std::nullopt;
    return r.memory.total_kb / 1024.0;
  }, "MB", 1);
  // PSS shares the libraries' pages among every process that maps them, other programs' too, so
  // it moves with whatever else runs; the private part does not.
  report("private memory (USS)", [](const Run& r) -> std::optional<double> {
    if (!r.memory.private_kb) return std::nullopt;
    return r.memory.private_kb / 1024.0;
  }, "MB", 1);
  XCloseDisplay(d);
  return 0;
}
