#pragma once
// The tray menu as data, the tooltip rule and the menu-event dispatch table. No GTK here: the
// shell turns the entries into framework menu items, keeps the handles whose state changes
// (ShellMenu) and runs the action that dispatch() names.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "src/settings/pinned.hpp"

namespace orvane_desktop::tray {

inline constexpr const char* kTrayId = "tray";
inline constexpr const char* kIdleTooltip = "Mirevo";
inline constexpr const char* kWorkingTooltip = "Mirevo - an agent is working on this computer";
inline constexpr const char* kLinkWaitingTooltip = "Mirevo - the device link waits until the credential store can save again";
// The wait, added to a count or to the working state.
inline constexpr const char* kLinkWaitingNote = "the device link waits until the credential store can save again";

// A desktop that shows no tray icons (no status-notifier host on the session bus): said on
// standard error at start ("tray icon: …"), and once, in a dialog, when closing the console quits.
inline constexpr const char* kNoTrayHost =
    "This desktop shows no tray icons, so closing the console window quits Mirevo.";
inline constexpr const char* kNoTrayTitle = "Mirevo quits when its window closes";
inline constexpr const char* kNoTrayMessage =
    "This desktop shows no tray icons, so Mirevo cannot keep running in the background once its window is closed. "
    "Open Mirevo again from your applications when you need it.";
// In the cache folder: the dialog was shown.
inline constexpr const char* kNoTrayToldFile = "no-tray-told";

// Item ids.
inline constexpr const char* kOpenConsole = "open-console";
inline constexpr const char* kNewChat = "new-chat";
inline constexpr const char* kQuickAsk = "quick-ask";
inline constexpr const char* kScreenshotChat = "screenshot-chat";
inline constexpr const char* kSettings = "settings";
inline constexpr const char* kChangeServer = "change-server";
inline constexpr const char* kLocalStart = "local-start";
inline constexpr const char* kLocalStop = "local-stop";
inline constexpr const char* kLocalUpdate = "local-update";
inline constexpr const char* kCheckUpdates = "check-updates";
// Not in any menu of the original layout; the local stack's advice ("Help → Export
// Diagnostics") needs a place to point at, so the tray has it under "check-updates".
inline constexpr const char* kExportDiagnostics = "export-diagnostics";
inline constexpr const char* kPinnedPrefix = "pinned-agent-";
inline constexpr const char* kActivityPrefix = "activity:";
inline constexpr const char* kCastPrefix = "glimmet-cast-";

enum class Kind { Item, Check, Submenu, Separator, Quit };

struct Entry {
  Kind kind = Kind::Item;
  std::string id;                          // empty for separators, submenus and quit
  std::string label;
  bool enabled = true;
  bool checked = false;                    // check items
  std::optional<std::string> accelerator;  // shown beside the label
  std::vector<Entry> children;             // submenus

  bool operator==(const Entry&) const = default;
};

Entry item(std::string id, std::string label, bool enabled = true,
           std::optional<std::string> accelerator = std::nullopt);
Entry check(std::string id, std::string label, bool checked, bool enabled = true,
            std::optional<std::string> accelerator = std::nullopt);
Entry submenu(std::string label, std::vector<Entry> children);
Entry separator();
Entry quit(std::string label);

// The global shortcuts shown beside three items (none until the shortcuts are registered, and
// none for a binding with a recorded problem).
struct Accelerators {
  std::optional<std::string> open_console;
  std::optional<std::string> quick_ask;
  std::optional<std::string> screenshot_chat;
};

// From shortcuts::views: the bound accelerator of "open_console", "quick_ask" and
// "screenshot_chat" when the view has one and no problem is recorded for it.
Accelerators accelerators_from_views(const platform::json::Ordered& views);

// What the menu is built from.
struct MenuFacts {
  std::vector<pinned::PinnedAgent> pinned_agents;  // from the settings, in list order
  bool server_locked = false;    // the administrator's policy locks the server
  bool local_selected = false;   // the configured server is a registered local instance
  bool local_installed = false;  // some registered local instance is installed
  bool local_updates = false;    // the local workspace's update screen is wired
  Accelerators accelerators;
  Entry glimmet_menu = submenu("Glimmet", {});                      // GlimmetMenu::submenu
  Entry activity_menu = submenu("Hoạt động và quyền truy cập", {});  // activity::menu
};

// The whole tray menu, top to bottom.
std::vector<Entry> tray_menu(const MenuFacts& facts);

// The first entry with this id, searching submenus too.
const Entry* find(const std::vector<Entry>& menu, std::string_view id);

// ---- Tooltip ----

// What the tooltip shows: whichever of the badge count and the working state was set last, and
// while the device link waits for the credential store, that too, whatever was set since. Safe
// from any thread; the code that applies it on the main thread reads text() then, so a later
// change is never overwritten by an earlier one arriving late.
class Tooltip {
 public:
  // "Mirevo ({count})", or "Mirevo" without a count. Gives the new text.
  std::string badge(std::optional<std::uint32_t> count);
  // kWorkingTooltip or kIdleTooltip. Gives the new text.
  std::string working(bool working);
  // Whether the link waits: kLinkWaitingTooltip over the idle text, and the wait added to a count
  // or the working state while it lasts. Gives the new text.
  std::string link_waiting(bool waiting);
  std::string text() const;

 private:
  std::string shown() const;
  mutable std::mutex mutex_;
  std::string last_ = kIdleTooltip;  // what the badge or the working state set last
  bool waiting_ = false;
};

// ---- Menu events ----

enum class Command {
  Nothing,
  Activity,          // activity::handle(argument); a failure goes to complain
  BringConsole,
  OpenChat,
  ToggleQuickAsk,    // with the settings' server and appearance
  ScreenshotToChat,  // reports on its own
  OpenConsoleAt,     // argument: the console path
  ChangeServer,
  LocalStart,        // on the blocking pool
  LocalStop,         // on the blocking pool
  ShowLocalUpdates,
  CheckUpdates,      // a task; a failure shows a dialog titled updater::kFailedTitle
  ExportDiagnostics, // a task
  ToggleGlimmet,     // update_glimmet: enabled = !enabled
  GlimmetSize,       // update_glimmet: size
  GlimmetCast,       // update_glimmet: character = cast argument, enabled = true
};

struct MenuAction {
  Command command = Command::Nothing;
  std::string argument;  // console path, activity id or cast member id
  double size = 0;       // GlimmetSize
  // Whether a failure is printed as menu_failure(id, message).
  bool prints_failure = false;

  bool operator==(const MenuAction&) const = default;
};

// The one table of menu ids: exact ids first, then the prefixes. `is_cast_member` tells whether
// an id names a member of the companion's built-in cast.
MenuAction dispatch(std::string_view id, const std::function<bool(std::string_view)>& is_cast_member);

// "menu action {id} failed: {message}"; the label alone is "menu action {id} failed".
std::string menu_failure(std::string_view id, std::string_view message);
std::string menu_failure_label(std::string_view id);

}  // namespace orvane_desktop::tray
