// Child processes started with posix_spawn through the process guard (guard/guard.cpp), which
// reaps a command only once its Child is dropped.

#include "platform/process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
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

std::string error_text(int error) { return files::os_error(error); }

std::string error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return files::os_error(ec.value());
  return ec.message();
}

[[noreturn]] void throw_aborted(const boost::system::error_code& ec) { throw boost::system::system_error(ec); }

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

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

struct SpawnParts {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnParts() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnParts() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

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

struct Child::Impl {
  Impl(pid_t command, int guard_pidfd, int report_fd, Fd control_end)
      : pid(command),
        guard_fd(runtime::detail::io(), guard_pidfd),
        report(runtime::detail::io(), report_fd),
        control(std::move(control_end)) {}
  ~Impl();

  // SIGKILL to the command, or its whole group when it leads one, from here.
  void signal_now();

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
  bool leads_group = false;
  asio::posix::stream_descriptor guard_fd;  // the guard's pidfd
  asio::posix::stream_descriptor report;
  Fd control;
  guard::Record record{};
  std::size_t have = 0;
  std::optional<ExitStatus> exited;
  std::optional<Pipe> in, out, err;
};

void Child::Impl::signal_now() {
  // While the guard lives the command is not reaped, so its ids are still its own.
  pollfd guard_ended{guard_fd.native_handle(), POLLIN, 0};
  if (::poll(&guard_ended, 1, 0) == 0) (void)::kill(leads_group ? -pid : pid, SIGKILL);
}

Child::Impl::~Impl() {
  // The end of the control socket: the guard kills what it guards, reaps the command and ends.
  // The signal goes at once too, as it would to a child of our own, not when the guard runs.
  signal_now();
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
  int error = 0;
  if (poll_exit(fd, true, error) || error != 0) {
    ::close(fd);
    return;
  }
  // Reaped off this thread. Waiting may have left the descriptor non-blocking, and then waitid
  // would answer EAGAIN at once and leave a zombie. A guard that does not end in time (its command
  // stuck in the kernel) is killed; the command then dies with it.
  runtime::post_blocking([fd] {
    if (int flags = ::fcntl(fd, F_GETFL); flags >= 0 && (flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    pollfd ended{fd, POLLIN, 0};
    while (::poll(&ended, 1, 5000) < 0 && errno == EINTR) {
    }
    if (ended.revents == 0) pidfd_send_signal(fd, SIGKILL);
    siginfo_t info{};
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd), &info, WEXITED) < 0 &&
           errno == EINTR) {
    }
    ::close(fd);
  });
}

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

Result<Child> Child::start(Command command, Group group) {
  // A NUL byte would cut a word short, or split it in two on its way to the guard.
  auto nul = [](const std::string& word) { return word.find('\0') != std::string::npos; };
  if (nul(command.program) || std::any_of(command.args.begin(), command.args.end(), nul)) return fail(error_text(EINVAL));
  // The child's environment.
  std::vector<std::string> env;
  if (!command.clear_env) {
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  }
  for (auto& [name, value] : command.env) {
    std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(prefix); });
    if (value) env.push_back(prefix + *value);
  }
  std::optional<std::string> path_var;
  for (const auto& entry : env) {
    if (entry.starts_with("PATH=")) path_var = entry.substr(5);
  }
  ORVANE_TRY(auto program, resolve(command.program, path_var));

  SpawnParts parts;
  std::vector<Fd> child_ends;
  Fd parent_ends[3];
  const Stdio modes[3] = {command.in, command.out, command.err};
  for (int target = 0; target < 3; ++target) {
    if (target == 1 && command.out_to) {
      posix_spawn_file_actions_adddup2(&parts.actions, command.out_to.get(), 1);
      continue;
    }
    switch (modes[target]) {
      case Stdio::inherit:
        break;
      case Stdio::null:
        posix_spawn_file_actions_addopen(&parts.actions, target, "/dev/null",
                                         target == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stdio::pipe: {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) < 0) return fail(error_text(errno));
        Fd read_end(p[0]), write_end(p[1]);
        if (target == 0) {
          child_ends.push_back(std::move(read_end));
          parent_ends[0] = std::move(write_end);
        } else {
          child_ends.push_back(std::move(write_end));
          parent_ends[target] = std::move(read_end);
        }
        posix_spawn_file_actions_adddup2(&parts.actions, child_ends.back().get(), target);
        break;
      }
    }
  }
  // dup2 onto itself clears close-on-exec in the child only.
  std::vector<int> kept;
  for (const auto& fd : command.inherited) {
    posix_spawn_file_actions_adddup2(&parts.actions, fd.get(), fd.get());
    kept.push_back(fd.get());
  }
  for (const auto& [fd, number] : command.placed) {
    const bool taken = std::find(kept.begin(), kept.end(), number) != kept.end();
    if (taken) return fail(error_text(EBADF));
    kept.push_back(number);
  }
  // The guard's own two, at the lowest numbers the command leaves free: its end of the control
  // socket, and the report it writes to this process. It closes them before the command runs.
  const auto& guard_path = guard_program();
  if (!guard_path) return fail(guard_path.error());
  int control_pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control_pair) < 0) return fail(error_text(errno));
  Fd control(control_pair[0]), control_guard(control_pair[1]);
  int report_pipe[2];
  if (::pipe2(report_pipe, O_CLOEXEC) < 0) return fail(error_text(errno));
  Fd report_in(report_pipe[0]), report_out(report_pipe[1]);
  auto free_number = [&kept] {
    int n = 3;
    while (std::find(kept.begin(), kept.end(), n) != kept.end()) ++n;
    kept.push_back(n);
    return n;
  };
  const int guard_control = free_number();
  const int guard_report = free_number();
  std::vector<std::pair<int, int>> moves;  // source here, number in the child
  for (const auto& [fd, number] : command.placed) moves.emplace_back(fd.get(), number);
  moves.emplace_back(control_guard.get(), guard_control);
  moves.emplace_back(report_out.get(), guard_report);
  // Descriptors at fixed numbers: first moved here above every such number, so that placing one
  // can never overwrite the source of another.
  std::vector<Fd> sources;
  const int highest = *std::max_element(kept.begin(), kept.end());
  for (const auto& [fd, number] : moves) {
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, highest + 1);
    if (moved < 0) return fail(error_text(errno));
    sources.emplace_back(moved);
    posix_spawn_file_actions_adddup2(&parts.actions, moved, number);
  }
  // Whatever else is open here without close-on-exec (this process's own, or left open by what
  // started it) is closed in the child: it gets its standard streams and the descriptors handed
  // to it on purpose, nothing more.
  std::sort(kept.begin(), kept.end());
  int next = 3;
  for (int fd : kept) {
    for (; next < fd; ++next) posix_spawn_file_actions_addclose(&parts.actions, next);
    next = fd + 1;
  }
  posix_spawn_file_actions_addclosefrom_np(&parts.actions, next);
  if (command.cwd) posix_spawn_file_actions_addchdir_np(&parts.actions, command.cwd->c_str());

  // The guard stays in this process's group; the command gets the group or session asked for.
  sigset_t mask;
  sigemptyset(&mask);
  posix_spawnattr_setsigmask(&parts.attr, &mask);
  sigset_t defaults;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  posix_spawnattr_setsigdefault(&parts.attr, &defaults);
  posix_spawnattr_setflags(&parts.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const char* mode = group == Group::none ? "alone" : command.new_session ? "session" : "group";

  std::vector<std::string> guard_args = {*guard_path, std::to_string(guard_control), std::to_string(guard_report),
                                         mode};
  std::vector<char*> argv;
  for (auto& a : guard_args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, guard_path->c_str(), &parts.actions, &parts.attr, argv.data(), envp.data());
  child_ends.clear();
  sources.clear();
  control_guard = Fd();
  report_out = Fd();
  if (rc != 0) return fail(error_text(rc));

  // Ends the guard (and the command with it) that will not become a Child.
  auto discard = [pid](std::string error) -> Result<Child> {
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(std::move(error));
  };
  Fd guard_pidfd(pidfd_open(pid));
  if (!guard_pidfd) return discard(error_text(errno));
  // The guard runs the program as its child, with the command's own first argument.
  std::string words = program + '\0' + command.program + '\0';
  for (const auto& a : command.args) words += a + '\0';
  if (words.size() > guard::kLongestCommand) return discard(error_text(E2BIG));
  const auto size = static_cast<std::uint32_t>(words.size());
  words.insert(0, reinterpret_cast<const char*>(&size), sizeof size);
  for (std::size_t sent = 0; sent < words.size();) {
    ssize_t n = ::send(control.get(), words.data() + sent, words.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return discard(error_text(errno));
    sent += static_cast<std::size_t>(n);
  }
  // The guard answers once the command's exec went through or failed.
  auto started = read_record(report_in.get());
  if (!started || started->kind != guard::kStarted) return discard("The process guard ended before the command started.");
  if (started->value <= 0) return discard(error_text(-started->value));

  auto impl = std::make_unique<Impl>(started->value, guard_pidfd.release(), report_in.release(), std::move(control));
  impl->leads_group = group == Group::own;
  auto make_pipe = [](Fd& fd) -> std::optional<Pipe> {
    if (!fd) return std::nullopt;
    return Pipe(std::make_unique<Pipe::Impl>(fd.release()));
  };
  impl->in = make_pipe(parent_ends[0]);
  impl->out = make_pipe(parent_ends[1]);
  impl->err = make_pipe(parent_ends[2]);
  return Child(std::move(impl));
}

int Child::pid() const { return impl_->pid; }

std::optional<Pipe> Child::take_stdin() { return std::exchange(impl_->in, std::nullopt); }
std::optional<Pipe> Child::take_stdout() { return std::exchange(impl_->out, std::nullopt); }
std::optional<Pipe> Child::take_stderr() { return std::exchange(impl_->err, std::nullopt); }

Status Child::kill() {
  // The guard sends the signal too (a byte already waiting asks the same), but only once it is
  // scheduled: a caller that goes on once the group is killed must not find it still running.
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
