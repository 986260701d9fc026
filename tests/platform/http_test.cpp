// The HTTP client against loopback servers: plain answers, request checks, limits, a cancel
// that lands while an answer's head is handled, and TLS with the peer's certificate and host name
// verified.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async.hpp"
#include "platform/http.hpp"
#include "support/holding_server.hpp"
#include "support/http_fixture.hpp"
#include "support/loopback_listener.hpp"

namespace http = platform::http;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using test_support::Server;

http::Request get(const std::string& address) {
  http::Request r;
  r.url = *platform::url::parse(address);
  r.timeout = 5s;
  return r;
}

TEST(Http, PlainAnswersAndEchoedRequests) {
  Server server;
  ASSERT_GT(server.port(), 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  auto ok = http::fetch_blocking(get(base + "/ok"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->status, 200u);
  EXPECT_EQ(ok->body, "hello");
  EXPECT_EQ(ok->header("x-FIXTURE"), std::optional<std::string>("yes"));

  auto post = get(base + "/echo?q=1");
  post.method = "POST";
  post.headers = {{"Authorization", "Bearer t0ken"}, {"Content-Type", "application/json"}};
  post.body = R"({"a":1})";
  auto echoed = http::fetch_blocking(post);
  ASSERT_TRUE(echoed) << echoed.error();
  EXPECT_TRUE(echoed->body.starts_with("POST /echo?q=1\n")) << echoed->body;
  EXPECT_NE(echoed->body.find("Authorization: Bearer t0ken"), std::string::npos);
  EXPECT_NE(echoed->body.find("Host: 127.0.0.1:" + std::to_string(server.port())), std::string::npos);
  EXPECT_TRUE(echoed->body.ends_with(R"({"a":1})"));

  EXPECT_EQ(http::fetch_blocking(get(base + "/missing"))->status, 404u);
}

// The whole body of a streamed answer, read in pieces of `piece` bytes, or the failure.
platform::Result<std::string> drain(http::Streamed& answer, std::size_t piece) {
  std::string body;
  std::vector<char> buffer(piece);
  while (true) {
    auto read = platform::async::block_on(answer.read_some(std::span<char>(buffer)));
    if (!read) return platform::fail(read.error());
    if (*read == 0) return body;
    body.append(buffer.data(), *read);
  }
}

TEST(Http, StreamedAnswersComePieceByPieceWithinTheirLimits) {
  Server server;
  ASSERT_GT(server.port(), 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  auto big = platform::async::block_on(http::open(get(base + "/big"), 2s));
  ASSERT_TRUE(big) << big.error();
  EXPECT_EQ(big->status(), 200u);
  EXPECT_EQ(big->header("x-fixture"), std::optional<std::string>("yes"));
  auto body = drain(*big, 1000);
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(*body, std::string(2 * 1024 * 1024, 'x'));

  // A redirect is the answer itself; an error status too.
  auto moved = platform::async::block_on(http::open(get(base + "/redirect?code=302&to=/ok"), 2s));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status(), 302u);
  EXPECT_EQ(moved->header("Location"), std::optional<std::string>("/ok"));
  EXPECT_EQ(platform::async::block_on(http::open(get(base + "/missing"), 2s))->status(), 404u);

  auto cut = platform::async::block_on(http::open(get(base + "/cut"), 2s));
  ASSERT_TRUE(cut);
  EXPECT_EQ(drain(*cut, 4).error(), "The answer of 127.0.0.1:" + std::to_string(server.port()) +
                                        " ended before its body was complete.");
  EXPECT_TRUE(cut->cut_short());

  // The request's limit covers the body: a stalled body fails once it has passed.
  auto request = get(base + "/stall");
  request.timeout = 1s;
  auto stalled = platform::async::block_on(http::open(request, 1s));
  ASSERT_TRUE(stalled);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(drain(*stalled, 4096).error(), "The server 127.0.0.1:" + std::to_string(server.port()) +
                                               " did not answer in time.");
  EXPECT_FALSE(stalled->cut_short()) << "running out of time is no early end";
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);

  auto refused = platform::async::block_on(http::open(get("http://127.0.0.1:1/ok"), 2s));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("The server 127.0.0.1:1 could not be reached")) << refused.error();
}

TEST(Http, RefusesUnsafeRequestsAndKeepsItsLimits) {
  auto bad = get("http://127.0.0.1:1/ok");
  bad.headers = {{"X-Evil", "a\r\nInjected: 1"}};
  EXPECT_EQ(http::fetch_blocking(bad).error(), "A request header value holds a line break or a NUL.");
  bad.headers = {{"Bad Name", "x"}};
  EXPECT_EQ(http::fetch_blocking(bad).error(), "A request header name is not a valid token.");
  bad.headers.clear();
  bad.method = "GET /x HTTP/1.1";
  EXPECT_EQ(http::fetch_blocking(bad).error(), "The request method is not a valid token.");
  EXPECT_EQ(http::fetch_blocking(get("ftp://127.0.0.1/x")).error(), "Only http and https addresses can be fetched.");

  Server server;
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  auto big = get(base + "/big");
  big.max_body = 1024 * 1024;
  EXPECT_EQ(http::fetch_blocking(big).error(), "The answer of 127.0.0.1:" + std::to_string(server.port()) + " is too large.");
  auto slow = get(base + "/slow");
  slow.timeout = 300ms;
  auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(http::fetch_blocking(slow).error(), "The server 127.0.0.1:" + std::to_string(server.port()) + " did not answer in time.");
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 3s);
}

// A cancel emitted on the exchange's own worker just behind the completion of its answer's head,
// which came in one write with the first event of an endless stream: the worker handles the head
// and starts reading the body before it gets to the cancel. The service, on a thread of its own,
// signals the test's watcher on the same worker, then writes the head, while the worker is held,
// so that the worker finds both in one wake and serves the watcher first.
struct CancelBehindTheHead {
  test_support::LoopbackListener listener = test_support::listen_on_loopback();
  int signal[2] = {-1, -1};
  platform::async::StopSignal asked;              // the service has the whole request
  std::binary_semaphore held{0}, written{0};      // the worker is held; the service has written
  std::optional<platform::async::TaskHandle> exchange;
  std::atomic<bool> stop{false};
  std::mutex m;
  std::condition_variable changed;
  bool closed = false;  // the client closed the connection

  CancelBehindTheHead() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signal), 0); }
  ~CancelBehindTheHead() {
    ::close(listener.fd);
    ::close(signal[1]);
  }

  void serve() {
    const int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string in;
    char buf[4096];
    while (in.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
    }
    asked.stop();
    held.acquire();
    (void)!::write(signal[1], "x", 1);
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\ndata: {\"progress\":1}\n\n";
    (void)!::write(fd, head.data(), head.size());
    written.release();
    for (char c; !stop;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      if (::read(fd, &c, 1) <= 0) {
        std::lock_guard lock(m);
        closed = true;
        changed.notify_all();
        break;
      }
    }
    ::close(fd);
  }
};

platform::async::Task<void> exchanging(std::string address) {
  auto request = get(address);
  request.timeout = 60s;
  auto answer = http::exchange(std::move(request));
  co_await std::move(answer);
}

platform::async::Task<void> abort_on_signal(std::shared_ptr<CancelBehindTheHead> stage) {
  namespace asio = boost::asio;
  asio::local::stream_protocol::socket watcher(co_await asio::this_coro::executor);
  watcher.assign(asio::local::stream_protocol(), stage->signal[0]);
  char c;
  co_await watcher.async_read_some(asio::buffer(&c, 1), asio::use_awaitable);
  stage->exchange->abort();
}

platform::async::Task<void> hold_the_worker(std::shared_ptr<CancelBehindTheHead> stage, std::string address) {
  namespace async = platform::async;
  stage->exchange = async::spawn_task(exchanging(std::move(address)), async::Place::here);
  async::spawn_task(abort_on_signal(stage), async::Place::here);
  co_await stage->asked.wait();
  // What the worker still has queued of the request's writing runs first: the exchange then
  // waits for the head.
  auto executor = co_await boost::asio::this_coro::executor;
  for (int i = 0; i < 100; ++i) co_await boost::asio::post(executor, boost::asio::use_awaitable);
  stage->held.release();
  stage->written.acquire();
}

TEST(Http, ACancelWhileTheHeadIsHandledEndsTheExchangeAndClosesItsConnection) {
  auto stage = std::make_shared<CancelBehindTheHead>();
  ASSERT_GE(stage->listener.fd, 0);
  std::thread service([stage] { stage->serve(); });
  auto holding = platform::async::spawn_task(
      hold_the_worker(stage, "http://127.0.0.1:" + std::to_string(stage->listener.port) + "/events"));
  platform::async::block_on(holding.stopped());
  ASSERT_TRUE(stage->exchange);
  EXPECT_TRUE(platform::async::block_on(platform::async::with_timeout(1s, stage->exchange->stopped())))
      << "the cancelled exchange still waits for the service";
  {
    std::unique_lock lock(stage->m);
    EXPECT_TRUE(stage->changed.wait_for(lock, 1s, [&] { return stage->closed; })) << "the connection was left open";
  }
  stage->stop = true;
  service.join();
  platform::async::block_on(platform::async::with_timeout(10s, stage->exchange->stopped()));
}

platform::async::Task<void> read_on(std::shared_ptr<http::Streamed> answer, platform::async::StopSignal reading) {
  std::vector<char> buffer(4096);
  // Set on the task's own worker, where its cancel is served: the read below has begun by then.
  reading.stop();
  auto read = answer->read_some(std::span<char>(buffer));
  co_await std::move(read);
}

// A streamed answer whose read is cancelled closes its connection at once, though the answer
// itself is still kept.
TEST(Http, ACancelledStreamedReadClosesTheConnection) {
  test_support::HoldingServer service;
  auto request = get(service.url("/events"));
  request.timeout = 60s;
  auto opened = platform::async::block_on(http::open(request, 5s));
  ASSERT_TRUE(opened) << opened.error();
  auto answer = std::make_shared<http::Streamed>(std::move(*opened));
  platform::async::StopSignal begun;
  auto reading = platform::async::spawn_task(read_on(answer, begun));
  platform::async::block_on(begun.wait());
  reading.abort();
  EXPECT_TRUE(platform::async::block_on(platform::async::with_timeout(1s, reading.stopped())))
      << "the cancelled read still waits for the service";
  EXPECT_TRUE(service.wait_released("/events", 1, 1s)) << "the connection was left open";
}

platform::Result<http::Response> follow(http::Request r) {
  return platform::async::block_on(http::fetch_following(std::move(r)));
}

std::string redirect(const std::string& base, int code, const std::string& to) {
  std::string escaped;
  for (char c : to) escaped += (c == ':' ? "%3A" : c == '/' ? "%2F" : c == '?' ? "%3F" : c == '&' ? "%26" : std::string(1, c));
  return base + "/redirect?code=" + std::to_string(code) + "&to=" + escaped;
}

TEST(Http, RedirectsStayWithTheCredentialsOrigin) {
  Server first, second;
  const std::string a = "http://127.0.0.1:" + std::to_string(first.port());
  const std::string b = "http://127.0.0.1:" + std::to_string(second.port());
  auto plain = follow(get(redirect(a, 302, b + "/ok")));
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->body, "hello") << "a request without credentials goes anywhere";

  auto relative = follow(get(redirect(a, 307, "/ok")));
  ASSERT_TRUE(relative);
  EXPECT_EQ(relative->body, "hello");

  auto with_token = get(redirect(a, 302, b + "/echo"));
  with_token.headers = {{"Authorization", "Bearer secret"}};
  auto kept = follow(with_token);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, 302u) << "the token never reaches another origin";

  // A 307 keeps the method and the body: a secret in the body stays in its origin too.
  for (const std::string& to : {b + "/echo", a + "/echo"}) {
    auto code = get(redirect(a, 307, to));
    code.method = "POST";
    code.body = R"({"code":"PAIR-1234"})";
    code.secret_body = true;
    auto answer = follow(code);
    ASSERT_TRUE(answer);
    if (to.starts_with(b)) {
      EXPECT_EQ(answer->status, 307u) << "the code never reaches another origin";
    } else {
      EXPECT_TRUE(answer->body.starts_with("POST /echo")) << answer->body;
      EXPECT_NE(answer->body.find("PAIR-1234"), std::string::npos);
    }
  }

  auto posted = get(redirect(a, 303, "/echo"));
  posted.method = "POST";
  posted.body = "data";
  posted.headers = {{"Content-Type", "text/plain"}};
  auto as_get = follow(posted);
  ASSERT_TRUE(as_get);
  EXPECT_TRUE(as_get->body.starts_with("GET /echo")) << as_get->body;
  EXPECT_EQ(as_get->body.find("data"), std::string::npos);
}

// A certificate authority of the test's own, trusted through SSL_CERT_FILE, and a server
// certificate from it for the name "localhost" only.
struct Certificates {
  fs::path dir;
  Certificates() {
    char pattern[] = "/tmp/http-test-XXXXXX";
    dir = ::mkdtemp(pattern);
    auto run = [&](const std::string& cmd) { return std::system(("cd " + dir.string() + " && " + cmd + " >/dev/null 2>&1").c_str()); };
    ok = run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=test-ca -keyout ca.key -out ca.pem") == 0 &&
         run("openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout server.key -out server.csr") == 0 &&
         run("printf 'subjectAltName=DNS:localhost' > ext && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key "
             "-CAcreateserial -days 2 -extfile ext -out server.pem") == 0;
  }
  ~Certificates() { fs::remove_all(dir); }
  bool ok = false;
};

TEST(Http, TlsVerifiesTheCertificateAndTheName) {
  Certificates certs;
  ASSERT_TRUE(certs.ok);
  // Read by OpenSSL when the client's trust store is first set up, which this test does first.
  ::setenv("SSL_CERT_FILE", (certs.dir / "ca.pem").c_str(), 1);
  Server server({"--tls", (certs.dir / "server.pem").string(), (certs.dir / "server.key").string()});
  ASSERT_GT(server.port(), 0);
  const std::string port = std::to_string(server.port());
  auto ok = http::fetch_blocking(get("https://localhost:" + port + "/ok"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->body, "hello");
  // The same server under an address its certificate does not name.
  auto wrong_name = http::fetch_blocking(get("https://127.0.0.1:" + port + "/ok"));
  ASSERT_FALSE(wrong_name);
  EXPECT_TRUE(wrong_name.error().starts_with("The secure connection to 127.0.0.1 failed:")) << wrong_name.error();

  // From https down to http is never followed.
  Server plain;
  auto down = follow(get(redirect("https://localhost:" + port, 302, "http://127.0.0.1:" + std::to_string(plain.port()) + "/ok")));
  ASSERT_TRUE(down) << down.error();
  EXPECT_EQ(down->status, 302u);
}

}  // namespace
