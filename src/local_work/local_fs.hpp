#pragma once
// The one way a granted folder is opened and a requested path is turned into something that can
// be opened inside it. The folder becomes a directory handle; every later operation is made
// beneath that handle (platform/confined_dir.hpp), so neither "..", an absolute path nor a
// symbolic link leads out of it. What a path opens is judged by the application's own folders
// (src/local_work/own_folders.hpp) before it is used.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/confined_dir.hpp"

namespace orvane_desktop::local_fs {

// An I/O error: the system's error number (EACCES for this module's own refusals) and its text.
using Error = platform::confined_dir::IoError;
template <class T>
using IoResult = std::expected<T, Error>;
// An owned, close-on-exec descriptor.
using Handle = platform::process::Fd;

inline constexpr std::string_view kAbsoluteRequired = "An absolute granted folder is required.";
inline constexpr std::string_view kOutside = "The path is outside the approved folder.";
inline constexpr std::string_view kRegularOnly = "Only regular files can be opened.";

// The names between slashes; repeated and trailing slashes make no empty names.
using platform::confined_dir::names_of;

// A read-only handle on the folder, opened from "/" one name at a time without following a
// symbolic link anywhere along the folder's own path. "." is skipped; ".." is refused.
IoResult<Handle> open(const std::filesystem::path& folder);

// The requested path relative to the folder: plain names only, or "." for the folder itself.
// An absolute path must lie inside the folder by whole components. Purely lexical: ".." removes
// the name before it and may not climb above the folder.
IoResult<std::filesystem::path> relative(const std::filesystem::path& folder,
                                         const std::filesystem::path& path);

// `rel` beneath the handle with the open(2) `flags` (close-on-exec added), following no symbolic
// link at all, not even one that stays inside: a link anywhere on the way fails (ELOOP). For a
// path already resolved, so that a link swapped in meanwhile cannot redirect it.
IoResult<Handle> open_without_links(int dir, const std::string& rel, int flags, mode_t mode = 0);

// The folder reached by `names` beneath the handle, opened one name at a time without following a
// link (ELOOP where one stands), the last one with the open(2) `flags`; "." for no names.
IoResult<Handle> open_way(int dir, const std::vector<std::string>& names, int flags);

}  // namespace orvane_desktop::local_fs
