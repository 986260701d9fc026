// The proxy of approved local services: one route per kind, bodies checked before sending, header
// values from the agent never reaching the service with line breaks, answers passed back whole.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/async.hpp"
#include "platform/codec.hpp"
#include "src/device/local_services.hpp"
#include "src/settings/settings.hpp"
#include "support/http_fixture.hpp"
#include "support/temp_home.hpp"

namespace {

namespace ls = orvane_desktop::local_services;
namespace settings = orvane_desktop::settings;
using nlohmann::json;
using platform::codec::base64_decode;
using platform::codec::base64_encode;

struct Proxy : ::testing::Test {
  TempHome home;
  test_support::Server server;
  std::string base = "http://127.0.0.1:" + std::to_string(server.port());

  void approve(std::vector<ls::Service> services) {
    ASSERT_TRUE(settings::update(home.paths, [&](settings::Settings& s) { s.local_services = std::move(services); }));
  }
  ls::Service model(std::string path, std::string id = "llm") {
    return {id, "Model", ls::Kind::Model, base + path, std::string("qwen")};
  }
  ls::Service mcp(std::string path = "/mcp") { return {"tools", "Tools", ls::Kind::Mcp, base + path, std::nullopt}; }
  platform::Result<json> call(std::string op, json args) {
    return platform::async::block_on(ls::run(home.paths, std::move(op), std::move(args)));
  }
  json chat(std::string service, std::string body = R"({"model":"qwen","messages":[]})") {
    return {{"service", service}, {"method", "POST"}, {"path", "/chat/completions"}, {"body", base64_encode(body)}};
  }
};

TEST_F(Proxy, RefusalsInTheirOrder) {
  approve({model("/echo"), mcp()});
  struct Case {
    std::string op;
    json args;
    std::string sentence;
  };
  json lower = chat("llm");
  lower["method"] = "post";
  json slash = chat("llm");
  slash["path"] = "/chat/completions/";
  json put = {{"service", "tools"}, {"method", "PUT"}};
  json mcp_path = {{"service", "tools"}, {"method", "POST"}, {"path", "/x"}};
  json unpadded = chat("llm");
  unpadded["body"] = "eyJtb2RlbCI6InF3ZW4ifQ";
  json newline = chat("llm");
  newline["body"] = "eyJtb2Rl\nbCI6InF3ZW4ifQ==";
  json huge = chat("llm");
  huge["body"] = std::string(16777217, 'A');
  const Case cases[] = {
      {"service.request", json::object(), "Name an approved local service."},
      {"service.request", {{"service", 3}}, "Name an approved local service."},
      {"service.nothing", {{"service", "gone"}}, "This local service has not been approved, or was removed."},
      {"service.nothing", {{"service", "llm"}}, "Unknown local service operation."},
      {"service.request", {{"service", "llm"}}, "No method was supplied."},
      {"service.request", lower, "That request is outside this service's grant."},
      {"service.request", slash, "That request is outside this service's grant."},
      {"service.request", put, "That request is outside this service's grant."},
      {"service.request", mcp_path, "That request is outside this service's grant."},
      {"service.request", huge, "The local request is too large."},
      {"service.request", unpadded, "Invalid request encoding."},
      {"service.request", newline, "Invalid request encoding."},
      {"service.request", chat("llm", "not json"), "Invalid model request."},
      {"service.request", chat("llm", R"({"model":"other"})"), "This model was not approved."},
      {"service.request", chat("llm", R"({"messages":[]})"), "This model was not approved."},
      {"service.request", chat("llm", R"(["qwen"])"), "This model was not approved."},
      // A key given twice could be read one way here and another at the service.
      {"service.request", chat("llm", R"({"model":"other","model":"qwen"})"), "Invalid model request."},
      {"service.request", chat("llm", R"({"model":"qwen","model":"other"})"), "Invalid model request."},
      {"service.request", chat("llm", R"({"model":"qwen","stream":true,"stream":false})"), "Invalid model request."},
  };
  for (const auto& c : cases) {
    auto answer = call(c.op, c.args);
    ASSERT_FALSE(answer) << c.args.dump().substr(0, 200);
    EXPECT_EQ(answer.error(), c.sentence) << c.args.dump().substr(0, 200);
  }
}

// A loopback service that closes every connection unanswered and counts them.
struct Listener {
  // Not blocking: an accept after a poll that timed out must not hold the lock while it waits.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int port = 0;
  std::mutex m;
  std::condition_variable changed;
  std::vector<int> peers;  // the client port of each connection, in the order they were accepted
  bool stopping = false;
  std::thread accepting;

  Listener() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd, 8), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port = ntohs(addr.sin_port);
    accepting = std::thread([this] {
      while (true) {
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 50);
        std::lock_guard lock(m);
        if (stopping) return;
        sockaddr_in peer{};
        socklen_t peer_len = sizeof peer;
        int c = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c < 0) continue;
        ::close(c);
        peers.push_back(ntohs(peer.sin_port));
        changed.notify_all();
      }
    });
  }
  ~Listener() {
    {
      std::lock_guard lock(m);
      stopping = true;
    }
    accepting.join();
    ::close(fd);
  }
  // Connections are accepted in order: how many came before one made now, once it is accepted
  // (-1 if it is not within 10 s).
  int before_now() {
    int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    EXPECT_EQ(::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    sockaddr_in local{};
    socklen_t local_len = sizeof local;
    EXPECT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&local), &local_len), 0);
    const int mine = ntohs(local.sin_port);
    int index = -1;
    {
      std::unique_lock lock(m);
      changed.wait_for(lock, std::chrono::seconds(10), [&] {
        auto it = std::find(peers.begin(), peers.end(), mine);
        if (it == peers.end()) return false;
        index = static_cast<int>(it - peers.begin());
        return true;
      });
    }
    ::close(probe);
    return index;
  }
};

TEST_F(Proxy, ABodyWithARepeatedKeyNeverReachesTheService) {
  Listener service;
  approve({{"llm", "Model", ls::Kind::Model, "http://127.0.0.1:" + std::to_string(service.port), std::string("qwen")}});
  auto refused = call("service.request", chat("llm", R"({"model":"other","model":"qwen","messages":[]})"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Invalid model request.");
  EXPECT_EQ(service.before_now(), 0) << "the service was contacted";

  // The same body with one "model" goes to the service, which hangs up.
  auto sent = call("service.request", chat("llm"));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "The local service could not be reached.");
  EXPECT_EQ(service.before_now(), 2) << "the first probe and the request";
}

// A service written in Go matches keys without regard to case: a second spelling of "model" at
// the root could run another model there, so it never reaches the service.
TEST_F(Proxy, ACaseFoldedModelKeyNeverReachesTheService) {
  Listener service;
  approve({{"llm", "Model", ls::Kind::Model, "http://127.0.0.1:" + std::to_string(service.port), std::string("qwen")}});
  struct Case {
    std::string body;
    bool sent;
  };
  const Case cases[] = {
      {R"({"model":"qwen","Model":"other"})", false},
      {R"({"Model":"other","model":"qwen"})", false},
      {R"({"model":"qwen","MODEL":"qwen"})", false},
      {R"({"mOdEl":"other","model":"qwen","messages":[]})", false},
      {R"({"model":"qwen","\u004dodel":"other"})", false},
      {R"({"Model":"qwen"})", false},
      // Only the root names the model; other keys that merely resemble it go on.
      {R"({"model":"qwen","messages":[{"Model":"other"}]})", true},
      {R"({"model":"qwen","models":"other","Mode":1})", true},
  };
  int seen = 0;  // connections the service has accepted, the probes included
  for (const auto& c : cases) {
    auto answer = call("service.request", chat("llm", c.body));
    ASSERT_FALSE(answer) << c.body;
    EXPECT_EQ(answer.error(), c.sent ? "The local service could not be reached." : "Invalid model request.") << c.body;
    if (c.sent) ++seen;
    EXPECT_EQ(service.before_now(), seen) << c.body;
    ++seen;
  }
}

TEST_F(Proxy, ForwardsTheModelRouteWithTheAllowedHeadersOnly) {
  // A hand-edited entry on "localhost" is normalised before use.
  approve({{"llm", "Model", ls::Kind::Model, "http://localhost:" + std::to_string(server.port()) + "/echo/", "qwen"}});
  auto described = call("service.describe", {{"service", "llm"}});
  ASSERT_TRUE(described) << described.error();
  EXPECT_EQ((*described)["endpoint"], base + "/echo");

  json args = chat("llm");
  args["headers"] = {{"content-type", "application/json"}, {"Content-Type", "text/evil"}, {"x-secret", "no"},
                     {"mcp-session-id", 7}};
  auto answer = call("service.request", args);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["status"], 200);
  auto echoed = base64_decode((*answer)["body"].get<std::string>());
  ASSERT_TRUE(echoed);
  EXPECT_NE(echoed->find("POST /echo/chat/completions"), std::string::npos) << *echoed;
  EXPECT_NE(echoed->find("content-type: application/json"), std::string::npos) << *echoed;
  EXPECT_NE(echoed->find("accept: */*"), std::string::npos) << *echoed;
  EXPECT_EQ(echoed->find("evil"), std::string::npos) << *echoed;
  EXPECT_EQ(echoed->find("x-secret"), std::string::npos) << *echoed;
  EXPECT_EQ(echoed->find("User-Agent"), std::string::npos) << *echoed;
  EXPECT_NE(echoed->find(R"({"model":"qwen","messages":[]})"), std::string::npos) << *echoed;
}

TEST_F(Proxy, HeaderValuesWithLineBreaksNeverReachTheService) {
  approve({mcp("/mcp")});
  for (const std::string& value : {std::string("a\r\nx-injected: 1"), std::string("a\nb"), std::string("a\0b", 3)}) {
    json args = {{"service", "tools"}, {"method", "POST"}, {"headers", {{"mcp-session-id", value}}}};
    auto answer = call("service.request", args);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "The local service could not be reached.");
  }
  // The same call with a clean value goes through: the service saw nothing before.
  json clean = {{"service", "tools"}, {"method", "POST"}, {"headers", {{"mcp-session-id", "s-1"}}}, {"body", base64_encode("{}")}};
  auto answer = call("service.request", clean);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["headers"], (json{{"content-type", "text/event-stream"}, {"mcp-session-id", "s-1"},
                                        {"mcp-protocol-version", "2025-06-18"}}));
  auto echoed = base64_decode((*answer)["body"].get<std::string>());
  EXPECT_EQ(echoed->find("x-injected"), std::string::npos);
}

TEST_F(Proxy, McpGetIsAnsweredHereAndStatusesPassThrough) {
  approve({{"tools", "Tools", ls::Kind::Mcp, "http://127.0.0.1:1/nothing", std::nullopt}, model("/status/500", "failing"),
           model("/status/302", "moved")});
  auto get = call("service.request", {{"service", "tools"}, {"method", "GET"}});
  ASSERT_TRUE(get) << get.error();
  EXPECT_EQ(get->dump(), R"({"body":"","headers":{},"status":405})");
  auto down = call("service.request", {{"service", "tools"}, {"method", "POST"}});
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error(), "The local service could not be reached.");

  auto failed = call("service.request", chat("failing"));
  ASSERT_TRUE(failed) << failed.error();
  EXPECT_EQ((*failed)["status"], 500);
  EXPECT_EQ((*failed)["body"], base64_encode("oops"));
  auto moved = call("service.request", chat("moved"));
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ((*moved)["status"], 302);
  EXPECT_EQ((*moved)["headers"], (json{{"content-type", "text/plain"}})) << "no location header";
}

TEST_F(Proxy, AnswerBodiesUpToTheCapAndBrokenOnes) {
  approve({model("/size/8388608", "fits"), model("/size/8388609", "over"), model("/broken", "broken")});
  auto fits = call("service.request", chat("fits"));
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_EQ(base64_decode((*fits)["body"].get<std::string>())->size(), 8388608u);
  auto over = call("service.request", chat("over"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "The local service's answer is too large.");
  auto broken = call("service.request", chat("broken"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "The local service stopped answering.");

  approve({});
  auto removed = call("service.request", chat("fits"));
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "This local service has not been approved, or was removed.");
}

}  // namespace
