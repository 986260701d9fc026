#pragma once
// A loopback HTTP server on a thread of its own that answers GET / with one HTML page and
// GET /download with a file to save (Connection: close), for a browser under test to load.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "support/loopback_listener.hpp"

namespace test_support {

class PlainPageServer {
 public:
  explicit PlainPageServer(std::string html) : html_(std::move(html)) {
    auto listener = listen_on_loopback();
    fd_ = listener.fd;
    port_ = listener.port;
    thread_ = std::thread([this] { serve(); });
  }
  ~PlainPageServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  PlainPageServer(const PlainPageServer&) = delete;
  PlainPageServer& operator=(const PlainPageServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // What /download holds: an attachment named kDownloadName, 4 MiB of the marker repeated.
  static constexpr const char* kDownloadName = "agent-download.bin";
  static constexpr const char* kDownloadMarker = "orvane-download-marker.";
  static std::string download_body() {
    std::string body;
    while (body.size() < 4 * 1024 * 1024) body += kDownloadMarker;
    return body;
  }
  // Waits until `count` answers to /download have ended (sent whole, or cut off by the browser).
  bool downloads_ended(int count, std::chrono::milliseconds limit) {
    std::unique_lock lock(m_);
    return ended_.wait_for(lock, limit, [&] { return downloads_ >= count; });
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 2000) <= 0) break;
        auto got = ::read(c, buffer, sizeof buffer);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
      }
      const bool page = request.rfind("GET / ", 0) == 0;
      const bool download = request.rfind("GET /download ", 0) == 0;
      std::string answer;
      if (download) {
        const std::string body = download_body();
        answer = std::string("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n") +
                 "Content-Disposition: attachment; filename=\"" + kDownloadName + "\"\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      } else {
        const std::string body = page ? html_ : "not here";
        answer = std::string(page ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
                 "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
                 "\r\nConnection: close\r\n\r\n" + body;
      }
      std::size_t sent = 0;
      while (sent < answer.size()) {
        auto put = ::send(c, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (put <= 0) break;
        sent += static_cast<std::size_t>(put);
      }
      ::close(c);
      if (download) {
        {
          std::lock_guard lock(m_);
          ++downloads_;
        }
        ended_.notify_all();
      }
    }
  }

  std::string html_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::condition_variable ended_;
  int downloads_ = 0;
  std::thread thread_;
};

}  // namespace test_support
