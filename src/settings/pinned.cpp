#include "src/settings/pinned.hpp"

#include "platform/codec.hpp"
#include "platform/text.hpp"

namespace orvane_desktop::pinned {

namespace json = platform::json;
using platform::fail;
using platform::Result;

namespace {

constexpr std::size_t kMaxName = 80;

}  // namespace

Result<PinnedAgent> read(const json::Node& node) {
  ORVANE_TRY(auto rec, node.record({"id", "name"}, json::Unknown::skip, json::Positional::yes));
  ORVANE_TRY(auto id, rec.require("id"));
  ORVANE_TRY(auto name, rec.require("name"));
  PinnedAgent a;
  ORVANE_TRY(a.id, id.string());
  ORVANE_TRY(a.name, name.string());
  return a;
}

json::Ordered to_json(const PinnedAgent& agent) {
  json::Ordered o = json::Ordered::object();
  o["id"] = agent.id;
  o["name"] = agent.name;
  return o;
}

Result<PinnedAgent> validate(const PinnedAgent& agent) {
  auto uuid = platform::codec::parse_uuid(agent.id);
  if (!uuid) return fail("An agent's id is a UUID.");
  std::string_view name = platform::text::trim(agent.name);
  if (name.empty() || platform::text::has_control(name)) {
    return fail("An agent's name is needed, on one line.");
  }
  return PinnedAgent{uuid->to_string(), std::string(platform::text::cut_scalars(name, kMaxName))};
}

Result<std::vector<PinnedAgent>> pin(const std::vector<PinnedAgent>& current,
                                     const PinnedAgent& agent) {
  std::vector<PinnedAgent> list = current;
  for (auto& entry : list) {
    if (entry.id == agent.id) {
      entry.name = agent.name;
      return list;
    }
  }
  if (list.size() >= kMaxPinned) {
    return fail("At most " + std::to_string(kMaxPinned) + " agents can be pinned.");
  }
  list.push_back(agent);
  return list;
}

std::vector<PinnedAgent> unpin(const std::vector<PinnedAgent>& current, std::string_view id) {
  std::vector<PinnedAgent> list;
  list.reserve(current.size());
  for (const auto& entry : current) {
    if (entry.id != id) list.push_back(entry);
  }
  return list;
}

}  // namespace orvane_desktop::pinned
