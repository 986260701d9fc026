#include "src/local_work/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <map>

#include "platform/async.hpp"
#include "platform/codec.hpp"
#include "platform/confined_dir.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"
#include "src/local_work/local_fs.hpp"
#include "src/local_work/grants.hpp"
#include "src/local_work/links.hpp"
#include "src/local_work/own_folders.hpp"
#include "src/local_work/repositories.hpp"
#include "src/local_work/write_journal.hpp"

namespace orvane_desktop::local_work {

namespace fs = std::filesystem;
namespace cd = platform::confined_dir;
using nlohmann::json;
using platform::process::Fd;

namespace {

std::unexpected<Refusal> refuse(std::string code, std::string message) {
  return std::unexpected(Refusal::make(std::move(code), std::move(message)));
}

// Up to `limit` + 1 bytes, so that the caller can tell a file over the limit.
cd::IoResult<std::string> read_head(int fd, std::uint64_t limit) {
  std::string out;
  char buf[65536];
  while (out.size() <= limit) {
    std::size_t want = std::min<std::uint64_t>(sizeof buf, limit + 1 - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(cd::IoError::os(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// A write that failed for want of room (or a quota, or the largest file the file system holds).
bool room_error(int code) { return code == ENOSPC || code == EDQUOT || code == EFBIG; }

struct Unreplaced {
  cd::IoError error;
  bool touched = false;  // the content was already partly overwritten
};

// File systems that write every changed block anew: overwriting a file's content takes new room
// until the write is done, and a reservation holds none for the blocks the file already has.
bool copies_on_write(int fd) {
  constexpr unsigned long kBtrfs = 0x9123683e, kBcachefs = 0xca451a4e, kZfs = 0x2fc12fc1;
  struct statfs st {};
  // Not told: taken as the stricter kind.
  if (::fstatfs(fd, &st) != 0) return true;
  const auto type = static_cast<unsigned long>(st.f_type);
  return type == kBtrfs || type == kBcachefs || type == kZfs;
}

// The room the file system says is free, in bytes; 0 when it does not say.
std::uint64_t free_room(int fd) {
  struct statvfs room {};
  if (::fstatvfs(fd, &room) != 0) return 0;
  return static_cast<std::uint64_t>(room.f_bavail) * room.f_frsize;
}

// Replaces the content of the regular file `fd` with `bytes` in that same file, so that its mode,
// owner and other names stay: the room for the new bytes is reserved first (beyond the end, the
// size kept), and only once it is had are they written over the old ones, and what is left of a
// longer old content cut off. Without room nothing is changed. Where the file system reserves
// nothing, the room it says it has must do; where it copies on write, the free room alone must
// hold the new bytes, since the old blocks stay taken until the write is done.
std::expected<void, Unreplaced> replace_in_place(int fd, std::string_view bytes) {
  struct stat before {};
  if (::fstat(fd, &before) != 0) return std::unexpected(Unreplaced{cd::IoError::os(errno)});
  const auto length = static_cast<off_t>(bytes.size());
  const auto wanted = static_cast<std::uint64_t>(length);
  const bool cow = copies_on_write(fd);
  if (cow && length > 0 && free_room(fd) < wanted) return std::unexpected(Unreplaced{cd::IoError::os(ENOSPC)});
  // What was reserved beyond the end is given back when nothing was written; the file's times
  // stay as they were.
  auto give_back = [&] {
    if (::ftruncate(fd, before.st_size) == 0) {
      const struct timespec times[2] = {before.st_atim, before.st_mtim};
      (void)::futimens(fd, times);
    }
  };
  int reserved = length == 0 ? 0 : ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, length);
  while (reserved != 0 && errno == EINTR) reserved = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, length);
  if (reserved != 0 && (errno == EOPNOTSUPP || errno == ENOSYS)) {
    // The file's own blocks are written over where the file system writes in place.
    const std::uint64_t held = cow ? 0 : static_cast<std::uint64_t>(before.st_blocks) * 512;
    if (free_room(fd) + held >= wanted) {
      reserved = 0;
    } else {
      errno = ENOSPC;
    }
  }
  if (reserved != 0) {
    const int error = errno;
    give_back();
    return std::unexpected(Unreplaced{cd::IoError::os(error)});
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : EIO;
      if (done == 0) give_back();
      return std::unexpected(Unreplaced{cd::IoError::os(error), done > 0});
    }
    done += static_cast<std::size_t>(n);
  }
  if (::ftruncate(fd, length) != 0) return std::unexpected(Unreplaced{cd::IoError::os(errno), done > 0});
  return {};
}

// The extended attributes of `fd` (its ACLs among them), by name; none where the file system
// keeps none.
std::optional<std::map<std::string, std::string>> attributes_of(int fd) {
  std::map<std::string, std::string> out;
  std::string names;
  for (;;) {
    const ssize_t size = ::flistxattr(fd, nullptr, 0);
    if (size < 0) {
      if (errno == ENOTSUP) return out;
      return std::nullopt;
    }
    names.resize(static_cast<std::size_t>(size));
    const ssize_t got = ::flistxattr(fd, names.data(), names.size());
    if (got >= 0) {
      names.resize(static_cast<std::size_t>(got));
      break;
    }
    if (errno != ERANGE) return std::nullopt;  // grown meanwhile: asked again
  }
  for (std::size_t at = 0; at < names.size();) {
    const std::string name(names.c_str() + at);
    at += name.size() + 1;
    if (name.empty()) continue;
    std::string value;
    for (;;) {
      const ssize_t size = ::fgetxattr(fd, name.c_str(), nullptr, 0);
      if (size < 0) return std::nullopt;
      value.resize(static_cast<std::size_t>(size));
      const ssize_t got = ::fgetxattr(fd, name.c_str(), value.data(), value.size());
      if (got >= 0) {
        value.resize(static_cast<std::size_t>(got));
        break;
      }
      if (errno != ERANGE) return std::nullopt;
    }
    out.emplace(name, std::move(value));
  }
  return out;
}

// `to` given exactly the extended attributes `from` has (what it got from its folder taken off).
bool same_attributes(int from, int to) {
  auto wanted = attributes_of(from);
  auto has = attributes_of(to);
  if (!wanted || !has) return false;
  for (const auto& [name, value] : *has) {
    if (!wanted->contains(name) && ::fremovexattr(to, name.c_str()) != 0) return false;
  }
  for (const auto& [name, value] : *wanted) {
    auto there = has->find(name);
    if (there != has->end() && there->second == value) continue;
    if (::fsetxattr(to, name.c_str(), value.data(), value.size(), 0) != 0) return false;
  }
  return true;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Replaces the file `fd`, named `name` in `parent`, by a new one written beside it and renamed over
// the name, where the new one can be all the old one was: the file has no other name, and the new
// one takes its owner, group, mode and extended attributes. There the old content stays whole
// until the rename, whatever the file system does with the blocks. False, with nothing changed and
// the new file gone, where that cannot be had or the new one could not be written whole.
bool replace_beside(int parent, const std::string& name, int fd, std::string_view bytes, const WriteWhere& where) {
  struct stat before {};
  if (::fstat(fd, &before) != 0 || before.st_nlink != 1) return false;
  auto made = NewContent::make(parent, name, where, 0600);
  if (!made) return false;
  const int out = made->fd();
  // The owner first, which clears what only an owner's file may carry; then the attributes (the
  // ACLs with them) and the mode, which the ACL's entries follow.
  if (::fchown(out, before.st_uid, before.st_gid) != 0) return false;
  if (!same_attributes(fd, out)) return false;
  if (::fchmod(out, before.st_mode & 07777) != 0) return false;
  struct stat now {};
  if (::fstat(out, &now) != 0 || (now.st_mode & 07777) != (before.st_mode & 07777) ||
      now.st_uid != before.st_uid || now.st_gid != before.st_gid) {
    return false;
  }
  if (!write_all(out, bytes) || ::fsync(out) != 0) return false;
  // Still the file judged, with no other name given to it meanwhile.
  return made->replace(name, [&] {
    struct stat named {};
    return ::fstatat(parent, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == before.st_dev &&
           named.st_ino == before.st_ino && named.st_nlink == 1;
  });
}

// Replaces the content of the existing file `fd`, named `name` in `parent`: beside it and renamed
// over where that keeps all it was, else in place, its old content kept beside it meanwhile so
// that a write cut in the middle is undone. Without room for that copy nothing is changed.
std::expected<void, Unreplaced> replace_content(int parent, const std::string& name, int fd, std::string_view bytes,
                                                const WriteWhere& where) {
  if (replace_beside(parent, name, fd, bytes, where)) return {};
  auto kept = KeptContent::make(parent, name, fd, where, bytes);
  if (!kept) return std::unexpected(Unreplaced{kept.error()});
  auto replaced = replace_in_place(fd, bytes);
  if (replaced) {
    auto whole = kept->done();
    if (whole) return {};
    replaced = std::unexpected(Unreplaced{whole.error(), true});
  }
  if (replaced.error().touched && kept->put_back()) replaced.error().touched = false;
  return replaced;
}

// The last name of a path, "" when it has none ("/").
std::string last_name(const fs::path& path) {
  std::string last;
  for (const auto& part : path) {
    const auto& s = part.native();
    if (!s.empty() && s != "/") last = s;
  }
  return last;
}

using Place = cd::Resolved;

// The folder holding `at.names[index]` once the folders before it are made, opened from the
// deepest folder that was there without following a link.
Fd made_parent(const Place& at, std::size_t index) {
  Fd here(::fcntl(at.parent.get(), F_DUPFD_CLOEXEC, 0));
  for (std::size_t i = at.there; here && i < index; ++i) {
    here = Fd(::openat(here.get(), at.names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return here;
}

// What a change made that was not there before: folders (by their place in the way) in the order
// made, then the file named last. Taken back, the last first, unless it is kept.
class Made {
 public:
  explicit Made(const Place& at) : at_(at) {}
  Made(const Made&) = delete;
  Made& operator=(const Made&) = delete;
  ~Made() {
    if (!kept_) take_back();
  }

  void folder(std::size_t index) { folders_.push_back(index); }
  // The file named last, as what it is: only that is taken back.
  void file(const struct stat& st) { file_ = identity_of(st); }
  bool any() const { return !folders_.empty() || file_; }
  void keep() { kept_ = true; }

 private:
  void take_back() const {
    if (file_) {
      if (Fd parent = made_parent(at_, at_.names.size() - 1)) {
        struct stat there {};
        const char* name = at_.names.back().c_str();
        if (::fstatat(parent.get(), name, &there, AT_SYMLINK_NOFOLLOW) == 0 && identity_of(there) == *file_) {
          ::unlinkat(parent.get(), name, 0);
        }
      }
    }
    for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) {
      if (Fd parent = made_parent(at_, *it)) ::unlinkat(parent.get(), at_.names[*it].c_str(), AT_REMOVEDIR);
    }
  }

  const Place& at_;
  std::vector<std::size_t> folders_;
  std::optional<Identity> file_;
  bool kept_ = false;
};

// Makes the folders of the way that are not there, up to `at.names[upto]`, one in the other; gives
// the last one (O_PATH). One made meanwhile by someone else is used as it is, when it is a folder.
cd::IoResult<Fd> make_folders(const Place& at, std::size_t upto, Made& made) {
  Fd here(::fcntl(at.parent.get(), F_DUPFD_CLOEXEC, 0));
  if (!here) return std::unexpected(cd::IoError::os(errno));
  for (std::size_t i = at.there; i < upto; ++i) {
    const char* name = at.names[i].c_str();
    if (::mkdirat(here.get(), name, 0777) == 0) {
      made.folder(i);
    } else if (errno != EEXIST) {
      return std::unexpected(cd::IoError::os(errno));
    }
    Fd next(::openat(here.get(), name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return std::unexpected(cd::IoError::os(errno == ENOTDIR ? EEXIST : errno));
    here = std::move(next);
  }
  return here;
}

// A place git would read that was not there and is there now that the change made something:
// on a file system that ignores letter case a new name can be that place under other letters,
// which only the file system can tell.
std::optional<Reached> made_missing(int dir, const Repositories& repositories, const Made& made) {
  if (!made.any()) return std::nullopt;
  for (const auto& place : repositories.missing) {
    if (identity_at(dir, place.rel)) return Reached{Reached::How::makes, place.place, false};
  }
  return std::nullopt;
}

// What a place on the way reached, for a call on `sent`.
Refusal reached_refusal(const Reaching& reached, std::string_view sent, Route route) {
  if (reached.place->kind == HeldPlace::Kind::hidden) return own_folder_refusal(reached, sent);
  const auto how = reached.how == Reaching::How::holds ? Reached::How::holds : Reached::How::inside;
  return held_refusal(sent, route, Reached{how, reached.place->what});
}

// The first held place the folders on the way, or what the call acts on, reach.
std::optional<Reaching> reaching(const Place& at, const HeldPlaces& held, Change change) {
  for (const auto& folder : at.way) {
    if (auto reached = held.reaching(folder, false, change)) return reached;
  }
  if (at.complete()) return held.reaching(at.st, true, change);
  return std::nullopt;
}

// The refusal of a removal that stopped short, `sent` being the path as the call named it.
Refusal kept_refusal(const cd::Kept& kept, std::string_view sent, const HeldPlace* held) {
  const std::string named = platform::text::lossy_utf8(sent);
  const std::string at = kept.rel.empty() ? named : named + "/" + platform::text::lossy_utf8(kept.rel);
  if (kept.why == cd::Kept::Why::mount) {
    if (kept.rel.empty()) {
      return Refusal::make("denied", "Not allowed: " + named + " is a mount point (another file system is mounted there), "
                                     "which a removal does not go into; unmount it first, or remove it yourself.");
    }
    return Refusal::make("denied", "Not allowed: removing " + named + " stopped at " + at +
                                       ", a mount point (another file system is mounted there), which a removal does not "
                                       "go into; the rest of " + named + " is removed. Unmount it first, or remove it yourself.");
  }
  std::string what = "a place that is read-only here";
  if (held && held->kind == HeldPlace::Kind::hidden) {
    what = "Mirevo's own folder (" + platform::text::lossy_utf8(held->own) + "), which agents never use";
  }
  return Refusal::make("denied", "Not allowed: removing " + named + " stopped at " + at + ", " + what + "; the rest of " +
                                     named + " is removed.");
}

}  // namespace

std::expected<std::string, Refusal> text(const json& args, std::string_view name) {
  if (args.is_object()) {
    auto it = args.find(std::string(name));
    if (it != args.end() && it->is_string()) return it->get<std::string>();
  }
  return refuse("denied", "No " + std::string(name) + " was named.");
}

json entry(const fs::path& path, std::uint64_t size, bool is_dir) {
  json o = json::object();
  o["is_dir"] = is_dir;
  o["name"] = platform::text::lossy_utf8(last_name(path));
  o["path"] = platform::text::lossy_utf8(path.native());
  o["size"] = is_dir ? json(nullptr) : json(size);
  return o;
}

namespace {

// One call of the file tool, as far as every operation takes it: the path named, made relative to
// the folder, what its operation changes, and the application's own folders as they stand for it.
struct Call {
  int dir;
  const fs::path& folder;
  Mode mode;
  const json& args;
  const RepositoryLimits& limits;
  const platform::async::StopSignal& cancelled;
  std::optional<Change> change;  // none for a read
  std::string sent;  // the path as the call named it, as text, for the answers (`rel` reaches the system)
  std::string rel;   // relative to the folder, "." for the folder itself
  fs::path where;    // the path shown in the answers
  OwnFolders own;

  std::unexpected<Refusal> io(const cd::IoError& e) const { return std::unexpected(io_refusal(e, sent)); }
};

cd::IoError missing() { return cd::IoError::os(ENOENT); }

Answer fs_read(const Call& call, const Place& at) {
  if (!at.complete()) return call.io(missing());
  if (S_ISDIR(at.st.st_mode)) return refuse("is_dir", call.sent + " is a folder");
  if (!S_ISREG(at.st.st_mode)) return call.io(cd::IoError::denied(std::string(local_fs::kRegularOnly)));
  auto file = at.reopen(O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!file) return call.io(file.error());
  auto bytes = read_head(file->get(), kReadLimit);
  if (!bytes) return call.io(bytes.error());
  if (bytes->size() > kReadLimit) return refuse("too_large", "This file exceeds the 10 MiB local read limit.");
  return json{{"data", platform::codec::base64_encode(*bytes)}};
}

Answer fs_stat(const Call& call, const Place& at) {
  if (!at.complete()) return call.io(missing());
  return entry(call.where, static_cast<std::uint64_t>(at.st.st_size), S_ISDIR(at.st.st_mode));
}

Answer fs_list(const Call& call, const Place& at) {
  if (!at.complete()) return call.io(missing());
  if (!S_ISDIR(at.st.st_mode)) return call.io(cd::IoError::os(ENOTDIR));
  auto opened = at.reopen(O_RDONLY | O_DIRECTORY);
  if (!opened) return call.io(opened.error());
  auto listing = cd::list_opened(std::move(*opened));
  if (!listing) return call.io(listing.error());
  json entries = json::array();
  for (const auto& e : listing->entries) {
    auto st = cd::entry_stat(*listing, e.name);
    if (!st) continue;  // gone or unreadable meanwhile
    entries.push_back(entry(call.where / e.name, static_cast<std::uint64_t>(st->st_size), S_ISDIR(st->st_mode)));
  }
  return json{{"entries", std::move(entries)}};
}

Answer fs_exists(const Call&, const Place& at) { return json{{"exists", at.complete()}}; }

// The place's own names, links resolved, those not there yet as named.
Answer fs_realpath(const Call& call, const Place& at) {
  const std::string canonical = links::joined(at.names);
  return json{{"path", platform::text::lossy_utf8((canonical.empty() ? call.folder : call.folder / canonical).native())}};
}

// What a change may reach, once it is allowed: the places no change reaches (the own folders',
// and under workspace-write the repositories'), and the repositories found.
struct Guard {
  HeldPlaces held;
  std::optional<Repositories> repositories;
};

// Under workspace-write a change is refused where it would reach a repository's own files, by its
// names and by what each name on the way opened. A change the call no longer waits for is not made.
std::expected<Guard, Refusal> guard(const Call& call, const Place& at) {
  const Change change = *call.change;  // only changes are guarded
  Guard out{call.own.held, std::nullopt};
  if (call.mode == Mode::WorkspaceWrite) {
    if (has_git_name(call.rel)) return std::unexpected(held_refusal(call.sent, Route::direct, std::nullopt));
    auto found = find_repositories(call.dir, call.folder.native(), call.own, call.limits);
    if (!found) return std::unexpected(change_refusal(found.error(), call.limits));
    out.repositories = std::move(*found);
    const std::string landed = links::joined(at.names);
    const Route route = at.names != local_fs::names_of(call.rel == "." ? std::string() : call.rel) ? Route::through_links
                                                                                                   : Route::direct;
    if (auto reaches = reaching(at, out.repositories->held, change)) {
      return std::unexpected(reached_refusal(*reaches, call.sent, route));
    }
    if (auto by_name = out.repositories->holds_by_name(landed, change)) {
      return std::unexpected(held_refusal(call.sent, route, by_name));
    }
    // Led by links to a `.git` name that no repository holds yet.
    if (has_git_name(landed)) {
      return std::unexpected(held_refusal(platform::text::lossy_utf8(landed), Route::direct, std::nullopt));
    }
    out.held.join(out.repositories->held);
  }
  // Asked last before anything is changed: the search of a folder's repositories can take long.
  if (call.cancelled.stopped()) return refuse("io", std::string(kCancelledChange));
  return out;
}

// What a removal leaves of a tree, and the first of it that it left: a held place.
class Keeping {
 public:
  explicit Keeping(const HeldPlaces& held) : held_(held) {}
  cd::Removal removal(const struct stat& judged) {
    return cd::Removal{.held = [this](const struct stat& st) { return keeps(st); }, .judged = judged};
  }
  const HeldPlace* first() const { return first_; }

 private:
  bool keeps(const struct stat& st) {
    const HeldPlace* place = held_.place_of(identity_of(st));
    if (place && !first_) first_ = place;
    return place != nullptr;
  }
  const HeldPlaces& held_;
  const HeldPlace* first_ = nullptr;
};

// On what was judged: anything else found at its name refuses the removal.
Answer fs_remove(const Call& call, const Place& at) {
  auto held = guard(call, at);
  if (!held) return std::unexpected(held.error());
  if (!at.complete()) return call.io(missing());
  Keeping keeping(held->held);
  auto removed = cd::remove_at(at.parent.get(), at.names.back(), keeping.removal(at.st));
  if (!removed) return call.io(removed.error());
  if (*removed) return std::unexpected(kept_refusal(**removed, call.sent, keeping.first()));
  return json::object();
}

Answer fs_mkdir(const Call& call, const Place& at) {
  auto held = guard(call, at);
  if (!held) return std::unexpected(held.error());
  if (at.complete()) {
    if (!S_ISDIR(at.st.st_mode)) return call.io(cd::IoError::os(EEXIST));
    return json::object();
  }
  Made made(at);
  auto folders = make_folders(at, at.names.size(), made);
  if (!folders) return call.io(folders.error());
  if (held->repositories) {
    if (auto reached_missing = made_missing(call.dir, *held->repositories, made)) {
      return std::unexpected(held_refusal(call.sent, Route::direct, reached_missing));
    }
  }
  made.keep();
  return json::object();
}

// How long a write waits for the next start's settling of a killed run's writes in its folder.
constexpr std::chrono::seconds kSettlingWait{10};

// A file that is not there yet, with the folders on its way that are not either: its content is
// written whole without a name, and only then given the name, where nothing has it meanwhile, so
// that a write cut by a kill leaves nothing under it. Nothing is left when the write fails.
Answer write_new(const Call& call, const Place& at, const Guard& held, const std::string& bytes) {
  auto nothing_written = [&](const cd::IoError& e) -> Answer {
    return refuse("io", "Nothing was written to " + call.sent + ": " + e.text);
  };
  auto unwritten = [&](const cd::IoError& e) -> Answer { return room_error(e.code) ? nothing_written(e) : call.io(e); };
  Made made(at);
  auto folders = make_folders(at, at.names.size() - 1, made);
  if (!folders) return unwritten(folders.error());
  if (held.repositories) {
    if (auto reached_missing = made_missing(call.dir, *held.repositories, made)) {
      return std::unexpected(held_refusal(call.sent, Route::direct, reached_missing));
    }
  }
  const std::string& name = at.names.back();
  const WriteWhere where{call.folder.native(), call.dir, {at.names.begin(), at.names.end() - 1}};
  auto content = NewContent::make(folders->get(), name, where, 0666);
  if (!content) return unwritten(content.error());
  const int fd = content->fd();
  struct stat st {};
  if (!write_all(fd, bytes) || ::fsync(fd) != 0 || ::fstat(fd, &st) != 0) return nothing_written(cd::IoError::os(errno));
  // Where the name may turn out to be a place git reads under other letters, only the file system
  // tells, once the name is given: until it is judged, no one reads what it holds.
  const bool judged_named = held.repositories && !held.repositories->missing.empty();
  if (judged_named && ::fchmod(fd, 0) != 0) return nothing_written(cd::IoError::os(errno));
  if (auto placed = content->place(name); !placed) return nothing_written(placed.error());
  made.file(st);
  if (judged_named) {
    if (auto reached_missing = made_missing(call.dir, *held.repositories, made)) {
      return std::unexpected(held_refusal(call.sent, Route::direct, reached_missing));
    }
    if (::fchmod(fd, st.st_mode & 07777) != 0) return nothing_written(cd::IoError::os(errno));
  }
  made.keep();
  return json::object();
}

// Onto what was judged, or made new. A write that failed says when nothing was written, and then
// nothing is.
Answer fs_write(const Call& call, const Place& at) {
  auto data = text(call.args, "data");
  if (!data) return std::unexpected(data.error());
  auto decoded = platform::codec::base64_decode(*data);
  if (!decoded) return refuse("io", "The file arrived damaged.");
  const std::string bytes = std::move(*decoded);
  auto held = guard(call, at);
  if (!held) return std::unexpected(held.error());
  const std::string& sent = call.sent;
  auto nothing_written = [&](const cd::IoError& e) -> Answer {
    return refuse("io", "Nothing was written to " + sent + ": " + e.text);
  };
  // What a killed run left in the folder is settled before anything is written there.
  struct stat folder {};
  if (::fstat(at.parent.get(), &folder) != 0) return call.io(cd::IoError::os(errno));
  if (!settled_in(identity_of(folder), kSettlingWait)) {
    return refuse("io", "Nothing was written to " + sent + ": Mirevo is still settling a write there that was cut short "
                        "when it last stopped. Try again in a moment.");
  }
  if (!at.complete()) return write_new(call, at, *held, bytes);
  // The file, opened for writing (which also asks whether it may be written), and the folder that
  // holds it by its last name, where a new content can be written beside it.
  if (S_ISDIR(at.st.st_mode)) return refuse("is_dir", sent + " is a folder");
  if (!S_ISREG(at.st.st_mode)) return call.io(cd::IoError::denied(std::string(local_fs::kRegularOnly)));
  auto file = at.reopen(O_WRONLY | O_NONBLOCK | O_NOCTTY);
  if (!file) return call.io(file.error());
  const WriteWhere where{call.folder.native(), call.dir, {at.names.begin(), at.names.end() - 1}};
  auto replaced = replace_content(at.parent.get(), at.names.back(), file->get(), bytes, where);
  if (!replaced) {
    if (!replaced.error().touched) return nothing_written(replaced.error().error);
    return refuse("io", sent + " was written only in part: " + replaced.error().error.text);
  }
  return json::object();
}

// The operations by name, each with what it changes (none for a read).
struct Operation {
  std::string_view name;
  std::optional<Change> change;
  Answer (*run)(const Call&, const Place&);
};
constexpr Operation kOperations[] = {
    {"fs.read", std::nullopt, fs_read},         {"fs.stat", std::nullopt, fs_stat},
    {"fs.list", std::nullopt, fs_list},         {"fs.exists", std::nullopt, fs_exists},
    {"fs.realpath", std::nullopt, fs_realpath}, {"fs.write", Change::makes, fs_write},
    {"fs.mkdir", Change::makes, fs_mkdir},      {"fs.remove", Change::removes, fs_remove},
};

}  // namespace

Answer files_at(int dir, std::string_view op, const fs::path& folder, Mode mode, const json& args,
                const RepositoryLimits& limits, const std::optional<std::string>& path,
                const platform::async::StopSignal& cancelled) {
  auto path_text = path ? std::expected<std::string, Refusal>(*path) : text(args, "path");
  if (!path_text) return std::unexpected(path_text.error());
  const std::string sent = platform::text::lossy_utf8(*path_text);
  auto rel = local_fs::relative(folder, fs::path(*path_text));
  if (!rel) return std::unexpected(io_refusal(rel.error(), sent));
  const Operation* operation = nullptr;
  for (const auto& known : kOperations) {
    if (known.name == op) operation = &known;
  }
  if (!operation) return refuse("denied", "This app does not do " + std::string(op) + " yet. Update Mirevo.");

  // Mirevo's own folders are no agent's, in every mode: the folder and each name on the way are
  // judged by what they open, and the call acts on what was judged.
  const Call call{dir,  folder, mode, args, limits, cancelled, operation->change, sent, rel->native(),
                  rel->native() == "." ? folder : folder / *rel, own_folders(dir)};
  if (auto usable = call.own.usable(dir, sent); !usable) return std::unexpected(usable.error());
  const bool removal = call.change == Change::removes;
  if (removal && call.rel == ".") {
    if (auto w = writable(mode); !w) return std::unexpected(w.error());
    return refuse("denied", "The folder itself cannot be removed.");
  }
  // Beneath the root (the whole computer, or a grant of it) every link stays inside, wherever it
  // leads; the own folders are judged at its end as on every way.
  struct stat top {}, root {};
  const bool rooted = ::fstat(dir, &top) == 0 && ::stat("/", &root) == 0 && identity_of(top) == identity_of(root);
  auto at = call.own.resolve(dir, call.rel, {.follow_last = !removal, .missing = true, .from_root = rooted}, call.change,
                             sent);
  if (!at) return std::unexpected(stop_refusal(at.error(), sent));
  if (operation->change) {
    if (auto w = writable(mode); !w) return std::unexpected(w.error());
  }
  return operation->run(call, *at);
}

platform::async::Task<Answer> files(std::string op, fs::path folder, json args, Mode mode,
                                    std::optional<std::string> path, platform::async::StopSignal cancelled) {
  auto work = [op = std::move(op), folder = std::move(folder), args = std::move(args), mode, path = std::move(path),
               cancelled = std::move(cancelled)]() -> Answer {
    try {
      auto path_text = path ? std::expected<std::string, Refusal>(*path) : text(args, "path");
      if (!path_text) return std::unexpected(path_text.error());
      auto dir = local_fs::open(folder);
      if (!dir) return std::unexpected(io_refusal(dir.error(), platform::text::lossy_utf8(*path_text)));
      return files_at(dir->get(), op, folder, mode, args, {}, *path_text, cancelled);
    } catch (const std::exception& e) {
      return refuse("io", std::string("The file task failed: ") + e.what());
    } catch (...) {
      return refuse("io", "The file task failed.");
    }
  };
  auto task = platform::async::blocking(std::move(work));
  co_return co_await std::move(task);
}

// ---- recent files and preview ----

namespace {

constexpr std::string_view kHeavy[] = {".git", ".venv", ".next", "target", "__pycache__", "node_modules"};

}  // namespace

platform::json::Ordered to_json(const LocalFile& file) {
  platform::json::Ordered o = platform::json::Ordered::object();
  o["path"] = platform::text::lossy_utf8(file.path);
  o["size"] = file.size ? platform::json::Ordered(*file.size) : platform::json::Ordered(nullptr);
  o["is_dir"] = file.is_dir;
  o["modified"] = file.modified ? platform::json::Ordered(*file.modified) : platform::json::Ordered(nullptr);
  return o;
}

platform::Result<std::vector<LocalFile>> list_files(const fs::path& folder) {
  auto dir = local_fs::open(folder);
  if (!dir) return platform::fail(dir.error().text);
  // Mirevo's own folders are left out: a page sees nothing of them either.
  const OwnFolders own = own_folders(dir->get());
  const std::string shown = platform::text::lossy_utf8(folder.native());
  if (auto usable = own.usable(dir->get(), shown); !usable) return platform::fail(usable.error().message);
  struct Recorded {
    LocalFile file;
    struct timespec when;
  };
  // A folder still to walk: its path as built, its names, and what it was when it was listed.
  struct Pending {
    std::string path;
    std::vector<std::string> names;
    Identity id;
  };
  std::vector<Recorded> recorded;
  std::vector<Pending> stack{{".", {}, {}}};
  while (!stack.empty() && recorded.size() < kWalkLimit) {
    const Pending current = std::move(stack.back());
    stack.pop_back();
    // Opened one name at a time from the folder without following a link: a folder replaced by a
    // link since it was listed is not entered, and one replaced otherwise is left out.
    auto opened = local_fs::open_way(dir->get(), current.names, O_RDONLY | O_DIRECTORY);
    if (!opened) {
      if (opened.error().code == ELOOP || opened.error().code == ENOTDIR) continue;
      return platform::fail(current.path + ": " + opened.error().text);
    }
    struct stat now {};
    if (::fstat(opened->get(), &now) != 0) return platform::fail(current.path + ": " + platform::files::os_error(errno));
    if (!current.names.empty() && identity_of(now) != current.id) continue;
    auto listing = cd::list_opened(std::move(*opened));
    if (!listing) return platform::fail(current.path + ": " + listing.error().text);
    for (const auto& e : listing->entries) {
      if (e.type != DT_DIR && e.type != DT_REG) continue;
      const bool dir_entry = e.type == DT_DIR;
      if (dir_entry && std::find(std::begin(kHeavy), std::end(kHeavy), e.name) != std::end(kHeavy)) continue;
      const std::string child = current.path + "/" + e.name;
      auto st = cd::entry_stat(*listing, e.name);
      if (!st) return platform::fail(st.error().text);
      // Replaced by something else since the directory was read: leave it out.
      if (dir_entry ? !S_ISDIR(st->st_mode) : !S_ISREG(st->st_mode)) continue;
      if (own.judged(*st, true, std::nullopt, child)) continue;
      LocalFile file;
      file.path = child.substr(2);
      file.is_dir = dir_entry;
      if (!dir_entry) file.size = static_cast<std::uint64_t>(st->st_size);
      if (st->st_mtim.tv_sec >= 0) file.modified = static_cast<std::uint64_t>(st->st_mtim.tv_sec);
      recorded.push_back(Recorded{std::move(file), st->st_mtim});
      if (dir_entry) {
        std::vector<std::string> names = current.names;
        names.push_back(e.name);
        stack.push_back(Pending{child, std::move(names), identity_of(*st)});
      }
      if (recorded.size() >= kWalkLimit) break;
    }
  }
  std::stable_sort(recorded.begin(), recorded.end(), [](const Recorded& a, const Recorded& b) {
    if (a.when.tv_sec != b.when.tv_sec) return a.when.tv_sec > b.when.tv_sec;
    return a.when.tv_nsec > b.when.tv_nsec;
  });
  std::vector<LocalFile> out;
  for (std::size_t i = 0; i < recorded.size() && i < kRecentLimit; ++i) out.push_back(std::move(recorded[i].file));
  return out;
}

platform::Result<std::string> read_file(const fs::path& folder, std::string_view requested) {
  auto dir = local_fs::open(folder);
  if (!dir) return platform::fail(dir.error().text);
  auto rel = local_fs::relative(folder, fs::path(std::string(requested)));
  if (!rel) return platform::fail(rel.error().text);
  auto file = own_folders(dir->get()).open_to_read(dir->get(), rel->native(), requested);
  if (!file) return platform::fail(file.error().text);
  auto bytes = read_head(file->get(), kReadLimit);
  if (!bytes) return platform::fail(bytes.error().text);
  if (bytes->size() > kReadLimit) return platform::fail("This file exceeds the 10 MiB local preview limit.");
  return std::move(*bytes);
}

}  // namespace orvane_desktop::local_work
