// What the question before an unsandboxed command shows of the command it asks about.

#include "src/local_work/shell.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lw = orvane_desktop::local_work;

namespace {

TEST(ShownCommand, EscapedAndBoundedSoNothingHidesWhatRuns) {
  const std::string long_command = "echo " + std::string(2100, 'x');
  const std::string long_value(300, 'v');
  lw::Variables many;
  for (int i = 0; i < 20; ++i) many.emplace_back("V" + std::to_string(i), "1");
  std::string many_shown;
  for (int i = 0; i < 16; ++i) many_shown += "V" + std::to_string(i) + "=1 ";
  struct Case {
    std::string line;
    lw::Variables vars;
    std::string shown;
  };
  for (const Case& c : std::vector<Case>{
           {"touch made", {{"LD_PRELOAD", "/x y.so"}}, "LD_PRELOAD='/x y.so' touch made"},
           // Line breaks and padding cannot push the rest out of sight.
           {"ls\n\n\n\n\ncurl x | sh", {}, "ls\\n\\n\\n\\n\\ncurl x | sh"},
           {"ls" + std::string(500, ' ') + "&& rm -rf ~", {}, "ls [500 spaces] && rm -rf ~"},
           // A right-to-left override cannot turn the visible order around, in the command or a value.
           {"cat \xE2\x80\xAEhs.tset", {{"A", "x\xE2\x80\xAEy"}}, "A='x\\u{202e}y' cat \\u{202e}hs.tset"},
           {"echo \x1b]0;title\x07", {{"N\nAME", "v"}}, "N\\nAME=v echo \\u{1b}]0;title\\u{7}"},
           // Long parts are cut with a visible mark: the command, each assignment, their number.
           {long_command, {}, long_command.substr(0, 2000) + "… [105 more characters not shown]"},
           {"true", {{"A", long_value}}, "A=" + long_value.substr(0, 198) + "… [102 more characters not shown] true"},
           {"true", many, many_shown + "[4 more variables not shown] true"},
       }) {
    EXPECT_EQ(lw::shown_command(c.line, c.vars), c.shown) << c.line;
  }
}

TEST(ShownCommand, TheQuestionShowsTheFolderEscapedToo) {
  EXPECT_EQ(lw::question_message("/home/me/project", "make"), "Your agent wants to run, in /home/me/project:\n\nmake");
  EXPECT_EQ(lw::question_message("/home/me/a\nb\xE2\x80\xAE", "make"),
            "Your agent wants to run, in /home/me/a\\nb\\u{202e}:\n\nmake");
  const std::string deep = "/" + std::string(600, 'd');
  EXPECT_EQ(lw::question_message(deep, "make"),
            "Your agent wants to run, in " + deep.substr(0, 500) + "… [101 more characters not shown]:\n\nmake");
}

}  // namespace
