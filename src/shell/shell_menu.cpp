#include "src/shell/shell_menu.hpp"

#include "src/coding/local_agents.hpp"

#include <algorithm>
#include <iostream>
#include <utility>
#include <vector>

#include "framework/dialog.hpp"
#include "framework/version.hpp"
#include "platform/async.hpp"
#include "platform/runtime.hpp"
#include "shell_core/managed.hpp"
#include "src/coding/local_agents.hpp"
#include "src/local_work/readiness.hpp"
#include "src/local_stack/local_instances.hpp"
#include "src/local_stack/local_stack.hpp"
#include "src/shell/updater.hpp"

namespace orvane_desktop::shell_menu {
namespace {

using platform::Status;

const char* const kTooltipFailure = "tray tooltip: ";

Status missing_hook(std::string_view what) {
  return std::unexpected("No handler is set for the tray's " + std::string(what) + " action.");
}

// The registered instances; an unreadable registry counts as none, as for the menu's enabling facts.
std::vector<local_instances::Instance> registered(const framework::Paths& paths) {
  auto all = local_instances::load(paths);
  return all ? std::move(*all) : std::vector<local_instances::Instance>{};
}

bool any_installed(const std::vector<local_instances::Instance>& instances) {
  return std::any_of(instances.begin(), instances.end(), [](const auto& i) { return i.installed; });
}

bool server_locked(framework::App& app) {
  auto state = app.state<shell_core::managed::Managed>();
  return shell_core::managed::current(state.get()).locked();
}

tray::MenuFacts facts_of(framework::App& app, const settings::Settings& settings, const TrayHooks& hooks,
                         const std::shared_ptr<const KeptSubmenu>& glimmet) {
  tray::MenuFacts facts;
  facts.pinned_agents = settings.pinned_agents;
  facts.server_locked = server_locked(app);
  const auto instances = registered(app.paths());
  facts.local_selected = local_instances::select(instances, settings.server_url).has_value();
  facts.local_installed = any_installed(instances);
  facts.local_updates = static_cast<bool>(hooks.show_local_updates);
  if (glimmet) facts.glimmet_menu = glimmet->submenu();
  if (hooks.activity_menu) facts.activity_menu = hooks.activity_menu();
  return facts;
}

platform::Result<framework::MenuItem> fresh_item(const tray::Entry& entry) {
  if (entry.kind == tray::Kind::Check)
    return framework::MenuItem::check(entry.id, entry.label, entry.checked, entry.accelerator, entry.enabled);
  return framework::MenuItem::item(entry.id, entry.label, entry.accelerator, entry.enabled);
}

platform::Result<framework::Menu> build(const ShellMenu& state, const std::vector<tray::Entry>& entries) {
  framework::Menu menu;
  for (const auto& entry : entries) {
    switch (entry.kind) {
      case tray::Kind::Separator: menu.separator(); break;
      case tray::Kind::Quit: menu.quit(entry.label); break;
      case tray::Kind::Submenu: {
        auto sub = build(state, entry.children);
        if (!sub) return std::unexpected(sub.error());
        menu.submenu(entry.label, std::move(*sub), true);
        break;
      }
      case tray::Kind::Item:
      case tray::Kind::Check: {
        if (const auto* handle = state.kept(entry.id)) {
          menu.add(*handle);
          break;
        }
        auto item = fresh_item(entry);
        if (!item) return std::unexpected(item.error());
        menu.add(*item);
        break;
      }
    }
  }
  return menu;
}

void apply_tooltip(ShellMenu& state, const std::function<void(const std::string&)>& on_failure) {
  auto found = framework::Tray::find(tray::kTrayId);
  if (!found) return;
  // The text read now, on the main thread: a later change is never undone by this one.
  if (auto set = found->set_tooltip(state.tooltip.text()); !set) on_failure(set.error());
}

// Applied on the main thread, with whatever the tooltip holds by then.
void apply_tooltip_later(std::shared_ptr<ShellMenu> state) {
  framework::on_main([state] {
    apply_tooltip(*state, [](const std::string& error) { std::cerr << kTooltipFailure << error << '\n'; });
  });
}

void print_failure(const std::string& id, const Status& status) {
  if (!status) std::cerr << tray::menu_failure(id, status.error()) << '\n';
}

// ---- long actions ----

platform::async::Task<void> run_update_check() {
  auto status = updater::check([](const updater::Dialog& dialog) {
    framework::on_main([dialog] { framework::show_message({dialog.title, dialog.message}); });
  });
  if (!status) {
    std::string message = status.error();
    framework::on_main([message] {
      framework::show_message({updater::kFailedTitle, message, framework::MessageKind::error});
    });
  }
  co_return;
}

void show_notice(const std::optional<diagnostics::Notice>& notice) {
  if (!notice) return;
  framework::on_main([notice = *notice] { framework::show_message({notice.title, notice.message}); });
}

platform::async::Task<void> run_export(framework::App* app, std::shared_ptr<ShellMenu> state) {
  auto settings = settings::current(app->paths());
  diagnostics::ReportInputs inputs;
  // Both agents are probed at once; only their summaries reach the report.
  auto detecting = local_agents::local_agents(app->paths());
  auto agents = co_await std::move(detecting);
  if (agents) {
    std::vector<platform::json::Value> summaries;
    for (const auto& agent : *agents) summaries.push_back(agent.summary());
    inputs.coding_agents = std::move(summaries);
  } else {
    inputs.coding_agents = platform::fail(agents.error());
  }
  inputs.permissions = platform::json::Value(readiness::readiness(platform::json::Value(settings.connection_revision)));
  inputs.framework_version = framework::engine_version();
  inputs.server_url = settings.server_url;
  inputs.crash_log = diagnostics::read_crash_log(app->paths());
  inputs.last_local_runtime_failure = local_stack::diagnostic();
  std::string text = diagnostics::serialise(diagnostics::report(inputs));
  framework::on_main([text = std::move(text), state]() mutable {
    auto done = [text](std::optional<std::string> location) {
      // Writing may be slow on a network folder: not on the main thread.
      platform::runtime::post_blocking([text, location] { show_notice(diagnostics::save_report(text, location)); });
    };
    if (state->hooks.choose_save_path)
      state->hooks.choose_save_path(std::move(done));
    else
      framework::choose_save_path(diagnostics::kExportName, std::string(diagnostics::kExportTitle), std::move(done));
  });
  co_return;
}

}  // namespace

const framework::MenuItem* ShellMenu::kept(std::string_view id) const {
  const framework::MenuItem* all[] = {&open_console_item, &new_chat_item,      &quick_ask_item,
                                      &screenshot_chat_item, &settings_item,   &change_server_item,
                                      &local_start_item,  &local_stop_item,    &local_update_item};
  for (const auto* item : all)
    if (item->id() == id) return item;
  return glimmet ? glimmet->find(id) : nullptr;
}

platform::Result<framework::Menu> ShellMenu::tray(framework::App& app) {
  auto settings = settings::current(app.paths());
  tray::MenuFacts facts = facts_of(app, settings, hooks, glimmet);
  return build(*this, tray::tray_menu(facts));
}

Status ShellMenu::reflect_shortcuts(framework::App&, const platform::json::Ordered& views) {
  auto accelerators = tray::accelerators_from_views(views);
  ORVANE_CHECK(open_console_item.set_accelerator(accelerators.open_console));
  ORVANE_CHECK(quick_ask_item.set_accelerator(accelerators.quick_ask));
  ORVANE_CHECK(screenshot_chat_item.set_accelerator(accelerators.screenshot_chat));
  return {};
}

Status ShellMenu::reflect_local_instance(framework::App& app, bool available) {
  local_start_item.set_enabled(available);
  local_stop_item.set_enabled(available);
  local_update_item.set_enabled(hooks.show_local_updates && any_installed(registered(app.paths())));
  return {};
}

Status install_menu(framework::App& app, const settings::Settings& settings, TrayHooks hooks,
                    std::shared_ptr<const KeptSubmenu> companion) {
  tray::MenuFacts facts = facts_of(app, settings, hooks, companion);
  auto entries = tray::tray_menu(facts);
  auto make = [&](const char* id) -> platform::Result<framework::MenuItem> {
    const tray::Entry* entry = tray::find(entries, id);
    if (!entry) return std::unexpected(std::string("The tray menu has no item ") + id + ".");
    return fresh_item(*entry);
  };
  const char* ids[] = {tray::kOpenConsole,   tray::kNewChat,    tray::kQuickAsk,
                       tray::kScreenshotChat, tray::kSettings,   tray::kChangeServer,
                       tray::kLocalStart,     tray::kLocalStop,  tray::kLocalUpdate};
  std::vector<framework::MenuItem> items;
  for (const char* id : ids) {
    auto item = make(id);
    if (!item) return std::unexpected(item.error());
    items.push_back(std::move(*item));
  }
  auto state = std::shared_ptr<ShellMenu>(new ShellMenu{items[0], items[1], items[2], items[3], items[4], items[5],
                                                        items[6], items[7], items[8], std::move(hooks), {},
                                                        std::move(companion)});
  auto menu = build(*state, entries);
  if (!menu) return std::unexpected(menu.error());

  const auto& icon = app.context().default_window_icon;
  std::optional<framework::TrayIcon> image;
  if (icon.rgba && icon.width > 0 && icon.height > 0)
    image = framework::TrayIcon::rgba(std::vector<unsigned char>(icon.rgba, icon.rgba + icon.size), icon.width,
                                  icon.height);
  framework::App* opener = &app;
  // A tray that shows no menus still opens the console, so the application is never out of reach.
  auto activate = [opener] { handle_menu_event(*opener, tray::kOpenConsole); };
  auto made = framework::Tray::create({tray::kTrayId, *menu, state->tooltip.text(), image, activate});
  // A desktop without a status-notifier tray still runs the application: the console and the
  // shortcuts reach everything the tray does.
  if (!made) {
    std::cerr << "tray icon: " << made.error() << '\n';
  } else {
    framework::Tray::find_host([](bool shown) {
      if (!shown) std::cerr << "tray icon: " << tray::kNoTrayHost << '\n';
    });
  }

  app.manage(state);
  framework::App* handle = &app;
  framework::set_menu_handler([handle](const std::string& id) { handle_menu_event(*handle, id); });
  return {};
}

void handle_menu_event(framework::App& app, const std::string& id) {
  auto state = app.state<ShellMenu>();
  if (!state) return;
  const TrayHooks& hooks = state->hooks;
  auto is_cast = [&](std::string_view member) { return hooks.is_cast_member && hooks.is_cast_member(member); };
  tray::MenuAction action = tray::dispatch(id, is_cast);
  auto call = [](const auto& hook, std::string_view name, auto&&... args) -> Status {
    if (!hook) return missing_hook(name);
    return hook(std::forward<decltype(args)>(args)...);
  };
  Status result;
  switch (action.command) {
    case tray::Command::Nothing: return;
    case tray::Command::Activity: {
      Status status = call(hooks.activity, "activity", id);
      if (!status) {
        if (hooks.complain) hooks.complain(tray::menu_failure_label(id), status.error());
        else print_failure(id, status);
      }
      return;
    }
    case tray::Command::BringConsole: result = call(hooks.bring_console, "bring_console"); break;
    case tray::Command::OpenChat:
      if (!hooks.open_chat) {
        result = missing_hook("open_chat");
        break;
      }
      hooks.open_chat([id](const Status& done) { print_failure(id, done); });
      return;
    case tray::Command::ToggleQuickAsk:
      result = call(hooks.toggle_quick_ask, "quick_ask", settings::current(app.paths()));
      break;
    case tray::Command::ScreenshotToChat:
      if (hooks.screenshot_to_chat) hooks.screenshot_to_chat();
      return;
    case tray::Command::OpenConsoleAt:
      if (!hooks.open_in_console_at) {
        result = missing_hook("open_in_console_at");
        break;
      }
      hooks.open_in_console_at(action.argument, [id](const Status& done) { print_failure(id, done); });
      return;
    case tray::Command::ChangeServer: result = call(hooks.change_server, "change_server"); break;
    case tray::Command::LocalStart:
    case tray::Command::LocalStop: {
      bool start = action.command == tray::Command::LocalStart;
      if (hooks.control_local)
        platform::runtime::post_blocking([control = hooks.control_local, start] { control(start); });
      return;
    }
    case tray::Command::ShowLocalUpdates:
      result = call(hooks.show_local_updates, "show_local_updates");
      break;
    case tray::Command::CheckUpdates: {
      auto task = run_update_check();
      platform::async::spawn(std::move(task));
      return;
    }
    case tray::Command::ExportDiagnostics: {
      auto task = run_export(&app, state);
      platform::async::spawn(std::move(task));
      return;
    }
    case tray::Command::ToggleGlimmet:
    case tray::Command::GlimmetSize:
    case tray::Command::GlimmetCast: result = call(hooks.update_glimmet, "update_glimmet", action); break;
  }
  if (action.prints_failure || !result) print_failure(id, result);
}

Status tray_badge(framework::App& app, std::optional<std::uint32_t> count) {
  auto state = app.state<ShellMenu>();
  if (!state) return {};
  state->tooltip.badge(count);
  if (framework::is_main_thread()) {
    std::string failure;
    apply_tooltip(*state, [&](const std::string& error) { failure = error; });
    if (!failure.empty()) return std::unexpected(failure);
    return {};
  }
  apply_tooltip_later(std::move(state));
  return {};
}

void tray_working(framework::App& app, bool working) {
  auto state = app.state<ShellMenu>();
  if (!state) return;
  state->tooltip.working(working);
  apply_tooltip_later(std::move(state));
}

void tray_link_waiting(framework::App& app, bool waiting) {
  auto state = app.state<ShellMenu>();
  if (!state) return;
  state->tooltip.link_waiting(waiting);
  apply_tooltip_later(std::move(state));
}

Status popup_tray_menu(framework::App& app, std::optional<std::string> window_label) {
  auto state = app.state<ShellMenu>();
  if (!state) return std::unexpected(std::string("The tray menu is not installed."));
  auto show = [&app, state, window_label]() -> Status {
    ORVANE_TRY(auto menu, state->tray(app));
    if (window_label) {
      auto window = app.window(*window_label);
      if (!window) return std::unexpected("The window " + *window_label + " is closed.");
      return menu.popup_at_pointer(*window);
    }
    return menu.popup_at_pointer();
  };
  if (framework::is_main_thread()) return show();
  framework::on_main([show] {
    if (auto status = show(); !status) std::cerr << status.error() << '\n';
  });
  return {};
}

}  // namespace orvane_desktop::shell_menu
