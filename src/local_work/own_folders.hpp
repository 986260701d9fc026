#pragma once
// The application's own folders (its configuration, data and cache folders, as the application
// resolves them, XDG variables included) among the held places of a granted folder: they hold the
// grants and consents, what the application runs outside the sandbox and the person's session
// with the server, so no agent uses them, whatever grant holds them and in every mode. A sandboxed
// command does not see them; the file tool neither reads nor changes anything in them; neither
// can be granted. Each is known by what it is (device and number), not by its spelling.

#include <sys/types.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/local_work/local_work.hpp"
#include "src/local_work/repositories.hpp"

namespace orvane_desktop::local_work {

struct OwnFolders {
  // Each by what it is, links followed, with its path as the application resolves it.
  std::map<Identity, std::string> own;
  // What removing would take away from where the application finds them: the folders above
  // them and the links on their way, each with the path of the own folder it leads to.
  std::map<Identity, std::string> around;
  // The links on their way, where they stand (absolute), each with the own folder it leads to.
  std::vector<std::pair<std::string, std::string>> links;

  std::set<std::pair<dev_t, ino_t>> identities() const;
  // The own folder that the directory `dir` is or lies in, judged by what it and each folder
  // above it are.
  std::optional<std::string> holding(int dir) const;
  // The first link on their way that lies in the directory `dir`, with the own folder it leads to.
  std::optional<std::pair<std::string, std::string>> link_in(int dir) const;
  // The refusal of the file tool's call on `rel` beneath `dir` (links resolved, see
  // links::landing): when a name on the way is an own folder, or, for a removal, when the entry
  // is one of the places around them. `sent` is the path as the call named it. Names are opened
  // without following a link.
  std::optional<Refusal> refusal(int dir, std::string_view rel, bool removal, std::string_view sent) const;
};

// The application's own folders as they stand now. One that is not there yet, where it would lie
// in the directory `within`, is made first (0700), as the application makes them when it starts,
// so that it is held as what it is and nothing an agent makes can take its place.
OwnFolders own_folders(int within = -1);

// For a grant of `path` (a folder picked or named by a page): a sentence when it is one of the
// application's own folders or lies in one, else none. A folder that holds them is accepted.
std::optional<std::string> own_folder_grant_refusal(const std::string& path);

// The sentences of the sandbox: the grant lies in an own folder, or a link on the way to one
// lies in the folder, where a command could replace it.
std::string own_folder_command_refusal(const std::string& own);
std::string own_link_command_refusal(const std::string& link, const std::string& own);

}  // namespace orvane_desktop::local_work
