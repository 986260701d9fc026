#include "framework/acl.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "config/permissions.hpp"

namespace {

using framework::Acl;
using framework::Caller;
using framework::Capability;

constexpr const char* local_page = "orvane-app://localhost/index.html";
constexpr const char* server_page = "https://server.example/app/chat?x=1#top";
constexpr const char* server_pattern = "https://server.example/*";

// What the console gives the server's pages in its three webviews.
const std::vector<std::string> main_permissions = {
    "allow-native-browser-view", "allow-desktop-state", "allow-desktop-activity",
    "allow-desktop-retry-screenshot", "allow-desktop-readiness", "allow-desktop-request-permission",
    "allow-desktop-is-focused", "allow-change-server", "allow-set-appearance", "allow-set-glimmet",
    "allow-set-shortcut", "allow-set-window-preferences", "allow-notify", "allow-set-badge",
    "allow-finish-onboarding", "allow-take-shared", "allow-pin-agent", "allow-unpin-agent",
    "allow-oauth-verifier", "allow-open-consent", "allow-device-status", "allow-device-link",
    "allow-device-unlink", "allow-local-allow-computer", "allow-local-revoke-computer",
    "allow-routine-choose-folder", "allow-routine-allow", "allow-routine-grants",
    "allow-routine-revoke", "allow-local-grants", "allow-local-pick-folder", "allow-local-revoke",
    "allow-local-files", "allow-local-file", "allow-local-agents", "allow-local-agent-prepare",
    "allow-local-agent-options", "allow-local-agent-sign-in", "allow-local-agent-sign-out",
    "allow-local-skills", "allow-local-services", "allow-local-save-service",
    "allow-local-remove-service", "allow-page-error", "core:event:allow-listen",
    "core:event:allow-unlisten", "core:window:allow-start-dragging",
    "core:window:allow-internal-toggle-maximize"};
const std::vector<std::string> glimmet_permissions = {
    "allow-desktop-state", "allow-save-glimmet-position", "allow-resize-glimmet",
    "allow-glimmet-menu", "allow-open-in-console", "allow-open-chat", "allow-show-console",
    "allow-page-error", "core:event:allow-listen", "core:event:allow-unlisten",
    "core:window:allow-start-dragging", "core:window:allow-set-position",
    "core:window:allow-outer-position", "core:window:allow-outer-size",
    "core:window:allow-scale-factor", "core:window:allow-current-monitor",
    "core:window:allow-cursor-position"};
const std::vector<std::string> quick_ask_permissions = {
    "allow-desktop-state", "allow-desktop-activity", "allow-resize-quick-ask",
    "allow-hide-quick-ask", "allow-quick-ask-pinned", "allow-set-quick-ask-pinned",
    "allow-set-quick-ask-picker-open", "allow-take-context-files",
    "allow-open-accessibility-settings", "allow-open-in-console", "allow-page-error",
    "core:event:allow-listen", "core:event:allow-unlisten", "core:window:allow-start-dragging"};

Capability console_capability(const std::string& webview, const std::vector<std::string>& permissions,
                              const std::string& pattern = server_pattern) {
  return {"console-" + webview + "-" + pattern, {pattern}, false, {}, {webview}, permissions};
}

class AclTest : public ::testing::Test {
 protected:
  Acl acl{config::permission_manifests(), config::compiled_grant()};

  void grant_console(const std::string& pattern = server_pattern) {
    ASSERT_TRUE(acl.add_capability(console_capability("main", main_permissions, pattern)));
    ASSERT_TRUE(acl.add_capability(console_capability("glimmet", glimmet_permissions, pattern)));
    ASSERT_TRUE(acl.add_capability(console_capability("quick-ask", quick_ask_permissions, pattern)));
  }
  bool allowed(std::string_view key, std::string_view window, std::string_view webview, std::string_view url) {
    return acl.judge(key, Caller{window, webview, url}).has_value();
  }
};

TEST(PermissionTables, ManifestHasAnAllowAndADenyForEachCommand) {
  ASSERT_EQ(config::page_commands.size(), 75u);
  EXPECT_TRUE(std::is_sorted(config::page_commands.begin(), config::page_commands.end()));
  EXPECT_EQ(std::set<std::string_view>(config::page_commands.begin(), config::page_commands.end()).size(), 75u);

  auto manifest = config::app_manifest();
  ASSERT_EQ(manifest.permissions.size(), 150u);
  // Byte order of the identifiers is every allow in command order, then every deny.
  std::vector<std::string> expected_order;
  for (auto prefix : {"allow-", "deny-"})
    for (auto command : config::page_commands) {
      std::string name(command);
      std::replace(name.begin(), name.end(), '_', '-');
      expected_order.push_back(prefix + name);
    }
  std::vector<std::string> order;
  for (const auto& [id, permission] : manifest.permissions) {
    order.push_back(id);
    EXPECT_EQ(permission.identifier, id);
    EXPECT_EQ(id.find_first_of("_:"), std::string::npos) << id;
    EXPECT_GE(id.size(), 11u);
    EXPECT_LE(id.size(), 35u);
    bool allow = id.starts_with("allow-");
    EXPECT_EQ(permission.allowed.size() + permission.denied.size(), 1u) << id;
    EXPECT_EQ(allow ? permission.allowed.size() : permission.denied.size(), 1u) << id;
  }
  EXPECT_EQ(order, expected_order);

  EXPECT_EQ(manifest.permissions.at("allow-notify").allowed, std::vector<std::string>{"notify"});
  EXPECT_EQ(manifest.permissions.at("deny-notify").denied, std::vector<std::string>{"notify"});
  EXPECT_EQ(manifest.permissions.at("allow-local-agent-sign-in").allowed,
            std::vector<std::string>{"local_agent_sign_in"});
  EXPECT_TRUE(manifest.permissions.contains("allow-request-onboarding-permission"));
}

TEST(PermissionTables, CompiledGrantHolds18CommandsAnd95OperationsForMainLocalPages) {
  ASSERT_EQ(config::compiled_grant_commands.size(), 18u);
  ASSERT_EQ(config::compiled_grant_operations().size(), 95u);
  for (auto command : config::compiled_grant_commands)
    EXPECT_NE(std::find(config::page_commands.begin(), config::page_commands.end(), command),
              config::page_commands.end())
        << command;
  for (auto key : config::compiled_grant_operations()) EXPECT_TRUE(framework::is_operation_key(key)) << key;

  auto grant = config::compiled_grant();
  EXPECT_EQ(grant.allowed.size(), 113u);
  EXPECT_TRUE(grant.denied.empty());
  for (const auto& [key, entries] : grant.allowed) {
    ASSERT_EQ(entries.size(), 1u) << key;
    EXPECT_TRUE(entries[0].local);
    EXPECT_EQ(entries[0].windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(entries[0].webviews.empty());
  }
  // The only framework operation outside the grant is moving a window.
  std::set<std::string_view> rest(framework::operation_keys().begin(), framework::operation_keys().end());
  for (auto key : config::compiled_grant_operations()) rest.erase(key);
  EXPECT_EQ(rest, std::set<std::string_view>{"window:set_position"});
}

TEST_F(AclTest, LocalPagesInMainGetTheCompiledGrantOnly) {
  struct Case {
    const char* key;
    bool allowed;
  } cases[] = {
      {"connect", true},           {"open_docker_download", true}, {"server_url", true},
      {"acted_on_page", true},
      {"page_error", true},        {"event:listen", true},         {"window:start_dragging", true},
      {"opener:open_url", true},   {"finish_onboarding", false},   {"change_server", false},
      {"set_badge", false},        {"notify", false},              {"window:set_position", false},
      {"window:close", false},     {"dialog:open", false},         {"", false},
  };
  for (const auto& c : cases) {
    auto result = acl.judge(c.key, Caller{"main", "main", local_page});
    EXPECT_EQ(result.has_value(), c.allowed) << c.key;
    if (!c.allowed) {
      EXPECT_EQ(result.error(), std::string("Command ") + c.key + " not allowed by ACL");
    }
  }
}

TEST_F(AclTest, CompiledGrantReachesNoOtherWindowWebviewOrOrigin) {
  struct Case {
    const char* window;
    const char* webview;
    const char* url;
  } cases[] = {
      {"glimmet", "glimmet", local_page},
      {"quick-ask", "quick-ask", local_page},
      {"screen-overlay", "screen-overlay", local_page},
      {"main2", "main2", local_page},
      {"Main", "Main", local_page},
      {"mai", "mai", local_page},
      {"main", "native-browser-0f3c", local_page},  // a child webview of "main"
      {"main", "main", "https://server.example/"},
      {"main", "main", "orvane-app://localhost:8080/index.html"},
      {"main", "main", "orvane-app://user@localhost/index.html"},
      {"main", "main", "orvane-app://localhost.evil.test/index.html"},
      {"main", "main", "https://localhost/index.html"},
      {"main", "main", "about:blank"},
      {"main", "main", ""},
  };
  for (const auto& c : cases)
    for (auto key : {"connect", "event:listen", "window:start_dragging"})
      EXPECT_FALSE(allowed(key, c.window, c.webview, c.url)) << key << " " << c.window << "/" << c.webview << " " << c.url;
}

TEST_F(AclTest, RemoteOriginIsAllowedOnlyWhileItsCapabilityStands) {
  EXPECT_FALSE(allowed("notify", "main", "main", server_page));
  EXPECT_FALSE(allowed("page_error", "main", "main", server_page));

  grant_console();
  EXPECT_TRUE(allowed("notify", "main", "main", server_page));
  EXPECT_TRUE(allowed("page_error", "main", "main", server_page));
  EXPECT_TRUE(allowed("event:listen", "main", "main", server_page));
  EXPECT_TRUE(allowed("device_link", "main", "main", server_page));
  EXPECT_FALSE(allowed("device_link", "quick-ask", "quick-ask", server_page));
  EXPECT_TRUE(allowed("window:set_position", "glimmet", "glimmet", server_page));
  EXPECT_FALSE(allowed("window:set_position", "main", "main", server_page));
  // The server's pages get none of the first-run commands, and other origins get nothing.
  EXPECT_FALSE(allowed("connect", "main", "main", server_page));
  EXPECT_FALSE(allowed("notify", "main", "main", "https://other.example/app"));
  // The application's own pages keep the compiled-in grant beside the server's.
  EXPECT_TRUE(allowed("connect", "main", "main", local_page));
  EXPECT_FALSE(allowed("notify", "main", "main", local_page));

  EXPECT_TRUE(acl.remove_capability("console-main-https://server.example/*"));
  EXPECT_FALSE(acl.remove_capability("console-main-https://server.example/*"));
  EXPECT_FALSE(allowed("notify", "main", "main", server_page));
  EXPECT_TRUE(allowed("desktop_state", "glimmet", "glimmet", server_page));
  EXPECT_TRUE(acl.remove_capability("console-glimmet-https://server.example/*"));
  EXPECT_FALSE(allowed("desktop_state", "glimmet", "glimmet", server_page));
  // Leaving and coming back: the same identifiers can be granted again.
  EXPECT_TRUE(acl.add_capability(console_capability("main", main_permissions)));
  EXPECT_TRUE(allowed("notify", "main", "main", server_page));
}

TEST_F(AclTest, ChildWebviewOfMainGetsNothingOfMainsGrants) {
  grant_console();
  const char* tab = "native-browser-6f1d2c3b4a5e4f60a7b8c9d0e1f2a3b4";
  EXPECT_TRUE(allowed("notify", "main", "main", server_page));
  for (auto key : {"notify", "page_error", "event:listen", "window:start_dragging", "native_browser_input"})
    EXPECT_FALSE(allowed(key, "main", tab, server_page)) << key;

  // A tab's own grant: its one command on any http(s) page, for that tab alone.
  Capability input{std::string("input-") + tab, {"https://*:*/*", "http://*:*/*"}, false, {}, {tab},
                   {"allow-native-browser-input"}};
  ASSERT_TRUE(acl.add_capability(input));
  for (auto url : {"https://shop.test/cart", "http://127.0.0.1:5173/", "http://[::1]:3000/x", "https://a.test:8443/"})
    EXPECT_TRUE(allowed("native_browser_input", "main", tab, url)) << url;
  for (auto url : {local_page, "file:///etc/passwd", "ws://shop.test/", "https://u:p@shop.test/"})
    EXPECT_FALSE(allowed("native_browser_input", "main", tab, url)) << url;
  EXPECT_FALSE(allowed("notify", "main", tab, "https://shop.test/"));
  EXPECT_FALSE(allowed("native_browser_input", "main", "main", server_page));
  EXPECT_FALSE(allowed("native_browser_input", "main", "native-browser-other", "https://shop.test/"));
}

TEST_F(AclTest, ExtraQuickAskPanelGetsNothing) {
  grant_console();
  EXPECT_TRUE(allowed("desktop_state", "quick-ask", "quick-ask", server_page));
  const char* panel = "quick-ask-1b4e28ba-2fa1-41d2-883f-0016d3cca427";
  for (auto key : {"desktop_state", "page_error", "hide_quick_ask", "event:listen", "window:start_dragging"})
    EXPECT_FALSE(allowed(key, panel, panel, server_page)) << key;
}

TEST_F(AclTest, RefusalNamesTheCommandAsSent) {
  grant_console();
  ASSERT_TRUE(allowed("notify", "main", "main", server_page));
  for (std::string key : {"Notify", "notify ", "notif"}) {
    auto result = acl.judge(key, Caller{"main", "main", server_page});
    ASSERT_FALSE(result) << key;
    EXPECT_EQ(result.error(), "Command " + key + " not allowed by ACL");
  }
}

TEST_F(AclTest, DenyOfAnOriginWinsInEveryWebview) {
  grant_console();
  ASSERT_TRUE(acl.add_capability({"deny-notify-server", {server_pattern}, false, {}, {"glimmet"}, {"deny-notify"}}));
  EXPECT_FALSE(allowed("notify", "main", "main", server_page));
  EXPECT_TRUE(allowed("set_badge", "main", "main", server_page));
  EXPECT_FALSE(allowed("notify", "glimmet", "glimmet", server_page));
  ASSERT_TRUE(acl.remove_capability("deny-notify-server"));
  EXPECT_TRUE(allowed("notify", "main", "main", server_page));
}

// A window operation aimed at another window passes only where the caller's own entry names it.
TEST_F(AclTest, AnotherWindowIsATargetOnlyWhereTheGrantNamesIt) {
  grant_console();
  const Caller companion{"glimmet", "glimmet", server_page};
  ASSERT_TRUE(acl.judge("window:set_position", companion));
  auto refused = acl.judge_target("window:set_position", companion, "main");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Command window:set_position not allowed by ACL on main");
  EXPECT_FALSE(acl.judge_target("window:set_position", Caller{"main", "main", server_page}, "glimmet"));

  Capability pair{"companion-moves-panel", {server_pattern}, false, {}, {"glimmet"}, {"core:window:allow-set-position"}};
  pair.targets = {"quick-ask"};
  ASSERT_TRUE(acl.add_capability(pair));
  EXPECT_TRUE(acl.judge_target("window:set_position", companion, "quick-ask"));
  EXPECT_FALSE(acl.judge_target("window:set_position", companion, "main"));
  EXPECT_FALSE(acl.judge_target("window:outer_size", companion, "quick-ask")) << "only the operations it grants";
  EXPECT_FALSE(acl.judge_target("window:set_position", Caller{"glimmet", "glimmet", "https://other.example/"}, "quick-ask"))
      << "only for pages of its origin";
}

TEST_F(AclTest, AddingIsAllOrNothing) {
  struct Case {
    Capability capability;
    std::string error;
  } cases[] = {
      {{"x", {server_pattern}, false, {}, {"main"}, {"allow-notify", "allow-nothing"}},
       "The permission allow-nothing is in no permission manifest."},
      {{"x", {server_pattern}, false, {}, {"main"}, {"allow-notify", "allow_notify"}},
       "The permission allow_notify is in no permission manifest."},
      {{"x", {server_pattern}, false, {}, {"main"}, {"allow-notify", "core:window:allow-close"}},
       "The permission core:window:allow-close is in no permission manifest."},
      {{"x", {server_pattern, "https://*.server.example/*"}, false, {}, {"main"}, {"allow-notify"}},
       "The URL pattern \"https://*.server.example/*\" is not one the framework can match."},
      {{"", {server_pattern}, false, {}, {"main"}, {"allow-notify"}}, "A capability needs an identifier."},
      {{"x", {}, false, {}, {"main"}, {"allow-notify"}}, "The capability x covers no pages."},
      {{"x", {server_pattern}, false, {}, {}, {"allow-notify"}}, "The capability x names no window or webview."},
  };
  for (const auto& c : cases) {
    auto result = acl.add_capability(c.capability);
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error(), c.error);
    EXPECT_FALSE(allowed("notify", "main", "main", server_page)) << c.error;
  }

  ASSERT_TRUE(acl.add_capability({"x", {server_pattern}, false, {}, {"main"}, {"allow-notify"}}));
  auto again = acl.add_capability({"x", {server_pattern}, false, {}, {"main"}, {"allow-set-badge"}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "A capability named x exists already.");
  EXPECT_FALSE(allowed("set_badge", "main", "main", server_page));
}

TEST(UrlPattern, MatchesByParsedParts) {
  struct Case {
    const char* pattern;
    const char* url;
    bool matches;
  } cases[] = {
      {"https://good.example/*", "https://good.example/", true},
      {"https://good.example/*", "https://GOOD.example:443/a/b?c=d#e", true},
      {"https://good.example/*", "https://good%2Eexample/", true},  // the same host, written differently
      {"https://good.example/*", "https://good.example:8443/", false},
      {"https://good.example/*", "http://good.example/", false},
      {"https://good.example/*", "wss://good.example/", false},
      {"https://good.example/*", "orvane-app://good.example/", false},
      {"https://good.example/*", "https://good.example.evil.test/", false},
      {"https://good.example/*", "https://evilgood.example/", false},
      {"https://good.example/*", "https://good.example./", false},
      {"https://good.example/*", "https://good.example@evil.test/", false},
      {"https://good.example/*", "https://good.example:443@evil.test/", false},
      {"https://good.example/*", "https://user:pw@good.example/", false},
      {"https://good.example/*", "https://evil.test#@good.example/", false},
      {"https://good.example/*", "https:/\t/evil.test/good.example/", false},
      {"https://good.example/*", "https://evil.test/\t/good.example/", false},
      {"https://good.example/*", "https://good.example\t.evil.test/", false},
      {"https://good.example/*", "https:\\\\evil.test\\good.example/", false},
      {"https://good.example/*", "not a url", false},
      {"https://good.example/*", "", false},
      {"http://127.0.0.1:8080/*", "http://127.0.0.1:8080/x", true},
      {"http://127.0.0.1:8080/*", "http://0x7f.0.0.1:8080/", true},
      {"http://127.0.0.1:8080/*", "http://127.0.0.2:8080/", false},
      {"http://127.0.0.1:8080/*", "http://127.0.0.1:8081/", false},
      {"http://127.0.0.1:8080/*", "http://127.0.0.1/", false},
      {"http://127.0.0.1:8080/*", "http://localhost:8080/", false},
      {"https://good.example:443/*", "https://good.example/", true},
      {"https://[::1]:8443/*", "https://[0:0::1]:8443/", true},
      {"https://[::1]:8443/*", "https://[::2]:8443/", false},
      {"https://*:*/*", "https://any.test:1234/x", true},
      {"https://*:*/*", "https://any.test/", true},
      {"https://*:*/*", "http://any.test/", false},
      {"https://*/*", "https://any.test:1234/", false},
      {"https://good.example/app/*", "https://good.example/app/x", true},
      {"https://good.example/app/*", "https://good.example/application", false},
      {"https://good.example/app/*", "https://good.example/app/../admin", false},
      {"https://good.example/app/*", "https://good.example/app/%2e%2e/admin", false},
      {"https://good.example/index.html", "https://good.example/index.html", true},
      {"https://good.example/index.html", "https://good.example/index.html?x", false},
  };
  for (const auto& c : cases) {
    auto pattern = framework::UrlPattern::parse(c.pattern);
    ASSERT_TRUE(pattern) << c.pattern;
    auto url = platform::url::parse(c.url);
    EXPECT_EQ(url && pattern->matches(*url), c.matches) << c.pattern << " vs " << c.url;
  }
}

TEST(UrlPattern, RefusesWhatItCannotMatchExactly) {
  for (auto text : {"ftp://good.example/*", "wss://good.example/*", "orvane-app://localhost/*",
                    "https://*.good.example/*", "https://good.*/*", "https://user@good.example/*",
                    "https://good.example", "https://good.example/a*b", "https://good.example/**",
                    "https://good.example:99999/*", "https://good.example:/*", "https://good.example:x/*",
                    "good.example/*", "https://good example/*", "https://good.example/\t/*",
                    "https://good%2eexample/*", "https:///*", "HTTPS://good.example/*"})
    EXPECT_FALSE(framework::UrlPattern::parse(text)) << text;
}

}  // namespace
