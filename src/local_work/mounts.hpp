#pragma once
// The file systems mounted in this process's namespace, as /proc/self/mountinfo tells them (the
// one reader of that table, for the file tool, the sandbox and the search of a folder's
// repositories), and whether they answer: a network mount whose server is gone never does.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/local_work/local_fs.hpp"
#include "src/local_work/repository_types.hpp"

namespace orvane_desktop::local_work {

struct Mount {
  std::uint64_t id = 0;
  dev_t dev = 0;
  std::string root;   // the folder (or file) of its file system that it shows there
  std::string point;  // absolute, as the table names it
  std::string type;
  std::string source;   // as the file system names it ("/dev/sda1", "overlay", "bindfs")
  std::string options;  // the file system's own, comma-separated, as the table writes them
  bool hidden = false;
};

// Whether what the mount shows has been removed from where it was (its name there, and the way
// to it, gone), which the table tells by a root ending in "//deleted": a path never holds "//"
// otherwise. Nothing can be mounted over it.
bool removed(const Mount& mount);

// The mounts of this process's namespace, in the order they were made; `hidden` when a later one
// covers its place.
local_fs::IoResult<std::vector<Mount>> mount_table();

// The folders of other places that a mount shows under its own file system, as the table names
// them: an overlay's lower and upper folders, the source of a FUSE file system (which a program
// names as it likes: bindfs names none). None for a file system that shows only what it holds.
// A name that is no absolute path cannot be told from any folder.
std::optional<std::vector<std::string>> shown_folders(const Mount& mount);

// File systems that keep a directory's change time for every change of its entries. Elsewhere
// (network and user-space file systems) every search lists every directory.
bool keeps_change_times(std::string_view type);

// Asks each file system for its figures at once, as a stuck network mount never answers; the
// first that has not answered within `answer`.
std::optional<UnheldRepositories> unanswered(const std::vector<const Mount*>& mounts, std::chrono::milliseconds answer);

}  // namespace orvane_desktop::local_work
