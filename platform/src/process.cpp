// Child processes started with posix_spawn through the process guard (guard/guard.cpp), which
// reaps a command only once its Child is dropped.

#include "platform/process.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "platform/async.hpp"
#include "platform/files.hpp"
#include "guard/protocol.hpp"
#include "guard/session.hpp"
#include "runtime_internal.hpp"

extern char** environ;

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace asio = boost::asio;

namespace platform::process {

using async::both;
using async::with_timeout;
namespace {

// How long dropping a child whose command has ended waits for its guard (milliseconds): no more
// than the scheduler's delay, on a loaded machine too; past it the guard is reaped off the thread.
constexpr int kGuardEnding = 1000;

// The soft limit of open files this process had before it raised its own: the commands' (0 while
// it was not raised).
std::atomic<rlim_t> g_commands_open_files{0};

std::string error_text(int error) { return files::os_error(error); }

std::string error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return files::os_error(ec.value());
  return ec.message();
}

[[noreturn]] void throw_aborted(const boost::system::error_code& ec) { throw boost::system::system_error(ec); }

using guard::open_pidfd;
using guard::signal_pidfd;

// Observes (WNOWAIT) or reaps the process behind `pidfd` without blocking; nothing while it runs.
std::optional<siginfo_t> poll_exit(int pidfd, bool reap, int& error) {
  for (;;) {
    siginfo_t info{};
    int flags = WEXITED | WNOHANG | (reap ? 0 : WNOWAIT);
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, flags) < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return std::nullopt;
    }
    error = 0;
    if (info.si_pid == 0) return std::nullopt;
    return info;
  }
}

ExitStatus status_of(const siginfo_t& info) {
  ExitStatus s;
  if (info.si_code == CLD_EXITED) {
    s.code = info.si_status;
  } else {
    s.signal = info.si_status;
  }
  return s;
}

bool executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program to exec: a name without a slash is looked up in PATH.
Result<std::string> resolve(const std::string& program, const std::optional<std::string>& path_var) {
  if (program.empty()) return fail(error_text(ENOENT));
  if (program.find('/') != std::string::npos) return program;
  for (const auto& dir : search_path(path_var ? *path_var : std::string_view("/usr/local/bin:/usr/bin:/bin"))) {
    std::string candidate = dir + "/" + program;
    if (executable_file(candidate)) return candidate;
  }
  return fail(error_text(ENOENT));
}

// The guard beside this program; in a test build also the build's own, for the tests that run
// from folders of their own.
const Result<std::string>& guard_program() {
  static const Result<std::string> found = []() -> Result<std::string> {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
      const auto beside = (self.parent_path() / guard::kProgramName).string();
      if (executable_file(beside)) return beside;
    }
#ifdef ORVANE_GUARD_BUILT
    if (executable_file(ORVANE_GUARD_BUILT)) return std::string(ORVANE_GUARD_BUILT);
#endif
    return fail("The process guard " + std::string(guard::kProgramName) +
                " is missing beside the application; install Mirevo again.");
  }();
  return found;
}

// Reads one whole record from the guard; nothing when the report ends first.
std::optional<guard::Record> read_record(int fd) {
  guard::Record record{};
  auto* bytes = reinterpret_cast<char*>(&record);
  std::size_t have = 0;
  while (have < sizeof record) {
    ssize_t n = ::read(fd, bytes + have, sizeof record - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    have += static_cast<std::size_t>(n);
  }
  return record;
}

std::optional<ExitStatus> ending_of(const guard::Record& record) {
  ExitStatus s;
  if (record.kind == guard::kExited) {
    s.code = record.value;
  } else if (record.kind == guard::kSignalled) {
    s.signal = record.value;
  } else {
    return std::nullopt;
  }
  return s;
}

}  // namespace

void raise_open_file_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  const rlim_t before = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) g_commands_open_files = before;
}

std::vector<std::string> search_path(std::string_view value) {
  std::vector<std::string> out;
  while (true) {
    const std::size_t colon = value.find(':');
    const std::string_view entry = value.substr(0, colon);
    if (entry.starts_with('/')) out.emplace_back(entry);
    if (colon == std::string_view::npos) return out;
    value.remove_prefix(colon + 1);
  }
}

// ---- Fd ---------------------------------------------------------------------------------------

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Result<int> Command::inherit(Fd fd) {
  int dup = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (dup < 0) return fail(error_text(errno));
  inherited.emplace_back(dup);
  return dup;
}

Status Command::inherit_as(Fd fd, int number) {
  if (number < 3 || !fd) return fail(error_text(EBADF));
  placed.emplace_back(std::move(fd), number);
  return ok();
}

// ---- Pipe -------------------------------------------------------------------------------------

struct Pipe::Impl {
  explicit Impl(int fd) : stream(runtime::detail::io(), fd) {}
  asio::posix::stream_descriptor stream;
};

Pipe::Pipe(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Pipe Pipe::adopt(Fd fd) { return Pipe(std::make_unique<Impl>(fd.release())); }
Pipe::Pipe(Pipe&&) noexcept = default;
Pipe& Pipe::operator=(Pipe&&) noexcept = default;
Pipe::~Pipe() = default;

Task<Result<std::size_t>> Pipe::read_some(std::span<char> buffer) {
  if (!impl_->stream.is_open()) co_return fail(error_text(EBADF));
  auto [ec, n] = co_await impl_->stream.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                        asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec == asio::error::operation_aborted) throw_aborted(ec);
  if (ec) co_return fail(error_text(ec));
  co_return n;
}

Task<Status> Pipe::write_all(std::string_view bytes) {
  if (!impl_->stream.is_open()) co_return fail(error_text(EBADF));
  auto [ec, n] = co_await asio::async_write(impl_->stream, asio::buffer(bytes.data(), bytes.size()),
                                            asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec == asio::error::operation_aborted) throw_aborted(ec);
  if (ec) co_return fail(error_text(ec));
  co_return ok();
}

void Pipe::close() {
  boost::system::error_code ignored;
  impl_->stream.close(ignored);
}

// ---- Child ------------------------------------------------------------------------------------

namespace {

// Kills the command's session from here. While its guard lives the session's id is the
// command's; once the guard is gone, the session is still the command's unless another process
// holds the id now (the command itself died with its guard).
void end_session(pid_t session, unsigned long long started, bool guard_alive) {
  if (session <= 0) return;
  if (!guard_alive && !guard::still_leads(session, started)) return;
  (void)::kill(-session, SIGKILL);  // its own group first, at once
  guard::end_session(session);
}

// Watches a guard's end while its Child lives. Nothing but its Child's drop ends a guard then,
// unless it is killed alone: what the command started is then this process's to end, at once.
struct GuardWatch {
  GuardWatch(int pidfd, pid_t session, unsigned long long started)
      : ended(runtime::detail::io(), pidfd), session(session), started(started) {}
  asio::posix::stream_descriptor ended;
  const pid_t session;
  const unsigned long long started;
  std::atomic<bool> dropped{false};  // from then on the Child's drop settles the guard's end
};

void watch(std::shared_ptr<GuardWatch> w) {
  GuardWatch& watched = *w;
  watched.ended.async_wait(asio::posix::descriptor_base::wait_read, [w = std::move(w)](const boost::system::error_code& ec) {
    if (!ec && !w->dropped) end_session(w->session, w->started, false);
    boost::system::error_code ignored;
    w->ended.close(ignored);
  });
}

}  // namespace

struct Child::Impl {
  Impl(pid_t command, int guard_pidfd, int report_fd, Fd control_end)
      : pid(command),
        guard_fd(runtime::detail::io(), guard_pidfd),
        report(runtime::detail::io(), report_fd),
        control(std::move(control_end)) {}
  ~Impl();

  // The command leads a session of its own: known by when it started, and its guard watched.
  void lead_session();
  // This side's ends of the piped streams.
  void take_streams(Fd (&ends)[3]) {
    auto make_pipe = [](Fd& fd) -> std::optional<Pipe> {
      if (!fd) return std::nullopt;
      return Pipe(std::make_unique<Pipe::Impl>(fd.release()));
    };
    in = make_pipe(ends[0]);
    out = make_pipe(ends[1]);
    err = make_pipe(ends[2]);
  }
  // SIGKILL to the command, or its whole session when it leads one, from here.
  void signal_now();
  bool guard_alive() {
    pollfd ended{guard_fd.native_handle(), POLLIN, 0};
    return ::poll(&ended, 1, 0) == 0;
  }

  // A record of the report: how the command ended, once it has.
  void take(std::size_t n) {
    have += n;
    if (have < sizeof record) return;
    exited = ending_of(record);
    have = 0;
    if (!exited) close_report();
  }
  void close_report() {
    boost::system::error_code ignored;
    report.close(ignored);
  }
  // Takes what the report holds by now, without waiting; the errno of a failed poll, or 0.
  int read_report() {
    while (!exited && report.is_open()) {
      pollfd p{report.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 0) < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      if (p.revents == 0) return 0;
      auto* bytes = reinterpret_cast<char*>(&record);
      ssize_t n = ::read(report.native_handle(), bytes + have, sizeof record - have);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        close_report();
      } else {
        take(static_cast<std::size_t>(n));
      }
    }
    return 0;
  }

  pid_t pid;  // the command's
  pid_t session = 0;  // the command's own session (its id), when it leads one
  unsigned long long started = 0;  // when the command started, as /proc tells
  std::shared_ptr<GuardWatch> watched;
  asio::posix::stream_descriptor guard_fd;  // the guard's pidfd
  asio::posix::stream_descriptor report;
  Fd control;
  guard::Record record{};
  std::size_t have = 0;
  std::optional<ExitStatus> exited;
  std::optional<Pipe> in, out, err;
};

void Child::Impl::lead_session() {
  session = pid;
  // Its start tells the command from a later process given its id, once the guard is gone.
  if (const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC); proc >= 0) {
    guard::Seen seen;
    if (guard::look_at(proc, pid, seen)) started = seen.start;
    ::close(proc);
  }
  if (int ended = ::fcntl(guard_fd.native_handle(), F_DUPFD_CLOEXEC, 3); ended >= 0) {
    watched = std::make_shared<GuardWatch>(ended, session, started);
    watch(watched);
  }
}

void Child::Impl::signal_now() {
  // While the guard lives the command is not reaped, so its ids are still its own.
  const bool alive = guard_alive();
  if (session > 0) {
    end_session(session, started, alive);
  } else if (alive) {
    (void)::kill(pid, SIGKILL);
  }
}

Child::Impl::~Impl() {
  if (watched) watched->dropped = true;
  // The end of the control socket: the guard kills what it guards, reaps the command and ends.
  // The signal goes at once too, as it would to a child of our own, not when the guard runs: to
  // the command's group, or where the guard is gone, to its whole session.
  const bool alive = guard_alive();
  if (session > 0 && alive) {
    (void)::kill(-session, SIGKILL);
  } else if (session > 0) {
    end_session(session, started, false);
  } else if (alive) {
    (void)::kill(pid, SIGKILL);
  }
  control = Fd();
  int fd = guard_fd.release();
  // A command that has ended is gone once the child is dropped, as a child of our own would be:
  // all the guard has left to do is a kill, the reaping of a zombie and its own end.
  (void)read_report();
  if (exited) {
    pollfd ended{fd, POLLIN, 0};
    while (::poll(&ended, 1, kGuardEnding) < 0 && errno == EINTR) {
    }
  }
  // A guard that did not end by itself (killed, here or elsewhere) may have left the session.
  auto settle = [session = session, started = started](const siginfo_t& info) {
    if (info.si_code != CLD_EXITED) end_session(session, started, false);
  };
  int error = 0;
  if (auto info = poll_exit(fd, true, error); info || error != 0) {
    if (info) settle(*info);
    ::close(fd);
    return;
  }
  // Reaped off this thread. Waiting may have left the descriptor non-blocking, and then waitid
  // would answer EAGAIN at once and leave a zombie. A guard that does not end in time (its command
  // stuck in the kernel) is killed; the command then dies with it.
  runtime::post_blocking([fd, settle] {
    if (int flags = ::fcntl(fd, F_GETFL); flags >= 0 && (flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    pollfd ended{fd, POLLIN, 0};
    while (::poll(&ended, 1, 5000) < 0 && errno == EINTR) {
    }
    if (ended.revents == 0) signal_pidfd(fd, SIGKILL);
    siginfo_t info{};
    int rc;
    while ((rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd), &info, WEXITED)) < 0 &&
           errno == EINTR) {
    }
    if (rc == 0) settle(info);
    ::close(fd);
  });
}

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

namespace {

// The descriptors a child gets, each under its number: the standard streams, those it keeps under
// their own numbers, and those placed at fixed numbers. Every other descriptor open here (this
// process's own, or left open by what started it), close-on-exec or not, is closed in it.
class Descriptors {
 public:
  // `source`, open here until the spawn, as descriptor `number` in the child.
  Status place(int source, int number) { return give({number, How::place, source}); }
  // `fd` under its own number.
  Status keep(int fd) { return give({fd, How::keep, 0}); }
  // The null device, opened in the child as `number` with `flags`.
  Status null_device(int number, int flags) { return give({number, How::null, flags}); }
  // The lowest number of 3 or more that no descriptor has yet.
  int free_number() const {
    int n = 3;
    while (given(n)) ++n;
    return n;
  }
  // The spawn's actions that give the child these and close the rest.
  Status apply(posix_spawn_file_actions_t& actions) {
    int highest = 2;
    for (const auto& g : given_) highest = std::max(highest, g.number);
    for (const auto& g : given_) {
      switch (g.how) {
        case How::place: {
          // First moved here above every number given, so that placing one can never overwrite
          // the source of another.
          int moved = ::fcntl(g.value, F_DUPFD_CLOEXEC, highest + 1);
          // Past the limit of open files, the number asked for is refused as invalid.
          if (moved < 0) return fail(error_text(errno == EINVAL ? EMFILE : errno));
          moved_.emplace_back(moved);
          posix_spawn_file_actions_adddup2(&actions, moved, g.number);
          break;
        }
        case How::keep:
          // dup2 onto itself clears close-on-exec in the child only.
          posix_spawn_file_actions_adddup2(&actions, g.number, g.number);
          break;
        case How::null:
          posix_spawn_file_actions_addopen(&actions, g.number, "/dev/null", g.value, 0);
          break;
      }
    }
    std::vector<int> numbers;
    for (const auto& g : given_) numbers.push_back(g.number);
    std::sort(numbers.begin(), numbers.end());
    int next = 3;
    for (int fd : numbers) {
      for (; next < fd; ++next) posix_spawn_file_actions_addclose(&actions, next);
      next = std::max(next, fd + 1);
    }
    posix_spawn_file_actions_addclosefrom_np(&actions, next);
    return ok();
  }
  // Once spawned: the moved sources close here, so that only the child holds what they are.
  void spawned() { moved_.clear(); }

 private:
  enum class How { place, keep, null };
  struct Given {
    int number;
    How how;
    int value;  // the source placed, or the null device's open flags
  };
  bool given(int number) const {
    return std::any_of(given_.begin(), given_.end(), [number](const Given& g) { return g.number == number; });
  }
  Status give(Given g) {
    if (g.number < 0 || given(g.number)) return fail(error_text(EBADF));
    given_.push_back(g);
    return ok();
  }
  std::vector<Given> given_;
  std::vector<Fd> moved_;
};

// A start under way: what the child is given, and what stays here.
struct Start {
  Descriptors given;
  // Open here only until the spawn: the child's ends of its pipes and of the guard's channels.
  std::vector<Fd> child_ends;
  Fd parent_ends[3];
  // The guard's channels (protocol.hpp): this side's ends, and their numbers in the guard.
  Fd control, report;
  int control_number = -1, report_number = -1;
};

// A NUL byte would cut a word short, or split it in two on its way to the guard.
Status whole_words(const Command& command) {
  auto nul = [](const std::string& word) { return word.find('\0') != std::string::npos; };
  if (nul(command.program) || std::any_of(command.args.begin(), command.args.end(), nul)) return fail(error_text(EINVAL));
  return ok();
}

std::vector<std::string> environment_of(const Command& command) {
  std::vector<std::string> env;
  if (!command.clear_env) {
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  }
  for (auto& [name, value] : command.env) {
    std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(prefix); });
    if (value) env.push_back(prefix + *value);
  }
  return env;
}

std::optional<std::string> path_in(const std::vector<std::string>& env) {
  std::optional<std::string> path;
  for (const auto& entry : env) {
    if (entry.starts_with("PATH=")) path = entry.substr(5);
  }
  return path;
}

// The three standard streams: inherited, the null device, a pipe to this side, or for the output
// a file of the caller's.
Status standard_streams(const Command& command, Start& start) {
  const Stdio modes[3] = {command.in, command.out, command.err};
  for (int target = 0; target < 3; ++target) {
    if (target == 1 && command.out_to) {
      ORVANE_CHECK(start.given.place(command.out_to.get(), 1));
      continue;
    }
    switch (modes[target]) {
      case Stdio::inherit:
        break;
      case Stdio::null: {
        ORVANE_CHECK(start.given.null_device(target, target == 0 ? O_RDONLY : O_WRONLY));
        break;
      }
      case Stdio::pipe: {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) < 0) return fail(error_text(errno));
        Fd read_end(p[0]), write_end(p[1]);
        start.child_ends.push_back(std::move(target == 0 ? read_end : write_end));
        start.parent_ends[target] = std::move(target == 0 ? write_end : read_end);
        ORVANE_CHECK(start.given.place(start.child_ends.back().get(), target));
        break;
      }
    }
  }
  return ok();
}

// The descriptors the caller passes: under their own numbers, then at the numbers it asked for.
Status passed_descriptors(const Command& command, Start& start) {
  for (const auto& fd : command.inherited) {
    ORVANE_CHECK(start.given.keep(fd.get()));
  }
  for (const auto& [fd, number] : command.placed) {
    ORVANE_CHECK(start.given.place(fd.get(), number));
  }
  return ok();
}

// The guard's own two, at the lowest numbers the command leaves free: its end of the control
// socket, and the report it writes to this process. It closes them before the command runs.
Status guard_channels(Start& start) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0) return fail(error_text(errno));
  start.control = Fd(pair[0]);
  start.child_ends.emplace_back(pair[1]);
  start.control_number = start.given.free_number();
  ORVANE_CHECK(start.given.place(pair[1], start.control_number));
  int report[2];
  if (::pipe2(report, O_CLOEXEC) < 0) return fail(error_text(errno));
  start.report = Fd(report[0]);
  start.child_ends.emplace_back(report[1]);
  start.report_number = start.given.free_number();
  return start.given.place(report[1], start.report_number);
}

// The guard, spawned in this process's group with the command's folder, environment and
// descriptors, every signal at its default and none blocked. Its process id.
Result<pid_t> spawn_guard(const std::string& guard_path, const Command& command, Group group, Start& start,
                          const std::vector<std::string>& env) {
  struct Parts {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    Parts() {
      posix_spawn_file_actions_init(&actions);
      posix_spawnattr_init(&attr);
    }
    ~Parts() {
      posix_spawn_file_actions_destroy(&actions);
      posix_spawnattr_destroy(&attr);
    }
  } parts;
  ORVANE_CHECK(start.given.apply(parts.actions));
  if (command.cwd) posix_spawn_file_actions_addchdir_np(&parts.actions, command.cwd->c_str());
  sigset_t mask;
  sigemptyset(&mask);
  posix_spawnattr_setsigmask(&parts.attr, &mask);
  sigset_t defaults;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  posix_spawnattr_setsigdefault(&parts.attr, &defaults);
  posix_spawnattr_setflags(&parts.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> args = {guard_path, std::to_string(start.control_number), std::to_string(start.report_number),
                                   group == Group::none ? "alone" : "session",
                                   std::to_string(g_commands_open_files.load())};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, guard_path.c_str(), &parts.actions, &parts.attr, argv.data(), envp.data());
  start.child_ends.clear();
  start.given.spawned();
  if (rc != 0) return fail(error_text(rc));
  return pid;
}

// The command on the control socket: the program to run, then the command's own first argument
// and the rest.
Status send_command(int control, const std::string& program, const Command& command) {
  std::string words = program + '\0' + command.program + '\0';
  for (const auto& a : command.args) words += a + '\0';
  if (words.size() > guard::kLongestCommand) return fail(error_text(E2BIG));
  const auto size = static_cast<std::uint32_t>(words.size());
  words.insert(0, reinterpret_cast<const char*>(&size), sizeof size);
  for (std::size_t sent = 0; sent < words.size();) {
    ssize_t n = ::send(control, words.data() + sent, words.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(error_text(errno));
    sent += static_cast<std::size_t>(n);
  }
  return ok();
}

// The guard answers once the command's exec went through or failed: the command's process id.
Result<pid_t> started_command(int report) {
  auto started = read_record(report);
  if (!started || started->kind != guard::kStarted) return fail("The process guard ended before the command started.");
  if (started->value <= 0) return fail(error_text(-started->value));
  return static_cast<pid_t>(started->value);
}

// The command sent to the spawned guard (owned through `guard_pidfd`, when that could be opened)
// and its start read back: the command's process id. A failure ends the guard, and the command
// with it.
Result<pid_t> started_in_guard(pid_t guard_pid, const Fd& guard_pidfd, const Start& start, const std::string& program,
                               const Command& command) {
  auto started = [&]() -> Result<pid_t> {
    if (!guard_pidfd) return fail(error_text(errno));
    ORVANE_CHECK(send_command(start.control.get(), program, command));
    return started_command(start.report.get());
  }();
  if (!started) {
    ::kill(guard_pid, SIGKILL);
    while (::waitpid(guard_pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  return started;
}

}  // namespace

Result<Child> Child::start(Command command, Group group) {
  ORVANE_CHECK(whole_words(command));
  const auto env = environment_of(command);
  ORVANE_TRY(auto program, resolve(command.program, path_in(env)));
  const auto& guard_path = guard_program();
  if (!guard_path) return fail(guard_path.error());
  Start start;
  ORVANE_CHECK(standard_streams(command, start));
  ORVANE_CHECK(passed_descriptors(command, start));
  ORVANE_CHECK(guard_channels(start));
  ORVANE_TRY(const pid_t guard_pid, spawn_guard(*guard_path, command, group, start, env));
  Fd guard_pidfd(open_pidfd(guard_pid));
  ORVANE_TRY(const pid_t pid, started_in_guard(guard_pid, guard_pidfd, start, program, command));
  auto impl = std::make_unique<Impl>(pid, guard_pidfd.release(), start.report.release(), std::move(start.control));
  if (group == Group::own) impl->lead_session();
  impl->take_streams(start.parent_ends);
  return Child(std::move(impl));
}

int Child::pid() const { return impl_->pid; }

std::optional<Pipe> Child::take_stdin() { return std::exchange(impl_->in, std::nullopt); }
std::optional<Pipe> Child::take_stdout() { return std::exchange(impl_->out, std::nullopt); }
std::optional<Pipe> Child::take_stderr() { return std::exchange(impl_->err, std::nullopt); }

Status Child::kill() {
  // The guard sends the signal too (a byte already waiting asks the same), but only once it is
  // scheduled: a caller that goes on once the session is killed must not find it still running.
  impl_->signal_now();
  if (::send(impl_->control.get(), "k", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN)
    return fail(error_text(errno));
  return ok();
}

Task<Result<ExitStatus>> Child::wait() {
  Impl& impl = *impl_;
  while (!impl.exited) {
    // The guard tells how the command ended. A guard that ends without telling was killed, and its
    // own end is the answer.
    if (impl.report.is_open()) {
      auto* bytes = reinterpret_cast<char*>(&impl.record);
      auto [ec, n] = co_await impl.report.async_read_some(asio::buffer(bytes + impl.have, sizeof impl.record - impl.have),
                                                          asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) throw_aborted(ec);
      if (ec) {
        impl.close_report();
      } else {
        impl.take(n);
      }
      continue;
    }
    int error = 0;
    if (auto info = poll_exit(impl.guard_fd.native_handle(), false, error)) {
      impl.exited = status_of(*info);
      break;
    }
    if (error != 0) co_return fail(error_text(error));
    // A pidfd becomes readable when its process ends.
    auto [ec] = co_await impl.guard_fd.async_wait(asio::posix::descriptor_base::wait_read,
                                               asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw_aborted(ec);
    if (ec) co_return fail(error_text(ec));
  }
  co_return *impl.exited;
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  Impl& impl = *impl_;
  if (int error = impl.read_report(); error != 0) return fail(error_text(error));
  if (impl.exited) return impl.exited;
  int error = 0;
  if (auto info = poll_exit(impl.guard_fd.native_handle(), false, error)) {
    impl.exited = status_of(*info);
    return impl.exited;
  }
  if (error != 0) return fail(error_text(error));
  return std::optional<ExitStatus>();
}

// ---- reading ----------------------------------------------------------------------------------

Task<Head> read_head(Pipe& pipe, std::size_t limit, std::size_t chunk) {
  Head head;
  std::vector<char> buffer(chunk == 0 ? 8192 : chunk);
  for (;;) {
    auto n = co_await pipe.read_some(std::span<char>(buffer));
    if (!n) {
      head.error = std::move(n).error();
      break;
    }
    if (*n == 0) break;
    std::size_t room = limit - head.bytes.size();
    std::size_t keep = std::min(room, *n);
    head.bytes.append(buffer.data(), keep);
    if (keep < *n) head.cut = true;
  }
  co_return head;
}

namespace {

Task<void> read_text(Pipe& pipe, std::optional<std::string>& into) {
  std::string all;
  std::vector<char> buffer(8192);
  for (;;) {
    auto n = co_await pipe.read_some(std::span<char>(buffer));
    if (!n) {
      into.reset();
      co_return;
    }
    if (*n == 0) break;
    all.append(buffer.data(), *n);
  }
  into = std::move(all);
}

Task<void> probe_body(Child& child, Pipe& out, Pipe& err, ProbeOutput& result, bool& wait_failed) {
  auto reading = both(read_text(out, result.out), read_text(err, result.err));
  co_await std::move(reading);
  auto status = co_await child.wait();
  if (status) {
    result.status = *status;
  } else {
    wait_failed = true;
  }
}

}  // namespace

Task<std::optional<ProbeOutput>> probe(Command command, std::chrono::seconds limit) {
  command.in = Stdio::null;
  command.out = Stdio::pipe;
  command.err = Stdio::pipe;
  auto child = Child::start(std::move(command), Group::none);
  if (!child) co_return std::nullopt;
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  ProbeOutput result;
  bool wait_failed = false;
  auto body = probe_body(*child, *out, *err, result, wait_failed);
  bool in_time = co_await with_timeout(limit, std::move(body));
  // Past the limit the child is killed as it is dropped here.
  if (!in_time || wait_failed) co_return std::nullopt;
  co_return result;
}

}  // namespace platform::process
