#include "src/local_work/screen.hpp"

#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "framework/app.hpp"
#include "framework/dialog.hpp"
#include "framework/shortcuts.hpp"
#include "framework/tray.hpp"
#include "framework/window.hpp"
#include "platform/async.hpp"
#include "platform/codec.hpp"
#include "platform/runtime.hpp"
#include "platform/sync.hpp"
#include "src/local_work/screen_actions.hpp"

namespace orvane_desktop::screen {

bool allowed(ScreenState& state) {
  std::lock_guard lock(state.mutex);
  return state.allowed_until && *state.allowed_until > std::chrono::steady_clock::now();
}

void set_allowed(ScreenState& state, std::chrono::steady_clock::time_point deadline) {
  std::lock_guard lock(state.mutex);
  state.allowed_until = deadline;
}

void stop(ScreenState& state) {
  std::function<void()> release;
  {
    std::lock_guard lock(state.mutex);
    state.allowed_until.reset();
    release = state.release;
  }
  if (release) release();
}

void stop(framework::App& app) {
  if (auto state = app.state<ScreenState>()) stop(*state);
}

namespace {

// Counts the releases, so that a desktop's late answer about the stop key can tell whether the
// screen use it was for is still on. Main thread.
unsigned releases = 0;

void release_on_main(framework::App& app) {
  ++releases;
  if (auto overlay = app.window(kOverlayLabel)) (void)overlay->request_close();
  (void)framework::unregister_global_shortcut(std::string(kStopShortcut));
}

}  // namespace

std::string overlay_url(StopWay stop) {
  std::string url = "orvane-app://localhost/screen-overlay.html";
  switch (stop) {
    case StopWay::key: break;
    case StopWay::tray: url += "?stop=tray"; break;
    case StopWay::companion: url += "?stop=companion"; break;
    case StopWay::window: url += "?stop=window"; break;
  }
  return url;
}

namespace {

StopWay stop_way(framework::App& app) {
  auto state = app.state<ScreenState>();
  struct Seen {
    framework::ShortcutReach reach;
    bool tray;
    bool companion;
  };
  Seen seen = platform::main_thread::call([&] {
    return Seen{framework::shortcut_reach(), state && state->tray_made && state->tray_made(),
                state && state->companion_shown && state->companion_shown()};
  });
  if (seen.reach == framework::ShortcutReach::desktop) return StopWay::key;
  if (seen.tray && framework::Tray::host_shown()) return StopWay::tray;
  if (seen.companion) return StopWay::companion;
  // Without a tray, closing the console quits the application, and screen use with it.
  return StopWay::window;
}

}  // namespace

Offer offer_of(framework::App& app) {
  Offer offer;
  if (auto reaches = platform::screen::input_reaches_windows(); !reaches) offer.no_input = reaches.error();
  if (auto capturable = platform::screen::can_capture(); !capturable) offer.no_capture = capturable.error();
  if (auto monitor = chosen_monitor(); monitor && *monitor) offer.monitor = **monitor;
  offer.stop = stop_way(app);
  return offer;
}

namespace {

StopWay without_key(framework::App& app) {
  auto state = app.state<ScreenState>();
  if (state && state->tray_made && state->tray_made()) return StopWay::tray;
  if (state && state->companion_shown && state->companion_shown()) return StopWay::companion;
  return StopWay::window;
}

void show_outline(framework::App& app, StopWay stop_by, const std::optional<platform::screen::Monitor>& monitor) {
  if (app.window(kOverlayLabel)) return;
  framework::WindowOptions o;
  // Over the monitor the agent sees: there before it is maximized, and its size where no window
  // manager maximizes it.
  if (monitor) {
    if (auto display = app.monitors()) {
      if (auto place = outline_place(*monitor, *display)) {
        o.position = std::pair{place->x, place->y};
        o.width = place->width;
        o.height = place->height;
      }
    }
  }
  o.title = std::string(kOverlayTitle);
  o.maximized = true;
  o.transparent = true;
  o.decorations = false;
  o.always_on_top = true;
  o.focused = false;
  o.accept_focus = false;
  o.skip_taskbar = true;
  o.all_workspaces = true;
  o.webview.url = overlay_url(stop_by);
  o.webview.background = framework::Colour{0, 0, 0, 0};
  auto overlay = app.create_window(std::string(kOverlayLabel), o);
  if (!overlay) {
    std::fprintf(stderr, "screen outline: %s\n", overlay.error().c_str());
  } else {
    (void)overlay->set_ignore_cursor_events(true);
  }
}

}  // namespace

void hold_on_main(framework::App& app, const Offer& offer, std::function<void()> shown) {
  auto state = app.state<ScreenState>();
  if (state) {
    std::lock_guard lock(state->mutex);
    if (!state->release) state->release = [&app] { release(app); };
  }
  // The key first, so that the outline names it only once it is had (the desktop may ask the
  // person about it first). A key that cannot be heard everywhere is not promised, so it is not
  // registered either.
  const unsigned seen = releases;
  auto then = [&app, stop_by = offer.stop, monitor = offer.monitor, seen, shown = std::move(shown)](platform::Status registered) {
    StopWay way = stop_by;
    if (!registered) {
      std::fprintf(stderr, "screen stop shortcut: %s\n", registered.error().c_str());
      way = without_key(app);
    }
    // Released while the desktop was asked: the use is over, and no outline is wanted.
    if (releases == seen) show_outline(app, way, monitor);
    if (shown) shown();
  };
  std::string shortcut(kStopShortcut);
  if (offer.stop == StopWay::key && !framework::global_shortcut_registered(shortcut)) {
    framework::register_global_shortcut(
        shortcut,
        [&app](framework::KeyState key) {
          if (key != framework::KeyState::pressed) return;
          // Not from inside the shortcut's own handler: stopping drops that handler.
          platform::main_thread::post([&app] { stop(app); });
        },
        std::move(then));
  } else {
    then(platform::ok());
  }
}

platform::async::Task<void> hold(framework::App& app, Offer offer) {
  auto [sender, receiver] = platform::async::oneshot<bool>();
  auto done = std::make_shared<platform::async::OneShotSender<bool>>(std::move(sender));
  framework::App* handle = &app;
  framework::on_main([handle, offer = std::move(offer), done] {
    hold_on_main(*handle, offer, [done] { done->send(true); });
  });
  auto receiving = receiver.receive();
  co_await std::move(receiving);
}

void release(framework::App& app) {
  if (platform::main_thread::is_current()) {
    release_on_main(app);
  } else {
    platform::main_thread::post([&app] { release_on_main(app); });
  }
}

std::optional<std::size_t> pick_monitor(const std::vector<platform::screen::Monitor>& monitors) {
  if (monitors.empty()) return std::nullopt;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    if (monitors[i].primary.value_or(false)) return i;
  }
  return 0;
}

platform::Result<std::optional<platform::screen::Monitor>> chosen_monitor() {
  ORVANE_TRY(auto monitors, platform::screen::monitors());
  auto index = pick_monitor(monitors);
  if (!index) return std::optional<platform::screen::Monitor>{};
  return std::optional<platform::screen::Monitor>(std::move(monitors[*index]));
}

std::optional<framework::Bounds> outline_place(const platform::screen::Monitor& monitor,
                                               const std::vector<framework::Monitor>& display) {
  auto same = [&](double x, double y, double w, double h) {
    return std::lround(x) == monitor.x && std::lround(y) == monitor.y && std::lround(w) == monitor.layout_width &&
           std::lround(h) == monitor.layout_height;
  };
  auto logical = [](double x, double y, double w, double h, double f) {
    return framework::Bounds{static_cast<int>(std::lround(x / f)), static_cast<int>(std::lround(y / f)),
                             static_cast<int>(std::lround(w / f)), static_cast<int>(std::lround(h / f))};
  };
  std::optional<double> one_scale;
  bool scales_differ = false;
  for (const auto& m : display) {
    const double f = m.scale > 0 ? m.scale : 1.0;
    if (same(m.x, m.y, m.width, m.height) || same(m.x / f, m.y / f, m.width / f, m.height / f))
      return logical(m.x, m.y, m.width, m.height, f);
    if (one_scale && *one_scale != f) scales_differ = true;
    one_scale = f;
  }
  // X11 has one scale for the whole screen, and its toolkit lists only the monitors that show an
  // output (not those made with xrandr --setmonitor … none): the monitor's place over that scale.
  if (one_scale && !scales_differ)
    return logical(monitor.x, monitor.y, monitor.layout_width, monitor.layout_height, *one_scale);
  return std::nullopt;
}

std::expected<nlohmann::json, local_work::Refusal> capture() {
  using local_work::Refusal;
  auto failed = [](const std::string& e) {
    return std::unexpected(Refusal::make("io", "The screen could not be captured: " + e + "."));
  };
  auto chosen = chosen_monitor();
  if (!chosen) return failed(chosen.error());
  if (!*chosen) return std::unexpected(Refusal::make("io", "This computer has no screen to capture."));
  const auto& monitor = **chosen;
  auto image = platform::screen::capture(monitor);
  if (!image) return failed(image.error());
  std::uint32_t width = monitor.width ? monitor.width : image->width;
  std::uint32_t height = monitor.height ? monitor.height : image->height;
  auto shot = platform::screen::scale_to_fit(std::move(*image), kShotMaxWidth, kShotMaxHeight);
  auto png = platform::screen::encode_png(shot);
  if (!png) return std::unexpected(Refusal::make("io", "The screenshot could not be encoded: " + png.error()));
  nlohmann::json answer = {{"data", platform::codec::base64_encode(*png)},
                           {"width", width},
                           {"height", height},
                           {"platform", "linux"}};
  return answer;
}

// ---- screen calls of the device link ----

std::string ask_message(const Offer& offer) {
  std::string wants = offer.no_input ? "Agent của bạn muốn xem màn hình này."
                                     : "Agent của bạn muốn xem màn hình này và dùng chuột, bàn phím.";
  std::string stop;
  switch (offer.stop) {
    case StopWay::key: {
      std::string keys(kStopShortcut);
      keys.replace(0, std::string_view("CmdOrCtrl").size(), "Ctrl");
      stop = "nhấn " + keys + " để dừng bất cứ lúc nào.";
      break;
    }
    case StopWay::tray:
      stop = "để dừng bất cứ lúc nào, chọn “" + std::string(kStopItem) + "” trong menu của biểu tượng Mirevo ở khay hệ thống.";
      break;
    case StopWay::companion:
      stop = "để dừng bất cứ lúc nào, chọn “" + std::string(kStopItem) + "” trong menu của Glimmet.";
      break;
    case StopWay::window:
      stop = "để dừng bất cứ lúc nào, đóng cửa sổ Mirevo (Mirevo sẽ thoát).";
      break;
  }
  return wants + " Một khung viền sẽ hiện khi agent làm việc; " + stop;
}

platform::async::Task<bool> ask(Offer offer) {
  auto [sender, receiver] = platform::async::oneshot<bool>();
  auto answer = std::make_shared<platform::async::OneShotSender<bool>>(std::move(sender));
  std::function<void()> show = [answer, message = ask_message(offer)] {
    framework::ask_to_grant({std::string(kAskTitle), message, framework::MessageKind::warning},
                                std::string(kAllowLabel), std::string(kRefuseLabel),
                                [answer](bool allow) { answer->send(allow); });
  };
  framework::on_main(std::move(show));
  auto receiving = receiver.receive();
  auto allow = co_await std::move(receiving);
  co_return allow.value_or(false);
}

Steps steps_for(framework::App& app) {
  Steps steps;
  steps.state = app.state<ScreenState>();
  framework::App* a = &app;
  steps.offer = [a] { return offer_of(*a); };
  steps.ask = [](const Offer& offer) { return ask(offer); };
  steps.hold = [a](const Offer& offer) { return hold(*a, offer); };
  steps.release = [a] { release(*a); };
  steps.capture = [] { return capture(); };
  steps.act = [](const nlohmann::json& args) { return act_call(args); };
  return steps;
}

platform::async::Task<std::expected<nlohmann::json, local_work::Refusal>> run(Steps steps, std::string op,
                                                                               nlohmann::json args) {
  using Answer = std::expected<nlohmann::json, local_work::Refusal>;
  using local_work::Refusal;
  if (!steps.state) co_return std::unexpected(Refusal::make("denied", std::string(kNotAllowed)));
  Offer offer;
  if (steps.offer) {
    auto learning = platform::async::blocking([learn = steps.offer] { return learn(); });
    offer = co_await std::move(learning);
  }
  // What this session cannot do is said at once: the person is not asked for it.
  if (op == "screen.act" && offer.no_input)
    co_return std::unexpected(Refusal::make("io", "This screen cannot be controlled: " + *offer.no_input + "."));
  if (op == "screen.capture" && offer.no_capture)
    co_return std::unexpected(Refusal::make("io", "The screen could not be captured: " + *offer.no_capture + "."));
  if (!allowed(*steps.state)) {
    auto asking = steps.ask(offer);
    const bool allow = co_await std::move(asking);
    if (!allow) co_return std::unexpected(Refusal::make("denied", std::string(kNotAllowed)));
    set_allowed(*steps.state, std::chrono::steady_clock::now() + std::chrono::hours(1));
  }
  auto holding = steps.hold(offer);
  co_await std::move(holding);
  Answer answer = std::unexpected(Refusal::make("denied", "This app does not do " + op + " yet. Update Mirevo."));
  if (op == "screen.act") {
    auto acting = platform::async::blocking([act = steps.act, args = std::move(args)]() -> Answer { return act(args); });
    answer = co_await std::move(acting);
  } else if (op == "screen.capture") {
    auto capturing = platform::async::blocking([capture = steps.capture]() -> Answer { return capture(); });
    answer = co_await std::move(capturing);
  }
  // An outline over a screen that could not be used is taken down with the call that failed.
  if (!answer && answer.error().code == "io" && steps.release) steps.release();
  co_return answer;
}

}  // namespace orvane_desktop::screen
