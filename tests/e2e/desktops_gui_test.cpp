// The companion of the real application on the desktops people use, one row per desktop: X11
// with openbox and xcompmgr, sway, KWin and mutter (GNOME's compositor, whose Xwayland the
// application's windows go to) headless, and weston. On each, as far as the desktop lets a test
// see it: the console keeps the keyboard when the companion appears; the companion shows where
// it was saved, without a frame, in no task list, and stays above the console once the console
// is activated; a click on its clear pixels reaches the console and one on what it paints reaches
// the companion; its place is read as it is, and where the desktop cannot place it, moving it
// says so. A desktop that is not installed here skips with a sentence, and one that is installed
// but does not start fails; one that runs says, line by line, what it did not let the test see,
// and fails when it let it see nothing.
//
// Beside the rows: on sway, a companion saved on a monitor since gone, a floating window kept
// beneath the others, and the sentence without the layer-shell library; on openbox without a
// compositor, the first picture after the screen question; on GNOME Shell with a monitor at scale
// 1 and a primary one at scale 2 beside it, in both of its layouts, the agent's picture and the
// outline on the primary monitor.

#include <dlfcn.h>
#include <link.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <fstream>
#include <sstream>
#include <tuple>

#include "e2e/desktops.hpp"
#include "e2e/launch.hpp"
#include "e2e/wayland_pointer.hpp"
#include "framework/app.hpp"
#include "framework/window.hpp"
#include "platform/codec.hpp"
#include "platform/json.hpp"
#include "platform/screen.hpp"
#include "platform/src/screen_desktop.hpp"
#include "src/companion/quick_ask.hpp"
#include "src/device/device.hpp"
#include "src/local_work/screen.hpp"
#include "src/settings/settings.hpp"
#include "support/device_server.hpp"
#include "support/desktop_session.hpp"
#include "support/gio_test_helpers.hpp"
#include "support/gnome_pictures.hpp"
#include "support/gui_app.hpp"
#include "support/mutter_pointer.hpp"
#include "support/page_driver.hpp"
#include "support/root_window.hpp"

namespace {

using namespace orvane_e2e;
using test_support::OriginServer;
using test_support::PageDriver;
using test_support::run_loop_until;
namespace settings = orvane_desktop::settings;

constexpr int kSavedX = 300, kSavedY = 200;
// The companion page's red disc, within the 200 × 232 window.
constexpr int kDiscLeft = 50, kDiscTop = 66, kDiscSize = 100;
// The height of weston's panel along the top of its screen, which a maximized window stays beneath.
constexpr int kWestonPanel = 32;

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};
std::ostream& operator<<(std::ostream& os, const Rect& r) {
  return os << r.width << "x" << r.height << "+" << r.x << "+" << r.y;
}

// The companion page: a red disc on clear pixels; it tells the server of every press on it and of
// the keyboard focus coming to it.
// After its first press (at once with `move_at_load`) it reads its place, asks to be moved to
// (640, 360) and tells what came of it.
std::string companion_page(bool move_at_load = false) {
  return "<!doctype html><title>Glimmet</title><style>html,body{margin:0;height:100%;background:transparent}"
         "div{position:absolute;left:" + std::to_string(kDiscLeft) + "px;top:" + std::to_string(kDiscTop) +
         "px;width:" + std::to_string(kDiscSize) + "px;height:" + std::to_string(kDiscSize) +
         "px;border-radius:50%;background:#e01010}</style><div></div><script>"
         "const tell = (what) => fetch('/companion-' + what).catch(() => {});"
         "window.addEventListener('focus', () => tell('focus'));"
         "if (document.hasFocus()) tell('focus');"
         "let moved = false;"
         "const move = async () => {"
         "  if (moved) return; moved = true;"
         "  const invoke = window.__ORVANE__.invoke;"
         "  try { const at = await invoke('window:outer_position', {}); await tell('at?' + at.x + ',' + at.y); }"
         "  catch (e) { await tell('at?' + encodeURIComponent(String(e))); }"
         "  try { await invoke('window:set_position', {value: {type: 'Logical', x: 640, y: 360}}); await tell('moved?ok'); }"
         "  catch (e) { await tell('moved?' + encodeURIComponent(String(e))); }"
         "};"
         "document.addEventListener('mousedown', () => { tell('press'); move(); });" +
         std::string(move_at_load ? "addEventListener('load', () => setTimeout(move, 500));" : "") + "</script>";
}

// What the test looks at on a desktop.
enum class Sight {
  keyboard,    // which window has the keyboard
  place,       // where the companion shows
  frame,       // whether the desktop frames it
  listing,     // whether it is listed among the windows
  activation,  // activating the console as a click on it does
  stacking,    // whether the companion is above the console
  clicks,      // a click of the test's own at a point of the screen
};

// What a desktop lets the test see of the application's windows.
class Probe {
 public:
  virtual ~Probe() = default;
  // Why this desktop does not let the test see that; empty where it does.
  virtual std::string blind_to(Sight) { return ""; }
  // The title of the window that has the keyboard, as the desktop says.
  virtual std::optional<std::string> focused() = 0;
  // The companion's place on the screen, once it shows.
  virtual std::optional<Rect> companion() = 0;
  // Whether the desktop frames it or lists it among the windows (task lists, window switchers).
  virtual std::optional<bool> framed() = 0;
  virtual std::optional<bool> listed() = 0;
  // Activates the console as a click on it does; then whether the companion is above it.
  virtual bool activate_console() = 0;
  virtual std::optional<bool> companion_above() = 0;
  // A left click at a point of the screen; false where the test cannot click.
  virtual bool click(int x, int y) = 0;
  virtual void screenshot(const fs::path& to) = 0;
};

// What one desktop's row of a test checked, and what it did not, with why.
class Row {
 public:
  Row(std::string desktop, Probe& probe) : desktop_(std::move(desktop)), probe_(probe) {}
  // Runs `check` where the desktop lets the test see `sight`; else says that `what` went unchecked.
  template <class Check>
  void check(Sight sight, const std::string& what, Check&& check) {
    if (auto why = probe_.blind_to(sight); !why.empty()) {
      skipped(what, why);
      return;
    }
    checked();
    check();
  }
  void checked() { ++checked_; }
  void skipped(const std::string& what, const std::string& why) {
    std::cout << "[  SKIPPED ] " << desktop_ << ": " << what << ": " << why << std::endl;
  }
  // A desktop that runs here and let the test see nothing fails its row.
  ~Row() { EXPECT_GT(checked_, 0) << desktop_ << " runs here, and its row checked nothing"; }

 private:
  std::string desktop_;
  Probe& probe_;
  int checked_ = 0;
};

// The X server's view (the test's own with openbox, or mutter's Xwayland).
class XProbe final : public Probe {
 public:
  // The X tools' environment, the key for the display with it (window_info puts it after DISPLAY=).
  // On mutter's Xwayland the test clicks with mutter's own pointer (support/mutter_pointer.hpp).
  XProbe(const std::string& display, const std::string& authority, bool mutter = false)
      : display_(display + (authority.empty() ? "" : " XAUTHORITY=" + authority)), prefix_("DISPLAY=" + display_ + " ") {
    if (mutter) mutter_ = std::make_unique<test_support::MutterPointer>();
  }

  std::string blind_to(Sight sight) override {
    if ((sight == Sight::clicks || sight == Sight::activation) && mutter_ && !mutter_->ok())
      return "mutter's remote desktop gives the test no pointer: " + mutter_->error();
    return "";
  }

  std::optional<std::string> focused() override {
    std::string name = run_capture(prefix_ + "xdotool getactivewindow getwindowname");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
  }
  std::optional<Rect> companion() override {
    auto id = companion_id();
    if (!id) return std::nullopt;
    auto info = window_info(*id, display_);
    if (!info.viewable) return std::nullopt;
    return Rect{info.x, info.y, info.width, info.height};
  }
  std::optional<bool> framed() override {
    auto id = companion_id();
    if (!id) return std::nullopt;
    std::string extents = run_capture(prefix_ + "xprop -id " + std::to_string(*id) + " _NET_FRAME_EXTENTS");
    // "_NET_FRAME_EXTENTS(CARDINAL) = 0, 0, 0, 0"
    auto eq = extents.find('=');
    if (eq == std::string::npos) return false;
    for (char c : extents.substr(eq + 1))
      if (c >= '1' && c <= '9') return true;
    return false;
  }
  std::optional<bool> listed() override {
    auto id = companion_id();
    if (!id) return std::nullopt;
    std::string state = run_capture(prefix_ + "xprop -id " + std::to_string(*id) + " _NET_WM_STATE");
    return state.find("_NET_WM_STATE_SKIP_TASKBAR") == std::string::npos ||
           state.find("_NET_WM_STATE_SKIP_PAGER") == std::string::npos;
  }
  // As a person does: a click on it, away from the companion.
  bool activate_console() override {
    if (!click(1700, 1000)) return false;
    return run_loop_until([&] { return focused() == std::optional<std::string>("Mirevo"); }, 10s);
  }
  std::optional<bool> companion_above() override {
    auto companion = companion_id();
    auto console = console_id();
    if (!companion || !console) return std::nullopt;
    // Bottom to top.
    std::string order = run_capture(prefix_ + "xprop -root _NET_CLIENT_LIST_STACKING");
    auto hex = [](unsigned long id) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "0x%lx", id);
      return std::string(buf);
    };
    auto at_companion = order.find(hex(*companion)), at_console = order.find(hex(*console));
    if (at_companion == std::string::npos || at_console == std::string::npos) return std::nullopt;
    return at_companion > at_console;
  }
  // The shown window of that name: its place and size.
  std::optional<Rect> window_named(const std::string& name) {
    std::string ids = run_capture(prefix_ + "xdotool search --onlyvisible --name '^" + name + "$'");
    if (ids.empty()) return std::nullopt;
    auto info = window_info(std::stoul(ids), display_);
    return Rect{info.x, info.y, info.width, info.height};
  }
  std::optional<unsigned long> companion_id() {
    std::string ids = run_capture(prefix_ + "xdotool search --onlyvisible --name '^Glimmet$'");
    if (ids.empty()) return std::nullopt;
    return std::stoul(ids);
  }
  std::string input() {
    auto id = companion_id();
    if (!id) return "no companion";
    auto space = display_.find(' ');
    std::string display = display_.substr(0, space);
    std::string authority = space == std::string::npos ? "" : display_.substr(display_.find('=') + 1);
    return input_shape(display, authority, *id);
  }
  bool click(int x, int y) override {
    if (!mutter_) {
      run_capture(prefix_ + "xdotool mousemove --sync " + std::to_string(x) + " " + std::to_string(y) + " click 1");
      return true;
    }
    // Xwayland hears of mutter's pointer as of a person's: the button goes once it is there.
    if (!mutter_->ok() || !mutter_->move_to(x, y)) return false;
    if (!run_loop_until([&] { return pointer() == std::pair{x, y}; }, 10s)) {
      ADD_FAILURE() << "mutter's pointer did not reach " << x << "," << y << " on the X screen";
      return false;
    }
    return mutter_->click();
  }
  void screenshot(const fs::path& to) override {
    run_capture(prefix_ + "import -window root -strip " + to.string());
  }
  std::optional<unsigned long> console_id() {
    std::string ids = run_capture(prefix_ + "xdotool search --onlyvisible --name '^Mirevo$'");
    std::istringstream lines(ids);
    std::string line;
    // The console is the widest of the windows so named (the tray's menus share the name).
    std::optional<unsigned long> widest;
    int width = 0;
    while (std::getline(lines, line)) {
      if (line.empty()) continue;
      auto info = window_info(std::stoul(line), display_);
      if (info.width > width) {
        width = info.width;
        widest = std::stoul(line);
      }
    }
    return widest;
  }

 private:
  // Where the X server has the pointer.
  std::pair<int, int> pointer() {
    std::istringstream lines(run_capture(prefix_ + "xdotool getmouselocation --shell"));
    std::string line;
    std::pair<int, int> at{-1, -1};
    while (std::getline(lines, line)) {
      if (line.starts_with("X=")) at.first = std::atoi(line.c_str() + 2);
      if (line.starts_with("Y=")) at.second = std::atoi(line.c_str() + 2);
    }
    return at;
  }

  std::string display_, prefix_;
  std::unique_ptr<test_support::MutterPointer> mutter_;
};

// The red disc's extent in a picture of the screen.
std::optional<Rect> red_disc(const platform::screen::Image& image) {
  int left = INT32_MAX, top = INT32_MAX, right = -1, bottom = -1, count = 0;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const std::uint8_t* p = &image.rgba[(static_cast<std::size_t>(y) * image.width + x) * 4];
      if (p[0] > 200 && p[1] < 60 && p[2] < 60) {
        ++count;
        left = std::min<int>(left, x);
        top = std::min<int>(top, y);
        right = std::max<int>(right, x);
        bottom = std::max<int>(bottom, y);
      }
    }
  }
  if (count < kDiscSize * kDiscSize / 2) return std::nullopt;
  return Rect{left, top, right - left + 1, bottom - top + 1};
}

// A Wayland desktop on which the test has a pointer of its own (wayland_pointer.hpp).
class PointerProbe : public Probe {
 public:
  std::string blind_to(Sight sight) override {
    if (sight == Sight::clicks && !pointer().ok()) return "the compositor gives the test no pointer of its own";
    return "";
  }
  bool click(int x, int y) override {
    if (!pointer().ok()) return false;
    pointer().click(x, y, 1920, 1080);
    return true;
  }

 protected:
  WaylandPointer& pointer() {
    if (!pointer_) pointer_ = std::make_unique<WaylandPointer>();
    return *pointer_;
  }

 private:
  std::unique_ptr<WaylandPointer> pointer_;
};

// The outline's violet (#8b5cf6) at the middle of each edge of the screen, its top edge `top`
// pixels down (beneath a panel).
bool violet_frame(const platform::screen::Image& shot, int top) {
  auto violet = [&](int x, int y) {
    const std::uint8_t* p = &shot.rgba[(static_cast<std::size_t>(y) * shot.width + x) * 4];
    return std::abs(p[0] - 0x8b) < 24 && std::abs(p[1] - 0x5c) < 24 && std::abs(p[2] - 0xf6) < 24;
  };
  const int w = static_cast<int>(shot.width), h = static_cast<int>(shot.height);
  return violet(1, (top + h) / 2) && violet(w - 2, (top + h) / 2) && violet(w / 4, top + 1) && violet(w / 2, h - 2);
}

// sway's view: its window tree, and pictures of its output through wlr-screencopy (a layer
// surface is in no tree).
class SwayProbe final : public PointerProbe {
 public:
  explicit SwayProbe(const Desktop& desktop) : desktop_(desktop) {}

  std::optional<std::string> focused() override {
    std::optional<std::string> name;
    walk(tree(), [&](const nlohmann::json& node) {
      if (node.value("focused", false) && node.contains("app_id")) name = node.value("name", "");
    });
    return name.value_or("");
  }
  std::optional<Rect> companion() override {
    auto shot = capture();
    if (!shot) return std::nullopt;
    auto disc = red_disc(*shot);
    if (!disc) return std::nullopt;
    return Rect{disc->x - kDiscLeft, disc->y - kDiscTop, 200, 232};
  }
  // A layer surface has no frame and is no window of the tree.
  std::optional<bool> framed() override {
    bool framed = false;
    walk(tree(), [&](const nlohmann::json& node) {
      if (node.value("name", "") == "Glimmet") framed = node.value("border", "none") != "none" && node.value("border", "") != "csd";
    });
    return framed;
  }
  std::optional<bool> listed() override {
    bool listed = false;
    walk(tree(), [&](const nlohmann::json& node) {
      if (node.value("name", "") == "Glimmet") listed = true;
    });
    return listed;
  }
  // As a person does: a click on it (a layer surface that took the keyboard gives it up only so).
  bool activate_console() override {
    if (!click(1700, 1000)) desktop_.swaymsg("'[title=\"^Mirevo$\"] focus'");
    return run_loop_until([&] { return focused() == std::optional<std::string>("Mirevo"); }, 10s);
  }
  std::optional<bool> companion_above() override {
    auto at = companion();
    return at && at->x == kSavedX && at->y == kSavedY;
  }
  bool violet_edges() {
    auto shot = capture();
    return shot && violet_frame(*shot, 0);
  }
  // How many pixels of the screen are near `rgb` (0xRRGGBB).
  std::size_t pixels_near(std::uint32_t rgb) {
    auto shot = capture();
    if (!shot) return 0;
    std::size_t n = 0;
    for (std::size_t i = 0; i + 3 < shot->rgba.size(); i += 4) {
      n += std::abs(shot->rgba[i] - static_cast<int>((rgb >> 16) & 0xff)) < 16 &&
           std::abs(shot->rgba[i + 1] - static_cast<int>((rgb >> 8) & 0xff)) < 16 &&
           std::abs(shot->rgba[i + 2] - static_cast<int>(rgb & 0xff)) < 16;
    }
    return n;
  }
  void move_pointer(int x, int y) {
    if (pointer().ok()) pointer().move(x, y, 1920, 1080);
  }
  bool in_tree(const std::string& name) {
    bool found = false;
    walk(tree(), [&](const nlohmann::json& node) {
      if (node.value("name", "") == name) found = true;
    });
    return found;
  }
  void screenshot(const fs::path& to) override {
    run_capture("XDG_RUNTIME_DIR=" + desktop_.runtime().string() + " WAYLAND_DISPLAY=" + desktop_.socket() +
                " grim " + to.string());
  }

 private:
  nlohmann::json tree() {
    auto parsed = nlohmann::json::parse(desktop_.swaymsg("-t get_tree -r"), nullptr, false);
    return parsed.is_discarded() ? nlohmann::json::object() : parsed;
  }
  static void walk(const nlohmann::json& node, const std::function<void(const nlohmann::json&)>& visit) {
    if (!node.is_object()) return;
    visit(node);
    for (const char* key : {"nodes", "floating_nodes"})
      if (node.contains(key))
        for (const auto& child : node[key]) walk(child, visit);
  }
  std::optional<platform::screen::Image> capture() {
    auto monitors = platform::screen::monitors();
    if (!monitors || monitors->empty()) return std::nullopt;
    auto image = platform::screen::capture(monitors->front());
    if (!image) return std::nullopt;
    return std::move(*image);
  }

  const Desktop& desktop_;
};

// KWin's view, asked through a script of its own that prints what it sees into its log.
class KWinProbe final : public PointerProbe {
 public:
  explicit KWinProbe(const Desktop& desktop) : desktop_(desktop) {}

  std::optional<std::string> focused() override {
    // A layer surface has no caption: one that has the keyboard is told as "".
    auto windows = ask();
    for (const auto& w : windows)
      if (w.value("active", false)) return w.value("caption", "");
    return std::string("(no window)");
  }
  std::optional<Rect> companion() override {
    auto w = find("Glimmet");
    if (!w) return std::nullopt;
    return Rect{(*w)["x"].get<int>(), (*w)["y"].get<int>(), (*w)["width"].get<int>(), (*w)["height"].get<int>()};
  }
  std::optional<bool> framed() override {
    auto w = find("Glimmet");
    if (!w) return std::nullopt;
    return !(*w)["noBorder"].get<bool>();
  }
  std::optional<bool> listed() override {
    auto w = find("Glimmet");
    if (!w) return std::nullopt;
    return !(*w)["skipTaskbar"].get<bool>() || !(*w)["skipSwitcher"].get<bool>();
  }
  bool activate_console() override {
    if (focused() == std::optional<std::string>("Mirevo")) return true;
    run_script("var cs = workspace.clientList(); for (var i = 0; i < cs.length; ++i) if (cs[i].caption == 'Mirevo') "
               "workspace.activeClient = cs[i];");
    return run_loop_until([&] { return focused() == std::optional<std::string>("Mirevo"); }, 10s);
  }
  std::optional<bool> companion_above() override {
    auto companion = find("Glimmet"), console = find("Mirevo");
    if (!companion || !console) return std::nullopt;
    return companion->value("stackingOrder", 0) > console->value("stackingOrder", 0);
  }
  // KWin's own screenshot service writes a PNG and names it.
  void screenshot(const fs::path& to) override {
    std::string out = run_capture("gdbus call --session --dest org.kde.KWin --object-path /Screenshot --method "
                                  "org.kde.kwin.Screenshot.screenshotFullscreen false 2>&1 | cat");
    auto from = out.find('\''), end = out.rfind('\'');
    if (from == std::string::npos || end <= from) {
      std::cout << "KWin took no picture: " << out << "\n";
      return;
    }
    // Written once the answer has gone.
    const fs::path made = out.substr(from + 1, end - from - 1);
    run_loop_until([&] { return fs::exists(made) && fs::file_size(made) > 0; }, 10s);
    std::this_thread::sleep_for(200ms);
    std::error_code ec;
    fs::copy_file(made, to, fs::copy_options::overwrite_existing, ec);
    if (ec) std::cout << "KWin took no picture: " << out << "\n";
    fs::remove(made, ec);
  }
  // Whether a window of that width shows.
  bool has_width(int width) {
    for (const auto& w : ask())
      if (w.value("width", 0) == width) return true;
    return false;
  }
  // A window of that place and size that does not have the keyboard, without a frame and in no
  // task list.
  bool has_window(int x, int y, int width, int height) {
    for (const auto& w : ask())
      if (w.value("x", -1) == x && w.value("y", -1) == y && w.value("width", 0) == width &&
          w.value("height", 0) == height && !w.value("active", true) && w.value("noBorder", false) &&
          w.value("skipTaskbar", false))
        return true;
    return false;
  }

 private:
  // A layer surface has no caption: the companion is then the one window without one.
  std::optional<nlohmann::json> find(const std::string& caption) {
    auto windows = ask();
    for (const auto& w : windows)
      if (w.value("caption", "") == caption) return w;
    if (caption == "Glimmet")
      for (const auto& w : windows)
        if (w.value("caption", "").empty()) return w;
    return std::nullopt;
  }
  // Every window KWin stacks, bottom to top.
  std::vector<nlohmann::json> ask() {
    const std::string mark = "orvane-" + std::to_string(++round_);
    run_script("var cs = workspace.clientList(); var out = [];"
               "for (var i = 0; i < cs.length; ++i) { var c = cs[i]; var g = c.frameGeometry;"
               "out.push({caption: c.caption, active: c.active, x: g.x, y: g.y, width: g.width, height: g.height,"
               "noBorder: c.noBorder, skipTaskbar: c.skipTaskbar, skipSwitcher: c.skipSwitcher,"
               "keepAbove: c.keepAbove, dock: c.dock, stackingOrder: c.stackingOrder}); }"
               "print('" + mark + " ' + JSON.stringify(out));");
    std::vector<nlohmann::json> out;
    run_loop_until([&] {
      std::string text = desktop_.log();
      auto at = text.find(mark + " ");
      if (at == std::string::npos) return false;
      auto end = text.find('\n', at);
      auto parsed = nlohmann::json::parse(text.substr(at + mark.size() + 1, end - at - mark.size() - 1), nullptr, false);
      if (parsed.is_array())
        for (auto& w : parsed) out.push_back(w);
      return true;
    }, 10s);
    return out;
  }
  void run_script(const std::string& source) {
    const fs::path file = desktop_.dir() / ("script-" + std::to_string(++scripts_) + ".js");
    std::ofstream(file) << source;
    const std::string name = file.stem().string();
    const std::string scripting = "gdbus call --session --dest org.kde.KWin --object-path /Scripting --method org.kde.kwin.Scripting.";
    run_capture(scripting + "loadScript " + file.string() + " " + name);
    // Runs what was loaded.
    run_capture(scripting + "start");
    run_capture(scripting + "unloadScript " + name);
  }

  const Desktop& desktop_;
  int round_ = 0, scripts_ = 0;
};

// A picture's pixels as RGBA; none when it reads as no picture.
std::optional<platform::screen::Image> image_of(GdkPixbuf* read) {
  if (!read) return std::nullopt;
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(read, FALSE, 0, 0, 0);
  g_object_unref(read);
  platform::screen::Image image;
  image.width = gdk_pixbuf_get_width(rgba);
  image.height = gdk_pixbuf_get_height(rgba);
  image.rgba.resize(std::size_t{image.width} * image.height * 4);
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* pixels = gdk_pixbuf_get_pixels(rgba);
  for (std::uint32_t y = 0; y < image.height; ++y)
    std::memcpy(&image.rgba[std::size_t{y} * image.width * 4], pixels + std::size_t(y) * stride, image.width * 4);
  g_object_unref(rgba);
  return image;
}

std::optional<platform::screen::Image> png_image(const std::string& bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  const bool read = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr) &&
                    gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* picture = read ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (picture) g_object_ref(picture);
  g_object_unref(loader);
  return image_of(picture);
}

void save_png(platform::screen::Image& image, const fs::path& to) {
  GdkPixbuf* picture = gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                                image.height, image.width * 4, nullptr, nullptr);
  gdk_pixbuf_save(picture, to.c_str(), "png", nullptr, nullptr);
  g_object_unref(picture);
}

// A picture that weston's screenshooter took (weston runs with its debug protocols on, which
// let any client take one).
std::optional<platform::screen::Image> weston_picture(const Desktop& desktop) {
  const fs::path dir = desktop.dir() / "pictures";
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  run_capture("cd " + dir.string() + " && XDG_RUNTIME_DIR=" + desktop.runtime().string() +
              " WAYLAND_DISPLAY=" + desktop.socket() + " timeout 20 weston-screenshooter");
  for (const auto& entry : fs::directory_iterator(dir))
    if (auto image = image_of(gdk_pixbuf_new_from_file(entry.path().c_str(), nullptr))) return image;
  return std::nullopt;
}

// weston shows the test what it paints and nothing else: no window's place, keyboard, frame or
// order, and it gives no client a pointer of its own.
class WestonProbe final : public Probe {
 public:
  explicit WestonProbe(const Desktop& desktop) : desktop_(desktop) {}

  std::string blind_to(Sight sight) override {
    switch (sight) {
      case Sight::place: return on_path("weston-screenshooter") ? "" : "weston-screenshooter is not installed";
      case Sight::keyboard: return "weston tells no client which window has the keyboard";
      case Sight::frame: return "weston tells no client how it frames a window";
      case Sight::listing: return "weston has no task list that a client can read";
      case Sight::activation:
      case Sight::clicks: return "weston gives no client a pointer of its own";
      case Sight::stacking: return "weston tells no client how its windows are stacked";
    }
    return "";
  }
  std::optional<std::string> focused() override { return std::nullopt; }
  // Where its disc shows in weston's picture.
  std::optional<Rect> companion() override {
    auto shot = weston_picture(desktop_);
    if (!shot) return std::nullopt;
    auto disc = red_disc(*shot);
    if (!disc) return std::nullopt;
    return Rect{disc->x - kDiscLeft, disc->y - kDiscTop, 200, 232};
  }
  std::optional<bool> framed() override { return std::nullopt; }
  std::optional<bool> listed() override { return std::nullopt; }
  bool activate_console() override { return false; }
  std::optional<bool> companion_above() override { return std::nullopt; }
  bool click(int, int) override { return false; }
  void screenshot(const fs::path& to) override {
    if (auto shot = weston_picture(desktop_)) save_png(*shot, to);
  }

 private:
  const Desktop& desktop_;
};

std::unique_ptr<Probe> probe_for(const Desktop& desktop) {
  switch (desktop.kind()) {
    case DesktopKind::x11: return std::make_unique<XProbe>(desktop.x_display(), desktop.x_authority());
    case DesktopKind::mutter: return std::make_unique<XProbe>(desktop.x_display(), desktop.x_authority(), true);
    case DesktopKind::sway: return std::make_unique<SwayProbe>(desktop);
    case DesktopKind::kwin: return std::make_unique<KWinProbe>(desktop);
    case DesktopKind::weston: return std::make_unique<WestonProbe>(desktop);
  }
  return nullptr;
}

std::string outline_title() { return std::string(orvane_desktop::screen::kOverlayTitle); }

// One test of this program run in a process of its own on the desktop (a process opens one
// display): `filter` picks it; `env` changes the test's environment (an empty value unsets); its
// output goes to `log`. Dropped, it is told to end by the file `stop`, then killed.
class ChildTest {
 public:
  ChildTest(const std::string& filter, const std::map<std::string, std::string>& env, const fs::path& log,
            fs::path stop = {})
      : stop_(std::move(stop)) {
    std::vector<std::string> argv = {"/proc/self/exe", "--gtest_filter=" + filter};
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (!env.count(kv.substr(0, kv.find('=')))) envs.push_back(kv);
    }
    for (const auto& [k, v] : env)
      if (!v.empty()) envs.push_back(k + "=" + v);
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ChildTest() {
    if (pid_ <= 0 || status_) return;
    if (!stop_.empty()) std::ofstream(stop_) << "";
    if (!wait_exit(10s)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ChildTest(const ChildTest&) = delete;
  ChildTest& operator=(const ChildTest&) = delete;

  bool started() const { return pid_ > 0; }
  // Its exit status once it ended within `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(50ms);
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  fs::path stop_;
  std::optional<int> status_;
};

// ---- the screen-use outline, made by the screen tools in a process of its own on the desktop ----

// The child: a window beneath that counts the presses reaching its page, then the outline over
// it; what it sees goes to the status file, and it ends when the stop file appears.
TEST(OutlineChild, HoldsTheOutlineOverAWindow) {
  const char* status_file = std::getenv("ORVANE_OUTLINE_CHILD");
  if (!status_file) GTEST_SKIP() << "run by the desktops' outline test";
  const fs::path status = status_file, stop = std::string(status_file) + ".stop";
  gui_app::run_app([&](framework::App& app) {
    app.manage(std::make_shared<orvane_desktop::screen::ScreenState>());
    framework::WindowOptions o;
    o.title = "Beneath";
    o.width = 1200;
    o.height = 800;
    o.webview.url = "data:text/html,<body style='background:%2322aa66'><script>window.__presses=0;"
                    "document.addEventListener('mousedown',()=>++window.__presses)</script>";
    auto beneath = app.create_window("beneath", o);
    ASSERT_TRUE(beneath) << beneath.error();
    ASSERT_TRUE(gui_app::spin_until([&] { return *beneath->is_focused(); }, 30) || true);
    orvane_desktop::screen::hold_on_main(app);
    auto view = *beneath->webview();
    int presses = 0, loaded = 0;
    while (!fs::exists(stop)) {
      view.evaluate("window.__presses", [&](platform::Result<nlohmann::json> v) {
        if (v && v->is_number()) {
          presses = v->get<int>();
          loaded = 1;
        }
      });
      auto outline = app.window(orvane_desktop::screen::kOverlayLabel);
      std::ofstream(status) << "outline " << (outline ? 1 : 0) << " focused " << (outline && *outline->is_focused())
                            << " beneath-focused " << *beneath->is_focused() << " loaded " << loaded << " presses "
                            << presses << "\n";
      gui_app::spin_until([] { return false; }, 0.2);
    }
  });
}

// What the child last wrote: its fields by name.
std::map<std::string, int> outline_status(const fs::path& file) {
  std::map<std::string, int> out;
  std::istringstream in(read_file(file));
  std::string name;
  int value = 0;
  while (in >> name >> value) out[name] = value;
  return out;
}

// The application with a saved server at `port` (or `server`), the companion saved at `saved`
// ((300, 200) unless a test says otherwise; none: the companion is off).
struct Application {
  Home home;
  std::optional<Process> process;

  explicit Application(int port, orvane_desktop::glimmet::Position saved = {kSavedX, kSavedY})
      : Application(*platform::url::parse("http://127.0.0.1:" + std::to_string(port) + "/"), saved) {}
  Application(const platform::url::Url& server, std::optional<orvane_desktop::glimmet::Position> saved) {
    settings::Settings s;
    s.server_url = server;
    s.deployment = settings::Deployment::Server;
    s.glimmet.position = saved;
    s.glimmet.enabled = saved.has_value();
    fs::create_directories(home.config_dir());
    EXPECT_TRUE(settings::save_path(home.settings_file(), s));
    // The console fills the screen beneath the companion.
    std::ofstream(home.config_dir() / ".window-state.json")
        << R"({"main": {"width": 1200, "height": 800, "x": 0, "y": 0, "maximized": true, "decorations": true, "fullscreen": false}})";
  }
  std::map<std::string, std::string> env;
  // `wrapper` runs the binary (launch.hpp's Process).
  void launch(const std::map<std::string, std::string>& desktop_env, const std::vector<std::string>& wrapper = {}) {
    env = home.env();
    env["LANG"] = "C.UTF-8";
    for (const auto& [k, v] : desktop_env) env[k] = v;
    process.emplace(std::vector<std::string>{}, env, home.root / "stderr", wrapper);
  }
  // A later launch with a link, as a launcher or a desktop's shortcut makes it: the running one
  // acts on it.
  std::optional<int> open_link(const std::string& link) {
    Process second({link}, env, home.root / "stderr");
    return second.wait_exit(30s);
  }
  std::string err() const { return read_file(home.root / "stderr"); }
};

// A plain green console, its session stored as a link leaves it, so that the app opens the device
// socket at its start; `launch` gives the socket once it said hello.
struct LinkedConsole {
  test_support::DeviceServer api;
  platform::url::Url server;
  Application app;

  LinkedConsole() : server(green_console(api)), app(server, std::nullopt) {
    const auto tokens = api.issue();
    auto stored = orvane_desktop::device::store_refresh(server, orvane_desktop::device::TokenPair{tokens.access, tokens.refresh});
    EXPECT_TRUE(stored) << stored.error();
  }
  std::shared_ptr<test_support::DeviceServer::Peer> launch(const std::map<std::string, std::string>& desktop_env) {
    app.launch(desktop_env);
    auto peer = api.wait_peer(60s);
    EXPECT_TRUE(peer) << app.err();
    if (!peer) return nullptr;
    auto hello = peer->next(10s);
    EXPECT_TRUE(hello && hello->starts_with(R"({"type":"hello")")) << app.err();
    return hello && hello->starts_with(R"({"type":"hello")") ? peer : nullptr;
  }

 private:
  static platform::url::Url green_console(test_support::DeviceServer& api) {
    api.route("GET", "/dashboard", [](const test_support::DeviceServer::Request&) {
      return test_support::DeviceServer::Answer{
          200, "<!doctype html><title>Console</title><body style='margin:0;background:#22aa66'>", {{"Content-Type", "text/html"}}, {}};
    });
    return *platform::url::parse(api.origin() + "/");
  }
};

bool requested(const OriginServer& origin, const std::string& path) {
  for (const auto& r : origin.requests())
    if (r.path == path) return true;
  return false;
}

// What the companion's page told the server under `path`: the query of its first such request,
// decoded.
std::optional<std::string> told(const OriginServer& origin, const std::string& path) {
  for (const auto& r : origin.requests()) {
    if (r.path != path) continue;
    std::string text;
    for (std::size_t i = 0; i < r.query.size(); ++i) {
      if (r.query[i] == '%' && i + 2 < r.query.size()) {
        text += static_cast<char>(std::stoi(r.query.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        text += r.query[i];
      }
    }
    return text;
  }
  return std::nullopt;
}

std::size_t count_requests(const OriginServer& origin, const std::string& path) {
  std::size_t n = 0;
  for (const auto& r : origin.requests())
    if (r.path == path) ++n;
  return n;
}

// Where the desktop's pictures go for the issue's note, besides the build folder.
fs::path shot_path(const std::string& name) {
  if (const char* dir = std::getenv("ORVANE_SHOTS_DIR"); dir && *dir) {
    fs::create_directories(dir);
    return fs::path(dir) / name;
  }
  return fs::path(ORVANE_BINARY_DIR) / name;
}

// Starts the desktop; on Wayland the test's own view of it goes through the compositor too.
// Nothing once it runs, else why not.
NotRunning enter(Desktop& desktop) {
  NotRunning why = desktop.start();
  if (!why && desktop.wayland()) desktop.take_test_process();
  return why;
}

// Starts the desktop for the test: one that is not installed here skips it, one that is
// installed and does not start fails it.
#define ENTER_DESKTOP(desktop, name)                                                         \
  if (const NotRunning not_running = enter(desktop)) {                                       \
    if (!not_running.installed) GTEST_SKIP() << (name) << " cannot run here: " << not_running.why; \
    FAIL() << (name) << " is installed here and did not start: " << not_running.why;        \
  }

// The companion's and the quick-ask panel's pages, and where the companion's page reports.
void serve_widgets(OriginServer& origin, const std::string& companion, const std::string& quick_ask) {
  origin.page("/desktop/glimmet", companion);
  origin.page("/desktop/quick-ask", quick_ask);
  for (const char* what : {"/companion-press", "/companion-focus", "/companion-at", "/companion-moved"})
    origin.handle(what, [](const OriginServer::Request&) { return OriginServer::Answer{204, "text/plain", ""}; });
}

class DesktopsGui : public ::testing::TestWithParam<DesktopKind> {};

TEST_P(DesktopsGui, TheCompanionFloatsOverTheConsoleWithoutTakingItsKeyboard) {
  Desktop desktop(GetParam());
  ENTER_DESKTOP(desktop, desktop_name(GetParam()))
  auto probe = probe_for(desktop);
  Row row(desktop_name(GetParam()), *probe);
  // weston offers neither layer-shell nor an X server: it places the companion itself.
  const bool placed_by_desktop = GetParam() == DesktopKind::weston;

  OriginServer origin;
  PageDriver driver(origin);
  driver.serve("/dashboard");
  // Where the test cannot click, the companion asks to be moved as it loads.
  const bool moves_at_load = !probe->blind_to(Sight::clicks).empty();
  serve_widgets(origin, companion_page(moves_at_load),
                "<!doctype html><title>Quick ask</title><p>quick ask</p>");

  Application app(origin.port());
  app.launch(desktop.app_env());
  ASSERT_TRUE(driver.wait_page(1, "/dashboard", 60s)) << app.err() << desktop.log();
  ASSERT_TRUE(run_loop_until([&] { return requested(origin, "/desktop/glimmet"); }, 60s)) << app.err();
  // The console counts the presses that reach it.
  auto counting = driver.run(1, "window.__presses = 0; document.addEventListener('mousedown', () => ++window.__presses); return true;");
  ASSERT_TRUE(counting && counting->ok) << app.err();

  // Placed where it was saved, once it shows (where the desktop places it, wherever it does).
  std::optional<Rect> at;
  bool shown = false;
  row.check(Sight::place, placed_by_desktop ? "the companion shows" : "the companion shows where it was saved", [&] {
    shown = run_loop_until([&] {
      return (at = probe->companion()) && (placed_by_desktop || (at->x == kSavedX && at->y == kSavedY));
    }, 60s);
    EXPECT_TRUE(shown) << "the companion is at " << (at ? (std::ostringstream() << *at).str() : "no place") << "\n"
                       << app.err() << desktop.log();
  });

  // The console keeps the keyboard; the companion never had it.
  row.check(Sight::keyboard, "the console keeps the keyboard", [&] {
    EXPECT_TRUE(run_loop_until([&] { return probe->focused() == std::optional<std::string>("Mirevo"); }, 30s))
        << "the keyboard is with \"" << probe->focused().value_or("") << "\"";
  });
  EXPECT_FALSE(requested(origin, "/companion-focus")) << "the companion took the keyboard";

  row.check(Sight::frame, "the companion has no frame", [&] {
    EXPECT_EQ(probe->framed(), std::optional<bool>(false)) << "the desktop frames the companion, or shows no companion";
  });
  row.check(Sight::listing, "the companion is in no task list", [&] {
    EXPECT_EQ(probe->listed(), std::optional<bool>(false)) << "the companion is listed among the windows, or shows not";
  });

  // Above the console once a click on the console activated it.
  bool activated = false;
  row.check(Sight::activation, "a click on the console activates it", [&] {
    activated = probe->activate_console();
    EXPECT_TRUE(activated) << "the console could not be activated; the keyboard is with \""
                           << probe->focused().value_or("") << "\"";
  });
  if (!activated) {
    row.skipped("the companion stays above the activated console", "the console was not activated");
  } else {
    row.check(Sight::stacking, "the companion stays above the activated console", [&] {
      EXPECT_EQ(probe->companion_above(), std::optional<bool>(true)) << "the console buried the companion";
    });
    EXPECT_FALSE(requested(origin, "/companion-focus")) << "the companion took the keyboard";
  }
  probe->screenshot(shot_path(std::string("companion-") + desktop_name(GetParam()) + ".png"));

  // Clear pixels pass the click to the console; the disc takes it.
  row.check(Sight::clicks, "a click beside the companion's disc reaches the console, one on the disc the companion", [&] {
    ASSERT_TRUE(shown) << "there is no companion to click";
    auto presses = [&] {
      auto n = driver.run(1, "return window.__presses;", 10s);
      return n && n->ok ? std::atoi(n->value.c_str()) : -1;
    };
    const int before = presses();
    ASSERT_TRUE(probe->click(kSavedX + 12, kSavedY + 12));
    EXPECT_TRUE(run_loop_until([&] { return presses() > before; }, 20s))
        << "the console had no click through the companion"
        << (dynamic_cast<XProbe*>(probe.get()) ? "; its input shape: " + dynamic_cast<XProbe*>(probe.get())->input() : "");
    EXPECT_EQ(count_requests(origin, "/companion-press"), 0u) << "the companion caught a click on its clear pixels";
    ASSERT_TRUE(probe->click(kSavedX + kDiscLeft + kDiscSize / 2, kSavedY + kDiscTop + kDiscSize / 2));
    EXPECT_TRUE(run_loop_until([&] { return requested(origin, "/companion-press"); }, 20s))
        << "the companion's disc had no click";
  });

  // Its place reads as it is, and a move moves it; where the desktop places it, the move says so.
  if (!moves_at_load && !requested(origin, "/companion-press")) {
    row.skipped("the companion's place read and moved", "its page asks on a click, and no click reached it");
  } else {
    row.checked();
    ASSERT_TRUE(run_loop_until([&] { return told(origin, "/companion-moved").has_value(); }, 30s)) << app.err();
    if (placed_by_desktop) {
      EXPECT_NE(told(origin, "/companion-at")->find("cannot be read on this desktop"), std::string::npos) << *told(origin, "/companion-at");
      EXPECT_NE(told(origin, "/companion-moved")->find("cannot be placed on this desktop"), std::string::npos)
          << *told(origin, "/companion-moved");
    } else {
      EXPECT_EQ(*told(origin, "/companion-at"), std::to_string(kSavedX) + "," + std::to_string(kSavedY));
      EXPECT_EQ(*told(origin, "/companion-moved"), "ok");
      row.check(Sight::place, "the companion moves where it is asked to", [&] {
        EXPECT_TRUE(run_loop_until([&] { return (at = probe->companion()) && at->x == 640 && at->y == 360; }, 20s))
            << "the companion is at " << (at ? (std::ostringstream() << *at).str() : "no place");
      });
    }
  }

  // The quick-ask panel opened from outside while the console has the keyboard: the panel has it.
  const std::string panel_check = "the quick-ask panel opened from outside has the keyboard";
  if (GetParam() == DesktopKind::sway) {
    row.skipped(panel_check, "headless sway has no keyboard, and a layer surface is in no window tree: it shows no focus");
  } else if (!probe->blind_to(Sight::keyboard).empty()) {
    row.skipped(panel_check, probe->blind_to(Sight::keyboard));
  } else {
    row.check(Sight::activation, panel_check, [&] {
      ASSERT_TRUE(probe->activate_console()) << "the console could not be activated; the keyboard is with \""
                                             << probe->focused().value_or("") << "\"";
      EXPECT_EQ(app.open_link("orvane://widget/quick-ask"), 0) << app.err();
      const std::string panel(orvane_desktop::quick_ask::kTitle);
      // KWin shows a layer surface without its title: there the active window is the one without
      // a title, and it is the panel's width.
      auto* kwin = dynamic_cast<KWinProbe*>(probe.get());
      EXPECT_TRUE(run_loop_until([&] {
        auto now = probe->focused();
        if (kwin) return now == std::optional<std::string>("") && kwin->has_width(orvane_desktop::quick_ask::kWidth);
        return now == panel;
      }, 30s)) << [&] {
        std::istringstream lines(desktop.log());
        std::string line, out;
        while (std::getline(lines, line))
          if (!line.starts_with("js:")) out += line + "\n";
        return out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
      }() << "\n" << "the keyboard is with \"" << probe->focused().value_or("") << "\"\n" << app.err();
      probe->screenshot(shot_path(std::string("quick-ask-") + desktop_name(GetParam()) + ".png"));
    });
  }

  // Closed by the window manager (its close button, Alt+F4): the companion is turned off, as the
  // settings then say, rather than gone while they say it is on.
  if (GetParam() != DesktopKind::x11) {
    row.skipped("the companion closed by the window manager is turned off", "tried on the test's own X server only");
  } else {
    row.checked();
    auto* x = static_cast<XProbe*>(probe.get());
    auto id = x->companion_id();
    ASSERT_TRUE(id);
    ASSERT_TRUE(request_close(*id));
    EXPECT_TRUE(run_loop_until([&] {
      auto saved = settings_of(app.home);
      return saved && !saved->glimmet.enabled && !x->companion_id();
    }, 20s)) << app.err();
  }
}

// sway gives the keyboard to the window under the pointer (focus follows the mouse): the
// quick-ask panel, which hides when it loses the keyboard, keeps it while the pointer goes over
// the console, and goes with Escape or a click beside it.
TEST(SwayQuickAsk, ThePanelStaysWhileThePointerGoesOverTheConsole) {
  Desktop desktop(DesktopKind::sway);
  ENTER_DESKTOP(desktop, "sway")
  // Headless sway has no keyboard: without one no window gets or loses it. wtype's virtual
  // keyboard stays on the seat while it waits.
  if (!on_path("wtype")) GTEST_SKIP() << "wtype is not installed, which gives headless sway a keyboard";
  ASSERT_GT(desktop.start_beside({"wtype", "-s", "600000", "-k", "Shift_L"},
                          {"XDG_RUNTIME_DIR=" + desktop.runtime().string(), "WAYLAND_DISPLAY=" + desktop.socket()}, false),
            0);
  SwayProbe probe(desktop);
  constexpr std::uint32_t green = 0x22aa66;

  OriginServer origin;
  PageDriver driver(origin);
  driver.serve("/dashboard");
  serve_widgets(origin, companion_page(false),
                "<!doctype html><title>Quick ask</title><style>html,body{margin:0;height:100%;background:#22aa66}</style>");
  Application app(origin.port());
  app.launch(desktop.app_env());
  ASSERT_TRUE(driver.wait_page(1, "/dashboard", 60s)) << app.err() << desktop.log();

  // The pointer rests over the console, then the panel opens under it.
  probe.move_pointer(200, 900);
  ASSERT_TRUE(run_loop_until([&] { return probe.focused() == std::optional<std::string>("Mirevo"); }, 30s));
  EXPECT_EQ(app.open_link("orvane://widget/quick-ask"), 0) << app.err();
  const std::size_t panel = std::size_t{orvane_desktop::quick_ask::kWidth} * 40;
  const bool opened = run_loop_until([&] { return probe.pixels_near(green) > panel; }, 30s);
  probe.screenshot(shot_path("quick-ask-sway.png"));
  ASSERT_TRUE(opened) << probe.pixels_near(green) << " green pixels\n" << app.err();

  for (auto [x, y] : {std::pair{100, 1000}, std::pair{1800, 100}, std::pair{300, 950}}) probe.move_pointer(x, y);
  EXPECT_FALSE(run_loop_until([&] { return probe.pixels_near(green) < panel; }, 3s))
      << "the panel hid as the pointer went over the console\n" << app.err();
  // It still has the keyboard: Escape puts it away.
  ASSERT_GT(desktop.start_beside({"wtype", "-k", "Escape"},
                                 {"XDG_RUNTIME_DIR=" + desktop.runtime().string(), "WAYLAND_DISPLAY=" + desktop.socket()}),
            0);
  EXPECT_TRUE(run_loop_until([&] { return probe.pixels_near(green) < panel; }, 20s)) << "Escape did not reach the panel";

  // A click on the console takes the keyboard, and the panel goes.
  EXPECT_EQ(app.open_link("orvane://widget/quick-ask"), 0) << app.err();
  ASSERT_TRUE(run_loop_until([&] { return probe.pixels_near(green) > panel; }, 30s)) << app.err();
  ASSERT_TRUE(probe.click(300, 950));
  EXPECT_TRUE(run_loop_until([&] { return probe.pixels_near(green) < panel; }, 20s)) << "a click beside it left the panel";
}

// A place saved on a monitor that is gone since (a dock unplugged) lies off every output: the
// companion comes back onto the nearest one, whole, as an X11 window manager brings a window back.
TEST(SwayCompanion, APlaceSavedOnAMonitorSinceGoneComesBackOntoTheScreen) {
  Desktop desktop(DesktopKind::sway);
  ENTER_DESKTOP(desktop, "sway")
  SwayProbe probe(desktop);
  OriginServer origin;
  PageDriver driver(origin);
  driver.serve("/dashboard");
  serve_widgets(origin, companion_page(), "<!doctype html><title>Quick ask</title><p>quick ask</p>");
  // Saved below and right of this 1920 × 1080 output, where another monitor stood.
  Application app(origin.port(), {2400, 1300});
  app.launch(desktop.app_env());
  ASSERT_TRUE(driver.wait_page(1, "/dashboard", 60s)) << app.err() << desktop.log();
  std::optional<Rect> at;
  EXPECT_TRUE(run_loop_until([&] { return (at = probe.companion()) && at->x == 1920 - 200 && at->y == 1080 - 232; }, 60s))
      << "the companion is at " << (at ? (std::ostringstream() << *at).str() : "no place") << "\n" << app.err();
}

// The child: a window that fills sway's output beneath a floating window (a layer surface) that
// is kept above it, then beneath it, then above again; what the framework answers follows.
TEST(LayerChild, KeepsAFloatingWindowAboveAndBeneath) {
  if (!std::getenv("ORVANE_LAYER_CHILD")) GTEST_SKIP() << "run by the desktops' layer test";
  gui_app::run_app([&](framework::App& app) {
    framework::WindowOptions o;
    o.title = "Beneath";
    o.webview.url = "data:text/html,<body style='background:%2322aa66'>";
    auto beneath = app.create_window("beneath", o);
    ASSERT_TRUE(beneath) << beneath.error();
    framework::WindowOptions f;
    f.title = "Floating";
    f.width = 200;
    f.height = 232;
    f.position = std::pair{kSavedX, kSavedY};
    f.decorations = false;
    f.always_on_top = true;
    f.skip_taskbar = true;
    f.focused = false;
    f.webview.url = "data:text/html,<body style='background:%23e01010'>";
    auto floating = app.create_window("floating", f);
    ASSERT_TRUE(floating) << floating.error();
    // Whether the floating window shows, from a picture of the screen taken at most four times a
    // second, so that the windows are drawn between them.
    auto last = std::chrono::steady_clock::now() - 1s;
    auto shows = [&]() -> std::optional<bool> {
      if (std::chrono::steady_clock::now() - last < 250ms) return std::nullopt;
      last = std::chrono::steady_clock::now();
      auto monitors = platform::screen::monitors();
      if (!monitors || monitors->empty()) return std::nullopt;
      auto shot = platform::screen::capture(monitors->front());
      if (!shot) return std::nullopt;
      return red_disc(*shot).has_value();
    };
    for (bool above : {true, false, true}) {
      ASSERT_TRUE(floating->set_always_on_top(above));
      EXPECT_TRUE(gui_app::spin_until([&] { return shows() == std::optional<bool>(above); }, 30)) << "kept above: " << above;
      EXPECT_EQ(floating->is_always_on_top().value_or(!above), above);
    }
  });
}

// Kept beneath the other windows, a window that floats over the desktop says so: on sway, where it
// is a layer surface moved to the compositor's bottom layer.
TEST(SwayLayers, AFloatingWindowKeptBeneathSaysItIsNotAbove) {
  Desktop desktop(DesktopKind::sway);
  ENTER_DESKTOP(desktop, "sway")
  Home home;
  auto env = home.env();
  for (const auto& [k, v] : desktop.app_env()) env[k] = v;
  env["ORVANE_LAYER_CHILD"] = "1";
  const fs::path log = home.root / "child.log";
  ChildTest child("LayerChild.*", env, log);
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.wait_exit(180s), std::optional<int>(0)) << read_file(log);
}

// Where the compositor offers layer-shell but the library that speaks it is missing (sway, here
// without an X server beside it), the companion cannot be placed, and the sentence says what is
// missing and which package brings it, not that the compositor offers no layer-shell.
TEST(SwayCompanion, WithoutTheLayerShellLibraryTheSentenceNamesThePackage) {
  if (run_capture("unshare -m true && echo own").find("own") == std::string::npos)
    GTEST_SKIP() << "no mount namespace of the test's own can be made here (`unshare -m` fails)";
  void* library = dlopen("libgtk-layer-shell.so.0", RTLD_NOW | RTLD_LOCAL);
  if (!library) GTEST_SKIP() << "libgtk-layer-shell0 is not installed";
  link_map* map = nullptr;
  ASSERT_EQ(dlinfo(library, RTLD_DI_LINKMAP, &map), 0);
  const std::string path = map->l_name;
  Desktop desktop(DesktopKind::sway);
  ENTER_DESKTOP(desktop, "sway")
  OriginServer origin;
  PageDriver driver(origin);
  driver.serve("/dashboard");
  serve_widgets(origin, companion_page(true), "<!doctype html><title>Quick ask</title><p>quick ask</p>");
  Application app(origin.port());
  // The library hidden in a mount namespace of the application's own.
  app.launch(desktop.app_env(),
             {"unshare", "-m", "--propagation", "private", "sh", "-c", "mount --bind /dev/null \"$0\" && exec \"$@\"", path});
  ASSERT_TRUE(driver.wait_page(1, "/dashboard", 60s)) << app.err() << desktop.log();
  ASSERT_TRUE(run_loop_until([&] { return told(origin, "/companion-moved").has_value(); }, 60s)) << app.err();
  const std::string moved = *told(origin, "/companion-moved");
  EXPECT_NE(moved.find("cannot be placed on this desktop: the gtk-layer-shell library"), std::string::npos) << moved;
  EXPECT_NE(moved.find("libgtk-layer-shell0"), std::string::npos) << moved;
  EXPECT_EQ(moved.find("offers no layer-shell"), std::string::npos) << moved;
}

// The child: another program's window that draws itself late, until the stop file appears.
TEST(LateDrawingChild, ShowsAWindowThatDrawsItselfLate) {
  const char* stop = std::getenv("ORVANE_LATE_WINDOW_STOP");
  if (!stop) GTEST_SKIP() << "run by the screen question's test";
  EXPECT_EQ(run_late_drawing_window(360, 140, 1200, 800, 0x2255cc, 250, stop), 0);
}

// Where a window's frame lies on the X screen: its own place and size with what the window
// manager adds around it.
WindowInfo framed_place(unsigned long id) {
  WindowInfo at = window_info(id);
  std::string extents = run_capture("xprop -id " + std::to_string(id) + " _NET_FRAME_EXTENTS");
  int left = 0, right = 0, top = 0, bottom = 0;
  if (auto eq = extents.find('='); eq != std::string::npos)
    std::sscanf(extents.c_str() + eq + 1, " %d, %d, %d, %d", &left, &right, &top, &bottom);
  return {at.x - left, at.y - top, at.width + left + right, at.height + top + bottom, at.viewable};
}

// Without a compositor (openbox alone) a window that the screen question covered shows the
// question until it draws itself again: the agent's first picture after the person allowed screen
// use shows what is beneath, not the question (its frame neither), whether that is the console or,
// with the console hidden, another program's window that takes its time to draw itself.
TEST(ScreenQuestionWithoutCompositor, TheFirstPictureAfterTheAnswerShowsNoQuestion) {
  Desktop desktop(DesktopKind::x11, false);
  ENTER_DESKTOP(desktop, "openbox")
  // A desktop that shows tray icons, where closing the console hides it.
  test_support::Mock watcher("org.kde.StatusNotifierWatcher",
                             {"--template", test_support::support_file("status_notifier_watcher.py")});
  ASSERT_TRUE(watcher.ok()) << watcher.error();
  struct Case {
    const char* beneath;
    std::uint32_t rgb;
    bool console_hidden;  // another program's window is beneath
  };
  for (const Case& c : {Case{"the console", 0x22aa66, false},
                        Case{"another program's window, the console hidden", 0x2255cc, true}}) {
    SCOPED_TRACE(c.beneath);
    auto near = [&](std::uint32_t p) {
      return std::abs(static_cast<int>(p >> 16) - static_cast<int>(c.rgb >> 16)) < 16 &&
             std::abs(static_cast<int>((p >> 8) & 0xff) - static_cast<int>((c.rgb >> 8) & 0xff)) < 16 &&
             std::abs(static_cast<int>(p & 0xff) - static_cast<int>(c.rgb & 0xff)) < 16;
    };
    // Whether the screen shows the colour of what is beneath alone over that rectangle.
    auto beneath_alone = [&](const WindowInfo& r) {
      auto seen = test_support::root_pixels(r.x, r.y, r.width, r.height);
      return !seen.empty() && std::all_of(seen.begin(), seen.end(), near);
    };
    LinkedConsole linked;
    Application& app = linked.app;
    auto peer = linked.launch(desktop.app_env());
    ASSERT_TRUE(peer);
    // The console shows, green, where the question will stand.
    auto green = [](const WindowInfo& r) {
      auto seen = screen_colours(r.x, r.y, r.width, r.height);
      return seen.total > 0 && seen.green == seen.total;
    };
    ASSERT_TRUE(run_loop_until([&] { return green({760, 440, 400, 200, true}); }, 60s)) << app.err();
    std::optional<ChildTest> other;
    const fs::path stop = app.home.root / "late-window.stop";
    if (c.console_hidden) {
      XProbe x(desktop.x_display(), desktop.x_authority());
      auto console = x.console_id();
      ASSERT_TRUE(console);
      ASSERT_TRUE(request_close(*console));
      ASSERT_TRUE(wait_viewable(*console, false)) << "closing did not hide the console\n" << app.err();
      other.emplace("LateDrawingChild.*", std::map<std::string, std::string>{{"ORVANE_LATE_WINDOW_STOP", stop.string()}},
                    app.home.root / "late-window.log", stop);
      ASSERT_TRUE(other->started());
    }
    ASSERT_TRUE(run_loop_until([&] { return beneath_alone({560, 340, 800, 400, true}); }, 60s))
        << "what the question will stand over does not show";

    peer->send(R"({"type":"call","id":"shot","op":"screen.capture","args":{}})");
    // The title ends in a question mark, which the window search reads as a pattern.
    std::string title(orvane_desktop::screen::kAskTitle);
    title.back() = '.';
    auto dialog = visible_window("^" + title + "$", 30s);
    ASSERT_TRUE(dialog) << app.err();
    const WindowInfo question = window_info(*dialog);
    ASSERT_TRUE(run_loop_until([&] { return !beneath_alone(question); }, 20s)) << "the question never showed";
    const WindowInfo framed = framed_place(*dialog);
    if (c.console_hidden) {
      ASSERT_TRUE(framed.x >= 360 && framed.y >= 140 && framed.x + framed.width <= 1560 && framed.y + framed.height <= 940)
          << "the question stands beside the other program's window, at " << framed.x << "," << framed.y;
    }
    // "Cho phép trong 1 giờ" is the right-hand button of the question's bottom row.
    run_capture("xdotool mousemove --sync " + std::to_string(question.x + question.width - 40) + " " +
                std::to_string(question.y + question.height - 26) + " click 1");
    auto answer = peer->next_not_ping(60s);
    ASSERT_TRUE(answer) << app.err();
    auto frame = platform::json::parse_value(*answer);
    ASSERT_TRUE(frame && (*frame)["ok"] == true) << answer->substr(0, 300);
    auto png = platform::codec::base64_decode((*frame)["value"]["data"].get<std::string>());
    ASSERT_TRUE(png);
    auto picture = png_image(*png);
    ASSERT_TRUE(picture);
    // Where the question and its frame stood, in the picture's scale: what is beneath alone.
    const double f = static_cast<double>(picture->width) / 1920;
    int foreign = 0, total = 0;
    for (int y = static_cast<int>(framed.y * f) + 1; y < static_cast<int>((framed.y + framed.height) * f) - 1; ++y) {
      for (int x = static_cast<int>(framed.x * f) + 1; x < static_cast<int>((framed.x + framed.width) * f) - 1; ++x) {
        const std::uint8_t* p = &picture->rgba[(static_cast<std::size_t>(y) * picture->width + x) * 4];
        ++total;
        foreign += !near(std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2]);
      }
    }
    EXPECT_GT(total, 0);
    EXPECT_EQ(foreign, 0) << "of " << total << " pixels where the question stood";
    save_png(*picture, shot_path(std::string("first-capture-without-compositor") + (c.console_hidden ? "-other" : "") + ".png"));
  }
}

// ---- screen use on GNOME Shell, whose screen only its portal lets the application capture ----

// GNOME Shell headless with a monitor at scale 1 at the desktop's origin and a primary one at scale
// 2 to its right, in GNOME's default layout (in pixels) or in its logical one; the application on
// its Xwayland, as in a person's session, with the console on the first monitor.
class GnomeScreenUse : public ::testing::TestWithParam<bool> {};

// The server asks for the screen, the person allows it, and what the server is answered is the
// primary monitor at its own size, pixel for pixel its part of GNOME's own screenshot, with the
// outline standing on that monitor.
TEST_P(GnomeScreenUse, TheAgentSeesThePrimaryMonitorWithTheOutlineOnIt) {
  namespace gnome = test_support::gnome;
  const bool logical = GetParam();
  test_support::DesktopSession desktop;
  const std::string why = desktop.start_gnome({"1024x768", "1920x1200"}, logical, true);
  if (!why.empty()) GTEST_SKIP() << "no headless GNOME Shell with Xwayland and the desktop portal here: " << why;
  ASSERT_TRUE(desktop.answer_screenshots(true));
  const gnome::Arrangement arranged{{"Meta-0", "1024x768@60.000", 0, 0, 1.0, false},
                                    {"Meta-1", "1920x1200@60.000", 1024, 0, 2.0, true}};
  ASSERT_EQ(desktop.arrange_gnome(arranged), "");
  // Once GNOME's clients see the monitors so, Xwayland's too.
  const gnome::Placed primary = gnome::primary(arranged, logical);
  const Rect want{static_cast<int>(primary.x), static_cast<int>(primary.y), static_cast<int>(primary.width),
                  static_cast<int>(primary.height)};
  auto x_primary = [&]() -> std::optional<Rect> {
    // " 0: +*XWAYLAND1 960/254x600/159+1024+0  XWAYLAND1"
    std::istringstream lines(run_capture("DISPLAY=" + desktop.x_display() + " XAUTHORITY=" + desktop.x_authority() +
                                         " xrandr --listmonitors"));
    std::string line;
    Rect r;
    while (std::getline(lines, line))
      if (line.find(": +*") != std::string::npos &&
          std::sscanf(line.substr(line.find(' ', line.find('*'))).c_str(), " %d/%*dx%d/%*d+%d+%d", &r.width, &r.height,
                      &r.x, &r.y) == 4)
        return r;
    return std::nullopt;
  };
  auto same = [](const std::optional<Rect>& a, const Rect& b) {
    return a && std::tie(a->x, a->y, a->width, a->height) == std::tie(b.x, b.y, b.width, b.height);
  };
  ASSERT_TRUE(run_loop_until([&] { return gnome::outputs_seen(arranged, logical) && same(x_primary(), want); }, 60s))
      << "Xwayland's primary monitor: " << x_primary().value_or(Rect{});
  XProbe x(desktop.x_display(), desktop.x_authority());
  test_support::MutterPointer keys;
  if (!keys.ok()) GTEST_SKIP() << "GNOME Shell's remote desktop gives the test no keyboard: " << keys.error();

  LinkedConsole linked;
  Application& app = linked.app;
  auto peer = linked.launch({{"XDG_RUNTIME_DIR", desktop.runtime().string()},
              {"WAYLAND_DISPLAY", "wayland-0"},
              {"XDG_SESSION_TYPE", "wayland"},
              {"XDG_CURRENT_DESKTOP", "GNOME"},
              {"DISPLAY", desktop.x_display()},
              {"XAUTHORITY", desktop.x_authority()},
              {"GDK_BACKEND", ""}});
  ASSERT_TRUE(peer);
  int calls = 0;
  auto send_capture = [&] {
    peer->send(R"({"type":"call","id":"shot-)" + std::to_string(++calls) + R"(","op":"screen.capture","args":{}})");
  };
  // The answer of the last capture sent: its value, or why there is none.
  auto captured = [&]() -> std::expected<nlohmann::json, std::string> {
    const std::string id = "shot-" + std::to_string(calls);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto text = peer->next_not_ping(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!text) break;
      auto frame = nlohmann::json::parse(*text, nullptr, false);
      if (frame.is_discarded() || frame.value("id", "") != id) continue;
      if (frame.value("ok", false) != true) return std::unexpected(text->substr(0, 300));
      return frame["value"];
    }
    return std::unexpected("no answer to " + id + ": " + app.err());
  };

  // What GNOME shows of a rectangle of its X screen: how many of its pixels are the console's green.
  auto green_share = [&](const Rect& r) -> std::optional<double> {
    auto whole = platform::screen::desktop::take();
    if (!whole) return std::nullopt;
    // GNOME's picture is of the box round its monitors, whose corner is the X screen's.
    const auto all = gnome::placed(arranged, logical);
    long right = 0;
    for (const auto& p : all) right = std::max(right, p.x + p.width);
    const double f = static_cast<double>(whole->width) / static_cast<double>(right);
    long green = 0, total = 0;
    for (int y = static_cast<int>(r.y * f); y < static_cast<int>((r.y + r.height) * f); ++y)
      for (int x = static_cast<int>(r.x * f); x < static_cast<int>((r.x + r.width) * f); ++x) {
        const std::uint8_t* p = &whole->rgba[(static_cast<std::size_t>(y) * whole->width + x) * 4];
        ++total;
        green += std::abs(p[0] - 0x22) < 16 && std::abs(p[1] - 0xaa) < 16 && std::abs(p[2] - 0x66) < 16;
      }
    return total ? static_cast<double>(green) / total : 0.0;
  };
  // The console shows, green, on the first monitor, where the question will stand.
  const Rect middle{312, 284, 400, 200};
  ASSERT_TRUE(run_loop_until([&] { return green_share(middle) == std::optional<double>(1.0); }, 60s)) << app.err();

  send_capture();
  // The title ends in a question mark, which the window search reads as a pattern.
  const std::string asked(orvane_desktop::screen::kAskTitle);
  std::string title = asked;
  title.back() = '.';
  std::optional<Rect> question;
  ASSERT_TRUE(run_loop_until([&] { return (question = x.window_named(title)).has_value(); }, 60s)) << app.err();
  // Once GNOME shows it, and the X server has given it the keyboard, which follows GNOME's choice.
  ASSERT_TRUE(run_loop_until([&] { return green_share(*question).value_or(1) < 0.5; }, 30s)) << "the question never showed";
  auto x_focus = [&] {
    std::string name = run_capture("DISPLAY=" + desktop.x_display() + " XAUTHORITY=" + desktop.x_authority() +
                                   " xdotool getwindowfocus getwindowname");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
  };
  ASSERT_TRUE(run_loop_until([&] { return x_focus() == asked; }, 30s)) << "the keyboard is with \"" << x_focus() << "\"";
  // GNOME's keyboard reaches the X server once Xwayland has taken it in (its first keys may go
  // nowhere): Caps Lock, which the X server shows, pressed until it shows, and again until it is off.
  auto caps = [&] {
    return run_capture("DISPLAY=" + desktop.x_display() + " XAUTHORITY=" + desktop.x_authority() + " xset q")
               .find("Caps Lock:   on") != std::string::npos;
  };
  for (bool on : {true, false}) {
    bool shown = false;
    for (int press = 0; press < 10 && !shown; ++press) {
      ASSERT_TRUE(keys.key(0xffe5u /* Caps Lock */)) << keys.error();
      shown = run_loop_until([&] { return caps() == on; }, 2s);
    }
    ASSERT_TRUE(shown) << "Caps Lock pressed does not reach the X server";
  }
  // As the person answers it from the keyboard: from the refusal, which has the focus, on to
  // "Cho phép trong 1 giờ", and pressed.
  for (unsigned keysym : {0xff09u /* Tab */, 0x20u /* space */}) ASSERT_TRUE(keys.key(keysym)) << keys.error();
  auto first = captured();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["width"], primary.pixels_w);
  EXPECT_EQ((*first)["height"], primary.pixels_h);

  // The outline stands on the primary monitor: across it, from beneath GNOME's top bar (a
  // maximized window's place there) to its bottom.
  std::optional<Rect> outline;
  auto on_primary = [&] {
    outline = x.window_named(outline_title());
    return outline && outline->x == want.x && outline->width == want.width && outline->y >= want.y &&
           outline->y < want.y + want.height / 10 && outline->y + outline->height == want.y + want.height;
  };
  EXPECT_TRUE(run_loop_until(on_primary, 30s))
      << "the outline stands at " << outline.value_or(Rect{}) << ", the primary monitor at " << want;
  // And GNOME shows its violet frame there, once the page has drawn it.
  ASSERT_TRUE(outline);
  std::optional<platform::screen::Image> shown;
  auto framed = [&] {
    auto whole = platform::screen::desktop::take();
    if (!whole) return false;
    shown = gnome::primary_part(*whole, arranged, logical);
    const double f = static_cast<double>(shown->width) / want.width;
    return violet_frame(*shown, static_cast<int>(std::lround((outline->y - want.y) * f)));
  };
  const bool frame_shown = run_loop_until(framed, 30s);
  if (shown) save_png(*shown, shot_path(std::string("gnome-primary-") + (logical ? "logical" : "default") + ".png"));
  EXPECT_TRUE(frame_shown) << "GNOME does not show the outline's frame on the primary monitor";

  // Each capture from here on is the primary monitor's part of GNOME's screenshot.
  auto seen = gnome::held_against_gnome(
      [&]() -> std::expected<platform::screen::Image, std::string> {
        send_capture();
        auto shot = captured();
        if (!shot) return std::unexpected(shot.error());
        EXPECT_EQ((*shot)["width"], primary.pixels_w);
        EXPECT_EQ((*shot)["height"], primary.pixels_h);
        auto got = gnome::picture_of((*shot)["data"].get<std::string>(), app.home.root / "shot.png");
        if (!got) return std::unexpected("the answer holds no PNG");
        return *got;
      },
      arranged, logical);
  ASSERT_EQ(seen.error, "");
  EXPECT_EQ(seen.apart, 0u) << "pixels apart from the primary monitor's part of GNOME's screenshot (" << seen.sizes << ")";
}

INSTANTIATE_TEST_SUITE_P(Layouts, GnomeScreenUse, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "logical" : "default"); });

// The outline covers the screen without a frame or a task-list entry, never tiles, leaves the
// keyboard with the window beneath, and passes clicks to it.
TEST_P(DesktopsGui, TheOutlineCoversTheScreenAndTakesNothing) {
  Desktop desktop(GetParam());
  ENTER_DESKTOP(desktop, desktop_name(GetParam()))
  auto probe = probe_for(desktop);
  Row row(desktop_name(GetParam()), *probe);
  Home home;
  const fs::path status = home.root / "outline-status";
  auto env = home.env();
  for (const auto& [k, v] : desktop.app_env()) env[k] = v;
  env["ORVANE_OUTLINE_CHILD"] = status.string();
  const fs::path log = home.root / "child.log";
  ChildTest child("OutlineChild.*", env, log, status.string() + ".stop");
  ASSERT_TRUE(child.started());

  ASSERT_TRUE(run_loop_until([&] { return outline_status(status)["outline"] == 1 && outline_status(status)["loaded"] == 1; }, 60s))
      << read_file(log);
  // The outline is the size of the screen, once it shows.
  auto outline_shown = [&] {
    switch (GetParam()) {
      case DesktopKind::x11:
      case DesktopKind::mutter: {
        auto* x = static_cast<XProbe*>(probe.get());
        auto at = x->window_named(outline_title());
        return at && at->x == 0 && at->y == 0 && at->width == 1920 && at->height == 1080;
      }
      case DesktopKind::sway: {
        // Its violet frame along the screen's edges, over the window beneath.
        auto* sway = static_cast<SwayProbe*>(probe.get());
        return sway->violet_edges();
      }
      case DesktopKind::kwin: {
        auto* kwin = static_cast<KWinProbe*>(probe.get());
        return kwin->has_window(0, 0, 1920, 1080);
      }
      case DesktopKind::weston: {
        // Its violet frame along the edges of the screen beneath weston's panel.
        auto shot = weston_picture(desktop);
        return shot && violet_frame(*shot, kWestonPanel);
      }
    }
    return false;
  };
  row.check(Sight::place, "the outline covers the screen", [&] {
    EXPECT_TRUE(run_loop_until(outline_shown, 60s)) << read_file(log);
  });
  EXPECT_EQ(outline_status(status)["focused"], 0) << "the outline took the keyboard";
  row.check(Sight::keyboard, "the window beneath keeps the keyboard", [&] {
    EXPECT_TRUE(run_loop_until([&] { return probe->focused() == std::optional<std::string>("Beneath"); }, 30s))
        << "the keyboard is with \"" << probe->focused().value_or("") << "\"";
  });
  if (GetParam() == DesktopKind::sway) {
    auto* sway = static_cast<SwayProbe*>(probe.get());
    EXPECT_FALSE(sway->in_tree(outline_title())) << "the outline is a window of sway's tree: it tiles";
  }
  probe->screenshot(shot_path(std::string("outline-") + desktop_name(GetParam()) + ".png"));
  row.check(Sight::clicks, "a click on the outline reaches the window beneath", [&] {
    // A click the compositor drops on a loaded machine (before the test's pointer is set up
    // there) is made again; one the outline takes never reaches the window beneath.
    bool reached = false;
    for (int round = 0; round < 4 && !reached; ++round) {
      ASSERT_TRUE(probe->click(960, 540));
      reached = run_loop_until([&] { return outline_status(status)["presses"] >= 1; }, 5s);
    }
    EXPECT_TRUE(reached) << "the window beneath had no click through the outline";
  });
  EXPECT_EQ(outline_status(status)["focused"], 0) << "the outline took the keyboard";
}

INSTANTIATE_TEST_SUITE_P(Desktops, DesktopsGui,
                         ::testing::Values(DesktopKind::x11, DesktopKind::sway, DesktopKind::kwin, DesktopKind::mutter,
                                           DesktopKind::weston),
                         [](const auto& info) { return std::string(desktop_name(info.param)); });

}  // namespace
