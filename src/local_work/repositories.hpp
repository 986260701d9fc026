#pragma once
// The repositories of a granted folder as they stand before a sandboxed command runs or the file
// tool changes something under workspace-write. Git runs what a repository names (hooks,
// core.fsmonitor, aliases) as the person, outside every sandbox, the next time they use it; so
// every git directory in the folder, under any name and at any depth, on the folder's file system
// or one mounted beneath it, is kept read only there, together with the repository a `.git` file
// names, its common directory, the git directories kept inside it (submodules', worktrees'), and
// the hooks, git config, programs, template folder and other files that its git config, the
// person's own git config and that of a repository around the folder take from inside the folder
// (a file git only reads as data, such as an ignore file, is held while it is there, and asks
// for nothing while it is not).
// The folders above each of them are held in place, so that none can be moved aside and replaced
// by one of the command's own. Each is known by what it is (device and number), not by its
// spelling.

#include <sys/types.h>

#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "src/local_work/git_config.hpp"
#include "src/local_work/held_places.hpp"
#include "src/local_work/local_work.hpp"
#include "src/local_work/repository_sentences.hpp"
#include "src/local_work/repository_types.hpp"

namespace orvane_desktop::local_work {

struct OwnFolders;

// A place beneath the folder, links resolved, "/"-joined ("" is the folder itself).
struct RepositoryPlace {
  std::string rel;
  // Read only; otherwise a folder above read-only places, held in place but writable.
  bool read_only = true;
  // One of the application's own folders (src/local_work/own_folders.hpp), or a part of one:
  // not seen at all, an empty folder in its place. Not read only; the folders above it are held
  // in place.
  bool hidden = false;
  // Hidden, and a file (a mount of one of their files, or another name of one): an empty file in
  // its place, the folders above it as they are.
  bool file = false;
  bool operator==(const RepositoryPlace&) const = default;
};

// A place in the folder that git would run, copy or read as config but that is not there yet: no
// bind can hold it, so a sandboxed command could make it; the file tool only must not.
struct MissingPlace {
  std::string rel;
  GitPlace place;  // for the sentence
};

struct Repositories {
  // Parents before children; no read-only place lies within another, nor any place within a
  // hidden one, nor a place held in place within a read-only one.
  std::vector<RepositoryPlace> places;
  std::vector<MissingPlace> missing;
  // What each read-only place is, by its `rel`, for the refusal of a change that reaches it.
  std::map<std::string, GitPlace> what;
  // What stands at the read-only places as the search found it, and at the folders above them,
  // each with the read-only place it is or holds.
  HeldPlaces held;
  // Why commands cannot run sandboxed although every place is held: a file system that ignores
  // letter case reaches a held place under another spelling, around its bind, a link in the
  // folder on the way to one of the application's own folders could be replaced, a file system
  // mounted in it may show them, or the other names of their files cannot be found. The file
  // tool, judging by identity, is not held back by it.
  std::optional<UnheldRepositories> commands_unheld;
  // What a change at `rel` (links resolved) would reach of a repository's own files, judged by
  // its names: a read-only place it lies within or, for a removal, holds; a missing place it
  // would make (a removal makes none). (A `.git` name, which the caller refuses first, is not
  // looked at.)
  std::optional<Reached> holds_by_name(std::string_view rel, Change change) const;
};

// What stands at `rel` beneath `dir`, following no link; none when nothing does.
std::optional<Identity> identity_at(int dir, std::string_view rel);

// Whether `rel` has a `.git` name, under any letters: a repository's own files, there now or made
// by the change.
bool has_git_name(std::string_view rel);

// Searches the folder beneath its handle `dir` (following no link) and reads what each
// repository found names, with the application's own folders as `own` tells them for the folder.
// Blocking. Repeated searches of a folder look again only into the directories that changed since
// the last one.
std::expected<Repositories, UnheldRepositories> find_repositories(int dir, const std::string& folder, const OwnFolders& own,
                                                                  const RepositoryLimits& limits = {});
// The same with the own folders as they stand now.
std::expected<Repositories, UnheldRepositories> find_repositories(int dir, const std::string& folder,
                                                                  const RepositoryLimits& limits = {});

}  // namespace orvane_desktop::local_work
