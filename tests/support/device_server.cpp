#include "support/device_server.hpp"

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include "platform/codec.hpp"

namespace test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ws = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

std::optional<std::string> DeviceServer::Peer::next_not_ping(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto frame = next(left);
    if (!frame) return std::nullopt;
    if (frame->rfind(R"({"type":"ping")", 0) != 0) return frame;
  }
}

namespace {

bool is_reply(const std::string& frame) {
  return frame.rfind(R"({"type":"ping")", 0) != 0 && frame.rfind(R"({"type":"hello")", 0) != 0;
}

struct Close {
  std::uint16_t code;
};
using Outgoing = std::variant<std::string, Close>;

struct Driver {
  int count = 0;
  bool one_at_a_time = true;
  std::function<std::string(int)> frame;
  int sent = 0;
  int received = 0;
  Clock::time_point begun;
  std::promise<std::chrono::nanoseconds> done;
};

template <class S>
class PeerOf final : public DeviceServer::Peer, public std::enable_shared_from_this<PeerOf<S>> {
 public:
  PeerOf(asio::io_context& io, S stream, std::string protocol)
      : io_(io), ws_(std::move(stream)), protocol_(std::move(protocol)) {}

  ws::stream<S>& socket() { return ws_; }

  void start() {
    asio::co_spawn(io_, read_loop(this->shared_from_this()), asio::detached);
  }

  std::optional<std::string> next(std::chrono::milliseconds limit) override {
    std::unique_lock lock(m_);
    if (!cv_.wait_for(lock, limit, [&] { return !frames_.empty(); })) return std::nullopt;
    auto f = std::move(frames_.front());
    frames_.pop_front();
    return f;
  }
  void send(std::string text) override {
    asio::post(io_, [self = this->shared_from_this(), text = std::move(text)]() mutable {
      self->enqueue(std::move(text));
    });
  }
  void close(std::uint16_t code) override {
    asio::post(io_, [self = this->shared_from_this(), code] { self->enqueue(Close{code}); });
  }
  void drop() override {
    asio::post(io_, [self = this->shared_from_this()] {
      boost::system::error_code ignored;
      beast::get_lowest_layer(self->ws_).close(ignored);
    });
  }
  bool gone(std::chrono::milliseconds limit) override {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return gone_; });
  }
  std::string protocol() const override { return protocol_; }

  std::optional<std::chrono::nanoseconds> drive(int count, bool one_at_a_time, std::function<std::string(int)> frame,
                                                std::chrono::milliseconds limit) override {
    auto driver = std::make_shared<Driver>();
    driver->count = count;
    driver->one_at_a_time = one_at_a_time;
    driver->frame = std::move(frame);
    auto result = driver->done.get_future();
    asio::post(io_, [self = this->shared_from_this(), driver] {
      self->driver_ = driver;
      driver->begun = Clock::now();
      const int first = driver->one_at_a_time ? 1 : driver->count;
      for (; driver->sent < first; ++driver->sent) self->enqueue(driver->frame(driver->sent));
    });
    if (result.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return result.get();
  }

 private:
  void enqueue(Outgoing item) {
    out_.push_back(std::move(item));
    if (writing_) return;
    writing_ = true;
    asio::co_spawn(io_, write_loop(this->shared_from_this()), asio::detached);
  }

  static asio::awaitable<void> write_loop(std::shared_ptr<PeerOf> self) {
    while (!self->out_.empty()) {
      Outgoing item = std::move(self->out_.front());
      self->out_.pop_front();
      if (auto* text = std::get_if<std::string>(&item)) {
        self->ws_.text(true);
        auto [ec, n] = co_await self->ws_.async_write(asio::buffer(*text), as_result);
        (void)n;
        if (ec) break;
      } else {
        auto [ec] = co_await self->ws_.async_close(ws::close_reason(std::get<Close>(item).code), as_result);
        if (ec) break;
      }
    }
    self->out_.clear();
    self->writing_ = false;
  }

  static asio::awaitable<void> read_loop(std::shared_ptr<PeerOf> self) {
    beast::flat_buffer buffer;
    for (;;) {
      buffer.clear();
      auto [ec, n] = co_await self->ws_.async_read(buffer, as_result);
      (void)n;
      if (ec) break;
      std::string text = beast::buffers_to_string(buffer.data());
      if (auto d = self->driver_) {
        if (!is_reply(text)) continue;
        ++d->received;
        if (d->received == d->count) {
          self->driver_.reset();
          d->done.set_value(Clock::now() - d->begun);
        } else if (d->one_at_a_time) {
          self->enqueue(d->frame(d->sent++));
        }
        continue;
      }
      std::lock_guard lock(self->m_);
      self->frames_.push_back(std::move(text));
      self->cv_.notify_all();
    }
    std::lock_guard lock(self->m_);
    self->gone_ = true;
    self->cv_.notify_all();
  }

  asio::io_context& io_;
  ws::stream<S> ws_;
  std::string protocol_;
  std::deque<Outgoing> out_;
  bool writing_ = false;
  std::shared_ptr<Driver> driver_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::string> frames_;
  bool gone_ = false;
};

std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  platform::codec::random_bytes(raw.data(), raw.size());
  return platform::codec::hex(raw);
}

std::string new_uuid() {
  auto u = platform::codec::uuid_v4();
  return u ? u->to_string() : "00000000-0000-4000-8000-000000000001";
}

std::optional<std::string> json_text(const std::string& body, const char* key) {
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_object() || !doc.contains(key) || !doc[key].is_string()) return std::nullopt;
  return doc[key].get<std::string>();
}

std::string pair_json(const DeviceServer::Tokens& t) {
  return nlohmann::json{{"access_token", t.access}, {"refresh_token", t.refresh}}.dump();
}

}  // namespace

struct DeviceServer::Impl {
  Options options;
  asio::io_context io{1};
  // The loop runs on while the acceptor is closed (stop_listening).
  asio::executor_work_guard<asio::io_context::executor_type> running{io.get_executor()};
  std::optional<asio::ssl::context> tls;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread thread;

  mutable std::mutex m;
  mutable std::condition_variable cv;
  std::string host;
  std::string code = "PAIR-CODE-1";
  std::string email = "ada@example.com";
  bool redeemed = false;
  Tokens tokens;
  std::string device_id;
  int serial = 0;
  std::map<std::pair<std::string, std::string>, Route> routes;
  int refuse = 0;
  std::vector<Request> log;
  std::vector<std::shared_ptr<Peer>> peers;
  std::size_t handed = 0;
  // Held answers wait on these timers until the test lets them go (the server's thread only).
  bool let_go = false;
  std::vector<std::shared_ptr<asio::steady_timer>> holding;

  asio::awaitable<void> held() {
    if (let_go) co_return;
    auto timer = std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
    holding.push_back(timer);
    auto [ec] = co_await timer->async_wait(as_result);
    (void)ec;
  }

  std::string scheme(bool socket) const {
    if (socket) return tls ? "wss" : "ws";
    return tls ? "https" : "http";
  }
  std::string base(bool socket) const {
    std::lock_guard lock(m);
    return scheme(socket) + "://" + host + ":" + std::to_string(port);
  }

  Tokens rotate_locked() {
    ++serial;
    tokens.access = DeviceServer::access_token(DeviceServer::kUser, device_id, serial);
    tokens.refresh = "refresh-" + random_hex(16);
    return tokens;
  }
  Tokens issue() {
    std::lock_guard lock(m);
    device_id = new_uuid();
    return rotate_locked();
  }

  Answer standard(const Request& r) {
    auto json_answer = [](int status, std::string body) { return Answer{status, std::move(body), {}}; };
    if (r.method == "GET" && r.path == "/api/public/endpoints") {
      return json_answer(200, nlohmann::json{{"api_url", base(false)}, {"ws_url", base(true)}}.dump());
    }
    if (r.method == "POST" && (r.path == "/api/v1/auth/pairing-codes/preview" ||
                               r.path == "/api/v1/auth/pairing-codes/redeem")) {
      auto given = json_text(r.body, "code");
      std::unique_lock lock(m);
      if (!given || *given != code || redeemed) return json_answer(400, R"({"detail":"invalid code"})");
      if (r.path.ends_with("/preview")) return json_answer(200, nlohmann::json{{"email", email}}.dump());
      redeemed = true;
      device_id = new_uuid();
      return json_answer(200, pair_json(rotate_locked()));
    }
    if (r.method == "PUT" && r.path == "/api/v1/sessions/current/app") {
      std::lock_guard lock(m);
      if (r.authorization != "Bearer " + tokens.access) return json_answer(401, R"({"detail":"unauthorized"})");
      return json_answer(200, "{}");
    }
    if (r.method == "POST" && r.path == "/api/v1/auth/refresh") {
      auto given = json_text(r.body, "refresh_token");
      std::lock_guard lock(m);
      if (!given || tokens.refresh.empty() || *given != tokens.refresh) return json_answer(401, R"({"detail":"expired"})");
      return json_answer(200, pair_json(rotate_locked()));
    }
    if (r.method == "POST" && r.path == "/api/v1/auth/logout") {
      auto given = json_text(r.body, "refresh_token");
      std::lock_guard lock(m);
      if (given && *given == tokens.refresh) tokens = {};
      return json_answer(200, "{}");
    }
    return json_answer(404, R"({"detail":"not found"})");
  }

  Answer dispatch(const Request& r) {
    Route custom;
    {
      std::lock_guard lock(m);
      auto it = routes.find({r.method, r.path});
      if (it != routes.end()) custom = it->second;
    }
    return custom ? custom(r) : standard(r);
  }

  // Whether the handshake offers the current access token as a subprotocol.
  bool offers_current_token(const std::string& protocol) {
    std::lock_guard lock(m);
    if (tokens.access.empty()) return false;
    std::size_t at = 0;
    while (at <= protocol.size()) {
      auto comma = protocol.find(',', at);
      std::string item = protocol.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
      while (!item.empty() && item.front() == ' ') item.erase(0, 1);
      while (!item.empty() && item.back() == ' ') item.pop_back();
      if (item == "access_token." + tokens.access) return true;
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
    return false;
  }

  template <class S>
  asio::awaitable<void> handle(S stream) {
    beast::flat_buffer buffer;
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(16 * 1024 * 1024);
    auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, as_result);
    (void)n;
    if (ec) co_return;
    auto req = parser.release();
    Request r;
    r.method = std::string(req.method_string());
    std::string target(req.target());
    r.path = target.substr(0, target.find('?'));
    r.host = std::string(req[bhttp::field::host]);
    r.authorization = std::string(req[bhttp::field::authorization]);
    r.user_agent = std::string(req[bhttp::field::user_agent]);
    r.protocol = std::string(req[bhttp::field::sec_websocket_protocol]);
    r.body = req.body();
    int refused;
    {
      std::lock_guard lock(m);
      log.push_back(r);
      refused = refuse;
      cv.notify_all();
    }

    Answer answer;
    bool upgrade = false;
    if (ws::is_upgrade(req) && r.path == "/api/v1/ws/device") {
      if (refused) {
        answer = Answer{refused, R"({"detail":"refused"})", {}};
      } else if (!offers_current_token(r.protocol)) {
        answer = Answer{401, R"({"detail":"unauthorized"})", {}};
      } else {
        upgrade = true;
      }
    } else {
      answer = dispatch(r);
    }

    if (upgrade) {
      auto peer = std::make_shared<PeerOf<S>>(io, std::move(stream), r.protocol);
      peer->socket().set_option(ws::stream_base::decorator(
          [](ws::response_type& res) { res.set(bhttp::field::sec_websocket_protocol, "device"); }));
      auto [aec] = co_await peer->socket().async_accept(req, as_result);
      if (aec) co_return;
      peer->start();
      std::lock_guard lock(m);
      peers.push_back(peer);
      cv.notify_all();
      co_return;
    }

    auto wait = [this](std::chrono::milliseconds d) -> asio::awaitable<void> {
      if (d.count() <= 0) co_return;
      asio::steady_timer timer(io, d);
      auto [tec] = co_await timer.async_wait(as_result);
      (void)tec;
    };
    auto close = [&stream] {
      boost::system::error_code ignored;
      beast::get_lowest_layer(stream).shutdown(tcp::socket::shutdown_both, ignored);
    };
    if (answer.held) co_await held();
    if (answer.sending != Sending::body_later) co_await wait(answer.delay);
    if (answer.sending == Sending::nothing) {
      close();
      co_return;
    }
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(answer.status), 11};
    res.set(bhttp::field::content_type, "application/json");
    for (const auto& [name, value] : answer.headers) res.set(name, value);
    res.body() = answer.body;
    res.keep_alive(false);
    res.prepare_payload();
    if (answer.sending == Sending::whole) {
      auto [wec, written] = co_await bhttp::async_write(stream, res, as_result);
      (void)wec;
      (void)written;
      close();
      co_return;
    }
    // The head as announced (with the whole body's length), then the body by hand.
    bhttp::response_serializer<bhttp::string_body> head{res};
    auto [hec, sent] = co_await bhttp::async_write_header(stream, head, as_result);
    (void)sent;
    if (hec) co_return;
    std::string_view body = answer.body;
    if (answer.sending == Sending::cut) body = body.substr(0, body.size() / 2);
    if (answer.sending == Sending::body_later) co_await wait(answer.delay);
    auto [bec, bytes] = co_await asio::async_write(stream, asio::buffer(body.data(), body.size()), as_result);
    (void)bec;
    (void)bytes;
    close();
  }

  asio::awaitable<void> connection(tcp::socket socket) {
    if (!tls) {
      co_await handle(std::move(socket));
      co_return;
    }
    beast::ssl_stream<tcp::socket> secure(std::move(socket), *tls);
    auto [ec] = co_await secure.async_handshake(asio::ssl::stream_base::server, as_result);
    if (ec) co_return;
    co_await handle(std::move(secure));
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(as_result);
      if (ec) co_return;
      socket.set_option(tcp::no_delay(true));
      asio::co_spawn(io, connection(std::move(socket)), asio::detached);
    }
  }
};

namespace {

void listen(DeviceServer::Impl& impl, std::uint16_t port) {
  tcp::endpoint at(asio::ip::make_address(impl.options.address), port);
  impl.acceptor.open(at.protocol());
  impl.acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl.acceptor.bind(at);
  impl.acceptor.listen();
  asio::co_spawn(impl.io, impl.accept_loop(), asio::detached);
}

}  // namespace

DeviceServer::DeviceServer() : DeviceServer(Options{}) {}

DeviceServer::DeviceServer(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  impl_->host = options.address;
  if (!options.certificate.empty()) {
    impl_->tls.emplace(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(options.certificate);
    impl_->tls->use_private_key_file(options.key, asio::ssl::context::pem);
  }
  listen(*impl_, 0);
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

DeviceServer::~DeviceServer() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  std::lock_guard lock(impl_->m);
  impl_->peers.clear();
}

std::uint16_t DeviceServer::port() const { return impl_->port; }

void DeviceServer::stop_listening() {
  std::promise<void> done;
  asio::post(impl_->io, [&] {
    boost::system::error_code ec;
    impl_->acceptor.close(ec);
    done.set_value();
  });
  done.get_future().wait();
}

bool DeviceServer::listen_again() {
  std::promise<bool> done;
  asio::post(impl_->io, [&] {
    try {
      listen(*impl_, impl_->port);
      done.set_value(true);
    } catch (const std::exception&) {
      boost::system::error_code ec;
      impl_->acceptor.close(ec);
      done.set_value(false);
    }
  });
  return done.get_future().get();
}
std::string DeviceServer::origin() const { return impl_->base(false); }

void DeviceServer::use_host_name(std::string name) {
  std::lock_guard lock(impl_->m);
  impl_->host = std::move(name);
}

void DeviceServer::set_code(std::string code, std::string email) {
  std::lock_guard lock(impl_->m);
  impl_->code = std::move(code);
  impl_->email = std::move(email);
  impl_->redeemed = false;
}

DeviceServer::Tokens DeviceServer::issue() { return impl_->issue(); }

DeviceServer::Tokens DeviceServer::current() const {
  std::lock_guard lock(impl_->m);
  return impl_->tokens;
}

std::string DeviceServer::access_token(const std::string& user, const std::string& device, int serial) {
  std::string claims = nlohmann::json{{"sub", user}, {"sid", device}, {"type", "access"}, {"n", serial}}.dump();
  return "eyJhbGciOiJIUzI1NiJ9." + platform::codec::base64url_encode(claims) + ".c2ln";
}

void DeviceServer::route(const std::string& method, const std::string& path, Route handler) {
  std::lock_guard lock(impl_->m);
  if (handler) {
    impl_->routes[{method, path}] = std::move(handler);
  } else {
    impl_->routes.erase({method, path});
  }
}

DeviceServer::Answer DeviceServer::standard(const Request& request) { return impl_->standard(request); }

void DeviceServer::refuse_sockets(int status) {
  std::lock_guard lock(impl_->m);
  impl_->refuse = status;
}

void DeviceServer::answer_held() {
  asio::post(impl_->io, [impl = impl_.get()] {
    impl->let_go = true;
    for (auto& timer : impl->holding) timer->cancel();
    impl->holding.clear();
  });
}

std::vector<DeviceServer::Request> DeviceServer::requests() const {
  std::lock_guard lock(impl_->m);
  return impl_->log;
}

std::vector<DeviceServer::Request> DeviceServer::requests_for(const std::string& path) const {
  std::vector<Request> out;
  for (auto& r : requests())
    if (r.path == path) out.push_back(r);
  return out;
}

bool DeviceServer::wait_for(const std::string& path, std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->m);
  return impl_->cv.wait_for(lock, limit, [&] {
    std::size_t seen = 0;
    for (const auto& r : impl_->log) seen += r.path == path;
    return seen >= count;
  });
}

std::shared_ptr<DeviceServer::Peer> DeviceServer::wait_peer(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->m);
  if (!impl_->cv.wait_for(lock, limit, [&] { return impl_->peers.size() > impl_->handed; })) return nullptr;
  return impl_->peers[impl_->handed++];
}

std::size_t DeviceServer::sockets_accepted() const {
  std::lock_guard lock(impl_->m);
  return impl_->peers.size();
}

}  // namespace test_support
