#pragma once
// The application's own folders (its configuration, data and cache folders, as the application
// resolves them, XDG variables included) among the held places of a granted folder: they hold the
// grants and consents, what the application runs outside the sandbox and the person's session
// with the server, so no agent uses them, whatever grant holds them and in every mode. A sandboxed
// command does not see them; the file tool and the readers of skills, instruction files and the
// console's previews neither read nor change anything in them; neither can be granted. Each is
// known by what it is (device and number), not by its spelling, and so is the root of every mount
// of a folder inside one of them, which shows that folder's content under another name.

#include <sys/types.h>

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/confined_dir.hpp"
#include "src/local_work/held_places.hpp"
#include "src/local_work/local_fs.hpp"
#include "src/local_work/local_work.hpp"

namespace orvane_desktop::local_work {

struct OwnFolders {
  // Each own folder, links followed, as a hidden place with its path as the application resolves
  // it, and the root of each mount of a folder inside one (a part of it); what removing would take
  // away from where the application finds them (the folders above them and the links on their
  // way) as the folders above it.
  HeldPlaces held;
  // The links on their way, where they stand (absolute), each with the own folder it leads to.
  std::vector<std::pair<std::string, std::string>> links;
  // Why the mounts of their folders could not be told, if so: then nothing can be told, and
  // `holding` fails with it.
  std::optional<local_fs::Error> untold;

  std::set<std::pair<dev_t, ino_t>> identities() const;
  // The own folder that the directory `dir` is or lies in, judged by what it and each folder
  // above it are; an error when that cannot be told.
  local_fs::IoResult<std::optional<std::string>> holding(int dir) const;
  // The first link on their way that lies in the directory `dir`, with the own folder it leads to.
  std::optional<std::pair<std::string, std::string>> link_in(int dir) const;
  // The regular file `rel` beneath `dir` opened for reading: resolved one name at a time (links
  // followed while they stay beneath `dir`) and judged by what each name opens. Reaching an own
  // folder, or a folder that cannot be told from one, fails with EPERM, the refusal's sentence
  // for `sent` (the path as it was named) as the text.
  local_fs::IoResult<local_fs::Handle> open_to_read(int dir, const std::string& rel, std::string_view sent) const;
};

// The application's own folders as they stand now, with the mounts as they stand now (gathered
// for each call, so a mount made meanwhile is known to the next one). One that is not there yet,
// where it would lie in the directory `within`, is made first (0700), as the application makes
// them when it starts, so that it is held as what it is and nothing an agent makes can take its
// place.
OwnFolders own_folders(int within = -1);

// Judges each name `resolve` opens by `held`, keeping in `reached` what stopped it; `change` none
// for a read.
platform::confined_dir::Judge judge_by(const HeldPlaces& held, std::optional<Change> change,
                                       std::optional<Reaching>& reached);

// The refusal of a call on `sent` (as the call named it) that reached one of the application's own
// folders: in one, the folder itself, or, removed, what would take one away.
Refusal own_folder_refusal(const Reaching& reached, std::string_view sent);
// The same for a call on a granted folder that is or lies in one of them.
Refusal own_folder_refusal(const std::string& own, std::string_view sent);
// The refusal of a call whose check of the folder could not tell.
Refusal untold_refusal(const local_fs::Error& error, std::string_view sent);

// For a grant of `path` (a folder picked or named by a page): a sentence when it is one of the
// application's own folders or lies in one, or when that cannot be told, else none. A folder
// that holds them is accepted.
std::optional<std::string> own_folder_grant_refusal(const std::string& path);

// The sentences of the sandbox: the grant lies in an own folder, or a link on the way to one
// lies in the folder, where a command could replace it.
std::string own_folder_command_refusal(const std::string& own);
std::string own_link_command_refusal(const std::string& link, const std::string& own);

}  // namespace orvane_desktop::local_work
