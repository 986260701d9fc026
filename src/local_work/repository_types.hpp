#pragma once
// What the search of a granted folder's repositories, its walk and its sentences share: how far a
// search goes, why repositories cannot all be kept read only, and what the walk found.

#include <chrono>
#include <cstddef>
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

// Why the repositories cannot all be kept read only.
enum class Unheld {
  linked_repository,  // a `.git` that is a link, or a repository reached through a link or not there
  linked_git_config,  // hooks, git config or a program taken from a link, or from a place not there yet
  linked_template,    // the template folder git copies into new repositories, or a link in it, taken from a
                      // link or from a place not there yet
  hard_linked,        // hooks, git config or a program with another name that could change it
  person_git_config,  // the place of the person's own git config (`detail`), in the folder, not held
  too_many_files,     // more entries than the limit
  unanswered_mount,   // the file system mounted at `mount` did not answer in time
  unwalked_mount,     // the file system mounted at `mount` could not be searched (`detail`)
  ignored_case,       // the file system mounted at `mount` ignores letter case: another spelling of a held
                      // place gets around its bind
  ignored_case_numbers,  // the same, and it numbers a file differently under each spelling
  unreadable,         // a failure of the system, in `detail`
};
struct UnheldRepositories {
  Unheld why;
  std::string detail;
  std::string mount;  // the mount point, absolute
  // Past the bound of entries: the file systems mounted beneath the folder, counted too.
  std::vector<std::string> mounts = {};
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
