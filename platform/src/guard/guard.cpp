// The process guard: every command the application starts runs as the child of one of these, so
// that it ends when the application ends, also when the application is killed and runs none of
// its own clean-up (protocol.hpp has what the two say to each other).
//
// When its control socket ends, the guard kills what it guards (the command's whole session when
// the command leads one, whatever process groups were made in it, else the command), reaps the
// command and ends. A process that left the command's session for one of its own is not the
// guard's to end. For a session it adopts what the command leaves behind (a child subreaper),
// reaps what of that ends, and so knows when nothing of the command is left to look for.
//
// Linked statically and written against the C library only: it starts at once, and what a
// command's environment tells the dynamic loader never reaches it.

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "protocol.hpp"
#include "session.hpp"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

extern char** environ;

namespace {

namespace guard = platform::process::guard;

enum class Mode { alone, session };

// Signals that end the guard as its control's end does: a session or a terminal ending, or
// whoever asks the guard itself to stop.
constexpr int kEnding[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

bool descriptor_number(const char* text, int& out) {
  if (!text || *text == '\0') return false;
  long value = 0;
  for (const char* c = text; *c; ++c) {
    if (*c < '0' || *c > '9') return false;
    value = value * 10 + (*c - '0');
    if (value > 1 << 20) return false;
  }
  if (value < 3) return false;
  out = static_cast<int>(value);
  return true;
}

bool mode_of(const char* text, Mode& out) {
  if (std::strcmp(text, "alone") == 0) {
    out = Mode::alone;
  } else if (std::strcmp(text, "session") == 0) {
    out = Mode::session;
  } else {
    return false;
  }
  return true;
}

void tell(int report, guard::Record record) {
  const char* bytes = reinterpret_cast<const char*>(&record);
  std::size_t left = sizeof record;
  while (left > 0) {
    ssize_t n = ::write(report, bytes, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the application is gone: nobody to tell
    bytes += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Reads exactly `size` bytes; false when the stream ends first.
bool read_all(int fd, void* into, std::size_t size) {
  auto* bytes = static_cast<char*>(into);
  while (size > 0) {
    ssize_t n = ::read(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The command as the application sends it: the program's path, then its arguments; null-ended.
char** read_command(int control) {
  std::uint32_t size = 0;
  if (!read_all(control, &size, sizeof size) || size == 0 || size > guard::kLongestCommand) return nullptr;
  auto* text = static_cast<char*>(std::malloc(size));
  if (!text || !read_all(control, text, size) || text[size - 1] != '\0') return nullptr;
  std::size_t words = 0;
  for (std::uint32_t i = 0; i < size; ++i) words += text[i] == '\0';
  if (words < 2) return nullptr;
  auto** out = static_cast<char**>(std::calloc(words + 1, sizeof(char*)));
  if (!out) return nullptr;
  char* word = text;
  for (std::size_t i = 0; i < words; ++i) {
    out[i] = word;
    word += std::strlen(word) + 1;
  }
  return out;
}

// Closes every descriptor of 3 or more but the two given.
void close_all_but(int a, int b) {
  int low = a < b ? a : b, high = a < b ? b : a;
  if (low > 3) ::close_range(3, static_cast<unsigned>(low - 1), 0);
  if (high > low + 1) ::close_range(static_cast<unsigned>(low + 1), static_cast<unsigned>(high - 1), 0);
  ::close_range(static_cast<unsigned>(high + 1), ~0U, 0);
}

// Calls `each` with every child of this process (of its single thread) that /proc lists; false
// where /proc lists none.
template <class F>
bool each_child(pid_t self, F each) {
  char path[64] = "/proc/self/task/";
  const std::size_t at = std::strlen(path);
  std::memcpy(path + at + guard::write_decimal(path + at, static_cast<unsigned long>(self)), "/children", 10);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[512];
  long pid = -1;
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] >= '0' && buffer[i] <= '9') {
        pid = (pid < 0 ? 0 : pid * 10) + (buffer[i] - '0');
      } else if (pid >= 0) {
        each(static_cast<pid_t>(pid));
        pid = -1;
      }
    }
  }
  if (pid >= 0) each(static_cast<pid_t>(pid));
  ::close(fd);
  return true;
}

// A count in decimal, 0 included.
bool count_of(const char* text, rlim_t& out) {
  if (!text || *text == '\0') return false;
  out = 0;
  for (const char* c = text; *c; ++c) {
    if (*c < '0' || *c > '9' || out > (RLIM_INFINITY - 9) / 10) return false;
    out = out * 10 + static_cast<rlim_t>(*c - '0');
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int control = -1, report = -1;
  Mode mode = Mode::alone;
  rlim_t open_files = 0;
  if (argc != 5 || !descriptor_number(argv[1], control) || !descriptor_number(argv[2], report) || control == report ||
      !mode_of(argv[3], mode) || !count_of(argv[4], open_files))
    return 127;
  // Neither reaches the command.
  ::fcntl(control, F_SETFD, FD_CLOEXEC);
  ::fcntl(report, F_SETFD, FD_CLOEXEC);
  char** command = read_command(control);
  if (!command) {
    tell(report, {guard::kStarted, -EINVAL});
    return 127;
  }

  // Held back for the signal descriptor, so that none is lost before it exists; a report to an
  // application that is gone fails instead of ending the guard.
  sigset_t watched_signals, before;
  sigemptyset(&watched_signals);
  for (int sig : kEnding) sigaddset(&watched_signals, sig);
  sigaddset(&watched_signals, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &watched_signals, &before);
  ::signal(SIGPIPE, SIG_IGN);
  const pid_t self = ::getpid();
  // What the command leaves when it ends comes to the guard rather than to init, where the guard
  // can list its own children: so that the guard can tell when nothing of it is left.
  const bool adopts = mode == Mode::session && each_child(self, [](pid_t) {}) && ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;

  int failed[2];
  if (::pipe2(failed, O_CLOEXEC) != 0) {
    tell(report, {guard::kStarted, -errno});
    return 127;
  }
  const pid_t child = ::fork();
  if (child < 0) {
    tell(report, {guard::kStarted, -errno});
    return 127;
  }
  if (child == 0) {
    // The guard has a single thread, so this fires exactly when the guard ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != self) ::_exit(127);
    if (mode == Mode::session) ::setsid();
    // The soft limit of open files the application had before it raised its own: programs that
    // wait on descriptors with select() cannot take numbers past it.
    if (struct rlimit limit {}; open_files > 0 && ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && open_files < limit.rlim_cur) {
      limit.rlim_cur = open_files;
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    ::signal(SIGPIPE, SIG_DFL);
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    ::execve(command[0], command + 1, environ);
    int error = errno;
    (void)!::write(failed[1], &error, sizeof error);
    ::_exit(127);
  }
  ::close(failed[1]);
  int error = 0;
  ssize_t n;
  while ((n = ::read(failed[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  ::close(failed[0]);
  if (n != sizeof error) error = 0;
  int pidfd = -1;
  if (error == 0) {
    // The command's streams and descriptors are the command's: the application sees the end of
    // an output stream when the command and what it started close it, not when the guard does.
    if (int null = ::open("/dev/null", O_RDWR | O_CLOEXEC); null >= 0) {
      for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
      ::close(null);
    }
    close_all_but(control, report);
    pidfd = guard::open_pidfd(child);
    if (pidfd < 0) {
      error = errno;
      ::kill(child, SIGKILL);
    }
  }
  tell(report, {guard::kStarted, error == 0 ? child : -error});
  if (error != 0) {
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return 127;
  }
  const int signals = ::signalfd(-1, &watched_signals, SFD_CLOEXEC | SFD_NONBLOCK);

  // Whatever the guard adopted that has ended, reaped; the command is not.
  auto reap_adopted = [&] {
    each_child(self, [&](pid_t pid) {
      siginfo_t info{};
      if (pid != child) ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
    });
  };
  bool ended = false;
  // Nothing of the command is left when it has ended and the guard adopted nothing that still
  // runs: everything it started either runs under something it started that still runs, or
  // came to the guard when its parent ended.
  auto nothing_left = [&] {
    if (!adopts || !ended) return false;
    reap_adopted();
    bool others = false;
    const bool listed_children = each_child(self, [&](pid_t pid) { others = others || pid != child; });
    return listed_children && !others;
  };
  // The command is not reaped before the end, so its id (and its session's) is still its own here.
  auto kill_guarded = [&] {
    if (mode == Mode::alone) {
      guard::signal_pidfd(pidfd, SIGKILL);
    } else if (!nothing_left()) {
      // Its own group at once, then whatever else is in its session.
      ::kill(-child, SIGKILL);
      guard::end_session(child);
    }
  };
  for (;;) {
    pollfd watched[3] = {{control, POLLIN, 0}, {ended ? -1 : pidfd, POLLIN, 0}, {signals, POLLIN, 0}};
    if (::poll(watched, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;  // nothing can be watched any more: end as if asked
    }
    if (watched[1].revents != 0) {
      // Observed, not reaped.
      siginfo_t info{};
      if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | WNOWAIT) == 0) {
        ended = true;
        tell(report, {info.si_code == CLD_EXITED ? guard::kExited : guard::kSignalled, info.si_status});
      }
    }
    if (watched[2].revents != 0) {
      bool asked_to_end = false;
      signalfd_siginfo got{};
      while (::read(signals, &got, sizeof got) == sizeof got) asked_to_end = asked_to_end || got.ssi_signo != SIGCHLD;
      if (adopts) reap_adopted();
      if (asked_to_end) break;
    }
    if (watched[0].revents != 0) {
      char asked[64];
      ssize_t got = ::read(control, asked, sizeof asked);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) break;  // the application dropped the child, or is gone
      kill_guarded();
    }
  }
  // A command that ended meanwhile, unseen yet.
  if (siginfo_t info{}; !ended && ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info,
                                           WEXITED | WNOWAIT | WNOHANG) == 0 && info.si_pid != 0)
    ended = true;
  kill_guarded();
  siginfo_t info{};
  while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED) < 0 && errno == EINTR) {
  }
  return 0;
}
