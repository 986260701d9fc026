// Real processes on a private session bus: a second launch hands its arguments to the first and
// exits 0; website data (localStorage of the app-local pages) survives a restart.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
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

Child launch(std::vector<std::string> args, const char* cwd = nullptr, const char* bus = nullptr) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  Child c;
  c.pid = fork();
  if (c.pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    if (cwd && chdir(cwd) != 0) _exit(126);
    if (bus) setenv("DBUS_SESSION_BUS_ADDRESS", bus, 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(PROBE_PATH));
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(PROBE_PATH, argv.data());
    _exit(127);
  }
  close(fds[1]);
  c.out = fds[0];
  return c;
}

TEST(SingleInstance, SecondLaunchForwardsItsArgumentsAndExitsZero) {
  Child first = launch({"instance", "app.mirevo.desktop.probe"});
  ASSERT_EQ(first.line(), "ready");

  const std::string link = "orvane://auth/callback?code=abc&desktop_nonce=n1";
  Child second = launch({"instance", "app.mirevo.desktop.probe", "--server", "https://x.test", link}, "/tmp");
  EXPECT_EQ(second.wait(), 0);
  EXPECT_EQ(second.line(1), "");  // the second launch opened nothing of its own

  // The launch's links reach the deep-link handler before the second-launch handler runs.
  EXPECT_EQ(first.line(), "links " + link);
  EXPECT_EQ(first.line(), "forwarded /tmp instance app.mirevo.desktop.probe --server https://x.test " + link);
  EXPECT_EQ(first.wait(), 0);
}

TEST(SingleInstance, DifferentIdentifiersRunSideBySide) {
  Child a = launch({"instance", "app.mirevo.desktop.probe-a"});
  ASSERT_EQ(a.line(), "ready");
  Child b = launch({"instance", "app.mirevo.desktop.probe-b"});
  EXPECT_EQ(b.line(), "ready");
}

TEST(SingleInstance, WithoutASessionBusTheApplicationStillRuns) {
  Child c = launch({"storage", "app.mirevo.desktop.nobus"}, nullptr, "unix:path=/nonexistent/bus");
  std::string out = c.line();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(nlohmann::json::parse(out)["count"], 1);
  EXPECT_EQ(c.wait(), 0);
}

TEST(WebsiteData, LocalStorageOfAppPagesSurvivesARestart) {
  for (int run = 1; run <= 2; ++run) {
    Child c = launch({"storage", "app.mirevo.desktop.storage"});
    std::string out = c.line();
    ASSERT_FALSE(out.empty()) << "run " << run;
    auto results = nlohmann::json::parse(out);
    EXPECT_EQ(results["count"], run);
    EXPECT_EQ(c.wait(), 0);
  }
  // The shared website-data folder is in the application's data directory.
  std::string dir = std::string(getenv("XDG_DATA_HOME")) + "/app.mirevo.desktop.storage/console-webview";
  EXPECT_EQ(access(dir.c_str(), F_OK), 0) << dir;
}

}  // namespace
