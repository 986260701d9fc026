#include "src/shell/server_switch.hpp"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include "framework/acl.hpp"
#include "framework/app.hpp"
#include "platform/async.hpp"
#include "platform/codec.hpp"
#include "shell_core/managed.hpp"
#include "shell_core/sign_in.hpp"
#include "src/device/computer_access.hpp"
#include "src/shell/claimed_navigation.hpp"
#include "src/shell/console_grants.hpp"
#include "src/device/device.hpp"
#include "src/browsers/local_browser.hpp"
#include "src/local_stack/local_instances.hpp"
#include "src/device/routine_access.hpp"
#include "src/local_stack/runtime_installer.hpp"
#include "src/local_work/screen.hpp"
#include "src/settings/settings.hpp"

namespace orvane_desktop::console {

namespace {

std::atomic<std::uint64_t> windows_claims{0};

std::mutex shell_mutex;
Shell& installed() {
  static Shell hooks;
  return hooks;
}

// A missing marker is fine: there was no runtime set-up waiting.
platform::Status remove_setup_marker(const framework::Paths& paths) {
  ORVANE_TRY(auto data, paths.data_dir());
  std::error_code ec;
  std::filesystem::remove(runtime_installer::pending_path(data), ec);
  if (ec) return platform::fail(ec.message());
  return {};
}

}  // namespace

void install_shell(Shell hooks) {
  std::lock_guard lock(shell_mutex);
  installed() = std::move(hooks);
}

Shell shell() {
  std::lock_guard lock(shell_mutex);
  return installed();
}

Authority authority_of(framework::App& app) {
  Authority a;
  a.paths = app.paths();
  a.device = app.state<device::Device>().get();
  a.managed = app.state<shell_core::managed::Managed>().get();
  a.proof = app.state<shell_core::SignInProof>().get();
  a.pending = app.state<shell_core::PendingSignIn>().get();
  a.screen = app.state<screen::ScreenState>().get();
  a.computer = app.state<computer_access::Access>().get();
  a.routines = app.state<routine_access::Access>().get();
  a.browsers = app.state<local_browser::Browsers>().get();
  a.acl = app.acl().get();
  a.granted = app.state<Granted>().get();
  return a;
}

platform::Result<Url> arrival_page(const Url& server, const std::optional<std::string>& setup_path,
                                   const std::optional<std::string>& language) {
  const std::string page = setup_path ? *setup_path : connection_setup_path(language);
  auto resolved = platform::url::parse(page, &server);
  if (!resolved) return platform::fail("Invalid URL: " + page);
  return *resolved;
}

std::uint64_t claim_windows() { return ++windows_claims; }

bool windows_claimed_since(std::uint64_t claim) { return windows_claims.load() != claim; }

platform::Status arrive(const Authority& authority, const Shell& hooks, std::string_view window,
                        const Url& server, const std::optional<std::string>& setup_path,
                        settings::Deployment deployment, const Overtaken& dropped) {
  // Linking, unlinking, routine approval and other switches wait for the switch itself; the load
  // of the new server's page, however slow, holds none of them.
  std::optional<device::TransitionGuard> transition;
  if (authority.device) transition.emplace(device::transition_blocking(*authority.device));

  // The person left the page before the switch began: nothing changes.
  if (dropped && dropped()) return platform::fail(std::string(kConnectDropped));

  ORVANE_CHECK(shell_core::managed::check(authority.managed, server));

  // Only once the policy allowed the switch: a refused switch leaves everything as it was.
  if (deployment == settings::Deployment::Server) {
    ORVANE_CHECK(remove_setup_marker(authority.paths));
  }

  if (authority.proof) {
    ORVANE_CHECK(authority.proof->clear());
  }
  if (authority.pending) {
    if (auto taken = authority.pending->take(); !taken) {
      return platform::fail(std::string(kPoisoned));
    }
  }

  // Everything this computer allowed the previous server, by the same steps as an unlink. The
  // switch runs on a blocking job: it waits here until the browsers and the agent sessions have
  // ended, so none outlives the server it was opened for. A failure leaves the new server unsaved.
  const framework::Paths& paths = authority.paths;
  device::Withdrawal what{authority.device, authority.screen, authority.computer, authority.routines, true,
                          authority.browsers, hooks.close_agent_sessions};
  const platform::Status withdrawn = platform::async::block_on(device::withdraw(paths, std::move(what)));

  // Until the new server is saved the old one stays, and so does its link: a switch that ends
  // here starts it again rather than leave it stopped with nothing saying so.
  auto stay = [&](platform::Status failed) -> platform::Status {
    if (authority.device) device::start(paths, *authority.device);
    return failed;
  };
  if (!withdrawn) return stay(withdrawn);
  auto revision = platform::codec::uuid_v4();
  if (!revision) return stay(platform::fail(revision.error()));
  auto saved = settings::update(authority.paths, [&](settings::Settings& s) {
    s.server_url = server;
    s.connection_revision = revision->to_string();
    s.deployment = deployment;
  });
  if (!saved) return stay(platform::fail(std::move(saved).error()));

  // Pages of the servers left behind lose their commands, only now that the new server is
  // saved: a page of the old one that loads from here on is no longer the saved server's and
  // gets nothing back.
  if (authority.acl && authority.granted) {
    withdraw_others(*authority.acl, *authority.granted, server);
  }
  if (!authority.acl || !authority.granted) return platform::fail(std::string(kNoPermissionTables));
  ORVANE_CHECK(grant(*authority.acl, *authority.granted, server));

  ORVANE_TRY(auto page, arrival_page(server, setup_path, saved->settings.onboarding_language));
  ORVANE_TRY(auto navigated, navigate_claimed(hooks, window, page, authority.device, transition, dropped));

  // The windows follow the saved server.
  if (navigated.overtaken) return {};
  if (!navigated.shown && hooks.tell_saved) hooks.tell_saved(window, server);
  if (hooks.retarget_companions) {
    ORVANE_CHECK(hooks.retarget_companions(server));
  }
  if (hooks.start_companions) hooks.start_companions(server, saved->settings);

  ORVANE_TRY(auto registered, local_instances::load(authority.paths));
  auto selected = local_instances::select(registered, server);
  if (hooks.reflect_local_instance) {
    ORVANE_CHECK(hooks.reflect_local_instance(selected ? &*selected : nullptr));
  }
  return {};
}

platform::Status arrive(framework::App& app, std::string_view window, const Url& server,
                        const std::optional<std::string>& setup_path,
                        settings::Deployment deployment) {
  auto hooks = shell();
  auto authority = hooks.authority ? hooks.authority() : authority_of(app);
  return arrive(authority, hooks, window, server, setup_path, deployment);
}

platform::Status change_server(const Shell& hooks) {
  if (!hooks.change_server) return platform::fail(std::string(kNotWired));
  return hooks.change_server();
}

}  // namespace orvane_desktop::console

#include "framework/window.hpp"
#include "platform/runtime.hpp"
#include "src/shell/shell_menu.hpp"

namespace orvane_desktop::console {

Shell shell_for(framework::App& app) {
  Shell s;
  framework::App* a = &app;
  s.has_window = [a](std::string_view label) {
    return platform::main_thread::call([a, label] { return a->window(label).has_value(); });
  };
  s.open_in_console = [a](std::string_view path, Done done) { open_in_console_at(*a, path, std::move(done)); };
  s.popup_tray_menu = [a](std::string_view window) {
    return shell_menu::popup_tray_menu(*a, std::string(window));
  };
  s.set_tray_badge = [a](std::optional<std::uint32_t> count) { return shell_menu::tray_badge(*a, count); };
  s.reflect_local_instance = [a](const local_instances::Instance* selected) -> platform::Status {
    auto menu = a->state<shell_menu::ShellMenu>();
    if (!menu) return {};
    return platform::main_thread::call([a, menu, selected] { return menu->reflect_local_instance(*a, selected != nullptr); });
  };
  // The switch and the resume wait for the console's page, which follows an answer of its server.
  s.navigate = [a](std::string_view window, const Url& page, const Overtaken& overtaken) {
    return navigate_answered(*a, window, page, overtaken);
  };
  s.tell_saved = [a](std::string_view window, const Url& server) { tell_server_saved(*a, window, server); };
  s.dress = [a](appearance::Mode mode) -> platform::Status {
    return platform::main_thread::call([a, mode]() -> platform::Status {
      auto main = a->window(kMainLabel);
      if (!main) return {};
      return dress(*main, appearance::mode_name(mode));
    });
  };
  s.acted_on_page = [a](std::string_view window) { first_run_page_acted_on(*a, window); };
  s.change_server = [a]() -> platform::Status {
    auto main = a->window(kMainLabel);
    if (!main) return bring_console(*a);
    ORVANE_TRY(auto view, main->webview());
    ORVANE_CHECK(view.navigate(connect_page()));
    return raise(*main);
  };
  return s;
}

}  // namespace orvane_desktop::console
