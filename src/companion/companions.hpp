#pragma once
// The companion windows (the glimmet and the quick-ask panels) that follow the console's server,
// and keeping the tray's companion items and pinned agents in step with the settings.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "platform/url.hpp"
#include "src/shell/shell_menu.hpp"

namespace framework {
class App;
}
namespace orvane_desktop::settings {
struct Settings;
}
namespace orvane_desktop::tray {
struct MenuAction;
}
namespace orvane_desktop::console {
struct Shell;
}

namespace orvane_desktop::companions {

// What the four operations need of the application; `for_app` fills it from the real one and
// tests replace single steps.
struct Steps {
  std::function<platform::Status(const platform::url::Url& server)> grant;
  std::function<platform::Status(const platform::url::Url& server, const settings::Settings& settings)> sync_glimmet;
  std::function<bool()> has_quick_ask;
  std::function<platform::Status(const platform::url::Url& server, const settings::Settings& settings)> prepare_quick_ask;
  // Where the lines go (standard error).
  std::function<void(const std::string& line)> complain;
};
Steps for_app(framework::App& app);

// Grant the server's pages their commands, reconcile the companion, prepare the hidden panel
// when there is none. Failures become lines: "console: …", "glimmet: …", "quick ask: …".
void start_companions(const Steps& steps, const platform::url::Url& server, const settings::Settings& settings);
void start_companions(framework::App& app, const platform::url::Url& server, const settings::Settings& settings);

// Points the open companion and the main panel (hidden) at the server's pages and destroys the
// extra panels. From any thread but a runtime worker.
platform::Status retarget_companions(framework::App& app, const platform::url::Url& server);

// The tray's companion check marks follow the settings, then the companion is reconciled.
platform::Status reflect_glimmet(framework::App& app, const settings::Settings& settings);
// The tray menu built anew (it lists the pinned agents); nothing without a tray icon.
platform::Status reflect_pinned(framework::App& app);

// A companion item of the tray chosen: the settings change, then reflect_glimmet.
platform::Status update_glimmet(framework::App& app, const tray::MenuAction& action);

// A failure the person should hear of: printed on standard error as "{label}: {message}" and said
// by the companion ("desktop:say" to "glimmet"; a failed send is printed as "glimmet: {error}").
void complain(framework::App& app, std::string_view label, std::string_view message);

// The tray icon and its menu with the companion's items (glimmet::GlimmetMenu, registered in the
// application so that reflect_glimmet finds it). Without a complain hook the tray's failures go
// to `complain`.
platform::Status install_tray(framework::App& app, const settings::Settings& settings, shell_menu::TrayHooks hooks);

// Fills the server switch's and the console commands' hooks that reach the companion windows,
// the tray's companion items and the notifications.
void add_hooks(console::Shell& shell, framework::App& app);

}  // namespace orvane_desktop::companions
