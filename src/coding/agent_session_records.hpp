#pragma once
// Coding-agent consents and remembered sessions as the settings keep them.

#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/result.hpp"

namespace orvane_desktop::agent_session {

enum class AgentId { ClaudeCode, Codex };

std::string_view agent_name(AgentId agent);
platform::Result<AgentId> read_agent(const platform::json::Node& node);

struct ResumeKey {
  std::string scope;
  std::string root;
  std::string connection;
  AgentId agent = AgentId::ClaudeCode;
  bool operator==(const ResumeKey&) const = default;
};

struct Remembered {
  ResumeKey key;
  std::string session_id;
  bool operator==(const Remembered&) const = default;
};

struct Consent {
  std::string root;
  std::string connection;
  AgentId agent = AgentId::ClaudeCode;
  std::string adapter;
  bool operator==(const Consent&) const = default;
};

platform::Result<ResumeKey> read_resume_key(const platform::json::Node& node);
platform::Result<Remembered> read_remembered(const platform::json::Node& node);
platform::Result<Consent> read_consent(const platform::json::Node& node);

platform::json::Ordered to_json(const ResumeKey& key);
platform::json::Ordered to_json(const Remembered& remembered);
platform::json::Ordered to_json(const Consent& consent);

}  // namespace orvane_desktop::agent_session
