#pragma once
// Ending a command's session: every process in it, whatever process groups it made, is killed.
// A session is the command's whole descendance but for what left it with setsid: a process joins
// a session only by being forked into it, and can leave it only for a session of its own. Its
// members keep its id when their parents die, so they are found by it wherever they were
// reparented; and no other session can take the id while one member is left.
//
// Used by the guard (guard.cpp) and by the process layer where the guard is gone; so written
// against the C library only.

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace platform::process::guard {

// A process as /proc shows it: its session, and when it started (clock ticks after boot), which
// tells it from a later process given the same id.
struct Seen {
  pid_t pid = 0;
  pid_t session = 0;
  unsigned long long start = 0;
  // Ended, its last thread too: a zombie that starts nothing any more.
  bool ended = false;
};

// `id` in decimal at `into` (room for 20 digits), not ended; how many digits. Written out here:
// the guard has no formatted output.
inline std::size_t write_decimal(char* into, unsigned long id) {
  char digits[20];
  std::size_t count = 0, length = 0;
  do digits[count++] = static_cast<char>('0' + id % 10);
  while ((id /= 10) > 0);
  while (count > 0) into[length++] = digits[--count];
  return length;
}

// What /proc (opened as `proc`) shows of `pid`; false when it is gone or cannot be read.
inline bool look_at(int proc, pid_t pid, Seen& out) {
  char name[32];
  std::memcpy(name + write_decimal(name, static_cast<unsigned long>(pid)), "/stat", 6);
  const int fd = ::openat(proc, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char line[1024];
  ssize_t n;
  while ((n = ::read(fd, line, sizeof line - 1)) < 0 && errno == EINTR) {
  }
  ::close(fd);
  if (n <= 0) return false;
  line[n] = '\0';
  // The name in parentheses may hold anything, a parenthesis too: the fields follow the last.
  const char* at = std::strrchr(line, ')');
  if (!at) return false;
  ++at;
  // After it: state, parent, group, session (4th), …, threads (18th), start time (20th).
  unsigned long long field[20] = {};
  char state = '?';
  for (int i = 0; i < 20; ++i) {
    while (*at == ' ') ++at;
    if (*at == '\0') return false;
    if (i == 0) {
      state = *at++;
      continue;
    }
    char* end = nullptr;
    field[i] = std::strtoull(at, &end, 10);
    if (end == at) return false;
    at = end;
  }
  out.pid = pid;
  out.session = static_cast<pid_t>(field[3]);
  out.start = field[19];
  // A leader that ended before its other threads shows as a zombie while they run.
  out.ended = (state == 'Z' || state == 'X') && field[17] <= 1;
  return true;
}

// Whether session `session` may still be the one a command started at `start` (clock ticks after
// boot) leads: no process holds the id, or the command itself does. A session outlives its
// leader, and its id is given to no other process while one member is left.
inline bool still_leads(pid_t session, unsigned long long start) {
  const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return false;
  Seen leader;
  const bool held = look_at(proc, session, leader);
  ::close(proc);
  return !held || leader.start == start;
}

inline int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
inline int signal_pidfd(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// Sends SIGKILL to every process of session `session`, looking again until a look finds none that
// was not signalled already: a member that forks meanwhile has its child found by the next look,
// and one with SIGKILL pending forks no more. Each is signalled through a process descriptor
// opened after it was seen and checked again through it, so a process that ended and left its id
// to another is never signalled. False when /proc cannot be read.
inline bool end_session(pid_t session) {
  if (session <= 1) return false;
  const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return false;
  Seen* done = nullptr;
  std::size_t count = 0, room = 0;
  bool read = true, more = true;
  // Bounded, so that nothing, not even a table that cannot grow, keeps it looking for good.
  for (int looks = 0; more && read && looks < 1000; ++looks) {
    more = false;
    const int listing = ::dup(proc);
    DIR* dir = listing < 0 ? nullptr : ::fdopendir(listing);
    if (!dir) {
      if (listing >= 0) ::close(listing);
      read = false;
      break;
    }
    ::rewinddir(dir);
    while (const dirent* entry = ::readdir(dir)) {
      char* end = nullptr;
      const long id = std::strtol(entry->d_name, &end, 10);
      if (id <= 0 || *end != '\0') continue;
      Seen seen;
      if (!look_at(proc, static_cast<pid_t>(id), seen) || seen.session != session) continue;
      bool signalled = false;
      for (std::size_t i = 0; i < count && !signalled; ++i)
        signalled = done[i].pid == seen.pid && done[i].start == seen.start;
      if (signalled) continue;
      const int pidfd = open_pidfd(seen.pid);
      if (pidfd < 0) continue;  // gone meanwhile
      Seen again;
      if (look_at(proc, seen.pid, again) && again.session == session && again.start == seen.start)
        signal_pidfd(pidfd, SIGKILL);
      ::close(pidfd);
      // What has ended starts nothing the next look could find.
      if (!seen.ended) more = true;
      if (count == room) {
        const std::size_t bigger = room ? room * 2 : 64;
        auto* grown = static_cast<Seen*>(std::realloc(done, bigger * sizeof(Seen)));
        if (!grown) continue;  // looked at again in the next look
        done = grown;
        room = bigger;
      }
      done[count++] = seen;
    }
    ::closedir(dir);
  }
  std::free(done);
  ::close(proc);
  return read;
}

}  // namespace platform::process::guard
