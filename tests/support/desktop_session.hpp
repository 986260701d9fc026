#pragma once
// A desktop session started for one test: headless weston or sway, headless GNOME Shell (with a private system bus,
// which it needs) or KWin on its virtual output, each with the desktop portal, its backend for that desktop and its
// permission store, all on the test's
// own session bus, started by the test itself, never activated from what the machine has
// installed. The test process becomes a Wayland client of that shell (XDG_RUNTIME_DIR,
// WAYLAND_DISPLAY) and has no X display.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/spawned.hpp"

extern char** environ;

namespace test_support {

class DesktopSession {
 public:
  DesktopSession() {
    for (const char* name : {"DISPLAY", "XDG_RUNTIME_DIR"})
      before_.emplace_back(name, std::getenv(name) ? std::optional<std::string>(std::getenv(name)) : std::nullopt);
    char templ[] = "/tmp/orvane-desktop-XXXXXX";
    dir_ = ::mkdtemp(templ);
    runtime_ = dir_ / "runtime";
    home_ = dir_ / "home";
    std::filesystem::create_directories(runtime_);
    std::filesystem::create_directories(home_);
    std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all);
  }
  ~DesktopSession() {
    for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) stop(*it);
    ::unsetenv("WAYLAND_DISPLAY");
    if (desktop_ != "GNOME") ::unsetenv("XDG_CURRENT_DESKTOP");
    // What the test process had before it became the desktop's client (a test under an X server
    // of its own goes on there).
    for (const auto& [name, value] : before_)
      if (value) ::setenv(name.c_str(), value->c_str(), 1); else ::unsetenv(name.c_str());
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  const std::filesystem::path& home() const { return home_; }
  // The desktop's runtime folder, which holds its Wayland socket "wayland-0".
  const std::filesystem::path& runtime() const { return runtime_; }

  static bool on_path(const std::string& program) { return test_support::on_path(program); }

  // Empty when GNOME Shell runs with the portal beside it; else one line saying why not.
  // `monitors`: the virtual monitors' sizes, "1280x800" each, the first one leftmost (their
  // connectors are "Meta-0", "Meta-1", …). GNOME lays them out in its default way, in pixels,
  // or with `logical_layout` in logical pixels (monitors scaled by any fraction), as it does
  // where its settings enable "scale-monitor-framebuffer". With `xwayland`, GNOME Shell runs its
  // X server too, as in a person's session, and x_display() and x_authority() name it.
  std::string start_gnome(std::vector<std::string> monitors = {"1280x800"}, bool logical_layout = false,
                          bool xwayland = false) {
    for (const char* program : {"gnome-shell", "dbus-daemon"})
      if (!on_path(program)) return std::string(program) + " is not installed";
    if (xwayland && !on_path("Xwayland")) return "Xwayland is not installed";
    for (const char* program : {"/usr/libexec/xdg-desktop-portal", "/usr/libexec/xdg-desktop-portal-gnome",
                                "/usr/libexec/xdg-permission-store"})
      if (::access(program, X_OK) != 0) return std::string(program) + " is not installed";
    // GNOME Shell asks the system bus for the login manager: a private one, with nothing on it (a
    // session-type bus, whose policy lets everyone in).
    std::ofstream(dir_ / "system.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\"><busconfig><type>session</type>"
           "<listen>unix:path="
        << (dir_ / "system_bus").string()
        << "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
           "</busconfig>\n";
    if (auto why = spawn({"dbus-daemon", "--config-file=" + (dir_ / "system.conf").string(), "--nofork", "--nopidfile"},
                         "system-bus");
        !why.empty())
      return why;
    if (!wait_for([&] { return std::filesystem::exists(dir_ / "system_bus"); })) return "the private system bus did not start";
    env_.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (dir_ / "system_bus").string());

    std::vector<std::string> shell{"gnome-shell", "--headless", "--wayland"};
    if (!xwayland) shell.push_back("--no-x11");
    for (const auto& size : monitors) shell.insert(shell.end(), {"--virtual-monitor", size});
    std::vector<std::string> settings;
    if (logical_layout) {
      std::filesystem::create_directories(dir_ / "config" / "glib-2.0" / "settings");
      std::ofstream(dir_ / "config" / "glib-2.0" / "settings" / "keyfile")
          << "[org/gnome/mutter]\nexperimental-features=['scale-monitor-framebuffer']\n";
      settings = {"GSETTINGS_BACKEND=keyfile", "XDG_CONFIG_HOME=" + (dir_ / "config").string()};
    }
    if (auto why = spawn(shell, "gnome-shell", settings); !why.empty()) return why;
    if (!wait_for([&] { return std::filesystem::exists(runtime_ / "wayland-0") && owned("org.gnome.Shell.Screenshot"); }))
      return "GNOME Shell did not start: " + tail("gnome-shell");
    env_.push_back("WAYLAND_DISPLAY=wayland-0");
    if (xwayland) {
      // GNOME Shell names its X display in its log, and makes the key its clients need.
      if (!wait_for([&] {
            std::ifstream in(dir_ / "gnome-shell.log");
            std::string text(std::istreambuf_iterator<char>(in), {});
            constexpr std::string_view kNamed = "Using public X11 display ";
            auto at = text.find(kNamed);
            if (at == std::string::npos) return false;
            at += kNamed.size();
            x_display_ = text.substr(at, text.find_first_of(", \n", at) - at);
            std::error_code ec;
            for (const auto& entry : std::filesystem::directory_iterator(runtime_, ec))
              if (entry.path().filename().string().starts_with(".mutter-Xwaylandauth")) x_authority_ = entry.path();
            return !x_authority_.empty();
          }))
        return "GNOME Shell started no Xwayland: " + tail("gnome-shell");
      // Once started, GNOME Shell opens its overview, as at a person's login, where no window
      // shows and no click reaches one: closed, as the person closes it.
      if (!wait_for([&] { return overview() == std::optional<bool>(true); }))
        return "GNOME Shell opened no overview at start: " + tail("gnome-shell");
      if (GVariant* r = g_dbus_connection_call_sync(
              bus(), "org.gnome.Shell", "/org/gnome/Shell", "org.freedesktop.DBus.Properties", "Set",
              g_variant_new("(ssv)", "org.gnome.Shell", "OverviewActive", g_variant_new_boolean(FALSE)), nullptr,
              G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr))
        g_variant_unref(r);
      if (!wait_for([&] { return overview() == std::optional<bool>(false); })) return "GNOME Shell's overview did not close";
    }

    return start_portal("/usr/libexec/xdg-desktop-portal-gnome", "org.freedesktop.impl.portal.desktop.gnome");
  }

  // One of GNOME's monitors as its display settings arrange it: at a place of the layout, scaled,
  // and primary or not.
  struct GnomeMonitor {
    std::string connector;  // "Meta-0"
    std::string mode;       // "1920x1200@60.000"
    int x = 0, y = 0;
    double scale = 1.0;
    bool primary = false;
  };
  // Arranges GNOME's monitors so (until it ends), as its display settings would, and waits until
  // GNOME reports them so. Empty then; else why not.
  std::string arrange_gnome(const std::vector<GnomeMonitor>& monitors) {
    constexpr const char* kConfig = "org.gnome.Mutter.DisplayConfig";
    constexpr const char* kPath = "/org/gnome/Mutter/DisplayConfig";
    auto state = [&]() -> GVariant* {
      return g_dbus_connection_call_sync(bus(), kConfig, kPath, kConfig, "GetCurrentState", nullptr, nullptr,
                                         G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    };
    GVariant* now = state();
    if (!now) return "GNOME's display configuration does not answer";
    guint32 serial = 0;
    g_variant_get_child(now, 0, "u", &serial);
    g_variant_unref(now);
    GVariantBuilder logical;
    g_variant_builder_init(&logical, G_VARIANT_TYPE("a(iiduba(ssa{sv}))"));
    for (const auto& m : monitors) {
      GVariantBuilder shown;
      g_variant_builder_init(&shown, G_VARIANT_TYPE("a(ssa{sv})"));
      g_variant_builder_add(&shown, "(ss@a{sv})", m.connector.c_str(), m.mode.c_str(),
                            g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
      g_variant_builder_add(&logical, "(iidub@a(ssa{sv}))", m.x, m.y, m.scale, 0u, m.primary ? TRUE : FALSE,
                            g_variant_builder_end(&shown));
    }
    GError* e = nullptr;
    GVariant* applied = g_dbus_connection_call_sync(
        bus(), kConfig, kPath, kConfig, "ApplyMonitorsConfig",
        g_variant_new("(uu@a(iiduba(ssa{sv}))@a{sv})", serial, 1u, g_variant_builder_end(&logical),
                      g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
        nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &e);
    if (!applied) {
      std::string why = std::string("GNOME did not take the arrangement: ") + (e ? e->message : "no answer");
      g_clear_error(&e);
      return why;
    }
    g_variant_unref(applied);
    // Taken once every monitor stands where it was put, with its scale and primary flag.
    auto arranged = [&] {
      GVariant* r = state();
      if (!r) return false;
      std::size_t matched = 0;
      GVariant* list = g_variant_get_child_value(r, 2);
      GVariantIter it;
      g_variant_iter_init(&it, list);
      gint32 x = 0, y = 0;
      gdouble scale = 0;
      guint32 transform = 0;
      gboolean primary = FALSE;
      GVariantIter* specs = nullptr;
      while (g_variant_iter_next(&it, "(iiduba(ssss)@a{sv})", &x, &y, &scale, &transform, &primary, &specs, nullptr)) {
        const char* connector = nullptr;
        while (g_variant_iter_next(specs, "(&s&s&s&s)", &connector, nullptr, nullptr, nullptr))
          for (const auto& m : monitors)
            if (m.connector == connector && m.x == x && m.y == y && std::abs(m.scale - scale) < 0.01 &&
                m.primary == static_cast<bool>(primary))
              ++matched;
        g_variant_iter_free(specs);
      }
      g_variant_unref(list);
      g_variant_unref(r);
      return matched == monitors.size();
    };
    if (!wait_for(arranged)) return "GNOME did not arrange its monitors as asked";
    return "";
  }

  struct KWin {
    std::string width = "1280", height = "800";  // of its virtual output
    bool pictures = true;    // the home folder has the Pictures folder, where KDE's portal saves a screenshot first
    bool shortcuts = false;  // KWin runs the global shortcuts service, and shows its fake input to any client
  };
  // Empty when KWin runs on its virtual output, with the desktop portal and its KDE backend
  // beside it; else one line saying why not. The test process is told it is on KDE.
  std::string start_kwin() { return start_kwin(KWin{}); }
  std::string start_kwin(const KWin& o) {
    std::string kwin;
    for (const char* dir : {"/usr/bin", "/bin"})
      if (::access((std::string(dir) + "/kwin_wayland").c_str(), X_OK) == 0) kwin = std::string(dir) + "/kwin_wayland";
    if (kwin.empty()) return "kwin_wayland is not installed";
    for (const char* program : {"/usr/libexec/xdg-desktop-portal", "/usr/libexec/xdg-permission-store",
                                "/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde"})
      if (::access(program, X_OK) != 0) return std::string(program) + " is not installed";
    // Debian gives kwin_wayland a file capability, which a container without it cannot execute:
    // a copy has none.
    std::error_code ec;
    std::filesystem::create_directories(dir_ / "bin", ec);
    std::filesystem::copy_file(kwin, dir_ / "bin" / "kwin_wayland", std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return "kwin_wayland could not be copied: " + ec.message();
    std::filesystem::permissions(dir_ / "bin" / "kwin_wayland", std::filesystem::perms::owner_all);
    if (o.pictures) std::filesystem::create_directories(home_ / "Pictures");
    desktop_ = "KDE";
    std::vector<std::string> argv{(dir_ / "bin" / "kwin_wayland").string(), "--virtual", "--width", o.width, "--height",
                                  o.height, "--socket", "wayland-0", "--no-lockscreen", "--no-kactivities"};
    std::vector<std::string> env{"QT_QPA_PLATFORM=wayland-org.kde.kwin.qpa", "XDG_SESSION_TYPE=wayland",
                                 "KDE_FULL_SESSION=true"};
    if (o.shortcuts) {
      env.push_back("KWIN_WAYLAND_NO_PERMISSION_CHECKS=1");
    } else {
      argv.push_back("--no-global-shortcuts");
    }
    if (auto why = spawn(argv, "kwin", env); !why.empty()) return why;
    if (!wait_for([&] {
          return std::filesystem::exists(runtime_ / "wayland-0") && owned("org.kde.KWin") &&
                 (!o.shortcuts || owned("org.kde.kglobalaccel"));
        }))
      return "KWin did not start: " + tail("kwin");
    env_.push_back("WAYLAND_DISPLAY=wayland-0");
    // Its dialogs are Qt windows on KWin.
    if (auto why = start_portal("/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde",
                                "org.freedesktop.impl.portal.desktop.kde", {"QT_QPA_PLATFORM=wayland"});
        !why.empty())
      return why;
    ::setenv("XDG_CURRENT_DESKTOP", "KDE", 1);
    return "";
  }

  // Empty when a headless sway runs, without a bar (so no status-notifier watcher either); else one
  // line saying why not. sway refuses to run as root: it runs as nobody then, who owns the runtime
  // folder.
  // With `xwayland`, sway runs its X server too, and x_display() names it. It has `outputs`
  // headless outputs side by side ("HEADLESS-1", …), set up further by the lines of
  // `config` ("output HEADLESS-2 scale 2").
  std::string start_sway(bool xwayland = false, int outputs = 1, const std::string& config = "") {
    if (!on_path("sway")) return "sway is not installed";
    if (xwayland && !on_path("Xwayland")) return "Xwayland is not installed";
    std::set<std::string> displays_before = x_sockets();
    const bool root = ::geteuid() == 0;
    if (root && !on_path("setpriv")) return "running as root and setpriv is missing to start sway as another user";
    std::ofstream(dir_ / "sway.config") << (xwayland ? "xwayland force\n" : "xwayland disable\n") << config;
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all | std::filesystem::perms::others_read |
                                           std::filesystem::perms::others_exec);
    std::filesystem::permissions(dir_ / "sway.config", std::filesystem::perms::owner_read |
                                                           std::filesystem::perms::owner_write |
                                                           std::filesystem::perms::others_read);
    if (root) (void)::chown(runtime_.c_str(), 65534, 65534);
    std::vector<std::string> argv;
    if (root) argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    argv.insert(argv.end(), {"env", "WLR_BACKENDS=headless", "WLR_HEADLESS_OUTPUTS=" + std::to_string(outputs),
                             "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman",
                             "HOME=" + runtime_.string(), "sway", "-c", (dir_ / "sway.config").string()});
    if (auto why = spawn(argv, "sway"); !why.empty()) return why;
    std::string socket;
    if (!wait_for([&] {
          std::error_code ec;
          for (const auto& entry : std::filesystem::directory_iterator(runtime_, ec)) {
            auto name = entry.path().filename().string();
            if (name.starts_with("wayland-") && !name.ends_with(".lock") && entry.is_socket()) socket = name;
          }
          return !socket.empty();
        }))
      return "sway did not open its socket: " + tail("sway");
    if (xwayland) {
      if (!wait_for([&] {
            for (const auto& name : x_sockets())
              if (!displays_before.count(name)) x_display_ = ":" + name.substr(1);
            return !x_display_.empty();
          }))
        return "sway's Xwayland did not open its socket: " + tail("sway");
    }
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    ::setenv("WAYLAND_DISPLAY", socket.c_str(), 1);
    ::unsetenv("DISPLAY");
    return "";
  }

  // The X display of sway's or GNOME Shell's Xwayland (":2"); empty without one.
  const std::string& x_display() const { return x_display_; }
  // The key for GNOME Shell's Xwayland.
  std::string x_authority() const { return x_authority_.string(); }

  // Empty when a headless weston runs (a Wayland desktop without a status-notifier watcher of its
  // own); else one line saying why not.
  std::string start_weston() {
    if (!on_path("weston")) return "weston is not installed";
    if (auto why = spawn({"weston", "--backend=headless-backend.so", "--no-config", "--socket=wayland-test",
                          "--idle-time=0"},
                         "weston");
        !why.empty())
      return why;
    if (!wait_for([&] { return std::filesystem::exists(runtime_ / "wayland-test"); }))
      return "weston did not open its socket: " + tail("weston");
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    ::setenv("WAYLAND_DISPLAY", "wayland-test", 1);
    ::unsetenv("DISPLAY");
    return "";
  }

  // The person's kept answer to "may applications outside a sandbox take screenshots?".
  bool answer_screenshots(bool yes) {
    GVariant* r = g_dbus_connection_call_sync(
        bus(), "org.freedesktop.impl.portal.PermissionStore", "/org/freedesktop/impl/portal/PermissionStore",
        "org.freedesktop.impl.portal.PermissionStore", "SetPermission",
        g_variant_new("(sbss^as)", "screenshot", TRUE, "screenshot", "",
                      std::vector<const char*>{yes ? "yes" : "no", nullptr}.data()),
        nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    if (!r) return false;
    g_variant_unref(r);
    return true;
  }

  // Whether `ready` holds within a minute, asked every 50 ms.
  static bool wait_for(const std::function<bool()>& ready) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (ready()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // The first line of a program's log that tells of an error, else its last lines.
  std::string tail(const std::string& name) const {
    std::ifstream in(dir_ / (name + ".log"));
    std::string text(std::istreambuf_iterator<char>(in), {});
    for (const char* mark : {"JS ERROR", "rror"}) {
      auto at = text.find(mark);
      if (at == std::string::npos) continue;
      auto begin = text.rfind('\n', at);
      auto end = text.find('\n', at);
      return text.substr(begin == std::string::npos ? 0 : begin + 1, end == std::string::npos ? std::string::npos : end - begin - 1);
    }
    return text.size() > 600 ? text.substr(text.size() - 600) : text;
  }

 private:
  static GDBusConnection* bus() {
    static GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    return c;
  }

  // Whether GNOME Shell shows its overview; none where it does not say.
  static std::optional<bool> overview() {
    GVariant* r = g_dbus_connection_call_sync(bus(), "org.gnome.Shell", "/org/gnome/Shell", "org.freedesktop.DBus.Properties",
                                              "Get", g_variant_new("(ss)", "org.gnome.Shell", "OverviewActive"),
                                              G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (!r) return std::nullopt;
    GVariant* value = nullptr;
    g_variant_get(r, "(v)", &value);
    std::optional<bool> shown;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) shown = g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(r);
    return shown;
  }

  static bool owned(const char* name) {
    GVariant* r = g_dbus_connection_call_sync(bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                              "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"),
                                              G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (!r) return false;
    gboolean yes = FALSE;
    g_variant_get(r, "(b)", &yes);
    g_variant_unref(r);
    return yes;
  }


  // The permission store, the portal's backend for this desktop and the portal, on the
  // compositor's "wayland-0", which the test process then uses.
  std::string start_portal(const std::string& backend, const char* backend_name, const std::vector<std::string>& extra = {}) {
    if (auto why = start_service("/usr/libexec/xdg-permission-store", "org.freedesktop.impl.portal.PermissionStore");
        !why.empty())
      return why;
    if (auto why = start_service(backend, backend_name, extra); !why.empty()) return why;
    if (auto why = start_service("/usr/libexec/xdg-desktop-portal", "org.freedesktop.portal.Desktop"); !why.empty())
      return why;
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
    ::unsetenv("DISPLAY");
    return "";
  }

  std::string start_service(const std::string& program, const char* name, const std::vector<std::string>& extra = {}) {
    auto base = std::filesystem::path(program).filename().string();
    if (auto why = spawn({program}, base, extra); !why.empty()) return why;
    if (!wait_for([&] { return owned(name); })) return base + " did not take " + name + ": " + tail(base);
    return "";
  }

  std::string spawn(const std::vector<std::string>& argv, const std::string& log_name,
                    const std::vector<std::string>& extra = {}) {
    std::vector<std::string> env;
    // What the program is given here takes the place of what this process has.
    auto given = [&](std::string_view v) {
      for (const auto* list : std::array<const std::vector<std::string>*, 2>{&env_, &extra})
        for (const auto& mine : *list)
          if (v.substr(0, v.find('=') + 1) == std::string_view(mine).substr(0, mine.find('=') + 1)) return true;
      return false;
    };
    for (char** e = environ; *e; ++e) {
      std::string_view v = *e;
      if (v.starts_with("XDG_RUNTIME_DIR=") || v.starts_with("HOME=") || v.starts_with("WAYLAND_DISPLAY=") ||
          v.starts_with("DISPLAY=") || v.starts_with("XDG_CURRENT_DESKTOP=") || given(v))
        continue;
      env.emplace_back(v);
    }
    env.push_back("XDG_RUNTIME_DIR=" + runtime_.string());
    env.push_back("HOME=" + home_.string());
    env.push_back("XDG_CURRENT_DESKTOP=" + desktop_);
    env.insert(env.end(), env_.begin(), env_.end());
    env.insert(env.end(), extra.begin(), extra.end());
    int e = 0;
    const pid_t pid = spawn_logged(argv, env, dir_ / (log_name + ".log"), LogStart::truncate, Group::own, &e);
    if (pid < 0) return argv[0] + " cannot be started: " + std::strerror(e);
    pids_.push_back(pid);
    return "";
  }

  // With what it started in turn (GNOME Shell's Xwayland, a helper it forked), which would
  // otherwise outlive it: its group goes while it is not reaped yet, so the group is still its.
  static void stop(pid_t pid) {
    ::kill(-pid, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    siginfo_t ended{};
    while (std::chrono::steady_clock::now() < deadline) {
      ended.si_pid = 0;
      if (::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) != 0 || ended.si_pid == pid) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(-pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }

  static std::set<std::string> x_sockets() {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/tmp/.X11-unix", ec)) out.insert(entry.path().filename());
    return out;
  }

  std::filesystem::path dir_, runtime_, home_, x_authority_;
  std::string x_display_;
  std::vector<std::pair<std::string, std::optional<std::string>>> before_;
  std::string desktop_ = "GNOME";  // what the programs are told they run in
  std::vector<std::string> env_;
  std::vector<pid_t> pids_;
};

}  // namespace test_support
