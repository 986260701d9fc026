#pragma once
// What the person is told when a folder's repositories cannot all be kept read only, or when a
// change would reach one.

#include <optional>
#include <string_view>

#include "src/local_work/local_work.hpp"
#include "src/local_work/repository_types.hpp"

namespace orvane_desktop::local_work {

// For a command that would run sandboxed, and for a change by the file tool.
Refusal command_refusal(const UnheldRepositories& unheld, const RepositoryLimits& limits);
Refusal change_refusal(const UnheldRepositories& unheld, const RepositoryLimits& limits);

// For a change by the file tool that would reach a repository's own files: `path` as the call
// named it, whether links on the way lead it elsewhere, and what it reaches; none for a `.git`
// name in `path`.
Refusal held_refusal(std::string_view path, bool through_links, const std::optional<Reached>& reached);

inline constexpr std::string_view kTooManyRepositories =
    "This folder holds too many repositories for the sandbox to keep each one read-only; grant a smaller "
    "folder, or use full access.";

}  // namespace orvane_desktop::local_work
