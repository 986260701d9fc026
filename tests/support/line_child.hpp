#pragma once
// A test's helper program run as a child process that reports in lines on its standard output
// ("ready", "open /chat", …): read a line, wait for the exit. Killed and reaped when dropped.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace test_support {

struct LineChildOptions {
  const char* cwd = nullptr;  // the child's working folder; the test's when unset
  const char* bus = nullptr;  // DBUS_SESSION_BUS_ADDRESS for the child; inherited when unset
};

class LineChild {
 public:
  // Starts `program` with `args`.
  LineChild(const char* program, std::vector<std::string> args, LineChildOptions options = {}) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      if (options.cwd && ::chdir(options.cwd) != 0) ::_exit(126);
      if (options.bus) ::setenv("DBUS_SESSION_BUS_ADDRESS", options.bus, 1);
      std::vector<char*> argv{const_cast<char*>(program)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(program, argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    out_ = fds[0];
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  }
  ~LineChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (pidfd_ >= 0) ::close(pidfd_);
  }
  LineChild(const LineChild&) = delete;
  LineChild& operator=(const LineChild&) = delete;

  pid_t pid() const { return pid_; }

  // Reads one line, waiting at most `seconds`; empty when none came.
  std::string line(double seconds = 30) {
    const auto deadline = deadline_in(seconds);
    while (true) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, left_ms(deadline)) <= 0) return {};
      char chunk[4096];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The exit status (a signal gives 128 + its number), or -1 when it did not end within `seconds`.
  int wait(double seconds = 30) {
    const auto deadline = deadline_in(seconds);
    // The process's pidfd becomes readable when it ends.
    pollfd p{pidfd_, POLLIN, 0};
    if (::poll(&p, 1, left_ms(deadline)) <= 0) return -1;
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  static std::chrono::steady_clock::time_point deadline_in(double seconds) {
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  }
  static int left_ms(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int pidfd_ = -1;
  std::string buffer_;
};

}  // namespace test_support
