// Discovering where a server's API and device socket are.

#include <gtest/gtest.h>

#include <functional>

#include "platform/async.hpp"
#include "src/device/device.hpp"
#include "support/device_server.hpp"
#include "support/http_fixture.hpp"

namespace device = orvane_desktop::device;

namespace {

TEST(DeviceEndpoints, TheServerSaysWhereItsApiIs) {
  test_support::Server server;
  ASSERT_GT(server.port(), 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  auto found = platform::async::block_on(device::endpoints(*platform::url::parse(base + "/team/")));
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->device_socket().href(), "ws://127.0.0.1:" + std::to_string(server.port()) + "/api/v1/ws/device");

  // A server that answers something else there.
  auto other = platform::async::block_on(device::endpoints(*platform::url::parse(base + "/missing-prefix/")));
  ASSERT_TRUE(other) << "the discovery path replaces the server's own path";

  // Nothing listening: port 1 on loopback refuses at once.
  auto gone = platform::async::block_on(device::endpoints(*platform::url::parse("http://127.0.0.1:1/")));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "The server did not say where its API is.");
}

// What discovery says for each way the answer can go wrong: no answer or an error status is the
// server not saying; an answer that came but could not be read through is unreadable.
TEST(DeviceEndpoints, EachBrokenAnswerIsToldForWhatItIs) {
  using Server = test_support::DeviceServer;
  using Sending = Server::Sending;
  using namespace std::chrono_literals;
  constexpr auto kLimit = 1500ms;
  const std::string kNotSaid = "The server did not say where its API is.";
  const std::string kUnreadable = "The server's answer was not readable.";
  Server server;
  // Each case changes the server's own discovery answer.
  struct Case {
    std::string name;
    std::function<void(Server::Answer&)> change;
    std::string error;
  } cases[] = {
      {"error status", [](Server::Answer& a) { a.status = 404; }, kNotSaid},
      {"no answer", [](Server::Answer& a) { a.sending = Sending::nothing; }, kNotSaid},
      {"no head in time", [](Server::Answer& a) { a.delay = 30s; }, kNotSaid},
      {"an error status whose body broke off",
       [](Server::Answer& a) {
         a.status = 503;
         a.sending = Sending::cut;
       },
       kNotSaid},
      {"body broken off", [](Server::Answer& a) { a.sending = Sending::cut; }, kUnreadable},
      {"body not in time",
       [](Server::Answer& a) {
         a.sending = Sending::body_later;
         a.delay = 30s;
       },
       kUnreadable},
      {"too large", [](Server::Answer& a) { a.body = std::string(16 * 1024 * 1024 + 1, ' '); }, kUnreadable},
      {"not the record", [](Server::Answer& a) { a.body = "<!doctype html><p>hello</p>"; }, kUnreadable},
  };
  const auto address = *platform::url::parse(server.origin() + "/");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.route("GET", "/api/public/endpoints", [&server, &c](const Server::Request& r) {
      auto a = server.standard(r);
      c.change(a);
      return a;
    });
    auto found = platform::async::block_on(device::endpoints(address, kLimit));
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), c.error);
  }
  server.route("GET", "/api/public/endpoints", nullptr);
  auto found = platform::async::block_on(device::endpoints(address, kLimit));
  ASSERT_TRUE(found) << found.error();
}

}  // namespace
