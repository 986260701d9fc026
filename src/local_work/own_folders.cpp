#include "src/local_work/own_folders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "framework/paths.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "src/local_work/grants.hpp"
#include "src/local_work/links.hpp"
#include "src/local_work/mounts.hpp"

namespace orvane_desktop::local_work {

namespace cd = platform::confined_dir;
using platform::process::Fd;
using platform::text::lossy_utf8;

namespace {

HeldPlace own_place(const std::string& path) { return HeldPlace{HeldPlace::Kind::hidden, path}; }
HeldPlace part_of(const std::string& own) { return HeldPlace{HeldPlace::Kind::hidden, own, {}, true}; }

// Where a way followed by `follow` ended.
struct Way {
  links::Followed followed;
  // What stands at its end, when it is there.
  std::optional<struct stat> end;
  // Why a name on it could not be looked at, when that is why it stopped (0 for not there).
  int error = 0;
  std::string path() const { return "/" + links::joined(followed.names); }
};

// Follows `path` as the kernel resolves it, one name at a time: each folder met is above what it
// leads to, which belongs to the own folder `own`, and so is each link met (with where it stands).
Way follow(OwnFolders& out, const std::string& path, const std::string& own) {
  Way way;
  way.followed = links::follow({}, path, false, true, [&](const std::vector<std::string>& names) -> links::Step {
    const std::string at = "/" + links::joined(names);
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      if (errno != ENOENT) way.error = errno;
      return {links::Seen::missing, {}};
    }
    out.held.hold_above(identity_of(st), own_place(own));
    if (!S_ISLNK(st.st_mode)) return {links::Seen::plain, {}};
    out.links.emplace_back(at, own);
    auto target = links::link_text(AT_FDCWD, at.c_str());
    if (!target) {
      way.error = errno != 0 ? errno : EIO;
      return {links::Seen::missing, {}};
    }
    return {links::Seen::link, std::move(*target)};
  });
  struct stat root {};
  if (::stat("/", &root) == 0) out.held.hold_above(identity_of(root), own_place(own));
  if (way.followed.end == links::Seen::link) way.error = ELOOP;
  struct stat st {};
  if (way.followed.end == links::Seen::plain && ::lstat(way.path().c_str(), &st) == 0) way.end = st;
  return way;
}

// One of the application's own folders, as it resolves it: held, and walked with what lies in it.
void hold_own(OwnFolders& out, const std::string& path) {
  const Way way = follow(out, path, path);
  if (way.end && S_ISDIR(way.end->st_mode)) {
    out.held.hold(identity_of(*way.end), own_place(path));
    out.folders.push_back(OwnFolder{path, way.end->st_dev, path});
  }
}

// Whether the absolute `path` is `folder` or lies in it, by whole names.
bool at_or_in(std::string_view path, std::string_view folder) {
  return links::within(path, folder == "/" ? std::string_view() : folder);
}

// Where a file or folder lies within its file system: the file system, as the mount table numbers
// it, and the way there from that file system's own root.
struct FsPlace {
  dev_t dev = 0;
  std::string path;
};

// The place of what `fd` is within its file system, told by the mount it lies on.
local_fs::IoResult<FsPlace> fs_place(int fd, const std::vector<Mount>& table) {
  auto id = cd::mount_id(fd);
  if (!id) return std::unexpected(id.error());
  const std::string real = cd::path_of(fd);
  for (const auto& m : table) {
    if (m.id != *id) continue;
    if (real.empty() || !at_or_in(real, m.point)) break;
    const std::string below = m.point == "/" ? real : real.substr(m.point.size());
    std::string place = (m.root == "/" ? std::string() : m.root) + below;
    return FsPlace{m.dev, place.empty() ? "/" : place};
  }
  return std::unexpected(local_fs::Error{ENOENT, "the mount that holds " + (real.empty() ? std::string("it") : real) +
                                                     " is not among the mounts this system lists"});
}

// `rel` beneath `dir` as it stands on that same mount: no link followed, no other mount entered.
local_fs::IoResult<Fd> open_on_mount(int dir, const std::string& rel) {
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
  for (int attempt = 0;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how);
    if (fd >= 0) return Fd(static_cast<int>(fd));
    if ((errno == EAGAIN && attempt < 16) || errno == EINTR) continue;
    return std::unexpected(local_fs::Error::os(errno));
  }
}

// The root of a mount whose part has been removed from the own folder, through its mount point:
// what it shows has no other way to it. What is opened is it only if it lies on that very mount,
// which shows nothing else (no file can be made in a removed folder).
local_fs::IoResult<Fd> open_removed(const Mount& m) {
  Fd fd(::open(m.point.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(local_fs::Error::os(errno));
  auto id = cd::mount_id(fd.get());
  if (!id) return std::unexpected(id.error());
  if (*id != m.id) return std::unexpected(local_fs::Error{EXDEV, "another mount lies over it"});
  return fd;
}

// Whether a mount point, or the folder `grant` (absolute; "" for anywhere), lies in the other: a
// mount that cannot be told matters only there.
bool around(const std::string& point, const std::string& grant) {
  return grant.empty() || at_or_in(point, grant) || at_or_in(grant, point);
}

// Holds the root of each mount that shows a part of an own folder (a folder or a file inside it),
// as that own folder is: wherever it is mounted, it is that part under another name, yet no name
// on the way to it is one of them. Such a mount shows a place of the same file system that lies in
// the own folder's place there; its root is opened from the own folder's own handle (where no agent
// can change anything), never through its mount point. One that cannot be opened so, where it
// matters, cannot be told.
std::optional<local_fs::Error> hold_mounts(OwnFolders& out, const std::vector<Mount>& table, const std::string& grant,
                                           std::vector<std::pair<FsPlace, std::string>>& places) {
  for (const auto& folder : out.folders) {
    const std::string& path = folder.path;
    Fd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    // Gone meanwhile, or no longer what was held: nothing of it is mounted anywhere.
    if (!fd || ::fstat(fd.get(), &st) != 0 || !out.held.place_of(identity_of(st))) continue;
    auto place = fs_place(fd.get(), table);
    if (!place) return place.error();
    places.emplace_back(*place, path);
    const std::string inside = place->path == "/" ? std::string() : place->path;
    for (const auto& m : table) {
      if (m.dev != place->dev || !at_or_in(m.root, place->path)) continue;
      const std::string rel = m.root.substr(std::min(m.root.size(), inside.size() + 1));
      if (rel.empty()) {
        out.parts[m.id] = true;  // the own folder itself
        continue;
      }
      auto root = removed(m) ? open_removed(m) : open_on_mount(fd.get(), rel);
      struct stat shown {};
      if (root && ::fstat(root->get(), &shown) != 0) root = std::unexpected(local_fs::Error::os(errno));
      if (!root) {
        if (!around(m.point, grant)) continue;
        return local_fs::Error{root.error().code, "the mount at " + m.point + " shows " + path + "/" + rel +
                                                      ", which cannot be looked at (" + root.error().text + ")"};
      }
      out.parts[m.id] = S_ISDIR(shown.st_mode);
      const Identity part = identity_of(shown);
      if (!out.held.place_of(part)) out.held.hold(part, part_of(folder.own));
    }
  }
  return std::nullopt;
}

// The file systems in or around the grant that show other folders and cannot be told to show
// none of the own folders: one whose folders are not named by absolute paths, cannot be opened,
// lie on another such file system, or are or hold or lie in an own folder.
void find_views(OwnFolders& out, const std::vector<Mount>& table, const std::string& grant,
                const std::vector<std::pair<FsPlace, std::string>>& places) {
  std::set<dev_t> showing;
  for (const auto& m : table) {
    if (shown_folders(m)) showing.insert(m.dev);
  }
  for (const auto& m : table) {
    auto shown = shown_folders(m);
    if (!shown || !around(m.point, grant)) continue;
    std::optional<std::string> own;
    bool told = true;
    for (const auto& folder : *shown) {
      Fd fd(folder.starts_with('/') ? ::open(folder.c_str(), O_PATH | O_CLOEXEC) : -1);
      auto at = fd ? fs_place(fd.get(), table) : local_fs::IoResult<FsPlace>(std::unexpected(local_fs::Error::os(ENOENT)));
      if (!at || showing.contains(at->dev)) {
        told = false;
        break;
      }
      for (const auto& [place, path] : places) {
        if (place.dev == at->dev && (at_or_in(place.path, at->path) || at_or_in(at->path, place.path))) own = path;
      }
    }
    if (!told || own) out.views.push_back(View{m.dev, m.point, m.type, told ? *own : std::string()});
  }
}

enum class Up { found, none, untold };

// Whether `is` takes `dir` or one of the folders above it (up through "..", which leaves a mount
// at its root for the folder it is mounted on); `error` tells why it could not be told.
template <class Is>
Up up_from(int dir, const Is& is, int& error) {
  Fd here(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!here) {
    error = errno;
    return Up::untold;
  }
  for (int depth = 0; depth < 4096; ++depth) {
    struct stat st {};
    if (::fstat(here.get(), &st) != 0) break;
    if (is(st)) return Up::found;
    Fd up(::openat(here.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat above {};
    if (!up || ::fstat(up.get(), &above) != 0) break;
    if (identity_of(above) == identity_of(st)) return Up::none;  // the root
    here = std::move(up);
  }
  error = errno != 0 ? errno : ELOOP;
  return Up::untold;
}

// Makes the own folder `dir`, not there yet, when it would lie in the folder `within`; a folder
// that should be made and is not cannot be told.
std::optional<local_fs::Error> make_within(const std::filesystem::path& dir, int within) {
  struct stat folder {}, st {};
  if (within < 0 || ::fstat(within, &folder) != 0 || ::stat(dir.c_str(), &st) == 0 || errno != ENOENT) return std::nullopt;
  // The nearest folder there, as the application would reach it.
  std::filesystem::path there = dir.parent_path();
  while (::stat(there.c_str(), &st) != 0 && there.has_relative_path()) there = there.parent_path();
  Fd nearest(::open(there.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  int error = 0;
  const auto is_folder = [&](const struct stat& at) { return identity_of(at) == identity_of(folder); };
  if (!nearest || up_from(nearest.get(), is_folder, error) != Up::found) return std::nullopt;
  if (auto made = platform::files::make_private_dir(dir); !made) {
    return local_fs::Error{EIO, dir.native() + " could not be made: " + made.error()};
  }
  return std::nullopt;
}

constexpr std::size_t kOwnEntries = 1000000;
constexpr std::size_t kOwnDepth = 256;

// The regular files with other names beneath the own folder `top` (at `path`, on `dev`), each
// looked at, one folder at a time on its own file system, without following a link. A folder of
// another user that this one cannot enter holds nothing this one could have given another name.
std::expected<FileNumbers, local_fs::Error> with_other_names(Fd top, const std::string& path, dev_t dev) {
  FileNumbers out;
  std::size_t seen = 0;
  std::vector<std::pair<cd::Listing, std::string>> stack;
  auto failed = [](int code, std::string text) { return std::unexpected(local_fs::Error{code, std::move(text)}); };
  auto listed = cd::list_opened(std::move(top));
  if (!listed) return failed(listed.error().code, path + ": " + listed.error().text);
  stack.emplace_back(std::move(*listed), path);
  while (!stack.empty()) {
    auto [listing, at] = std::move(stack.back());
    stack.pop_back();
    for (const auto& e : listing.entries) {
      if (++seen > kOwnEntries) return failed(EIO, "they hold more than 1,000,000 files");
      if (e.type != DT_REG && e.type != DT_DIR && e.type != DT_UNKNOWN) continue;
      auto st = cd::entry_stat(listing, e.name);
      if (!st) continue;  // gone meanwhile
      const std::string name = at + "/" + e.name;
      if (S_ISREG(st->st_mode) && st->st_nlink > 1) out.emplace_back(st->st_dev, st->st_ino);
      if (!S_ISDIR(st->st_mode) || st->st_dev != dev) continue;
      Fd sub(::openat(listing.dir.get(), e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) {
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) continue;
        if (errno == EACCES && st->st_uid != ::geteuid()) continue;
        const int error = errno;
        return failed(error, name + ": " + platform::files::os_error(error));
      }
      if (stack.size() >= kOwnDepth) return failed(ELOOP, name + ": " + platform::files::os_error(ELOOP));
      auto inner = cd::list_opened(std::move(sub));
      if (!inner) return failed(inner.error().code, name + ": " + inner.error().text);
      stack.emplace_back(std::move(*inner), name);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Why the walk of the own folder at `path` could not look through it.
std::string unwalked(const UnheldRepositories& unheld, const std::string& path) {
  switch (unheld.why) {
    case Unheld::too_many_files:
      return "they hold more than 1,000,000 files";
    case Unheld::unanswered_mount:
      return "the file system mounted at " + unheld.mount + " does not answer";
    case Unheld::unwalked_mount:
      return unheld.mount + ": " + unheld.detail;
    default:
      // "rel: why", "." for the folder itself.
      return path + (unheld.detail.starts_with(".:") ? unheld.detail.substr(1) : "/" + unheld.detail);
  }
}

// Every regular file of the own folders, one folder at a time with the file systems mounted in it,
// from their walks; and each file beyond a link in one.
OwnFiles look_through(const OwnFolders& own) {
  OwnFiles out;
  // With the system's error where there is one, EIO otherwise.
  auto untold = [&](int code, std::string text) {
    out.untold = local_fs::Error{code ? code : EIO, std::move(text)};
    return out;
  };
  for (std::size_t i = 0; i < own.folders.size() && i < own.walks.size(); ++i) {
    const OwnFolder& folder = own.folders[i];
    if (!folder.walked || !own.walks[i]) continue;
    auto files = own.walks[i]->files();
    if (!files) {
      // Where its listings do not number its files: those with other names, each looked at.
      Fd top(::open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!top) {
        const int error = errno;
        return untold(error, folder.path + ": " + platform::files::os_error(error));
      }
      auto named = with_other_names(std::move(top), folder.path, folder.dev);
      if (!named) return untold(named.error().code, std::move(named.error().text));
      files = std::make_shared<const FileNumbers>(std::move(*named));
    }
    out.folders.emplace_back(folder.own, std::move(files));
  }
  for (const auto& [owner, id] : own.beyond_files) {
    out.folders.emplace_back(owner, std::make_shared<const FileNumbers>(FileNumbers{{id.dev, id.ino}}));
  }
  return out;
}

// ---- what lies beyond a link or a mount point in them ----

// Network file systems: the same folder may be mounted again anywhere, under another number.
bool networked(std::string_view type) {
  constexpr std::string_view kNetworked[] = {"nfs",  "nfs4",  "cifs", "smb3",  "smbfs",     "ceph", "9p",
                                             "afs",  "ncpfs", "coda", "lustre", "glusterfs", "gfs2", "ocfs2"};
  return std::find(std::begin(kNetworked), std::end(kNetworked), type) != std::end(kNetworked);
}

// The mount that the open `fd` lies on.
const Mount* mount_of(int fd, const std::vector<Mount>& table) {
  auto id = cd::mount_id(fd);
  if (!id) return nullptr;
  for (const auto& m : table) {
    if (m.id == *id) return &m;
  }
  return nullptr;
}

// Whether a link's text, from where it stands beneath the walked folder (`rel`), stays in that
// folder whatever lies on its way there: it is relative and climbs no higher than the folder,
// only before its first name. A name on its way that is a link or a mount point in the folder is
// looked at as one of its own.
bool stays_in(const std::string& rel, const std::string& text) {
  if (text.empty() || text.front() == '/') return false;
  std::size_t depth = local_fs::names_of(links::parent_of(rel)).size();
  bool named = false;
  for (const auto& name : local_fs::names_of(text)) {
    if (name == ".") continue;
    if (name == "..") {
      if (named || depth == 0) return false;
      --depth;
      continue;
    }
    named = true;
  }
  return true;
}

// What is followed beyond the own folders: each place met is held as theirs, and a folder beyond
// is looked through in turn. Where what lies beyond cannot be told, the folder `grant` (absolute;
// "" for anywhere) is refused when it may hold it.
class Beyond {
 public:
  Beyond(OwnFolders& out, const std::vector<Mount>& table, std::string grant)
      : out_(out), table_(table), grant_(std::move(grant)) {}

  // Walks each folder (those found on the way too), then follows what leads out of it.
  void run() {
    for (std::size_t i = 0; i < out_.folders.size() && !out_.untold; ++i) {
      if (i >= kBeyondFolders) {
        out_.untold = local_fs::Error{ELOOP, "more than 64 folders of theirs lie beyond links and mount points in them"};
        return;
      }
      out_.walks.emplace_back();
      if (!out_.folders[i].walked) continue;
      const OwnFolder folder = out_.folders[i];
      Fd top(::open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!top) {
        const int error = errno;
        untold(folder.path + ": " + platform::files::os_error(error), error);
        return;
      }
      // Walked under the path the kernel tells, where the mount table names what is mounted in it.
      std::string real = cd::path_of(top.get());
      if (real.empty()) real = folder.path;
      auto walked = walk_own_folder(top.get(), real, {.entries = kOwnEntries}, table_);
      if (!walked) {
        untold(unwalked(walked.error(), folder.path), walked.error().error);
        return;
      }
      auto listed = walked->links();
      out_.walks.back() = std::move(*walked);
      if (!listed) {
        untold(folder.path + ": another look through it started meanwhile");
        return;
      }
      for (const auto& [rel, text] : *listed) {
        if (!stays_in(rel, text)) link(real + (real == "/" ? "" : "/") + rel, text, folder.own);
      }
      for (const auto& m : table_) {
        if (!m.hidden && m.point != real && at_or_in(m.point, real)) point(m, top.get(), real, folder.own);
      }
    }
  }

 private:
  static constexpr std::size_t kBeyondFolders = 64;

  // With the system's error where there is one (too many open files is told as that), EIO otherwise.
  void untold(std::string text, int code = 0) {
    if (!out_.untold) out_.untold = local_fs::Error{code ? code : EIO, std::move(text)};
  }
  // Where what lies at `path` cannot be told: it matters to the folder that is, holds or lies in it.
  void untold_at(const std::string& path, std::string text) {
    if (around(path, grant_)) untold(std::move(text));
  }
  // Whether the file system `dev` may show the part at `root` of it in or around the folder.
  bool shown_around(dev_t dev, const std::string& root) const {
    return std::any_of(table_.begin(), table_.end(), [&](const Mount& m) {
      return m.dev == dev && (at_or_in(m.root, root) || at_or_in(root, m.root)) && around(m.point, grant_);
    });
  }
  // On a network file system, the same folder may be mounted again, under another number.
  void networked_at(const Mount& on, const std::string& path, const std::string& what) {
    if (!networked(on.type)) return;
    const bool again = std::any_of(table_.begin(), table_.end(), [&](const Mount& m) {
      return &m != &on && m.type == on.type && m.source == on.source && around(m.point, grant_);
    });
    if (!again && !around(path, grant_)) return;
    untold(what + ", on a network file system (" + lossy_utf8(on.type) +
           ") that may show it again under other names; keep it on a disk of this computer, or grant a folder "
           "without it");
  }

  // A link at `at` (absolute) in the own folder `own` whose text may lead out of it.
  void link(const std::string& at, const std::string& text, const std::string& own) {
    const std::string target = text.starts_with('/') ? text : links::parent_of(at) + "/" + text;
    const std::string named = "the link " + lossy_utf8(at) + " in Mirevo's own folder (" + lossy_utf8(own) + ")";
    const Way way = follow(out_, target, own);
    const std::string reached = way.path();
    if (way.error != 0) {
      untold_at(reached, named + " leads to " + lossy_utf8(reached) + ", which cannot be looked at (" +
                             platform::files::os_error(way.error) + "); make it readable to you, or remove the link");
      return;
    }
    if (way.followed.end == links::Seen::missing) {
      awaited(way, at, own);
      return;
    }
    if (!way.end) return;
    const Identity id = identity_of(*way.end);
    if (out_.held.place_of(id)) return;
    if (S_ISDIR(way.end->st_mode)) {
      // Already theirs where it lies in one of them.
      Fd fd(::open(reached.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct stat st {};
      if (!fd || ::fstat(fd.get(), &st) != 0 || identity_of(st) != id) {
        untold_at(reached, named + " leads to " + lossy_utf8(reached) + ", which changed while it was looked at");
        return;
      }
      if (const Mount* on = mount_of(fd.get(), table_)) networked_at(*on, reached, named + " leads to " + lossy_utf8(reached));
      if (auto in = out_.holding(fd.get()); in && *in) return;
      out_.held.hold(id, part_of(own));
      out_.folders.push_back(OwnFolder{reached, way.end->st_dev, own});
      return;
    }
    out_.held.hold(id, part_of(own));
    if (S_ISREG(way.end->st_mode)) out_.beyond_files.emplace_back(own, id);
  }

  // A link that leads to a place not there yet: nothing may make it there.
  void awaited(const Way& way, const std::string& at, const std::string& own) {
    const auto& names = way.followed.names;
    const std::size_t there = way.followed.missing_from;
    const std::string parent = "/" + links::joined(std::vector<std::string>(names.begin(), names.begin() + there));
    struct stat st {};
    if (there >= names.size() || ::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      untold_at(way.path(), "the link " + lossy_utf8(at) + " in Mirevo's own folder (" + lossy_utf8(own) + ") leads to " +
                                lossy_utf8(way.path()) + ", which cannot be looked at; remove the link");
      return;
    }
    out_.awaited.push_back(AwaitedPlace{identity_of(st), names[there], at, way.path(), own});
  }

  // A mount point in the own folder `own`, beneath its handle `top` (at `real`): what it shows is
  // theirs, opened from that handle, where no agent changes anything.
  void point(const Mount& m, int top, const std::string& real, const std::string& own) {
    const std::string named = "the mount at " + lossy_utf8(m.point) + " in Mirevo's own folder (" + lossy_utf8(own) + ")";
    const std::string rel = real == "/" ? m.point.substr(1) : m.point.substr(real.size() + 1);
    auto opened = local_fs::open_without_links(top, rel, O_PATH);
    struct stat st {};
    const int failed = !opened ? opened.error().code : ::fstat(opened->get(), &st) != 0 ? errno : 0;
    if (failed) {
      // A folder of theirs on its way that this user cannot enter: nothing of it reaches the agent
      // through them, but it may elsewhere.
      if (shown_around(m.dev, m.root)) {
        untold(named + " cannot be looked at (" + platform::files::os_error(failed) + "); make it readable to you");
      }
      return;
    }
    const Fd& fd = *opened;
    const Mount* on = mount_of(fd.get(), table_);
    if (!on || on->id != m.id) {
      if (shown_around(m.dev, m.root)) untold(named + " changed while it was looked at");
      return;
    }
    networked_at(m, m.point, named);
    const Identity id = identity_of(st);
    if (!out_.held.place_of(id)) out_.held.hold(id, part_of(own));
    // A folder is walked with the one it is mounted in; its mounts elsewhere are held as its parts.
    if (S_ISDIR(st.st_mode)) out_.folders.push_back(OwnFolder{m.point, st.st_dev, own, false});
  }

  OwnFolders& out_;
  const std::vector<Mount>& table_;
  const std::string grant_;
};

// "the overlay file system mounted at /home/me/proj/over", as the table names it.
std::string mounted(const View& view) {
  return "the " + lossy_utf8(view.type) + " file system mounted at " + lossy_utf8(view.point);
}

// What it shows, as a sentence ends.
std::string shows(const View& view) {
  if (view.own.empty()) return "shows other folders that Mirevo cannot tell from its own";
  return "shows Mirevo's own folder (" + lossy_utf8(view.own) + "), which agents never use";
}

Refusal view_refusal(const View& view, std::string_view sent) {
  const std::string refusal = "Not allowed: " + lossy_utf8(sent) + " lies in " + mounted(view) + ", which " + shows(view);
  return Refusal::make("denied", refusal + (view.own.empty() ? "; unmount it, or grant a folder without it." : "."));
}

}  // namespace

OwnFolders own_folders(int within) {
  OwnFolders out;
  const framework::Paths paths;
  for (const auto& dir : {paths.config_dir(), paths.data_dir(), paths.cache_dir()}) {
    if (!dir) continue;
    if (auto unmade = make_within(*dir, within); unmade && !out.untold) out.untold = unmade;
    hold_own(out, dir->native());
  }
  auto table = mount_table();
  if (!table) {
    if (!out.untold) out.untold = table.error();
    return out;
  }
  const std::string grant = within >= 0 ? cd::path_of(within) : std::string();
  Beyond(out, *table, grant).run();
  std::vector<std::pair<FsPlace, std::string>> places;
  if (auto untold = hold_mounts(out, *table, grant, places); untold && !out.untold) out.untold = untold;
  find_views(out, *table, grant, places);
  return out;
}

std::set<std::pair<dev_t, ino_t>> OwnFolders::identities() const { return held.identities(HeldPlace::Kind::hidden); }

local_fs::IoResult<std::optional<std::string>> OwnFolders::holding(int dir) const {
  if (untold) return std::unexpected(*untold);
  std::optional<std::string> found;
  int error = 0;
  const Up up = up_from(dir, [&](const struct stat& st) {
    if (const HeldPlace* place = held.place_of(identity_of(st))) found = place->own;
    return found.has_value();
  }, error);
  if (up == Up::untold) return std::unexpected(local_fs::Error::os(error));
  return found;
}

const View* OwnFolders::view_of(dev_t dev) const {
  for (const auto& view : views) {
    if (view.dev == dev) return &view;
  }
  return nullptr;
}

std::expected<void, Refusal> OwnFolders::usable(int dir, std::string_view sent) const {
  auto in = holding(dir);
  if (!in) return std::unexpected(untold_refusal(in.error(), sent));
  if (*in) return std::unexpected(own_folder_refusal(**in, sent));
  struct stat st {};
  if (::fstat(dir, &st) != 0) return std::unexpected(untold_refusal(local_fs::Error::os(errno), sent));
  // A view's folders all lie on it: the folder itself tells.
  if (const View* view = view_of(st.st_dev)) return std::unexpected(view_refusal(*view, sent));
  return {};
}

std::optional<std::pair<std::string, std::string>> OwnFolders::link_in(int dir) const {
  struct stat folder {};
  if (links.empty() || ::fstat(dir, &folder) != 0) return std::nullopt;
  for (const auto& link : links) {
    Fd parent(::open(links::parent_of(link.first).empty() ? "/" : links::parent_of(link.first).c_str(),
                     O_PATH | O_DIRECTORY | O_CLOEXEC));
    int error = 0;
    const auto is_folder = [&](const struct stat& st) { return identity_of(st) == identity_of(folder); };
    if (parent && up_from(parent.get(), is_folder, error) == Up::found) return link;
  }
  return std::nullopt;
}

std::optional<Refusal> OwnFolders::judged(const struct stat& st, bool last, std::optional<Change> change,
                                          std::string_view sent) const {
  if (auto reached = held.reaching(st, last, change)) return own_folder_refusal(*reached, sent);
  if (const View* view = view_of(st.st_dev)) return view_refusal(*view, sent);
  // Another name of a file is that file: on an own folder's file system it may be one of theirs.
  if (!last || !S_ISREG(st.st_mode) || st.st_nlink < 2) return std::nullopt;
  if (std::none_of(folders.begin(), folders.end(), [&](const OwnFolder& folder) { return folder.dev == st.st_dev; })) {
    return std::nullopt;
  }
  const OwnFiles& named = files();
  if (const std::string* own = named.holding(identity_of(st))) {
    return Refusal::make("denied", "Not allowed: " + lossy_utf8(sent) + " is another name of a file in Mirevo's own folder (" +
                                       lossy_utf8(*own) + "), which agents never use.");
  }
  if (named.untold) return untold_refusal(*named.untold, sent);
  return std::nullopt;
}

std::expected<cd::Resolved, Stop> OwnFolders::resolve(int dir, const std::string& rel, const cd::Resolve& how,
                                                      std::optional<Change> change, std::string_view sent) const {
  std::optional<Refusal> refused;
  auto at = cd::resolve(dir, rel, how, [&](const struct stat& st, bool last) {
    refused = judged(st, last, change, sent);
    return refused.has_value();
  });
  if (refused) return std::unexpected(Stop(std::move(*refused)));
  if (!at) return std::unexpected(Stop(at.error()));
  // A place that a link of theirs leads to, not there yet: whatever a change makes there is theirs.
  if (change == Change::makes && !at->complete() && !at->way.empty()) {
    const Identity parent = identity_of(at->way.back());
    for (const auto& place : awaited) {
      if (place.parent == parent && place.name == at->names[at->there]) {
        return std::unexpected(Stop(own_folder_refusal(place.own, sent)));
      }
    }
  }
  return std::move(*at);
}

local_fs::IoResult<local_fs::Handle> OwnFolders::open_to_read(int dir, const std::string& rel,
                                                              std::string_view sent) const {
  auto refused = [](const Refusal& refusal) { return std::unexpected(local_fs::Error{EPERM, refusal.message}); };
  if (auto in = usable(dir, sent); !in) return refused(in.error());
  auto at = resolve(dir, rel, {}, std::nullopt, sent);
  if (!at) {
    if (const auto* refusal = std::get_if<Refusal>(&at.error())) return refused(*refusal);
    return std::unexpected(std::get<local_fs::Error>(at.error()));
  }
  if (!S_ISREG(at->st.st_mode)) return std::unexpected(local_fs::Error::denied(std::string(local_fs::kRegularOnly)));
  return at->reopen(O_RDONLY | O_NONBLOCK | O_NOCTTY);
}

const OwnFiles& OwnFolders::files() const {
  if (!files_) files_ = look_through(*this);
  return *files_;
}

const std::string* OwnFiles::holding(const Identity& id) const {
  for (const auto& [own, numbers] : folders) {
    if (std::binary_search(numbers->begin(), numbers->end(), std::pair(id.dev, id.ino))) return &own;
  }
  return nullptr;
}

Refusal own_folder_refusal(const Reaching& reached, std::string_view sent) {
  const std::string named = lossy_utf8(sent), own = lossy_utf8(reached.place->own);
  switch (reached.how) {
    case Reaching::How::is:
      if (reached.place->part) break;
      return Refusal::make("denied", "Not allowed: " + named + " is Mirevo's own folder (" + own + "), which agents never use.");
    case Reaching::How::within:
      break;
    case Reaching::How::holds:
      return Refusal::make("denied", "Not allowed: removing " + named + " would take away Mirevo's own folder (" + own +
                                         "), which agents never use.");
  }
  return own_folder_refusal(reached.place->own, sent);
}

Refusal own_folder_refusal(const std::string& own, std::string_view sent) {
  return Refusal::make("denied", "Not allowed: " + lossy_utf8(sent) + " is in Mirevo's own folder (" + lossy_utf8(own) +
                                     "), which agents never use.");
}

Refusal untold_refusal(const local_fs::Error& error, std::string_view sent) {
  if (auto refusal = open_files_refusal(error.code)) return *refusal;
  return Refusal::make("denied", "Not allowed: Mirevo cannot tell whether " + lossy_utf8(sent) +
                                     " lies in its own folders (" + error.text + "), so agents do not use it.");
}

Refusal stop_refusal(const Stop& stop, std::string_view sent) {
  if (const auto* refusal = std::get_if<Refusal>(&stop)) return *refusal;
  return io_refusal(std::get<local_fs::Error>(stop), sent);
}

std::optional<std::string> own_folder_grant_refusal(const std::string& path) {
  Fd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::nullopt;  // the caller's own checks refuse it
  // What cannot be told matters where it may lie in or around the folder.
  const OwnFolders folders = own_folders(fd.get());
  auto own = folders.holding(fd.get());
  if (!own) {
    return "Mirevo cannot tell whether " + lossy_utf8(path) + " lies in its own folder (" + own.error().text +
           "), where it keeps your settings, grants and sign-in. Choose another folder.";
  }
  if (!*own) return std::nullopt;
  struct stat st {};
  const HeldPlace* place = ::fstat(fd.get(), &st) == 0 ? folders.held.place_of(identity_of(st)) : nullptr;
  const bool itself = place && !place->part;
  return lossy_utf8(path) + (itself ? " is Mirevo's own folder" : " is in Mirevo's own folder (" + lossy_utf8(**own) + ")") +
         ", where it keeps your settings, grants and sign-in; agents never use it. Choose another folder.";
}

std::string own_folder_command_refusal(const std::string& own) {
  return "Commands do not run sandboxed in this folder: it is in Mirevo's own folder (" + lossy_utf8(own) +
         "), which agents never use; grant another folder.";
}

std::string own_link_command_refusal(const std::string& link, const std::string& own) {
  return "Commands do not run sandboxed in this folder: Mirevo's own folder " + lossy_utf8(own) +
         " is reached through the link " + lossy_utf8(link) +
         ", which a command could replace; replace the link with the folder it points to, grant a folder that does "
         "not hold the link, or use full access.";
}

std::string own_awaited_command_refusal(const AwaitedPlace& place) {
  return "Commands do not run sandboxed in this folder: the link " + lossy_utf8(place.link) + " in Mirevo's own folder (" +
         lossy_utf8(place.own) + ") leads to " + lossy_utf8(place.target) +
         ", which is not there yet, and whatever a command made there would be read as Mirevo's own; make it, remove "
         "the link, or grant a folder that does not hold it.";
}

std::string own_view_command_refusal(const View& view) {
  return "Commands do not run sandboxed in this folder: " + mounted(view) + " " + shows(view) +
         "; unmount it or grant a folder without it, or use full access.";
}

}  // namespace orvane_desktop::local_work
