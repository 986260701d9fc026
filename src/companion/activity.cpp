#include "src/companion/activity.hpp"

#include <iostream>

#include "framework/app.hpp"
#include "framework/tray.hpp"
#include "platform/codec.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "src/device/routine_access.hpp"
#include "src/shell/console.hpp"
#include "src/local_work/screen.hpp"
#include "src/settings/settings.hpp"
#include "src/shell/shell_menu.hpp"

namespace orvane_desktop::activity {

namespace json = platform::json;
using platform::Status;

namespace {

constexpr const char* kMainWindow = "main";
constexpr const char* kQuickAskWindow = "quick-ask";
constexpr const char* kComputerPrefix = "Toàn bộ máy tính · ";
constexpr const char* kNewConversation = "cuộc trò chuyện mới";
constexpr std::size_t kConversationShown = 8;

bool is_uuid(std::string_view text) { return platform::codec::parse_uuid(text).has_value(); }

bool acceptable_entry(const Entry& e) {
  return e.title.size() <= kMaxTitleBytes && e.path.size() <= kMaxPathBytes && console::is_console_path(e.path);
}

std::optional<std::string> optional_text(const json::Value& v) {
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

std::optional<std::string> server_origin(const framework::Paths& paths) {
  auto s = settings::current(paths);
  if (!s.server_url) return std::nullopt;
  return s.server_url->origin();
}

platform::Result<std::shared_ptr<Activity>> activity_of(framework::App& app) {
  auto state = app.state<Activity>();
  if (!state) return platform::fail("The activity menu is not ready.");
  return state;
}

std::string who(const computer_access::Consent& c) {
  if (c.agent_id) return label(c.agent_name ? *c.agent_name : *c.agent_id);
  if (c.conversation_id) return std::string(platform::text::cut_scalars(*c.conversation_id, kConversationShown));
  return kNewConversation;
}

}  // namespace

// ---- Reading ----

json::Ordered Entry::to_json() const {
  json::Ordered out;
  out["id"] = id;
  out["title"] = title;
  out["path"] = path;
  out["stop_conversation"] = stop_conversation ? json::Ordered(*stop_conversation) : json::Ordered();
  out["question"] = question;
  return out;
}

platform::Result<Entry> read_entry(const json::Node& node) {
  ORVANE_TRY(auto rec, node.record({"id", "title", "path", "stop_conversation", "question"}, json::Unknown::skip,
                                   json::Positional::yes));
  Entry e;
  ORVANE_TRY(auto id, rec.require("id"));
  ORVANE_TRY(e.id, id.string());
  ORVANE_TRY(auto title, rec.require("title"));
  ORVANE_TRY(e.title, title.string());
  ORVANE_TRY(auto path, rec.require("path"));
  ORVANE_TRY(e.path, path.string());
  if (auto stop = rec.get("stop_conversation"); stop && !stop->is_null()) {
    ORVANE_TRY(auto text, stop->string());
    e.stop_conversation = std::move(text);
  }
  if (auto question = rec.get("question")) {
    ORVANE_TRY(e.question, question->boolean());
  }
  return e;
}

platform::Result<json::Value> read_entries(const json::Node& node) {
  ORVANE_TRY(auto elements, node.array());
  auto out = json::Value::array();
  for (const auto& element : elements) {
    ORVANE_TRY(auto e, read_entry(element));
    out.push_back(json::Value{{"id", e.id},
                              {"title", e.title},
                              {"path", e.path},
                              {"stop_conversation", e.stop_conversation ? json::Value(*e.stop_conversation) : json::Value()},
                              {"question", e.question}});
  }
  return out;
}

std::vector<Entry> entries_from(const json::Value& written) {
  std::vector<Entry> out;
  if (!written.is_array()) return out;
  for (const auto& v : written) {
    Entry e;
    e.id = v.value("id", "");
    e.title = v.value("title", "");
    e.path = v.value("path", "");
    if (v.contains("stop_conversation")) e.stop_conversation = optional_text(v["stop_conversation"]);
    e.question = v.value("question", false);
    out.push_back(std::move(e));
  }
  return out;
}

// ---- The page command ----

Status check(const Report& report, const std::optional<std::string>& server_origin, std::string_view window) {
  if (report.entries.size() > kMaxEntries) return platform::fail("Too many activity entries.");
  for (const auto& e : report.entries) {
    if (!is_uuid(e.id)) return platform::fail("Invalid activity id.");
    if (!acceptable_entry(e)) return platform::fail("Invalid activity entry.");
    if (e.stop_conversation && !is_uuid(*e.stop_conversation)) return platform::fail("Invalid conversation id.");
  }
  if (report.conversation_id && !is_uuid(*report.conversation_id)) return platform::fail("Invalid conversation id.");
  if (report.origin != server_origin) return platform::fail("Activity belongs to another server.");
  if ((report.account_id && !is_uuid(*report.account_id)) ||
      (report.organization_id && !is_uuid(*report.organization_id)))
    return platform::fail("Invalid account context.");
  if (window != kMainWindow && window != kQuickAskWindow) return platform::fail("This window cannot publish activity.");
  return platform::ok();
}

platform::Result<std::vector<Entry>> store(Activity& activity, const std::string& window, const Report& report) {
  {
    ORVANE_TRY(auto conversations, activity.conversation_by_window.lock());
    (*conversations)[window] = report.conversation_id;
  }
  ORVANE_TRY(auto by_window, activity.entries_by_window.lock());
  std::vector<Entry> previous;
  if (auto it = by_window->find(window); it != by_window->end()) previous = std::move(it->second);
  std::vector<Entry> fresh;
  for (const auto& e : report.entries) {
    if (!e.question) continue;
    bool asked_before = std::any_of(previous.begin(), previous.end(),
                                    [&](const Entry& p) { return p.question && p.id == e.id; });
    if (!asked_before) fresh.push_back(e);
  }
  (*by_window)[window] = report.entries;
  return fresh;
}

Status publish(Activity& activity, const CommandSides& sides, const std::string& window, const Report& report) {
  ORVANE_CHECK(check(report, sides.server_origin, window));
  ORVANE_TRY(auto questions, store(activity, window, report));
  if (report.account_id && report.organization_id) {
    for (const auto& q : questions) {
      json::Ordered payload = json::Ordered::object();
      payload["account"] = *report.account_id;
      payload["organization"] = *report.organization_id;
      payload["title"] = q.title;
      payload["path"] = q.path;
      ORVANE_CHECK(sides.emit_to(kMainWindow, kQuestionEvent, payload));
    }
  }
  return sides.refresh();
}

Status desktop_activity(framework::App& app, const std::string& window, const Report& report) {
  ORVANE_TRY(auto state, activity_of(app));
  CommandSides sides;
  sides.server_origin = server_origin(app.paths());
  sides.emit_to = [&app](const std::string& label, const std::string& event, const json::Ordered& payload) {
    return app.emit_to(label, event, payload);
  };
  sides.refresh = [&app] { return refresh(app); };
  return publish(*state, sides, window, report);
}

// ---- What the submenu shows ----

std::vector<Entry> entries(Activity& activity) {
  std::map<std::string, Entry> merged;
  {
    // Reading only: a list left half-written by a failed holder is still shown.
    auto by_window = activity.entries_by_window.lock_ignoring_poison();
    for (const auto& [window, list] : *by_window) {
      for (const auto& e : list) {
        auto [it, inserted] = merged.try_emplace(e.id, e);
        if (!inserted && e.stop_conversation) it->second.stop_conversation = e.stop_conversation;
      }
    }
  }
  std::vector<Entry> out;
  for (auto& [id, e] : merged) {
    if (out.size() == kMaxEntries) break;
    out.push_back(std::move(e));
  }
  return out;
}

std::string label(std::string_view text) {
  std::string out;
  std::size_t kept = 0;
  std::size_t i = 0;
  while (i < text.size() && kept < kLabelCharacters) {
    std::size_t start = i;
    char32_t c = platform::text::next_scalar(text, i);
    if (platform::text::is_control(c)) continue;
    out.append(text.substr(start, i - start));
    ++kept;
  }
  return out;
}

tray::Entry menu_of(const std::vector<Entry>& entries, const std::vector<computer_access::Consent>& consents,
                    const std::vector<local_work::Grant>& grants, bool screen_allowed) {
  std::vector<tray::Entry> children;
  children.push_back(tray::item(kReadinessId, "Mức sẵn sàng của ứng dụng…"));
  children.push_back(tray::item(kScreenId, "Lấy lại quyền điều khiển màn hình", screen_allowed));
  for (const auto& e : entries) {
    children.push_back(tray::submenu(label(e.title), {tray::item(kOpenPrefix + e.id, "Mở"),
                                                      tray::item(kStopPrefix + e.id, "Dừng",
                                                                 e.stop_conversation.has_value())}));
  }
  for (const auto& c : consents) {
    children.push_back(tray::submenu(kComputerPrefix + who(c), {tray::item(kRevokePrefix + c.id, "Thu hồi quyền truy cập")}));
  }
  for (std::size_t i = 0; i < grants.size() && i < kShownFolders; ++i) {
    children.push_back(tray::submenu(label(grants[i].path),
                                     {tray::item(kFolderPrefix + grants[i].path, "Thu hồi quyền truy cập thư mục")}));
  }
  return tray::submenu(kMenuLabel, std::move(children));
}

platform::Result<std::string> signature(const std::vector<Entry>& entries,
                                        const std::vector<computer_access::Consent>& consents,
                                        const std::vector<local_work::Grant>& grants, bool screen_allowed) {
  try {
    json::Ordered shown = json::Ordered::array();
    json::Ordered list = json::Ordered::array();
    for (const auto& e : entries) list.push_back(e.to_json());
    shown.push_back(std::move(list));
    list = json::Ordered::array();
    for (const auto& c : consents) list.push_back(c.to_json());
    shown.push_back(std::move(list));
    list = json::Ordered::array();
    for (const auto& g : grants) list.push_back(local_work::to_json(g));
    shown.push_back(std::move(list));
    shown.push_back(screen_allowed);
    return json::dump(shown);
  } catch (const std::exception& e) {
    return platform::fail(e.what());
  }
}

namespace {

std::vector<computer_access::Consent> shown_consents(framework::App& app) {
  auto consents = computer_access::active(app.paths());
  if (consents) return std::move(*consents);
  std::cerr << "activity consents: " << consents.error() << '\n';
  return {};
}

bool screen_allowed(framework::App& app) {
  auto state = app.state<screen::ScreenState>();
  return state && screen::allowed(*state);
}

}  // namespace

tray::Entry menu(framework::App& app) {
  std::vector<Entry> listed;
  if (auto state = app.state<Activity>()) listed = entries(*state);
  auto grants = settings::current(app.paths()).local_grants;
  if (grants.size() > kShownFolders) grants.resize(kShownFolders);
  return menu_of(listed, shown_consents(app), grants, screen_allowed(app));
}

// ---- Refresh ----

Status refresh_with(Activity& activity, const RefreshSides& sides) {
  auto listed = entries(activity);
  ORVANE_TRY(auto consents, sides.consents());
  auto grants = sides.grants();
  bool allowed = sides.screen_allowed();
  ORVANE_TRY(auto shown, signature(listed, consents, grants, allowed));
  // Held to the end: concurrent refreshes rebuild one at a time.
  ORVANE_TRY(auto stored, activity.menu_signature.lock());
  if (*stored == shown) return platform::ok();
  if (!sides.tray_exists()) {
    *stored = std::move(shown);
    return platform::ok();
  }
  ORVANE_CHECK(sides.rebuild());
  *stored = std::move(shown);
  return platform::ok();
}

Status refresh(framework::App& app) {
  // Nothing was ever reported where the state is not registered.
  auto state = app.state<Activity>();
  if (!state) return platform::ok();
  RefreshSides sides;
  sides.consents = [&app] { return computer_access::active(app.paths()); };
  sides.grants = [&app] { return settings::current(app.paths()).local_grants; };
  sides.screen_allowed = [&app] { return screen_allowed(app); };
  sides.tray_exists = [] { return framework::Tray::find(tray::kTrayId).has_value(); };
  sides.rebuild = [&app]() -> Status {
    auto icon = framework::Tray::find(tray::kTrayId);
    if (!icon) return platform::ok();
    auto shell = app.state<shell_menu::ShellMenu>();
    if (!shell) return platform::fail("The tray menu is not installed.");
    ORVANE_TRY(auto built, shell->tray(app));
    return icon->set_menu(built);
  };
  return refresh_with(*state, sides);
}

// ---- The submenu's items ----

namespace {
// {"kind": kind, key: what}, in that order.
json::Ordered access_changed(const char* kind, const char* key, const std::string& what) {
  json::Ordered out = json::Ordered::object();
  out["kind"] = kind;
  out[key] = what;
  return out;
}
}  // namespace

Status handle_with(Activity& activity, const HandleSides& sides, std::string_view id) {
  if (id == kReadinessId) return sides.open_in_console_at(kReadinessPath);
  if (id == kScreenId) {
    sides.stop_screen();
    return sides.refresh();
  }
  if (id.starts_with(kRevokePrefix)) {
    std::string consent(id.substr(std::string_view(kRevokePrefix).size()));
    ORVANE_CHECK(sides.revoke_computer(consent));
    ORVANE_CHECK(sides.emit(kAccessEvent, access_changed("computer", "id", consent)));
    return sides.refresh();
  }
  if (id.starts_with(kFolderPrefix)) {
    std::string folder(id.substr(std::string_view(kFolderPrefix).size()));
    ORVANE_CHECK(sides.revoke_folder(folder));
    ORVANE_CHECK(sides.emit(kAccessEvent, access_changed("folder", "path", folder)));
    return sides.refresh();
  }
  // Opening a page and asking for a stop change nothing the submenu shows: no refresh.
  for (const auto& e : entries(activity)) {
    if (id == kOpenPrefix + e.id) return sides.open_in_console_at(e.path);
    if (id == kStopPrefix + e.id && e.stop_conversation) return sides.emit(kStopEvent, json::Ordered(*e.stop_conversation));
  }
  return platform::ok();
}

Status handle(framework::App& app, std::string_view id, std::function<void(const std::string&)> late_failure) {
  // A folder's revocation prunes the routine grants, whose store is verified through the
  // credential store, which the main thread never waits for: it runs on the blocking pool and
  // says how it went through `late_failure`.
  if (id.starts_with(kFolderPrefix) && platform::main_thread::is_current()) {
    platform::runtime::post_blocking([&app, id = std::string(id), late_failure] {
      auto done = handle(app, id, late_failure);
      if (!done && late_failure) late_failure(done.error());
    });
    return platform::ok();
  }
  ORVANE_TRY(auto state, activity_of(app));
  HandleSides sides;
  // Told at once when the outcome is known at once, else through `late_failure`.
  sides.open_in_console_at = [&app, late_failure](const std::string& path) -> Status {
    auto outcome = std::make_shared<std::optional<Status>>();
    auto waiting = std::make_shared<bool>(true);
    console::open_in_console_at(app, path, [outcome, waiting, late_failure](Status done) {
      if (*waiting) {
        *outcome = std::move(done);
      } else if (!done && late_failure) {
        late_failure(done.error());
      }
    });
    *waiting = false;
    return *outcome ? **outcome : platform::ok();
  };
  sides.stop_screen = [&app] {
    if (auto screen = app.state<screen::ScreenState>()) screen::stop(*screen);
  };
  sides.revoke_computer = [&app](const std::string& consent) -> Status {
    auto access = app.state<computer_access::Access>();
    if (!access) return platform::fail("The whole-computer consents are not ready.");
    return computer_access::local_revoke_computer(*access, app.paths(), consent);
  };
  sides.revoke_folder = [&app](const std::string& folder) -> Status {
    auto routines = app.state<routine_access::Access>();
    const local_work::RevokeRoutines revoke_routines = [&app, routines](const std::string& path) -> Status {
      if (!routines) return platform::fail(std::string(routine_access::kStoreUnavailable));
      return routine_access::revoke_folder(*routines, app.paths(), path);
    };
    ORVANE_TRY(auto kept, local_work::local_revoke(app.paths(), folder, revoke_routines));
    (void)kept;
    return platform::ok();
  };
  sides.emit = [&app](const std::string& event, const json::Ordered& payload) -> Status {
    return app.emit(event, payload);
  };
  sides.refresh = [&app] { return platform::main_thread::call([&app] { return refresh(app); }); };
  return handle_with(*state, sides, id);
}

// ---- Windows ----

Status remove_source_with(Activity& activity, const std::string& window, const std::function<Status()>& refresh) {
  {
    ORVANE_TRY(auto by_window, activity.entries_by_window.lock());
    by_window->erase(window);
  }
  {
    ORVANE_TRY(auto conversations, activity.conversation_by_window.lock());
    conversations->erase(window);
  }
  return refresh();
}

Status remove_source(framework::App& app, const std::string& window) {
  auto state = app.state<Activity>();
  if (!state) return platform::ok();
  return remove_source_with(*state, window, [&app] { return refresh(app); });
}

std::optional<std::string> conversation_by_window(Activity& activity, const std::string& window) {
  auto conversations = activity.conversation_by_window.lock();
  if (!conversations) return std::nullopt;
  auto it = (*conversations)->find(window);
  if (it == (*conversations)->end()) return std::nullopt;
  return it->second;
}

}  // namespace orvane_desktop::activity
