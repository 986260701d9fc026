// A credential store that cannot be read or written is a failure to retry, never a revocation:
// with the test's own gnome-keyring locked (as a login keyring is before it is unlocked), the
// link keeps every grant, never sends a rotated-away token, and comes up once it is unlocked.

#include "link_world.hpp"
#include "support/keyring.hpp"

namespace {

using namespace link_test;

// First in this file: it leaves the keyring unlocked. The rotated token that the store refused
// is the one the server takes: no refresh runs until the store has kept it, and then it is sent.
TEST(LockedStore, ARotatedTokenTheStoreRefusedIsKeptAndRenewedOnlyOnceStored) {
  World w;
  w.store_session();
  std::mutex m;
  std::vector<std::string> sent, issued;
  issued.push_back(w.server.current().refresh);
  // The keyring locks while the first refresh is answered: the rotated token cannot be stored.
  w.server.route("POST", "/api/v1/auth/refresh", [&](const DeviceServer::Request& r) {
    auto a = w.server.standard(r);
    std::lock_guard lock(m);
    sent.push_back(r.body);
    if (sent.size() == 1) {
      EXPECT_TRUE(test_support::lock_keyring());
    }
    if (a.status == 200) issued.push_back(w.server.current().refresh);
    return a;
  });
  w.start();
  const std::string refused = "The device connection ended: The keychain refused the session: ";
  ASSERT_TRUE(eventually([&] {
    const std::string err = w.err.text();
    const auto first = err.find(refused);
    return first != std::string::npos && err.find(refused, first + 1) != std::string::npos;
  })) << w.err.text();
  EXPECT_EQ(w.refreshes(), 1u) << "nothing renewed while the store cannot keep it";
  EXPECT_EQ(w.server.sockets_accepted(), 0u) << "no socket while the session is not kept";

  ASSERT_TRUE(test_support::unlock_keyring());
  auto peer = w.server.wait_peer(10s);
  ASSERT_TRUE(peer) << w.err.text();
  device::stop(*w.link);
  std::lock_guard lock(m);
  // Every refresh sent the token the server had issued last, never one it had rotated away.
  EXPECT_EQ(sent.size(), 2u);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i], R"({"refresh_token":")" + issued[i] + R"("})") << i;
  }
  EXPECT_EQ(w.stored(), w.server.current().refresh);
  EXPECT_TRUE(device::identity(w.home.paths));
  EXPECT_EQ(w.grants(), 1u);
}

TEST(LockedStore, ALockedStoreAtStartIsRetriedNeverRevoked) {
  test_support::PromptCounter prompts;
  ASSERT_TRUE(prompts.watching());
  World w;
  w.store_session();
  ASSERT_TRUE(test_support::lock_keyring());
  EXPECT_TRUE(w.stored().starts_with("failed: ")) << w.stored();
  w.start();
  ASSERT_TRUE(eventually([&] {
    const std::string err = w.err.text();
    auto first = err.find("The device connection ended: The credential store is locked.");
    return first != std::string::npos && err.find("The device connection ended", first + 1) != std::string::npos;
  })) << w.err.text();
  EXPECT_EQ(w.refreshes(), 0u);
  EXPECT_EQ(w.grants(), 1u) << "nothing was withdrawn";
  for (const auto& e : w.events()) EXPECT_EQ(e["linked"], false) << "the credential cannot be read, not gone";

  EXPECT_EQ(prompts.count(), 0) << "the supervisor's retries never ask the person";

  ASSERT_TRUE(test_support::unlock_keyring());
  auto peer = w.server.wait_peer(10s);
  ASSERT_TRUE(peer) << "the link comes up once the keyring is unlocked\n" << w.err.text();
  EXPECT_EQ(w.stored(), w.server.current().refresh);
  EXPECT_EQ(prompts.count(), 0);
}

// The store says its collection changed when it is unlocked: the link does not sit out its pause.
TEST(LockedStore, AnUnlockEndsThePauseAtOnce) {
  World w;
  w.store_session();
  w.link->timing.backoff_second = 60s;  // the first pause would last two minutes
  ASSERT_TRUE(test_support::lock_keyring());
  w.start();
  ASSERT_TRUE(eventually([&] {
    return w.err.text().find("The device connection ended: The credential store is locked.") != std::string::npos;
  })) << w.err.text();
  ASSERT_TRUE(test_support::unlock_keyring());
  auto peer = w.server.wait_peer(20s);
  ASSERT_TRUE(peer) << w.err.text();
  EXPECT_EQ(w.refreshes(), 1u);
}

}  // namespace
