// One open device socket: the hello, the pings, a task per call, cancels, and the one writer
// that drains the outbox.

#include <atomic>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>

#include "platform/async.hpp"
#include "platform/log.hpp"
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

// A cancelled call whose task has not ended by then is left to end on its own: the session
// serves on without it (its result is never sent).
constexpr auto kCancelledCallEnds = std::chrono::seconds(2);

// Counts one call from its start until it is cancelled or its task ends, whichever comes first;
// the first to start and the last to go switch the tray's tooltip.
class Working {
 public:
  explicit Working(std::function<void(bool)> tray) : tray_(std::move(tray)) {
    if (g_in_flight.fetch_add(1) == 0 && tray_) tray_(true);
  }
  ~Working() { release(); }
  Working(const Working&) = delete;
  Working& operator=(const Working&) = delete;
  // The call no longer counts; only the first release does anything (from any thread).
  void release() {
    if (counted_.exchange(false) && g_in_flight.fetch_sub(1) == 1 && tray_) tray_(false);
  }

 private:
  std::function<void(bool)> tray_;
  std::atomic<bool> counted_{true};
};

// Frames for the socket from any thread; the session alone takes them out. Closed when the
// session ends: a result that comes later is dropped. Made on the session's thread.
class Outbox {
 public:
  explicit Outbox(platform::async::Notify wake) : wake_(std::move(wake)) {}
  // A call's result, unless the call was cancelled first: checked under the same lock as the
  // cancel, so a result is either in before the cancel was served or never.
  bool send(AppFrame frame, const platform::async::StopSignal& cancelled) {
    {
      std::lock_guard lock(m_);
      if (closed_ || cancelled.stopped()) return false;
      frames_.push_back(std::move(frame));
    }
    // While the session serves, a frame put in on its own thread is found without a wake: the
    // rounds look at every source again before they stop, and that thread runs nothing between.
    if (std::this_thread::get_id() == home_ && serving_) return true;
    wake_.notify_all();
    return true;
  }
  // On the session's thread only.
  bool serving() const { return serving_; }
  void set_serving(bool on) { serving_ = on; }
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
  // From here on the call's result is not sent, whatever its handler still gives.
  void cancel(platform::async::StopSignal& cancelled) {
    std::lock_guard lock(m_);
    cancelled.stop();
  }
  void close() {
    std::lock_guard lock(m_);
    closed_ = true;
    frames_.clear();
  }

 private:
  platform::async::Notify wake_;
  const std::thread::id home_ = std::this_thread::get_id();
  bool serving_ = false;  // touched on home_ alone
  mutable std::mutex m_;
  std::deque<AppFrame> frames_;
  bool closed_ = false;
};

AppFrame answer_of(const std::string& id, const CallOutcome& outcome) {
  if (outcome) return AppFrame::answer(id, *outcome);
  return AppFrame::answer(id, shell_core::device::Refusal{outcome.error().message, outcome.error().code});
}

// The call's one task: counted while it runs, its result into the outbox unless the call was
// cancelled. Cancelling aborts what the handler awaits, and a handler may still give an outcome
// for that (an HTTP read that ended, a process that was killed): it is dropped.
Task<void> call_task(std::shared_ptr<CallHandler> handler, std::shared_ptr<Working> working, CallRequest call,
                     std::shared_ptr<Outbox> outbox) {
  // After the result is in the outbox.
  struct Ends {
    Working& working;
    ~Ends() { working.release(); }
  } ends{*working};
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
  outbox->send(answer_of(call.id, *outcome), call.cancelled);
}

// What the session's coroutines share. They all run on the session's own worker thread, which
// alone touches these fields (the outbox excepted).
struct Session {
  Session(Device& d, platform::websocket::Socket& s)
      : device(d), socket(s), handler(d.reach.calls ? d.reach.calls : std::make_shared<UnknownOperations>()) {}
  Device& device;
  platform::websocket::Socket& socket;
  std::shared_ptr<CallHandler> handler;
  platform::async::Notify wake;       // a frame in the outbox, a ping due, or a message parked
  platform::async::Notify consumed;   // the rounds are done with the parked message
  std::optional<platform::Result<Message>> incoming;
  bool ping_due = false;
  std::shared_ptr<Outbox> outbox = std::make_shared<Outbox>(wake);
  platform::async::TaskGroup calls;
  // Of the task held in `calls` under each id.
  struct Held {
    std::string op;
    platform::async::StopSignal cancelled;
    std::shared_ptr<Working> working;
  };
  std::unordered_map<std::string, Held> cancels;
  std::optional<Ending> ending;
  std::minstd_rand pick{std::random_device{}()};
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

// A write failed. The server's close may be what broke it (the closing handshake ends the
// stream): then the close, with its code, is how the session ended. The reader, when it is not
// the one serving, reads on and parks what it gets.
Task<Ending> after_failed_write(Session& s, std::string reason, bool by_reader) {
  if (!s.incoming && !by_reader) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!s.incoming && std::chrono::steady_clock::now() < deadline) {
      auto ticket = s.wake.ticket();
      if (s.incoming) break;
      co_await platform::async::with_timeout(deadline - std::chrono::steady_clock::now(), s.wake.wait(ticket));
    }
  } else if (!s.incoming) {
    auto last = platform::async::with_timeout(std::chrono::seconds(1), s.socket.read());
    if (auto read = co_await std::move(last)) s.incoming = std::move(*read);
  }
  if (s.incoming && terminal(*s.incoming) && *s.incoming) co_return ending_of(**s.incoming);
  co_return Failed{std::move(reason)};
}

// From the cancel on, nothing of the call is sent and it no longer counts as working. Its task is
// aborted and awaited for a short while, so that what it did is settled before the next frame is
// read; one that does not end by then (an operation that missed the cancellation) is left to end
// on its own, and what it opened is closed once it has.
Task<void> cancel_call(Session& s, const std::string& id) {
  std::string op;
  if (auto held = s.cancels.find(id); held != s.cancels.end()) {
    op = held->second.op;
    s.outbox->cancel(held->second.cancelled);
    held->second.working->release();
    s.cancels.erase(held);
  }
  const auto& close_opened = s.device.reach.close_sessions_opened_by;
  if (auto task = s.calls.take(id)) {
    task->abort();
    auto ending = platform::async::with_timeout(kCancelledCallEnds, task->stopped());
    if (!co_await std::move(ending)) {
      platform::log::line("A cancelled call did not end",
                          "the call " + id + " (" + op + ") is left to end on its own, and nothing of it is sent");
      if (close_opened) {
        platform::async::spawn([](platform::async::TaskHandle task, std::function<void(const std::string&)> close,
                                  std::string id) -> Task<void> {
          co_await task.stopped();
          close(id);
        }(*task, close_opened, id));
      }
    }
  }
  if (close_opened) close_opened(id);
}

// The session's loop, one event at a time: each round takes one of the ready sources (the
// parked socket message, the outbox, the ping) in a random order, so that no source starves
// another, until none is ready. The coroutine that made a source ready runs the rounds itself
// when no other does: a message is then served on the reader's own stack, and a quick call's
// answer written, without a hand-over between coroutines. False once the session has ended.
Task<bool> rounds(Session& s, bool by_reader) {
  s.outbox->set_serving(true);
  struct Serving {
    Outbox& outbox;
    ~Serving() { outbox.set_serving(false); }
  } serving{*s.outbox};
  enum Source { kSocket, kOutbox, kPing };
  for (;;) {
    Source ready[3];
    int count = 0;
    if (s.incoming) ready[count++] = kSocket;
    if (s.outbox->ready()) ready[count++] = kOutbox;
    if (s.ping_due) ready[count++] = kPing;
    if (count == 0) co_return true;
    const Source source = ready[count == 1 ? 0 : s.pick() % count];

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
      auto sent = co_await s.socket.write_text(std::move(text));
      if (!sent) {
        auto ended = after_failed_write(s, sent.error(), by_reader);
        s.ending = co_await std::move(ended);
        co_return false;
      }
      continue;
    }

    auto message = std::move(*s.incoming);
    s.incoming.reset();
    if (!message) {
      s.ending = Failed{message.error()};
      co_return false;
    }
    if (message->kind == Message::Kind::ended || message->kind == Message::Kind::close) {
      s.ending = ending_of(*message);
      co_return false;
    }
    if (message->kind == Message::Kind::text) {
      auto frame = ServerFrame::read(message->data);
      if (frame) {
        if (const auto* c = frame->call()) {
          s.calls.prune();
          std::erase_if(s.cancels, [](const auto& entry) { return entry.second.cancelled.stopped(); });
          CallRequest request{c->id, c->op, c->args, {}};
          auto working = std::make_shared<Working>(s.device.reach.working);
          s.cancels.insert_or_assign(c->id, Session::Held{c->op, request.cancelled, working});
          // A quick call starts here at once: its answer is in the outbox before this goes on.
          const auto place = s.handler->quick(request) ? platform::async::Place::here : platform::async::Place::any;
          s.calls.spawn(c->id, call_task(s.handler, std::move(working), std::move(request), s.outbox), place);
        } else if (const auto* cancel = frame->cancel()) {
          auto cancelling = cancel_call(s, cancel->id);
          co_await std::move(cancelling);
        }
      }
      // A text that is not a frame is dropped without an answer.
    }
    s.consumed.notify_all();
  }
}

// Reads one message at a time. It serves the message itself when no rounds run; otherwise it
// parks it for the running rounds and waits until they have taken it before reading on.
Task<void> reader(Session& s) {
  for (;;) {
    auto message = co_await s.socket.read();
    auto ticket = s.consumed.ticket();
    s.incoming = std::move(message);
    if (!s.outbox->serving()) {
      if (!co_await rounds(s, true)) co_return;
      continue;
    }
    s.wake.notify_all();
    co_await s.consumed.wait(ticket);
  }
}

// Serves the outbox and the pings when nothing else runs the rounds.
Task<void> writer(Session& s) {
  for (;;) {
    auto ticket = s.wake.ticket();
    if (!s.outbox->serving() && (s.ping_due || s.outbox->ready())) {
      if (!co_await rounds(s, false)) co_return;
      continue;
    }
    co_await s.wake.wait(ticket);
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

// The reader beside the pinger, until the reader ends.
Task<void> reading(Session& s, std::chrono::milliseconds ping) {
  co_await platform::async::first_of(reader(s), pinger(s, ping));
}

}  // namespace

std::size_t in_flight() { return g_in_flight.load(); }

Task<Ending> serve(const framework::Paths& paths, Device& device, platform::websocket::Socket socket) {
  (void)paths;
  Session s(device, socket);
  // However the session ends (or is abandoned), its calls are aborted without results and no
  // longer count as working, whenever their tasks end.
  struct Release {
    Session& s;
    ~Release() {
      s.calls.abort_all();
      s.outbox->close();
      for (auto& [id, held] : s.cancels) held.working->release();
    }
  } release{s};

  auto modes_job = platform::async::blocking([] { return local_work::modes(); });
  std::vector<std::string> modes = co_await std::move(modes_job);
  AppFrame hello{AppFrame::Hello{std::string(kVersion), shell_core::device::Capabilities{std::move(modes), true, true}}};
  auto greeted = co_await socket.write_text(hello.write());
  if (!greeted) co_return Failed{greeted.error()};

  // The reader or the writer ends when the session ends; the pinger never does.
  co_await platform::async::first_of(writer(s), reading(s, device.timing.ping));
  if (!s.ending) co_return Failed{std::string(kSocketEnded)};
  co_return std::move(*s.ending);
}

}  // namespace orvane_desktop::device
