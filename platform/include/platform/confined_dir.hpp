#pragma once
// File operations beneath a directory handle that never leave its directory.
//
// A path is resolved one name at a time (`resolve`): each name is opened from the folder before it
// without following a link, and a caller judges what each name opens before it acts on it, through
// the very handle that was judged. A link's text is followed as the kernel would follow it, as long
// as the way stays beneath the handle: a relative text that climbs above it, and any absolute text,
// fail with permission denied (EACCES), unless the handle is the file system's root
// (`Resolve::from_root`), where an absolute text starts again from the root and every link is
// followed wherever it leads. A removal (`remove_at`) acts on one entry of a folder already
// resolved, and never follows a link.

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

struct Entry {
  std::string name;
  unsigned char type = 0;  // DT_* as the directory reports it (DT_UNKNOWN when it does not)
};
struct Listing {
  Fd dir;  // the listed directory, for fstatat on the entries
  std::vector<Entry> entries;  // in the directory's own order, without "." and ".."
};
// The entries of the directory opened (for reading) as `dir`. An error while reading fails the
// whole listing.
IoResult<Listing> list_opened(Fd dir);
// An entry's own metadata (a symbolic link is not followed).
IoResult<struct stat> entry_stat(const Listing& listing, const std::string& name);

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
  // leading out, and ".." there stays there.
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

// Resolves `rel` beneath `dir` as the kernel would beneath it (a relative link followed while its
// way stays inside, an absolute one only from the root, ".." never above `dir`, at most 40 links),
// one name at a time: each name is opened from the folder before it without following a link, so
// no length of the whole way limits it and nothing swapped in meanwhile can lead elsewhere. A way
// that would leave `dir` fails with EACCES; a folder on the way that was moved meanwhile, so that
// ".." leads elsewhere, with EAGAIN.
IoResult<Resolved> resolve(int dir, const std::string& rel, const Resolve& how = {}, const Judge& judge = {});

// The text of a failure that `resolve` tells by its own words.
inline constexpr std::string_view kReplaced = "it was replaced while it was looked up";
inline constexpr std::string_view kMoved = "a folder on its way was moved while it was looked up";

}  // namespace platform::confined_dir
