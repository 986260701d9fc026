#pragma once
// A loopback stand-in for the server's sign-in side in GUI tests: its dashboard starts a
// provider sign-in as soon as it has loaded (the page goes to "/api/v1/oauth/github/login"),
// and every request target is recorded, so a test sees whether that navigation left the
// console and whether the console later came to "/auth/callback" or "/chat".

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvane_test {

class SignInServer {
 public:
  struct Hit {
    std::string path;    // without the query
    std::string target;  // as requested, with the query
  };

  SignInServer() = default;
  ~SignInServer();
  SignInServer(const SignInServer&) = delete;
  SignInServer& operator=(const SignInServer&) = delete;

  // Listens on 127.0.0.1 at any free port. False when no socket could be bound.
  bool start();
  void stop();

  std::uint16_t port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<Hit> hits() const;
  // The requests for `path` so far.
  std::vector<Hit> hits_for(const std::string& path) const;
  // Waits until `count` requests for `path` (without the query) have arrived.
  bool wait_for(const std::string& path, std::chrono::milliseconds limit, std::size_t count = 1) const;

 private:
  void serve();
  void answer(int fd);

  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Hit> hits_;
};

}  // namespace orvane_test
