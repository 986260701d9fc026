#pragma once
// What the person is told when a folder's repositories cannot all be kept read only, or when a
// change would reach one.

#include <string_view>

#include "src/local_work/local_work.hpp"
#include "src/local_work/repository_types.hpp"

namespace orvane_desktop::local_work {

// For a command that would run sandboxed, and for a change by the file tool.
Refusal command_refusal(const UnheldRepositories& unheld, const RepositoryLimits& limits);
Refusal change_refusal(const UnheldRepositories& unheld, const RepositoryLimits& limits);

inline constexpr std::string_view kRepositoryFiles =
    "Not allowed: a repository's own files (its git directory, and the hooks, git config and programs it names) "
    "are read-only here; use full access.";
inline constexpr std::string_view kLinkedRepository =
    "Commands do not run sandboxed in a folder whose .git is a link; use full access.";
inline constexpr std::string_view kLinkedGitConfig =
    "Commands do not run sandboxed in a folder where a repository takes its hooks, git config or the programs it "
    "runs from a link, or from a place that is not there yet; use full access.";
inline constexpr std::string_view kLinkedTemplate =
    "Commands do not run sandboxed in a folder where git takes the template folder it copies into new repositories "
    "from a link, or from a place that is not there yet; use full access.";
inline constexpr std::string_view kHardLinked =
    "Commands do not run sandboxed in a folder where a repository's hooks, git config or the programs it runs "
    "have another name (a hard link) through which they could be changed; use full access.";
inline constexpr std::string_view kTooManyRepositories =
    "This folder holds too many repositories for the sandbox to keep each one read-only; grant a smaller "
    "folder, or use full access.";

}  // namespace orvane_desktop::local_work
