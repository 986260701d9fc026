// The companion's window and its tray items.

#include <cmath>
#include <filesystem>
#include <iostream>

#include "framework/app.hpp"
#include "framework/window.hpp"
#include "platform/runtime.hpp"
#include "src/settings/appearance.hpp"
#include "src/settings/settings.hpp"
#include "src/shell/console.hpp"
#include "src/shell/console_grants.hpp"
#include "src/local_work/dropped.hpp"
#include "src/companion/glimmet.hpp"
#include "src/shell/webview_profile.hpp"

namespace orvane_desktop::glimmet {

using platform::Status;

double scale_of(double size) {
  if (!std::isfinite(size)) return 1.0;
  return std::min(std::max(size, 0.6), 1.6);
}

Position default_placement(const framework::Monitor& m, double s) {
  const double f = m.scale > 0 ? m.scale : 1.0;
  return Position{m.x / f + m.width / f - kBaseWidth * s - 48, m.y / f + m.height / f - kBaseHeight * s - 96};
}

std::optional<Frame> resized_frame(const Frame& current, double s) {
  const double w1 = kBaseWidth * s, h1 = kBaseHeight * s;
  if (std::abs(current.width - w1) < 0.5 && std::abs(current.height - h1) < 0.5) return std::nullopt;
  return Frame{current.x + (current.width - w1) * 0.5, current.y + current.height - h1, w1, h1};
}

namespace {

int pixels(double logical) { return static_cast<int>(std::lround(logical)); }

Status resize(framework::Window& window, const GlimmetSettings& settings) {
  ORVANE_TRY(double f, window.scale_factor());
  if (f <= 0) f = 1.0;
  ORVANE_TRY(auto outer, window.outer_size());
  Frame current{0, 0, outer.first / f, outer.second / f};
  // A desktop that tells no window where it is places the companion itself: it only grows.
  auto place = window.outer_position();
  if (place) {
    current.x = place->first / f;
    current.y = place->second / f;
  }
  auto wanted = resized_frame(current, scale_of(settings.size));
  if (!wanted) return {};
  ORVANE_CHECK(window.set_size(pixels(wanted->width), pixels(wanted->height)));
  if (!place) return {};
  return window.set_position(pixels(wanted->x), pixels(wanted->y));
}

Status open(framework::App& app, const platform::url::Url& server, const GlimmetSettings& settings) {
  auto page = platform::url::parse(kPage, &server);
  if (!page) return platform::fail("Invalid URL: " + std::string(kPage));
  // The page loads once the window can grant it its commands.
  ORVANE_TRY(auto options, webview_profile::window(app, kLabel, ""));
  const double s = scale_of(settings.size);
  options.title = std::string(kTitle);
  options.webview.user_scripts.push_back({appearance::shell_script(app.context().config.version, kLabel), false, {}});
  options.width = pixels(kBaseWidth * s);
  options.height = pixels(kBaseHeight * s);
  if (settings.position) {
    options.position = std::pair{pixels(settings.position->x), pixels(settings.position->y)};
  } else if (auto monitor = app.primary_monitor(); monitor && monitor->has_value()) {
    auto place = default_placement(**monitor, s);
    options.position = std::pair{pixels(place.x), pixels(place.y)};
  }
  options.visible = true;
  webview_profile::float_over_desktop(options);
  options.focused = false;
  ORVANE_TRY(auto window, app.create_window(std::string(kLabel), std::move(options)));
  ORVANE_TRY(auto view, window.webview());
  console::grant_on_load(app, view);
  ORVANE_CHECK(view.navigate(page->href()));
  framework::App* a = &app;
  // Closed by the desktop (its close button, a key, its overview) rather than turned off here:
  // the companion is turned off, so that the settings and the tray's check item say so.
  window.on_close_requested([a] {
    // Turned off already: this is the close that turning it off asked for.
    if (!settings::current(a->paths()).glimmet.enabled) return framework::CloseAction::close;
    auto updated = settings::update(a->paths(), [](settings::Settings& s) { s.glimmet.enabled = false; });
    if (!updated) {
      std::cerr << "glimmet: " << updated.error() << '\n';
    } else if (auto menu = a->state<GlimmetMenu>()) {
      (void)menu->reflect(updated->settings.glimmet);
    }
    return framework::CloseAction::close;
  });
  window.on_file_drop([a](const framework::FileDrop& drop) {
    switch (drop.kind) {
      case framework::FileDrop::Kind::entered:
        if (auto told = a->emit_to(std::string(kLabel), "desktop:glimmet-drop", "enter"); !told)
          std::cerr << told.error() << '\n';
        break;
      case framework::FileDrop::Kind::dropped: {
        std::vector<std::filesystem::path> paths(drop.paths.begin(), drop.paths.end());
        if (auto state = a->state<dropped::Dropped>()) {
          dropped::receive(*state, paths, [a] { return console::bring_console(*a); },
                           [a] { return a->emit_to(std::string(console::kMainLabel), "desktop:dropped", nullptr); });
        }
        break;
      }
      case framework::FileDrop::Kind::left: break;
    }
  });
  return {};
}

Status sync_here(framework::App& app, const std::optional<platform::url::Url>& server,
                 const GlimmetSettings& settings) {
  auto existing = app.window(kLabel);
  if (!settings.enabled) {
    if (existing) return existing->request_close();
    return {};
  }
  if (auto main = app.window(console::kMainLabel)) {
    ORVANE_TRY(auto view, main->webview());
    ORVANE_TRY(auto shown, view.url());
    auto page = platform::url::parse(shown);
    // A page the parser refuses (a blank one before the first load) is not the set-up surface.
    if (page && console::page_surface(*page) == console::Surface::setup) {
      if (existing) return existing->hide();
      return {};
    }
  }
  if (existing) {
    ORVANE_CHECK(resize(*existing, settings));
    ORVANE_CHECK(existing->show());
    return app.emit_to(std::string(kLabel), std::string(kSettingsEvent), to_json(settings));
  }
  if (server) return open(app, *server, settings);
  return {};
}

}  // namespace

Status sync(framework::App& app, const std::optional<platform::url::Url>& server, const GlimmetSettings& settings) {
  return platform::main_thread::call([&] { return sync_here(app, server, settings); });
}

// ---- tray items ----

double nearest_scale(double v) {
  double result = 0.75;
  if (std::abs(1.0 - v) < std::abs(0.75 - v)) result = 1.0;
  if (std::abs(1.35 - v) < std::abs(result - v)) result = 1.35;
  return result;
}

std::span<const SizeRow> size_rows() {
  static constexpr SizeRow rows[] = {{"glimmet-size-small", "Nhỏ", 0.75},
                                     {"glimmet-size-medium", "Vừa", 1.0},
                                     {"glimmet-size-large", "Lớn", 1.35}};
  return rows;
}

namespace {

bool shows_member(const GlimmetSettings& settings, std::string_view id) {
  return settings.character.kind == Character::Kind::Cast && settings.character.id == id;
}

}  // namespace

platform::Result<GlimmetMenu> GlimmetMenu::build(const GlimmetSettings& settings) {
  ORVANE_TRY(auto show, framework::MenuItem::check("show-glimmet", "Hiện glimmet", settings.enabled,
                                                   std::string("CmdOrCtrl+Shift+B")));
  std::vector<std::pair<std::string, framework::MenuItem>> cast_items;
  for (const auto& member : cast()) {
    ORVANE_TRY(auto item, framework::MenuItem::check(tray::kCastPrefix + member.id, member.name,
                                                     shows_member(settings, member.id)));
    cast_items.emplace_back(member.id, std::move(item));
  }
  const double nearest = nearest_scale(settings.size);
  std::vector<std::pair<double, framework::MenuItem>> size_items;
  for (const auto& row : size_rows()) {
    ORVANE_TRY(auto item, framework::MenuItem::check(std::string(row.id), std::string(row.label), row.scale == nearest));
    size_items.emplace_back(row.scale, std::move(item));
  }
  ORVANE_TRY(auto customize, framework::MenuItem::item("customize-glimmet", "Tuỳ chỉnh glimmet…"));
  return GlimmetMenu(std::move(show), std::move(cast_items), std::move(size_items), std::move(customize));
}

Status GlimmetMenu::reflect(const GlimmetSettings& settings) {
  show.set_checked(settings.enabled);
  for (auto& [id, item] : cast_items) item.set_checked(shows_member(settings, id));
  const double nearest = nearest_scale(settings.size);
  for (auto& [scale, item] : size_items) item.set_checked(scale == nearest);
  return {};
}

tray::Entry GlimmetMenu::submenu() const {
  auto entry_of = [](const framework::MenuItem& item) {
    return item.is_check() ? tray::check(item.id(), item.label(), item.checked(), item.enabled(), item.accelerator())
                           : tray::item(item.id(), item.label(), item.enabled(), item.accelerator());
  };
  std::vector<tray::Entry> sizes;
  for (const auto& [scale, item] : size_items) sizes.push_back(entry_of(item));
  std::vector<tray::Entry> children{entry_of(show), tray::submenu("Kích thước", std::move(sizes)), tray::separator()};
  for (const auto& [id, item] : cast_items) children.push_back(entry_of(item));
  children.push_back(tray::separator());
  children.push_back(entry_of(customize));
  return tray::submenu("Glimmet", std::move(children));
}

const framework::MenuItem* GlimmetMenu::find(std::string_view id) const {
  if (show.id() == id) return &show;
  if (customize.id() == id) return &customize;
  for (const auto& [member, item] : cast_items)
    if (item.id() == id) return &item;
  for (const auto& [scale, item] : size_items)
    if (item.id() == id) return &item;
  return nullptr;
}

}  // namespace orvane_desktop::glimmet
