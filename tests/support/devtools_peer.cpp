#include "support/devtools_peer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>
#include <thread>

namespace test_support {

using platform::process::Fd;

struct DevtoolsPeer::Impl {
  Fd commands_in, commands_out;  // the client writes into `commands_out`
  Fd answers_in, answers_out;    // the client reads `answers_in`
  Fd stop{::eventfd(0, EFD_CLOEXEC)};

  std::mutex m;
  std::condition_variable changed;
  std::deque<std::string> received;
  std::deque<std::string> outbox;
  bool dropped = false, stopping = false;
  std::thread reader, writer;

  void read_loop() {
    std::string pending;
    char buffer[65536];
    for (;;) {
      pollfd p[2] = {{commands_in.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents) return;
      auto got = ::read(commands_in.get(), buffer, sizeof buffer);
      if (got <= 0) return;
      pending.append(buffer, static_cast<std::size_t>(got));
      for (auto end = pending.find('\0'); end != std::string::npos; end = pending.find('\0')) {
        {
          std::lock_guard lock(m);
          received.push_back(pending.substr(0, end));
        }
        changed.notify_all();
        pending.erase(0, end + 1);
      }
    }
  }

  void write_loop() {
    for (;;) {
      std::string bytes;
      {
        std::unique_lock lock(m);
        changed.wait(lock, [&] { return stopping || dropped || !outbox.empty(); });
        if (stopping) return;
        if (outbox.empty()) {
          // Dropped, after what was sent before.
          answers_out = Fd();
          return;
        }
        bytes = std::move(outbox.front());
        outbox.pop_front();
      }
      // A client that stopped reading and went away ends the write (SIGPIPE is ignored here).
      for (std::size_t sent = 0; sent < bytes.size();) {
        pollfd p[2] = {{answers_out.get(), POLLOUT, 0}, {stop.get(), POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) continue;
        if (p[1].revents) return;
        auto put = ::write(answers_out.get(), bytes.data() + sent, bytes.size() - sent);
        if (put <= 0) break;
        sent += static_cast<std::size_t>(put);
      }
    }
  }
};

DevtoolsPeer::DevtoolsPeer() : impl_(std::make_unique<Impl>()) {
  std::signal(SIGPIPE, SIG_IGN);
  int commands[2], answers[2];
  if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(answers, O_CLOEXEC) != 0) std::abort();
  impl_->commands_in = Fd(commands[0]);
  impl_->commands_out = Fd(commands[1]);
  impl_->answers_in = Fd(answers[0]);
  impl_->answers_out = Fd(answers[1]);
  ::fcntl(impl_->answers_out.get(), F_SETFL, O_NONBLOCK);
  impl_->reader = std::thread([impl = impl_.get()] { impl->read_loop(); });
  impl_->writer = std::thread([impl = impl_.get()] { impl->write_loop(); });
}

DevtoolsPeer::~DevtoolsPeer() {
  {
    std::lock_guard lock(impl_->m);
    impl_->stopping = true;
  }
  impl_->changed.notify_all();
  std::uint64_t one = 1;
  (void)::write(impl_->stop.get(), &one, sizeof one);
  impl_->reader.join();
  impl_->writer.join();
}

platform::process::Pipe DevtoolsPeer::commands() { return platform::process::Pipe::adopt(std::move(impl_->commands_out)); }
platform::process::Pipe DevtoolsPeer::answers() { return platform::process::Pipe::adopt(std::move(impl_->answers_in)); }

std::optional<std::string> DevtoolsPeer::next(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->m);
  if (!impl_->changed.wait_for(lock, limit, [&] { return !impl_->received.empty(); })) return std::nullopt;
  auto text = std::move(impl_->received.front());
  impl_->received.pop_front();
  return text;
}

void DevtoolsPeer::send(std::string text) {
  text.push_back('\0');
  send_bytes(std::move(text));
}

void DevtoolsPeer::send_bytes(std::string bytes) {
  {
    std::lock_guard lock(impl_->m);
    impl_->outbox.push_back(std::move(bytes));
  }
  impl_->changed.notify_all();
}

void DevtoolsPeer::drop() {
  {
    std::lock_guard lock(impl_->m);
    impl_->dropped = true;
  }
  impl_->changed.notify_all();
}

}  // namespace test_support
