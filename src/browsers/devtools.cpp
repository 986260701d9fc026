#include "src/browsers/devtools.hpp"

#include <csignal>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/async.hpp"
#include "platform/json.hpp"
#include "platform/sync.hpp"
#include "platform/url.hpp"
#include "src/browsers/local_browser.hpp"

namespace orvane_desktop::local_browser {

using platform::async::Task;
using json = nlohmann::json;

namespace {

constexpr std::string_view kDisconnected = "The local browser disconnected.";
constexpr std::string_view kRefused = "The local browser refused this operation.";
constexpr std::string_view kInvalid = "The browser returned an invalid answer.";
constexpr std::string_view kLimit = "This browser session reached its command limit.";
constexpr std::string_view kDestroyed = "Execution context was destroyed";
constexpr std::string_view kNoSession = "The local browser has no connection.";
constexpr std::size_t kReadChunk = 64 * 1024;

template <class T>
using Sender = std::unique_ptr<platform::async::OneShotSender<T>>;

template <class T>
Sender<T> boxed(platform::async::OneShotSender<T> sender) {
  return std::make_unique<platform::async::OneShotSender<T>>(std::move(sender));
}

// What one reply settles.
platform::Result<json> reply_of(const json& reply) {
  if (auto error = reply.find("error"); error != reply.end()) {
    if (error->is_object()) {
      auto message = error->find("message");
      if (message != error->end() && message->is_string()) {
        const auto& text = message->get_ref<const std::string&>();
        if (text.find(kDestroyed) != std::string::npos) return platform::fail(text);
      }
    }
    return platform::fail(std::string(kRefused));
  }
  auto result = reply.find("result");
  if (result == reply.end() || !result->is_object()) return platform::fail(std::string(kInvalid));
  return *result;
}

bool is_reply_to(const json& value, std::uint64_t id) {
  if (!value.is_object()) return false;
  auto it = value.find("id");
  return it != value.end() && it->is_number_unsigned() && it->get<std::uint64_t>() == id;
}

}  // namespace

struct CdpConnection::Wire {
  struct Outgoing {
    std::uint64_t id = 0;  // 0: the quit message, which no reply settles
    std::string text;
    Sender<platform::Status> written;  // told once the frame is out (the quit request waits for it)
  };
  struct Pending {
    std::uint64_t id = 0;
    bool sent = false;
    Sender<platform::Result<json>> done;
  };

  std::mutex m;
  std::deque<Outgoing> outbox;
  std::optional<Pending> pending;
  std::optional<std::string> ended;  // why the transport is spent; every later command answers it
  std::optional<std::string> session;  // the page session the agent's commands go to
  platform::async::Notify queued;
  platform::async::TaskHandle task;

  // Ends the connection for good: whatever waits is told why.
  void finish(std::string why) {
    std::optional<Pending> waiting;
    std::deque<Outgoing> unsent;
    {
      std::lock_guard lock(m);
      if (!ended) ended = why;
      waiting = std::exchange(pending, std::nullopt);
      unsent.swap(outbox);
      why = *ended;
    }
    if (waiting && waiting->done) waiting->done->send(platform::fail(why));
    for (auto& out : unsent)
      if (out.written) out.written->send(platform::fail(why));
  }

  // Settles the command in hand when `accept` says the reply is its own.
  template <class Accept>
  void settle_if(Accept accept, platform::Result<json> outcome) {
    Sender<platform::Result<json>> done;
    {
      std::lock_guard lock(m);
      if (!pending || !pending->sent || !accept(pending->id)) return;
      done = std::move(pending->done);
      pending.reset();
    }
    if (done) done->send(std::move(outcome));
  }
};

struct CdpConnection::Turn {
  platform::async::AsyncMutex<std::uint64_t> next_id{std::uint64_t{1}};
};

namespace {

using Wire = CdpConnection::Wire;
using Pipe = platform::process::Pipe;

// One whole message from the browser.
void deliver(Wire& wire, std::string_view text) {
  platform::json::Options options;
  options.max_depth = 512;
  auto value = platform::json::parse_value(text, options);
  if (!value) {
    // An unreadable message fails the command in hand and leaves the connection usable.
    wire.settle_if([](std::uint64_t) { return true; }, platform::fail(value.error()));
    return;
  }
  wire.settle_if([&](std::uint64_t id) { return is_reply_to(*value, id); }, reply_of(*value));
}

// Messages end at a NUL byte. One longer than the limit is not kept past it: it ends the
// connection, as a read failure does.
Task<void> read_messages(std::shared_ptr<Wire> wire, std::shared_ptr<Pipe> pipe, std::string& why) {
  std::string buffer;
  std::vector<char> chunk(kReadChunk);
  for (;;) {
    auto got = co_await pipe->read_some(chunk);
    // A failing pipe is a browser that is gone, whichever system error says it.
    if (!got || *got == 0) {
      why = kDisconnected;
      co_return;
    }
    const std::size_t scanned = buffer.size();
    buffer.append(chunk.data(), *got);
    std::size_t start = 0;
    for (auto end = buffer.find('\0', scanned); end != std::string::npos; end = buffer.find('\0', start)) {
      if (end - start > kMaxMessage) {
        why = kTooLarge;
        co_return;
      }
      deliver(*wire, std::string_view(buffer).substr(start, end - start));
      start = end + 1;
    }
    buffer.erase(0, start);
    if (buffer.size() > kMaxMessage) {
      why = kTooLarge;
      co_return;
    }
  }
}

Task<void> write_messages(std::shared_ptr<Wire> wire, std::shared_ptr<Pipe> pipe, std::string& why) {
  for (;;) {
    auto ticket = wire->queued.ticket();
    std::optional<Wire::Outgoing> next;
    {
      std::lock_guard lock(wire->m);
      if (!wire->outbox.empty()) {
        next.emplace(std::move(wire->outbox.front()));
        wire->outbox.pop_front();
        // Marked before the write ends: the reply may be read before the write's own completion.
        if (wire->pending && next->id != 0 && wire->pending->id == next->id) wire->pending->sent = true;
      }
    }
    if (!next) {
      co_await wire->queued.wait(ticket);
      continue;
    }
    next->text.push_back('\0');
    auto writing = pipe->write_all(next->text);
    auto written = co_await std::move(writing);
    if (!written) {
      why = kDisconnected;
      if (next->written) next->written->send(platform::fail(why));
      co_return;
    }
    if (next->written) next->written->send(written);
  }
}

Task<void> serve(std::shared_ptr<Wire> wire, std::shared_ptr<Pipe> to_browser, std::shared_ptr<Pipe> from_browser) {
  struct Finish {
    std::shared_ptr<Wire> wire;
    std::string why{kDisconnected};
    ~Finish() { wire->finish(why); }
  } finish{wire};
  std::string read_why{kDisconnected}, write_why{kDisconnected};
  auto reading = read_messages(wire, from_browser, read_why);
  auto writing = write_messages(wire, to_browser, write_why);
  const auto first = co_await platform::async::first_of(std::move(reading), std::move(writing));
  finish.why = first == 0 ? read_why : write_why;
}

bool opens(const std::string& address) {
  auto url = platform::url::parse(address);
  if (!url) return false;
  if (url->scheme() == "http" || url->scheme() == "https") return true;
  return url->href() == "about:blank";
}

// The page a navigation asks for, when it is one an agent may open.
bool allowed_navigation(const json& params) {
  if (!params.is_object()) return false;
  auto url = params.find("url");
  return url != params.end() && url->is_string() && opens(url->get_ref<const std::string&>());
}

// Written by hand to keep the member order the protocol examples use; the session, when there is
// one, comes last.
std::string command_text(std::uint64_t id, const std::string& method, const json& params,
                         const std::optional<std::string>& session) {
  std::string text = R"({"id":)" + std::to_string(id) + R"(,"method":)" + platform::json::dump(json(method)) +
                     R"(,"params":)" + platform::json::dump(params);
  if (session) text += R"(,"sessionId":)" + platform::json::dump(json(*session));
  text += "}";
  return text;
}

// Writing to a browser that has gone must fail the write, not end the application.
void ignore_broken_pipes() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

std::shared_ptr<CdpConnection> CdpConnection::over(Pipe to_browser, Pipe from_browser) {
  ignore_broken_pipes();
  auto wire = std::make_shared<Wire>();
  wire->task = platform::async::spawn_task(serve(wire, std::make_shared<Pipe>(std::move(to_browser)),
                                                 std::make_shared<Pipe>(std::move(from_browser))));
  return std::shared_ptr<CdpConnection>(new CdpConnection(std::move(wire)));
}

CdpConnection::CdpConnection(std::shared_ptr<Wire> wire) : wire_(std::move(wire)), turn_(std::make_shared<Turn>()) {}

CdpConnection::~CdpConnection() {
  // The pipes close with the task; the browser sees the end of its commands.
  wire_->task.abort();
}

void CdpConnection::attach(std::string session) {
  std::lock_guard lock(wire_->m);
  wire_->session = std::move(session);
}

Task<platform::Result<json>> CdpConnection::exchange(std::uint64_t id, std::string text) {
  auto [sender, receiver] = platform::async::oneshot<platform::Result<json>>();
  {
    std::lock_guard lock(wire_->m);
    if (wire_->ended) co_return platform::fail(*wire_->ended);
    wire_->pending = Wire::Pending{id, false, boxed(std::move(sender))};
    wire_->outbox.push_back(Wire::Outgoing{id, std::move(text), nullptr});
  }
  wire_->queued.notify_all();
  // A caller that gives up forgets its command: a late reply is then nobody's.
  struct Forget {
    Wire& wire;
    std::uint64_t id;
    ~Forget() {
      std::lock_guard lock(wire.m);
      if (wire.pending && wire.pending->id == id) wire.pending.reset();
    }
  } forget{*wire_, id};
  auto receiving = receiver.receive();
  auto outcome = co_await std::move(receiving);
  if (!outcome) {
    std::lock_guard lock(wire_->m);
    co_return platform::fail(wire_->ended ? *wire_->ended : std::string(kDisconnected));
  }
  co_return std::move(*outcome);
}

Task<platform::Result<json>> CdpConnection::browser_command(std::string method, json params) {
  auto turn = co_await turn_->next_id.lock();
  if (*turn == std::numeric_limits<std::uint64_t>::max()) co_return platform::fail(std::string(kLimit));
  const std::uint64_t id = (*turn)++;
  auto exchanging = exchange(id, command_text(id, method, params, std::nullopt));
  co_return co_await std::move(exchanging);
}

Task<platform::Result<json>> CdpConnection::command(std::string method, json params) {
  if (method == "Page.navigate" && !allowed_navigation(params)) co_return platform::fail(std::string(kNotAPage));
  std::optional<std::string> session;
  {
    std::lock_guard lock(wire_->m);
    session = wire_->session;
  }
  if (!session) co_return platform::fail(std::string(kNoSession));
  auto turn = co_await turn_->next_id.lock();
  auto take_id = [&]() -> std::optional<std::uint64_t> {
    if (*turn == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    return (*turn)++;
  };
  if (method == "Page.navigateToHistoryEntry") {
    // The entry's address is looked up within the same turn, so nothing can change in between.
    auto id = take_id();
    if (!id) co_return platform::fail(std::string(kLimit));
    auto asking = exchange(*id, command_text(*id, "Page.getNavigationHistory", json::object(), session));
    auto history = co_await std::move(asking);
    if (!history) co_return history;
    const json* entry_id = params.is_object() && params.contains("entryId") ? &params["entryId"] : nullptr;
    const auto entries = history->find("entries");
    if (entry_id && entries != history->end() && entries->is_array()) {
      for (const auto& entry : *entries) {
        if (!entry.is_object() || !entry.contains("id") || entry["id"] != *entry_id) continue;
        if (!entry.contains("url") || !entry["url"].is_string() || !opens(entry["url"].get<std::string>())) {
          co_return platform::fail(std::string(kNotAPage));
        }
      }
    }
  }
  auto id = take_id();
  if (!id) co_return platform::fail(std::string(kLimit));
  auto exchanging = exchange(*id, command_text(*id, method, params, session));
  co_return co_await std::move(exchanging);
}

Task<void> CdpConnection::quit() {
  auto turn = co_await turn_->next_id.lock();
  auto [sender, receiver] = platform::async::oneshot<platform::Status>();
  {
    std::lock_guard lock(wire_->m);
    if (wire_->ended) co_return;
    wire_->outbox.push_back(Wire::Outgoing{0, std::string(kQuitMessage), boxed(std::move(sender))});
  }
  wire_->queued.notify_all();
  auto receiving = receiver.receive();
  (void)co_await std::move(receiving);
}

}  // namespace orvane_desktop::local_browser
