#include "platform/confined_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <utility>

#include "platform/files.hpp"

namespace platform::confined_dir {

IoError IoError::os(int code) { return IoError{code, files::os_error(code)}; }
IoError IoError::denied(std::string text) { return IoError{EACCES, std::move(text)}; }

namespace {

std::unexpected<IoError> os_fail(int code) { return std::unexpected(IoError::os(code)); }
std::unexpected<IoError> last_fail() { return os_fail(errno); }

// The parent part and the last name of a cleaned relative path ("a/b/c" -> "a/b", "c").
std::pair<std::string, std::string> split_last(const std::string& rel) {
  auto slash = rel.rfind('/');
  if (slash == std::string::npos) return {".", rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

// A last name looked up directly in a handle must be one plain name: ".." there would reach the
// handle's own parent.
std::optional<IoError> not_plain(const std::string& name) {
  if (name == "..") return IoError::os(EACCES);
  if (name.empty() || name == "." || name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
    return IoError::os(EINVAL);
  }
  return std::nullopt;
}

std::string proc_path(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string out(PATH_MAX, '\0');
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), out.data(), out.size());
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < out.size()) {
      out.resize(static_cast<std::size_t>(n));
      return out;
    }
    out.resize(out.size() * 2);
  }
}

// Names of a directory, read from a duplicate of `fd` so that `fd` stays usable.
IoResult<std::vector<Entry>> read_names(int fd) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return last_fail();
  DIR* d = ::fdopendir(copy);
  if (!d) {
    int e = errno;
    ::close(copy);
    return os_fail(e);
  }
  ::rewinddir(d);
  std::vector<Entry> out;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      int err = errno;
      ::closedir(d);
      if (err != 0) return os_fail(err);
      return out;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    out.push_back(Entry{std::move(name), e->d_type});
  }
}

// Removes the entry `name` of the directory `parent` without following links.
IoResult<void> remove_entry(int parent, const std::string& name, int depth) {
  if (::unlinkat(parent, name.c_str(), 0) == 0) return {};
  const int unlink_error = errno;
  if (unlink_error != EISDIR && unlink_error != EPERM) return os_fail(unlink_error);
  if (depth > 4096) return os_fail(ELOOP);
  // A directory: opened without following a link, so a link swapped in is never entered.
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOTDIR || errno == ELOOP ? os_fail(unlink_error) : last_fail();
  Fd owned(fd);
  for (int pass = 0;; ++pass) {
    auto names = read_names(owned.get());
    if (!names) return std::unexpected(names.error());
    for (const auto& entry : *names) {
      auto removed = remove_entry(owned.get(), entry.name, depth + 1);
      if (!removed && removed.error().code != ENOENT) return removed;
    }
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0) return {};
    // Something new appeared inside while it was emptied: try again a few times.
    if ((errno != ENOTEMPTY && errno != EEXIST) || pass >= 3) return last_fail();
  }
}

}  // namespace

IoResult<Fd> open(int dir, const std::string& rel, int flags, mode_t mode) {
  if (rel.find('\0') != std::string::npos) return os_fail(EINVAL);
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0;; ++attempt) {
    long fd = ::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how);
    if (fd >= 0) return Fd(static_cast<int>(fd));
    int e = errno;
    // A rename elsewhere raced with the lookup; the kernel asks for another try.
    if (e == EAGAIN && attempt < 16) continue;
    // The lookup would have left the directory (a link or ".." leading out).
    if (e == EXDEV) return os_fail(EACCES);
    if (e == EINTR) continue;
    return os_fail(e);
  }
}

IoResult<struct stat> stat(int dir, const std::string& rel, bool follow) {
  struct stat st {};
  if (follow || rel == ".") {
    auto fd = open(dir, rel, O_PATH);
    if (!fd) return std::unexpected(fd.error());
    if (::fstat(fd->get(), &st) != 0) return last_fail();
    return st;
  }
  auto [parent, name] = split_last(rel);
  if (auto bad = not_plain(name)) return std::unexpected(*bad);
  auto pfd = open(dir, parent, O_PATH | O_DIRECTORY);
  if (!pfd) return std::unexpected(pfd.error());
  if (::fstatat(pfd->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return last_fail();
  return st;
}

IoResult<Listing> list(int dir, const std::string& rel) {
  auto fd = open(dir, rel, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(fd.error());
  auto names = read_names(fd->get());
  if (!names) return std::unexpected(names.error());
  return Listing{std::move(*fd), std::move(*names)};
}

IoResult<struct stat> entry_stat(const Listing& listing, const std::string& name) {
  if (auto bad = not_plain(name)) return std::unexpected(*bad);
  struct stat st {};
  if (::fstatat(listing.dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return last_fail();
  return st;
}

IoResult<void> create_dirs(int dir, const std::string& rel, mode_t mode) {
  if (rel == ".") return {};
  // Each level is made inside a handle on its parent, itself opened beneath `dir`.
  std::string done = ".";
  std::size_t start = 0;
  while (start <= rel.size()) {
    auto slash = rel.find('/', start);
    if (slash == std::string::npos) slash = rel.size();
    std::string name = rel.substr(start, slash - start);
    start = slash + 1;
    if (name.empty() || name == ".") continue;
    if (auto bad = not_plain(name)) return std::unexpected(*bad);
    auto parent = open(dir, done, O_PATH | O_DIRECTORY);
    if (!parent) return std::unexpected(parent.error());
    const std::string here = done == "." ? name : done + "/" + name;
    if (::mkdirat(parent->get(), name.c_str(), mode) != 0) {
      int e = errno;
      if (e != EEXIST) return os_fail(e);
      // Something stands there: fine when it is (or leads, beneath `dir`, to) a directory.
      auto existing = open(dir, here, O_PATH | O_DIRECTORY);
      if (!existing) return existing.error().code == ENOTDIR ? os_fail(EEXIST) : std::unexpected(existing.error());
    }
    done = here;
  }
  return {};
}

IoResult<void> remove(int dir, const std::string& rel) {
  if (rel == "." || rel.empty()) return os_fail(EBUSY);
  auto [parent, name] = split_last(rel);
  if (auto bad = not_plain(name)) return std::unexpected(*bad);
  auto pfd = open(dir, parent, O_PATH | O_DIRECTORY);
  if (!pfd) return std::unexpected(pfd.error());
  return remove_entry(pfd->get(), name, 0);
}

IoResult<std::string> canonical(int dir, const std::string& rel) {
  auto fd = open(dir, rel, O_PATH);
  if (!fd) return std::unexpected(fd.error());
  const std::string root = proc_path(dir);
  const std::string target = proc_path(fd->get());
  if (root.empty() || target.empty()) return os_fail(ENOENT);
  if (target == root) return std::string();
  const std::string prefix = root == "/" ? root : root + "/";
  if (target.compare(0, prefix.size(), prefix) != 0) return os_fail(EACCES);
  return target.substr(prefix.size());
}

}  // namespace platform::confined_dir
