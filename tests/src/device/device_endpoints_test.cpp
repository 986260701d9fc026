// Discovering where a server's API and device socket are.

#include <gtest/gtest.h>

#include "platform/async.hpp"
#include "src/device/device.hpp"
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

}  // namespace
