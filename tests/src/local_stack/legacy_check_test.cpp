// The installation made before the registry existed has images without a session namespace: what
// answers at its address is taken for it only when its public endpoints answer and name addresses
// on this computer.

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "src/local_stack/local_stack.hpp"
#include "support/origin_server.hpp"
#include "support/page_driver.hpp"

namespace ls = orvane_desktop::local_stack;
namespace li = orvane_desktop::local_instances;
using test_support::OriginServer;

namespace {

// The legacy instance as if its frontend listened on `port`.
li::Instance legacy_at(int port) {
  auto instance = li::legacy();
  instance.frontend_port = static_cast<std::uint16_t>(port);
  return instance;
}

// The check, run on a thread of its own while this thread serves the answers.
platform::Status check(int port) {
  std::optional<platform::Status> out;
  std::thread worker([&] { out = ls::verify_instance_sessions(legacy_at(port)); });
  test_support::run_loop_until([&] { return out.has_value(); }, std::chrono::seconds(20));
  worker.join();
  return *out;
}

}  // namespace

TEST(LegacyInstance, OnlyALocalWorkspaceIsTakenForIt) {
  OriginServer server;
  OriginServer::Answer answer;
  server.handle("/api/public/endpoints", [&](const OriginServer::Request&) { return answer; });
  const std::string p = std::to_string(server.port());
  struct Case {
    int status;
    std::string body;
    bool taken;
  } cases[] = {
      {200, R"({"api_url":"http://127.0.0.1:)" + p + R"(","ws_url":"ws://127.0.0.1:)" + p + R"("})", true},
      {200, R"({"api_url":"http://localhost:8000","ws_url":"ws://localhost:8000","session_cookie_namespace":null})", true},
      {200, R"({"api_url":"http://[::1]:8000","ws_url":"ws://[::1]:8000"})", true},
      {200, R"({"api_url":"https://workspace.example.com","ws_url":"wss://workspace.example.com"})", false},
      {200, R"({"api_url":"http://127.0.0.1:8000","ws_url":"wss://10.0.0.5/ws"})", false},
      {200, R"({"api_url":"http://192.168.1.20:8000","ws_url":"ws://127.0.0.1:8000"})", false},
      {200, R"({"api_url":"http://127.0.0.1:8000"})", false},
      {200, "<!doctype html><title>Some other program</title>", false},
      {404, "not found", false},
      {302, "", false},
      {500, R"({"api_url":"http://127.0.0.1:8000","ws_url":"ws://127.0.0.1:8000"})", false},
  };
  for (const auto& c : cases) {
    answer = {c.status, "application/json", c.body};
    auto r = check(server.port());
    EXPECT_EQ(r.has_value(), c.taken) << c.status << " " << c.body;
    if (!r) {
      EXPECT_EQ(r.error(), "What answers at " + server.origin(1) +
                               "/ is not a Mirevo workspace on this computer, so Mirevo did not connect to it.");
    }
  }
  ASSERT_FALSE(server.requests().empty());
  EXPECT_EQ(server.requests().back().path, "/api/public/endpoints");

  // Nothing listening at all.
  int port = 0;
  {
    OriginServer closed;
    port = closed.port();
  }
  auto r = check(port);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ls::not_a_workspace("http://127.0.0.1:" + std::to_string(port) + "/"));
}
