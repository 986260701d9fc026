// A credential store that cannot be reached is a failure, never an absent item.

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "platform/runtime.hpp"
#include "platform/secret.hpp"

TEST(SecretUnreachable, EveryCallFailsWithASentence) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orvane-no-bus", 1);
  auto e = platform::secret::Entry::open("Mirevo-test", "nobody");
  ASSERT_TRUE(e);

  auto got = e->get();
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().empty());
  EXPECT_EQ(got.error().back(), '.');

  auto stored = e->set("top secret value");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().find("top secret"), std::string::npos);

  EXPECT_FALSE(e->remove());
}

// The store may take its time or wait for its unlock prompt: the main thread never asks it.
TEST(SecretMainThread, EveryCallOnTheMainThreadIsRefusedAtOnce) {
  auto e = platform::secret::Entry::open("Mirevo-test", "nobody");
  ASSERT_TRUE(e);
  platform::main_thread::adopt_current();
  const std::string refused(platform::secret::kOnMainThread);
  EXPECT_EQ(e->get().error(), refused);
  EXPECT_EQ(e->set("value").error(), refused);
  EXPECT_EQ(e->remove().error(), refused);
  EXPECT_EQ(platform::secret::unlock_service("Mirevo-test").error(), refused);
  // Another thread is the main one from here on.
  std::thread([] { platform::main_thread::adopt_current(); }).join();
  EXPECT_NE(e->get().error(), refused);
}
