#include "src/local_work/own_folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "framework/paths.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "src/local_work/links.hpp"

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
  if (::stat(at.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.held.hold(identity_of(st), own_place(path));
}

// One mount, as /proc/self/mountinfo tells it: its number, its file system, the folder of that
// file system it shows (its root), and where it is mounted.
struct Mount {
  std::uint64_t id = 0;
  dev_t dev = 0;
  std::string root, point;
};

// A field of the table, its octal escapes (space, tab, newline, backslash) undone.
std::string unescaped(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits(field.substr(i + 1, 3));
      char* end = nullptr;
      const long value = std::strtol(digits.c_str(), &end, 8);
      if (end == digits.c_str() + 3) {
        out += static_cast<char>(value);
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

local_fs::IoResult<std::vector<Mount>> mounts() {
  Fd fd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(local_fs::Error::os(errno));
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(local_fs::Error::os(errno));
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  std::vector<Mount> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::vector<std::string_view> fields;
    const std::string_view line = std::string_view(text).substr(start, end - start);
    start = end + 1;
    for (std::size_t at = 0; at < line.size() && fields.size() < 5;) {
      std::size_t space = line.find(' ', at);
      if (space == std::string_view::npos) space = line.size();
      if (space > at) fields.push_back(line.substr(at, space - at));
      at = space + 1;
    }
    // id, parent, major:minor, root, mount point, …
    if (fields.size() < 5) continue;
    Mount m;
    unsigned major = 0, minor = 0;
    const std::string id(fields[0]), dev(fields[2]);
    m.id = std::strtoull(id.c_str(), nullptr, 10);
    if (std::sscanf(dev.c_str(), "%u:%u", &major, &minor) != 2) continue;
    m.dev = makedev(major, minor);
    m.root = unescaped(fields[3]);
    m.point = unescaped(fields[4]);
    out.push_back(std::move(m));
  }
  if (out.empty()) return std::unexpected(local_fs::Error{ENOENT, "this system lists no mounts"});
  return out;
}

// Whether the absolute `path` is `folder` or lies in it, by whole names.
bool at_or_in(std::string_view path, std::string_view folder) {
  if (folder == "/") return true;
  return path == folder || (path.starts_with(folder) && path.size() > folder.size() && path[folder.size()] == '/');
}

// Holds the root of each mount that shows an own folder, or a folder inside one, as that own
// folder is: a bind mount of a folder inside one, wherever it is mounted, is that folder under
// another name, yet no folder on the way to it is one of them. Such a mount shows a folder of the
// same file system whose place there lies in the own folder's place there, which the mount that
// holds the own folder tells.
std::optional<local_fs::Error> hold_mounts(OwnFolders& out, const std::vector<std::string>& own) {
  std::optional<local_fs::IoResult<std::vector<Mount>>> table;
  for (const auto& path : own) {
    Fd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    // Not there (or no longer what was held): nothing of it is mounted anywhere.
    if (!fd || ::fstat(fd.get(), &st) != 0 || !out.held.place_of(identity_of(st))) continue;
    if (!table) table = mounts();
    if (!*table) return table->error();
    auto id = cd::mount_id(fd.get());
    if (!id) return id.error();
    const std::string real = cd::path_of(fd.get());
    const Mount* holder = nullptr;
    for (const auto& m : **table) {
      if (m.id == *id) holder = &m;
    }
    if (!holder || real.empty() || !at_or_in(real, holder->point)) {
      return local_fs::Error{ENOENT, "the mount that holds " + path + " is not among the mounts this system lists"};
    }
    // The own folder's place within its file system.
    const std::string below = holder->point == "/" ? real : real.substr(holder->point.size());
    std::string place = (holder->root == "/" ? std::string() : holder->root) + below;
    if (place.empty()) place = "/";
    for (const auto& m : **table) {
      if (m.dev != holder->dev || !at_or_in(m.root, place)) continue;
      Fd root(::open(m.point.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!root) {
        // Gone meanwhile, or where this user cannot go, nor anything it runs.
        if (errno == ENOENT || errno == ENOTDIR || errno == EACCES) continue;
        return local_fs::Error::os(errno);
      }
      auto at = cd::mount_id(root.get());
      if (!at) return at.error();
      // Another mount over it: no path reaches it.
      if (*at != m.id) continue;
      struct stat shown {};
      if (::fstat(root.get(), &shown) != 0) return local_fs::Error::os(errno);
      const Identity part = identity_of(shown);
      if (!out.held.place_of(part)) out.held.hold(part, HeldPlace{HeldPlace::Kind::hidden, path, {}, true});
    }
  }
  return std::nullopt;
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
    if (is(identity_of(st))) return Up::found;
    Fd up(::openat(here.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat above {};
    if (!up || ::fstat(up.get(), &above) != 0) break;
    if (identity_of(above) == identity_of(st)) return Up::none;  // the root
    here = std::move(up);
  }
  error = errno != 0 ? errno : ELOOP;
  return Up::untold;
}

}  // namespace

OwnFolders own_folders(int within) {
  OwnFolders out;
  struct stat folder {};
  const bool inside = within >= 0 && ::fstat(within, &folder) == 0;
  const framework::Paths paths;
  std::vector<std::string> own;
  for (const auto& dir : {paths.config_dir(), paths.data_dir(), paths.cache_dir()}) {
    if (!dir) continue;
    own.push_back(dir->native());
    struct stat st {};
    if (inside && ::stat(dir->c_str(), &st) != 0 && errno == ENOENT) {
      // The nearest folder there, as the application would reach it.
      std::filesystem::path there = dir->parent_path();
      while (::stat(there.c_str(), &st) != 0 && there.has_relative_path()) there = there.parent_path();
      Fd nearest(::open(there.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      int error = 0;
      if (nearest &&
          up_from(nearest.get(), [&](const Identity& id) { return id == identity_of(folder); }, error) == Up::found) {
        (void)platform::files::make_private_dir(*dir);
      }
    }
    follow(out, dir->native());
  }
  out.untold = hold_mounts(out, own);
  return out;
}

std::set<std::pair<dev_t, ino_t>> OwnFolders::identities() const { return held.identities(HeldPlace::Kind::hidden); }

local_fs::IoResult<std::optional<std::string>> OwnFolders::holding(int dir) const {
  if (untold) return std::unexpected(*untold);
  std::optional<std::string> found;
  int error = 0;
  const Up up = up_from(dir, [&](const Identity& id) {
    if (const HeldPlace* place = held.place_of(id)) found = place->own;
    return found.has_value();
  }, error);
  if (up == Up::untold) return std::unexpected(local_fs::Error::os(error));
  return found;
}

std::optional<std::pair<std::string, std::string>> OwnFolders::link_in(int dir) const {
  struct stat folder {};
  if (links.empty() || ::fstat(dir, &folder) != 0) return std::nullopt;
  for (const auto& link : links) {
    Fd parent(::open(links::parent_of(link.first).empty() ? "/" : links::parent_of(link.first).c_str(),
                     O_PATH | O_DIRECTORY | O_CLOEXEC));
    int error = 0;
    if (parent &&
        up_from(parent.get(), [&](const Identity& id) { return id == identity_of(folder); }, error) == Up::found) {
      return link;
    }
  }
  return std::nullopt;
}

local_fs::IoResult<local_fs::Handle> OwnFolders::open_to_read(int dir, const std::string& rel,
                                                              std::string_view sent) const {
  auto refused = [](const Refusal& refusal) { return std::unexpected(local_fs::Error{EPERM, refusal.message}); };
  auto in = holding(dir);
  if (!in) return refused(untold_refusal(in.error(), sent));
  if (*in) return refused(own_folder_refusal(**in, sent));
  std::optional<Reaching> reached;
  auto at = cd::resolve(dir, rel, {}, judge_by(held, std::nullopt, reached));
  if (reached) return refused(own_folder_refusal(*reached, sent));
  if (!at) return std::unexpected(at.error());
  if (!S_ISREG(at->st.st_mode)) return std::unexpected(local_fs::Error::denied(std::string(local_fs::kRegularOnly)));
  return at->reopen(O_RDONLY | O_NONBLOCK | O_NOCTTY);
}

cd::Judge judge_by(const HeldPlaces& held, std::optional<Change> change, std::optional<Reaching>& reached) {
  return [&held, change, &reached](const struct stat& st, bool last) {
    reached = held.reaching(st, last, change);
    return reached.has_value();
  };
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
  return Refusal::make("denied", "Not allowed: Mirevo cannot tell whether " + lossy_utf8(sent) +
                                     " lies in its own folders (" + error.text + "), so agents do not use it.");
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

}  // namespace orvane_desktop::local_work
