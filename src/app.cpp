#include "src/app.hpp"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "config/build_settings.hpp"
#include "config/context.hpp"
#include "framework/app.hpp"
#include "framework/context.hpp"
#include "framework/tray.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "shell_core/sign_in.hpp"
#include "src/coding/agent_session.hpp"
#include "src/coding/coding_runtime.hpp"
#include "src/companion/activity.hpp"
#include "src/companion/companions.hpp"
#include "src/device/computer_access.hpp"
#include "src/shell/console.hpp"
#include "src/shell/server_switch.hpp"
#include "src/local_work/context.hpp"
#include "src/local_work/grants.hpp"
#include "src/local_work/local_work.hpp"
#include "src/local_work/write_journal.hpp"
#include "src/device/calls.hpp"
#include "src/device/device.hpp"
#include "src/shell/diagnostics.hpp"
#include "src/local_work/dropped.hpp"
#include "src/companion/glimmet.hpp"
#include "src/browsers/local_browser.hpp"
#include "src/local_stack/local_preflight.hpp"
#include "src/local_stack/local_stack.hpp"
#include "src/shell/local_workspace.hpp"
#include "src/shell/managed.hpp"
#include "src/browsers/native_browser.hpp"
#include "src/companion/notify.hpp"
#include "src/companion/quick_ask.hpp"
#include "src/device/routine_access.hpp"
#include "src/local_work/screen.hpp"
#include "src/settings/settings.hpp"
#include "src/shell/shell_menu.hpp"
#include "src/shell/tray.hpp"
#include "src/shell/deep_links.hpp"
#include "src/companion/shortcuts.hpp"
#include "src/shell/widgets.hpp"

#include "framework/deep_link.hpp"
#include "framework/updater.hpp"
#include "platform/async.hpp"
#include "src/commands.hpp"
#include "framework/window_state.hpp"

#if __has_include("framework/bridge.hpp")
#include "config/permissions.hpp"
#include "framework/acl.hpp"
#include "framework/bridge.hpp"
#define ORVANE_HAS_BRIDGE 1
#endif

namespace orvane_desktop {

namespace {

// The command surface's view of the application: its state objects and the runtime.
std::shared_ptr<commands::Services> command_services(framework::App& app) {
  auto services = std::make_shared<commands::Services>();
  services->app = &app;
  services->paths = app.paths();
  services->device = app.state<device::Device>();
  services->captured_files = app.state<context::CapturedFiles>();
  services->dropped = app.state<dropped::Dropped>();
  services->sign_in_proof = app.state<shell_core::SignInProof>();
  // The task commands are written as plain blocking jobs (they wait for probes, dialogs and the
  // main thread), so they run on the blocking pool rather than tying up a runtime worker.
  services->spawn = [](std::function<void()> job) { platform::runtime::post_blocking(std::move(job)); };
  services->blocking = [](std::function<void()> job) { platform::runtime::post_blocking(std::move(job)); };
  framework::App* a = &app;
  services->say = [a](std::string_view text) -> platform::Status {
    return platform::main_thread::call([a, line = std::string(text)] {
      return a->emit_to(std::string(glimmet::kLabel), "desktop:say", platform::json::Value(line));
    });
  };
  return services;
}

#ifdef ORVANE_HAS_BRIDGE
void register_commands(framework::App& app, std::shared_ptr<commands::Services> services) {
  app.set_acl(std::make_shared<framework::Acl>(config::permission_manifests(), config::compiled_grant()));
  app.on_invoke(commands::invoke_handler(std::move(services)));
}
#endif

// What deep links act through: the console operations and the sign-in state.
widgets::Hooks link_hooks(framework::App& app) {
  widgets::Hooks hooks;
  hooks.current_settings = [&app] { return settings::current(app.paths()); };
  hooks.act = [&app](const widgets::WidgetAction& action, console::Done done) {
    if (std::holds_alternative<widgets::BringConsole>(action)) return done(console::bring_console(app));
    if (auto* at = std::get_if<widgets::OpenConsoleAt>(&action))
      return console::open_in_console_at(app, at->path, std::move(done));
    auto s = settings::current(app.paths());
    done(quick_ask::show(app, s.server_url, s.appearance.mode));
  };
  hooks.saved_server = [&app]() -> std::optional<platform::url::Url> {
    auto s = settings::load(app.paths());
    return s ? s->server_url : std::nullopt;
  };
  widgets::use_sign_in_state(hooks, *app.state<shell_core::PendingSignIn>(), *app.state<shell_core::SignInProof>());
  hooks.console_exists = [&app] { return app.window(console::kMainLabel).has_value(); };
  hooks.open_callback = [&app](const platform::url::Url& callback) -> platform::Status {
    auto window = app.window(console::kMainLabel);
    if (!window) return platform::fail("The window main is closed.");
    ORVANE_TRY(auto view, window->webview());
    ORVANE_CHECK(view.navigate(callback.href()));
    (void)window->focus();
    return platform::ok();
  };
  hooks.complain = [](std::string_view line) { platform::log::plain(line); };
  return hooks;
}

// The writes a kill cut: each folder's notes settled on a thread of their own, none waited for; a
// write into a folder waits for that folder's. A note acts only in a folder agents may change now
// (a folder granted so, or the whole computer while a consent to it stands), and what it kept for
// the person is told by a notification.
void settle_cut_writes(framework::App& app) {
  local_work::SettleHooks hooks;
  hooks.granted = [paths = app.paths()](const std::string& grant) {
    if (local_work::granted_folder(paths, grant, local_work::Mode::WorkspaceWrite)) return true;
    auto consents = computer_access::active(paths);
    return grant == "/" && consents && !consents->empty();
  };
  hooks.tell = [a = &app](const std::string& title, const std::string& body) {
    framework::on_main([a, title, body] { notify::tell(notify::for_app(*a), title, body); });
  };
  local_work::settling_begins();
  platform::runtime::post_blocking([hooks = std::move(hooks)] { local_work::settle_writes(hooks); });
}

// What a run cut short (a crash, a kill) left, settled at start by what it is. The steps begin in
// this order, each off the main thread and on its own, so that none holds up the window, the
// device link or the others.
void settle_what_a_cut_left(framework::App& app) {
  // 1. The writes a kill cut in the person's folders.
  settle_cut_writes(app);
  // 2. A device link in flight: finished, or its session logged out.
  platform::async::spawn(device::settle_link_in_flight(app.paths(), app.state<device::Device>()));
  // 3. The browser profiles no browser holds.
  platform::runtime::post_blocking([paths = app.paths()] { local_browser::remove_unused_profiles(paths); });
  // 4. What a cut left in the local instances' folders (a half-made set-up, a store's temporary):
  // here, before the main loop takes the tray's or a page's first call, so before any operation
  // of this run; a folder of the app's own, quick to look at.
  if (auto settled = local_stack::settle(app.paths()); !settled) platform::log::line("local stack", settled.error());
}

platform::Status set_up(framework::App& app) {
  const framework::Paths& paths = app.paths();
  diagnostics::install_panic_hook(paths);
  // The settings and the web data (the server's session cookies) are the user's alone.
  if (auto made = paths.make_private(); !made) platform::log::line("folders", made.error());

  // The coding runtime checks free storage with the local stack's preflight before it installs.
  coding_runtime::Source coding = coding_runtime::default_source();
  coding.check_storage = [](const std::filesystem::path& folder) { return local_preflight::disk(folder); };
  coding_runtime::configure(std::move(coding));

  auto loaded = settings::load_or_quarantine(paths);
  settings::Settings& s = loaded.settings;

  auto policy = managed::load();
  auto server_choice = console::choose_start_server(
      s, app.launch().args, config::build::hosted_server,
      [&policy](const std::optional<platform::url::Url>& saved) { return policy.server_for(saved); });
  for (const auto& line : server_choice.lines) platform::log::plain(line);
  // A folder that cannot take the choice (full, read-only) leaves it in use all the same, and the
  // person is told so with the first page.
  std::optional<std::string> unsaved;
  if (server_choice.changed) {
    if (auto saved = settings::save_or_keep(paths, s); !saved) {
      platform::log::plain(saved.error());
      unsaved = console::unsaved_sentence(s.server_url, saved.error());
    }
  }
  app.manage(std::make_shared<managed::Managed>(managed::Managed{policy}));

  // The console's first page before anything it does not need: the tray, the companions, the
  // device link and the rest follow. The companion windows start once the console's first page
  // of the server finished loading (the console's page-load handler).
  app.manage(std::make_shared<console::CompanionsAwaited>());
  auto known = console::first_page_known(s, console::saved_instance(app.paths(), s));
  app.manage(std::make_shared<console::StartupNotice>(
      known ? console::startup_notice_for(*known, loaded.notice, unsaved) : std::nullopt));
  if (auto services = app.state<commands::Services>()) services->startup_notice = app.state<console::StartupNotice>();
  if (known) {
    ORVANE_TRY(auto window, console::open_window(app, known->page));
    (void)window;
    if (unsaved && !known->page.embedded) console::show_unsaved(*unsaved);
  } else {
    ORVANE_TRY(auto window, console::open_window_probing(app, *s.server_url, loaded.notice, unsaved));
    (void)window;
  }

  console::follow_desktop_theme(app);

  shell_menu::TrayHooks tray;
  tray.bring_console = [&app] { return console::bring_console(app); };
  tray.open_chat = [&app](console::Done done) { console::open_chat(app, std::move(done)); };
  tray.open_in_console_at = [&app](const std::string& path, console::Done done) {
    console::open_in_console_at(app, path, std::move(done));
  };
  // As the shortcut does: the companion says how it went.
  tray.screenshot_to_chat = [&app] {
    if (auto services = app.state<commands::Services>()) commands::screenshot_to_chat(*services);
  };
  tray.change_server = [] { return console::change_server(console::shell()); };
  // On the blocking pool: the companion says how it went.
  tray.control_local = [&app](bool start) {
    auto say = [&app](const std::string& line) {
      auto said = platform::main_thread::call([&app, line] {
        return app.emit_to(std::string(glimmet::kLabel), "desktop:say", platform::json::Value(line));
      });
      if (!said) platform::log::line("glimmet", said.error());
    };
    if (auto done = local_workspace::control_saved(app, start, say); !done) say(done.error());
  };
  tray.show_local_updates = [&app] { return local_workspace::show_local_updates(app); };
  // A tray item that fails is printed and said by the companion (a late failure too).
  tray.complain = [&app](std::string_view label, std::string_view message) {
    companions::complain(app, label, message);
  };
  tray.toggle_quick_ask = [&app](const settings::Settings& current) {
    return quick_ask::toggle(app, current.server_url, current.appearance.mode);
  };
  tray.activity = [&app, complain = tray.complain](const std::string& id) {
    return activity::handle(app, id, [complain, label = tray::menu_failure_label(id)](const std::string& message) {
      complain(label, message);
    });
  };
  tray.activity_menu = [&app] { return activity::menu(app); };
  tray.update_glimmet = [&app](const tray::MenuAction& action) { return companions::update_glimmet(app, action); };
  tray.is_cast_member = [](std::string_view id) {
    for (const auto& member : glimmet::cast())
      if (member.id == id) return true;
    return false;
  };
  ORVANE_CHECK(companions::install_tray(app, s, std::move(tray)));

  settle_what_a_cut_left(app);
  // Off the main thread: the credential store may be slow or locked. Under the transition lock,
  // so a link or an unlink the person starts meanwhile comes before or after it, never across it.
  platform::runtime::post_blocking([paths = app.paths(), link = app.state<device::Device>()] {
    auto transition = device::transition_blocking(*link);
    device::start(paths, *link);
  });
  shortcuts::register_all(app, s.shortcuts);

  if (auto delivered = app.state<notify::Delivered>()) {
    framework::App* a = &app;
    framework::set_notification_action_handler([a, delivered](const framework::NotificationAction& action) {
      notify::on_action(notify::for_app(*a), *delivered, action);
    });
  }
  deep_links::register_deep_links(app, link_hooks(app));
  return platform::ok();
}

}  // namespace

CommandLine read_command_line(std::span<const std::string> args) {
  CommandLine out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--server") {
      ++i;  // its value, whatever it is
      continue;
    }
    if (a.starts_with("--server=")) continue;
    if (a == "--help" || a == "-h") return {CommandLine::Kind::help, {}};
    if (a == "--version") return {CommandLine::Kind::version, {}};
    if (a.size() > 1 && a.front() == '-') return {CommandLine::Kind::unknown_option, a};
  }
  return out;
}

std::string usage() {
  return "Usage: mirevo [--server <url>] [orvane://widget/<page>]\n"
         "\n"
         "  --server <url>, --server=<url>  connect to this server at start\n"
         "  --help                          show this help and exit\n"
         "  --version                       show the version and exit\n";
}

std::string version_line() { return std::string(config::product_name) + " " + config::build::version; }

void register_services(framework::App& app) {
  if (auto registered = framework::register_updater(app); !registered)
    platform::log::line("updater", registered.error());
  // The URL opener, deep links, shortcuts, notifications, dialogs and launch at login need no
  // registration: they are the framework's free functions.
  if (auto kept = framework::register_window_state(app); !kept) platform::log::line("window state", kept.error());
}

int run(int argc, char** argv) {
  // Asked for help or the version: answered without a display or a running instance.
  {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    CommandLine line = read_command_line(args);
    switch (line.kind) {
      case CommandLine::Kind::help:
        std::fputs(usage().c_str(), stdout);
        return 0;
      case CommandLine::Kind::version:
        std::printf("%s\n", version_line().c_str());
        return 0;
      case CommandLine::Kind::unknown_option:
        platform::log::line("mirevo", "unknown option " + line.option);
        std::fputs(usage().c_str(), stderr);
        return 2;
      case CommandLine::Kind::run: break;
    }
  }
  // As browsers do: many commands, browsers and connections at once each hold descriptors.
  platform::process::raise_open_file_limit();
  // OpenSSL 3 sets up its default provider by itself on first use.
  platform::main_thread::adopt_current();

  auto context = framework::build_context_on_thread([] { return config::build_context(config::ui_pages); });
  framework::App app(context);

  // A later launch with links (a widget, a sign-in return) is the deep-link handler's alone, which
  // the framework runs first: a quick-ask link shows the panel without the console, a sign-in
  // return for a console that is gone is only remembered. A plain later launch brings the console.
  app.on_second_launch([](framework::App& app, const framework::Launch& launch) {
    if (!framework::deep_links_in(launch.args).empty()) return;
    if (auto shown = console::bring_console(app); !shown) platform::log::plain(shown.error());
  });

  auto browsers = std::make_shared<local_browser::Browsers>();
  browsers->launch.paths = app.paths();
  app.manage(browsers);
  auto agent_sessions = std::make_shared<agent_session::Sessions>();
  app.manage(agent_sessions);
  app.manage(std::make_shared<native_browser::NativeBrowsers>());
  agent_session::ignore_broken_pipes();

  register_services(app);

  app.manage(std::make_shared<shell_core::PendingSignIn>());
  app.manage(std::make_shared<shell_core::SignInProof>());
  app.manage(std::make_shared<console::Granted>());
  auto shell = console::shell_for(app);
  companions::add_hooks(shell, app);
  shell.close_agent_sessions = [agent_sessions] { return agent_session::close_all(*agent_sessions); };
  local_work::set_close_folder_sessions(
      [agent_sessions](const std::filesystem::path& folder) { agent_session::close_for_folder(*agent_sessions, folder); });
  console::install_shell(std::move(shell));
  auto screen_state = std::make_shared<screen::ScreenState>();
  // The places that hold the activity menu's stop item, for a desktop without the stop key.
  screen_state->tray_made = [] { return framework::Tray::find(tray::kTrayId).has_value(); };
  screen_state->companion_shown = [a = &app] {
    auto companion = a->window(glimmet::kLabel);
    if (!companion) return false;
    auto shown = companion->is_visible();
    return shown && *shown;
  };
  app.manage(screen_state);
  app.manage(std::make_shared<activity::Activity>());
  app.manage(std::make_shared<shortcuts::Bindings>());
  app.manage(std::make_shared<quick_ask::Panels>());
  app.manage(std::make_shared<context::CapturedFiles>());
  app.manage(std::make_shared<dropped::Dropped>());
  framework::App* a = &app;
  auto device_state = std::make_shared<device::Device>(
      [a](const std::string& event, const nlohmann::ordered_json& payload) { a->emit(event, payload); });
  app.manage(device_state);
  app.manage(std::make_shared<computer_access::Access>());
  app.manage(std::make_shared<routine_access::Access>());
  // What the link withdraws and what serves its calls.
  device_state->reach.screen = app.state<screen::ScreenState>().get();
  device_state->reach.computer = app.state<computer_access::Access>().get();
  device_state->reach.routines = app.state<routine_access::Access>().get();
  device_state->reach.browsers = app.state<local_browser::Browsers>().get();
  device_state->reach.close_agent_sessions = [agent_sessions] { return agent_session::close_all(*agent_sessions); };
  device_state->reach.close_sessions_opened_by = [agent_sessions](const std::string& call_id) {
    agent_session::remove_opened_by(*agent_sessions, call_id);
  };
  device_state->reach.working = [a](bool working) { shell_menu::tray_working(*a, working); };
  device_state->reach.link_waiting = [a](bool waiting) { shell_menu::tray_link_waiting(*a, waiting); };
  // The in-app tabs take the calls of engine "native" and close with the local browsers.
  browsers->native.run = [a](std::string op, nlohmann::json args) {
    return native_browser::run(*a, std::move(op), std::move(args));
  };
  browsers->native.close_all = [a] { native_browser::close_all(*a); };
  device_state->reach.calls = std::make_shared<device::Router>(std::make_shared<device::Tools>(device::tools_for(app)));

  // The start-up notice joins the command surface's state in the set-up step.
  auto services = command_services(app);
  app.manage(services);
#ifdef ORVANE_HAS_BRIDGE
  register_commands(app, services);
#endif

  app.on_ready(set_up);
  return app.run(argc, argv);
}

}  // namespace orvane_desktop
