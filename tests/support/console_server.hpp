#pragma once
// A loopback HTTP server standing in for the platform's server in GUI tests: it serves the
// console's dashboard and the public endpoints answer, and records every request. The dashboard
// page asks for "/loaded" once its load event fired, so a test (or a benchmark) can tell when the
// page finished loading.
//
// The sign-in side (`Dashboard::signs_in`): the dashboard starts a provider sign-in as soon as it
// has loaded (the page goes to "/api/v1/oauth/github/login"), and "/auth/callback", "/chat" and
// the provider paths answer with a plain page, so a test sees whether that navigation left the
// console and whether the console later came to "/auth/callback" or "/chat".

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orvane_test {

class ConsoleServer {
 public:
  enum class Dashboard { plain, signs_in };

  struct Hit {
    std::string path;    // without the query
    std::string target;  // as requested, with the query
    std::chrono::steady_clock::time_point at;
  };

  explicit ConsoleServer(Dashboard dashboard = Dashboard::plain) : dashboard_(dashboard) {}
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
  // Before `start`: every request is answered only once `delay` has passed since it came, as a
  // slow server answers.
  void delay_answers(std::chrono::milliseconds delay) { delay_ = delay; }
  // Before `start`: a request for a path asked for before is answered only once `delay` has
  // passed since it came, as a server that answers a first check at once and is slow with the
  // page itself.
  void delay_repeats(std::chrono::milliseconds delay) { repeat_delay_ = delay; }
  // Waits until the client has closed `count` connections whose requests were held or not yet
  // answered (it stopped waiting for the answer).
  bool wait_given_up(std::size_t count, std::chrono::milliseconds limit) const;
  std::size_t given_up() const;

  std::uint16_t port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<Hit> hits() const;
  // The requests for `path` so far.
  std::vector<Hit> hits_for(const std::string& path) const;
  // Waits until `count` requests for `path` (without the query) have arrived.
  bool wait_for(const std::string& path, std::chrono::milliseconds limit, std::size_t count = 1) const;
  // The time the first request for `path` arrived, if one did.
  bool first(const std::string& path, std::chrono::steady_clock::time_point& at) const;

 private:
  void serve();
  // The request's path, recorded; empty when no request came.
  std::string read_request(int fd);
  void answer(int fd, const std::string& path);

  Dashboard dashboard_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Hit> hits_;
  // A request read and not answered yet: held (no time) or due at a time.
  struct Waiting {
    int fd;
    std::string path;
    std::optional<std::chrono::steady_clock::time_point> due;
  };
  std::chrono::milliseconds delay_{0};
  std::chrono::milliseconds repeat_delay_{0};
  bool holding_ = false;                                 // serving thread, set through `wake_`
  std::vector<Waiting> waiting_;                         // serving thread only
  std::size_t given_up_ = 0;                             // under mutex_
};

}  // namespace orvane_test
