#include "platform/confined_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <deque>
#include <iterator>
#include <optional>
#include <utility>

#include "platform/files.hpp"

namespace platform::confined_dir {

IoError IoError::os(int code) { return IoError{code, files::os_error(code)}; }
IoError IoError::denied(std::string text) { return IoError{EACCES, std::move(text)}; }

namespace {

std::unexpected<IoError> os_fail(int code) { return std::unexpected(IoError::os(code)); }
std::unexpected<IoError> last_fail() { return os_fail(errno); }

// A last name looked up directly in a handle must be one plain name: ".." there would reach the
// handle's own parent.
std::optional<IoError> not_plain(const std::string& name) {
  if (name == "..") return IoError::os(EACCES);
  if (name.empty() || name == "." || name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
    return IoError::os(EINVAL);
  }
  return std::nullopt;
}

}  // namespace

std::string path_of(int fd) {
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

namespace {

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
  dev_t dev = 0;     // what it was when first opened
  ino_t ino = 0;
  std::vector<Entry> pending;
  bool listed = false;
  int passes = 0;
  bool keeps = false;  // something in it is kept, so it stays too
};

// Which mount a file lies on, and its file system.
struct MountOf {
  std::uint64_t mount = 0;
  dev_t dev = 0;
};

IoResult<MountOf> mount_of(int fd) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_MNT_ID, &sx) != 0) return last_fail();
  // Without the mount's number a mount of the same file system cannot be told from a folder.
  if (!(sx.stx_mask & STATX_MNT_ID)) {
    return std::unexpected(IoError{ENOTSUP, "this system does not tell which mount a folder lies on"});
  }
  return MountOf{sx.stx_mnt_id, makedev(sx.stx_dev_major, sx.stx_dev_minor)};
}

// Why the removal does not go into the folder `fd`, when it does not: another mount, or held.
IoResult<std::optional<Kept::Why>> kept_why(int fd, const MountOf& top, const Removal& how) {
  auto at = mount_of(fd);
  if (!at) return std::unexpected(at.error());
  if (at->mount != top.mount || at->dev != top.dev) return Kept::Why::mount;
  if (how.held) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return last_fail();
    if (how.held(st)) return Kept::Why::held;
  }
  return std::nullopt;
}

}  // namespace

IoResult<std::uint64_t> mount_id(int fd) {
  auto at = mount_of(fd);
  if (!at) return std::unexpected(at.error());
  return at->mount;
}

namespace {

bool same(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::unexpected<IoError> told(int code, std::string_view text) { return std::unexpected(IoError{code, std::string(text)}); }

// The removal of one directory's tree, level by level down from the removed entry (level 0), and
// each level removed from the one above once it is emptied.
class TreeRemoval {
 public:
  TreeRemoval(int parent, const MountOf& top, const Removal& how, Level first) : parent_(parent), top_(top), how_(how) {
    levels_.push_back(std::move(first));
  }

  IoResult<std::optional<Kept>> run() {
    while (!levels_.empty()) {
      const std::size_t depth = levels_.size() - 1;
      auto here = handle(depth);
      if (!here) {
        if (auto error = settle(here.error())) return std::unexpected(*error);
        continue;
      }
      Level& level = levels_.back();
      if (!level.listed) {
        auto names = read_names(*here);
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
        if (auto taken = take(*here, entry); !taken) return std::unexpected(taken.error());
        continue;
      }
      if (auto emptied = remove_emptied(depth); !emptied) return std::unexpected(emptied.error());
    }
    return kept_;
  }

 private:
  // Why a level could not be opened again: the level, the error, or what is kept there now.
  struct Reopened {
    std::size_t level = 0;
    int error = 0;
    std::optional<Kept::Why> kept;
  };

  // The place of level `k` (the levels below the first), relative to the removed entry.
  std::string place_of(std::size_t k) const {
    std::string rel;
    for (std::size_t i = 1; i <= k && i < levels_.size(); ++i) rel += (rel.empty() ? "" : "/") + levels_[i].name;
    return rel;
  }

  // An entry of the deepest level is not gone into: the first one kept is the one told.
  void keep(Kept::Why why, const std::string& entry) {
    if (!kept_) {
      const std::string rel = place_of(levels_.size() - 1);
      kept_ = Kept{why, rel.empty() ? entry : rel + "/" + entry};
    }
    levels_.back().keeps = true;
  }

  // The handle of level `i` (the level above the first is `parent_`), opened again when needed
  // and checked again as when it was first opened: the same folder, on the same mount, not held.
  std::expected<int, Reopened> handle(std::size_t i) {
    if (i == static_cast<std::size_t>(-1)) return parent_;
    if (levels_[i].fd) return levels_[i].fd.get();
    std::size_t from = i;
    while (from > 0 && !levels_[from - 1].fd) --from;
    int at = from == 0 ? parent_ : levels_[from - 1].fd.get();
    for (std::size_t k = from; k <= i; ++k) {
      Fd opened(open_level(at, levels_[k].name));
      struct stat now {};
      if (!opened || ::fstat(opened.get(), &now) != 0) return std::unexpected(Reopened{k, errno, std::nullopt});
      if (now.st_dev != levels_[k].dev || now.st_ino != levels_[k].ino) {
        return std::unexpected(Reopened{k, EAGAIN, std::nullopt});
      }
      auto why = kept_why(opened.get(), top_, how_);
      if (!why) return std::unexpected(Reopened{k, why.error().code, std::nullopt});
      if (*why) return std::unexpected(Reopened{k, 0, *why});
      at = opened.get();
      levels_[k].fd = std::move(opened);
      // Only the last levels of the way down stay open.
      if (k >= kHeldLevels && k - kHeldLevels >= from) levels_[k - kHeldLevels].fd = Fd();
    }
    return at;
  }

  // Something gone meanwhile inside the tree is fine: that level is left; anything else, and
  // anything at the entry itself, fails the removal.
  bool abandon(std::size_t k, int error) {
    if (k == 0 || error != ENOENT) return false;
    levels_.resize(k);
    return true;
  }

  // A level that did not open again as it was: gone meanwhile is left as above; a mount or a held
  // place there now is kept, with its folders above; another folder in its place fails the removal.
  std::optional<IoError> settle(const Reopened& failed) {
    const std::size_t k = failed.level;
    if (failed.kept) {
      if (!kept_) kept_ = Kept{*failed.kept, place_of(k)};
      levels_.resize(k);
      if (!levels_.empty()) levels_.back().keeps = true;
      return std::nullopt;
    }
    if (failed.error == EAGAIN) return IoError{EAGAIN, std::string(kMoved)};
    if (abandon(k, failed.error)) return std::nullopt;
    return IoError::os(failed.error);
  }

  // One entry of the deepest level, its folder open as `here`: unlinked, or gone into as the next
  // level when it is a folder the removal may go into.
  IoResult<void> take(int here, const std::string& entry) {
    if (::unlinkat(here, entry.c_str(), 0) == 0) return {};
    const int e = errno;
    if (e == ENOENT) return {};
    if (e == EBUSY) {
      keep(Kept::Why::mount, entry);
      return {};
    }
    if (e != EISDIR && e != EPERM) return os_fail(e);
    if (levels_.size() >= kDeepest) return os_fail(ELOOP);
    Fd opened(open_level(here, entry));
    if (!opened) {
      if (errno == ENOENT) return {};
      return errno == ENOTDIR || errno == ELOOP ? os_fail(e) : last_fail();
    }
    struct stat st {};
    if (::fstat(opened.get(), &st) != 0) return last_fail();
    auto why = kept_why(opened.get(), top_, how_);
    if (!why) return std::unexpected(why.error());
    if (*why) {
      keep(**why, entry);
      return {};
    }
    levels_.push_back(Level{entry, std::move(opened), st.st_dev, st.st_ino, {}, false, 0, false});
    if (levels_.size() > kHeldLevels) levels_[levels_.size() - 1 - kHeldLevels].fd = Fd();
    return {};
  }

  // The deepest level, emptied: removed from the level above, unless it keeps something.
  IoResult<void> remove_emptied(std::size_t depth) {
    levels_.back().fd = Fd();
    if (levels_.back().keeps) {
      levels_.pop_back();
      if (!levels_.empty()) levels_.back().keeps = true;
      return {};
    }
    auto above = handle(depth - 1);
    if (!above) {
      if (auto error = settle(above.error())) return std::unexpected(*error);
      return {};
    }
    Level& emptied = levels_.back();
    if (::unlinkat(*above, emptied.name.c_str(), AT_REMOVEDIR) == 0) {
      levels_.pop_back();
      return {};
    }
    const int e = errno;
    // Something new appeared inside while it was emptied: try again a few times.
    if ((e == ENOTEMPTY || e == EEXIST) && emptied.passes < 3) {
      ++emptied.passes;
      emptied.listed = false;
      return {};
    }
    if (abandon(depth, e)) return {};
    return os_fail(e);
  }

  int parent_;
  MountOf top_;
  const Removal& how_;
  std::vector<Level> levels_;
  std::optional<Kept> kept_;
};

}  // namespace

IoResult<std::optional<Kept>> remove_at(int parent, const std::string& name, const Removal& how) {
  if (auto bad = not_plain(name)) return std::unexpected(*bad);
  auto top = mount_of(parent);
  if (!top) return std::unexpected(top.error());
  struct stat st {};
  {
    Fd entry(::openat(parent, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!entry) return last_fail();
    if (::fstat(entry.get(), &st) != 0) return last_fail();
    if (how.judged && !same(st, *how.judged)) return told(EAGAIN, kReplaced);
    if (!S_ISDIR(st.st_mode)) {
      // By name, as only a name can be unlinked; what stands there was what was judged a moment
      // ago, and no folder is taken away this way.
      if (::unlinkat(parent, name.c_str(), 0) == 0) return std::nullopt;
      // A file something is mounted on.
      if (errno == EBUSY) return Kept{Kept::Why::mount, ""};
      if (errno != EISDIR && errno != EPERM) return last_fail();
    }
  }
  // A directory: opened without following a link, so a link swapped in is never entered, and it
  // must be what was looked at.
  Fd first(open_level(parent, name));
  if (!first) return last_fail();
  struct stat opened_st {};
  if (::fstat(first.get(), &opened_st) != 0) return last_fail();
  if (!same(opened_st, st)) return told(EAGAIN, kReplaced);
  auto why = kept_why(first.get(), *top, how);
  if (!why) return std::unexpected(why.error());
  if (*why) return Kept{**why, ""};
  return TreeRemoval(parent, *top, how, Level{name, std::move(first), st.st_dev, st.st_ino, {}, false, 0, false}).run();
}

IoResult<Listing> list_opened(Fd dir) {
  auto names = read_names(dir.get());
  if (!names) return std::unexpected(names.error());
  return Listing{std::move(dir), std::move(*names)};
}

IoResult<struct stat> entry_stat(const Listing& listing, const std::string& name) {
  if (auto bad = not_plain(name)) return std::unexpected(*bad);
  struct stat st {};
  if (::fstatat(listing.dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return last_fail();
  return st;
}

// ---- resolving one name at a time ----

std::vector<std::string> names_of(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto slash = text.find('/', start);
    if (slash == std::string_view::npos) slash = text.size();
    if (slash > start) out.emplace_back(text.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

namespace {

constexpr int kMaxLinks = 40;

// The names of a path or a link's text, to be taken one by one.
std::deque<std::string> names_in(std::string_view text) {
  auto names = names_of(text);
  return std::deque<std::string>(std::make_move_iterator(names.begin()), std::make_move_iterator(names.end()));
}

// The text of the link opened (O_PATH, not followed) as `fd`.
IoResult<std::string> link_text(int fd) {
  std::string text(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(fd, "", text.data(), text.size());
    if (n < 0) return last_fail();
    if (static_cast<std::size_t>(n) < text.size()) {
      text.resize(static_cast<std::size_t>(n));
      return text;
    }
    if (text.size() >= 65536) return os_fail(ENAMETOOLONG);
    text.resize(text.size() * 4);
  }
}

Fd copy_of(int fd) { return Fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

}  // namespace

IoResult<Fd> Resolved::reopen(int flags) const {
  const int fd = names.empty() ? ::openat(object.get(), ".", flags | O_CLOEXEC)
                               : ::openat(parent.get(), names.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A link where none was: swapped in meanwhile.
    if (errno == ELOOP && !S_ISLNK(st.st_mode)) return told(EAGAIN, kReplaced);
    return last_fail();
  }
  Fd opened(fd);
  struct stat now {};
  if (::fstat(opened.get(), &now) != 0) return last_fail();
  if (!same(now, st)) return told(EAGAIN, kReplaced);
  return opened;
}

IoResult<Resolved> resolve(int dir, const std::string& rel, const Resolve& how, const Judge& judge) {
  if (rel.find('\0') != std::string::npos) return os_fail(EINVAL);
  // The way so far: the names beneath `dir`, and what each folder on it is (`dir`'s own first).
  std::vector<std::string> names;
  std::vector<struct stat> folders(1);
  if (::fstat(dir, &folders[0]) != 0) return last_fail();
  Fd here = copy_of(dir);
  if (!here) return last_fail();
  std::deque<std::string> pending = names_in(rel);
  int links = 0;
  auto judged = [&](const struct stat& st, bool last) { return judge && judge(st, last); };

  while (!pending.empty()) {
    std::string name = std::move(pending.front());
    pending.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      // Never above `dir`; at the file system's root ".." is the root itself.
      if (names.empty()) {
        if (how.from_root) continue;
        return os_fail(EACCES);
      }
      Fd up(::openat(here.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      struct stat st {};
      if (!up || ::fstat(up.get(), &st) != 0) return last_fail();
      if (!same(st, folders[folders.size() - 2])) return told(EAGAIN, kMoved);
      here = std::move(up);
      names.pop_back();
      folders.pop_back();
      continue;
    }
    const bool last = pending.empty();
    Fd next(::openat(here.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      const int e = errno;
      if (e != ENOENT || !how.missing) return os_fail(e);
      // Not there: the rest is made as it is named.
      Resolved out;
      out.there = names.size();
      names.push_back(std::move(name));
      for (auto& rest : pending) {
        if (rest == ".") continue;
        // Up from a folder that is not there: the kernel fails at that folder.
        if (rest == "..") return os_fail(ENOENT);
        names.push_back(std::move(rest));
      }
      out.names = std::move(names);
      out.parent = std::move(here);
      out.way = std::move(folders);
      return out;
    }
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) return last_fail();
    if (S_ISLNK(st.st_mode) && (!last || how.follow_last)) {
      if (++links > kMaxLinks) return os_fail(ELOOP);
      auto text = link_text(next.get());
      if (!text) return std::unexpected(text.error());
      if (text->empty()) return os_fail(ENOENT);
      if (text->front() == '/') {
        if (!how.from_root) return os_fail(EACCES);
        here = copy_of(dir);
        if (!here) return last_fail();
        names.clear();
        folders.resize(1);
      }
      auto parts = names_in(*text);
      pending.insert(pending.begin(), std::make_move_iterator(parts.begin()), std::make_move_iterator(parts.end()));
      continue;
    }
    if (judged(st, last)) return os_fail(ECANCELED);
    if (last) {
      Resolved out;
      names.push_back(std::move(name));
      out.names = std::move(names);
      out.there = out.names.size();
      out.parent = std::move(here);
      out.object = std::move(next);
      out.st = st;
      out.way = std::move(folders);
      return out;
    }
    if (!S_ISDIR(st.st_mode)) return os_fail(ENOTDIR);
    names.push_back(std::move(name));
    folders.push_back(st);
    here = std::move(next);
  }
  // The way ends at a folder already on it (the handle's own, or one reached again through "..").
  if (judged(folders.back(), true)) return os_fail(ECANCELED);
  Resolved out;
  out.st = folders.back();
  out.object = std::move(here);
  folders.pop_back();
  if (names.empty()) {
    out.parent = copy_of(out.object.get());
    out.way = {out.st};
  } else {
    Fd up(::openat(out.object.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!up || ::fstat(up.get(), &st) != 0) return last_fail();
    if (!same(st, folders.back())) return told(EAGAIN, kMoved);
    out.parent = std::move(up);
    out.way = std::move(folders);
  }
  if (!out.parent) return last_fail();
  out.names = std::move(names);
  out.there = out.names.size();
  return out;
}

}  // namespace platform::confined_dir
