#pragma once
// The desktops the application is tried on, each started for one test on the test's private X
// server or headless beside it: X11 with a window manager (openbox) and a compositing manager
// (xcompmgr), or without one; sway (wlroots), KWin and mutter as headless Wayland compositors; weston headless.
// A desktop that does not run says why in one sentence: one that is not installed here skips
// the test with it; one that is installed and does not start fails it.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/launch.hpp"
#include "support/spawned.hpp"

namespace orvane_e2e {

enum class DesktopKind { x11, sway, kwin, mutter, weston };

inline const char* desktop_name(DesktopKind k) {
  switch (k) {
    case DesktopKind::x11: return "x11_openbox_xcompmgr";
    case DesktopKind::sway: return "sway";
    case DesktopKind::kwin: return "kwin";
    case DesktopKind::mutter: return "mutter";
    case DesktopKind::weston: return "weston";
  }
  return "?";
}

using test_support::on_path;

inline std::string program_path(const std::string& program) {
  std::string out = run_capture("command -v " + program);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Whether a compositing manager holds the screen's selection on that X display
// (desktops_x11.cpp).
bool compositing_manager_runs(const std::string& display);
// The input shape of an X window: how many rectangles and their extent (desktops_x11.cpp).
std::string input_shape(const std::string& display, const std::string& authority, unsigned long window);

// Why a desktop does not run; empty while it runs. `installed`: its programs are here, and it
// failed to start.
struct NotRunning {
  NotRunning() = default;
  NotRunning(std::string why, bool installed = true) : why(std::move(why)), installed(installed) {}
  NotRunning(const char* why) : why(why) {}
  std::string why;
  bool installed = true;
  explicit operator bool() const { return !why.empty(); }
};

inline NotRunning missing(std::string why) { return NotRunning(std::move(why), false); }

// Another program's window over a rectangle of the X screen (the test's DISPLAY), in one colour
// (0xRRGGBB), that has no background and draws itself only `delay_ms` after it was last exposed,
// as a busy program does: where a window above it goes, the screen shows what that window showed
// until then. Runs until the file `stop` exists; 0 once it ended well (desktops_x11.cpp).
int run_late_drawing_window(int x, int y, int width, int height, std::uint32_t rgb, int delay_ms,
                            const std::string& stop);

// One desktop, stopped (its processes ended and reaped) when dropped.
class Desktop {
 public:
  // `compositing`: on X11, xcompmgr runs beside openbox; without it nothing composites the screen.
  explicit Desktop(DesktopKind kind, bool compositing = true) : kind_(kind), compositing_(compositing) {}
  ~Desktop() { stop(); }
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  DesktopKind kind() const { return kind_; }
  bool wayland() const { return kind_ != DesktopKind::x11; }

  // Nothing once it runs; else why it does not.
  NotRunning start() {
    make_dirs();
    switch (kind_) {
      case DesktopKind::x11: return start_x11();
      case DesktopKind::sway: return start_sway();
      case DesktopKind::kwin: return start_kwin();
      case DesktopKind::mutter: return start_mutter();
      case DesktopKind::weston: return start_weston();
    }
    return {"unknown desktop"};
  }

  // What the application's environment changes to on this desktop (an empty value unsets).
  std::map<std::string, std::string> app_env() const {
    std::map<std::string, std::string> env;
    if (!wayland()) {
      env["WAYLAND_DISPLAY"] = "";
      env["XDG_SESSION_TYPE"] = "x11";
      return env;
    }
    env["XDG_RUNTIME_DIR"] = runtime_.string();
    env["WAYLAND_DISPLAY"] = socket_;
    env["XDG_SESSION_TYPE"] = "wayland";
    env["DISPLAY"] = x_display_;  // Xwayland where the compositor runs one, else none
    env["XAUTHORITY"] = x_authority_;
    env["GDK_BACKEND"] = "";
    env["XDG_CURRENT_DESKTOP"] = kind_ == DesktopKind::sway     ? "sway"
                                 : kind_ == DesktopKind::kwin   ? "KDE"
                                 : kind_ == DesktopKind::mutter ? "GNOME"
                                                                : "weston";
    return env;
  }

  // The X display the application's windows are on, when they are on one (the test's own X
  // server, or the compositor's Xwayland).
  const std::string& x_display() const { return x_display_; }
  // The key its clients need, where it made one.
  const std::string& x_authority() const { return x_authority_; }
  const std::string& sway_socket() const { return sway_socket_; }
  const fs::path& runtime() const { return runtime_; }
  const std::string& socket() const { return socket_; }
  const fs::path& dir() const { return dir_; }

  std::string log() const { return read_file(dir_ / "log"); }

  // swaymsg with this sway's socket.
  // Spawns a program of the test's beside the desktop (ended with it): with the test's
  // environment, or with `own_env` only the desktop's, and `extra`; output to the log.
  pid_t start_beside(const std::vector<std::string>& argv, const std::vector<std::string>& extra, bool own_env = false) {
    return spawn(argv, extra, own_env);
  }

  std::string swaymsg(const std::string& args) const {
    return run_capture("swaymsg -s " + sway_socket_ + " " + args);
  }

  // The test process becomes a Wayland client of this desktop until it is stopped, when what it
  // had comes back: a later desktop's rows must not find a runtime folder that is gone.
  void take_test_process() {
    for (const char* name : {"XDG_RUNTIME_DIR", "WAYLAND_DISPLAY"}) {
      const char* value = std::getenv(name);
      lent_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    ::setenv("WAYLAND_DISPLAY", socket_.c_str(), 1);
  }

 private:
  void make_dirs() {
    char templ[] = "/tmp/orvane-desktop-XXXXXX";
    dir_ = ::mkdtemp(templ);
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    runtime_ = dir_ / "runtime";
    fs::create_directory(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all);
  }

  NotRunning start_x11() {
    if (!on_path("openbox")) return missing("openbox is not installed");
    if (compositing_ && !on_path("xcompmgr")) return missing("xcompmgr is not installed");
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return "the test has no X server";
    x_display_ = display;
    if (spawn({"openbox", "--sm-disable"}, {}, false) <= 0) return "openbox cannot be started";
    bool managed = false;
    for (int i = 0; i < 600 && !managed; ++i) {
      managed = run_capture("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos;
      if (!managed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!managed) return "openbox did not start";
    if (!compositing_) return compositing_manager_runs(x_display_) ? "a compositing manager holds the screen" : "";
    if (spawn({"xcompmgr"}, {}, false) <= 0) return "xcompmgr cannot be started";
    bool composited = false;
    for (int i = 0; i < 600 && !composited; ++i) {
      composited = compositing_manager_runs(x_display_);
      if (!composited) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!composited) return "xcompmgr did not start compositing";
    return "";
  }

  NotRunning start_sway() {
    if (!on_path("sway")) return missing("sway is not installed");
    if (!on_path("swaymsg")) return missing("swaymsg is not installed");
    // sway refuses to run as root: run it as nobody, who owns the runtime folder.
    const bool root = ::geteuid() == 0;
    if (root && !on_path("setpriv")) return missing("running as root and setpriv is missing to start sway as another user");
    if (root) (void)::chown(runtime_.c_str(), 65534, 65534);
    std::ofstream(dir_ / "config") << "xwayland disable\noutput HEADLESS-1 mode 1920x1080\nfocus_follows_mouse yes\n"
                                   << "default_border normal\n";
    fs::permissions(dir_ / "config", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    std::vector<std::string> argv;
    if (root) argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    argv.insert(argv.end(), {"sway", "-c", (dir_ / "config").string()});
    auto why = launch_wayland(argv, {"WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman"});
    if (why) return why;
    for (int i = 0; i < 600 && sway_socket_.empty(); ++i) {
      for (const auto& entry : fs::directory_iterator(runtime_))
        if (entry.path().filename().string().starts_with("sway-ipc.")) sway_socket_ = entry.path().string();
      if (sway_socket_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (sway_socket_.empty()) return "sway opened no IPC socket";
    return "";
  }

  NotRunning start_kwin() {
    std::string kwin = program_path("kwin_wayland");
    if (kwin.empty()) return missing("kwin_wayland is not installed");
    // Debian gives kwin_wayland a file capability, which a container without it cannot execute:
    // a copy has none. Its platform plugin wants the program's own name.
    fs::create_directory(dir_ / "bin");
    fs::copy_file(kwin, dir_ / "bin" / "kwin_wayland");
    fs::permissions(dir_ / "bin" / "kwin_wayland", fs::perms::owner_all);
    return launch_wayland({(dir_ / "bin" / "kwin_wayland").string(), "--virtual", "--width", "1920", "--height", "1080",
                           "--socket", "wayland-kwin", "--no-lockscreen", "--no-global-shortcuts", "--no-kactivities"},
                          {"QT_QPA_PLATFORM=wayland-org.kde.kwin.qpa",
                           // What the tests' scripts print.
                           "QT_LOGGING_RULES=kwin_scripting.debug=true",
                           // Pictures of the screen for the test, from any caller.
                           "KWIN_SCREENSHOT_NO_PERMISSION_CHECKS=1",
                           // Its fake input for the test's pointer, which KWin shows only to
                           // programs whose desktop entry names it.
                           "KWIN_WAYLAND_NO_PERMISSION_CHECKS=1", "XDG_SESSION_TYPE=wayland",
                           "KDE_FULL_SESSION=true", "XDG_CURRENT_DESKTOP=KDE"});
  }

  NotRunning start_mutter() {
    if (!on_path("mutter")) return missing("mutter is not installed");
    if (!on_path("Xwayland")) return missing("Xwayland is not installed, which GNOME's windows above the others need");
    auto why = launch_wayland({"mutter", "--headless", "--wayland", "--virtual-monitor", "1920x1080",
                               "--wayland-display", "wayland-mutter"},
                              {"XDG_CURRENT_DESKTOP=GNOME", "XDG_SESSION_TYPE=wayland"});
    if (why) return why;
    // mutter names the X display of its Xwayland in its log.
    for (int i = 0; i < 600 && x_display_.empty(); ++i) {
      std::string text = log();
      auto at = text.find("Using public X11 display ");
      if (at != std::string::npos) {
        auto from = at + std::strlen("Using public X11 display ");
        auto to = text.find_first_of(", \n", from);
        x_display_ = text.substr(from, to - from);
      }
      if (x_display_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (x_display_.empty()) return "mutter named no Xwayland display: " + last_line();
    // Its clients need the key it made for its Xwayland.
    for (int i = 0; i < 600 && x_authority_.empty(); ++i) {
      for (const auto& entry : fs::directory_iterator(runtime_))
        if (entry.path().filename().string().starts_with(".mutter-Xwaylandauth")) x_authority_ = entry.path().string();
      if (x_authority_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (x_authority_.empty()) return "mutter made no key for its Xwayland";
    return "";
  }

  NotRunning start_weston() {
    if (!on_path("weston")) return missing("weston is not installed");
    // Painting what it shows (headless, it paints nothing by default), with its debug protocols,
    // which let the test take pictures of it.
    return launch_wayland({"weston", "--backend=headless-backend.so", "--socket=wayland-weston", "--idle-time=0",
                           "--width=1920", "--height=1080", "--use-pixman", "--debug"},
                          {});
  }

  std::string last_line() const {
    std::string text = log();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    auto last = text.find_last_of('\n');
    return last == std::string::npos ? text : text.substr(last + 1);
  }

  pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra, bool own_env) {
    std::vector<std::string> env;
    if (own_env) {
      env = {"PATH=/usr/local/bin:/usr/bin:/bin", "XDG_RUNTIME_DIR=" + runtime_.string(), "HOME=" + runtime_.string()};
      if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS")) env.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") + bus);
    } else {
      for (char** e = environ; *e; ++e) env.emplace_back(*e);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    const pid_t pid = test_support::spawn_logged(argv, env, dir_ / "log", test_support::LogStart::append,
                                                 test_support::Group::own);
    if (pid > 0) pids_.push_back(pid);
    return pid;
  }

  NotRunning launch_wayland(const std::vector<std::string>& argv, const std::vector<std::string>& extra) {
    pid_t pid = spawn(argv, extra, true);
    const std::string name = fs::path(argv[argv[0] == "setpriv" ? 4 : 0]).filename().string();
    if (pid <= 0) return name + " cannot be started";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        std::erase(pids_, pid);
        return name + " ended at start: " + last_line();
      }
      for (const auto& entry : fs::directory_iterator(runtime_)) {
        auto file = entry.path().filename().string();
        if (file.starts_with("wayland-") && !file.ends_with(".lock") && entry.is_socket()) {
          socket_ = file;
          return "";
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return name + " did not open its socket within 60 seconds";
  }

  void stop() {
    for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) {
      pid_t pid = *it;
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      int status = 0;
      // sway loses a SIGTERM that comes while it is still starting, so it is asked again.
      for (int round = 0; ::waitpid(pid, &status, WNOHANG) == 0; ++round) {
        if (std::chrono::steady_clock::now() > deadline) {
          ::kill(-pid, SIGKILL);
          ::waitpid(pid, &status, 0);
          break;
        }
        if (round % 20 == 0) ::kill(-pid, SIGTERM);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ::kill(-pid, SIGKILL);  // what it started
    }
    pids_.clear();
    for (auto it = lent_.rbegin(); it != lent_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1); else ::unsetenv(it->first.c_str());
    }
    lent_.clear();
    if (!dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }

  DesktopKind kind_;
  bool compositing_ = true;
  fs::path dir_, runtime_;
  std::string socket_, x_display_, x_authority_, sway_socket_;
  std::vector<pid_t> pids_;
  std::vector<std::pair<std::string, std::optional<std::string>>> lent_;
};

}  // namespace orvane_e2e
