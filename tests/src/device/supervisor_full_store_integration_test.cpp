// The link's supervisor while the credential store cannot save: gnome-keyring of the test's own
// keeps its keyrings on a small file system the test fills (a tmpfs in the test's own mount
// namespace), so its writes fail as on a full home. No refresh runs while the store cannot keep
// what it returns: the session the server holds is the stored one, at start, across a
// reconnection and across a restart, and nothing the person granted is lost.

#include "link_world.hpp"
#include "support/keyring.hpp"
#include "support/own_mounts.hpp"

namespace {

using namespace link_test;
namespace fs = std::filesystem;
using test_support::KeyringOnSmallDisk;

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

const std::string kWaits = "The device connection ended: " + std::string(device::kWaitingForStore) + ": ";

// The test's keyring on its small disk and the link with a stored session, made in the run in the
// test's own mount namespace only.
class FullStore : public testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::in_own_mounts()) return;
    store_.emplace();
    if (!store_->disk().mounted()) GTEST_SKIP() << store_->disk().why();
    ASSERT_TRUE(store_->answering());
    world_.emplace();
    world_->store_session();
  }
  test_support::SmallDisk& disk() { return store_->disk(); }
  World& world() { return *world_; }

 private:
  std::optional<KeyringOnSmallDisk> store_;
  std::optional<World> world_;
};

// Started while the store cannot save: every attempt waits without asking the server anything
// but where it is, a restart does the same, and the link comes up once the store saves again.
TEST_F(FullStore, AStartWhileTheStoreCannotSaveRenewsNothingUntilItCan) {
  RUN_IN_OWN_MOUNTS();
  World& w = world();
  const auto issued = w.server.current();
  ASSERT_TRUE(disk().fill());

  w.start();
  ASSERT_TRUE(eventually([&] { return count(w.err.text(), kWaits) >= 2; })) << w.err.text();
  EXPECT_EQ(w.refreshes(), 0u) << "no refresh while its answer could not be kept";
  EXPECT_EQ(w.server.current().refresh, issued.refresh);
  EXPECT_EQ(w.stored(), issued.refresh);
  const auto said = w.last_event();
  EXPECT_EQ(said["linked"], true);
  EXPECT_EQ(said["connected"], false);
  ASSERT_TRUE(said["waiting"].is_string()) << platform::json::dump(said);
  EXPECT_EQ(said["waiting"].get<std::string>().rfind(device::kWaitingForStore, 0), 0u) << platform::json::dump(said);

  w.restart();
  ASSERT_TRUE(eventually([&] { return count(w.err.text(), kWaits) >= 3; })) << w.err.text();
  EXPECT_EQ(w.refreshes(), 0u);

  disk().free();
  auto peer = w.server.wait_peer(30s);
  ASSERT_TRUE(peer) << w.err.text();
  EXPECT_NE(w.server.current().refresh, issued.refresh);
  EXPECT_EQ(w.stored(), w.server.current().refresh) << "the rotated credential is the stored one";
  ASSERT_TRUE(eventually([&] { return w.last_event()["connected"] == true; }));
  EXPECT_TRUE(w.last_event()["waiting"].is_null()) << platform::json::dump(w.last_event());
  EXPECT_EQ(w.grants(), 1u);
}

// Linked and connected when the store fills: the reconnection after the server closes the socket
// does not refresh, so a quit and a start while the store is still full find the session the
// server holds, and the link comes back with every grant once the store saves again.
TEST_F(FullStore, AReconnectionAndARestartWhileTheStoreIsFullKeepTheLinkAndItsGrants) {
  RUN_IN_OWN_MOUNTS();
  World& w = world();
  w.start();
  auto peer = w.server.wait_peer(30s);
  ASSERT_TRUE(peer) << w.err.text();
  const auto held = w.server.current();
  ASSERT_EQ(w.stored(), held.refresh);

  ASSERT_TRUE(disk().fill());
  peer->close(1000);
  ASSERT_TRUE(eventually([&] { return count(w.err.text(), kWaits) >= 1; })) << w.err.text();
  EXPECT_EQ(w.server.current().refresh, held.refresh) << "the server kept the session this computer stored";
  EXPECT_EQ(w.stored(), held.refresh);

  w.restart();
  ASSERT_TRUE(eventually([&] { return count(w.err.text(), kWaits) >= 2; })) << w.err.text();
  disk().free();
  auto again = w.server.wait_peer(30s);
  ASSERT_TRUE(again) << w.err.text();
  EXPECT_EQ(w.stored(), w.server.current().refresh);
  EXPECT_EQ(w.grants(), 1u) << "nothing was withdrawn";
  EXPECT_TRUE(device::identity(w.home.paths)) << "the stored identity follows the rotated credential";
}

// The store keeps the session but not the identity bound to it (a disk that fills between the
// two): the refusal says why, as the session's does.
TEST_F(FullStore, AnIdentityTheStoreCannotKeepSaysWhy) {
  RUN_IN_OWN_MOUNTS();
  World& w = world();
  const auto tokens = w.server.current();
  const fs::path keyring = disk().at() / "keyrings/login.keyring";
  ASSERT_TRUE(device::identity_keychain(w.url)->remove());
  // A credential whose length brings the keyring's file just under a page's end, so that the
  // identity stored after it takes one page more.
  std::string refresh = tokens.refresh;
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(device::store_refresh_again(w.url, refresh));
    const std::size_t size = fs::file_size(keyring);
    const std::size_t to_end = test_support::SmallDisk::kPage - size % test_support::SmallDisk::kPage;
    if (to_end <= 64) break;
    refresh += std::string(to_end - 48, 'r');
  }
  // Filled with ever more room left, until the session fits and the identity does not.
  std::string said;
  for (std::size_t pages = 0; pages <= fs::file_size(keyring) / test_support::SmallDisk::kPage + 2; ++pages) {
    ASSERT_TRUE(disk().fill(pages));
    auto stored = device::store_refresh(w.url, device::TokenPair{tokens.access, refresh});
    disk().free();
    ASSERT_FALSE(stored) << "stored whole with " << pages << " pages free:" << said;
    said += "\n" + std::to_string(pages) + " pages free: " + stored.error();
    if (stored.error().starts_with("The keychain refused the session: ")) continue;
    const std::string refused = "The keychain refused the device identity: ";
    ASSERT_TRUE(stored.error().starts_with(refused)) << said;
    EXPECT_GT(stored.error().size(), refused.size()) << said;
    EXPECT_EQ(w.stored(), refresh) << "the session was kept";
    EXPECT_FALSE(w.identity_stored());
    return;
  }
  FAIL() << "the session never fitted without the identity:" << said;
}

}  // namespace
