#pragma once
// Agents pinned to the tray menu and the console, in pinning order.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/result.hpp"

namespace orvane_desktop::pinned {

inline constexpr std::size_t kMaxPinned = 8;

struct PinnedAgent {
  std::string id;
  std::string name;
  bool operator==(const PinnedAgent&) const = default;
};

// Reading does not validate: a settings file may hold any texts.
platform::Result<PinnedAgent> read(const platform::json::Node& node);
platform::json::Ordered to_json(const PinnedAgent& agent);

// The id as a lowercase hyphenated UUID, the name trimmed, on one line, at most 80 characters.
platform::Result<PinnedAgent> validate(const PinnedAgent& agent);
// A new list with the agent renamed in place or appended; at most kMaxPinned new entries.
platform::Result<std::vector<PinnedAgent>> pin(const std::vector<PinnedAgent>& current,
                                               const PinnedAgent& agent);
// A new list without the entries whose id is exactly `id`.
std::vector<PinnedAgent> unpin(const std::vector<PinnedAgent>& current, std::string_view id);

}  // namespace orvane_desktop::pinned
