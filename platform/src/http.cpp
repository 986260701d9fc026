#include "platform/http.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "platform/async.hpp"
#include "header_rules.hpp"
#include "tls_internal.hpp"

namespace platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

using header_rules::clean_value;
using header_rules::token;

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

// Whether the answer's head has arrived, and its status; kept outside the exchange so that a
// time limit that cancels it can still tell the stage.
struct Progress {
  bool head = false;
  unsigned status = 0;
};

template <class Stream>
async::Task<Exchange> exchange_on(Stream& stream, const Request& r, const std::string& host_header, Progress& progress) {
  bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(r.method), target_of(r.url), 11};
  if (req.method() == bhttp::verb::unknown) req.method_string(r.method);
  req.set(bhttp::field::host, host_header);
  req.set(bhttp::field::connection, "close");
  for (const auto& [name, value] : r.headers) req.set(name, value);
  if (!r.body.empty() || r.method == "POST" || r.method == "PUT" || r.method == "PATCH") {
    req.body() = r.body;
    req.prepare_payload();
  }
  auto [wec, written] = co_await bhttp::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
  (void)written;
  if (wec) co_return failed(Failure::no_answer, "The request to " + r.url.host() + " could not be sent: " + wec.message() + ".");
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(r.max_body);
  parser.header_limit(64 * 1024);
  auto [hec, head] = co_await bhttp::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  (void)head;
  // A declared length over the cap is known from the head alone.
  if (hec == bhttp::error::body_limit)
    co_return failed(Failure::too_large, "The answer of " + r.url.host() + " is too large.", parser.get().result_int());
  if (hec) co_return failed(Failure::no_answer, "The answer of " + r.url.host() + " could not be read: " + hec.message() + ".");
  progress.head = true;
  progress.status = parser.get().result_int();
  auto [rec, read] = co_await bhttp::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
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

async::Task<Exchange> run(Request r, Progress& progress) {
  auto executor = co_await asio::this_coro::executor;
  const bool tls = r.url.scheme() == "https";
  std::string host = r.url.hostname();
  // The resolver wants IPv6 literals without their brackets.
  std::string lookup = host.size() > 2 && host.front() == '[' ? host.substr(1, host.size() - 2) : host;
  std::string port = r.url.port().empty() ? (tls ? "443" : "80") : r.url.port();
  tcp::resolver resolver(executor);
  auto [ec, found] = co_await resolver.async_resolve(lookup, port, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return failed(Failure::no_answer, "The server " + host + " could not be found: " + ec.message() + ".");
  tcp::socket socket(executor);
  auto [cec, at] = co_await asio::async_connect(socket, found, asio::as_tuple(asio::use_awaitable));
  (void)at;
  if (cec) co_return failed(Failure::no_answer, "The server " + r.url.host() + " could not be reached: " + cec.message() + ".");
  const std::string host_header = r.url.host();
  if (!tls) co_return co_await exchange_on(socket, r, host_header, progress);

  asio::ssl::stream<tcp::socket> stream(std::move(socket), tls::client_context());
  if (!tls::prepare(stream, lookup)) co_return failed(Failure::no_answer, "The secure connection to " + host + " could not be prepared.");
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return failed(Failure::no_answer, "The secure connection to " + host + " failed: " + hec.message() + ".");
  co_return co_await exchange_on(stream, r, host_header, progress);
}

async::Task<void> store(Request r, Progress& progress, std::optional<Exchange>& out) {
  out = co_await run(std::move(r), progress);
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
  const auto limit = request.timeout;
  const std::string host = request.url.host();
  Progress progress;
  std::optional<Exchange> out;
  auto work = store(std::move(request), progress, out);
  bool in_time = co_await async::with_timeout(limit, std::move(work));
  if (!in_time) {
    auto late = failed(progress.head ? Failure::body : Failure::no_answer, "The server " + host + " did not answer in time.",
                       progress.status);
    late.error().timed_out = true;
    co_return late;
  }
  co_return std::move(*out);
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

using Clock = std::chrono::steady_clock;

std::string late(const Request& r) { return "The server " + r.url.host() + " did not answer in time."; }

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

  async::Task<void> read_head(std::optional<Status>& out) {
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) out = fail("The answer of " + host + " could not be read: " + ec.message() + ".");
    else out = Status{};
  }

  async::Task<void> read_into(std::span<char> into, std::optional<Result<std::size_t>>& out) {
    if (pending) {
      out = std::move(*pending);
      pending.reset();
      co_return;
    }
    while (true) {
      if (parser.is_done()) {
        out = std::size_t{0};
        co_return;
      }
      auto& body = parser.get().body();
      body.data = into.data();
      body.size = into.size();
      auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec == bhttp::error::need_buffer) ec = {};
      const std::size_t got = into.size() - body.size;
      std::optional<Result<std::size_t>> failure;
      // A secure connection closed without its closing message is cut short the same way.
      if (ec == bhttp::error::partial_message || ec == asio::ssl::error::stream_truncated) {
        cut = true;
        failure = fail("The answer of " + host + " ended before its body was complete.");
      } else if (ec) {
        failure = fail("The answer of " + host + " could not be read: " + ec.message() + ".");
      }
      if (failure) {
        // The bytes that came with the end are handed out first; the failure is the next read's.
        if (got > 0) {
          pending = std::move(failure);
          out = got;
        } else {
          out = std::move(*failure);
        }
        co_return;
      }
      if (got > 0) {
        out = got;
        co_return;
      }
    }
  }

  async::Task<Result<std::size_t>> read_some(std::span<char> into) override {
    if (into.empty()) co_return std::size_t{0};
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) co_return fail("The server " + host + " did not answer in time.");
    std::optional<Result<std::size_t>> out;
    auto work = read_into(into, out);
    if (!co_await async::with_timeout(left, std::move(work)))
      co_return fail("The server " + host + " did not answer in time.");
    co_return std::move(*out);
  }

  Stream stream;
  std::string host;
  Clock::time_point deadline;
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::buffer_body> parser;
};

template <class Stream>
async::Task<void> send(Stream& stream, const Request& r, std::optional<Status>& out) {
  bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(r.method), target_of(r.url), 11};
  if (req.method() == bhttp::verb::unknown) req.method_string(r.method);
  req.set(bhttp::field::host, r.url.host());
  req.set(bhttp::field::connection, "close");
  for (const auto& [name, value] : r.headers) req.set(name, value);
  if (!r.body.empty() || r.method == "POST" || r.method == "PUT" || r.method == "PATCH") {
    req.body() = r.body;
    req.prepare_payload();
  }
  auto [ec, written] = co_await bhttp::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
  (void)written;
  if (ec) out = fail("The request to " + r.url.host() + " could not be sent: " + ec.message() + ".");
  else out = Status{};
}

// Resolves and connects, and for https shakes hands; the stream lands in `plain` or `secure`.
async::Task<void> reach(const Request& r, std::optional<tcp::socket>& plain,
                        std::optional<asio::ssl::stream<tcp::socket>>& secure, std::optional<Status>& out) {
  auto executor = co_await asio::this_coro::executor;
  const bool tls = r.url.scheme() == "https";
  std::string host = r.url.hostname();
  std::string lookup = host.size() > 2 && host.front() == '[' ? host.substr(1, host.size() - 2) : host;
  std::string port = r.url.port().empty() ? (tls ? "443" : "80") : r.url.port();
  tcp::resolver resolver(executor);
  auto [ec, found] = co_await resolver.async_resolve(lookup, port, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    out = fail("The server " + host + " could not be found: " + ec.message() + ".");
    co_return;
  }
  tcp::socket socket(executor);
  auto [cec, at] = co_await asio::async_connect(socket, found, asio::as_tuple(asio::use_awaitable));
  (void)at;
  if (cec) {
    out = fail("The server " + r.url.host() + " could not be reached: " + cec.message() + ".");
    co_return;
  }
  if (!tls) {
    plain.emplace(std::move(socket));
    out = Status{};
    co_return;
  }
  secure.emplace(std::move(socket), tls::client_context());
  if (!tls::prepare(*secure, lookup)) {
    out = fail("The secure connection to " + host + " could not be prepared.");
    co_return;
  }
  auto [hec] = co_await secure->async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (hec) out = fail("The secure connection to " + host + " failed: " + hec.message() + ".");
  else out = Status{};
}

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
  std::optional<Status> sent;
  auto sending = send(body->stream, r, sent);
  if (!co_await async::with_timeout(deadline - Clock::now(), std::move(sending))) co_return fail(late(r));
  if (!*sent) co_return fail(sent->error());
  std::optional<Status> head;
  auto reading = body->read_head(head);
  if (!co_await async::with_timeout(deadline - Clock::now(), std::move(reading))) co_return fail(late(r));
  if (!*head) co_return fail(head->error());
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
  const auto deadline = Clock::now() + request.timeout;
  std::optional<tcp::socket> plain;
  std::optional<asio::ssl::stream<tcp::socket>> secure;
  std::optional<Status> reached;
  auto reaching = reach(request, plain, secure, reached);
  const auto connect_limit = std::min<Clock::duration>(connect_timeout, request.timeout);
  if (!co_await async::with_timeout(connect_limit, std::move(reaching)))
    co_return fail("The server " + request.url.host() + " could not be reached in time.");
  if (!*reached) co_return fail(reached->error());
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
