#include "platform/http.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "platform/async.hpp"
#include "cancel_closes.hpp"
#include "header_rules.hpp"
#include "tls_internal.hpp"

namespace platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

using cancel_closes::CancelCloses;
using cancel_closes::close_lowest;
using cancel_closes::uncancellable;
using header_rules::clean_value;
using header_rules::token;
using Clock = std::chrono::steady_clock;

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

bool same_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string target_of(const url::Url& u) {
  std::string t = u.pathname();
  if (t.empty()) t = "/";
  if (auto q = u.query()) t += "?" + *q;
  return t;
}

using Exchange = std::expected<Response, Error>;

std::unexpected<Error> failed(Failure failure, std::string message, unsigned status = 0) {
  return std::unexpected(Error{failure, std::move(message), status});
}

// The time limit of an exchange, or of one stage of it. Once it runs out, the connection at hand
// is closed, so whatever is awaited on it ends at once, whatever Beast looks at. Its timer is not
// the task's: a cancellation of the task does not end the limit, which holds even where an
// operation missed the cancellation.
class Deadline {
 public:
  Deadline(const asio::any_io_executor& executor, Clock::time_point at) : timer_(executor) {
    timer_.expires_at(at);
    timer_.async_wait(uncancellable([state = state_](const boost::system::error_code& ec) {
      if (ec) return;
      state->expired = true;
      if (auto close = std::exchange(state->close, nullptr)) close();
    }));
  }
  // The timer's wait ends with the timer; its handler finds nothing left to close.
  ~Deadline() { state_->close = nullptr; }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  bool expired() const { return state_->expired; }
  // What the limit closes when it runs out (at once when it already has); empty: nothing.
  void arm(std::function<void()> close) {
    if (state_->expired && close) {
      close();
      return;
    }
    state_->close = std::move(close);
  }

 private:
  struct State {
    bool expired = false;
    std::function<void()> close;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  asio::steady_timer timer_;
};

// `limit` from now; a limit too large for the clock is no limit.
Clock::time_point after(std::chrono::milliseconds limit) {
  const auto now = Clock::now();
  if (limit >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now))
    return Clock::time_point::max();
  return now + std::max(limit, std::chrono::milliseconds(0));
}

// For one operation on the connection: cancelling the task, or the limit running out, closes it.
class Closing {
 public:
  template <class Close>
  Closing(asio::cancellation_state state, Deadline& deadline, Close close) : cancel_(state, close), deadline_(deadline) {
    deadline_.arm(close);
  }
  ~Closing() { deadline_.arm(nullptr); }
  Closing(const Closing&) = delete;
  Closing& operator=(const Closing&) = delete;
  void throw_if_cancelled() const { cancel_.throw_if_cancelled(); }

 private:
  CancelCloses cancel_;
  Deadline& deadline_;
};

template <class Awaitable>
struct Awaited;
template <class T, class Executor>
struct Awaited<asio::awaitable<T, Executor>> {
  using type = T;
};

// One operation of `stream`, started by `start` with the completion token it is given, under
// `Closing`; gives the operation's results.
template <class Stream, class Start>
auto closing_on(Stream& stream, Deadline& deadline, Start start)
    -> async::Task<typename Awaited<decltype(start(uncancellable(as_result)))>::type> {
  auto state = co_await asio::this_coro::cancellation_state;
  auto close = [&stream] { close_lowest(stream); };
  Closing closing(state, deadline, close);
  auto operation = start(uncancellable(as_result));
  auto results = co_await std::move(operation);
  closing.throw_if_cancelled();
  co_return results;
}

// Whether the answer's head has arrived, and its status; kept outside the exchange so that a
// time limit that ends it can still tell the stage.
struct Progress {
  bool head = false;
  unsigned status = 0;
};

bhttp::request<bhttp::string_body> request_of(const Request& r) {
  bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(r.method), target_of(r.url), 11};
  if (req.method() == bhttp::verb::unknown) req.method_string(r.method);
  req.set(bhttp::field::host, r.url.host());
  req.set(bhttp::field::connection, "close");
  for (const auto& [name, value] : r.headers) req.set(name, value);
  if (!r.body.empty() || r.method == "POST" || r.method == "PUT" || r.method == "PATCH") {
    req.body() = r.body;
    req.prepare_payload();
  }
  return req;
}

template <class Stream>
async::Task<Exchange> exchange_on(Stream& stream, const Request& r, Deadline& deadline, Progress& progress) {
  auto req = request_of(r);
  auto writing = closing_on(stream, deadline, [&](auto token) { return bhttp::async_write(stream, req, token); });
  auto [wec, written] = co_await std::move(writing);
  (void)written;
  if (wec) co_return failed(Failure::no_answer, "The request to " + r.url.host() + " could not be sent: " + wec.message() + ".");
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(r.max_body);
  parser.header_limit(64 * 1024);
  auto heading =
      closing_on(stream, deadline, [&](auto token) { return bhttp::async_read_header(stream, buffer, parser, token); });
  auto [hec, head] = co_await std::move(heading);
  (void)head;
  // A declared length over the cap is known from the head alone.
  if (hec == bhttp::error::body_limit)
    co_return failed(Failure::too_large, "The answer of " + r.url.host() + " is too large.", parser.get().result_int());
  if (hec) co_return failed(Failure::no_answer, "The answer of " + r.url.host() + " could not be read: " + hec.message() + ".");
  progress.head = true;
  progress.status = parser.get().result_int();
  auto reading = closing_on(stream, deadline, [&](auto token) { return bhttp::async_read(stream, buffer, parser, token); });
  auto [rec, read] = co_await std::move(reading);
  (void)read;
  if (rec == bhttp::error::body_limit)
    co_return failed(Failure::too_large, "The answer of " + r.url.host() + " is too large.", progress.status);
  if (rec)
    co_return failed(Failure::body, "The answer of " + r.url.host() + " could not be read: " + rec.message() + ".",
                     progress.status);
  auto res = parser.release();
  Response out;
  out.status = res.result_int();
  for (const auto& field : res) out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  out.body = std::move(res.body());
  co_return out;
}

std::string lookup_name(const std::string& host) {
  // The resolver wants IPv6 literals without their brackets.
  return host.size() > 2 && host.front() == '[' ? host.substr(1, host.size() - 2) : host;
}

// Resolves and connects, and for https shakes hands; the stream lands in `plain` or `secure`.
async::Task<Status> reach(const Request& r, Deadline& deadline, std::optional<tcp::socket>& plain,
                          std::optional<asio::ssl::stream<tcp::socket>>& secure) {
  auto executor = co_await asio::this_coro::executor;
  const bool tls = r.url.scheme() == "https";
  const std::string host = r.url.hostname();
  const std::string lookup = lookup_name(host);
  const std::string port = r.url.port().empty() ? (tls ? "443" : "80") : r.url.port();
  tcp::resolver resolver(executor);
  auto [ec, found] = co_await resolver.async_resolve(lookup, port, as_result);
  if (ec) co_return fail("The server " + host + " could not be found: " + ec.message() + ".");
  tcp::socket socket(executor);
  auto connecting = closing_on(socket, deadline, [&](auto token) { return asio::async_connect(socket, found, token); });
  auto [cec, at] = co_await std::move(connecting);
  (void)at;
  if (cec) co_return fail("The server " + r.url.host() + " could not be reached: " + cec.message() + ".");
  if (!tls) {
    plain.emplace(std::move(socket));
    co_return ok();
  }
  secure.emplace(std::move(socket), tls::client_context());
  if (!tls::prepare(*secure, lookup)) co_return fail("The secure connection to " + host + " could not be prepared.");
  auto shaking = closing_on(*secure, deadline, [&](auto token) {
    return secure->async_handshake(asio::ssl::stream_base::client, token);
  });
  auto [hec] = co_await std::move(shaking);
  if (hec) co_return fail("The secure connection to " + host + " failed: " + hec.message() + ".");
  co_return ok();
}

async::Task<Exchange> run(const Request& r, Deadline& deadline, Progress& progress) {
  std::optional<tcp::socket> plain;
  std::optional<asio::ssl::stream<tcp::socket>> secure;
  auto reaching = reach(r, deadline, plain, secure);
  if (auto reached = co_await std::move(reaching); !reached) co_return failed(Failure::no_answer, std::move(reached).error());
  if (plain) co_return co_await exchange_on(*plain, r, deadline, progress);
  co_return co_await exchange_on(*secure, r, deadline, progress);
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (same_ascii(key, name)) return value;
  return std::nullopt;
}

Status validate(const Request& r) {
  if (!token(r.method)) return fail("The request method is not a valid token.");
  for (const auto& [name, value] : r.headers) {
    if (!token(name)) return fail("A request header name is not a valid token.");
    if (!clean_value(value)) return fail("A request header value holds a line break or a NUL.");
  }
  if (r.url.scheme() != "http" && r.url.scheme() != "https") return fail("Only http and https addresses can be fetched.");
  return {};
}

async::Task<std::expected<Response, Error>> exchange(Request request) {
  if (auto ok = validate(request); !ok) co_return failed(Failure::no_answer, ok.error());
  if (request.admit) {
    auto asking = request.admit(request.url);
    auto admitted = co_await std::move(asking);
    if (!admitted) {
      auto refused = failed(Failure::no_answer, std::move(admitted).error());
      refused.error().refused = true;
      co_return refused;
    }
  }
  Progress progress;
  Deadline deadline(co_await asio::this_coro::executor, after(request.timeout));
  auto work = run(request, deadline, progress);
  auto out = co_await std::move(work);
  if (deadline.expired()) {
    auto late = failed(progress.head ? Failure::body : Failure::no_answer,
                       "The server " + request.url.host() + " did not answer in time.", progress.status);
    late.error().timed_out = true;
    co_return late;
  }
  co_return out;
}

async::Task<Result<Response>> fetch(Request request) {
  auto exchanged = exchange(std::move(request));
  auto answer = co_await std::move(exchanged);
  if (!answer) co_return fail(std::move(answer.error().message));
  co_return std::move(*answer);
}

async::Task<Result<Response>> fetch_following(Request request, int limit) {
  auto following = exchange_following(std::move(request), limit);
  auto answer = co_await std::move(following);
  if (!answer) co_return fail(std::move(answer.error().message));
  co_return std::move(*answer);
}

async::Task<std::expected<Response, Error>> exchange_following(Request request, int limit) {
  const bool credentials = request.secret_body || std::any_of(request.headers.begin(), request.headers.end(), [](const auto& h) {
    return same_ascii(h.first, "Authorization") || same_ascii(h.first, "Cookie");
  });
  for (int hop = 0;; ++hop) {
    auto sent = exchange(request);
    auto answer = co_await std::move(sent);
    if (!answer) co_return answer;
    const unsigned s = answer->status;
    const bool redirect = s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
    auto location = answer->header("Location");
    if (!redirect || !location || hop >= limit) co_return answer;
    auto next = url::parse(*location, &request.url);
    if (!next || (next->scheme() != "http" && next->scheme() != "https")) co_return answer;
    if (request.url.scheme() == "https" && next->scheme() == "http") co_return answer;
    if (credentials && next->origin() != request.url.origin()) co_return answer;
    if (s == 303 || ((s == 301 || s == 302) && request.method == "POST")) {
      request.method = "GET";
      request.body.clear();
      std::erase_if(request.headers, [](const auto& h) {
        return same_ascii(h.first, "Content-Type") || same_ascii(h.first, "Content-Length");
      });
    }
    request.url = *next;
  }
}

// ---- streamed answers ----

namespace {

std::string late(const std::string& host) { return "The server " + host + " did not answer in time."; }

struct StreamBase {
  virtual ~StreamBase() = default;
  virtual async::Task<Result<std::size_t>> read_some(std::span<char> buffer) = 0;
  // Set when a read failed because the server closed the connection before the body's end.
  bool cut = false;
  // A failure that arrived together with the last bytes, given by the read after them.
  std::optional<Result<std::size_t>> pending;
};

template <class Stream>
struct BodyOf final : StreamBase {
  BodyOf(Stream s, std::string h, Clock::time_point d) : stream(std::move(s)), host(std::move(h)), deadline(d) {
    parser.header_limit(64 * 1024);
    parser.body_limit(boost::none);
  }

  async::Task<Status> read_head(Deadline& limit) {
    auto heading =
        closing_on(stream, limit, [&](auto token) { return bhttp::async_read_header(stream, buffer, parser, token); });
    auto [ec, n] = co_await std::move(heading);
    (void)n;
    if (ec) co_return fail("The answer of " + host + " could not be read: " + ec.message() + ".");
    co_return ok();
  }

  async::Task<Result<std::size_t>> read_into(std::span<char> into, Deadline& limit) {
    if (pending) {
      auto out = std::move(*pending);
      pending.reset();
      co_return out;
    }
    while (true) {
      if (parser.is_done()) co_return std::size_t{0};
      auto& body = parser.get().body();
      body.data = into.data();
      body.size = into.size();
      auto reading = closing_on(stream, limit, [&](auto token) { return bhttp::async_read(stream, buffer, parser, token); });
      auto [ec, n] = co_await std::move(reading);
      (void)n;
      if (ec == bhttp::error::need_buffer) ec = {};
      const std::size_t got = into.size() - body.size;
      std::optional<Result<std::size_t>> failure;
      if (limit.expired()) {
        failure = fail(late(host));
      } else if (ec == bhttp::error::partial_message || ec == asio::ssl::error::stream_truncated) {
        // A secure connection closed without its closing message is cut short the same way.
        cut = true;
        failure = fail("The answer of " + host + " ended before its body was complete.");
      } else if (ec) {
        failure = fail("The answer of " + host + " could not be read: " + ec.message() + ".");
      }
      if (failure) {
        // The bytes that came with the end are handed out first; the failure is the next read's.
        if (got == 0) co_return std::move(*failure);
        pending = std::move(failure);
        co_return got;
      }
      if (got > 0) co_return got;
    }
  }

  async::Task<Result<std::size_t>> read_some(std::span<char> into) override {
    if (into.empty()) co_return std::size_t{0};
    if (Clock::now() >= deadline) co_return fail(late(host));
    Deadline limit(stream.get_executor(), deadline);
    auto reading = read_into(into, limit);
    co_return co_await std::move(reading);
  }

  Stream stream;
  std::string host;
  Clock::time_point deadline;
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::buffer_body> parser;
};

template <class Stream>
async::Task<Result<std::unique_ptr<Streamed::Impl>>> converse(Stream stream, const Request& r, Clock::time_point deadline);

}  // namespace

struct Streamed::Impl {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::unique_ptr<StreamBase> body;
};

namespace {

template <class Stream>
async::Task<Result<std::unique_ptr<Streamed::Impl>>> converse(Stream stream, const Request& r, Clock::time_point deadline) {
  auto body = std::make_unique<BodyOf<Stream>>(std::move(stream), r.url.host(), deadline);
  Deadline limit(body->stream.get_executor(), deadline);
  auto req = request_of(r);
  auto sending = closing_on(body->stream, limit, [&](auto token) { return bhttp::async_write(body->stream, req, token); });
  auto [ec, written] = co_await std::move(sending);
  (void)written;
  if (limit.expired()) co_return fail(late(r.url.host()));
  if (ec) co_return fail("The request to " + r.url.host() + " could not be sent: " + ec.message() + ".");
  auto reading = body->read_head(limit);
  auto head = co_await std::move(reading);
  if (limit.expired()) co_return fail(late(r.url.host()));
  if (!head) co_return fail(head.error());
  auto impl = std::make_unique<Streamed::Impl>();
  const auto& res = body->parser.get();
  impl->status = res.result_int();
  for (const auto& field : res) impl->headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  impl->body = std::move(body);
  co_return impl;
}

}  // namespace

Streamed::Streamed(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Streamed::Streamed(Streamed&&) noexcept = default;
Streamed& Streamed::operator=(Streamed&&) noexcept = default;
Streamed::~Streamed() = default;
unsigned Streamed::status() const { return impl_->status; }
const std::vector<std::pair<std::string, std::string>>& Streamed::headers() const { return impl_->headers; }
std::optional<std::string> Streamed::header(std::string_view name) const {
  for (const auto& [key, value] : impl_->headers)
    if (same_ascii(key, name)) return value;
  return std::nullopt;
}
async::Task<Result<std::size_t>> Streamed::read_some(std::span<char> buffer) { return impl_->body->read_some(buffer); }
bool Streamed::cut_short() const { return impl_->body->cut; }

async::Task<Result<Streamed>> open(Request request, std::chrono::milliseconds connect_timeout) {
  if (auto ok = validate(request); !ok) co_return fail(ok.error());
  const auto deadline = after(request.timeout);
  std::optional<tcp::socket> plain;
  std::optional<asio::ssl::stream<tcp::socket>> secure;
  {
    Deadline connecting(co_await asio::this_coro::executor, std::min(deadline, after(connect_timeout)));
    auto reaching = reach(request, connecting, plain, secure);
    auto reached = co_await std::move(reaching);
    if (connecting.expired()) co_return fail("The server " + request.url.host() + " could not be reached in time.");
    if (!reached) co_return fail(reached.error());
  }
  std::optional<Result<std::unique_ptr<Streamed::Impl>>> impl;
  if (plain) {
    auto talking = converse(std::move(*plain), request, deadline);
    impl.emplace(co_await std::move(talking));
  } else {
    auto talking = converse(std::move(*secure), request, deadline);
    impl.emplace(co_await std::move(talking));
  }
  if (!*impl) co_return fail(impl->error());
  co_return Streamed(std::move(**impl));
}

Result<Response> fetch_blocking(Request request) {
  auto task = fetch(std::move(request));
  return async::block_on(std::move(task));
}

}  // namespace platform::http
