#pragma once
// Coding agents: the private coding runtime, detection and sign-in of local coding agents, agent
// sessions relayed to the device link, local skills and instruction files.
//
// Local coding agents: their ids and the reader of the "id" argument.

#include <array>
#include <string_view>

#include "platform/json.hpp"
#include "platform/result.hpp"

namespace orvane_desktop::local_agents {

// AgentId: Claude Code (command "claude") and Codex (command "codex"), in that order.
inline constexpr std::array<std::string_view, 2> kAgentIds = {"claude_code", "codex"};

inline constexpr std::string_view kUnavailable =
    "Local coding agents are not available in this build yet.";

platform::Result<platform::json::Value> read_agent_id(const platform::json::Node& node);

}  // namespace orvane_desktop::local_agents
