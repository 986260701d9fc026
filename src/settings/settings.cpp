#include "src/settings/settings.hpp"

#include <cerrno>
#include <cstdio>
#include <map>
#include <span>
#include <system_error>

#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "src/settings/pending_revocations.hpp"

namespace orvane_desktop::settings {

namespace json = platform::json;
namespace fs = std::filesystem;
using platform::fail;
using platform::Result;
using platform::Status;

platform::GuardedLock SETTINGS_IO;

// ---- The record ----

namespace {

constexpr std::string_view kActionNames[] = {"open_console", "screenshot_chat", "quick_ask",
                                             "dictate", "voice_call"};
constexpr std::string_view kDeployments[] = {"local", "server"};
constexpr std::string_view kKeys[] = {
    "onboarding_language", "server_url",      "appearance",    "glimmet",
    "shortcuts",           "window",          "deployment",    "onboarded",
    "connection_revision", "pinned_agents",   "local_grants",  "local_services",
    "coding_sessions",     "coding_consents", "pending_routine_prunes",
    "pending_routine_revokes"};
constexpr std::size_t kPositionalKeys = 14;

Result<Shortcuts> read_shortcuts(const json::Node& node) {
  ORVANE_TRY(auto rec, node.record(kActionNames, json::Unknown::skip, json::Positional::yes));
  Shortcuts s;
  for (Action a : kActions) {
    // A missing key keeps the default; null means no shortcut.
    if (auto n = rec.get(action_name(a))) {
      ORVANE_TRY(s.get(a), n->optional_string());
    }
  }
  return s;
}

Result<WindowPreferences> read_window(const json::Node& node) {
  ORVANE_TRY(auto rec, node.record({"keep_running", "badge"}, json::Unknown::skip,
                                   json::Positional::yes));
  WindowPreferences w;
  if (auto n = rec.get("keep_running")) {
    ORVANE_TRY(w.keep_running, n->boolean());
  }
  if (auto n = rec.get("badge")) {
    ORVANE_TRY(w.badge, n->boolean());
  }
  return w;
}

Result<platform::url::Url> read_url(const json::Node& node) {
  ORVANE_TRY(auto text, node.string());
  auto url = platform::url::parse(text);
  if (!url) {
    // Quoted without a password that may sit in it.
    return fail(node.fault("invalid value: " + json::describe(json::Value(platform::url::without_user_info(text))) +
                           ", expected an absolute URL"));
  }
  return std::move(*url);
}

template <class T, class F>
Result<std::vector<T>> read_list(const json::Node& node, F&& read_one) {
  ORVANE_TRY(auto items, node.array());
  std::vector<T> out;
  out.reserve(items.size());
  for (const auto& item : items) {
    ORVANE_TRY(auto value, read_one(item));
    out.push_back(std::move(value));
  }
  return out;
}

template <class T, class F>
json::Ordered list_json(const std::vector<T>& items, F&& write_one) {
  json::Ordered out = json::Ordered::array();
  for (const auto& item : items) out.push_back(write_one(item));
  return out;
}

json::Ordered optional_text(const std::optional<std::string>& v) {
  return v ? json::Ordered(*v) : json::Ordered(nullptr);
}

}  // namespace

std::string_view action_name(Action action) { return kActionNames[static_cast<int>(action)]; }

Result<Action> read_action(const json::Node& node) {
  ORVANE_TRY(auto i, node.unit_enum(kActionNames));
  return static_cast<Action>(i);
}

std::string default_quick_ask() { return "Alt+Space"; }
std::string default_dictate() { return "Alt+Shift+Space"; }

std::optional<std::string>& Shortcuts::get(Action action) {
  switch (action) {
    case Action::OpenConsole: return open_console;
    case Action::ScreenshotChat: return screenshot_chat;
    case Action::QuickAsk: return quick_ask;
    case Action::Dictate: return dictate;
    case Action::VoiceCall: break;
  }
  return voice_call;
}

const std::optional<std::string>& Shortcuts::get(Action action) const {
  return const_cast<Shortcuts*>(this)->get(action);
}

std::string_view deployment_name(Deployment deployment) {
  return kDeployments[static_cast<int>(deployment)];
}

Result<Deployment> read_deployment(const json::Node& node) {
  ORVANE_TRY(auto i, node.unit_enum(kDeployments));
  return static_cast<Deployment>(i);
}

platform::url::Url local_address(const platform::url::Url& address) {
  if (address.hostname() != "localhost") return address;
  const std::string port = address.port().empty() ? "" : ":" + address.port();
  auto moved = platform::url::parse("//127.0.0.1" + port + address.pathname() + address.search() + address.hash(),
                                    &address);
  return moved ? *moved : address;
}

Result<Settings> read(std::string_view text) {
  ORVANE_TRY(auto doc, json::parse(text, {.positions = true}));
  json::Node root(doc);
  // The positional form holds the first fourteen keys only, as it always did.
  std::span<const std::string_view> keys(kKeys);
  if (root.value().is_array()) keys = keys.first(kPositionalKeys);
  ORVANE_TRY(auto rec, root.record(keys, json::Unknown::skip, json::Positional::yes));
  Settings s;
  if (auto n = rec.get("onboarding_language")) {
    ORVANE_TRY(s.onboarding_language, n->optional_string());
  }
  if (auto n = rec.get("server_url"); n && !n->is_null()) {
    ORVANE_TRY(auto url, read_url(*n));
    s.server_url = std::move(url);
  }
  if (auto n = rec.get("appearance")) {
    ORVANE_TRY(s.appearance, appearance::read(*n));
  }
  if (auto n = rec.get("glimmet")) {
    ORVANE_TRY(s.glimmet, glimmet::read(*n));
  }
  if (auto n = rec.get("shortcuts")) {
    ORVANE_TRY(s.shortcuts, read_shortcuts(*n));
  }
  if (auto n = rec.get("window")) {
    ORVANE_TRY(s.window, read_window(*n));
  }
  if (auto n = rec.get("deployment"); n && !n->is_null()) {
    ORVANE_TRY(s.deployment, read_deployment(*n));
  }
  if (s.deployment == Deployment::Local && s.server_url) s.server_url = local_address(*s.server_url);
  if (auto n = rec.get("onboarded")) {
    ORVANE_TRY(s.onboarded, n->boolean());
  }
  if (auto n = rec.get("connection_revision")) {
    ORVANE_TRY(s.connection_revision, n->string());
  }
  if (auto n = rec.get("pinned_agents")) {
    ORVANE_TRY(s.pinned_agents, read_list<pinned::PinnedAgent>(*n, pinned::read));
  }
  if (auto n = rec.get("local_grants")) {
    ORVANE_TRY(s.local_grants, read_list<local_work::Grant>(*n, local_work::read_grant));
  }
  if (auto n = rec.get("local_services")) {
    ORVANE_TRY(s.local_services, read_list<local_services::Service>(*n, local_services::read));
  }
  if (auto n = rec.get("coding_sessions")) {
    ORVANE_TRY(s.coding_sessions,
               read_list<agent_session::Remembered>(*n, agent_session::read_remembered));
  }
  if (auto n = rec.get("coding_consents")) {
    // One consent that cannot be read costs that consent only (the person is asked again), not
    // every grant and setting beside it.
    ORVANE_TRY(auto items, n->array());
    std::size_t skipped = 0;
    std::string first_fault;
    for (const auto& item : items) {
      auto consent = agent_session::read_consent(item);
      if (consent) {
        s.coding_consents.push_back(std::move(*consent));
      } else if (skipped++ == 0) {
        first_fault = consent.error();
      }
    }
    if (skipped > 0)
      platform::log::line("settings", "skipped " + std::to_string(skipped) + " unreadable coding consent" +
                                          (skipped == 1 ? "" : "s") + ": " + first_fault);
  }
  if (auto n = rec.get("pending_routine_prunes")) {
    ORVANE_TRY(s.pending_routine_prunes, read_list<std::string>(*n, [](const json::Node& item) { return item.string(); }));
  }
  if (auto n = rec.get("pending_routine_revokes")) {
    ORVANE_TRY(s.pending_routine_revokes,
               read_list<std::string>(*n, [](const json::Node& item) { return item.string(); }));
  }
  return s;
}

std::string write(const Settings& s) {
  json::Ordered o = json::Ordered::object();
  o["onboarding_language"] = optional_text(s.onboarding_language);
  o["server_url"] = s.server_url ? json::Ordered(s.server_url->href()) : json::Ordered(nullptr);
  o["appearance"] = appearance::to_json(s.appearance);
  o["glimmet"] = glimmet::to_json(s.glimmet);
  json::Ordered shortcuts = json::Ordered::object();
  for (Action a : kActions) shortcuts[std::string(action_name(a))] = optional_text(s.shortcuts.get(a));
  o["shortcuts"] = std::move(shortcuts);
  json::Ordered window = json::Ordered::object();
  window["keep_running"] = s.window.keep_running;
  window["badge"] = s.window.badge;
  o["window"] = std::move(window);
  o["deployment"] = s.deployment ? json::Ordered(std::string(deployment_name(*s.deployment)))
                                 : json::Ordered(nullptr);
  o["onboarded"] = s.onboarded;
  o["connection_revision"] = s.connection_revision;
  o["pinned_agents"] = list_json(s.pinned_agents, [](const auto& v) { return pinned::to_json(v); });
  o["local_grants"] = list_json(s.local_grants, [](const auto& v) { return local_work::to_json(v); });
  o["local_services"] =
      list_json(s.local_services, [](const auto& v) { return local_services::to_json(v); });
  o["coding_sessions"] =
      list_json(s.coding_sessions, [](const auto& v) { return agent_session::to_json(v); });
  o["coding_consents"] =
      list_json(s.coding_consents, [](const auto& v) { return agent_session::to_json(v); });
  // Kept in the file only while they could not be handed over: nothing is lost that way.
  if (!s.pending_routine_prunes.empty() || !s.pending_routine_revokes.empty()) {
    o["pending_routine_prunes"] = list_json(s.pending_routine_prunes, [](const auto& v) { return json::Ordered(v); });
    o["pending_routine_revokes"] = list_json(s.pending_routine_revokes, [](const auto& v) { return json::Ordered(v); });
  }
  return json::dump_pretty(o);
}

// ---- The store ----

namespace {

std::string display(const fs::path& p) { return platform::text::lossy_utf8(p.native()); }

fs::path set_aside_path(const fs::path& file) {
  fs::path p = file;
  p.replace_extension("json.invalid");
  return p;
}

// A message followed by another sentence: with its full stop.
std::string sentence(std::string message) {
  if (!message.ends_with('.')) message += '.';
  return message;
}

// Why a save does not replace a file that could not be read.
std::string unwritable_sentence(const fs::path& file, const std::string& description) {
  return "Cannot write " + display(file) + ": the file there could not be read (" + description +
         "), so it is left as it is.";
}

struct Fault {
  bool read_whole;           // the file was read and is no saved configuration
  std::string message;       // "Cannot read …" or "… is not a saved shell configuration: …"
  std::string description;   // the system's words, when it could not be read
};

using pending_revocations::Pending;

fs::path pending_file(const fs::path& file) { return file.parent_path() / pending_revocations::kFileName; }

Pending pending_of(const Settings& s) { return Pending{s.pending_routine_prunes, s.pending_routine_revokes}; }

// What a text that is no saved configuration still says of the two keys, as far as it can be
// read: a revocation owed must not be lost with the rest of a broken file.
Pending pending_in(std::string_view text) {
  Pending found;
  auto value = json::parse_value(text);
  if (!value || !value->is_object()) return found;
  auto texts = [&](const char* key, std::vector<std::string>& into) {
    auto it = value->find(key);
    if (it == value->end() || !it->is_array()) return;
    for (const auto& item : *it)
      if (item.is_string()) into.push_back(item.get<std::string>());
  };
  texts("pending_routine_prunes", found.prunes);
  texts("pending_routine_revokes", found.revokes);
  return found;
}

// Gives what an older settings file owes the routine store to the pending revocations beside
// it; false (and it stays in the settings) when that cannot be written.
bool hand_over(const fs::path& file, const Pending& owed) {
  if (owed.empty()) return true;
  auto adopted = pending_revocations::adopt(pending_file(file), owed);
  if (!adopted) platform::log::line("Pending routine revocations stay in the settings for now", adopted.error());
  return adopted.has_value();
}

// Written back without what was handed over, so that it is not handed over again later, when it
// may already have been applied. The caller holds SETTINGS_IO.
void strip_pending(const fs::path& file, Settings& settings) {
  settings.pending_routine_prunes.clear();
  settings.pending_routine_revokes.clear();
  if (auto rewritten = platform::files::atomic_write(file, write(settings), {.mode = std::nullopt, .through_link = true}); !rewritten)
    platform::log::line("Could not write the settings back without their pending routine revocations",
                        rewritten.error());
}

// The caller holds SETTINGS_IO.
std::expected<Settings, Fault> load_file(const fs::path& file) {
  auto bytes = platform::files::read_stored(file);
  if (!bytes) {
    if (bytes.error().kind == platform::files::ReadError::not_found) return Settings{};
    const std::string& why = bytes.error().description;
    return std::unexpected(Fault{false, "Cannot read " + display(file) + ": " + why, why});
  }
  if (!platform::text::valid_utf8(*bytes)) {
    return std::unexpected(Fault{true, "Cannot read " + display(file) + ": stream did not contain valid UTF-8", {}});
  }
  auto settings = read(*bytes);
  if (!settings) {
    hand_over(file, pending_in(*bytes));
    return std::unexpected(Fault{true, display(file) + " is not a saved shell configuration: " + settings.error(), {}});
  }
  if (hand_over(file, pending_of(*settings)) && !pending_of(*settings).empty()) strip_pending(file, *settings);
  return std::move(*settings);
}

// The message printed last: a file that stays unreadable is told once, not at every read.
std::string& printed() {
  static std::string last;
  return last;
}

// Settings in use that their file could not take (save_or_keep), by file. The caller holds
// SETTINGS_IO.
std::map<fs::path, Settings>& kept() {
  static std::map<fs::path, Settings> held;
  return held;
}

// Why nothing may be written at `file`: a file there that could not be read.
std::optional<std::string> unwritable_at(const fs::path& file) {
  auto there = platform::files::read_stored(file);
  if (there || there.error().kind == platform::files::ReadError::not_found) return std::nullopt;
  return unwritable_sentence(file, there.error().description);
}

}  // namespace

Result<fs::path> path(const framework::Paths& app) {
  auto dir = app.config_dir();
  if (!dir) return fail("No configuration directory for this account: " + dir.error());
  return *dir / kFileName;
}

Result<Settings> load_path(const fs::path& file) {
  if (auto held = kept().find(file); held != kept().end()) return held->second;
  auto loaded = load_file(file);
  if (!loaded) return fail(std::move(loaded.error().message));
  return std::move(*loaded);
}

Loaded load_or_quarantine_path(const Result<fs::path>& file) {
  std::string message;
  std::optional<Fault> fault;
  if (file) {
    if (auto held = kept().find(*file); held != kept().end())
      return Loaded{held->second, std::nullopt, unwritable_at(*file)};
    auto loaded = load_file(*file);
    if (loaded) {
      printed().clear();
      return Loaded{std::move(*loaded), std::nullopt, std::nullopt};
    }
    fault = std::move(loaded.error());
    message = fault->message;
  } else {
    message = file.error();
  }
  if (printed() != message) {
    platform::log::plain(message);
    printed() = message;
  }
  if (!file) {
    return Loaded{Settings{}, sentence(message) + " The default settings are in use for now.", std::nullopt};
  }
  // Only a file read whole that is no saved configuration goes aside; one that could not be read
  // may be the person's whole configuration behind a passing fault.
  if (!fault->read_whole) {
    return Loaded{Settings{},
                  sentence(message) + " It was left where it is, and the default settings are in use for now "
                                      "without being saved over it.",
                  unwritable_sentence(*file, fault->description), fault->description};
  }
  fs::path aside = set_aside_path(*file);
  if (std::rename(file->c_str(), aside.c_str()) != 0) {
    int e = errno;
    return Loaded{Settings{}, sentence(message) + " It could not be set aside: " + platform::files::os_error(e),
                  std::nullopt};
  }
  return Loaded{Settings{}, sentence(message) + " It was set aside as " + display(aside) + ".", std::nullopt};
}

Loaded load_or_quarantine(const framework::Paths& app) {
  auto guard = SETTINGS_IO.lock_ignoring_poison();
  return load_or_quarantine_path(path(app));
}

Settings current(const framework::Paths& app) { return load_or_quarantine(app).settings; }

Result<Settings> load(const framework::Paths& app) {
  auto guard = SETTINGS_IO.lock_ignoring_poison();
  ORVANE_TRY(auto file, path(app));
  return load_path(file);
}

Status save_path(const fs::path& file, const Settings& settings) {
  if (auto unwritable = unwritable_at(file)) return fail(std::move(*unwritable));
  return replace_path(file, settings);
}

Status replace_path(const fs::path& file, const Settings& settings) {
  fs::path folder = file.parent_path();
  if (!folder.empty()) {
    if (auto made = platform::files::create_private_dirs(folder); !made) {
      return fail("Cannot create " + display(folder) + ": " + made.error());
    }
  }
  std::string text = write(settings);
  // Written beside the file and renamed over it, so a failed write leaves the old file whole. A
  // link stays: the file it leads to is replaced in its own folder.
  if (auto written = platform::files::atomic_write(file, text, {.mode = std::nullopt, .through_link = true}); !written) {
    return fail("Cannot write " + display(file) + ": " + written.error());
  }
  kept().erase(file);
  return platform::ok();
}

Status save(const framework::Paths& app, const Settings& settings) {
  auto guard = SETTINGS_IO.lock_ignoring_poison();
  ORVANE_TRY(auto file, path(app));
  return save_path(file, settings);
}

Status save_or_keep(const framework::Paths& app, const Settings& settings) {
  auto guard = SETTINGS_IO.lock_ignoring_poison();
  ORVANE_TRY(auto file, path(app));
  auto saved = save_path(file, settings);
  if (!saved) kept()[file] = settings;
  return saved;
}

Status hand_over_pending(const fs::path& file) {
  auto guard = SETTINGS_IO.lock_ignoring_poison();
  auto bytes = platform::files::read_stored(file);
  if (!bytes) {
    if (bytes.error().kind == platform::files::ReadError::not_found) return {};
    return fail("Cannot read " + display(file) + ": " + bytes.error().description);
  }
  auto settings = platform::text::valid_utf8(*bytes) ? read(*bytes) : Result<Settings>(fail(std::string()));
  const Pending owed = settings ? pending_of(*settings) : pending_in(*bytes);
  ORVANE_CHECK(pending_revocations::adopt(pending_file(file), owed));
  if (settings && !owed.empty()) strip_pending(file, *settings);
  return {};
}

void clear_local_authority(Settings& settings) {
  settings.local_grants.clear();
  settings.local_services.clear();
  settings.coding_sessions.clear();
  settings.coding_consents.clear();
}

}  // namespace orvane_desktop::settings
