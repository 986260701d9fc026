#include "support/console_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace orvane_test {

namespace {

const char* kDashboard =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Dashboard</title></head>"
    "<body style=\"background:#2a6;color:#fff;font:32px sans-serif\"><h1>Fixture dashboard</h1>"
    "<script>addEventListener('load', () => fetch('/loaded'));</script></body></html>";

// The page reports its load, then starts the sign-in as a link on the real page would.
const char* kSigningInDashboard =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Dashboard</title></head>"
    "<body><h1>Fixture dashboard</h1><script>"
    "addEventListener('load', () => fetch('/loaded').finally(() => {"
    " location.href = '/api/v1/oauth/github/login?next=%2Fchat'; }));"
    "</script></body></html>";

const char* kPlainPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Page</title></head><body>page</body></html>";

void send_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

std::string response(int status, const char* reason, const std::string& type, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace

ConsoleServer::~ConsoleServer() { stop(); }

bool ConsoleServer::start(std::uint16_t port) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) return false;
  int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 64) != 0) {
    ::close(listener_);
    listener_ = -1;
    return false;
  }
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe2(wake_, O_CLOEXEC) != 0) return false;
  thread_ = std::thread([this] { serve(); });
  return true;
}

void ConsoleServer::stop() {
  if (thread_.joinable()) {
    char c = 'x';
    (void)!::write(wake_[1], &c, 1);
    thread_.join();
  }
  for (int* fd : {&listener_, &wake_[0], &wake_[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void ConsoleServer::hold_answers() {
  char c = 'h';
  (void)!::write(wake_[1], &c, 1);
}

void ConsoleServer::answer_held() {
  char c = 'a';
  (void)!::write(wake_[1], &c, 1);
}

void ConsoleServer::serve() {
  for (;;) {
    // Requests waiting for their answer are watched too: a client that gives up closes them.
    std::vector<pollfd> fds = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    for (const auto& w : waiting_) fds.push_back({w.fd, POLLIN, 0});
    int timeout = -1;
    const auto now = std::chrono::steady_clock::now();
    for (const auto& w : waiting_) {
      if (!w.due) continue;
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*w.due - now).count();
      left = std::max<long long>(left, 0);
      if (timeout < 0 || left < timeout) timeout = static_cast<int>(left);
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0) continue;
    if (fds[1].revents) {
      char c = 'x';
      if (::read(wake_[0], &c, 1) != 1 || c == 'x') break;
      holding_ = c == 'h';
      if (!holding_) {
        for (auto& w : waiting_)
          if (!w.due) w.due = std::chrono::steady_clock::now();
      }
      continue;
    }
    // Closed by the client, or due: either way the request leaves the list.
    std::vector<Waiting> still;
    for (std::size_t i = 0; i < waiting_.size(); ++i) {
      auto& w = waiting_[i];
      if (fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR)) {
        char byte;
        if (::recv(w.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) {
          ::close(w.fd);
          {
            std::lock_guard lock(mutex_);
            ++given_up_;
          }
          changed_.notify_all();
          continue;
        }
      }
      if (w.due && *w.due <= std::chrono::steady_clock::now()) {
        answer(w.fd, w.path);
        ::close(w.fd);
        continue;
      }
      still.push_back(std::move(w));
    }
    waiting_ = std::move(still);
    if (fds[0].revents & POLLIN) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string path = read_request(fd);
      const bool repeated = !path.empty() && repeat_delay_.count() > 0 && hits_for(path).size() > 1;
      if (!path.empty() && (holding_ || delay_.count() > 0 || repeated)) {
        std::optional<std::chrono::steady_clock::time_point> due;
        if (!holding_) due = std::chrono::steady_clock::now() + (repeated ? repeat_delay_ : delay_);
        waiting_.push_back({fd, std::move(path), due});
        continue;
      }
      if (!path.empty()) answer(fd, path);
      ::close(fd);
    }
  }
  for (auto& w : waiting_) ::close(w.fd);
  waiting_.clear();
}

std::size_t ConsoleServer::given_up() const {
  std::lock_guard lock(mutex_);
  return given_up_;
}

bool ConsoleServer::wait_given_up(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return given_up_ >= count; });
}

std::string ConsoleServer::read_request(int fd) {
  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) return {};
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return {};
    request.append(buffer, static_cast<std::size_t>(n));
  }
  auto first_space = request.find(' ');
  auto second_space = request.find(' ', first_space + 1);
  if (first_space == std::string::npos || second_space == std::string::npos) return {};
  std::string target = request.substr(first_space + 1, second_space - first_space - 1);
  std::string path = target.substr(0, target.find('?'));
  {
    std::lock_guard lock(mutex_);
    hits_.push_back({path, target, std::chrono::steady_clock::now()});
  }
  changed_.notify_all();
  return path;
}

void ConsoleServer::answer(int fd, const std::string& path) {
  const bool signs_in = dashboard_ == Dashboard::signs_in;
  if (path == "/dashboard") {
    send_all(fd, response(200, "OK", "text/html; charset=utf-8", signs_in ? kSigningInDashboard : kDashboard));
  } else if (signs_in && (path == "/auth/callback" || path == "/chat" || path.rfind("/api/v1/oauth/", 0) == 0)) {
    send_all(fd, response(200, "OK", "text/html; charset=utf-8", kPlainPage));
  } else if (path == "/api/public/endpoints") {
    std::string body = "{\"api_url\":\"" + origin() + "/api\",\"ws_url\":\"ws://127.0.0.1:" +
                       std::to_string(port_) + "/api/v1/ws/device\"}";
    send_all(fd, response(200, "OK", "application/json", body));
  } else if (path == "/loaded") {
    send_all(fd, response(200, "OK", "text/plain", "ok"));
  } else {
    send_all(fd, response(404, "Not Found", "text/plain", "not found"));
  }
}

std::vector<ConsoleServer::Hit> ConsoleServer::hits() const {
  std::lock_guard lock(mutex_);
  return hits_;
}

std::vector<ConsoleServer::Hit> ConsoleServer::hits_for(const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::vector<Hit> out;
  for (const auto& h : hits_)
    if (h.path == path) out.push_back(h);
  return out;
}

bool ConsoleServer::wait_for(const std::string& path, std::chrono::milliseconds limit, std::size_t count) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    std::size_t seen = 0;
    for (const auto& h : hits_)
      if (h.path == path) ++seen;
    return seen >= count;
  });
}

bool ConsoleServer::first(const std::string& path, std::chrono::steady_clock::time_point& at) const {
  std::lock_guard lock(mutex_);
  for (const auto& h : hits_)
    if (h.path == path) {
      at = h.at;
      return true;
    }
  return false;
}

}  // namespace orvane_test
