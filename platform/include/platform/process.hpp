#pragma once
// Child processes with piped standard streams, read and written by tasks without blocking a thread.
//
// Every command runs as the only child of a small guard program of ours (mirevo-guard, built
// beside the application), which this process owns through a pidfd. The guard never reaps the
// command before its `Child` is dropped: waiting only observes the exit. So while a `Child` exists
// its process id, and for a session leader its group's and session's ids, cannot be reused by
// another process, and signalling them can never hit a stranger. Dropping a `Child` kills it (its
// whole session when it leads one, whatever process groups were made in it) and reaps it, in the
// background when it has not ended yet; so does the end of this process, however it ends (a
// SIGKILL too), whichever thread started the child, and the end of the guard itself.
//
// Light: declares its coroutines through platform/task.hpp; awaiting them needs platform/async.hpp.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"
#include "platform/task.hpp"

namespace platform::process {

using async::Task;

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

enum class Stdio { inherit, null, pipe };

// A prepared command: everything the child is started with. The child gets its three standard
// streams and the descriptors passed with `inherit`; every other descriptor is closed in it before
// its program runs, close-on-exec or not.
struct Command {
  // A path, or a bare name looked up in the child's PATH (the parent's when the command does not
  // set one).
  std::string program;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  // Start from an empty environment instead of this process's.
  bool clear_env = false;
  // Applied in order: a value sets the variable, nothing removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  Stdio in = Stdio::inherit;
  Stdio out = Stdio::inherit;
  Stdio err = Stdio::inherit;
  // When set, the child's standard output is this descriptor (a file it writes straight into)
  // and `out` is not used.
  Fd out_to;

  // Passes `fd` into the child under a number of 3 or more (a close-on-exec duplicate owned by the
  // command until it is started and dropped; no other child sees it). Gives that number.
  Result<int> inherit(Fd fd);
  std::vector<Fd> inherited;
  // Passes `fd` into the child as exactly descriptor `number` (3 or more), for programs that
  // expect their channel at a fixed number. A number also used by `inherit` fails the start.
  Status inherit_as(Fd fd, int number);
  std::vector<std::pair<Fd, int>> placed;

  Command& arg(std::string a) {
    args.push_back(std::move(a));
    return *this;
  }
  Command& set_env(std::string name, std::string value) {
    env.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  Command& remove_env(std::string name) {
    env.emplace_back(std::move(name), std::nullopt);
    return *this;
  }
};

// One end of a child's standard stream.
class Pipe {
 public:
  // Takes over a pipe end opened here (not a child's standard stream) for tasks to read or write.
  static Pipe adopt(Fd fd);
  Pipe(Pipe&&) noexcept;
  Pipe& operator=(Pipe&&) noexcept;
  ~Pipe();

  // Some bytes into `buffer`: their count, 0 at the end of the stream, or the system's error text.
  Task<Result<std::size_t>> read_some(std::span<char> buffer);
  // All of `bytes`, or the system's error text.
  Task<Status> write_all(std::string_view bytes);
  // Closes this end now (the child then sees the end of its input).
  void close();

 private:
  friend class Child;
  struct Impl;
  explicit Pipe(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct ExitStatus {
  std::optional<int> code;  // exited normally with this status
  int signal = 0;           // or ended by this signal
  bool success() const { return code && *code == 0; }
  // The status code, or -1 when a signal ended the process.
  int code_or_minus_one() const { return code ? *code : -1; }
};

enum class Group {
  none,  // stays in this process's group; dropping kills the child alone
  // Leads a new session, and with it a new process group (both ids = its pid), without a
  // controlling terminal; dropping kills the whole session, whatever groups were made in it. A
  // process that leaves it for a session of its own (setsid) is left running.
  own,
};

class Child {
 public:
  // Starts the command. The failure is the system's text ("No such file or directory").
  static Result<Child> start(Command command, Group group);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  int pid() const;
  // Each present once, when that stream was piped.
  std::optional<Pipe> take_stdin();
  std::optional<Pipe> take_stdout();
  std::optional<Pipe> take_stderr();

  // Sends SIGKILL at once without waiting: to the whole session for a session leader, else to
  // the child. The failure is the system's text.
  Status kill();
  // Waits until the process has ended; gives its status (the process is not reaped until the
  // `Child` is dropped). Cancellable.
  Task<Result<ExitStatus>> wait();
  // The status when the process has ended, nothing while it runs; never waits (nor reaps).
  Result<std::optional<ExitStatus>> try_wait();

 private:
  struct Impl;
  explicit Child(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Raises this process's soft limit of open files to its hard one, as the descriptors of many
// commands at once need. The commands started afterwards get the soft limit back: programs that
// wait on descriptors with select() cannot take numbers past it. Called once, before any thread.
void raise_open_file_limit();

// The folders of a PATH value in which a program is looked up, in order: its absolute entries.
// An empty or relative entry names a place below whatever the working folder is (an instance's
// folder, a folder granted to an agent), so it is skipped, never searched.
std::vector<std::string> search_path(std::string_view value);

// What a pipe carried, kept up to a limit.
struct Head {
  std::string bytes;   // the first bytes, at most the limit
  bool cut = false;    // more arrived and was read and dropped
  std::optional<std::string> error;  // a read failed (what was read before is kept)
};
// Reads `pipe` to its end in reads of `chunk` bytes, keeping the first `limit` bytes and draining
// the rest, so the child never blocks on a full pipe.
Task<Head> read_head(Pipe& pipe, std::size_t limit, std::size_t chunk = 8192);

// A short question to an outside program.
struct ProbeOutput {
  std::optional<std::string> out;  // nothing when the stream could not be read
  std::optional<std::string> err;
  ExitStatus status;
};
// Runs `command` as a plain child with standard input from the null device and both output
// streams piped; reads both to their ends at the same time, then waits for the exit. Nothing when
// it cannot start, when waiting fails, or when `limit` passes first (the child is then killed).
Task<std::optional<ProbeOutput>> probe(Command command,
                                       std::chrono::seconds limit = std::chrono::seconds(30));

}  // namespace platform::process
