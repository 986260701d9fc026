#pragma once
// Running the real application binary in GUI tests: a fresh set of per-user folders per launch
// sequence, the process with its standard error captured (optionally under a wrapper such as
// bwrap), the settings file, X window inspection through xdotool and xwininfo, and keys typed
// into a window.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "src/settings/settings.hpp"

extern char** environ;

namespace orvane_e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string binary() { return std::string(ORVANE_BINARY_DIR) + "/mirevo"; }

// Time limits below are outer bounds for a loaded two-core machine; every wait ends at its event.

// Per-user folders of one test: HOME and the XDG folders beneath one scratch folder.
struct Home {
  fs::path root;
  Home() {
    char pattern[] = "/tmp/orvane-e2e.XXXXXX";
    root = ::mkdtemp(pattern);
    for (auto d : {"home", "config", "data", "cache"}) fs::create_directories(root / d);
  }
  ~Home() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path config_dir() const { return root / "config" / "app.mirevo.desktop"; }
  fs::path settings_file() const { return config_dir() / "server.json"; }
  std::map<std::string, std::string> env() const {
    return {{"HOME", (root / "home").string()},
            {"XDG_CONFIG_HOME", (root / "config").string()},
            {"XDG_DATA_HOME", (root / "data").string()},
            {"XDG_CACHE_HOME", (root / "cache").string()}};
  }
};

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The saved settings, when the file is there and reads.
inline std::optional<orvane_desktop::settings::Settings> settings_of(const Home& home) {
  auto s = orvane_desktop::settings::read(read_file(home.settings_file()));
  if (!s) return std::nullopt;
  return *s;
}

// One run of the binary. Killed (and reaped) when dropped.
// Waits until no process owns the application's single-instance name on the session bus.
inline void wait_name_released(std::chrono::milliseconds limit = 30s);
// The process id of the single-instance name's owner on the session bus, when it has one.
inline std::optional<unsigned long> name_owner_pid();

class Process {
 public:
  // `wrapper`: a program and its arguments that run the binary (empty: run it directly).
  Process(const std::vector<std::string>& args, const std::map<std::string, std::string>& overrides,
          const fs::path& stderr_file, const std::vector<std::string>& wrapper = {}) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : overrides) {
      if (v.empty()) env.erase(k); else env[k] = v;
    }
    std::vector<std::string> envs;
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> envp, argv;
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> all = wrapper;
    all.push_back(binary());
    all.insert(all.end(), args.begin(), args.end());
    for (auto& s : all) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // A launch beside a running instance only hands it its arguments and never owns the name.
    owner_before_ = name_owner_pid();
    started_ = std::chrono::steady_clock::now();
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Process() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGTERM);
      wait_exit(5s);
      if (!status_) {
        ::kill(pid_, SIGKILL);
        wait_exit(5s);
      }
    }
    // The bus drops a dead process's name on its own schedule; a launch before that would only
    // forward its arguments to the process that is going away.
    if (pid_ > 0 && !(owner_before_ && name_owner_pid() == owner_before_)) wait_name_released();
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  std::chrono::steady_clock::time_point started() const { return started_; }
  // The exit status once the process ended within `limit` (a signal gives 128 + its number).
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(20ms);
    }
    return status_;
  }
  bool running() { return !wait_exit(0ms); }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::optional<unsigned long> owner_before_;
  std::chrono::steady_clock::time_point started_;
};

inline std::string run_capture(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    ::pclose(p);
  }
  return out;
}

// The first viewable X window whose name matches `pattern` (xdotool's, without regard to case).
inline std::optional<unsigned long> visible_window(const std::string& pattern, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    std::istringstream ids(run_capture("xdotool search --onlyvisible --name '" + pattern + "'"));
    std::string line;
    while (std::getline(ids, line))
      if (!line.empty()) return std::stoul(line);
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

// Another program on the test's screen, ended (and reaped) when dropped.
struct Spawned {
  pid_t pid = -1;
  explicit Spawned(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) pid = -1;
  }
  ~Spawned() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
};

// The X window whose name is exactly `name`, mapped or not, on `display` (empty: $DISPLAY).
inline void wait_name_released(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string out = run_capture(
        "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
        "--method org.freedesktop.DBus.NameHasOwner app.mirevo.desktop 2>/dev/null");
    if (out.find("true") == std::string::npos) return;
    std::this_thread::sleep_for(50ms);
  }
}

inline std::optional<unsigned long> name_owner_pid() {
  std::string out = run_capture(
      "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
      "--method org.freedesktop.DBus.GetConnectionUnixProcessID app.mirevo.desktop");
  // "(uint32 1234,)"
  const auto at = out.find("uint32 ");
  if (at == std::string::npos) return std::nullopt;
  return std::strtoul(out.c_str() + at + 7, nullptr, 10);
}

inline std::optional<unsigned long> find_window(const std::string& name, const std::string& display = {},
                                                std::chrono::milliseconds limit = 60s, bool visible_only = false) {
  std::string prefix = display.empty() ? "" : "DISPLAY=" + display + " ";
  auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    std::string out = run_capture(prefix + "xdotool search " + (visible_only ? "--onlyvisible " : "") +
                                  "--name '^" + name + "$'");
    // xdotool matches names without regard to case; keep the window named exactly so.
    std::istringstream ids(out);
    std::string line;
    while (std::getline(ids, line)) {
      if (line.empty()) continue;
      std::string info = run_capture(prefix + "xwininfo -id " + line);
      // Other windows of the process (the tray's menus) may share the name; the console is the
      // one at least its minimum width wide.
      auto at = info.find("Width:");
      int width = at == std::string::npos ? 0 : std::atoi(info.c_str() + at + 6);
      if (info.find("\"" + name + "\"") != std::string::npos && width >= 900) return std::stoul(line);
    }
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

struct WindowInfo {
  int x = 0, y = 0;  // the upper-left corner on the screen
  int width = 0, height = 0;
  bool viewable = false;
};

inline WindowInfo window_info(unsigned long id, const std::string& display = {}) {
  std::string prefix = display.empty() ? "" : "DISPLAY=" + display + " ";
  std::string out = run_capture(prefix + "xwininfo -id " + std::to_string(id));
  WindowInfo info;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    auto value = [&](const char* key) { return std::atoi(line.substr(line.find(key) + std::strlen(key)).c_str()); };
    if (line.find("Absolute upper-left X:") != std::string::npos) info.x = value("Absolute upper-left X:");
    if (line.find("Absolute upper-left Y:") != std::string::npos) info.y = value("Absolute upper-left Y:");
    if (line.find("Width:") != std::string::npos) info.width = value("Width:");
    if (line.find("Height:") != std::string::npos) info.height = value("Height:");
    if (line.find("Map State:") != std::string::npos) info.viewable = line.find("IsViewable") != std::string::npos;
  }
  return info;
}

// Waits until the window's mapped state is `viewable`.
inline bool wait_viewable(unsigned long id, bool viewable, std::chrono::milliseconds limit = 30s,
                          const std::string& display = {}) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    if (window_info(id, display).viewable == viewable) return true;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

// A picture of `window` (an X window id, or "root" for the whole screen) in the build folder,
// taken once it stopped changing (two captures alike: a transition has ended), or the last
// capture when it keeps moving (a spinner). A test takes it once the page shows what the
// picture is of.
inline fs::path screenshot(const std::string& window, const std::string& name) {
  fs::path out = fs::path(ORVANE_BINARY_DIR) / name;
  const fs::path next = out.string() + ".next.png";
  fs::remove(out);
  auto capture = [&](const fs::path& to) {
    // From the screen: a window's own pixels leave out what its child windows (the webview) show.
    run_capture("import -screen -window " + window + " -strip -define png:exclude-chunks=date,time " + to.string());
    return read_file(to);
  };
  std::string last = capture(out);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string now = capture(next);
    if (now == last) break;
    fs::rename(next, out);
    last = std::move(now);
  }
  fs::remove(next);
  return out;
}

// Asks the window to close as a window manager does (WM_DELETE_WINDOW); x11_close.cpp.
bool request_close(unsigned long id);
// How many pixels of the mapped window are a strong red (the first-run page's error text in the
// light look, #D70015, and its antialiased edges); x11_close.cpp.
int strongly_red_pixels(unsigned long id);

// The pixels of a rectangle of the screen by colour (x11_close.cpp): near black, a strong red and a
// strong green.
struct ScreenColours {
  int black = 0, red = 0, green = 0, total = 0;
};
ScreenColours screen_colours(int x, int y, int width, int height);

// Keys (xdotool key names) and text typed into the window. The page takes them in the order
// they were typed; a test waits for what they lead to (or for the page to show what the next keys
// act on) rather than for a while.
inline void key(unsigned long id, const std::string& keys) {
  run_capture("xdotool windowfocus --sync " + std::to_string(id) + " key --delay 60 " + keys);
}

inline void type(unsigned long id, const std::string& text) {
  run_capture("xdotool windowfocus --sync " + std::to_string(id) + " type --delay 20 '" + text + "'");
}

// A loopback port kept for a server that is down now and comes back on it later: bound (on
// 127.0.0.1 and 127.0.0.2) but not listening, so connections to it are refused meanwhile, and no
// other socket takes the port in between. A server listening on it (with SO_REUSEADDR, as the
// test servers do) shares it while it runs.
class ReservedPort {
 public:
  ReservedPort() {
    for (const char* address : {"127.0.0.1", "127.0.0.2"}) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port_);
      ::inet_pton(AF_INET, address, &a.sin_addr);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        port_ = 0;
        return;
      }
      socklen_t len = sizeof a;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
      fds_.push_back(fd);
    }
  }
  ~ReservedPort() {
    for (int fd : fds_) ::close(fd);
  }
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;

  // 0 when the port could not be held.
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
  std::vector<int> fds_;
};

// A wrapper (for Process) that runs the binary with `policy` as the administrator's policy file
// in place of /etc/orvane/managed.json, without touching the real /etc: in a private mount
// namespace /etc becomes a scratch folder holding the real entries and the policy. Empty when
// bwrap cannot make such a namespace here.
inline std::vector<std::string> with_policy_file(const fs::path& policy) {
  if (std::system("bwrap --dev-bind / / --tmpfs /etc true >/dev/null 2>&1") != 0) return {};
  std::vector<std::string> w{"bwrap", "--die-with-parent", "--dev-bind", "/", "/", "--tmpfs", "/etc"};
  for (const auto& entry : fs::directory_iterator("/etc")) {
    const std::string path = entry.path().string();
    if (entry.path().filename() == "orvane") continue;
    if (entry.is_symlink()) {
      w.insert(w.end(), {"--symlink", fs::read_symlink(entry.path()).string(), path});
    } else {
      w.insert(w.end(), {"--dev-bind", path, path});
    }
  }
  w.insert(w.end(), {"--dir", "/etc/orvane", "--ro-bind", policy.string(), "/etc/orvane/managed.json"});
  return w;
}

// A private X server of a given screen size, for size rules that depend on the monitor.
class Xvfb {
 public:
  Xvfb(int width, int height) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      std::string fd = std::to_string(fds[1]);
      std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
      // No reset when the last client goes: a client that connects while the server resets
      // (the next case's application) is refused.
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
               "-noreset", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) return;
    // The number comes once the server listens; it is ready once a client is answered.
    const std::string display = ":" + number;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline && ::waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (!run_capture("DISPLAY=" + display + " xdotool getdisplaygeometry").empty()) {
        display_ = display;
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  ~Xvfb() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace orvane_e2e
