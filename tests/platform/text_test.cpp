#include "platform/text.hpp"

#include <gtest/gtest.h>

using namespace platform::text;

TEST(Text, CutNeverSplitsACharacter) {
  const std::string s = "a\xC3\xA9\xF0\x9F\x98\x80z";  // a é 😀 z
  EXPECT_EQ(count_scalars(s), 4u);
  EXPECT_EQ(cut_scalars(s, 0), "");
  EXPECT_EQ(cut_scalars(s, 2), "a\xC3\xA9");
  EXPECT_EQ(cut_scalars(s, 3), "a\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(cut_scalars(s, 10), s);
}

TEST(Text, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim("\xE3\x80\x80 \t x y \xC2\xA0\n"), "x y");
  EXPECT_EQ(trim(" \xE2\x80\x83 "), "");
  EXPECT_EQ(trim("\xC3\xA9"), "\xC3\xA9");
}

TEST(Text, ControlClasses) {
  EXPECT_TRUE(is_control(0x00));
  EXPECT_TRUE(is_control(0x1F));
  EXPECT_FALSE(is_control(0x20));
  EXPECT_TRUE(is_control(0x7F));
  EXPECT_TRUE(is_control(0x9F));
  EXPECT_FALSE(is_control(0xA0));
  EXPECT_TRUE(has_control("ok\xC2\x85"));  // U+0085
  EXPECT_FALSE(has_control("ok \xC3\xA9"));
}

TEST(Text, LossyReplacesMaximalInvalidSequences) {
  EXPECT_EQ(lossy_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // A truncated three-byte sequence is one replacement, not two.
  EXPECT_EQ(lossy_utf8("\xE2\x82" "x"), "\xEF\xBF\xBD" "x");
  // Surrogates encoded in UTF-8 are invalid.
  EXPECT_EQ(lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_FALSE(valid_utf8("\xC0\x80"));
  EXPECT_TRUE(valid_utf8("\xEF\xBF\xBD ok"));
}

TEST(Text, LogEscapingKeepsOneLine) {
  EXPECT_EQ(escape_for_log("a\nb\x1b[31m\t"), "a\\nb\\u{1b}[31m\\t");
  EXPECT_EQ(escape_for_log("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9…");
}
