// A second launch with a widget link reaches the running instance's widget handler through the
// single-instance forwarding; a link given at the first launch is handled at set-up.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {
struct Child {
  pid_t pid = -1;
  int out = -1;
  std::string buffer;

  // Reads one line, waiting at most `seconds`; empty when none came.
  std::string line(double seconds = 30) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (true) {
      if (auto nl = buffer.find('\n'); nl != std::string::npos) {
        std::string l = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd p{out, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      char chunk[4096];
      ssize_t n = read(out, chunk, sizeof chunk);
      if (n <= 0) return {};
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Exit status, or -1 when it did not end within `seconds`.
  int wait(double seconds = 30) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0) close(out);
  }
};

Child launch(std::vector<std::string> args) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  Child c;
  c.pid = fork();
  if (c.pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(ORVANE_DEEP_LINK_CHILD));
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(ORVANE_DEEP_LINK_CHILD, argv.data());
    _exit(127);
  }
  close(fds[1]);
  c.out = fds[0];
  return c;
}

TEST(DeepLinks, ASecondLaunchsWidgetLinkOpensTheConsoleAtItsPath) {
  Child first = launch({});
  ASSERT_EQ(first.line(), "ready");
  Child second = launch({"orvane://widget/chat"});
  EXPECT_EQ(second.wait(), 0);
  EXPECT_EQ(first.line(), "open /chat");
  EXPECT_EQ(first.wait(), 0);
}

TEST(DeepLinks, AWidgetLinkOfTheFirstLaunchIsHandledAtSetUp) {
  Child first = launch({"orvane://widget/inbox"});
  EXPECT_EQ(first.line(), "open /inbox");  // during set-up, before it reports ready
  EXPECT_EQ(first.line(), "ready");
  EXPECT_EQ(first.wait(), 0);
}

}  // namespace
