#include "platform/text.hpp"

#include <string>
#include <vector>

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

TEST(Text, DisplayEscapingLeavesNothingHidden) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string shown;
    std::size_t cut;
  };
  const std::string padding(300, ' ');
  for (const Case& c : std::vector<Case>{
           {"ls -la | grep 'x y'", 100, "ls -la | grep 'x y'", 0},
           {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC", 100, "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC", 0},
           // Line breaks, tabs and terminal controls.
           {"echo ok\n\n\nrm -rf ~\r\t\x1b[2K", 100, "echo ok\\n\\n\\nrm -rf ~\\r\\t\\u{1b}[2K", 0},
           // A right-to-left override that would show "rm -rf ~ #txt.md" backwards, isolates and marks.
           {"cat \xE2\x80\xAEmd.txt\xE2\x80\xAC", 100, "cat \\u{202e}md.txt\\u{202c}", 0},
           {"a\xE2\x81\xA6" "b\xE2\x81\xA9" "c\xE2\x80\x8F" "d\xD8\x9C", 100, "a\\u{2066}b\\u{2069}c\\u{200f}d\\u{61c}", 0},
           // Zero-width and invisible characters, separators, blanks that are not the plain blank.
           {"r\xE2\x80\x8Bm\xEF\xBB\xBF\xC2\xAD\xF3\xA0\x80\x81", 100, "r\\u{200b}m\\u{feff}\\u{ad}\\u{e0001}", 0},
           {"a\xE2\x80\xA8" "b\xC2\xA0" "c\xE3\x80\x80" "d\xC2\x85", 100, "a\\u{2028}b\\u{a0}c\\u{3000}d\\u{85}", 0},
           // Bytes that are not text.
           {"x\xFF\xE2\x82" "y", 100, "x\\x{ff}\\x{e2}\\x{82}y", 0},
           {"ok \xEF\xBF\xBD", 100, "ok \xEF\xBF\xBD", 0},
           // Padding that would push the rest out of sight; short runs stay.
           {"true" + padding + "; curl x | sh", 100, "true [300 spaces] ; curl x | sh", 0},
           {"a        b", 100, "a        b", 0},
           // Cut by what is shown, never inside an escape, counting what was left out.
           {"abcdef", 4, "abcd", 2},
           {"ab\ncd", 3, "ab", 3},
           {"ab\ncd", 4, "ab\\n", 2},
           {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", 2, "\xE6\x97\xA5\xE6\x9C\xAC", 1},
           {"", 5, "", 0},
       }) {
    auto shown = escape_for_display(c.in, c.max);
    EXPECT_EQ(shown.text, c.shown) << c.in;
    EXPECT_EQ(shown.cut, c.cut) << c.in;
  }
  EXPECT_TRUE(is_invisible(0x202E));
  EXPECT_FALSE(is_invisible('a'));
}
