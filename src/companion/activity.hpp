#pragma once
// What the agents are doing right now, as the console and the quick-ask panel report it, and the
// tray's "Hoạt động và quyền truy cập" submenu that shows it together with what agents may touch
// on this computer (screen, whole-computer consents, folders).
//
// Everything here runs on the main thread: the page command, the tray's menu handler and the
// quick-ask window events. Lock order: `refresh` holds the signature lock while the tray menu is
// rebuilt, and the rebuild takes the entries lock (through `menu` and `entries`); nothing takes
// the signature lock while holding another of these locks.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/guarded.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "src/device/computer_access.hpp"
#include "src/local_work/local_work.hpp"
#include "src/shell/tray.hpp"

namespace framework {
class App;
}

namespace orvane_desktop::activity {

// One activity entry as a page reports it.
struct Entry {
  std::string id;     // a UUID in any text form, kept as sent; the suffix of its menu ids
  std::string title;  // at most 1024 bytes
  std::string path;   // a console path of at most 512 bytes
  std::optional<std::string> stop_conversation;
  bool question = false;

  // {"id", "title", "path", "stop_conversation" (null when none), "question"}
  platform::json::Ordered to_json() const;
  bool operator==(const Entry&) const = default;
};

// Registered once at start, empty. Three independent locks.
struct Activity {
  // The signature the tray submenu was last built from; empty until the first build.
  platform::Guarded<std::string> menu_signature;
  // The list each window reported last, by window label.
  platform::Guarded<std::map<std::string, std::vector<Entry>>> entries_by_window;
  // The conversation each window reported last ("conversationId"); none when it reported none.
  platform::Guarded<std::map<std::string, std::optional<std::string>>> conversation_by_window;
};

inline constexpr std::size_t kMaxEntries = 30;
inline constexpr std::size_t kMaxTitleBytes = 1024;
inline constexpr std::size_t kMaxPathBytes = 512;
inline constexpr std::size_t kLabelCharacters = 80;
inline constexpr std::size_t kShownFolders = 10;

inline constexpr const char* kMenuLabel = "Hoạt động và quyền truy cập";
inline constexpr const char* kReadinessId = "activity:readiness";
inline constexpr const char* kScreenId = "activity:screen";
inline constexpr const char* kOpenPrefix = "activity:open:";
inline constexpr const char* kStopPrefix = "activity:stop:";
inline constexpr const char* kRevokePrefix = "activity:revoke:";
inline constexpr const char* kFolderPrefix = "activity:folder:";
inline constexpr const char* kReadinessPath = "/desktop/readiness";

inline constexpr const char* kQuestionEvent = "desktop:question";
inline constexpr const char* kStopEvent = "desktop:stop-conversation";
inline constexpr const char* kAccessEvent = "desktop:access-changed";

// ---- Reading ----

// Typed record reading: "id", "title", "path" required texts, "stop_conversation" optional text
// (null is none), "question" optional boolean; other keys skipped. The checks of the command come
// later, so that their own sentences reach the page.
platform::Result<Entry> read_entry(const platform::json::Node& node);
// The command's "entries" argument: a list of entries, kept as their written JSON.
platform::Result<platform::json::Value> read_entries(const platform::json::Node& node);
// Back from that JSON (never fails on what read_entries gave).
std::vector<Entry> entries_from(const platform::json::Value& written);

// ---- The page command ----

// The arguments of "desktop_activity" besides the calling window.
struct Report {
  std::vector<Entry> entries;
  std::optional<std::string> conversation_id;
  std::optional<std::string> account_id;
  std::optional<std::string> organization_id;
  std::optional<std::string> origin;
};

// The checks, in order, before anything is stored. `server_origin` is the configured server's
// origin, none without a server.
platform::Status check(const Report& report, const std::optional<std::string>& server_origin,
                       std::string_view window);

// Stores the window's conversation and entries, replacing what it reported before; gives the new
// questions in the order of the report.
platform::Result<std::vector<Entry>> store(Activity& activity, const std::string& window, const Report& report);

// What the command sends and refreshes through; start-up's form is sides_of(app).
struct CommandSides {
  std::optional<std::string> server_origin;
  std::function<platform::Status(const std::string& window, const std::string& event, const platform::json::Ordered&)>
      emit_to;
  std::function<platform::Status()> refresh;
};

// Checks, stores, sends "desktop:question" to "main" for each new question when both the account
// and the organization are known, then refreshes.
platform::Status publish(Activity& activity, const CommandSides& sides, const std::string& window,
                         const Report& report);
// The command with the application's own sides.
platform::Status desktop_activity(framework::App& app, const std::string& window, const Report& report);

// ---- What the submenu shows ----

// The merged entries of all windows, at most 30, in byte order of their ids. A later entry with
// the same id lends its stop conversation to the one seen first.
std::vector<Entry> entries(Activity& activity);

// The text as a menu shows it: control characters dropped, then the first 80 characters.
std::string label(std::string_view text);

// The submenu from what it shows (only the first ten grants are listed).
tray::Entry menu_of(const std::vector<Entry>& entries, const std::vector<computer_access::Consent>& consents,
                    const std::vector<local_work::Grant>& grants, bool screen_allowed);

// The compact JSON of [entries, consents, grants, screen_allowed].
platform::Result<std::string> signature(const std::vector<Entry>& entries,
                                        const std::vector<computer_access::Consent>& consents,
                                        const std::vector<local_work::Grant>& grants, bool screen_allowed);

// The submenu with the application's state; an unreadable consent store is printed as
// "activity consents: {error}" and leaves the consents out.
tray::Entry menu(framework::App& app);

// ---- Refresh ----

struct RefreshSides {
  std::function<platform::Result<std::vector<computer_access::Consent>>()> consents;
  std::function<std::vector<local_work::Grant>()> grants;
  std::function<bool()> screen_allowed;
  std::function<bool()> tray_exists;
  // Builds the whole tray menu and sets it on the tray icon.
  std::function<platform::Status()> rebuild;
};

// Rebuilds the tray menu only when the signature differs from the stored one; a failed rebuild
// keeps the old signature so that the next refresh tries again.
platform::Status refresh_with(Activity& activity, const RefreshSides& sides);
platform::Status refresh(framework::App& app);

// ---- The submenu's items ----

struct HandleSides {
  std::function<platform::Status(const std::string& path)> open_in_console_at;
  std::function<void()> stop_screen;
  std::function<platform::Status(const std::string& consent_id)> revoke_computer;
  std::function<platform::Status(const std::string& folder)> revoke_folder;
  // To every window.
  std::function<platform::Status(const std::string& event, const platform::json::Ordered&)> emit;
  std::function<platform::Status()> refresh;
};

// One "activity:" menu id. An id that matches nothing does nothing.
platform::Status handle_with(Activity& activity, const HandleSides& sides, std::string_view id);
// `late_failure` gets the failure of opening a console page when it is known only after the
// console page ran its navigation script.
platform::Status handle(framework::App& app, std::string_view id,
                        std::function<void(const std::string& message)> late_failure = {});

// ---- Windows ----

// Forgets a window's entries and conversation, then refreshes.
platform::Status remove_source(framework::App& app, const std::string& window);
platform::Status remove_source_with(Activity& activity, const std::string& window,
                                    const std::function<platform::Status()>& refresh);

// The conversation a window reported last; none when it reported none (or the lock is unusable).
std::optional<std::string> conversation_by_window(Activity& activity, const std::string& window);

}  // namespace orvane_desktop::activity
