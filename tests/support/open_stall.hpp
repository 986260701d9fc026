#pragma once
// Opens of files on one mount, held by the kernel until the test lets them go (fanotify's
// permission events): a write of the code under test stopped as it begins, so that a SIGKILL
// lands in the middle of it on every run, however loaded the machine. Root only (the events need
// CAP_SYS_ADMIN); the mount is the test's own (RUN_IN_OWN_MOUNTS and a tmpfs), so that nothing
// else on the computer waits for the test.
//
// The test's rule runs on the stall's own thread for every open on the mount: it may look at
// names (stat) but must open nothing there, or it would wait for itself.

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

class OpenStall {
 public:
  struct Held {
    std::filesystem::path path;  // as the kernel names the opened file ("…/#12 (deleted)" for one without a name)
    pid_t pid = 0;
  };

  // Watches the mount at `mount`; the first open for which `hold(path, pid)` says so waits until
  // `release` or the end of the stall, every other one goes on at once.
  OpenStall(const std::filesystem::path& mount, std::function<bool(const std::filesystem::path&, pid_t)> hold)
      : hold_(std::move(hold)) {
    fan_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
    if (fan_ < 0) {
      error_ = std::string("fanotify_init: ") + std::strerror(errno);
      return;
    }
    if (::fanotify_mark(fan_, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN_PERM, AT_FDCWD, mount.c_str()) != 0) {
      error_ = std::string("fanotify_mark: ") + std::strerror(errno);
      return;
    }
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { listen(); });
  }
  ~OpenStall() {
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      (void)!::write(stop_, &one, sizeof one);
      thread_.join();
    }
    release();
    if (stop_ >= 0) ::close(stop_);
    if (fan_ >= 0) ::close(fan_);
  }
  OpenStall(const OpenStall&) = delete;
  OpenStall& operator=(const OpenStall&) = delete;

  // Empty when the stall watches; else why it cannot here.
  const std::string& error() const { return error_; }

  // The open held, once one is within `limit`.
  std::optional<Held> wait_held(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return held_.has_value(); });
    return held_;
  }
  // Lets the held open go on (for a process killed meanwhile, nothing follows).
  void release() {
    std::lock_guard lock(mutex_);
    if (held_fd_ >= 0) {
      answer(held_fd_, FAN_ALLOW);
      held_fd_ = -1;
    }
  }

 private:
  void answer(int fd, std::uint32_t verdict) {
    fanotify_response response{fd, verdict};
    (void)!::write(fan_, &response, sizeof response);
    ::close(fd);
  }

  void listen() {
    alignas(fanotify_event_metadata) char buffer[8192];
    while (true) {
      pollfd fds[2] = {{fan_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      const ssize_t n = ::read(fan_, buffer, sizeof buffer);
      if (n <= 0) continue;
      auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
      for (ssize_t left = n; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
        if (event->fd < 0) continue;
        std::error_code ec;
        const auto path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(event->fd), ec);
        std::lock_guard lock(mutex_);
        if (!held_ && !ec && hold_(path, event->pid)) {
          held_ = Held{path, event->pid};
          held_fd_ = event->fd;
          changed_.notify_all();
          continue;
        }
        answer(event->fd, FAN_ALLOW);
      }
    }
  }

  std::function<bool(const std::filesystem::path&, pid_t)> hold_;
  int fan_ = -1;
  int stop_ = -1;
  std::string error_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Held> held_;
  int held_fd_ = -1;
};

}  // namespace test_support
