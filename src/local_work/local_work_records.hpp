#pragma once
// Folders the user allowed agents to work in, as the settings keep them.

#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/result.hpp"

namespace orvane_desktop::local_work {

// Ordered: a grant satisfies a requirement when its mode is at least the required one.
enum class Mode { ReadOnly = 0, WorkspaceWrite = 1, FullAccess = 2 };

std::string_view mode_name(Mode mode);
platform::Result<Mode> read_mode(const platform::json::Node& node);

struct Grant {
  std::string path;
  Mode mode = Mode::ReadOnly;
  bool operator==(const Grant&) const = default;
};

platform::Result<Grant> read_grant(const platform::json::Node& node);
platform::json::Ordered to_json(const Grant& grant);

}  // namespace orvane_desktop::local_work
