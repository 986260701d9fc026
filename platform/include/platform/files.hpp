#pragma once
// Whole-file reads and writes that never leave a half-written file behind.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace platform::files {

struct WriteOptions {
  // Mode of a new file; 0600 for files that hold secrets. std::nullopt keeps the process default
  // (and, when the file exists, its current mode).
  std::optional<unsigned> mode;
  // A symbolic link at `path` stays: the file it leads to is replaced, in that file's own folder
  // (a configuration kept by a dotfile manager). Otherwise the link itself is replaced.
  bool through_link = false;
};

// Writes `bytes` to a temporary file in the same folder, flushes it to disk and renames it over
// `path`. On failure the old file is whole and no temporary file is left; where the file system
// makes files without a name, the temporary one has none until just before the rename, so that
// a kill leaves nothing beside the file either. The error is the operating system's description
// (the caller words the sentence).
Status atomic_write(const std::filesystem::path& path, std::string_view bytes, WriteOptions options = {});

// Whether `entry`, a name in the folder of the file `name`, is one that `atomic_write` gives the
// new content of that file before the rename: what a write cut by a kill can leave beside the
// file (during the whole write where the file system makes no file without a name, else only in
// the moment before the rename).
bool is_write_leftover(std::string_view entry, std::string_view name);

// Flushes a folder's entries to disk (what was made, renamed or removed in it), so that they
// survive a cut: the folder at `dir`, or the one open as the descriptor `dir` (an O_PATH one
// too). The error is the operating system's description.
Status sync_folder(const std::filesystem::path& dir);
Status sync_folder(int dir);

// Where the symbolic links at `path` lead, followed one by one (a relative target from its
// link's folder); `path` itself when it is no link. The end need not exist. A chain of more than
// 40 links is the operating system's "Too many levels of symbolic links".
Result<std::filesystem::path> link_target(const std::filesystem::path& path);

// The process's file-mode creation mask, read from /proc/self/status. Never read by setting it:
// umask() changes the mask for every thread, so a file another thread made in that moment would
// be made without it. 077 when it cannot be read.
unsigned creation_mask();

enum class ReadError { not_found, other };
struct ReadFailure {
  ReadError kind;
  std::string description;  // the operating system's words
};
// The whole file, or why not.
std::expected<std::string, ReadFailure> read(const std::filesystem::path& path);

// A stored file of ours (a store, the settings, an instance's files): a regular file, directly or
// through symbolic links (a configuration kept by a dotfile manager), opened without blocking and
// then checked, so that a FIFO or a device at its path is refused at once rather than waited on.
// At most `limit` bytes are read. One found with other names (hard links) is first made a file of
// its own, by rename; where that fails, it is not read.
std::expected<std::string, ReadFailure> read_stored(const std::filesystem::path& path,
                                                    std::size_t limit = static_cast<std::size_t>(-1));

// The operating system's words for an errno value ("Permission denied (os error 13)").
std::string os_error(int error);

// Creates the folder and its missing parents, each new one with mode 0700 (as the base-directory
// rules and browsers' profiles have it); folders that exist are left as they are. The error is
// the operating system's description.
Status create_private_dirs(const std::filesystem::path& path);

// The same, then a folder of ours that others may enter is made 0700. A path that is no folder,
// or a folder of another user, is left alone.
Status make_private_dir(const std::filesystem::path& path);

}  // namespace platform::files
