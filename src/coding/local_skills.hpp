#pragma once
// The computer's own agent skills: the sources they are read from.

#include <array>
#include <string_view>

#include "platform/json.hpp"
#include "platform/result.hpp"

namespace orvane_desktop::local_skills {

inline constexpr std::array<std::string_view, 3> kSources = {"agents", "claude", "codex"};

inline constexpr std::string_view kUnavailable =
    "Local agent skills are not available in this build yet.";

// A list of local_skills::Source names.
platform::Result<platform::json::Value> read_sources(const platform::json::Node& node);

}  // namespace orvane_desktop::local_skills
