// A credential store that cannot be reached is a failure, never an absent item.

#include <gtest/gtest.h>

#include <cstdlib>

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
