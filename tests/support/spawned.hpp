#pragma once
// Starting the programs a test runs beside it (compositors, buses, portals): found on PATH,
// started with exactly the environment given, their output in a log of the test's own.

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

// Whether `program` is an executable file in a folder of PATH.
inline bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    if (::access((dirs.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

enum class LogStart { truncate, append };
enum class Group { inherit, own };  // own: what it starts in turn (Xwayland, helpers) ends with it

// Starts `argv` (looked up on PATH) with `env` alone, standard input from /dev/null and both
// output streams into `log`. The new process id, or -1 with errno's value in `error`.
inline pid_t spawn_logged(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          const std::filesystem::path& log, LogStart start, Group group, int* error = nullptr) {
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int mode = O_WRONLY | O_CREAT | (start == LogStart::truncate ? O_TRUNC : O_APPEND);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), mode, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (group == Group::own) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  pid_t pid = -1;
  const int e = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (error) *error = e;
  return e == 0 ? pid : -1;
}

}  // namespace test_support
