// The WebSocket client against the loopback device server: the handshake with the caller's own
// header, text both ways, how a socket ends (close codes, a close without code, a dropped
// stream), a cancelled read, and TLS with the certificate and host name checked.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>

#include "platform/async.hpp"
#include "platform/websocket.hpp"
#include "support/device_server.hpp"

namespace websocket = platform::websocket;
namespace async = platform::async;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::DeviceServer;
using Kind = websocket::Message::Kind;

namespace {

websocket::Request device_socket(const std::string& base, const std::string& access) {
  websocket::Request r;
  r.url = *platform::url::parse(base + "/api/v1/ws/device");
  r.headers = {{"Sec-WebSocket-Protocol", "device, access_token." + access}};
  return r;
}

platform::Result<websocket::Socket> open(websocket::Request r) {
  return async::block_on(websocket::Socket::connect(std::move(r)));
}

platform::Result<websocket::Message> read(websocket::Socket& s) { return async::block_on(s.read()); }

std::string ws_base(const DeviceServer& server) { return "ws://127.0.0.1:" + std::to_string(server.port()); }

TEST(WebSocket, HandshakeTextAndTheWaysASocketEnds) {
  DeviceServer server;
  auto tokens = server.issue();
  auto socket = open(device_socket(ws_base(server), tokens.access));
  ASSERT_TRUE(socket) << socket.error();
  auto peer = server.wait_peer(5s);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->protocol(), "device, access_token." + tokens.access);

  ASSERT_TRUE(async::block_on(socket->write_text(R"({"type":"ping"})")));
  EXPECT_EQ(peer->next(5s), R"({"type":"ping"})");
  peer->send(R"({"type":"call","id":"1","op":"system.info"})");
  auto got = read(*socket);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->kind, Kind::text);
  EXPECT_EQ(got->data, R"({"type":"call","id":"1","op":"system.info"})");

  // A dead peer is noticed by the connection itself.
  int keepalive = 0, idle = 0, user_timeout = 0;
  socklen_t n = sizeof(int);
  ::getsockopt(socket->descriptor(), SOL_SOCKET, SO_KEEPALIVE, &keepalive, &n);
  ::getsockopt(socket->descriptor(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, &n);
  ::getsockopt(socket->descriptor(), IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, &n);
  EXPECT_EQ(keepalive, 1);
  EXPECT_EQ(idle, 30);
  EXPECT_EQ(user_timeout, 60000);

  struct Case {
    std::optional<std::uint16_t> close;  // none: the stream is dropped
    Kind kind;
    std::optional<std::uint16_t> code;
  };
  for (const Case& c : {Case{4403, Kind::close, 4403}, Case{1000, Kind::close, 1000}, Case{0, Kind::close, std::nullopt},
                        Case{std::nullopt, Kind::ended, std::nullopt}}) {
    auto s = open(device_socket(ws_base(server), tokens.access));
    ASSERT_TRUE(s) << s.error();
    auto p = server.wait_peer(5s);
    ASSERT_TRUE(p);
    if (c.close) {
      p->close(*c.close);
    } else {
      p->drop();
    }
    auto end = read(*s);
    ASSERT_TRUE(end) << end.error();
    EXPECT_EQ(end->kind, c.kind);
    EXPECT_EQ(end->code, c.code);
  }
}

TEST(WebSocket, RefusedHandshakesAndBadHeadersNameNoValue) {
  DeviceServer server;
  auto tokens = server.issue();
  auto stale = open(device_socket(ws_base(server), "not-the-token"));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "The server 127.0.0.1:" + std::to_string(server.port()) + " declined the socket (HTTP 401).");
  EXPECT_EQ(stale.error().find("not-the-token"), std::string::npos);

  auto bad = device_socket(ws_base(server), tokens.access + "\r\nX-Evil: 1");
  auto refused = open(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "A socket header value holds a line break or a NUL.");
  EXPECT_EQ(server.requests_for("/api/v1/ws/device").size(), 1u) << "nothing was sent";

  websocket::Request http;
  http.url = *platform::url::parse("http://127.0.0.1:" + std::to_string(server.port()) + "/");
  EXPECT_EQ(open(http).error(), "Only ws and wss addresses can be opened as sockets.");
}

TEST(WebSocket, ACancelledReadEndsAtOnce) {
  DeviceServer server;
  auto tokens = server.issue();
  auto socket = open(device_socket(ws_base(server), tokens.access));
  ASSERT_TRUE(socket);
  auto peer = server.wait_peer(5s);
  ASSERT_TRUE(peer);
  websocket::Socket& s = *socket;
  std::atomic<bool> unwound{false};
  auto handle = async::spawn_task([](websocket::Socket& s, std::atomic<bool>& unwound) -> async::Task<void> {
    struct Mark {
      std::atomic<bool>& flag;
      ~Mark() { flag = true; }
    } mark{unwound};
    (void)co_await s.read();
    ADD_FAILURE() << "the read ended without a message";
  }(s, unwound));
  std::this_thread::sleep_for(100ms);
  auto begun = std::chrono::steady_clock::now();
  handle.abort();
  async::block_on(handle.stopped());
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 1s);
  EXPECT_TRUE(unwound);
  EXPECT_TRUE(peer->gone(5s)) << "the cancelled socket is closed";
}

// A certificate authority of the test's own, trusted through SSL_CERT_FILE, and a server
// certificate from it for the name "localhost" only.
struct Certificates {
  fs::path dir;
  bool ok = false;
  Certificates() {
    char pattern[] = "/tmp/ws-test-XXXXXX";
    dir = ::mkdtemp(pattern);
    auto run = [&](const std::string& cmd) { return std::system(("cd " + dir.string() + " && " + cmd + " >/dev/null 2>&1").c_str()); };
    ok = run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=test-ca -keyout ca.key -out ca.pem") == 0 &&
         run("openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout server.key -out server.csr") == 0 &&
         run("printf 'subjectAltName=DNS:localhost' > ext && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key "
             "-CAcreateserial -days 2 -extfile ext -out server.pem") == 0;
  }
  ~Certificates() { fs::remove_all(dir); }
};

TEST(WebSocket, TlsVerifiesTheCertificateAndTheName) {
  Certificates certs;
  ASSERT_TRUE(certs.ok);
  // Read by OpenSSL when the client's trust store is first set up, which this test does first.
  ::setenv("SSL_CERT_FILE", (certs.dir / "ca.pem").c_str(), 1);
  DeviceServer server({"127.0.0.1", (certs.dir / "server.pem").string(), (certs.dir / "server.key").string()});
  auto tokens = server.issue();
  const std::string port = std::to_string(server.port());
  auto socket = open(device_socket("wss://localhost:" + port, tokens.access));
  ASSERT_TRUE(socket) << socket.error();
  auto peer = server.wait_peer(5s);
  ASSERT_TRUE(peer);
  peer->send("over tls");
  auto got = read(*socket);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->data, "over tls");
  peer->close(4403);
  auto end = read(*socket);
  ASSERT_TRUE(end) << end.error();
  EXPECT_EQ(end->code, 4403);

  auto wrong_name = open(device_socket("wss://127.0.0.1:" + port, tokens.access));
  ASSERT_FALSE(wrong_name);
  EXPECT_TRUE(wrong_name.error().starts_with("The secure connection to 127.0.0.1 failed:")) << wrong_name.error();
}

}  // namespace
