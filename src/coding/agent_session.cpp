#include "src/coding/agent_session_records.hpp"

#include <algorithm>

#include "platform/text.hpp"
#include "src/coding/agent_session.hpp"
#include "src/settings/settings.hpp"

namespace orvane_desktop::agent_session {

namespace json = platform::json;
using platform::Result;

namespace {

constexpr std::string_view kAgents[] = {"claude_code", "codex"};

Result<std::string> text(const json::Record& rec, std::string_view field) {
  ORVANE_TRY(auto node, rec.require(field));
  return node.string();
}

}  // namespace

std::string_view agent_name(AgentId agent) { return kAgents[static_cast<int>(agent)]; }

Result<AgentId> read_agent(const json::Node& node) {
  ORVANE_TRY(auto i, node.unit_enum(kAgents));
  return static_cast<AgentId>(i);
}

Result<ResumeKey> read_resume_key(const json::Node& node) {
  ORVANE_TRY(auto rec, node.record({"scope", "root", "connection", "agent"}, json::Unknown::skip,
                                   json::Positional::yes));
  ResumeKey k;
  ORVANE_TRY(k.scope, text(rec, "scope"));
  ORVANE_TRY(k.root, text(rec, "root"));
  ORVANE_TRY(k.connection, text(rec, "connection"));
  ORVANE_TRY(auto agent, rec.require("agent"));
  ORVANE_TRY(k.agent, read_agent(agent));
  return k;
}

Result<Remembered> read_remembered(const json::Node& node) {
  ORVANE_TRY(auto rec, node.record({"key", "session_id"}, json::Unknown::skip, json::Positional::yes));
  Remembered r;
  ORVANE_TRY(auto key, rec.require("key"));
  ORVANE_TRY(r.key, read_resume_key(key));
  ORVANE_TRY(r.session_id, text(rec, "session_id"));
  return r;
}

Result<Consent> read_consent(const json::Node& node) {
  ORVANE_TRY(auto rec, node.record({"root", "connection", "agent", "adapter"}, json::Unknown::skip,
                                   json::Positional::yes));
  Consent c;
  ORVANE_TRY(c.root, text(rec, "root"));
  ORVANE_TRY(c.connection, text(rec, "connection"));
  ORVANE_TRY(auto agent, rec.require("agent"));
  ORVANE_TRY(c.agent, read_agent(agent));
  ORVANE_TRY(c.adapter, text(rec, "adapter"));
  return c;
}

json::Ordered to_json(const ResumeKey& key) {
  json::Ordered o = json::Ordered::object();
  o["scope"] = key.scope;
  o["root"] = key.root;
  o["connection"] = key.connection;
  o["agent"] = std::string(agent_name(key.agent));
  return o;
}

json::Ordered to_json(const Remembered& remembered) {
  json::Ordered o = json::Ordered::object();
  o["key"] = to_json(remembered.key);
  o["session_id"] = remembered.session_id;
  return o;
}

json::Ordered to_json(const Consent& consent) {
  json::Ordered o = json::Ordered::object();
  o["root"] = consent.root;
  o["connection"] = consent.connection;
  o["agent"] = std::string(agent_name(consent.agent));
  o["adapter"] = consent.adapter;
  return o;
}

// ---- consents and remembered sessions ----

namespace {
constexpr std::size_t kRememberedLimit = 128;
// A folder in a question: escaped so that nothing in its name can hide another part.
constexpr std::size_t kShownFolder = 400;
}  // namespace

std::string_view display_name(AgentId agent) { return agent == AgentId::ClaudeCode ? "Claude Code" : "Codex"; }

std::string_view adapter_package(AgentId agent) {
  return agent == AgentId::ClaudeCode ? "@agentclientprotocol/claude-agent-acp@0.99.1"
                                      : "@agentclientprotocol/codex-acp@2.5.0";
}

Consent make_consent(const std::filesystem::path& folder, std::string connection, AgentId agent) {
  return Consent{platform::text::lossy_utf8(folder.native()), std::move(connection), agent,
                 std::string(adapter_package(agent))};
}

void remember(std::vector<Remembered>& list, const ResumeKey& key, const std::string& session_id) {
  std::erase_if(list, [&](const Remembered& r) { return r.key == key; });
  list.push_back(Remembered{key, session_id});
  if (list.size() > kRememberedLimit) list.erase(list.begin(), list.end() - kRememberedLimit);
}

bool record_consent(settings::Settings& settings, const Consent& consent) {
  if (settings.connection_revision != consent.connection) return false;
  if (std::find(settings.coding_consents.begin(), settings.coding_consents.end(), consent) ==
      settings.coding_consents.end())
    settings.coding_consents.push_back(consent);
  return true;
}

std::string consent_title(AgentId agent) {
  return "Let " + std::string(display_name(agent)) + " work on this computer?";
}

// The wording of other systems' desktop permissions has no place here: this computer runs the
// agent as the person's own account, and only tool approvals stand between.
std::string consent_message(AgentId agent, std::string_view folder) {
  const std::string name(display_name(agent));
  const std::string shown = platform::text::escape_for_display(folder, kShownFolder).text;
  return name + " starts in " + shown +
         " and runs as your account, without an operating-system sandbox. It can reach other files and the "
         "network as your account can. Mirevo applies the task's read-only or editing policy to the agent's "
         "tools. Remember this permission for this agent and folder on the current connection. Remove the "
         "folder in Settings to revoke it. Tool approvals still apply.";
}

}  // namespace orvane_desktop::agent_session
