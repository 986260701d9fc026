// The pure parts of agent sessions: consents and remembered sessions as records and changes,
// the consent question's words, the held output and what a message may ask of an adapter.

#include <gtest/gtest.h>

#include <cstdlib>

#include "src/coding/agent_session.hpp"
#include "src/settings/settings.hpp"

namespace as = orvane_desktop::agent_session;
namespace settings = orvane_desktop::settings;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

TEST(AgentConsents, AConsentBindsFolderConnectionAgentAndAdapter) {
  const as::Consent claude = as::make_consent("/work/app", "rev", as::AgentId::ClaudeCode);
  EXPECT_EQ(claude, (as::Consent{"/work/app", "rev", as::AgentId::ClaudeCode, "@agentclientprotocol/claude-agent-acp@0.99.1"}));
  EXPECT_EQ(as::make_consent("/w", "r", as::AgentId::Codex).adapter, "@agentclientprotocol/codex-acp@2.5.0");
  // A folder that is not UTF-8 is kept as replaced text, and compares equal to itself.
  const as::Consent odd = as::make_consent(fs::path(std::string("/w/\xff")), "r", as::AgentId::Codex);
  EXPECT_EQ(odd.root, "/w/\xEF\xBF\xBD");
  EXPECT_EQ(odd, as::make_consent(fs::path(std::string("/w/\xff")), "r", as::AgentId::Codex));

  settings::Settings s;
  s.connection_revision = "rev";
  EXPECT_TRUE(as::record_consent(s, claude));
  EXPECT_TRUE(as::record_consent(s, claude));
  EXPECT_EQ(s.coding_consents.size(), 1u);
  // An upgraded adapter is another consent.
  as::Consent upgraded = claude;
  upgraded.adapter = "@agentclientprotocol/claude-agent-acp@1.0.0";
  EXPECT_TRUE(as::record_consent(s, upgraded));
  EXPECT_EQ(s.coding_consents.size(), 2u);
  // The connection changed while the person decided: nothing is stored.
  s.connection_revision = "newer";
  EXPECT_FALSE(as::record_consent(s, as::make_consent("/other", "rev", as::AgentId::Codex)));
  EXPECT_EQ(s.coding_consents.size(), 2u);
}

TEST(AgentConsents, RememberingKeepsOneEntryPerKeyAndTheNewest128) {
  std::vector<as::Remembered> list;
  auto key = [](int i) { return as::ResumeKey{std::string(64, 'a') + std::to_string(i), "/w", "r", as::AgentId::Codex}; };
  as::remember(list, key(1), "one");
  as::remember(list, key(2), "two");
  as::remember(list, key(1), "again");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].session_id, "two");
  EXPECT_EQ(list[1].session_id, "again");
  for (int i = 3; i < 200; ++i) as::remember(list, key(i), "s" + std::to_string(i));
  ASSERT_EQ(list.size(), 128u);
  EXPECT_EQ(list.front().session_id, "s72");
  EXPECT_EQ(list.back().session_id, "s199");
}

TEST(AgentConsents, TheQuestionNamesTheFolderAndOnlyThisSystem) {
  const std::string message = as::consent_message(as::AgentId::Codex, "/home/ada/app");
  EXPECT_EQ(as::consent_title(as::AgentId::Codex), "Let Codex work on this computer?");
  EXPECT_EQ(message,
            "Codex starts in /home/ada/app and runs as your account, without an operating-system sandbox. It can reach "
            "other files and the network as your account can. Mirevo applies the task's read-only or editing policy to "
            "the agent's tools. Remember this permission for this agent and folder on the current connection. Remove "
            "the folder in Settings to revoke it. Tool approvals still apply.");
  for (const char* other : {"macOS", "Windows", "System Settings", "Privacy & Security"})
    EXPECT_EQ(message.find(other), std::string::npos) << other;
  // Nothing in a folder's name can disguise the rest of the question.
  const std::string tricky = as::consent_message(as::AgentId::ClaudeCode, "/w/\xE2\x80\xAEppa\nAllowed");
  EXPECT_NE(tricky.find("\\u{202e}ppa\\nAllowed"), std::string::npos) << tricky;
}

TEST(AgentOutput, HeldLinesAreBoundedAndReadByCursor) {
  as::Lines lines;
  const std::string mib(1 << 20, 'x');
  for (int i = 0; i < 17; ++i) lines.push(mib);
  EXPECT_EQ(lines.first, 1u);
  EXPECT_EQ(lines.held.size(), 16u);
  EXPECT_EQ(lines.bytes, 16u << 20);
  EXPECT_EQ(lines.since(0).error(), as::kLost);
  auto from = lines.since(1);
  ASSERT_TRUE(from);
  EXPECT_EQ(from->lines.size(), 16u);
  EXPECT_EQ(from->next, 17u);
  auto beyond = lines.since(40);
  EXPECT_TRUE(beyond->lines.empty());
  EXPECT_EQ(beyond->next, 40u);

  as::Lines many;
  for (int i = 0; i < 300; ++i) many.push(std::to_string(i));
  auto page = many.since(10);
  ASSERT_EQ(page->lines.size(), as::kPollLines);
  EXPECT_EQ(page->lines.front(), "10");
  EXPECT_EQ(page->next, 266u);

  as::Lines err;
  err.append_stderr(std::string(10000, 'a'));
  err.append_stderr("z");
  EXPECT_EQ(err.stderr_tail.size(), 8192u);
  EXPECT_EQ(err.stderr_tail.back(), 'z');
}

TEST(AgentOutput, TheErrorEventIsAProtocolNotification) {
  auto line = nlohmann::json::parse(as::output_error_line("not_utf8", "left out"));
  EXPECT_EQ(line, (Json{{"jsonrpc", "2.0"}, {"method", "_mirevo/output_error"}, {"params", {{"reason", "not_utf8"}, {"message", "left out"}}}}));
}

TEST(AgentOutput, PathLeadsWithTheProgramsFolder) {
  ::setenv("PATH", "/usr/bin:/bin", 1);
  EXPECT_EQ(as::path_with("/rt/node/bin/node"), "/rt/node/bin:/usr/bin:/bin");
  EXPECT_EQ(as::path_with("node"), std::nullopt);
  EXPECT_EQ(as::path_with("/a:b/node"), std::nullopt);
}

TEST(AgentMessages, OnlySessionRequestsAreLookedInto) {
  const fs::path root = "/nonexistent-root/work";
  EXPECT_TRUE(as::check_message(Json{{"method", "session/prompt"}, {"params", {{"cwd", "/etc"}}}}, root));
  EXPECT_TRUE(as::check_message(Json{{"id", 1}, {"result", {{"cwd", "/etc"}}}}, root));
  EXPECT_TRUE(as::check_message(Json{{"method", "session/new"}, {"params", {{"cwd", "/nonexistent-root/work/a/../b"}}}}, root));
  auto out = as::check_message(Json{{"method", "session/new"}, {"params", {{"cwd", "/nonexistent-root/work/../x"}}}}, root);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, "denied");
  auto fork = as::check_message(Json{{"method", "session/fork"}, {"params", {{"cwd", "/"}}}}, root);
  EXPECT_FALSE(fork);
  auto no_params = as::check_message(Json{{"method", "session/new"}}, root);
  EXPECT_FALSE(no_params);
  for (const char* key : {"executable", "executableArgs", "pathToClaudeCodeExecutable", "spawnClaudeCodeProcess"}) {
    auto replaced = as::check_message(
        Json{{"method", "session/new"}, {"params", {{"cwd", root.string()}, {"_meta", {{"x", {{key, "v"}}}}}}}}, root);
    ASSERT_FALSE(replaced) << key;
    EXPECT_EQ(replaced.error().message, std::string("The agent's program cannot be replaced: ") + key + " is refused.");
  }
}

TEST(SettingsConsents, OneUnreadableConsentIsSkippedAndTheRestKept) {
  const std::string text = R"({
  "connection_revision": "rev",
  "local_grants": [{"path": "/w", "mode": "full_access"}],
  "coding_consents": [
    {"root": "/w", "connection": "rev", "agent": "codex", "adapter": "@agentclientprotocol/codex-acp@2.5.0"},
    {"root": "/w", "connection": "rev", "agent": "codex"},
    {"root": "/v", "connection": "rev", "agent": "claude_code", "adapter": "a"}
  ]
})";
  testing::internal::CaptureStderr();
  auto read = settings::read(text);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->coding_consents.size(), 2u);
  EXPECT_EQ(read->coding_consents[1].root, "/v");
  EXPECT_EQ(read->local_grants.size(), 1u);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("missing field `adapter`"), std::string::npos) << err;
  // Anything else unreadable still sets the whole file aside.
  EXPECT_FALSE(settings::read(R"({"coding_sessions": [{"key": 1}]})"));
  EXPECT_FALSE(settings::read(R"({"coding_consents": 3})"));
}

}  // namespace
