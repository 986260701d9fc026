#pragma once
// The loopback download server (dist_server.py) as a child process of a test or benchmark.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/http.hpp"

namespace test_support {

class DistServer {
 public:
  // Serves the variants below `root` (see dist_server.py).
  explicit DistServer(const std::filesystem::path& root) {
    const std::string script = std::string(ORVANE_TEST_SUPPORT) + "/dist_server.py";
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // The server goes with a test that dies without its destructors.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      ::execlp("python3", "python3", script.c_str(), root.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    char line[32] = {};
    std::size_t n = 0;
    while (n < sizeof line - 1 && ::read(out[0], line + n, 1) == 1 && line[n] != '\n') ++n;
    ::close(out[0]);
    port_ = std::atoi(line);
  }
  ~DistServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  DistServer(const DistServer&) = delete;
  DistServer& operator=(const DistServer&) = delete;

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // How many downloads of `variant` were asked for.
  int count(const std::string& variant) const {
    platform::http::Request request;
    request.url = *platform::url::parse(base() + "/__count/" + variant);
    auto answer = platform::http::fetch_blocking(request);
    return answer ? std::atoi(answer->body.c_str()) : -1;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace test_support
