#pragma once
// File operations beneath a directory handle that never leave its directory.
//
// Paths given here are relative, made of plain names ("." for the directory itself); callers
// clean them lexically first. Every lookup is resolved by the kernel beneath the handle
// (openat2 with RESOLVE_BENEATH): symbolic links are followed only while they stay inside, and
// the check and the use are one system call, so a link swapped in meanwhile cannot lead out.
// `resolve` walks one name at a time instead, for a caller that judges what each name opens
// before it acts on it. Leaving the directory is reported as permission denied (EACCES).

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"

namespace platform::confined_dir {

using process::Fd;

// A failed operation: the system's error number and a text. The text is the system's own words
// ("Permission denied (os error 13)") unless a caller made the error with a sentence of its own.
struct IoError {
  int code = 0;
  std::string text;
  static IoError os(int code);
  static IoError denied(std::string text);
};

template <class T>
using IoResult = std::expected<T, IoError>;

// Opens `rel` beneath `dir` with the open(2) `flags` (O_CLOEXEC is always added) and `mode`.
IoResult<Fd> open(int dir, const std::string& rel, int flags, mode_t mode = 0);

// Metadata of `rel`; `follow` follows a symbolic link at the last component (beneath `dir`).
IoResult<struct stat> stat(int dir, const std::string& rel, bool follow);

struct Entry {
  std::string name;
  unsigned char type = 0;  // DT_* as the directory reports it (DT_UNKNOWN when it does not)
};
struct Listing {
  Fd dir;  // the listed directory, for fstatat on the entries
  std::vector<Entry> entries;  // in the directory's own order, without "." and ".."
};
// The entries of the directory `rel` (links followed beneath `dir`). An error while reading fails
// the whole listing.
IoResult<Listing> list(int dir, const std::string& rel);
// The entries of the directory opened (for reading) as `dir`.
IoResult<Listing> list_opened(Fd dir);
// An entry's own metadata (a symbolic link is not followed).
IoResult<struct stat> entry_stat(const Listing& listing, const std::string& name);

// How `create_dirs` makes folders: with `mode` (before the umask); `links` false fails on a
// symbolic link anywhere on the way (ELOOP), for a path already resolved; `made`, when given, gets
// each folder made, relative to `dir`, in the order made, so that a caller can take them back.
struct CreateDirs {
  mode_t mode = 0777;
  bool links = true;
  std::vector<std::string>* made = nullptr;
};
// Creates `rel` and its missing ancestors. An existing directory is fine; anything else standing
// there fails with EEXIST.
IoResult<void> create_dirs(int dir, const std::string& rel, const CreateDirs& how = {});

// Where a recursive removal stopped short: a folder it did not go into and left as it was,
// relative to the removed entry ("" for the entry itself).
struct Kept {
  enum class Why : std::uint8_t {
    mount,  // another file system, or another mount of this one, is mounted there
    held,   // what `Removal::held` keeps
  };
  Why why;
  std::string rel;
};
struct Removal {
  // What a removal leaves whatever path reaches it: given each folder before it is gone into.
  std::function<bool(const struct stat&)> held = {};
  // What the entry was when the caller judged it: anything else found there (by device and
  // number) fails the removal with EAGAIN (kReplaced) before anything is removed.
  std::optional<struct stat> judged = std::nullopt;
};
// Removes the entry `name` of the directory `parent`: a directory with all its content, anything
// else (a symbolic link included) is unlinked. Links are never followed, neither at `name` nor
// inside a removed tree. The removal stays on the mount that holds `parent`, as `rm
// --one-file-system` does: a folder on which something is mounted (the entry itself included),
// or that `how.held` keeps, is not gone into and stays with its folders above; the rest is
// removed, and the first folder kept is given back. A folder deep in the tree that is opened again
// by name is checked again as when it was first opened: another folder there fails the removal
// with EAGAIN (kMoved); a mount or a held place there is kept.
IoResult<std::optional<Kept>> remove_at(int parent, const std::string& name, const Removal& how = {});

// Removes `rel` as `remove_at` does; a folder kept fails it with EBUSY.
IoResult<void> remove(int dir, const std::string& rel);

// `rel` with every symbolic link resolved (beneath `dir`), relative to `dir`: "" for `dir` itself.
IoResult<std::string> canonical(int dir, const std::string& rel);

// The path the kernel tells for the open descriptor `fd`, as this process's root sees it; "" when
// it tells none.
std::string path_of(int fd);
// The number of the mount that `fd` lies on; ENOTSUP where the system does not tell.
IoResult<std::uint64_t> mount_id(int fd);

// ---- resolving one name at a time ----

// The names between slashes; repeated and trailing slashes make no empty names.
std::vector<std::string> names_of(std::string_view path);

// How `resolve` follows a path.
struct Resolve {
  // A link at the last name is followed (otherwise the link itself is what the path names).
  bool follow_last = true;
  // Names not there (yet) end the way without failing: a change makes them.
  bool missing = false;
  // The handle is the file system's root: a link's absolute text starts again from it instead of
  // leading out.
  bool from_root = false;
};

// What a path leads to beneath a directory handle.
struct Resolved {
  // The way from the handle, links resolved: the place's own names (none for the handle's folder).
  std::vector<std::string> names;
  // How many of `names` stand; the rest are not there yet.
  std::size_t there = 0;
  // All there: the folder holding the last name (the handle's folder itself for no names).
  // Otherwise the deepest folder there, which would hold names[there].
  Fd parent;
  // All there: what stands at the last name, opened without following a link (O_PATH), and its
  // metadata.
  Fd object;
  struct stat st {};
  // What each folder on the way is, as it was opened: the handle's own first, then each one there
  // down to `parent`.
  std::vector<struct stat> way;
  bool complete() const { return there == names.size(); }
  // `object` opened again with the open(2) `flags`, from `parent` without following a link; what
  // opens must be what was resolved (EAGAIN otherwise: it was replaced meanwhile).
  IoResult<Fd> reopen(int flags) const;
};

// Each folder met on the way (`last` false) and what the path names (`last` true), as it is
// opened; true stops the resolution, which then fails with ECANCELED.
using Judge = std::function<bool(const struct stat& st, bool last)>;

// Resolves `rel` beneath `dir` as the kernel would beneath it (links followed while they stay
// inside, ".." never above `dir`, at most 40 links), one name at a time: each name is opened from
// the folder before it without following a link, so no length of the whole way limits it and
// nothing swapped in meanwhile can lead elsewhere. A way that would leave `dir` fails with
// EACCES; a folder on the way that was moved meanwhile, so that ".." leads elsewhere, with
// EAGAIN.
IoResult<Resolved> resolve(int dir, const std::string& rel, const Resolve& how = {}, const Judge& judge = {});

// The text of a failure that `resolve` tells by its own words.
inline constexpr std::string_view kReplaced = "it was replaced while it was looked up";
inline constexpr std::string_view kMoved = "a folder on its way was moved while it was looked up";

}  // namespace platform::confined_dir
