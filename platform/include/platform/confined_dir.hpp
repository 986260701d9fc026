#pragma once
// File operations beneath a directory handle that never leave its directory.
//
// Paths given here are relative, made of plain names ("." for the directory itself); callers
// clean them lexically first. Every lookup is resolved by the kernel beneath the handle
// (openat2 with RESOLVE_BENEATH): symbolic links are followed only while they stay inside, and
// the check and the use are one system call, so a link swapped in meanwhile cannot lead out.
// Leaving the directory is reported as permission denied (EACCES).

#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <string>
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

// Removes `rel`: a directory with all its content, anything else (a symbolic link included) is
// unlinked. Links are never followed, neither at `rel` nor inside a removed tree. `rel` must not
// be ".".
IoResult<void> remove(int dir, const std::string& rel);

// `rel` with every symbolic link resolved (beneath `dir`), relative to `dir`: "" for `dir` itself.
IoResult<std::string> canonical(int dir, const std::string& rel);

}  // namespace platform::confined_dir
