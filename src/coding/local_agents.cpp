#include "src/coding/local_agents.hpp"

#include "src/settings/record_read.hpp"

namespace orvane_desktop::local_agents {

platform::Result<platform::json::Value> read_agent_id(const platform::json::Node& node) {
  return record_read::name_of(node, kAgentIds);
}

}  // namespace orvane_desktop::local_agents
