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

// Follows `path` as the kernel resolves it, one name at a time: each folder met is above it,
// each link met too (with where it stands), and what it ends on is the own folder.
void follow(OwnFolders& out, const std::string& path) {
  auto followed = links::follow({}, path, false, true, [&](const std::vector<std::string>& names) -> links::Step {
    const std::string at = "/" + links::joined(names);
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return {links::Seen::missing, {}};
    out.held.hold_above(identity_of(st), own_place(path));
    if (!S_ISLNK(st.st_mode)) return {links::Seen::plain, {}};
    out.links.emplace_back(at, path);
    auto target = links::link_text(AT_FDCWD, at.c_str());
    if (!target) return {links::Seen::missing, {}};
    return {links::Seen::link, std::move(*target)};
  });
  struct stat root {};
  if (::stat("/", &root) == 0) out.held.hold_above(identity_of(root), own_place(path));
  if (followed.end != links::Seen::plain) return;
  struct stat st {};
  const std::string at = "/" + links::joined(followed.names);
  if (::stat(at.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    out.held.hold(identity_of(st), own_place(path));
    out.folders.emplace_back(path, st.st_dev);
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
  for (const auto& [path, dev] : out.folders) {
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
      if (!out.held.place_of(part)) out.held.hold(part, HeldPlace{HeldPlace::Kind::hidden, path, {}, true});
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

// Every regular file of the own folders, one folder at a time with the file systems mounted in it.
OwnFiles look_through(const std::vector<std::pair<std::string, dev_t>>& folders) {
  OwnFiles out;
  // With the system's error where there is one, EIO otherwise.
  auto untold = [&](int code, std::string text) {
    out.untold = local_fs::Error{code ? code : EIO, std::move(text)};
    return out;
  };
  for (const auto& [path, dev] : folders) {
    Fd top(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top) {
      const int error = errno;
      return untold(error, path + ": " + platform::files::os_error(error));
    }
    // Walked under the path the kernel tells, where the mount table names what is mounted in it.
    const std::string real = cd::path_of(top.get());
    auto walked = walk_folder(top.get(), real.empty() ? path : real, {.entries = kOwnEntries});
    if (!walked) return untold(walked.error().error, unwalked(walked.error(), path));
    auto files = walked->files();
    if (!files) {
      auto named = with_other_names(std::move(top), path, dev);
      if (!named) return untold(named.error().code, std::move(named.error().text));
      files = std::make_shared<const FileNumbers>(std::move(*named));
    }
    out.folders.emplace_back(path, std::move(files));
  }
  return out;
}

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
    follow(out, dir->native());
  }
  auto table = mount_table();
  if (!table) {
    if (!out.untold) out.untold = table.error();
    return out;
  }
  const std::string grant = within >= 0 ? cd::path_of(within) : std::string();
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
  if (std::none_of(folders.begin(), folders.end(), [&](const auto& folder) { return folder.second == st.st_dev; })) {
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
  if (!files_) files_ = look_through(folders);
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
  const OwnFolders folders = own_folders();
  Fd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::nullopt;  // the caller's own checks refuse it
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

std::string own_view_command_refusal(const View& view) {
  return "Commands do not run sandboxed in this folder: " + mounted(view) + " " + shows(view) +
         "; unmount it or grant a folder without it, or use full access.";
}

}  // namespace orvane_desktop::local_work
