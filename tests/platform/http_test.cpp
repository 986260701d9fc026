// The HTTP client against loopback servers: plain answers, request checks, limits, and TLS with
// the peer's certificate and host name verified.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/async.hpp"
#include "platform/http.hpp"
#include "support/http_fixture.hpp"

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

  // The request's limit covers the body: a stalled body fails once it has passed.
  auto request = get(base + "/stall");
  request.timeout = 1s;
  auto stalled = platform::async::block_on(http::open(request, 1s));
  ASSERT_TRUE(stalled);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(drain(*stalled, 4096).error(), "The server 127.0.0.1:" + std::to_string(server.port()) +
                                               " did not answer in time.");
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
