#pragma once
// The repositories of a granted folder as they stand before a sandboxed command runs or the file
// tool changes something under workspace-write. Git runs what a repository names (hooks,
// core.fsmonitor, aliases) as the person, outside every sandbox, the next time they use it; so
// every `.git` in the folder, at any depth, is kept read only there, together with the
// repository a `.git` file names, its common directory, and the hooks and settings files its
// configuration takes from inside the folder. The folders above each of them are held in place,
// so that none can be moved aside and replaced by one of the command's own.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "src/local_work/local_work.hpp"

namespace orvane_desktop::local_work {

// How far one search goes; tests lower them.
struct RepositoryLimits {
  // Directory entries looked at.
  std::size_t entries = 1000000;
  // Places the sandbox binds (the read-only ones and the folders above them), each passed by its
  // own descriptor. At most half the descriptors this process may open.
  std::size_t binds = 1000;
};

// A place beneath the folder, links resolved, "/"-joined ("" is the folder itself).
struct RepositoryPlace {
  std::string rel;
  // Read only; otherwise a folder above read-only places, held in place but writable.
  bool read_only = true;
  bool operator==(const RepositoryPlace&) const = default;
};

struct Repositories {
  // Parents before children; no read-only place lies within another.
  std::vector<RepositoryPlace> places;
  // Whether a change at `rel` (links resolved) would change a repository's own files: it has a
  // `.git` name, lies within a read-only place or, for a removal, holds one.
  bool guards(std::string_view rel, bool removal) const;
};

// Whether `rel` has a `.git` name: a repository's own files, there now or made by the change.
bool has_git_name(std::string_view rel);

// Why the repositories cannot all be kept read only.
enum class Unheld {
  linked_repository,  // a `.git` that is a link, or a repository reached through a link or not there
  linked_settings,    // hooks or settings taken from a link, or from a place not there yet
  too_many_files,     // more entries than the limit
  unreadable,         // a failure of the system, in `detail`
};
struct UnheldRepositories {
  Unheld why;
  std::string detail;
};

// Searches the folder beneath its handle `dir` (following no link and staying on the folder's
// file system) and reads what each repository found names. Blocking. Repeated searches of a
// folder look again only into the directories that changed since the last one.
std::expected<Repositories, UnheldRepositories> find_repositories(int dir, const std::string& folder,
                                                                  const RepositoryLimits& limits = {});

// The sentences: for a command that would run sandboxed, and for a change by the file tool.
Refusal command_refusal(const UnheldRepositories& unheld, const RepositoryLimits& limits);
Refusal change_refusal(const UnheldRepositories& unheld, const RepositoryLimits& limits);
inline constexpr std::string_view kRepositoryFiles =
    "Not allowed: a repository's own files (its .git, and the hooks and settings it names) are read-only "
    "here; use full access.";
inline constexpr std::string_view kLinkedRepository =
    "Commands do not run sandboxed in a folder whose .git is a link; use full access.";
inline constexpr std::string_view kTooManyRepositories =
    "This folder holds too many repositories for the sandbox to keep each one read-only; grant a smaller "
    "folder, or use full access.";

// The options of a git configuration text that name files git runs or reads: the values of
// core.hooksPath, include.path and includeIf.*.path, in the order they stand. Reading ends at
// the first line git itself would refuse.
struct ConfigPaths {
  std::vector<std::string> hooks;
  std::vector<std::string> includes;
  bool operator==(const ConfigPaths&) const = default;
};
ConfigPaths config_paths(std::string_view text);

}  // namespace orvane_desktop::local_work
