// One open device socket: the hello, the pings, a task per call, cancels, and the one writer
// that drains the outbox.

#include <atomic>
#include <deque>
#include <mutex>
#include <random>

#include "platform/async.hpp"
#include "platform/sync.hpp"
#include "platform/websocket.hpp"
#include "src/device/calls.hpp"
#include "src/device/device.hpp"
#include "src/local_work/grants.hpp"

namespace orvane_desktop::device {

using platform::async::Task;
using shell_core::device::AppFrame;
using shell_core::device::ServerFrame;
using Message = platform::websocket::Message;

local_work::Refusal unknown_operation(std::string_view op) {
  return local_work::Refusal::make("denied", "This computer's app does not do " + std::string(op) + " yet. Update Mirevo.");
}

Task<CallOutcome> UnknownOperations::run(const CallRequest& call) { co_return std::unexpected(unknown_operation(call.op)); }

namespace {

std::atomic<std::size_t> g_in_flight{0};

// Counts one running call; the first to start and the last to end switch the tray's tooltip.
class Working {
 public:
  explicit Working(const std::function<void(bool)>& tray) : tray_(tray) {
    if (g_in_flight.fetch_add(1) == 0 && tray_) tray_(true);
  }
  ~Working() {
    if (g_in_flight.fetch_sub(1) == 1 && tray_) tray_(false);
  }
  Working(const Working&) = delete;
  Working& operator=(const Working&) = delete;

 private:
  const std::function<void(bool)>& tray_;
};

// Frames for the socket from any thread; the session alone takes them out. Closed when the
// session ends: a result that comes later is dropped.
class Outbox {
 public:
  explicit Outbox(platform::async::Notify wake) : wake_(std::move(wake)) {}
  bool send(AppFrame frame) {
    {
      std::lock_guard lock(m_);
      if (closed_) return false;
      frames_.push_back(std::move(frame));
    }
    wake_.notify_all();
    return true;
  }
  bool ready() const {
    std::lock_guard lock(m_);
    return !frames_.empty();
  }
  std::optional<AppFrame> take() {
    std::lock_guard lock(m_);
    if (frames_.empty()) return std::nullopt;
    auto f = std::move(frames_.front());
    frames_.pop_front();
    return f;
  }
  void close() {
    std::lock_guard lock(m_);
    closed_ = true;
    frames_.clear();
  }

 private:
  platform::async::Notify wake_;
  mutable std::mutex m_;
  std::deque<AppFrame> frames_;
  bool closed_ = false;
};

AppFrame answer_of(const std::string& id, const CallOutcome& outcome) {
  if (outcome) return AppFrame::answer(id, *outcome);
  return AppFrame::answer(id, shell_core::device::Refusal{outcome.error().message, outcome.error().code});
}

// The call's one task: counted while it runs, its result into the outbox unless it is aborted.
Task<void> call_task(std::shared_ptr<CallHandler> handler, std::function<void(bool)> tray, CallRequest call,
                     std::shared_ptr<Outbox> outbox) {
  Working working(tray);
  struct Cancelled {
    platform::async::StopSignal signal;
    ~Cancelled() { signal.stop(); }
  } cancelled{call.cancelled};
  std::optional<CallOutcome> outcome;
  try {
    outcome = co_await handler->run(call);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
    outcome = std::unexpected(local_work::Refusal::make("io", std::string("The call failed: ") + e.what()));
  } catch (const std::exception& e) {
    // A fault of the handler still answers the call, so the server does not wait for ever.
    outcome = std::unexpected(local_work::Refusal::make("io", std::string("The call failed: ") + e.what()));
  }
  outbox->send(answer_of(call.id, *outcome));
}

// What the session's three coroutines share. They run on the session's own strand.
struct Session {
  platform::async::Notify wake;       // something became ready
  platform::async::Notify consumed;   // the loop is done with the last message
  std::optional<platform::Result<Message>> incoming;
  bool ping_due = false;
  std::shared_ptr<Outbox> outbox = std::make_shared<Outbox>(wake);
  platform::async::TaskGroup calls;
  std::optional<Ending> ending;
};

bool terminal(const platform::Result<Message>& m) {
  return !m || m->kind == Message::Kind::close || m->kind == Message::Kind::ended;
}

// How a close or the stream's end ends the session.
Ending ending_of(const Message& m) {
  if (m.kind == Message::Kind::close && m.code == kRevokedClose) return Revoked{};
  if (m.kind == Message::Kind::close) return Failed{std::string(kServerClosed)};
  return Failed{std::string(kSocketEnded)};
}

// Reads one message at a time and waits until the loop has handled it before reading on.
Task<void> reader(platform::websocket::Socket& socket, Session& s) {
  for (;;) {
    auto ticket = s.consumed.ticket();
    auto message = co_await socket.read();
    const bool last = terminal(message);
    s.incoming = std::move(message);
    s.wake.notify_all();
    if (last) {
      // The loop ends the session on this message; wait for that.
      platform::async::StopSignal never;
      co_await never.wait();
    }
    co_await s.consumed.wait(ticket);
  }
}

// A ping due at once, then every period, at a fixed rate.
Task<void> pinger(Session& s, std::chrono::milliseconds period) {
  auto due = std::chrono::steady_clock::now();
  for (;;) {
    s.ping_due = true;
    s.wake.notify_all();
    due += period;
    co_await platform::async::sleep_for(due - std::chrono::steady_clock::now());
  }
}

Task<void> loop(Device& device, platform::websocket::Socket& socket, Session& s) {
  std::minstd_rand pick(std::random_device{}());
  auto handler = device.reach.calls ? device.reach.calls : std::make_shared<UnknownOperations>();
  enum Source { kSocket, kOutbox, kPing };
  for (;;) {
    auto ticket = s.wake.ticket();
    Source ready[3];
    int count = 0;
    if (s.incoming) ready[count++] = kSocket;
    if (s.outbox->ready()) ready[count++] = kOutbox;
    if (s.ping_due) ready[count++] = kPing;
    if (count == 0) {
      co_await s.wake.wait(ticket);
      continue;
    }
    // No source is preferred: a busy one cannot starve the others.
    const Source source = ready[count == 1 ? 0 : pick() % count];

    if (source == kOutbox || source == kPing) {
      std::string text;
      if (source == kPing) {
        s.ping_due = false;
        text = AppFrame{AppFrame::Ping{}}.write();
      } else if (auto frame = s.outbox->take()) {
        text = frame->write();
      } else {
        continue;
      }
      auto sent = co_await socket.write_text(std::move(text));
      if (!sent) {
        // The server's close may be what broke the write (the closing handshake ends it): then
        // the close, with its code, is how the session ended.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (!s.incoming && std::chrono::steady_clock::now() < deadline) {
          auto ticket = s.wake.ticket();
          if (s.incoming) break;
          co_await platform::async::with_timeout(deadline - std::chrono::steady_clock::now(), s.wake.wait(ticket));
        }
        if (s.incoming && terminal(*s.incoming) && *s.incoming) {
          s.ending = ending_of(**s.incoming);
        } else {
          s.ending = Failed{sent.error()};
        }
        co_return;
      }
      continue;
    }

    auto message = std::move(*s.incoming);
    s.incoming.reset();
    if (!message) {
      s.ending = Failed{message.error()};
      co_return;
    }
    if (message->kind == Message::Kind::ended || message->kind == Message::Kind::close) {
      s.ending = ending_of(*message);
      co_return;
    }
    if (message->kind == Message::Kind::text) {
      auto frame = ServerFrame::read(message->data);
      if (frame) {
        if (const auto* c = frame->call()) {
          s.calls.prune();
          CallRequest request{c->id, c->op, c->args, {}};
          s.calls.spawn(c->id, call_task(handler, device.reach.working, std::move(request), s.outbox));
        } else if (const auto* cancel = frame->cancel()) {
          co_await s.calls.abort(cancel->id);
          if (device.reach.close_sessions_opened_by) device.reach.close_sessions_opened_by(cancel->id);
        }
      }
      // A text that is not a frame is dropped without an answer.
    }
    s.consumed.notify_all();
  }
}

}  // namespace

std::size_t in_flight() { return g_in_flight.load(); }

Task<Ending> serve(const framework::Paths& paths, Device& device, platform::websocket::Socket socket) {
  (void)paths;
  Session s;
  // However the session ends (or is abandoned), its calls are aborted without results.
  struct Release {
    Session& s;
    ~Release() {
      s.calls.abort_all();
      s.outbox->close();
    }
  } release{s};

  auto modes_job = platform::async::blocking([] { return local_work::modes(); });
  std::vector<std::string> modes = co_await std::move(modes_job);
  AppFrame hello{AppFrame::Hello{std::string(kVersion), shell_core::device::Capabilities{std::move(modes), true, true}}};
  auto greeted = co_await socket.write_text(hello.write());
  if (!greeted) co_return Failed{greeted.error()};

  auto serving = loop(device, socket, s);
  auto feeding = platform::async::both(reader(socket, s), pinger(s, device.timing.ping));
  co_await platform::async::first_of(std::move(serving), std::move(feeding));
  if (!s.ending) co_return Failed{std::string(kSocketEnded)};
  co_return std::move(*s.ending);
}

}  // namespace orvane_desktop::device
