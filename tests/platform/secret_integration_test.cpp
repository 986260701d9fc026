// The credential store layer against a real Secret Service (gnome-keyring on a private bus).

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/secret.hpp"

using platform::secret::Entry;

namespace {

Entry entry(const std::string& user, const std::string& service = "Mirevo-test") {
  auto e = Entry::open(service, user);
  EXPECT_TRUE(e) << e.error();
  return *e;
}

}  // namespace

TEST(Secret, StoresReadsBackReplacesAndClears) {
  Entry e = entry("round-trip");
  ASSERT_TRUE(e.set("first secret"));
  ASSERT_TRUE(e.set("ünïcode secret, second"));
  auto got = e.get();
  ASSERT_TRUE(got) << got.error();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, "ünïcode secret, second");

  auto removed = e.remove();
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_TRUE(*removed);
  auto gone = e.get();
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_FALSE(gone->has_value());
  // Clearing what is not there is no failure.
  auto again = e.remove();
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

TEST(Secret, ItemsAreSeparatedByServiceAndUser) {
  Entry a = entry("device:https://a.example");
  Entry b = entry("device:https://b.example");
  Entry other_service = entry("device:https://a.example", "Someone-else");
  ASSERT_TRUE(a.set("token a"));
  ASSERT_TRUE(b.set("token b"));
  ASSERT_TRUE(other_service.set("token c"));

  EXPECT_EQ(a.get()->value_or(""), "token a");
  EXPECT_EQ(b.get()->value_or(""), "token b");
  EXPECT_EQ(other_service.get()->value_or(""), "token c");

  ASSERT_TRUE(a.remove());
  EXPECT_FALSE(a.get()->has_value());
  EXPECT_EQ(b.get()->value_or(""), "token b");
  EXPECT_EQ(other_service.get()->value_or(""), "token c");
}

TEST(Secret, AnotherProgramsItemWithTheSameAttributesIsNotOurs) {
  // secret-tool writes an item without our schema name.
  ASSERT_EQ(std::system("printf foreign | secret-tool store --label=foreign service Mirevo-test username shared"), 0);
  Entry ours = entry("shared");
  auto got = ours.get();
  ASSERT_TRUE(got) << got.error();
  EXPECT_FALSE(got->has_value());

  ASSERT_TRUE(ours.set("ours"));
  EXPECT_EQ(ours.get()->value_or(""), "ours");
  ASSERT_TRUE(ours.remove());
  // The foreign item is still there.
  EXPECT_EQ(std::system("secret-tool lookup service Mirevo-test username shared >/dev/null"), 0);
}

TEST(Secret, RefusesWhatTheStoreCannotKeep) {
  struct Case {
    std::string service, user;
  };
  for (const Case& c : {Case{"", "u"}, Case{"s", ""}, Case{"s", std::string("a\0b", 3)}, Case{"s", "\xff"}}) {
    EXPECT_FALSE(Entry::open(c.service, c.user)) << c.user;
  }
  Entry e = entry("binary");
  auto refused = e.set(std::string("se\0cret", 7));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().find("cret"), std::string::npos);
  EXPECT_FALSE(e.get()->has_value());
}
