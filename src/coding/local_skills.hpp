#pragma once
// The computer's own agent skills: the sources they are read from.

#include <array>
#include <string_view>

#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"
#include "src/local_work/local_work.hpp"
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

namespace orvane_desktop::local_skills {

inline constexpr std::array<std::string_view, 3> kSources = {"agents", "claude", "codex"};

inline constexpr std::string_view kUnavailable =
    "Local agent skills are not available in this build yet.";

// A list of local_skills::Source names.
platform::Result<platform::json::Value> read_sources(const platform::json::Node& node);

using RootAuthority = std::function<std::expected<std::filesystem::path, local_work::Refusal>(
    const nlohmann::json& args, const std::string& root)>;
std::expected<nlohmann::json, local_work::Refusal> list(const nlohmann::json& args);
std::expected<nlohmann::json, local_work::Refusal> read(const nlohmann::json& args);
platform::async::Task<std::expected<nlohmann::json, local_work::Refusal>> instructions(nlohmann::json args,
                                                                                        RootAuthority authorize);

}  // namespace orvane_desktop::local_skills
