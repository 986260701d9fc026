#include "src/companion/quick_ask.hpp"

#include <cmath>
#include <iostream>

#include "framework/app.hpp"
#include "framework/window.hpp"
#include "platform/codec.hpp"
#include "platform/runtime.hpp"
#include "src/companion/activity.hpp"
#include "src/settings/appearance.hpp"
#include "src/settings/settings.hpp"
#include "src/local_work/context.hpp"
#include "src/shell/console_grants.hpp"
#include "src/shell/webview_profile.hpp"

namespace orvane_desktop::quick_ask {

using platform::Status;

bool is_panel_label(std::string_view label) {
  if (label == kLabel) return true;
  constexpr std::string_view prefix = "quick-ask-";
  if (!label.starts_with(prefix)) return false;
  auto rest = label.substr(prefix.size());
  auto id = platform::codec::parse_uuid(rest);
  return id && id->to_string() == rest;
}

int panel_height(double requested) {
  if (!std::isfinite(requested)) return kMinHeight;
  return static_cast<int>(std::lround(std::min(std::max(requested, double(kMinHeight)), double(kMaxHeight))));
}

namespace {

framework::Theme theme_for(appearance::Mode mode) {
  switch (mode) {
    case appearance::Mode::Light: return framework::Theme::light;
    case appearance::Mode::Dark: return framework::Theme::dark;
    case appearance::Mode::System: break;
  }
  return framework::Theme::system;
}

void watch(framework::App& app, framework::Window window, std::shared_ptr<Panels> panels,
           std::shared_ptr<PanelState> state) {
  window.on_focus_changed([window, state](bool focused) mutable {
    if (focused || state->pinned.load() || state->picker_open.load()) return;
    if (auto hidden = window.hide(); !hidden) std::cerr << "quick ask: " << hidden.error() << '\n';
  });
  // Escape puts the panel away whatever its page shows, also a page that never loaded; only an
  // open picker keeps the key, to close itself.
  window.on_key_pressed([window, state](const std::string& key) mutable {
    if (key != "Escape" || state->picker_open.load()) return false;
    if (auto hidden = window.hide(); !hidden) std::cerr << "quick ask: " << hidden.error() << '\n';
    return true;
  });
  std::string label = window.label();
  framework::App* handle = &app;
  window.on_destroyed([handle, panels, label] {
    // The panel's activity entries go with it.
    if (auto removed = activity::remove_source(*handle, label); !removed)
      std::cerr << "quick ask activity: " << removed.error() << '\n';
    if (!panels) return;
    if (auto map = panels->by_label.lock()) (*map)->erase(label);
  });
}

Status prepare_here(framework::App& app, const platform::url::Url& server, appearance::Mode mode) {
  auto page = platform::url::parse(kPage, &server);
  if (!page) return platform::fail("Invalid URL: " + std::string(kPage));
  // The page loads once the window can grant it its commands.
  ORVANE_TRY(auto options, webview_profile::window(app, kLabel, ""));
  options.title = std::string(kTitle);
  options.webview.user_scripts.push_back({appearance::shell_script(app.context().config.version, kLabel), false, {}});
  options.width = kWidth;
  options.height = kMinHeight;
  options.visible = false;
  webview_profile::float_over_desktop(options);
  options.theme = theme_for(mode);
  ORVANE_TRY(auto window, app.create_window(std::string(kLabel), std::move(options)));
  ORVANE_TRY(auto view, window.webview());
  console::grant_on_load(app, view);
  auto state = std::make_shared<PanelState>();
  view.on_load_failed([state](const framework::LoadFailure&) {
    state->page_failed = true;
    return false;
  });
  ORVANE_CHECK(view.navigate(page->href()));

  auto panels = app.state<Panels>();
  if (panels) {
    ORVANE_TRY(auto map, panels->by_label.lock());
    (*map)[std::string(kLabel)] = state;
  }
  watch(app, window, panels, state);
  return {};
}

}  // namespace

Status prepare(framework::App& app, const platform::url::Url& server, appearance::Mode mode) {
  return platform::main_thread::call([&] { return prepare_here(app, server, mode); });
}

namespace {

platform::Result<framework::Window> panel_here(framework::App& app, const std::optional<platform::url::Url>& server,
                                               appearance::Mode mode) {
  if (auto existing = app.window(kLabel)) return *existing;
  if (!server) return platform::fail(std::string(kNoServer));
  ORVANE_CHECK(prepare_here(app, *server, mode));
  auto made = app.window(kLabel);
  if (!made) return platform::fail("The window " + std::string(kLabel) + " is closed.");
  return *made;
}

bool contains(const framework::Monitor& m, std::pair<int, int> p) {
  return p.first >= m.x && p.first < m.x + m.width && p.second >= m.y && p.second < m.y + m.height;
}

Status place_here(framework::App& app, framework::Window& window) {
  ORVANE_TRY(auto pointer, app.cursor_position());
  ORVANE_TRY(auto all, app.monitors());
  std::optional<framework::Monitor> on;
  for (const auto& m : all)
    if (contains(m, pointer)) {
      on = m;
      break;
    }
  if (!on) {
    ORVANE_TRY(auto primary, app.primary_monitor());
    on = primary;
  }
  if (!on) return platform::fail(std::string(kNoMonitor));
  ORVANE_TRY(auto outer, window.outer_size());
  auto [x, y] = panel_position(*on, outer.first);
  // Positions are set in logical pixels.
  ORVANE_TRY(double f, window.scale_factor());
  if (f <= 0) f = 1.0;
  return window.set_position(static_cast<int>(x / f), static_cast<int>(y / f));
}

// A panel made while the server was down keeps the engine's empty page: opening it tries the
// server's page again.
void reload_if_failed(framework::App& app, framework::Window& window) {
  auto panels = app.state<Panels>();
  if (!panels) return;
  auto state = panel_state(*panels, window.label());
  if (!state || !(*state)->page_failed.exchange(false)) return;
  auto view = window.webview();
  if (!view) return;
  const auto server = settings::load_or_quarantine(app.paths()).settings.server_url;
  if (!server) return;
  auto page = platform::url::parse(kPage, &*server);
  if (!page) return;
  if (auto loading = view->navigate(page->href()); !loading) std::cerr << "quick ask: " << loading.error() << '\n';
}

Status present_here(framework::Window& window) {
  ORVANE_CHECK(window.show());
  return window.focus();
}

Status open_here(framework::App& app, framework::Window& window) {
  platform::json::Ordered active;
  if (auto captured = app.state<context::CapturedFiles>()) {
    active = context::capture(*captured);
  } else {
    context::CapturedFiles none;
    active = context::capture(none);
  }
  ORVANE_CHECK(place_here(app, window));
  reload_if_failed(app, window);
  ORVANE_CHECK(present_here(window));
  return app.emit_to(std::string(kLabel), "desktop:quick-ask", platform::json::Value(active));
}

}  // namespace

std::pair<int, int> panel_position(const framework::Monitor& monitor, int outer_width) {
  const std::int32_t x = monitor.x + (monitor.width - outer_width) / 2;
  const std::int32_t y = monitor.y + static_cast<std::int32_t>(monitor.height * 0.2);
  return {x, y};
}

platform::Result<framework::Window> panel(framework::App& app, const std::optional<platform::url::Url>& server,
                                          appearance::Mode mode) {
  return platform::main_thread::call([&] { return panel_here(app, server, mode); });
}

Status place(framework::App& app, framework::Window& window) {
  return platform::main_thread::call([&] { return place_here(app, window); });
}

Status present(framework::Window& window) {
  return platform::main_thread::call([&] { return present_here(window); });
}

Status open(framework::App& app, framework::Window& window) {
  return platform::main_thread::call([&] { return open_here(app, window); });
}

Status show(framework::App& app, const std::optional<platform::url::Url>& server, appearance::Mode mode) {
  return platform::main_thread::call([&]() -> Status {
    ORVANE_TRY(auto window, panel_here(app, server, mode));
    ORVANE_CHECK(place_here(app, window));
    reload_if_failed(app, window);
    ORVANE_CHECK(present_here(window));
    return app.emit_to(std::string(kLabel), "desktop:quick-focus", nullptr);
  });
}

Status toggle(framework::App& app, const std::optional<platform::url::Url>& server, appearance::Mode mode) {
  return platform::main_thread::call([&]() -> Status {
    ORVANE_TRY(auto window, panel_here(app, server, mode));
    ORVANE_TRY(bool visible, window.is_visible());
    if (visible) return window.hide();
    return open_here(app, window);
  });
}

Status dictate(framework::App& app, const std::optional<platform::url::Url>& server, appearance::Mode mode,
               bool pressed) {
  return platform::main_thread::call([&]() -> Status {
    // A release can create the hidden panel too: the page then knows dictation ended.
    ORVANE_TRY(auto window, panel_here(app, server, mode));
    if (pressed) {
      ORVANE_TRY(bool visible, window.is_visible());
      if (!visible) {
        ORVANE_CHECK(open_here(app, window));
      }
    }
    return app.emit_to(std::string(kLabel), "desktop:dictate", pressed ? "start" : "stop");
  });
}

platform::Result<std::shared_ptr<PanelState>> panel_state(Panels& panels, std::string_view window) {
  if (window != kLabel) return platform::fail(std::string(kWindowRequired));
  std::shared_ptr<PanelState> found;
  {
    ORVANE_TRY(auto map, panels.by_label.lock());
    auto it = map->find(std::string(window));
    if (it == map->end()) return platform::fail(std::string(kPanelUnavailable));
    found = it->second;
  }
  return found;
}

Status hide_quick_ask(framework::App& app, std::string_view window) {
  auto target = app.window(window);
  if (!target) return platform::fail("The window " + std::string(window) + " is closed.");
  return target->hide();
}

platform::Result<bool> quick_ask_pinned(Panels& panels, std::string_view window) {
  ORVANE_TRY(auto state, panel_state(panels, window));
  return state->pinned.load();
}

Status resize_quick_ask(framework::App& app, std::string_view window, double height) {
  auto target = app.window(window);
  if (!target) return platform::fail("The window " + std::string(window) + " is closed.");
  return target->set_size(kWidth, panel_height(height));
}

Status set_quick_ask_pinned(Panels& panels, std::string_view window, bool pinned) {
  ORVANE_TRY(auto state, panel_state(panels, window));
  state->pinned.store(pinned);
  return {};
}

Status set_quick_ask_picker_open(Panels& panels, std::string_view window, bool open) {
  ORVANE_TRY(auto state, panel_state(panels, window));
  state->picker_open.store(open);
  return {};
}

}  // namespace orvane_desktop::quick_ask
