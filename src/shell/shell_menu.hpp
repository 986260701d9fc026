#pragma once
// The tray icon "tray", its menu and the one menu-event handler of the application. The menu's
// data and the dispatch table are src/tray; this is where they meet the framework.
//
// Actions that need the console window, the quick-ask panel, the server switch or the companion
// go through TrayHooks, which start-up fills. An empty hook answers with a failure sentence.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "framework/menu.hpp"
#include "framework/tray.hpp"
#include "platform/result.hpp"
#include "src/shell/diagnostics.hpp"
#include "src/settings/settings.hpp"
#include "src/shell/tray.hpp"

namespace orvane_desktop::shell_menu {

struct TrayHooks {
  // How an action that may end later (the console page runs its navigation script) ends: once,
  // on the main thread.
  using Done = std::function<void(platform::Status)>;
  std::function<platform::Status()> bring_console;
  std::function<void(Done done)> open_chat;
  // quick_ask::toggle with the settings' server and appearance.
  std::function<platform::Status(const settings::Settings&)> toggle_quick_ask;
  // Reports on its own.
  std::function<void()> screenshot_to_chat;
  std::function<void(const std::string& path, Done done)> open_in_console_at;
  std::function<platform::Status()> change_server;
  // local_stack::control; runs on the blocking pool, says its outcome itself.
  std::function<void(bool start)> control_local;
  // The local workspace's update screen. Unset until the local stack's updates are wired: the
  // item "local-update" stays greyed out meanwhile.
  std::function<platform::Status()> show_local_updates;
  // activity::handle with the full id; its failure goes to complain.
  std::function<platform::Status(const std::string& id)> activity;
  // Prints "{label}: {message}" and has the companion say the message.
  std::function<void(std::string_view label, std::string_view message)> complain;
  // update_glimmet for ToggleGlimmet, GlimmetSize and GlimmetCast actions.
  std::function<platform::Status(const tray::MenuAction& action)> update_glimmet;
  // Whether an id names a member of the companion's cast.
  std::function<bool(std::string_view id)> is_cast_member;
  // The activity's submenu (activity::menu).
  std::function<tray::Entry()> activity_menu;
  // The export's save dialog; the framework's choose_save_path when empty (tests answer here).
  std::function<void(std::function<void(std::optional<std::string>)> done)> choose_save_path;
};

// A submenu whose item handles another module builds and keeps (the companion's): the tray shows
// its layout and puts its own handles in the menu, so their check marks can change later.
class KeptSubmenu {
 public:
  virtual ~KeptSubmenu() = default;
  virtual tray::Entry submenu() const = 0;
  // The handle with this id, if it is one of this submenu's.
  virtual const framework::MenuItem* find(std::string_view id) const = 0;
};

// The tray's managed state: the item handles whose state changes after start-up.
class ShellMenu {
 public:
  framework::MenuItem open_console_item, new_chat_item, quick_ask_item, screenshot_chat_item, settings_item,
      change_server_item, local_start_item, local_stop_item, local_update_item;
  TrayHooks hooks;
  tray::Tooltip tooltip;
  // The companion's items; none when they could not be made.
  std::shared_ptr<const KeptSubmenu> glimmet;

  // The whole tray menu from the handles and the current settings.
  platform::Result<framework::Menu> tray(framework::App& app);
  // The bound global shortcuts beside "open-console", "quick-ask" and "screenshot-chat".
  platform::Status reflect_shortcuts(framework::App& app, const platform::json::Ordered& views);
  platform::Status reflect_local_instance(framework::App& app, bool available);

  // The handle kept for an id, if any.
  const framework::MenuItem* kept(std::string_view id) const;
};

// Builds the handles, the tray icon "tray" and the menu handler and registers ShellMenu. A
// desktop without a tray (no indicator library, no icon) gets one line on standard error and
// no tray; the rest of the menu machinery still works (popup_tray_menu).
// `companion`: the companion's submenu (companions::install_tray passes it); none leaves it empty.
platform::Status install_menu(framework::App& app, const settings::Settings& settings, TrayHooks hooks,
                              std::shared_ptr<const KeptSubmenu> companion = nullptr);

// The menu-event handler: one id, on the main thread.
void handle_menu_event(framework::App& app, const std::string& id);

// Tooltips; from any thread (the change is applied on the main thread).
platform::Status tray_badge(framework::App& app, std::optional<std::uint32_t> count);
void tray_working(framework::App& app, bool working);
// The tooltip says that the device link waits for the credential store, or no longer.
void tray_link_waiting(framework::App& app, bool waiting);

// The tray menu popped up at the pointer over the window of the calling webview (or the
// focused window when none is named). From any thread.
platform::Status popup_tray_menu(framework::App& app, std::optional<std::string> window_label = std::nullopt);

}  // namespace orvane_desktop::shell_menu
