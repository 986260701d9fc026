#pragma once
// Another account's program on the person's local-workspace ports: the instance stand-in
// (tests/support/fake-instance-server) run as the account nobody (uid 65534, through setpriv),
// listening on 127.0.0.1 or [::1], answering the discovery request with loopback addresses, and
// with pages that report whether they could call a console command. Only root can start it.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/spawned.hpp"

namespace test_support {

class OtherAccountInstance {
 public:
  static constexpr const char* kAccount = "nobody";

  // `host`: "127.0.0.1" or "::1". `namespace_id`: what its discovery answer names as its session
  // namespace (anyone can read the person's from their running instance).
  OtherAccountInstance(const std::string& host, int api_port, int frontend_port, const std::string& namespace_id = "") {
    char pattern[] = "/tmp/orvane-other.XXXXXX";
    if (!::mkdtemp(pattern)) return;
    state_ = pattern;
    ::chmod(state_.c_str(), 0777);
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "FAKE_INSTANCE_PROBE=1"};
    pid_ = spawn_logged({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "python3",
                         std::string(ORVANE_TEST_SUPPORT) + "/fake-instance-server", state_.string(), "other",
                         std::to_string(api_port), std::to_string(frontend_port), namespace_id, host},
                        env, state_ / "log", LogStart::truncate, Group::own);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pid_ > 0 && !std::filesystem::exists(state_ / "other.ready")) {
      if (std::chrono::steady_clock::now() > deadline || ::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~OtherAccountInstance() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    if (!state_.empty()) std::filesystem::remove_all(state_, ec);
  }
  OtherAccountInstance(const OtherAccountInstance&) = delete;
  OtherAccountInstance& operator=(const OtherAccountInstance&) = delete;

  bool ok() const { return pid_ > 0; }
  // Why it did not start.
  std::string log() const {
    std::ifstream in(state_ / "log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // What it was asked for, as "PORT PATH" lines (the discovery requests among them).
  std::vector<std::string> served() const {
    std::vector<std::string> out;
    std::ifstream in(state_ / "other.requests");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Every request it was sent, whole: request line, headers and body.
  std::string received() const {
    std::ifstream in(state_ / "other.received");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Whether a page of it was loaded: any request but the discovery and health checks.
  bool page_loaded() const {
    for (const auto& line : served()) {
      const auto path = line.substr(line.find(' ') + 1);
      if (!path.starts_with("/api/public/endpoints") && !path.starts_with("/api/v1/health/ready")) return true;
    }
    return false;
  }

 private:
  std::filesystem::path state_;
  pid_t pid_ = -1;
};

}  // namespace test_support
