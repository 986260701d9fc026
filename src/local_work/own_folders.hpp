#pragma once
// The application's own folders (its configuration, data and cache folders, as the application
// resolves them, XDG variables included) among the held places of a granted folder: they hold the
// grants and consents, what the application runs outside the sandbox and the person's session
// with the server, so no agent uses them, whatever grant holds them and in every mode. A sandboxed
// command does not see them; the file tool and the readers of skills, instruction files and the
// console's previews neither read nor change anything in them; neither can be granted. They are
// theirs under every name a person gives them: each is known by what it is (device and number),
// not by its spelling, and so is the root of every mount of a part of one (a folder or a file),
// which shows it under another name, and every other name (a hard link) of a file in one. What
// lies beyond a link or a mount point inside one (a part kept elsewhere and linked or mounted back)
// is theirs too, known the same way, and so is a place such a link leads to that is not there yet.
// A file system that shows other folders (an overlay, a FUSE file system) and cannot be told to
// show none of them is used by no agent either.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/confined_dir.hpp"
#include "src/local_work/held_places.hpp"
#include "src/local_work/local_fs.hpp"
#include "src/local_work/local_work.hpp"
#include "src/local_work/repository_walk.hpp"

namespace orvane_desktop::local_work {

// A file system mounted in or around a granted folder that shows other folders (an overlay's
// layers, a FUSE file system's source), where the table cannot tell they lie outside the
// application's own folders, or tells they do not.
struct View {
  dev_t dev = 0;
  std::string point;  // where it is mounted, absolute
  std::string type;
  std::string own;  // the own folder it is told to show; "" when it cannot be told
};

// Why a judged way stops: the refusal of what it reached, or the system's failure.
using Stop = std::variant<Refusal, local_fs::Error>;

// The regular files of the own folders, by what they are, with their own folder: all of them where
// the walk that lists again only what changed since the last call can tell them by the numbers
// their listings give; elsewhere those that have other names, each looked at.
struct OwnFiles {
  std::vector<std::pair<std::string, std::shared_ptr<const FileNumbers>>> folders;
  // Why the own folders could not all be looked through, if so.
  std::optional<local_fs::Error> untold;

  // The own folder that holds the file `id`, if any.
  const std::string* holding(const Identity& id) const;
};

// One of the application's own folders, or a folder beyond a link or a mount point in one.
struct OwnFolder {
  std::string path;  // absolute: as the application resolves it, or where the link leads
  dev_t dev = 0;
  std::string own;  // the own folder it is or lies beyond
  // Walked for its files and links on its own; a mount's root is walked with the folder it is
  // mounted in.
  bool walked = true;
};

// A link in one of them that leads to a place not there yet: whatever is made there becomes
// theirs, so nothing may make it.
struct AwaitedPlace {
  Identity parent;     // the deepest folder there on its way
  std::string name;    // the first name not there, in it
  std::string link;    // where the link stands, absolute
  std::string target;  // where it leads, as far as it is there, then as written
  std::string own;
};

struct OwnFolders {
  // Each own folder, links followed, as a hidden place with its path as the application resolves
  // it, what lies beyond a link or a mount point in one, and the root of each mount of a part of
  // them (a folder or a file inside); what removing would take away from where the application
  // finds them (the folders above them and the links on their way) as the folders above it.
  HeldPlaces held;
  // The links on their way, where they stand (absolute), each with the own folder it leads to.
  std::vector<std::pair<std::string, std::string>> links;
  // Why they could not be told as they are (a mount of a part of one, or a missing one that
  // could not be made), if so: then nothing can be told, and every check fails with it.
  std::optional<local_fs::Error> untold;
  // The mounts that show a part of them, wherever mounted, by number: whether each shows a folder.
  std::map<std::uint64_t, bool> parts;
  // The file systems in or around the granted folder that may show them.
  std::vector<View> views;
  // Each own folder as the application resolves it, and each folder beyond a link or a mount
  // point in one, where it is.
  std::vector<OwnFolder> folders;
  // Where a link in one of them leads to a place not there yet.
  std::vector<AwaitedPlace> awaited;

  std::set<std::pair<dev_t, ino_t>> identities() const;
  // The own folder that the directory `dir` is or lies in, judged by what it and each folder
  // above it are; an error when that cannot be told.
  local_fs::IoResult<std::optional<std::string>> holding(int dir) const;
  // The view that the directory `dir` lies on, if any.
  const View* view_of(dev_t dev) const;
  // Whether agents may use the directory `dir` (a granted folder) at all: not when it is, or lies
  // in, an own folder or a view of one, or when that cannot be told. `sent` names it in the refusal.
  std::expected<void, Refusal> usable(int dir, std::string_view sent) const;
  // The first link on their way that lies in the directory `dir`, with the own folder it leads to.
  std::optional<std::pair<std::string, std::string>> link_in(int dir) const;

  // The refusal for what `st` is, met on a way (`last` false) or as what a call on `sent` acts on
  // (`last` true), if it is theirs; `change` none for a read.
  std::optional<Refusal> judged(const struct stat& st, bool last, std::optional<Change> change,
                                std::string_view sent) const;
  // `rel` beneath `dir` resolved one name at a time (platform/confined_dir.hpp), each name judged
  // as it is opened; what reaches them stops with its refusal for `sent`.
  std::expected<platform::confined_dir::Resolved, Stop> resolve(int dir, const std::string& rel,
                                                                const platform::confined_dir::Resolve& how,
                                                                std::optional<Change> change,
                                                                std::string_view sent) const;
  // The regular file `rel` beneath `dir` opened for reading, resolved and judged so. Reaching an
  // own folder, or what cannot be told from one, fails with EPERM, the refusal's sentence for
  // `sent` (the path as it was named) as the text.
  local_fs::IoResult<local_fs::Handle> open_to_read(int dir, const std::string& rel, std::string_view sent) const;

  // Their regular files, from the walks made for the call and the files their links lead to,
  // looked through when first asked.
  const OwnFiles& files() const;

  // The walk of each walked folder, in the order of `folders`.
  std::vector<std::optional<WalkedFolder>> walks;
  // The regular files that lie beyond a link in one of them, each with that own folder.
  std::vector<std::pair<std::string, Identity>> beyond_files;

 private:
  mutable std::optional<OwnFiles> files_;
};

// The application's own folders as they stand now, with the mounts as they stand now (gathered
// for each call, so a mount made meanwhile is known to the next one). One that is not there yet,
// where it would lie in the directory `within`, is made first (0700), as the application makes
// them when it starts, so that it is held as what it is and nothing an agent makes can take its
// place. Mounts that cannot be told matter only in or around `within` (everywhere without it).
OwnFolders own_folders(int within = -1);

// The refusal of a call on `sent` (as the call named it) that reached one of the application's own
// folders: in one, the folder itself, or, removed, what would take one away.
Refusal own_folder_refusal(const Reaching& reached, std::string_view sent);
// The same for a call on a granted folder that is or lies in one of them.
Refusal own_folder_refusal(const std::string& own, std::string_view sent);
// The refusal of a call whose check of the folder could not tell.
Refusal untold_refusal(const local_fs::Error& error, std::string_view sent);
// The refusal of a call on `sent` that a judged way stopped.
Refusal stop_refusal(const Stop& stop, std::string_view sent);

// For a grant of `path` (a folder picked or named by a page): a sentence when it is one of the
// application's own folders or lies in one, or when that cannot be told, else none. A folder
// that holds them is accepted.
std::optional<std::string> own_folder_grant_refusal(const std::string& path);

// The sentences of the sandbox: the grant lies in an own folder, a link on the way to one lies
// in the folder, where a command could replace it, or a view in it may show one.
std::string own_folder_command_refusal(const std::string& own);
std::string own_link_command_refusal(const std::string& link, const std::string& own);
std::string own_view_command_refusal(const View& view);
std::string own_awaited_command_refusal(const AwaitedPlace& place);

}  // namespace orvane_desktop::local_work
