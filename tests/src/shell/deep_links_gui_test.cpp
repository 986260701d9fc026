// A second launch with a widget link reaches the running instance's widget handler through the
// single-instance forwarding; a link given at the first launch is handled at set-up.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/line_child.hpp"

namespace {

using Child = test_support::LineChild;

Child launch(std::vector<std::string> args) { return Child(ORVANE_DEEP_LINK_CHILD, std::move(args)); }

TEST(DeepLinks, ASecondLaunchsWidgetLinkOpensTheConsoleAtItsPath) {
  Child first = launch({});
  ASSERT_EQ(first.line(), "ready");
  Child second = launch({"orvane://widget/chat"});
  EXPECT_EQ(second.wait(), 0);
  EXPECT_EQ(first.line(), "open /chat");
  EXPECT_EQ(first.wait(), 0);
}

TEST(DeepLinks, AWidgetLinkOfTheFirstLaunchIsHandledAtSetUp) {
  Child first = launch({"orvane://widget/inbox"});
  EXPECT_EQ(first.line(), "open /inbox");  // during set-up, before it reports ready
  EXPECT_EQ(first.line(), "ready");
  EXPECT_EQ(first.wait(), 0);
}

}  // namespace
