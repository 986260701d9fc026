#pragma once
// The search of a granted folder for every git directory in it, before a sandboxed command runs
// or the file tool changes something under workspace-write. Every directory is looked at, on
// the folder's own file system and on every one mounted beneath it, but for one of another user
// that this one cannot enter; a git directory is what git takes for one, under any name. The
// walk of each folder is kept, so that a later search lists again only the directories that
// changed. The application's own folders are walked the same way, for their files and links.

#include <sys/types.h>

#include <expected>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "src/local_work/repository_types.hpp"

namespace orvane_desktop::local_work {

struct Mount;

// What the walk keeps of the application's own folders (src/local_work/own_folders.hpp).
struct OwnPlaces {
  // The folders it does not look into, by device and number, under whatever name.
  std::set<std::pair<dev_t, ino_t>> folders;
  // The mounts of a part of them, by number, each with whether it shows a folder: hidden wherever
  // they are mounted in the folder.
  std::map<std::uint64_t, bool> mounts;
  // The file systems that may show them, by device: where one is mounted in the folder, commands
  // cannot be kept from them.
  std::set<dev_t> views;
  // The folders where a link of theirs leads to a name not there yet, which a command could make.
  std::set<std::pair<dev_t, ino_t>> awaited = {};
};

// Regular files by device and number, sorted.
using FileNumbers = std::vector<std::pair<dev_t, ino_t>>;

// A link by its name beneath the walked folder, "/"-joined, and its text.
using WalkedLinks = std::vector<std::pair<std::string, std::string>>;

struct WalkedFolder {
  // Parents before children.
  std::vector<GitEntry> found;
  // The devices of the folder's file system and of every one mounted beneath it.
  std::vector<dev_t> devices;
  // Where the walk met a folder of the application's own (not looked into), and where a file of
  // theirs is mounted, parents before children.
  std::vector<std::string> own, own_files;
  // Where a file system that may show them is mounted beneath the folder, the first one; where a
  // part of them removed from them since is, which nothing can be mounted over; and the first
  // folder where a link of theirs leads to a name not there yet.
  std::optional<std::string> view, removed_own, awaited;
  // The names beneath the folder, "/"-joined, of the regular files among `wanted`, where the walk
  // listed them (a git directory's own files only at its top), looked up beneath a handle of the
  // folder's own that it keeps; why not: Unheld::own_names when the listings of one of their file
  // systems cannot be trusted to number a file as its metadata does, Unheld::searched_afresh when
  // another search of the folder has started afresh since, Unheld::unreadable (with the system's
  // error) when a folder of them cannot be looked at again.
  std::function<std::expected<std::vector<std::string>, UnheldRepositories>(const FileNumbers& wanted)> names;
  // Every regular file the walk listed; none when a listing cannot be trusted to number a file as
  // its metadata does, a git directory was held whole without a look inside, or another search
  // of the folder has started afresh since.
  std::function<std::shared_ptr<const FileNumbers>()> files;
  // Every link the walk listed, with its text as it was listed (walk_own_folder only); none when
  // another walk of the folder has started afresh since.
  std::function<std::shared_ptr<const WalkedLinks>()> links;
};

// Walks the folder beneath its handle `dir` (`folder` is its path), following no link. Blocking.
// A directory that is one of `own.folders`, under whatever name, is not looked into.
std::expected<WalkedFolder, UnheldRepositories> walk_folder(int dir, const std::string& folder,
                                                            const RepositoryLimits& limits, const OwnPlaces& own = {});
// The same for one of the application's own folders: a git directory in it is looked into as any
// folder, its links are told, and where its file systems give notice of every change to a
// directory (inotify), a directory without one since it was listed is not looked at again.
// `table` is the mount table as read for the call.
std::expected<WalkedFolder, UnheldRepositories> walk_own_folder(int dir, const std::string& folder,
                                                                const RepositoryLimits& limits,
                                                                const std::vector<Mount>& table);

// Whether the directory `dirfd` is one git takes for a repository: a HEAD that reads as a ref or
// an object name, with objects/ and refs/ or a commondir beside it.
bool git_directory(int dirfd);

// Whether `name` is ".git" under some letter case: where the file system ignores case, git finds
// a ".GIT" when it opens ".git".
bool git_name(std::string_view name);

}  // namespace orvane_desktop::local_work
