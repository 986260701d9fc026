#pragma once
// What the search of a granted folder's repositories, its walk and its sentences share: how far a
// search goes, why repositories cannot all be kept read only, and what the walk found.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvane_desktop::local_work {

// How far one search goes; tests lower them.
struct RepositoryLimits {
  // Directory entries looked at, over the folder and every file system mounted beneath it.
  std::size_t entries = 1000000;
  // Places the sandbox binds (the read-only ones and the folders above them), each passed by its
  // own descriptor. At most half the descriptors this process may open.
  std::size_t binds = 1000;
  // How long a file system mounted beneath the folder may take to answer before the search
  // gives up on it (a network mount whose server is gone never answers).
  std::chrono::milliseconds answer{2000};
};

// What git takes from a place it reads: what a sentence calls it, and what can be made there.
enum class GitPlaceKind : std::uint8_t {
  git_directory,   // a repository's git directory or a file of it, or a `.git` that is a link
  hooks,           // a folder of hooks
  hook,            // a hook in it
  templates,       // the template folder git copies into every repository it makes
  template_entry,  // a file or a link in it
  git_config,      // a file of git config: a repository's own, or one included
  own_git_config,  // the place of the person's own git config
  program,         // a program git runs
  file,            // what another path option names
};

enum class GitPlaceState : std::uint8_t {
  held,         // there, and held read-only
  missing,      // not there yet, where a command could make it
  link,         // a link, or reached through one (`link`), which a command could replace
  hard_linked,  // a file with another name, through which a command could change it
  unreadable,   // cannot be looked at (`error`), where a command could change it
};

// A place git reads that cannot be held, as the person finds it. Paths are bytes beneath the
// folder; what lies outside it is named by what it is ("your global git configuration").
struct GitPlace {
  GitPlaceKind kind = GitPlaceKind::git_directory;
  GitPlaceState state = GitPlaceState::held;
  std::string place;
  // What names it: a git option ("core.hooksPath"), the "gitdir" line of a `.git` file, a
  // variable of the environment; and the file it stands in. Either may be empty.
  std::string option = {};
  std::string config = {};
  std::string link = {};    // the link on the way, when it is not `place` itself
  std::string target = {};  // where a `.git` that is a link points, as the link reads, inside the folder
  std::string error = {};   // why it cannot be looked at
  std::string other = {};   // another name, beneath the folder, of one that is hard-linked
  // The folder above it that cannot be looked into, when that is why it cannot be looked at.
  std::string unsearchable = {};
  // Where the link points, as shown, when it is the person's own git config.
  std::string points_to = {};
  // It points out of the folder (a `.git` link, the person's own git config): not shown, since
  // the agent may not learn what lies outside.
  bool points_outside = false;
  // Its place holds a folder named "~", which git does not expand there.
  bool literal_tilde = false;
  // It lies outside the folder (a file with another name inside it): `place` is empty, and the
  // sentence names it by what it is.
  bool outside = false;
};

// What a change of the file tool would reach that is kept read only (or, not there yet, must not
// be made), for the sentence that refuses it.
struct Reached {
  enum class How {
    inside,  // it lands on the place or within it
    holds,   // it removes a folder that holds the place
    makes,   // it would make the place, which is not there yet
  };
  How how;
  GitPlace place;
  bool there = true;  // false: a place git would read that is not there yet
};

// Why the repositories cannot all be kept read only.
enum class Unheld {
  git_place,          // a place git reads that is a link, is reached through one, is not there yet or has
                      // another name (`place`)
  too_many_files,     // more entries than the limit
  unanswered_mount,   // the file system mounted at `mount` did not answer in time
  unwalked_mount,     // the file system mounted at `mount` could not be searched (`detail`)
  ignored_case,       // the file system mounted at `mount` ignores letter case: another spelling of a held
                      // place gets around its bind
  ignored_case_numbers,  // the same, and it numbers a file differently under each spelling
  ignored_case_own,   // the same, for the application's own folder, which is hidden under one spelling
  unreadable,         // a failure of the system, in `detail`
  own_folder,         // the folder is or lies in the application's own folder `mount`
  own_link,           // the application's own folder `mount` is reached through the link `detail` in the folder
  own_view,           // the file system mounted at `mount` (of the type `detail`) may show the application's own
                      // folders: `place.place` the one it is told to show, if any
  own_names,          // where the other names of the application's own files lie cannot be told (`detail`)
  own_removed,        // a part of the application's own folders, removed from them since, is mounted at `mount`
  own_awaited,        // the link `detail` in the application's own folder `place.place` leads to `mount`, not there
                      // yet, in the folder
  searched_afresh,    // another search of the folder started over while this one used what it found
};
struct UnheldRepositories {
  Unheld why;
  std::string detail = {};
  std::string mount = {};  // the mount point, absolute
  // Past the bound of entries: the file systems mounted beneath the folder, counted too.
  std::vector<std::string> mounts = {};
  GitPlace place = {};
  // More places that stand as `place` does (not there yet), as shown.
  std::vector<std::string> more = {};
  // The system's error behind it (an errno value), when one is.
  int error = 0;
};

// A git directory the walk found, or a `.git` entry of another kind.
struct GitEntry {
  enum class Kind {
    directory,  // a git directory, or a `.git` folder
    file,       // a `.git` file, naming its git directory
    link,       // a `.git` that is a link
  };
  std::string rel;  // beneath the folder, "" for the folder itself
  Kind kind;
  bool operator==(const GitEntry&) const = default;
};

}  // namespace orvane_desktop::local_work
