// A locked credential store is a failure to retry, never an item that is gone, and no call but
// `unlock` (the person's own action) ever raises its unlock prompt. The test session's
// gnome-keyring is locked as a login keyring is; without a display its prompt cannot show, so
// gnome-keyring answers it as dismissed.

#include <gtest/gtest.h>

#include <libsecret/secret.h>

#include <memory>

#include "platform/secret.hpp"
#include "platform/sync.hpp"
#include "support/keyring.hpp"

namespace {

using namespace std::chrono_literals;
using platform::secret::Entry;

Entry entry(const std::string& user) {
  auto e = Entry::open("Mirevo-test", user);
  EXPECT_TRUE(e) << e.error();
  return *e;
}

}  // namespace

TEST(SecretLocked, NothingButUnlockRaisesAPromptAndALockedItemIsNeverGone) {
  test_support::PromptCounter prompts;
  ASSERT_TRUE(prompts.watching());
  Entry kept = entry("device:https://locked.example");
  Entry fresh = entry("device:https://fresh.example");
  auto set = kept.set("locked away");
  ASSERT_TRUE(set) << set.error();
  ASSERT_TRUE(test_support::lock_keyring());

  auto got = kept.get();
  ASSERT_FALSE(got) << "a locked item read as " << (got->has_value() ? "present" : "missing");
  EXPECT_EQ(got.error(), platform::secret::kLocked);
  auto removed = kept.remove();
  ASSERT_FALSE(removed) << "a locked item cannot be said to be removed";
  EXPECT_EQ(removed.error(), platform::secret::kLocked);
  auto stored = fresh.set("new secret");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), platform::secret::kLocked);
  EXPECT_EQ(stored.error().find("new secret"), std::string::npos);
  EXPECT_EQ(prompts.count(), 0) << "reads, writes and removals never ask the person";

  // The person's own action asks once; dismissed, the store stays locked.
  auto unlocked = platform::secret::unlock_service("Mirevo-test");
  ASSERT_FALSE(unlocked);
  EXPECT_EQ(unlocked.error(), "The credential store stayed locked.");
  EXPECT_TRUE(prompts.wait_for(1, 5s));
  EXPECT_EQ(prompts.count(), 1);

  ASSERT_TRUE(test_support::unlock_keyring());
  EXPECT_EQ(kept.get()->value_or("gone"), "locked away") << "the item outlived the failed removal";
  ASSERT_TRUE(platform::secret::unlock_service("Mirevo-test")) << "nothing locked: nothing to ask";
  ASSERT_TRUE(fresh.set("new secret"));
  EXPECT_EQ(fresh.get()->value_or(""), "new secret");
  ASSERT_TRUE(kept.remove().value_or(false));
  EXPECT_EQ(prompts.count(), 1);
}

TEST(SecretLocked, AWatchHearsTheStoreUnlockedAndLocked) {
  auto changes = std::make_shared<platform::async::Notify>();
  auto ticket = changes->ticket();
  auto watch = platform::secret::watch([changes] { changes->notify_all(); });
  ASSERT_TRUE(test_support::lock_keyring());
  EXPECT_TRUE(platform::async::block_on(platform::async::with_timeout(5s, changes->wait(ticket))));
  ticket = changes->ticket();
  ASSERT_TRUE(test_support::unlock_keyring());
  EXPECT_TRUE(platform::async::block_on(platform::async::with_timeout(5s, changes->wait(ticket))));
}
