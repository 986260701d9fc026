#pragma once
// The loopback HTTP(S) fixture server (http_fixture_server.py) as a child process of a test.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace test_support {

// The fixture server as a child; its port read from its first line.
class Server {
 public:
  explicit Server(std::vector<std::string> extra = {}) {
    // Debian's own interpreter starts in a fraction of the time a version manager's shim takes.
    const char* python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    std::string command = std::string("exec ") + python + " " + ORVANE_TEST_SUPPORT + "/http_fixture_server.py";
    for (auto& e : extra) command += " '" + e + "'";
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::execl("/bin/sh", "sh", "-c", command.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    char line[32] = {};
    std::size_t n = 0;
    while (n < sizeof line - 1 && ::read(out[0], line + n, 1) == 1 && line[n] != '\n') ++n;
    ::close(out[0]);
    port_ = std::atoi(line);
  }
  ~Server() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace test_support
