// Screen capture on Wayland: under a headless sway (wlr-screencopy), a fullscreen window painted
// in four known colours comes back from the PNG upright, scaled, with the output's own size, for
// rotated and flipped outputs too; a compositor without wlr-screencopy (weston) and a stopped one
// answer the capture sentence; input on a Wayland session without X is refused.

#include <fcntl.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <wayland-client.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/codec.hpp"
#include "src/local_work/screen.hpp"
#include "src/local_work/screen_actions.hpp"
#include "support/spawned.hpp"
#include "xdg-shell-client-protocol.h"

extern char** environ;

using namespace orvane_desktop;
namespace fs = std::filesystem;

namespace {

using test_support::on_path;

// A compositor started for one test in a runtime folder of its own; the test process talks to it
// through XDG_RUNTIME_DIR and WAYLAND_DISPLAY and has no X display.
class Compositor {
 public:
  ~Compositor() { stop(); }

  // Empty when it runs; else one line saying why it cannot.
  std::string start_sway(const std::string& outputs) {
    if (!on_path("sway")) return "sway is not installed";
    // sway refuses to run as root: run it as nobody, who owns the runtime folder.
    bool root = ::geteuid() == 0;
    if (root && !on_path("setpriv")) return "running as root and setpriv is missing to start sway as another user";
    make_dirs(root);
    std::ofstream(dir_ / "config") << "xwayland disable\n" << outputs;
    fs::permissions(dir_ / "config", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    std::vector<std::string> argv;
    if (root) argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    argv.insert(argv.end(), {"sway", "-c", (dir_ / "config").string()});
    return launch(argv, {"WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman"});
  }

  std::string start_weston() {
    if (!on_path("weston")) return "weston is not installed";
    make_dirs(false);
    return launch({"weston", "--backend=headless-backend.so", "--shell=fullscreen-shell.so", "--no-config",
                   "--socket=wayland-test", "--idle-time=0"},
                  {});
  }

  void pause() { ::kill(pid_, SIGSTOP); }
  void resume() { ::kill(pid_, SIGCONT); }

  std::string log() const {
    std::ifstream in(dir_ / "log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  void make_dirs(bool for_nobody) {
    char templ[] = "/tmp/orvane-wayland-XXXXXX";
    dir_ = ::mkdtemp(templ);
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    runtime_ = dir_ / "runtime";
    fs::create_directory(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all);
    if (for_nobody) (void)::chown(runtime_.c_str(), 65534, 65534);
  }

  std::string launch(const std::vector<std::string>& argv, const std::vector<std::string>& extra) {
    std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin", "XDG_RUNTIME_DIR=" + runtime_.string(),
                                    "HOME=" + runtime_.string()};
    env.insert(env.end(), extra.begin(), extra.end());
    int e = 0;
    pid_ = test_support::spawn_logged(argv, env, dir_ / "log", test_support::LogStart::truncate,
                                      test_support::Group::inherit, &e);
    if (e != 0) {
      pid_ = -1;
      return argv[0] + " cannot be started: " + std::strerror(e);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        std::string text = this->log();
        auto last = text.find_last_of('\n', text.size() > 1 ? text.size() - 2 : 0);
        return argv[root_wrapped(argv)] + " ended at start: " + (last == std::string::npos ? text : text.substr(last + 1));
      }
      for (const auto& entry : fs::directory_iterator(runtime_)) {
        auto name = entry.path().filename().string();
        if (name.starts_with("wayland-") && !name.ends_with(".lock") && entry.is_socket()) {
          ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
          ::setenv("WAYLAND_DISPLAY", name.c_str(), 1);
          ::unsetenv("DISPLAY");
          return "";
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return argv[root_wrapped(argv)] + " did not open its socket within 60 seconds";
  }

  static std::size_t root_wrapped(const std::vector<std::string>& argv) { return argv[0] == "setpriv" ? 4 : 0; }

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGCONT);
      // sway loses a SIGTERM that comes while it is still starting, so it is asked again.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      int status = 0;
      for (int round = 0; ::waitpid(pid_, &status, WNOHANG) == 0; ++round) {
        if (std::chrono::steady_clock::now() > deadline) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
          break;
        }
        if (round % 20 == 0) ::kill(pid_, SIGTERM);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      pid_ = -1;
    }
    ::unsetenv("WAYLAND_DISPLAY");
    if (!dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }

  pid_t pid_ = -1;
  fs::path dir_, runtime_;
};

struct Rgb {
  int r, g, b;
  bool operator==(const Rgb&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Rgb& c) { return os << "(" << c.r << "," << c.g << "," << c.b << ")"; }

// Quadrants as the person sees the window.
constexpr Rgb kTopLeft{255, 0, 0}, kTopRight{0, 255, 0}, kBottomLeft{0, 0, 255}, kBottomRight{255, 255, 0};

// A fullscreen xdg-shell window painted in the four quadrant colours, served on a thread of its
// own until dropped.
class PaintedWindow {
 public:
  // Empty when the window is on screen; else why not.
  std::string show() {
    display_ = wl_display_connect(nullptr);
    if (!display_) return "cannot connect to the compositor";
    registry_ = wl_display_get_registry(display_);
    wl_registry_add_listener(registry_, &kRegistry, this);
    wl_display_roundtrip(display_);
    if (!compositor_ || !shm_ || !wm_) return "the compositor lacks wl_compositor, wl_shm or xdg_wm_base";
    surface_ = wl_compositor_create_surface(compositor_);
    xdg_surface_ = xdg_wm_base_get_xdg_surface(wm_, surface_);
    xdg_surface_add_listener(xdg_surface_, &kXdgSurface, this);
    toplevel_ = xdg_surface_get_toplevel(xdg_surface_);
    xdg_toplevel_add_listener(toplevel_, &kToplevel, this);
    xdg_toplevel_set_fullscreen(toplevel_, nullptr);
    wl_surface_commit(surface_);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!presented_ && std::chrono::steady_clock::now() < deadline) {
      if (!dispatch_once(100)) return "the connection to the compositor broke";
    }
    if (!presented_) return "the window was not shown within 10 seconds";
    serving_ = std::thread([this] {
      while (!quit_) {
        if (!dispatch_once(50)) break;
      }
    });
    return "";
  }

  ~PaintedWindow() {
    quit_ = true;
    if (serving_.joinable()) serving_.join();
    if (buffer_) wl_buffer_destroy(buffer_);
    if (toplevel_) xdg_toplevel_destroy(toplevel_);
    if (xdg_surface_) xdg_surface_destroy(xdg_surface_);
    if (surface_) wl_surface_destroy(surface_);
    if (wm_) xdg_wm_base_destroy(wm_);
    if (shm_) wl_shm_destroy(shm_);
    if (compositor_) wl_compositor_destroy(compositor_);
    if (registry_) wl_registry_destroy(registry_);
    if (display_) wl_display_disconnect(display_);
  }

 private:
  bool dispatch_once(int timeout_ms) {
    while (wl_display_prepare_read(display_) != 0) {
      if (wl_display_dispatch_pending(display_) < 0) return false;
    }
    wl_display_flush(display_);
    pollfd in{wl_display_get_fd(display_), POLLIN, 0};
    if (::poll(&in, 1, timeout_ms) > 0) {
      if (wl_display_read_events(display_) < 0) return false;
    } else {
      wl_display_cancel_read(display_);
    }
    return wl_display_dispatch_pending(display_) >= 0;
  }

  void paint(int width, int height) {
    if (width <= 0) width = 640;
    if (height <= 0) height = 480;
    int stride = width * 4;
    std::size_t size = static_cast<std::size_t>(stride) * height;
    int fd = ::memfd_create("painted-window", MFD_CLOEXEC);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    auto* px = static_cast<std::uint32_t*>(::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ASSERT_NE(px, MAP_FAILED);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        Rgb c = y < height / 2 ? (x < width / 2 ? kTopLeft : kTopRight) : (x < width / 2 ? kBottomLeft : kBottomRight);
        px[static_cast<std::size_t>(y) * width + x] =
            0xff000000u | static_cast<std::uint32_t>(c.r) << 16 | static_cast<std::uint32_t>(c.g) << 8 | static_cast<std::uint32_t>(c.b);
      }
    }
    ::munmap(px, size);
    wl_shm_pool* pool = wl_shm_create_pool(shm_, fd, static_cast<std::int32_t>(size));
    if (buffer_) wl_buffer_destroy(buffer_);
    buffer_ = wl_shm_pool_create_buffer(pool, 0, width, height, stride, WL_SHM_FORMAT_XRGB8888);
    wl_shm_pool_destroy(pool);
    ::close(fd);
    wl_surface_attach(surface_, buffer_, 0, 0);
    wl_surface_damage(surface_, 0, 0, width, height);
    wl_callback* frame = wl_surface_frame(surface_);
    wl_callback_add_listener(frame, &kFrame, this);
    wl_surface_commit(surface_);
  }

  static void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
    auto* w = static_cast<PaintedWindow*>(data);
    std::string_view i = interface;
    if (i == wl_compositor_interface.name) {
      w->compositor_ = static_cast<wl_compositor*>(wl_registry_bind(registry, name, &wl_compositor_interface, 1));
    } else if (i == wl_shm_interface.name) {
      w->shm_ = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
    } else if (i == xdg_wm_base_interface.name) {
      w->wm_ = static_cast<xdg_wm_base*>(wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
      xdg_wm_base_add_listener(w->wm_, &kWm, w);
    }
  }
  static void on_global_remove(void*, wl_registry*, std::uint32_t) {}
  static void on_ping(void*, xdg_wm_base* wm, std::uint32_t serial) { xdg_wm_base_pong(wm, serial); }
  static void on_configure(void* data, xdg_surface* surface, std::uint32_t serial) {
    auto* w = static_cast<PaintedWindow*>(data);
    xdg_surface_ack_configure(surface, serial);
    if (w->pending_ != w->painted_ || !w->buffer_) {
      w->painted_ = w->pending_;
      w->paint(w->painted_.first, w->painted_.second);
    } else {
      wl_surface_commit(w->surface_);
    }
  }
  static void on_toplevel_configure(void* data, xdg_toplevel*, std::int32_t width, std::int32_t height, wl_array*) {
    static_cast<PaintedWindow*>(data)->pending_ = {width, height};
  }
  static void on_close(void*, xdg_toplevel*) {}
  static void on_frame(void* data, wl_callback* callback, std::uint32_t) {
    wl_callback_destroy(callback);
    static_cast<PaintedWindow*>(data)->presented_ = true;
  }

  static constexpr wl_registry_listener kRegistry = {on_global, on_global_remove};
  static constexpr xdg_wm_base_listener kWm = {on_ping};
  static constexpr xdg_surface_listener kXdgSurface = {on_configure};
  static constexpr xdg_toplevel_listener kToplevel = {on_toplevel_configure, on_close, nullptr, nullptr};
  static constexpr wl_callback_listener kFrame = {on_frame};

  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_compositor* compositor_ = nullptr;
  wl_shm* shm_ = nullptr;
  xdg_wm_base* wm_ = nullptr;
  wl_surface* surface_ = nullptr;
  xdg_surface* xdg_surface_ = nullptr;
  xdg_toplevel* toplevel_ = nullptr;
  wl_buffer* buffer_ = nullptr;
  std::pair<int, int> pending_{0, 0}, painted_{-1, -1};
  std::atomic<bool> presented_{false}, quit_{false};
  std::thread serving_;
};

struct Decoded {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
  Rgb at(double fx, double fy) const {
    auto x = static_cast<std::size_t>(fx * width), y = static_cast<std::size_t>(fy * height);
    const std::uint8_t* p = rgba.data() + (y * width + x) * 4;
    return {p[0], p[1], p[2]};
  }
};

Decoded decode(const std::string& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  Decoded out;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return out;
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return out;
  out.width = image.width;
  out.height = image.height;
  out.rgba = std::move(pixels);
  return out;
}

// The capture runs on a worker, as the blocking pool runs it.
std::expected<nlohmann::json, local_work::Refusal> capture_on_worker() {
  std::optional<std::expected<nlohmann::json, local_work::Refusal>> shot;
  std::thread([&] { shot = screen::capture(); }).join();
  return *shot;
}

struct OutputCase {
  const char* name;
  const char* mode;
  const char* transform;
  std::uint32_t width, height;          // the output as seen
  std::uint32_t png_width, png_height;  // fitted into 1600 x 1000
};

class WaylandCapture : public ::testing::TestWithParam<OutputCase> {};

TEST_P(WaylandCapture, TheWindowComesBackUprightScaledAndInItsColours) {
  const auto& c = GetParam();
  Compositor sway;
  std::string why = sway.start_sway(std::string("output * mode ") + c.mode + " transform " + c.transform + "\n");
  if (!why.empty()) GTEST_SKIP() << "no headless sway here: " << why;
  PaintedWindow window;
  ASSERT_EQ(window.show(), "") << sway.log();

  // sway may draw a frame or two of its bare background before the new window joins the scene.
  std::expected<nlohmann::json, local_work::Refusal> shot;
  Decoded image;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  do {
    shot = capture_on_worker();
    ASSERT_TRUE(shot) << shot.error().message;
    auto png = platform::codec::base64_decode((*shot)["data"].get<std::string>());
    ASSERT_TRUE(png);
    image = decode(*png);
    ASSERT_FALSE(image.rgba.empty());
    Rgb seen = image.at(0.25, 0.25);
    if (seen == kTopLeft || seen == kTopRight || seen == kBottomLeft || seen == kBottomRight) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ((*shot)["width"], c.width);
  EXPECT_EQ((*shot)["height"], c.height);
  EXPECT_EQ((*shot)["platform"], "linux");
  ASSERT_EQ(image.width, c.png_width);
  ASSERT_EQ(image.height, c.png_height);
  EXPECT_EQ(image.at(0.25, 0.25), kTopLeft);
  EXPECT_EQ(image.at(0.75, 0.25), kTopRight);
  EXPECT_EQ(image.at(0.25, 0.75), kBottomLeft);
  EXPECT_EQ(image.at(0.75, 0.75), kBottomRight);
  EXPECT_EQ(image.rgba[3], 255);
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, WaylandCapture,
    ::testing::Values(OutputCase{"Normal", "2560x1600", "normal", 2560, 1600, 1600, 1000},
                      OutputCase{"Rotated90", "1600x1000", "90", 1000, 1600, 625, 1000},
                      OutputCase{"Rotated180", "1280x800", "180", 1280, 800, 1280, 800},
                      OutputCase{"Rotated270", "1000x800", "270", 800, 1000, 800, 1000},
                      OutputCase{"Flipped", "800x600", "flipped", 800, 600, 800, 600},
                      OutputCase{"Flipped270", "1000x2000", "flipped-270", 2000, 1000, 1600, 800}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WaylandCaptureRefusal, ACompositorWithoutScreencopyAnswersTheSentence) {
  Compositor weston;
  std::string why = weston.start_weston();
  if (!why.empty()) GTEST_SKIP() << "no headless weston here: " << why;
  auto shot = capture_on_worker();
  ASSERT_FALSE(shot);
  EXPECT_EQ(shot.error(), local_work::Refusal::make("io",
                                                    "The screen could not be captured: this Wayland desktop lets "
                                                    "applications capture the screen neither itself (it offers no "
                                                    "wlr-screencopy) nor through the desktop portal's screenshot."));
}

TEST(WaylandCaptureRefusal, ACompositorThatStopsAnsweringEndsTheCaptureInTime) {
  Compositor sway;
  std::string why = sway.start_sway("");
  if (!why.empty()) GTEST_SKIP() << "no headless sway here: " << why;
  sway.pause();
  auto started = std::chrono::steady_clock::now();
  auto shot = capture_on_worker();
  auto took = std::chrono::steady_clock::now() - started;
  sway.resume();
  ASSERT_FALSE(shot);
  EXPECT_EQ(shot.error().message, "The screen could not be captured: the Wayland compositor did not answer in time.");
  EXPECT_LT(took, std::chrono::seconds(8));
}

TEST(WaylandCaptureRefusal, NothingOnWaylandDisplayLeavesTheXScreen) {
  char templ[] = "/tmp/orvane-wayland-XXXXXX";
  fs::path runtime = ::mkdtemp(templ);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  ::setenv("WAYLAND_DISPLAY", "wayland-gone", 1);
  ::unsetenv("DISPLAY");
  auto shot = capture_on_worker();
  ::unsetenv("WAYLAND_DISPLAY");
  fs::remove_all(runtime);
  ASSERT_FALSE(shot);
  EXPECT_EQ(shot.error().message, "The screen could not be captured: no X display is set (DISPLAY is empty).");
}

TEST(WaylandInput, APureWaylandSessionCannotBeControlled) {
  Compositor sway;
  std::string why = sway.start_sway("");
  if (!why.empty()) GTEST_SKIP() << "no headless sway here: " << why;
  auto done = screen::act(screen::Move{5, 6});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), local_work::Refusal::make("io",
                                                    "This screen cannot be controlled: this is a Wayland session, and "
                                                    "mouse and keyboard input can be simulated only in an X11 session."));
}

}  // namespace
