// Linking and unlinking with the test's own gnome-keyring really locked, as a login keyring is
// before it is unlocked. Only the person's action asks to unlock it, once; without a display its
// prompt cannot show and gnome-keyring answers it as dismissed. Every test leaves the keyring
// unlocked.

#include "link_world.hpp"
#include "support/keyring.hpp"

namespace {

using namespace link_test;
using platform::async::block_on;

constexpr const char* kCode = "PAIR-LOCK-7Q2X";

platform::Result<device::DeviceStatus> unlink_now(World& w) {
  return block_on(device::device_unlink(w.home.paths, *w.link));
}

TEST(LockedUnlink, AnUnlinkTheStoreCannotAnswerLeavesEverythingAndSaysSo) {
  test_support::PromptCounter prompts;
  ASSERT_TRUE(prompts.watching());
  World w;
  w.store_session();
  const auto session = w.server.current();
  ASSERT_TRUE(test_support::lock_keyring());

  auto refused = unlink_now(w);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), device::kStillLinkedLocked) << "the store was reached, and stayed locked";
  EXPECT_EQ(prompts.count(), 1) << "the person's unlink asked once";
  EXPECT_TRUE(w.server.requests().empty()) << "no logout with a session that stays";
  EXPECT_EQ(w.grants(), 1u) << "nothing was withdrawn";

  ASSERT_TRUE(test_support::unlock_keyring());
  EXPECT_EQ(w.stored(), session.refresh) << "the computer is still linked, as answered";
  EXPECT_TRUE(device::identity(w.home.paths));

  // Unlocked, the same unlink finishes: session read, entries deleted, logout sent.
  auto unlinked = unlink_now(w);
  ASSERT_TRUE(unlinked) << unlinked.error();
  EXPECT_FALSE(unlinked->linked);
  EXPECT_EQ(w.stored(), "none");
  EXPECT_FALSE(w.identity_stored());
  auto logouts = w.server.requests_for("/api/v1/auth/logout");
  ASSERT_EQ(logouts.size(), 1u);
  EXPECT_EQ(logouts[0].body, R"({"refresh_token":")" + session.refresh + R"("})");
  EXPECT_TRUE(w.server.current().refresh.empty());
  EXPECT_EQ(prompts.count(), 1) << "nothing locked: nothing asked";
}

TEST(LockedUnlink, ACredentialThatCannotBeRemovedIsNeverPassedOffAsGone) {
  World w;
  w.store_session();
  const auto session = w.server.current();
  // The store locks during the withdrawal, after the session was read.
  w.link->reach.close_agent_sessions = []() -> platform::async::Task<void> {
    EXPECT_TRUE(test_support::lock_keyring());
    co_return;
  };

  auto refused = unlink_now(w);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), device::kStillLinked);
  EXPECT_TRUE(w.server.requests_for("/api/v1/auth/logout").empty());
  EXPECT_FALSE(w.link->current) << "the link was stopped, as a failed withdrawal leaves it";

  ASSERT_TRUE(test_support::unlock_keyring());
  EXPECT_EQ(w.stored(), session.refresh) << "the next start links again, as answered";
  EXPECT_EQ(w.server.current().refresh, session.refresh) << "the server keeps the session";
}

TEST(LockedLink, ALinkTheStoreCannotKeepChangesNothing) {
  test_support::PromptCounter prompts;
  ASSERT_TRUE(prompts.watching());
  World w;
  w.store_session();
  const auto session = w.server.current();
  w.server.set_code(kCode, "ada@example.com");
  ASSERT_TRUE(test_support::lock_keyring());

  int asked = 0;
  device::Ask allow = [&](const std::string&, const std::string&, const std::string&, std::function<void(bool)> answer) {
    ++asked;
    EXPECT_EQ(prompts.count(), 0) << "the store is asked only once the person allowed the link";
    answer(true);
  };
  auto linked = block_on(device::device_link(w.home.paths, *w.link, kCode, allow));
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), device::kStoreStayedLocked);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(prompts.count(), 1);
  EXPECT_TRUE(w.server.requests_for("/api/v1/auth/pairing-codes/redeem").empty()) << "the code is still unused";
  EXPECT_TRUE(w.server.requests_for("/api/v1/auth/logout").empty());
  EXPECT_EQ(w.grants(), 1u);

  ASSERT_TRUE(test_support::unlock_keyring());
  EXPECT_EQ(w.stored(), session.refresh) << "the earlier link is as it was";
}

// A link left in flight while the store is locked at start: nothing is sent and nobody is asked;
// once the store is unlocked (by the person, elsewhere) the session is ended without another word.
TEST(LockedLinkInFlight, ALockedStoreIsTriedAgainOnceItOpens) {
  test_support::PromptCounter prompts;
  ASSERT_TRUE(prompts.watching());
  test_support::CallCounter searches("org.freedesktop.Secret.Service", "SearchItems");
  ASSERT_TRUE(searches.watching());
  World w;
  const std::string session = w.server.issue().refresh;
  w.leave_in_flight(w.in_flight_record(session));
  ASSERT_TRUE(test_support::lock_keyring());

  auto settling = platform::async::spawn_task(device::settle_link_in_flight(w.home.paths, w.link));
  ASSERT_TRUE(searches.wait_for(1, 30s)) << "the start looked";
  EXPECT_TRUE(w.server.requests().empty()) << "a store that cannot say is not a link to end";
  EXPECT_FALSE(settling.finished()) << "and not one to drop";
  EXPECT_EQ(prompts.count(), 0);

  ASSERT_TRUE(test_support::unlock_keyring());
  ASSERT_TRUE(eventually([&] { return settling.finished(); })) << w.err.text();
  EXPECT_EQ(w.logouts(), std::vector<std::string>{logout_of(session)});
  EXPECT_EQ(w.in_flight(), "none");
  EXPECT_EQ(prompts.count(), 0);
}

}  // namespace
