// The command surface's table: every command's name, thread, injected parameters and page
// arguments, and the rejection texts for missing and ill-typed arguments.

#include "src/commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "src/coding/coding_runtime.hpp"
#include "src/shell/console.hpp"
#include "src/local_work/context.hpp"
#include "src/device/device.hpp"
#include "src/local_work/dropped.hpp"
#include "src/local_stack/docker_install.hpp"
#include "src/local_stack/runtime_installer.hpp"
#include "src/settings/settings.hpp"
#include "shell_core/sign_in.hpp"
#include "support/fake_docker.hpp"

namespace {

using namespace orvane_desktop;
using commands::Answer;
using commands::Json;
using commands::Mode;

// The manifest's list of the 75 commands, in byte order.
const std::vector<std::string> kManifest = {
    "acted_on_page", "change_server", "connect", "desktop_activity", "desktop_is_focused", "desktop_readiness",
    "desktop_request_permission", "desktop_retry_screenshot", "desktop_state", "device_link",
    "device_status", "device_unlink", "download_docker", "finish_onboarding", "glimmet_menu",
    "hide_quick_ask", "local_agent_options", "local_agent_prepare", "local_agent_sign_in",
    "local_agent_sign_out", "local_agents", "local_allow_computer", "local_file", "local_files",
    "local_grants", "local_instances", "local_pick_folder", "local_remove_service", "local_revoke",
    "local_revoke_computer", "local_save_service", "local_services", "local_skills",
    "local_status", "native_browser_input", "native_browser_view", "notify", "oauth_verifier",
    "onboarding_permissions", "onboarding_state", "open_accessibility_settings", "open_chat",
    "open_consent", "open_docker", "open_docker_download", "open_in_console", "page_error",
    "pin_agent", "quick_ask_pinned", "request_onboarding_permission", "resize_glimmet",
    "resize_quick_ask", "resume_local", "routine_allow", "routine_choose_folder",
    "routine_grants", "routine_revoke", "save_glimmet_position", "server_url", "set_appearance",
    "set_badge", "set_glimmet", "set_onboarding_language", "set_quick_ask_picker_open",
    "set_quick_ask_pinned", "set_shortcut", "set_up_local", "set_window_preferences",
    "show_console", "startup_notice", "take_context_files", "take_shared", "unpin_agent",
    "update_local", "use_local"};

const std::set<std::string> kTasks = {
    "connect", "desktop_readiness", "desktop_request_permission", "device_link", "device_status", "device_unlink",
    "download_docker", "local_agent_options", "local_agent_prepare", "local_agent_sign_in",
    "local_agent_sign_out", "local_agents", "local_allow_computer", "local_file", "local_files",
    "local_grants", "local_instances", "local_pick_folder", "local_revoke", "local_save_service", "local_skills", "local_status",
    "native_browser_view", "open_docker", "request_onboarding_permission", "resume_local",
    "routine_allow", "routine_choose_folder", "routine_grants", "routine_revoke", "set_up_local", "update_local",
    "use_local"};
// Tasks that save the settings or a consent store: one at a time, in the order they came.
const std::set<std::string> kInTurn = {
    "finish_onboarding", "local_remove_service", "local_revoke_computer", "pin_agent", "resize_glimmet",
    "save_glimmet_position", "set_appearance", "set_glimmet", "set_onboarding_language", "set_shortcut",
    "set_window_preferences", "unpin_agent"};

const std::set<std::string> kWithoutApp = {
    "acted_on_page", "page_error", "startup_notice", "hide_quick_ask", "quick_ask_pinned", "resize_quick_ask",
    "set_quick_ask_picker_open", "set_quick_ask_pinned", "local_skills", "local_status",
    "onboarding_permissions"};
const std::set<std::string> kWithWindow = {
    "glimmet_menu", "acted_on_page", "page_error", "hide_quick_ask", "quick_ask_pinned", "resize_quick_ask",
    "set_quick_ask_picker_open", "set_quick_ask_pinned", "connect", "resume_local", "set_up_local",
    "use_local"};
const std::set<std::string> kWithWebview = {"desktop_activity", "native_browser_input", "native_browser_view"};

// The answers that say what a build setting left out of this build: the container runtime's
// download and its page, and the coding runtime's checked download.
const std::set<std::string_view> kBuildSettingSentences = {
    runtime_installer::kNotOffered, docker_install::kNoDownloadPage, coding_runtime::kNoDownload};

// Kinds of page arguments: a value that reads, and the reader's words for `true`.
struct Kind {
  Json valid;
  std::string bad_reason;
  Json bad = true;
};
const std::string kUuid = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
const Kind kText{"a", "invalid type: boolean `true`, expected a string"};
const Kind kNumber{1.5, "invalid type: boolean `true`, expected a number"};
const Kind kU32{0, "invalid type: boolean `true`, expected an unsigned integer"};
const Kind kBool{true, "invalid type: string \"x\", expected a boolean", "x"};
const Kind kUuidKind{kUuid, "invalid type: boolean `true`, expected a string"};
const Kind kMap{Json::object(), "invalid type: boolean `true`, expected a map"};
const Kind kList{Json::array(), "invalid type: boolean `true`, expected a sequence"};
const Kind kWindowView{Json::object({{"keep_running", true}, {"badge", true}, {"launch_at_login", false}}),
                       "invalid type: boolean `true`, expected a map or a sequence"};
const Kind kRecordOrList{Json::object({{"x", 1}, {"y", 2}, {"width", 3}, {"height", 4}}),
                         "invalid type: boolean `true`, expected a map or a sequence"};
Kind variant(Json valid) {
  return Kind{std::move(valid), "invalid type: boolean `true`, expected a variant name"};
}

struct Arg {
  std::string key;
  Kind kind;
  bool optional = false;
};

// Every command's page arguments in order.
std::map<std::string, std::vector<Arg>> page_arguments() {
  // The form's answers; the address fails the set-up's own check, so nothing would be set up.
  Kind owner{Json::object({{"email", "not an address"}, {"password", "p"}, {"organization", "o"}, {"provider", "x"}}),
             "invalid type: boolean `true`, expected a map or a sequence"};
  Kind notice{Json::object({{"kind", "inbox"}, {"title", "t"}, {"body", "b"}, {"path", "/"}}),
              "invalid type: boolean `true`, expected internally tagged enum Notice"};
  Kind request{Json::object({{"name", "n"},
                             {"root", "/tmp"},
                             {"device_id", kUuid},
                             {"user_id", kUuid},
                             {"routine_id", nullptr},
                             {"operations", {{"read", true}, {"write", false}, {"execute", false}}},
                             {"organization_id", kUuid}}),
               "invalid type: boolean `true`, expected a map or a sequence"};
  Kind entries{Json::array({Json::object({{"id", kUuid}, {"title", "t"}, {"path", "/chat"}})}),
               "invalid type: boolean `true`, expected a sequence"};
  return {
      {"connect", {{"url", Kind{"http://127.0.0.1:1", kText.bad_reason}}}},
      {"desktop_activity",
       {{"entries", entries},
        {"conversationId", kText, true},
        {"accountId", kText, true},
        {"organizationId", kText, true},
        {"origin", kText, true}}},
      {"desktop_request_permission", {{"permission", variant("microphone")}}},
      {"device_link", {{"code", kText}}},
      {"local_agent_options", {{"id", variant("codex")}}},
      {"local_agent_prepare", {{"id", variant("claude_code")}}},
      {"local_agent_sign_in", {{"id", variant("codex")}}},
      {"local_agent_sign_out", {{"id", variant("codex")}}},
      {"local_allow_computer",
       {{"conversationId", kText, true}, {"agentId", kText, true}, {"agentName", kText, true}}},
      {"local_file", {{"root", kText}, {"path", kText}}},
      {"local_files", {{"root", kText}}},
      {"local_pick_folder", {{"mode", variant("read_only")}}},
      {"local_remove_service", {{"id", kText}}},
      {"local_revoke", {{"path", kText}}},
      {"local_revoke_computer", {{"id", kText}}},
      {"local_save_service",
       {{"service", Kind{Json::object({{"id", "s"}, {"name", "n"}, {"kind", "model"},
                                       {"endpoint", "http://127.0.0.1:11434"}, {"model", "m"}}),
                         kRecordOrList.bad_reason}}}},
      {"local_skills", {{"sources", Kind{Json::array({"agents", "codex"}), kList.bad_reason}}}},
      {"native_browser_view",
       {{"id", kText},
        {"action", kText},
        {"bounds", kRecordOrList, true},
        {"url", kText, true},
        {"mount", kText, true}}},
      {"notify", {{"notice", notice}}},
      {"oauth_verifier", {{"code", kText}}},
      {"open_consent", {{"url", kText}}},
      {"open_in_console", {{"path", kText}}},
      {"page_error", {{"message", kText}}},
      {"pin_agent", {{"agent", Kind{Json::object({{"id", "a"}, {"name", "A"}}), kRecordOrList.bad_reason}}}},
      {"request_onboarding_permission", {{"permission", variant("accessibility")}}},
      {"resize_glimmet", {{"size", kNumber}}},
      {"resize_quick_ask", {{"height", kNumber}}},
      {"routine_allow", {{"request", request}}},
      {"routine_grants", {{"organizationId", kUuidKind}, {"userId", kUuidKind}}},
      {"routine_revoke", {{"id", kUuidKind}, {"organizationId", kUuidKind}, {"userId", kUuidKind}}},
      {"save_glimmet_position", {{"x", kNumber}, {"y", kNumber}}},
      {"set_appearance",
       {{"appearance", Kind{Json::object({{"look", "glass"}, {"mode", "dark"}}), kRecordOrList.bad_reason}}}},
      {"set_badge", {{"count", kU32}}},
      {"set_glimmet", {{"glimmet", Kind{Json::object(), kRecordOrList.bad_reason}}}},
      {"set_onboarding_language", {{"language", kText}}},
      {"set_quick_ask_picker_open", {{"open", kBool}}},
      {"set_quick_ask_pinned", {{"pinned", kBool}}},
      {"set_shortcut", {{"action", variant("quick_ask")}, {"accelerator", kText, true}}},
      {"set_up_local", {{"owner", owner}}},
      {"set_window_preferences", {{"preferences", kWindowView}}},
      {"unpin_agent", {{"id", kText}}},
      {"update_local", {{"instanceId", kText}}},
      {"use_local", {{"instanceId", kText, true}}},
  };
}

bool has(const std::vector<commands::Injected>& list, commands::Injected i) {
  return std::find(list.begin(), list.end(), i) != list.end();
}

// Each test gets its own configuration and data folders.
struct Home {
  std::filesystem::path dir;
  Home() {
    dir = std::filesystem::temp_directory_path() /
          ("commands-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(dir);
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
  }
  ~Home() { std::filesystem::remove_all(dir); }
  static int& counter() {
    static int n = 0;
    return n;
  }
};

struct Fixture : ::testing::Test {
  Home home;
  commands::Services services;
  commands::Caller caller{"main", "main", true};
  Fixture() {
    services.startup_notice = std::make_shared<console::StartupNotice>();
    services.device = std::make_shared<device::Device>();
    services.captured_files = std::make_shared<context::CapturedFiles>();
    services.dropped = std::make_shared<dropped::Dropped>();
    services.blocking = [](std::function<void()>) {};
    // Every question a command asks is declined here.
    services.confirm = [](const std::string&, const std::string&, const std::string&,
                          std::function<void(bool)> answer) { answer(false); };
    services.choose_folder = [](const std::string&, std::function<void(std::optional<std::string>)> done) {
      done(std::nullopt);
    };
    // The coding commands find no runtime here and download none.
    coding_runtime::configure(coding_runtime::Source{});
  }
  ~Fixture() override { coding_runtime::configure(coding_runtime::default_source()); }
  commands::Reply call(const std::string& name, Json payload = Json::object()) {
    return call_as(name, std::move(payload), caller);
  }
  commands::Reply call_as(const std::string& name, Json payload, const commands::Caller& who) {
    std::optional<commands::Reply> reply;
    bool handled = commands::handle(
        services, {name, commands::Payload::of(std::move(payload)), who,
                   [&](commands::Reply r) { reply = std::move(r); }});
    EXPECT_TRUE(handled) << name;
    EXPECT_TRUE(reply.has_value()) << name;
    return reply.value_or(commands::Reply::failure("no reply"));
  }
};

std::string missing(const std::string& name, const std::string& key) {
  return "invalid args `" + key + "` for command `" + name + "`: command " + name +
         " missing required key " + key;
}

TEST(CommandTable, NamesModesAndInjectedParameters) {
  const auto& table = commands::table();
  ASSERT_EQ(table.size(), 75u);
  std::vector<std::string> names;
  int main_count = 0;
  for (const auto& c : table) {
    names.emplace_back(c.name);
    bool task = c.mode == Mode::task;
    main_count += c.mode == Mode::main ? 1 : 0;
    EXPECT_EQ(task, kTasks.count(std::string(c.name)) == 1) << c.name;
    EXPECT_EQ(c.mode == Mode::in_turn, kInTurn.count(std::string(c.name)) == 1) << c.name;
    EXPECT_EQ(has(c.injected, commands::Injected::app), kWithoutApp.count(std::string(c.name)) == 0)
        << c.name;
    EXPECT_EQ(has(c.injected, commands::Injected::window), kWithWindow.count(std::string(c.name)) == 1)
        << c.name;
    EXPECT_EQ(has(c.injected, commands::Injected::webview),
              kWithWebview.count(std::string(c.name)) == 1)
        << c.name;
    EXPECT_EQ(has(c.injected, commands::Injected::startup_notice), c.name == "startup_notice");
    // The application handle comes first wherever it is injected.
    if (has(c.injected, commands::Injected::app)) {
      EXPECT_EQ(c.injected.front(), commands::Injected::app);
    }
    EXPECT_TRUE(c.run) << c.name;
  }
  EXPECT_EQ(names, kManifest);
  // local_skills reads skill folders, and device_status, routine_grants and routine_revoke the
  // credential store, so they run off the main thread as tasks; the commands that save the
  // settings or the consents flush to the disk, so they too run off it, in turn.
  EXPECT_EQ(main_count, 30);
}

TEST(CommandTable, PageArgumentsInOrder) {
  auto expected = page_arguments();
  for (const auto& c : commands::table()) {
    std::vector<std::pair<std::string, bool>> got, want;
    for (const auto& p : c.params) got.emplace_back(p.key, p.optional);
    for (const auto& a : expected[std::string(c.name)]) want.emplace_back(a.key, a.optional);
    EXPECT_EQ(got, want) << c.name;
  }
}

TEST(CommandTable, NamesMatchExactly) {
  for (const char* name : {"Notify", "notify ", "notif", "", "NOTIFY", "notify_", "set-badge"}) {
    commands::Services services;
    bool answered = false;
    EXPECT_FALSE(commands::handle(services, {name, commands::Payload::of(Json::object()),
                                             {"main", "main", true},
                                             [&](commands::Reply) { answered = true; }}))
        << name;
    EXPECT_FALSE(answered);
  }
  EXPECT_EQ(commands::not_found("notif"), "Command notif not found");
}

// Every required argument, when missing, is reported by key; every argument, when of the wrong
// JSON type, is reported with the reader's words; null counts as missing only where optional.
TEST_F(Fixture, EveryCommandRejectsMissingAndIllTypedArguments) {
  auto args = page_arguments();
  for (const auto& c : commands::table()) {
    std::string name(c.name);
    const auto& list = args[name];
    Json valid = Json::object();
    for (const auto& a : list) valid[a.key] = a.kind.valid;
    auto who = caller;
    if (name.find("quick_ask") != std::string::npos) who.window = "quick-ask";
    for (std::size_t i = 0; i < list.size(); ++i) {
      const auto& a = list[i];
      Json without = valid;
      without.erase(a.key);
      Json with_null = valid;
      with_null[a.key] = nullptr;
      Json ill = valid;
      ill[a.key] = a.kind.bad;
      auto bad = call_as(name, ill, who);
      EXPECT_FALSE(bad.ok) << name << " " << a.key;
      EXPECT_EQ(bad.value, Json("invalid args `" + a.key + "` for command `" + name +
                                "`: " + a.kind.bad_reason))
          << name;
      if (a.optional) {
        for (const auto& payload : {without, with_null}) {
          auto r = call_as(name, payload, who);
          EXPECT_FALSE(!r.ok && r.value.get<std::string>().starts_with("invalid args"))
              << name << " " << a.key << ": " << r.value;
        }
      } else {
        auto r = call_as(name, without, who);
        EXPECT_EQ(r.value, Json(missing(name, a.key))) << name;
        auto n = call_as(name, with_null, who);
        EXPECT_FALSE(n.ok);
        EXPECT_TRUE(n.value.get<std::string>().starts_with("invalid args `" + a.key + "` for command `" +
                                                           name + "`: invalid type: null, expected "))
            << n.value;
      }
    }
    // With every argument well formed, the command runs; even without the application's windows
    // no answer says that a feature is missing from this build, in any case of its words: only
    // what a build setting leaves out may be.
    auto r = call_as(name, valid, who);
    if (!r.ok) {
      const std::string said = r.value.get<std::string>();
      EXPECT_FALSE(said.starts_with("invalid args")) << name << ": " << said;
      if (!kBuildSettingSentences.contains(said)) {
        std::string lower = said;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        EXPECT_EQ(lower.find("this build"), std::string::npos) << name << ": " << said;
        EXPECT_EQ(lower.find("not available"), std::string::npos) << name << ": " << said;
      }
    }
    // Raw bytes name the first page argument.
    if (!list.empty()) {
      std::optional<commands::Reply> reply;
      commands::handle(services, {name, commands::Payload::raw(), who,
                                  [&](commands::Reply x) { reply = std::move(x); }});
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->value, Json("invalid args `" + list[0].key + "` for command `" + name +
                                   "`: command " + name + " expected a value for key " +
                                   list[0].key + " but the IPC call used a bytes payload"));
    }
  }
}

// The console's skill listing: every requested source in its order, shadowed skills included.
TEST_F(Fixture, LocalSkillsListsTheRequestedRoots) {
  auto skill = [&](const std::string& source, const std::string& folder, const std::string& md) {
    auto dir = home.dir / source / "skills" / folder;
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "SKILL.md") << md;
  };
  skill(".claude", "one", "---\nname: same\ndescription: first\n---\n");
  skill(".claude", "two", "---\nname: same\n---\n");
  skill(".codex", "solo", "no front matter");
  auto r = call("local_skills", {{"sources", {"codex", "claude"}}});
  ASSERT_TRUE(r.ok) << r.value;
  ASSERT_EQ(r.value.size(), 3u);
  // Each listed skill reaches the page with its keys in the record's order.
  std::vector<std::string> keys;
  for (const auto& [key, value] : r.value[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "source", "shadowed_by", "shared_id"}));
  EXPECT_EQ(r.value[0]["name"], "solo");
  EXPECT_EQ(r.value[0]["source"], "codex");
  EXPECT_EQ(r.value[1]["description"], "first");
  EXPECT_EQ(r.value[1]["shadowed_by"], Json());
  EXPECT_EQ(r.value[2]["shadowed_by"], "claude");
  EXPECT_EQ(r.value[2]["shared_id"].get<std::string>().size(), 16u);
  EXPECT_NE(r.value[1]["shared_id"], r.value[2]["shared_id"]);
  EXPECT_EQ(call("local_skills", {{"sources", Json::array()}}).value, Json::array());
}

TEST_F(Fixture, ArgumentEdgeCases) {
  auto count = [&](Json v) { return call("set_badge", {{"count", v}}); };
  EXPECT_EQ(count(-1).value, Json("invalid args `count` for command `set_badge`: invalid value: "
                                  "integer `-1`, expected an unsigned integer"));
  EXPECT_EQ(count(4294967296ull).value,
            Json("invalid args `count` for command `set_badge`: invalid value: integer "
                 "`4294967296`, expected a smaller integer"));
  EXPECT_EQ(count(1.5).value, Json("invalid args `count` for command `set_badge`: invalid type: "
                                   "floating point `1.5`, expected an unsigned integer"));
  EXPECT_TRUE(count(0).ok);
  EXPECT_TRUE(count(4294967295ull).ok);

  // Only the first failing parameter is reported.
  EXPECT_EQ(call("routine_revoke", {{"userId", "nope"}}).value, Json(missing("routine_revoke", "id")));
  EXPECT_EQ(call("routine_grants", {{"organizationId", "nope"}}).value,
            Json("invalid args `organizationId` for command `routine_grants`: invalid value: "
                 "string \"nope\", expected a UUID"));
  EXPECT_EQ(call("update_local").value, Json(missing("update_local", "instanceId")));
  EXPECT_EQ(call("local_pick_folder", {{"mode", "write"}}).value,
            Json("invalid args `mode` for command `local_pick_folder`: unknown variant `write`, "
                 "expected one of `read_only`, `workspace_write`, `full_access`"));
  EXPECT_EQ(call("notify", {{"notice", {{"kind", "inbox"}, {"title", "t"}, {"body", "b"}}}}).value,
            Json("invalid args `notice` for command `notify`: missing field `path`"));
  EXPECT_EQ(call("notify", {{"notice", {{"kind", "toast"}}}}).value,
            Json("invalid args `notice` for command `notify`: unknown variant `toast`, expected one "
                 "of `inbox`, `approval`"));
  EXPECT_EQ(call("local_skills", {{"sources", {"agents", "cursor"}}}).value,
            Json("invalid args `sources` for command `local_skills`: unknown variant `cursor`, "
                 "expected one of `agents`, `claude`, `codex`"));
  EXPECT_EQ(call("desktop_activity", {{"entries", {{{"id", 7}, {"title", "t"}, {"path", "/"}}}}}).value,
            Json("invalid args `entries` for command `desktop_activity`: invalid type: integer `7`, "
                 "expected a string"));

  // Keys no parameter asks for change nothing; a payload that is no object has no keys.
  EXPECT_EQ(call("page_error", {{"message", "m"}, {"foo", 1}}).ok, true);
  EXPECT_EQ(call("page_error", Json::array({"m"})).value, Json(missing("page_error", "message")));
  EXPECT_EQ(call("page_error", nullptr).value, Json(missing("page_error", "message")));
}

TEST_F(Fixture, CallingWindowComesOnlyFromAWindowsOwnWebview) {
  commands::Caller child{"main", "tab-1", false};
  for (const auto& name : kWithWindow) {
    EXPECT_EQ(call_as(name, Json::object(), child).value, Json("current webview is not a WebviewWindow"))
        << name;
  }
  // Commands that take only the webview run for a child webview.
  EXPECT_NE(call_as("native_browser_input", Json::object(), child).value,
            Json("current webview is not a WebviewWindow"));
  EXPECT_TRUE(call_as("device_status", Json::object(), child).ok);
}

TEST_F(Fixture, ConnectChecksTheTextAndTheServer) {
  services.blocking = [](std::function<void()> f) { f(); };
  EXPECT_EQ(call("connect", {{"url", "https://me:pw@s.example"}}).value,
            Json("A server address cannot contain credentials."));
  EXPECT_EQ(call("connect", {{"url", "https://s.example/invitations/pending"}}).value,
            Json("Paste the original invitation link from your teammate."));
  // A closed loopback port: nothing answers.
  auto r = call("connect", {{"url", "http://127.0.0.1:1"}});
  EXPECT_EQ(r.value, Json(console::unreachable_sentence("http://127.0.0.1:1/")));
}

TEST_F(Fixture, SettingsCommandsReadTheSavedFile) {
  EXPECT_EQ(call("server_url").value, Json());
  EXPECT_EQ(call("local_services").value, Json::array());
  auto state = call("onboarding_state");
  ASSERT_TRUE(state.ok);
  EXPECT_EQ(state.value["server_url"], Json());
  EXPECT_EQ(state.value["local_setup_pending"], Json(false));

  settings::Settings s;
  s.server_url = platform::url::parse("https://s.example/team/");
  s.connection_revision = "rev-1";
  ASSERT_TRUE(settings::save(services.paths, s));
  EXPECT_EQ(call("server_url").value, Json("https://s.example/team/"));
  // Answers are compared as the page gets them: keys in the record's order.
  EXPECT_EQ(call("desktop_readiness").value,
            Answer({{"connection_revision", "rev-1"}, {"screen_capture", "unsupported"},
                  {"accessibility", "unsupported"}, {"microphone", "unsupported"},
                  {"notifications", "unsupported"}}));
  EXPECT_EQ(call("onboarding_state").value["server_url"], Json("https://s.example/team/"));

  EXPECT_EQ(call("set_onboarding_language", {{"language", "xx"}}).value, Json("Unsupported language"));
  EXPECT_TRUE(call("set_onboarding_language", {{"language", "pl"}}).ok);
  EXPECT_TRUE(call("finish_onboarding").ok);
  auto after = settings::load_or_quarantine(services.paths).settings;
  EXPECT_EQ(after.onboarding_language, "pl");
  EXPECT_TRUE(after.onboarded);
  EXPECT_EQ(after.server_url->href(), "https://s.example/team/");
}

TEST_F(Fixture, OauthVerifierIsHandedOutOnce) {
  services.sign_in_proof = std::make_shared<shell_core::SignInProof>();
  auto callback = platform::url::parse("https://s.example/auth/callback?code=abc&state=x");
  ASSERT_TRUE(services.sign_in_proof->remember(*callback, "verifier-1"));
  auto other = call("oauth_verifier", {{"code", "zzz"}});
  EXPECT_FALSE(other.ok);
  EXPECT_EQ(call("oauth_verifier", {{"code", "abc"}}).value, Json("verifier-1"));
  auto again = call("oauth_verifier", {{"code", "abc"}});
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.value, other.value);
}

// Without the application the console window is not open, no window has the focus and no
// sign-in waits for a code: the commands that need them say so.
TEST_F(Fixture, WithoutTheApplicationTheAnswersSayWhatIsThere) {
  for (const char* name : {"open_chat", "show_console", "native_browser_input"})
    EXPECT_EQ(call(name).value, Json("The console window is not open.")) << name;
  EXPECT_EQ(call("native_browser_view", {{"id", "tab-1"}, {"action", "show"}}).value,
            Json("The console window is not open."));
  EXPECT_EQ(call("desktop_is_focused").value, Answer({{"focused", false}, {"conversation_id", nullptr}}));
  EXPECT_EQ(call("oauth_verifier", {{"code", "abc"}}).value, Json(shell_core::kNoSignInWaiting));
}

TEST_F(Fixture, StartupNoticeIsGivenOnce) {
  services.startup_notice->replace("Starting your saved workspace.");
  EXPECT_EQ(call("startup_notice").value, Json("Starting your saved workspace."));
  EXPECT_EQ(call("startup_notice").value, Json());
  services.startup_notice->replace("again");
  services.startup_notice->replace(std::nullopt);
  EXPECT_EQ(call("startup_notice").value, Json());
}

TEST_F(Fixture, FixedAnswers) {
  Answer all_false = {{"supported", false}, {"screen_capture", false}, {"accessibility", false},
                      {"microphone", false}};
  EXPECT_EQ(call("onboarding_permissions").value, all_false);
  for (auto p : {"screen_capture", "accessibility", "microphone"}) {
    auto r = call("request_onboarding_permission", {{"permission", p}});
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.value, all_false);
  }
  EXPECT_FALSE(call("request_onboarding_permission", {{"permission", "notifications"}}).ok);
  auto perm = call("desktop_request_permission", {{"permission", "notifications"}});
  EXPECT_EQ(perm.value, Json("Permission setup is managed by your operating system."));
  auto status = call("device_status");
  EXPECT_TRUE(status.ok);
  EXPECT_EQ(status.value, Answer({{"linked", false}, {"connected", false}, {"identity", nullptr}, {"store_locked", false}, {"waiting", nullptr}}));
  EXPECT_EQ(platform::json::dump(device::DeviceStatus{}.to_json()),
            R"({"linked":false,"connected":false,"identity":null,"store_locked":false,"waiting":null})");
  std::vector<std::function<void()>> blocking;
  std::vector<std::string> said;
  services.blocking = [&](std::function<void()> f) { blocking.push_back(std::move(f)); };
  services.say = [&](std::string_view m) -> platform::Status {
    said.emplace_back(m);
    return platform::fail("no glimmet window");
  };
  EXPECT_EQ(call("desktop_retry_screenshot").value, Json());
  ASSERT_EQ(blocking.size(), 1u);  // the step runs off the main thread
  testing::internal::CaptureStderr();
  blocking[0]();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "screenshot: Screenshots are wired up on macOS only so far.\nglimmet: no glimmet window\n");
  EXPECT_EQ(said, std::vector<std::string>{"Screenshots are wired up on macOS only so far."});
}

TEST_F(Fixture, QuickAskFlagsAnswerOnlyThePanel) {
  for (auto name : {"quick_ask_pinned", "set_quick_ask_pinned", "set_quick_ask_picker_open"}) {
    Json args = Json::object();
    if (std::string_view(name) == "set_quick_ask_pinned") args["pinned"] = true;
    if (std::string_view(name) == "set_quick_ask_picker_open") args["open"] = true;
    for (auto label : {"main", "quick-ask-3f2504e0-4f89-41d3-9a0c-0305e82c3301", "quick-ask-nope"}) {
      commands::Caller other{label, label, true};
      EXPECT_EQ(call_as(name, args, other).value, Json("Quick Ask window required")) << name << " from " << label;
    }
    // The panel itself, before its window registered its flags.
    commands::Caller panel{"quick-ask", "quick-ask", true};
    EXPECT_EQ(call_as(name, args, panel).value, Json("Quick Ask panel is unavailable")) << name;
  }
}

TEST_F(Fixture, PageErrorIsOneEscapedLine) {
  commands::Caller glimmet{"glimmet", "glimmet", true};
  testing::internal::CaptureStderr();
  EXPECT_TRUE(call_as("page_error", {{"message", "boom\n\x1b[31mred"}}, glimmet).ok);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("glimmet: boom")) << err;
  EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;

  testing::internal::CaptureStderr();
  call_as("page_error", {{"message", std::string(100000, 'x')}}, glimmet);
  EXPECT_LT(testing::internal::GetCapturedStderr().size(), 4096u);
}

TEST_F(Fixture, AccessibilitySettingsAreAnotherSystemsPane) {
  // Nothing on this platform opens that pane: the opener's refusal is the answer.
  auto reply = call("open_accessibility_settings");
  EXPECT_FALSE(reply.ok);
  EXPECT_TRUE(reply.value.get<std::string>().starts_with("Cannot open x-apple.systempreferences:")) << reply.value;
}

TEST_F(Fixture, DroppedAndCapturedFilesAreTakenOnce) {
  EXPECT_EQ(call("take_shared").value, Json());
  auto dir = std::filesystem::temp_directory_path() / ("ctx-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "note.txt") << "hello";
  (*services.dropped->paths.lock())->assign({dir / "note.txt", dir / "gone.bin"});
  EXPECT_EQ(platform::json::dump(call("take_shared").value),
            R"({"text":"","files":[{"name":"note.txt","mimeType":"application/octet-stream","data":"aGVsbG8="}],)"
            R"("refused":["gone.bin"]})");
  EXPECT_EQ(call("take_shared").value, Json());

  services.captured_files->paths = {dir / "note.txt"};
  EXPECT_EQ(call("take_context_files").value, Answer::array({{{"name", "note.txt"}, {"data", "aGVsbG8="}}}));
  EXPECT_EQ(call("take_context_files").value, Json::array());

  // One byte over 20 MB (a sparse file).
  { std::ofstream(dir / "huge.bin"); }
  std::filesystem::resize_file(dir / "huge.bin", context::kMaxContextFile + 1);
  services.captured_files->paths = {dir / "note.txt", dir / "huge.bin"};
  EXPECT_EQ(call("take_context_files").value, Json("huge.bin is larger than 20 MB."));
  std::filesystem::resize_file(dir / "huge.bin", context::kMaxContextFile);
  services.captured_files->paths = {dir / "huge.bin"};
  EXPECT_TRUE(call("take_context_files").ok);
  std::filesystem::remove_all(dir);
}

TEST_F(Fixture, TasksAnswerAfterTheHandlerReturned) {
  std::vector<std::function<void()>> queued;
  services.spawn = [&](std::function<void()> f) { queued.push_back(std::move(f)); };
  std::optional<commands::Reply> reply;
  EXPECT_TRUE(commands::handle(services, {"update_local", commands::Payload::of(Json::object()),
                                          caller, [&](commands::Reply r) { reply = std::move(r); }}));
  EXPECT_FALSE(reply);  // the arguments are read by the task
  ASSERT_EQ(queued.size(), 1u);
  queued[0]();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->value, Json(missing("update_local", "instanceId")));
  // Main-thread commands never go to the runtime.
  EXPECT_TRUE(commands::handle(services, {"server_url", commands::Payload::of(Json::object()),
                                          caller, [&](commands::Reply r) { reply = std::move(r); }}));
  EXPECT_EQ(queued.size(), 1u);
}

TEST_F(Fixture, TheFolderCommandsProbeBubblewrapOffTheMainThread) {
  // A bubblewrap that notes each time it is probed.
  const auto dir = home.dir / "probed-bwrap";
  std::filesystem::create_directories(dir);
  {
    std::ofstream script(dir / "bwrap");
    script << "#!/bin/sh\necho probed >> \"${0%/*}/probes\"\necho '    --bind-fd FD DEST'\n";
  }
  std::filesystem::permissions(dir / "bwrap", std::filesystem::perms::owner_all);
  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  ::setenv("PATH", dir.c_str(), 1);
  std::vector<std::function<void()>> queued;
  services.spawn = [&](std::function<void()> f) { queued.push_back(std::move(f)); };
  for (Json payload : {Json::object(), Json{{"path", "/not/granted"}}}) {
    const std::string name = payload.empty() ? "local_grants" : "local_revoke";
    std::optional<commands::Reply> reply;
    EXPECT_TRUE(commands::handle(services, {name, commands::Payload::of(payload), caller,
                                            [&](commands::Reply r) { reply = std::move(r); }}));
    // Nothing ran on the calling (main) thread: no answer yet, bubblewrap not started.
    EXPECT_FALSE(reply) << name;
    EXPECT_FALSE(std::filesystem::exists(dir / "probes")) << name;
    ASSERT_EQ(queued.size(), 1u) << name;
    queued.front()();
    queued.clear();
    ASSERT_TRUE(reply) << name;
    EXPECT_TRUE(reply->ok) << name << ": " << reply->value.dump();
    EXPECT_EQ(reply->value["modes"], Json({"read_only", "workspace_write", "full_access"})) << name;
    EXPECT_TRUE(std::filesystem::exists(dir / "probes")) << name;
    std::filesystem::remove(dir / "probes");
  }
  ::setenv("PATH", saved.c_str(), 1);
}

}  // namespace

// The container runtime's three commands answer from their own module, not the "not available"
// sentence: the build names no download, so nothing is downloaded; the engine starts through the
// fake docker.
TEST_F(Fixture, TheContainerRuntimeCommandsAreWired) {
  namespace ri = runtime_installer;
  namespace di = docker_install;
  std::ofstream(home.dir / "os-release") << "ID=debian\nVERSION_CODENAME=bookworm\n";
  std::ofstream(home.dir / "kvm") << "";
  ri::Config config;
  config.system.os_release = home.dir / "os-release";
  config.system.kvm = home.dir / "kvm";
  ri::configure(config);
  di::Settings settings;
  settings.desktop_runtime = home.dir / "opt" / "docker-desktop";
  di::configure(settings);
  test_support::FakeDocker docker(home.dir / "fake");
  docker.export_env();
  std::vector<std::function<void()>> queued;
  services.spawn = [&](std::function<void()> f) { queued.push_back(std::move(f)); };

  for (const std::string name : {"download_docker", "open_docker"}) {
    std::optional<commands::Reply> reply;
    EXPECT_TRUE(commands::handle(services, {name, commands::Payload::of(Json::object()), caller,
                                            [&](commands::Reply r) { reply = std::move(r); }}));
    EXPECT_FALSE(reply) << name << " runs as a task, off the main thread";
    ASSERT_EQ(queued.size(), 1u) << name;
    queued.front()();
    queued.clear();
    ASSERT_TRUE(reply) << name;
    if (name == "download_docker") {
      EXPECT_FALSE(reply->ok);
      EXPECT_EQ(reply->value, Json(std::string(ri::kNotOffered)));
    } else {
      EXPECT_TRUE(reply->ok) << reply->value.dump();
      EXPECT_EQ(reply->value, Json());
    }
  }
  auto page = call("open_docker_download");
  EXPECT_FALSE(page.ok);
  EXPECT_EQ(page.value, Json(std::string(di::kNoDownloadPage)));
  EXPECT_FALSE(std::filesystem::exists(home.dir / "data" / framework::kAppIdentifier / ri::kPendingMarker));

  docker.restore_env();
  ri::configure(ri::Config{});
  di::configure(di::Settings{});
}

TEST_F(Fixture, OpenConsentVetsTheAddressBeforeOpeningIt) {
  const Json provider("Only a provider's https sign-in page opens in your browser.");
  for (const char* url : {"http://accounts.example/", "file:///etc/passwd",
                          "https://user:pw@accounts.example/authorize"}) {
    auto r = call("open_consent", {{"url", url}});
    EXPECT_FALSE(r.ok) << url;
    EXPECT_EQ(r.value, provider) << url;
  }
  auto bad = call("open_consent", {{"url", "not a url"}});
  EXPECT_EQ(bad.value, Json("That is not a web address."));
}

TEST_F(Fixture, ThePageCommandGrantsNoFolderOfTheApplicationsOwn) {
  services.blocking = [](std::function<void()> f) { f(); };
  const std::filesystem::path own = home.dir / "config" / framework::kAppIdentifier;
  std::filesystem::create_directories(own / "inner");
  std::string picked;
  services.choose_folder = [&picked](const std::string&, std::function<void(std::optional<std::string>)> done) {
    done(picked);
  };
  const std::string keeps = ", where it keeps your settings, grants and sign-in; agents never use it. Choose another folder.";
  picked = own.string();
  auto refused = call("local_pick_folder", {{"mode", "read_only"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, Json(own.string() + " is Mirevo's own folder" + keeps));
  picked = (own / "inner").string();
  refused = call("local_pick_folder", {{"mode", "full_access"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, Json((own / "inner").string() + " is in Mirevo's own folder (" + own.string() + ")" + keeps));
  EXPECT_TRUE(settings::current(services.paths).local_grants.empty());
  // The folder that holds it is the person's to grant.
  picked = home.dir.string();
  auto granted = call("local_pick_folder", {{"mode", "read_only"}});
  EXPECT_TRUE(granted.ok) << granted.value.dump();
  ASSERT_EQ(settings::current(services.paths).local_grants.size(), 1u);
  EXPECT_EQ(settings::current(services.paths).local_grants[0].path, std::filesystem::canonical(home.dir).string());
}
