#include "src/coding/agent_session_records.hpp"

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

}  // namespace orvane_desktop::agent_session
