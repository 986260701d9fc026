#include "src/local_work/own_folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "framework/paths.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "src/local_work/links.hpp"
#include "src/local_work/local_fs.hpp"

namespace orvane_desktop::local_work {

using platform::process::Fd;

namespace {

std::string path_text(std::string_view path) { return platform::text::lossy_utf8(path); }

Identity identity_of(const struct stat& st) { return Identity{st.st_dev, st.st_ino}; }

// Follows `path` as the kernel resolves it, one name at a time: each folder met is around it,
// each link met too (with where it stands), and what it ends on is the own folder.
void follow(OwnFolders& out, const std::string& path) {
  auto followed = links::follow({}, path, false, true, [&](const std::vector<std::string>& names) -> links::Step {
    const std::string at = "/" + links::joined(names);
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return {links::Seen::missing, {}};
    out.around.emplace(identity_of(st), path);
    if (!S_ISLNK(st.st_mode)) return {links::Seen::plain, {}};
    out.links.emplace_back(at, path);
    auto target = links::link_text(AT_FDCWD, at.c_str());
    if (!target) return {links::Seen::missing, {}};
    return {links::Seen::link, std::move(*target)};
  });
  struct stat root {};
  if (::stat("/", &root) == 0) out.around.emplace(identity_of(root), path);
  if (followed.end != links::Seen::plain) return;
  struct stat st {};
  const std::string at = "/" + links::joined(followed.names);
  if (::stat(at.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.own.insert_or_assign(identity_of(st), path);
}

// The first of `dir` and the folders above it (up through "..", which leaves a mount at its root
// for the folder it is mounted on) that `is` takes.
template <class Is>
bool up_from(int dir, const Is& is) {
  Fd here(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  for (int depth = 0; here && depth < 4096; ++depth) {
    struct stat st {};
    if (::fstat(here.get(), &st) != 0) return false;
    if (is(identity_of(st))) return true;
    Fd up(::openat(here.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat above {};
    if (!up || ::fstat(up.get(), &above) != 0) return false;
    if (identity_of(above) == identity_of(st)) return false;  // the root
    here = std::move(up);
  }
  return false;
}

}  // namespace

OwnFolders own_folders(int within) {
  OwnFolders out;
  struct stat folder {};
  const bool inside = within >= 0 && ::fstat(within, &folder) == 0;
  const framework::Paths paths;
  for (const auto& dir : {paths.config_dir(), paths.data_dir(), paths.cache_dir()}) {
    if (!dir) continue;
    struct stat st {};
    if (inside && ::stat(dir->c_str(), &st) != 0 && errno == ENOENT) {
      // The nearest folder there, as the application would reach it.
      std::filesystem::path there = dir->parent_path();
      while (::stat(there.c_str(), &st) != 0 && there.has_relative_path()) there = there.parent_path();
      Fd nearest(::open(there.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (nearest && up_from(nearest.get(), [&](const Identity& id) { return id == identity_of(folder); })) {
        (void)platform::files::make_private_dir(*dir);
      }
    }
    follow(out, dir->native());
  }
  // One own folder may lie in another (a cache folder named inside the configuration folder).
  for (const auto& [id, path] : out.own) out.around.erase(id);
  return out;
}

std::set<std::pair<dev_t, ino_t>> OwnFolders::identities() const {
  std::set<std::pair<dev_t, ino_t>> out;
  for (const auto& [id, path] : own) out.emplace(id.dev, id.ino);
  return out;
}


std::optional<std::string> OwnFolders::holding(int dir) const {
  if (own.empty()) return std::nullopt;
  std::optional<std::string> found;
  up_from(dir, [&](const Identity& id) {
    if (auto it = own.find(id); it != own.end()) found = it->second;
    return found.has_value();
  });
  return found;
}

std::optional<std::pair<std::string, std::string>> OwnFolders::link_in(int dir) const {
  struct stat folder {};
  if (links.empty() || ::fstat(dir, &folder) != 0) return std::nullopt;
  for (const auto& link : links) {
    Fd parent(::open(links::parent_of(link.first).empty() ? "/" : links::parent_of(link.first).c_str(),
                     O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (parent && up_from(parent.get(), [&](const Identity& id) { return id == identity_of(folder); })) return link;
  }
  return std::nullopt;
}

std::optional<Refusal> OwnFolders::refusal(int dir, std::string_view rel, bool removal, std::string_view sent) const {
  const std::string named = path_text(sent);
  if (auto own_folder = holding(dir)) {
    return Refusal::make("denied", "Not allowed: " + named + " is in Mirevo's own folder (" + path_text(*own_folder) +
                                       "), which agents never use.");
  }
  std::optional<Refusal> refused;
  walk_by_identity(dir, rel, [&](const Identity& id, bool last) {
    if (auto it = own.find(id); it != own.end()) {
      refused = Refusal::make("denied", "Not allowed: " + named +
                                            (last ? " is Mirevo's own folder (" : " is in Mirevo's own folder (") +
                                            path_text(it->second) + "), which agents never use.");
    } else if (removal && last) {
      if (auto it = around.find(id); it != around.end()) {
        refused = Refusal::make("denied", "Not allowed: removing " + named + " would take away Mirevo's own folder (" +
                                              path_text(it->second) + "), which agents never use.");
      }
    }
    return refused.has_value();
  });
  return refused;
}

std::optional<std::string> own_folder_grant_refusal(const std::string& path) {
  const OwnFolders folders = own_folders();
  Fd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::nullopt;  // the caller's own checks refuse it
  auto own = folders.holding(fd.get());
  if (!own) return std::nullopt;
  struct stat st {};
  const bool itself = ::fstat(fd.get(), &st) == 0 && folders.own.contains(identity_of(st));
  return path_text(path) + (itself ? " is Mirevo's own folder" : " is in Mirevo's own folder (" + path_text(*own) + ")") +
         ", where it keeps your settings, grants and sign-in; agents never use it. Choose another folder.";
}

std::string own_folder_command_refusal(const std::string& own) {
  return "Commands do not run sandboxed in this folder: it is in Mirevo's own folder (" + path_text(own) +
         "), which agents never use; grant another folder.";
}

std::string own_link_command_refusal(const std::string& link, const std::string& own) {
  return "Commands do not run sandboxed in this folder: Mirevo's own folder " + path_text(own) +
         " is reached through the link " + path_text(link) +
         ", which a command could replace; replace the link with the folder it points to, grant a folder that does "
         "not hold the link, or use full access.";
}

}  // namespace orvane_desktop::local_work
