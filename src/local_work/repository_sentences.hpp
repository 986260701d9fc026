#pragma once
// What the person is told when a folder's repositories cannot all be kept read only, or when a
// change would reach one.

#include <cstdint>
#include <optional>
#include <string_view>

#include "src/local_work/local_work.hpp"
#include "src/local_work/repository_types.hpp"

namespace orvane_desktop::local_work {

// For a command that would run sandboxed, and for a change by the file tool.
Refusal command_refusal(const UnheldRepositories& unheld, const RepositoryLimits& limits);
Refusal change_refusal(const UnheldRepositories& unheld, const RepositoryLimits& limits);

// How a change went from the path it named to what it reaches.
enum class Route : std::uint8_t {
  direct,         // by its own names
  through_links,  // led elsewhere by links on the way
};

// For a change by the file tool that would reach a repository's own files: `path` as the call
// named it, how it got there, and what it reaches; none for a `.git` name in `path`.
Refusal held_refusal(std::string_view path, Route route, const std::optional<Reached>& reached);

inline constexpr std::string_view kTooManyRepositories =
    "This folder holds too many repositories for the sandbox to keep each one read-only; grant a smaller "
    "folder, or use full access.";

}  // namespace orvane_desktop::local_work
