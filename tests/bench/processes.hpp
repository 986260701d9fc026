#pragma once
// The processes a benchmark's program started, read from /proc.

#include <dirent.h>
#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace orvane_bench {

inline pid_t parent_of(pid_t pid) {
  // Read with getline: a process that ends meanwhile leaves the line empty, where a stream
  // buffer read whole would throw.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // The name in parentheses may hold blanks and parentheses of its own.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string state;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

inline std::string name_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// `root` and every process descending from it.
inline std::set<pid_t> tree_of(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> parents;
  if (DIR* d = ::opendir("/proc")) {
    while (auto* e = ::readdir(d))
      if (pid_t p = std::atoi(e->d_name); p > 0) parents.emplace_back(p, parent_of(p));
    ::closedir(d);
  }
  std::set<pid_t> tree{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (auto [p, pp] : parents)
      if (!tree.count(p) && tree.count(pp)) grew = tree.insert(p).second || grew;
  }
  return tree;
}

}  // namespace orvane_bench
