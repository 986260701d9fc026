#pragma once
// The file systems mounted in this process's namespace, and whether they answer: a network mount
// whose server is gone never does.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/local_work/repository_types.hpp"

namespace orvane_desktop::local_work {

struct Mount {
  std::uint64_t id = 0;
  dev_t dev = 0;
  std::string point;  // absolute, as the table names it
  std::string type;
  bool hidden = false;
};

// The mounts of this process's namespace, in the order they were made; `hidden` when a later one
// covers its place.
std::optional<std::vector<Mount>> mount_table();

// File systems that keep a directory's change time for every change of its entries. Elsewhere
// (network and user-space file systems) every search lists every directory.
bool keeps_change_times(std::string_view type);

// Asks each file system for its figures at once, as a stuck network mount never answers; the
// first that has not answered within `answer`.
std::optional<UnheldRepositories> unanswered(const std::vector<const Mount*>& mounts, std::chrono::milliseconds answer);

}  // namespace orvane_desktop::local_work
