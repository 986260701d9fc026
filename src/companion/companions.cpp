#include "src/companion/companions.hpp"

#include <iostream>

#include "framework/app.hpp"
#include "framework/tray.hpp"
#include "framework/window.hpp"
#include "platform/runtime.hpp"
#include "src/shell/console.hpp"
#include "src/shell/console_grants.hpp"
#include "src/shell/server_switch.hpp"
#include "src/companion/glimmet.hpp"
#include "src/companion/notify.hpp"
#include "src/companion/quick_ask.hpp"
#include "src/settings/settings.hpp"
#include "src/shell/shell_menu.hpp"
#include "src/shell/tray.hpp"

namespace orvane_desktop::companions {

using platform::Status;

Steps for_app(framework::App& app) {
  framework::App* a = &app;
  Steps steps;
  steps.grant = [a](const platform::url::Url& server) { return console::grant(*a, server); };
  steps.sync_glimmet = [a](const platform::url::Url& server, const settings::Settings& settings) {
    return glimmet::sync(*a, server, settings.glimmet);
  };
  steps.has_quick_ask = [a] {
    return platform::main_thread::call([a] { return a->window(quick_ask::kLabel).has_value(); });
  };
  steps.prepare_quick_ask = [a](const platform::url::Url& server, const settings::Settings& settings) {
    return quick_ask::prepare(*a, server, settings.appearance.mode);
  };
  steps.complain = [](const std::string& line) { std::cerr << line << '\n'; };
  return steps;
}

void start_companions(const Steps& steps, const platform::url::Url& server, const settings::Settings& settings) {
  if (auto granted = steps.grant(server); !granted) {
    steps.complain("console: " + granted.error());
    return;
  }
  if (auto synced = steps.sync_glimmet(server, settings); !synced) steps.complain("glimmet: " + synced.error());
  if (steps.has_quick_ask()) return;
  if (auto prepared = steps.prepare_quick_ask(server, settings); !prepared)
    steps.complain("quick ask: " + prepared.error());
}

void start_companions(framework::App& app, const platform::url::Url& server, const settings::Settings& settings) {
  start_companions(for_app(app), server, settings);
}

namespace {

Status navigate_to(framework::Window& window, const platform::url::Url& server, std::string_view reference) {
  auto page = platform::url::parse(reference, &server);
  if (!page) return platform::fail("Invalid URL: " + std::string(reference));
  ORVANE_TRY(auto view, window.webview());
  return view.navigate(page->href());
}

Status retarget_here(framework::App& app, const platform::url::Url& server) {
  if (auto companion = app.window(glimmet::kLabel)) {
    ORVANE_CHECK(navigate_to(*companion, server, glimmet::kPage));
  }
  if (auto panel = app.window(quick_ask::kLabel)) {
    auto page = platform::url::parse(quick_ask::kPage, &server);
    if (!page) return platform::fail("Invalid URL: " + std::string(quick_ask::kPage));
    ORVANE_CHECK(panel->hide());
    ORVANE_TRY(auto view, panel->webview());
    ORVANE_CHECK(view.navigate(page->href()));
  }
  // Extra panels belong to the old server's conversations; they go without their close handling.
  for (auto& window : app.windows()) {
    if (!quick_ask::is_extra_panel(window.label())) continue;
    ORVANE_CHECK(window.destroy());
  }
  return {};
}

}  // namespace

Status retarget_companions(framework::App& app, const platform::url::Url& server) {
  return platform::main_thread::call([&] { return retarget_here(app, server); });
}

Status reflect_glimmet(framework::App& app, const settings::Settings& settings) {
  if (auto menu = app.state<glimmet::GlimmetMenu>()) {
    ORVANE_CHECK(platform::main_thread::call([&] { return menu->reflect(settings.glimmet); }));
  }
  return glimmet::sync(app, settings.server_url, settings.glimmet);
}

Status reflect_pinned(framework::App& app) {
  return platform::main_thread::call([&app]() -> Status {
    auto icon = framework::Tray::find(tray::kTrayId);
    if (!icon) return {};
    auto menu = app.state<shell_menu::ShellMenu>();
    if (!menu) return {};
    ORVANE_TRY(auto built, menu->tray(app));
    return icon->set_menu(built);
  });
}

Status update_glimmet(framework::App& app, const tray::MenuAction& action) {
  auto updated = settings::update(app.paths(), [&action](settings::Settings& s) {
    switch (action.command) {
      case tray::Command::ToggleGlimmet: s.glimmet.enabled = !s.glimmet.enabled; break;
      case tray::Command::GlimmetSize: s.glimmet.size = action.size; break;
      case tray::Command::GlimmetCast:
        s.glimmet.character = glimmet::Character::cast_face(action.argument);
        break;
      default: break;
    }
  });
  if (!updated) return std::unexpected(updated.error());
  return reflect_glimmet(app, updated->settings);
}

void complain(framework::App& app, std::string_view label, std::string_view message) {
  framework::App* a = &app;
  console::complain(label, message, [a](std::string_view text) -> Status {
    return platform::main_thread::call([a, line = std::string(text)] {
      return a->emit_to(std::string(glimmet::kLabel), "desktop:say", platform::json::Ordered(line));
    });
  });
}

Status install_tray(framework::App& app, const settings::Settings& settings, shell_menu::TrayHooks hooks) {
  if (!hooks.complain) {
    framework::App* a = &app;
    hooks.complain = [a](std::string_view label, std::string_view message) { complain(*a, label, message); };
  }
  ORVANE_TRY(auto built, glimmet::GlimmetMenu::build(settings.glimmet));
  auto menu = std::make_shared<glimmet::GlimmetMenu>(std::move(built));
  app.manage(menu);
  return shell_menu::install_menu(app, settings, std::move(hooks), menu);
}

void add_hooks(console::Shell& s, framework::App& app) {
  using platform::url::Url;
  framework::App* a = &app;
  s.retarget_companions = [a](const Url& server) { return companions::retarget_companions(*a, server); };
  s.start_companions = [a](const Url& server, const settings::Settings& saved) {
    companions::start_companions(*a, server, saved);
  };
  s.glimmet_sync = [a](const settings::Settings& saved) {
    return glimmet::sync(*a, saved.server_url, saved.glimmet);
  };
  s.reflect_glimmet = [a](const settings::Settings& saved) { return companions::reflect_glimmet(*a, saved); };
  s.reflect_pinned = [a] { return companions::reflect_pinned(*a); };
  // The notifications' queue is registered with the hook that fills it (the action handler of
  // set-up reads it back).
  auto delivered = std::make_shared<notify::Delivered>();
  app.manage(delivered);
  s.notify = [a, delivered](const platform::json::Value& notice, std::function<void(const platform::Status&)> done) {
    notify::show(notify::for_app(*a), *delivered, notice, [done](platform::Status shown) { done(shown); });
  };
}

}  // namespace orvane_desktop::companions
