#include "platform/confined_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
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

// Directory handles held at once while a tree is removed: the deepest levels of the walk. A level
// further up is opened again by name from the nearest level still held, one name at a time
// without following a link, so the walk never leaves `parent` and a tree of any depth needs no
// more descriptors than these.
constexpr std::size_t kHeldLevels = 32;
constexpr std::size_t kDeepest = 4096;

int open_level(int at, const std::string& name) {
  return ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

struct Level {
  std::string name;  // its name in the level above (the first level's: in `parent`)
  Fd fd;             // closed while the walk is far below it
  std::vector<Entry> pending;
  bool listed = false;
  int passes = 0;
};

// Removes the entry `name` of the directory `parent` without following links.
IoResult<void> remove_entry(int parent, const std::string& name) {
  if (::unlinkat(parent, name.c_str(), 0) == 0) return {};
  const int unlink_error = errno;
  if (unlink_error != EISDIR && unlink_error != EPERM) return os_fail(unlink_error);
  // A directory: opened without following a link, so a link swapped in is never entered.
  int fd = open_level(parent, name);
  if (fd < 0) return errno == ENOTDIR || errno == ELOOP ? os_fail(unlink_error) : last_fail();
  std::vector<Level> levels;
  levels.push_back(Level{name, Fd(fd), {}, false, 0});

  // The handle of level `i` (the level above the first is `parent`), opened again when needed;
  // a failure gives the level that could not be opened.
  auto handle = [&](std::size_t i, std::size_t& failed) -> int {
    if (i == static_cast<std::size_t>(-1)) return parent;
    if (levels[i].fd) return levels[i].fd.get();
    std::size_t from = i;
    while (from > 0 && !levels[from - 1].fd) --from;
    int at = from == 0 ? parent : levels[from - 1].fd.get();
    for (std::size_t k = from; k <= i; ++k) {
      int opened = open_level(at, levels[k].name);
      if (opened < 0) {
        failed = k;
        return -1;
      }
      levels[k].fd = Fd(opened);
      at = opened;
      // Only the last levels of the way down stay open.
      if (k >= kHeldLevels && k - kHeldLevels >= from) levels[k - kHeldLevels].fd = Fd();
    }
    return at;
  };
  // Something gone meanwhile inside the tree is fine: that level is left; anything else, and
  // anything at the entry itself, fails the removal.
  auto abandon = [&](std::size_t k, int error) -> bool {
    if (k == 0 || error != ENOENT) return false;
    levels.resize(k);
    return true;
  };

  while (!levels.empty()) {
    const std::size_t depth = levels.size() - 1;
    std::size_t failed = 0;
    int here = handle(depth, failed);
    if (here < 0) {
      int e = errno;
      if (abandon(failed, e)) continue;
      return os_fail(e);
    }
    Level& level = levels.back();
    if (!level.listed) {
      auto names = read_names(here);
      if (!names) {
        if (abandon(depth, names.error().code)) continue;
        return std::unexpected(names.error());
      }
      level.pending = std::move(*names);
      level.listed = true;
    }
    if (!level.pending.empty()) {
      const std::string entry = std::move(level.pending.back().name);
      level.pending.pop_back();
      if (::unlinkat(here, entry.c_str(), 0) == 0) continue;
      const int e = errno;
      if (e == ENOENT) continue;
      if (e != EISDIR && e != EPERM) return os_fail(e);
      if (levels.size() >= kDeepest) return os_fail(ELOOP);
      int child = open_level(here, entry);
      if (child < 0) {
        if (errno == ENOENT) continue;
        return errno == ENOTDIR || errno == ELOOP ? os_fail(e) : last_fail();
      }
      levels.push_back(Level{entry, Fd(child), {}, false, 0});
      if (levels.size() > kHeldLevels) levels[levels.size() - 1 - kHeldLevels].fd = Fd();
      continue;
    }
    // Emptied: removed from the level above.
    level.fd = Fd();
    int above = handle(depth - 1, failed);
    if (above < 0) {
      int e = errno;
      if (abandon(failed, e)) continue;
      return os_fail(e);
    }
    Level& emptied = levels.back();
    if (::unlinkat(above, emptied.name.c_str(), AT_REMOVEDIR) == 0) {
      levels.pop_back();
      continue;
    }
    const int e = errno;
    // Something new appeared inside while it was emptied: try again a few times.
    if ((e == ENOTEMPTY || e == EEXIST) && emptied.passes < 3) {
      ++emptied.passes;
      emptied.listed = false;
      continue;
    }
    if (abandon(depth, e)) continue;
    return os_fail(e);
  }
  return {};
}

}  // namespace

namespace {

IoResult<Fd> open_resolving(int dir, const std::string& rel, int flags, mode_t mode, std::uint64_t resolve) {
  if (rel.find('\0') != std::string::npos) return os_fail(EINVAL);
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | resolve;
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

}  // namespace

IoResult<Fd> open(int dir, const std::string& rel, int flags, mode_t mode) {
  return open_resolving(dir, rel, flags, mode, 0);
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

IoResult<void> create_dirs(int dir, const std::string& rel, const CreateDirs& how) {
  if (rel == ".") return {};
  const std::uint64_t resolve = how.links ? 0 : RESOLVE_NO_SYMLINKS;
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
    auto parent = open_resolving(dir, done, O_PATH | O_DIRECTORY, 0, resolve);
    if (!parent) return std::unexpected(parent.error());
    const std::string here = done == "." ? name : done + "/" + name;
    if (::mkdirat(parent->get(), name.c_str(), how.mode) == 0) {
      if (how.made) how.made->push_back(here);
    } else {
      int e = errno;
      if (e != EEXIST) return os_fail(e);
      // Something stands there: fine when it is (or leads, beneath `dir`, to) a directory.
      auto existing = open_resolving(dir, here, O_PATH | O_DIRECTORY, 0, resolve);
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
  return remove_entry(pfd->get(), name);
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
