#pragma once
// Shell core's settings: the settings store and its record, appearance, pinned agents, onboarding
// state and the record readers. The lowest folder of src/: every subsystem reads the settings,
// and nothing here includes a module above it (other subsystems' records come from *_records.hpp).
//
// The user's settings and their store, the file "server.json" in the configuration folder.
//
// The store keeps nothing in memory but what start-up could not save (save_or_keep): every read
// parses the file, every change is a read-modify-write of the whole file under SETTINGS_IO. A
// file read whole that is no saved configuration is set aside as "server.json.invalid" and the
// defaults are used until the next write. A file that could not be read (no permission, an I/O error, no regular file) stays where
// it is: the defaults are used and nothing is saved over it. A link at "server.json" is read
// through, and a save replaces the file it leads to.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "framework/paths.hpp"
#include "platform/guarded.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/url.hpp"
#include "src/coding/agent_session_records.hpp"
#include "src/settings/appearance.hpp"
#include "src/companion/glimmet_records.hpp"
#include "src/device/local_services_records.hpp"
#include "src/local_work/local_work_records.hpp"
#include "src/settings/pinned.hpp"

namespace orvane_desktop::settings {

// ---- The record ----

enum class Action { OpenConsole, ScreenshotChat, QuickAsk, Dictate, VoiceCall };
inline constexpr Action kActions[] = {Action::OpenConsole, Action::ScreenshotChat, Action::QuickAsk,
                                      Action::Dictate, Action::VoiceCall};

// The Shortcuts key the action selects ("open_console", …).
std::string_view action_name(Action action);
// A name as a string, or {name: null}.
platform::Result<Action> read_action(const platform::json::Node& node);

std::string default_quick_ask();  // "Alt+Space"
std::string default_dictate();    // "Alt+Shift+Space"

// One accelerator per action; none means no global shortcut for it.
struct Shortcuts {
  std::optional<std::string> open_console = "CmdOrCtrl+Shift+O";
  std::optional<std::string> screenshot_chat = "CmdOrCtrl+Shift+A";
  std::optional<std::string> quick_ask = default_quick_ask();
  std::optional<std::string> dictate = default_dictate();
  std::optional<std::string> voice_call;

  std::optional<std::string>& get(Action action);
  const std::optional<std::string>& get(Action action) const;
  bool operator==(const Shortcuts&) const = default;
};

struct WindowPreferences {
  bool keep_running = true;
  bool badge = true;
  bool operator==(const WindowPreferences&) const = default;
};

enum class Deployment { Local, Server };
std::string_view deployment_name(Deployment deployment);
platform::Result<Deployment> read_deployment(const platform::json::Node& node);

// A local workspace's address as the application loads and grants it: the host name localhost,
// which earlier builds stored, is read as 127.0.0.1, where the workspace's ports are published
// (the name may lead the web engine to another account's listener on [::1]). Other addresses
// are given back unchanged.
platform::url::Url local_address(const platform::url::Url& address);

struct Settings {
  std::optional<std::string> onboarding_language;
  std::optional<platform::url::Url> server_url;
  appearance::Appearance appearance;
  glimmet::GlimmetSettings glimmet;
  Shortcuts shortcuts;
  WindowPreferences window;
  std::optional<Deployment> deployment;
  bool onboarded = false;
  std::string connection_revision;
  std::vector<pinned::PinnedAgent> pinned_agents;
  std::vector<local_work::Grant> local_grants;
  std::vector<local_services::Service> local_services;
  std::vector<agent_session::Remembered> coding_sessions;
  std::vector<agent_session::Consent> coding_consents;
  // What an older settings file owed the routine store (folders whose routine grants must go,
  // routine grants taken back by id). Read only to be handed over to the pending revocations
  // beside that store (src/settings/pending_revocations.hpp) when the file is read; written back
  // only while that could not be done.
  std::vector<std::string> pending_routine_prunes;
  std::vector<std::string> pending_routine_revokes;

  bool operator==(const Settings&) const = default;
};

// The file text: a description of the first fault, with its line and column.
platform::Result<Settings> read(std::string_view text);
// The file form: pretty, two spaces, every key, no newline after the last brace. The two keys
// of an older file's pending revocations follow only while they hold something.
std::string write(const Settings& settings);

// ---- The store ----

// Held for every read and write of the settings file. Its poison mark is ignored: the file is
// the only state, so a failed holder leaves nothing in memory to repair.
extern platform::GuardedLock SETTINGS_IO;

inline constexpr std::string_view kFileName = "server.json";

struct Loaded {
  Settings settings;
  // One line for the first page when the file was set aside or could not be read.
  std::optional<std::string> notice;
  // Set when the file could not be read: it stays, and this is why nothing may be saved over it.
  std::optional<std::string> unwritable;
  // The system's words for why the file could not be read, when it could not: then `settings`
  // are the defaults, not what the file holds.
  std::optional<std::string> unread = {};
};

template <class T>
struct Updated {
  Settings settings;  // as saved
  T value;            // what the change answered
};

platform::Result<std::filesystem::path> path(const framework::Paths& app);
// The caller holds SETTINGS_IO.
platform::Result<Settings> load_path(const std::filesystem::path& file);
// The caller holds SETTINGS_IO. Never fails: a broken file is set aside and the defaults used;
// one that could not be read is left in place, and `unwritable` says so.
Loaded load_or_quarantine_path(const platform::Result<std::filesystem::path>& file);
Loaded load_or_quarantine(const framework::Paths& app);
Settings current(const framework::Paths& app);
// The strict read: a broken file is reported and left in place.
platform::Result<Settings> load(const framework::Paths& app);
// The caller holds SETTINGS_IO. A file there that cannot be read is never written over.
platform::Status save_path(const std::filesystem::path& file, const Settings& settings);
// The same once the caller, holding SETTINGS_IO, has just read the file there (or found none).
platform::Status replace_path(const std::filesystem::path& file, const Settings& settings);
platform::Status save(const framework::Paths& app, const Settings& settings);
// Start-up's save of the server it settled on. When the file cannot take them (a full or
// read-only folder), these settings stay in use all the same, in memory: every read answers
// them, and the next change saves them with it (a file there that could not be read is still
// never written over). The failure is the answer.
platform::Status save_or_keep(const framework::Paths& app, const Settings& settings);

// Takes SETTINGS_IO: hands what the settings file at `file` owes the routine store over to the
// pending revocations beside it (creating that file), and takes it out of the settings file. No
// settings file: nothing to hand over. Fails when the file cannot be read.
platform::Status hand_over_pending(const std::filesystem::path& file);

// Read, change, write under SETTINGS_IO. The change must not call the store again. The file is
// written every time, whether or not the change altered anything; a file that could not be read
// fails the update and stays as it is. A change returning void answers std::monostate.
template <class F>
auto update(const framework::Paths& app, F&& change) {
  using R = std::invoke_result_t<F&, Settings&>;
  using V = std::conditional_t<std::is_void_v<R>, std::monostate, std::remove_cvref_t<R>>;
  using Out = platform::Result<Updated<V>>;
  auto file = path(app);
  if (!file) return Out(std::unexpect, std::move(file).error());
  auto guard = SETTINGS_IO.lock_ignoring_poison();
  Loaded loaded = load_or_quarantine_path(file);
  if (loaded.unwritable) return Out(std::unexpect, std::move(*loaded.unwritable));
  Settings settings = std::move(loaded.settings);
  std::optional<V> value;
  if constexpr (std::is_void_v<R>) {
    change(settings);
    value.emplace();
  } else {
    value.emplace(change(settings));
  }
  if (auto saved = replace_path(*file, settings); !saved) {
    return Out(std::unexpect, std::move(saved).error());
  }
  return Out(std::in_place, Updated<V>{std::move(settings), std::move(*value)});
}

// Withdraws what this computer allowed: grants, services, coding sessions and consents.
void clear_local_authority(Settings& settings);

}  // namespace orvane_desktop::settings
