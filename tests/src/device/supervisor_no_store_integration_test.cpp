// No Secret Service at all (no session bus to find it on): the link is not known to be revoked,
// so it is retried and nothing the person granted is withdrawn.

#include "link_world.hpp"

namespace {

using namespace link_test;

TEST(NoStore, WithoutACredentialStoreTheLinkIsRetriedAndNothingIsWithdrawn) {
  // Before anything in this process reaches the bus.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orvane-test-bus", 1);
  World w;
  EXPECT_TRUE(w.stored().starts_with("failed: The credential store cannot be reached: ")) << w.stored();
  w.start();
  EXPECT_TRUE(w.link->current) << "a store that cannot answer is tried again";
  ASSERT_TRUE(eventually([&] {
    const std::string err = w.err.text();
    auto first = err.find("The device connection ended: The credential store cannot be reached: ");
    return first != std::string::npos && err.find("The device connection ended", first + 1) != std::string::npos;
  })) << w.err.text();
  EXPECT_EQ(w.server.requests().size(), 0u);
  EXPECT_EQ(w.grants(), 1u);
  auto status = device::status(w.home.paths, *w.link);
  EXPECT_FALSE(status.linked);
  EXPECT_FALSE(status.connected);
}

}  // namespace

namespace {

TEST(NoStore, AnUnlinkWithoutACredentialStoreSaysTheComputerIsStillLinked) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orvane-test-bus", 1);
  World w;
  auto refused = platform::async::block_on(device::device_unlink(w.home.paths, *w.link));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), device::kStillLinked);
  EXPECT_TRUE(w.server.requests().empty()) << "no logout: the session may well be there";
  EXPECT_EQ(w.grants(), 1u) << "nothing was withdrawn";
}

}  // namespace
