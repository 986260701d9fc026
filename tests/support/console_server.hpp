#pragma once
// A loopback HTTP server standing in for the platform's server in GUI tests: it serves the
// console's dashboard and the public endpoints answer, and records every request path.
// The dashboard page asks for "/loaded" once its load event fired, so a test (or a benchmark)
// can tell when the page finished loading.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orvane_test {

class ConsoleServer {
 public:
  struct Hit {
    std::string path;
    std::chrono::steady_clock::time_point at;
  };

  ConsoleServer() = default;
  ~ConsoleServer();
  ConsoleServer(const ConsoleServer&) = delete;
  ConsoleServer& operator=(const ConsoleServer&) = delete;

  // Listens on 127.0.0.1 at `port` (0: any free port). False when the port cannot be bound.
  bool start(std::uint16_t port = 0);
  // Closes the listener: connections to the port are refused from now on.
  void stop();
  // Accepts and reads requests (they are recorded) but sends no answer until `answer_held`, as a
  // server that takes connections and never answers does.
  void hold_answers();
  // Answers the requests held so far and every later one as usual.
  void answer_held();

  std::uint16_t port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<Hit> hits() const;
  // Waits until a request for `path` (without the query) has arrived.
  bool wait_for(const std::string& path, std::chrono::milliseconds limit) const;
  // The time the first request for `path` arrived, if one did.
  bool first(const std::string& path, std::chrono::steady_clock::time_point& at) const;

 private:
  void serve();
  // The request's path, recorded; empty when no request came.
  std::string read_request(int fd);
  void answer(int fd, const std::string& path);

  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Hit> hits_;
  bool holding_ = false;                                 // serving thread, set through `wake_`
  std::vector<std::pair<int, std::string>> held_;        // serving thread only
};

}  // namespace orvane_test
