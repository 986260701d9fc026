// Taking a server at the default local address as a local workspace only when its public
// endpoints answer and name addresses on this computer.

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "src/shell/local_workspace.hpp"
#include "support/origin_server.hpp"
#include "support/page_driver.hpp"

namespace lw = orvane_desktop::local_workspace;
using test_support::OriginServer;

namespace {

// The check, run on a thread of its own while this thread serves the answers.
platform::Status check(const std::string& address) {
  std::optional<platform::Status> out;
  std::thread worker([&] { out = lw::check_local_workspace(*platform::url::parse(address)); });
  test_support::run_loop_until([&] { return out.has_value(); }, std::chrono::seconds(20));
  worker.join();
  return *out;
}

}  // namespace

TEST(DefaultLocalAddress, OnlyALocalWorkspaceIsTaken) {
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
    auto r = check(server.origin(1) + "/");
    EXPECT_EQ(r.has_value(), c.taken) << c.status << " " << c.body;
    if (!r) {
      EXPECT_EQ(r.error(), lw::kNotLocalWorkspace);
    }
  }
  ASSERT_FALSE(server.requests().empty());
  EXPECT_EQ(server.requests().back().path, "/api/public/endpoints");

  // Nothing listening at all.
  std::string address;
  {
    OriginServer closed;
    address = closed.origin(1) + "/";
  }
  auto r = check(address);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), lw::kNotLocalWorkspace);
}
