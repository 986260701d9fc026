#include "platform/websocket.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "platform/async.hpp"
#include "cancel_closes.hpp"
#include "header_rules.hpp"
#include "tls_internal.hpp"

namespace platform::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

using cancel_closes::CancelCloses;
using cancel_closes::uncancellable;
using header_rules::clean_value;
using header_rules::token;

// A dead peer ends the connection within about a minute, whether the link is idle (keepalive
// probes) or has data in flight (the user time-out).
void keep_alive(tcp::socket& socket) {
  const int fd = socket.native_handle();
  int on = 1, idle = 30, interval = 10, count = 3;
  unsigned int unacknowledged_ms = 60000;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &unacknowledged_ms, sizeof unacknowledged_ms);
}

// The description of a failure, as the end of a sentence.
std::string said(const error_code& ec) {
  std::string text = ec.message();
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
  return text;
}

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

}  // namespace

struct Socket::Impl {
  virtual ~Impl() = default;
  virtual async::Task<Result<Message>> read() = 0;
  virtual async::Task<Status> write_text(std::string text) = 0;
  virtual int descriptor() const = 0;
};

namespace {

template <class Next>
class Stream final : public Socket::Impl {
 public:
  template <class... A>
  Stream(std::string host, A&&... next) : host_(std::move(host)), stream_(std::forward<A>(next)...) {}

  ws::stream<Next>& stream() { return stream_; }
  tcp::socket& lowest() { return beast::get_lowest_layer(stream_); }
  void close() { cancel_closes::close_lowest(stream_); }

  async::Task<Status> handshake(const Request& r) {
    const auto headers = r.headers;
    if (r.max_message != 0) stream_.read_message_max(r.max_message);
    stream_.set_option(ws::stream_base::decorator([headers](ws::request_type& req) {
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    std::string target = r.url.pathname();
    if (target.empty()) target = "/";
    if (auto q = r.url.query()) target += "?" + *q;
    ws::response_type answer;
    CancelCloses guard(co_await asio::this_coro::cancellation_state, [this] { close(); });
    auto [ec] = co_await stream_.async_handshake(answer, r.url.host(), target, uncancellable(as_result));
    guard.throw_if_cancelled();
    if (ec == ws::error::upgrade_declined) {
      co_return fail("The server " + host_ + " declined the socket (HTTP " + std::to_string(answer.result_int()) + ").");
    }
    if (ec) co_return fail("The socket handshake with " + host_ + " failed: " + said(ec) + ".");
    co_return ok();
  }

  async::Task<Result<Message>> read() override {
    buffer_.clear();
    CancelCloses guard(co_await asio::this_coro::cancellation_state, [this] { close(); });
    auto [ec, n] = co_await stream_.async_read(buffer_, uncancellable(as_result));
    (void)n;
    guard.throw_if_cancelled();
    Message m;
    if (ec == ws::error::closed) {
      m.kind = Message::Kind::close;
      if (stream_.reason().code != ws::close_code::none) m.code = static_cast<std::uint16_t>(stream_.reason().code);
      co_return m;
    }
    if (ec == asio::error::eof || ec == beast::http::error::end_of_stream || ec == asio::ssl::error::stream_truncated) {
      m.kind = Message::Kind::ended;
      co_return m;
    }
    if (ec) co_return fail("The socket to " + host_ + " failed: " + said(ec) + ".");
    m.kind = stream_.got_text() ? Message::Kind::text : Message::Kind::binary;
    m.data = beast::buffers_to_string(buffer_.data());
    buffer_.clear();
    co_return m;
  }

  async::Task<Status> write_text(std::string text) override {
    CancelCloses guard(co_await asio::this_coro::cancellation_state, [this] { close(); });
    stream_.text(true);
    auto [ec, n] = co_await stream_.async_write(asio::buffer(text), uncancellable(as_result));
    (void)n;
    guard.throw_if_cancelled();
    if (ec) co_return fail("The socket to " + host_ + " could not be written: " + said(ec) + ".");
    co_return ok();
  }

  int descriptor() const override {
    return const_cast<Stream*>(this)->lowest().native_handle();
  }

 private:
  std::string host_;
  ws::stream<Next> stream_;
  beast::flat_buffer buffer_;
};

}  // namespace

Socket::Socket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Socket::Socket(Socket&&) noexcept = default;
Socket& Socket::operator=(Socket&&) noexcept = default;
Socket::~Socket() = default;

async::Task<Result<Message>> Socket::read() { return impl_->read(); }
async::Task<Status> Socket::write_text(std::string text) { return impl_->write_text(std::move(text)); }
int Socket::descriptor() const { return impl_->descriptor(); }

async::Task<Result<Socket>> Socket::connect(Request r) {
  const std::string scheme(r.url.scheme());
  if (scheme != "ws" && scheme != "wss") co_return fail("Only ws and wss addresses can be opened as sockets.");
  for (const auto& [name, value] : r.headers) {
    if (!token(name)) co_return fail("A socket header name is not a valid token.");
    if (!clean_value(value)) co_return fail("A socket header value holds a line break or a NUL.");
  }
  auto executor = co_await asio::this_coro::executor;
  const bool tls = scheme == "wss";
  const std::string host = r.url.hostname();
  const std::string lookup = host.size() > 2 && host.front() == '[' ? host.substr(1, host.size() - 2) : host;
  const std::string port = r.url.port().empty() ? (tls ? "443" : "80") : r.url.port();

  tcp::resolver resolver(executor);
  auto [rec, found] = co_await resolver.async_resolve(lookup, port, as_result);
  if (rec) co_return fail("The server " + host + " could not be found: " + said(rec) + ".");
  tcp::socket socket(executor);
  {
    CancelCloses guard(co_await asio::this_coro::cancellation_state, [&socket] {
      error_code ignored;
      socket.close(ignored);
    });
    auto [cec, at] = co_await asio::async_connect(socket, found, uncancellable(as_result));
    (void)at;
    guard.throw_if_cancelled();
    if (cec) co_return fail("The server " + r.url.host() + " could not be reached: " + said(cec) + ".");
  }
  keep_alive(socket);

  if (!tls) {
    auto stream = std::make_unique<Stream<tcp::socket>>(r.url.host(), std::move(socket));
    auto shaken = co_await stream->handshake(r);
    if (!shaken) co_return fail(shaken.error());
    co_return Socket(std::move(stream));
  }

  using Tls = asio::ssl::stream<tcp::socket>;
  auto stream = std::make_unique<Stream<Tls>>(r.url.host(), std::move(socket), tls::client_context());
  Tls& secure = stream->stream().next_layer();
  if (!tls::prepare(secure, lookup)) co_return fail("The secure connection to " + host + " could not be prepared.");
  {
    CancelCloses guard(co_await asio::this_coro::cancellation_state, [&stream] { stream->close(); });
    auto [hec] = co_await secure.async_handshake(asio::ssl::stream_base::client, uncancellable(as_result));
    guard.throw_if_cancelled();
    if (hec) co_return fail("The secure connection to " + host + " failed: " + said(hec) + ".");
  }
  auto shaken = co_await stream->handshake(r);
  if (!shaken) co_return fail(shaken.error());
  co_return Socket(std::move(stream));
}

}  // namespace platform::websocket
