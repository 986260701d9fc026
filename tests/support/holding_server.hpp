#pragma once
// A loopback HTTP server on threads of its own that answers GET / with a small page and any other
// request with the head of an endless event stream and its first event, then holds the connection
// until the client closes it: a local service in the middle of a long answer, or a page's fetch
// that never ends.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_listener.hpp"

namespace test_support {

class HoldingServer {
 public:
  HoldingServer() : listener_(listen_on_loopback()) {
    accepting_ = std::thread([this] { accept_all(); });
  }
  ~HoldingServer() {
    stop_ = true;
    accepting_.join();
    for (auto& t : connections_) t.join();
    ::close(listener_.fd);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(listener_.port) + path; }
  // Waits until `path` was asked for `times` times in all, or until the client closed that many of
  // the connections held for it.
  bool wait_held(const std::string& path, std::size_t times = 1,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return wait_for(held_, path, times, limit);
  }
  bool wait_released(const std::string& path, std::size_t times = 1,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return wait_for(released_, path, times, limit);
  }

 private:
  bool wait_for(const std::multiset<std::string>& seen, const std::string& path, std::size_t times,
                std::chrono::milliseconds limit) {
    std::unique_lock lock(m_);
    return changed_.wait_for(lock, limit, [&] { return seen.count(path) >= times; });
  }
  void note(std::multiset<std::string>& seen, const std::string& path) {
    std::lock_guard lock(m_);
    seen.insert(path);
    changed_.notify_all();
  }
  void accept_all() {
    while (!stop_) {
      pollfd p{listener_.fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) connections_.emplace_back([this, fd] { serve(fd); });
    }
  }
  // One request: its head, and as much body as it announces.
  std::string request_path(int fd) {
    std::string in;
    char buf[4096];
    std::size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return {};
      in.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t length = 0;
    for (const char* name : {"Content-Length: ", "content-length: "}) {
      if (auto at = in.find(name); at != std::string::npos) length = std::stoul(in.substr(at + std::strlen(name)));
    }
    for (std::size_t have = in.size() - end - 4; have < length;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return {};
      have += static_cast<std::size_t>(n);
    }
    const auto space = in.find(' ');
    return in.substr(space + 1, in.find(' ', space + 1) - space - 1);
  }
  void serve(int fd) {
    const std::string path = request_path(fd);
    if (path == "/") {
      const std::string page = "<!doctype html><title>Holding</title><p>page</p>";
      const std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
                              std::to_string(page.size()) + "\r\n\r\n" + page;
      (void)!::write(fd, out.data(), out.size());
      ::close(fd);
      return;
    }
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
        "Connection: close\r\n\r\ndata: {\"progress\":1}\n\n";
    (void)!::write(fd, head.data(), head.size());
    note(held_, path);
    // Held until the client goes (or the test ends).
    for (char c; !stop_;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      if (::read(fd, &c, 1) <= 0) {
        note(released_, path);
        break;
      }
    }
    ::close(fd);
  }

  LoopbackListener listener_;
  std::atomic<bool> stop_{false};
  std::thread accepting_;
  std::vector<std::thread> connections_;  // touched by the accepting thread alone until it is joined
  std::mutex m_;
  std::condition_variable changed_;
  std::multiset<std::string> held_, released_;
};

}  // namespace test_support
