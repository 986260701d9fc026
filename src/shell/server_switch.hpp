#pragma once
// Moving the application to another server (`arrive`), going back to the connection page
// (`change_server`) and the window operations the switch and the console commands leave to
// the start-up code (`Shell`).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "framework/paths.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"
#include "platform/url.hpp"
#include "src/shell/console.hpp"

namespace framework {
class Acl;
class App;
}  // namespace framework
namespace shell_core {
class PendingSignIn;
class SignInProof;
namespace managed {
struct Managed;
}
}  // namespace shell_core
namespace orvane_desktop::settings {
struct Settings;
enum class Deployment;
}  // namespace orvane_desktop::settings
namespace orvane_desktop::device {
struct Device;
}
namespace orvane_desktop::screen {
struct ScreenState;
}
namespace orvane_desktop::computer_access {
struct Access;
}
namespace orvane_desktop::routine_access {
struct Access;
}
namespace orvane_desktop::local_browser {
struct Browsers;
}
namespace orvane_desktop::local_instances {
struct Instance;
}
namespace orvane_desktop::appearance {
enum class Mode;
}

namespace orvane_desktop::console {

// The application's state that a switch withdraws and grants. Start-up registers each object
// once; one left unset (a test's) is skipped, except the paths.
struct Authority {
  framework::Paths paths;
  device::Device* device = nullptr;
  const shell_core::managed::Managed* managed = nullptr;
  shell_core::SignInProof* proof = nullptr;
  shell_core::PendingSignIn* pending = nullptr;
  screen::ScreenState* screen = nullptr;
  computer_access::Access* computer = nullptr;
  routine_access::Access* routines = nullptr;
  local_browser::Browsers* browsers = nullptr;
  framework::Acl* acl = nullptr;
  Granted* granted = nullptr;
};
// The objects registered in the application (the pointers stay valid while it runs).
Authority authority_of(framework::App& app);

// Window, tray and companion operations that belong to the start-up code, which fills them once
// with `install_shell`. Each is called from the thread of its caller (a worker for `arrive` and
// `connect`, the main thread for the console commands) and carries its work to the main thread
// itself. An unset hook (no application, as in tests) answers `kNotWired` where a result is
// needed and is skipped otherwise.
struct Shell {
  // Where the switch's state comes from; unset: `authority_of` the commands' application.
  std::function<Authority()> authority;

  // ---- server switch ----
  // Navigates the webview of the window with that label to the page, unless `overtaken` says,
  // asked on the main thread as the navigation would begin, that the person acted on the page
  // meanwhile or a later switch claimed the windows. For the console window it waits for the page (`navigate_answered`) and fails when
  // the server sends nothing within the bound. False: the window was left as the person has it
  // (they acted before the navigation began, or before the new page showed).
  std::function<platform::Result<bool>(std::string_view window, const Url& page, const Overtaken& overtaken)> navigate;
  // The first-run page in that window says once that the server is now the saved one: a switch
  // completed while the person stayed on the page.
  std::function<void(std::string_view window, const Url& server)> tell_saved;
  // The companion window and the quick-ask panel move to the server; extra panels go.
  std::function<platform::Status(const Url& server)> retarget_companions;
  // Grant, companion reconciled, quick-ask panel prepared; failures go to standard error.
  std::function<void(const Url& server, const settings::Settings& saved)> start_companions;
  // The tray's local-workspace items show the selected local instance (or none).
  std::function<platform::Status(const local_instances::Instance* selected)> reflect_local_instance;
  // Closes every coding-agent session; the task ends once they have ended.
  std::function<platform::async::Task<void>()> close_agent_sessions;
  // The console window shows the embedded connection page and is raised, or comes back.
  std::function<platform::Status()> change_server;
  // The person acts on the first-run page in that window: the load the application started over
  // it stops (`first_run_page_acted_on`). Main thread.
  std::function<void(std::string_view window)> acted_on_page;

  // ---- console commands ----
  // Dresses the console window "main" for a mode; nothing when there is no such window.
  std::function<platform::Status(appearance::Mode mode)> dress;
  // Reconciles the companion window with the settings (glimmet::sync).
  std::function<platform::Status(const settings::Settings& saved)> glimmet_sync;
  // The tray's companion items follow the settings; then the companion is reconciled.
  std::function<platform::Status(const settings::Settings& saved)> reflect_glimmet;
  // Rebuilds the tray menu (its new-chat submenu lists the pinned agents).
  std::function<platform::Status()> reflect_pinned;
  // Pops the tray's context menu up over the window with that label.
  std::function<platform::Status(std::string_view window)> popup_tray_menu;
  // Whether a window with that label is open.
  std::function<bool(std::string_view label)> has_window;
  // Sets the console window's badge (none takes it away).
  std::function<platform::Status(std::optional<std::uint32_t> count)> set_window_badge;
  // The tray tooltip follows the console's badge count (none: no count).
  std::function<platform::Status(std::optional<std::uint32_t> count)> set_tray_badge;
  // Shows a desktop notification (the notice as read by notify::read_notice); `done` gets the
  // outcome once, on the main thread.
  std::function<void(const platform::json::Value& notice, std::function<void(const platform::Status&)> done)> notify;
  // Brings the console window forward on a console path; `done` gets the outcome once (after the
  // console page ran its navigation script, when it routes the path itself).
  std::function<void(std::string_view path, std::function<void(platform::Status)> done)> open_in_console;
};

// Replaces the hooks; start-up calls it once before the first page command.
void install_shell(Shell shell);
// A copy of the hooks in force.
Shell shell();

// What is true while no application has filled the hooks.
inline constexpr std::string_view kNotWired = "The console window is not open.";
inline constexpr std::string_view kPoisoned = "poisoned lock: another task failed inside";
// What a switch (a Connect) answers when the person's page dropped it before it began; the page
// that dropped it does not show it.
inline constexpr std::string_view kConnectDropped = "Connecting was given up: the page moved on.";

// Where the console goes after connecting: the invitation's set-up path, else the readiness page
// for the onboarding language, resolved against the server.
platform::Result<Url> arrival_page(const Url& server, const std::optional<std::string>& setup_path,
                                   const std::optional<std::string>& language);

// The windows belong to the switch (or resume) that claimed them last, under the device's
// transition lock; one whose page is still on its way when a later one claims them leaves the
// windows and the companions to that one. Kept in memory, so that the check costs nothing where
// it is asked (the main thread, as a navigation begins).
std::uint64_t claim_windows();
bool windows_claimed_since(std::uint64_t claim);

// The switch to another server. Runs on a blocking job (never a runtime worker or the main
// thread): it holds the device's transition lock for the switch itself and waits for the
// browsers and agent sessions to end before it saves the new server; the page load that follows
// holds nothing. A refusal by the administrator's policy, or the person's page moving on before
// the switch began (`dropped`), changes nothing at all; a switch that ends before the new server
// is saved starts the link of the server that stays saved again. Once begun, a switch completes
// even when the person moves on: the window then stays as they have it and is told which server
// is saved (`Shell::tell_saved`).
platform::Status arrive(const Authority& authority, const Shell& shell, std::string_view window,
                        const Url& server, const std::optional<std::string>& setup_path,
                        settings::Deployment deployment, const Overtaken& dropped = {});
platform::Status arrive(framework::App& app, std::string_view window, const Url& server,
                        const std::optional<std::string>& setup_path,
                        settings::Deployment deployment);

// Back to the connection page; changes no settings.
platform::Status change_server(const Shell& shell);

}  // namespace orvane_desktop::console

namespace orvane_desktop::console {
// The hooks that the shell's own windows and tray provide (console navigation, the tray menu and
// badge, the connection page); the companion's hooks are added by companions::add_hooks.
Shell shell_for(framework::App& app);
}  // namespace orvane_desktop::console
