// Desktop notifications: what is handed to the notification service, the ids and the last 100
// targets, and what a click or a button does.

#include <gtest/gtest.h>

#include "platform/json.hpp"
#include "src/companion/notify.hpp"

namespace notify = orvane_desktop::notify;
using Json = platform::json::Value;

namespace {

struct FakeDesk {
  std::vector<framework::Notification> shown;
  std::vector<std::string> opened;
  std::vector<std::string> decisions;
  std::optional<std::string> refuse;  // the service's answer
  notify::Desk desk() {
    notify::Desk d;
    d.present = [this](framework::Notification n, std::function<void(platform::Status)> done) {
      shown.push_back(std::move(n));
      done(refuse ? platform::fail(*refuse) : platform::Status{});
    };
    d.open_in_console_at = [this](const std::string& path) -> platform::Status {
      opened.push_back(path);
      return {};
    };
    d.send_decision = [this](const platform::json::Ordered& decision) -> platform::Status {
      decisions.push_back(decision.dump());
      return {};
    };
    return d;
  }
};

Json inbox(const std::string& path, const std::string& title = "t") {
  return Json{{"kind", "inbox"}, {"title", title}, {"body", "b"}, {"path", path}};
}

Json approval(const std::string& id) {
  return Json{{"kind", "approval"}, {"title", "Run it?"},       {"body", "b"},           {"path", "/approvals"},
              {"approval_id", id},  {"approve_label", "Allow"}, {"reject_label", "Deny"}};
}

platform::Status show(FakeDesk& fake, notify::Delivered& delivered, const Json& notice) {
  std::optional<platform::Status> out;
  notify::show(fake.desk(), delivered, notice, [&](platform::Status s) { out = std::move(s); });
  EXPECT_TRUE(out.has_value());
  return out ? *out : platform::fail("no answer");
}

TEST(Notify, OnlyConsolePathsAreShown) {
  struct Case {
    const char* path;
    bool shown;
  } cases[] = {{"/inbox", true}, {"/", true},          {"", false},         {"inbox", false},
               {"//evil.example", false}, {"/a\\b", false}, {"/x?u=https://e", false}};
  for (auto c : cases) {
    FakeDesk fake;
    notify::Delivered delivered;
    auto s = show(fake, delivered, inbox(c.path));
    EXPECT_EQ(s.has_value(), c.shown) << c.path;
    if (!c.shown) {
      EXPECT_EQ(s.error(), std::string(c.path) + " is not a page of the console.");
      EXPECT_TRUE(fake.shown.empty());
    }
  }
}

TEST(Notify, IdsCountEveryNoticeShownOrFailedButNotRefusedOnes) {
  FakeDesk fake;
  notify::Delivered delivered;
  ASSERT_TRUE(show(fake, delivered, inbox("/a")));
  EXPECT_FALSE(show(fake, delivered, inbox("a")));
  fake.refuse = "The notification server said no.";
  EXPECT_EQ(show(fake, delivered, approval("ap-1")).error(), "The notification server said no.");
  fake.refuse.reset();
  ASSERT_TRUE(show(fake, delivered, inbox("/c")));
  ASSERT_EQ(fake.shown.size(), 3u);
  EXPECT_EQ(fake.shown[0].id, 1);
  EXPECT_EQ(fake.shown[1].id, 2);
  EXPECT_EQ(fake.shown[2].id, 3);
  // The failed one is still remembered: a late click on it opens its page.
  notify::on_action(fake.desk(), delivered, {2, "tap"});
  EXPECT_EQ(fake.opened, std::vector<std::string>{"/approvals"});
}

TEST(Notify, TextsAreCutAtFiveHundredCharacters) {
  FakeDesk fake;
  notify::Delivered delivered;
  std::string long_title(600, 'x');
  std::string wide;
  for (int i = 0; i < 500; ++i) wide += "ộ";
  ASSERT_TRUE(show(fake, delivered, inbox("/a", long_title)));
  ASSERT_TRUE(show(fake, delivered, inbox("/a", wide)));
  EXPECT_EQ(fake.shown[0].title, std::string(500, 'x'));
  EXPECT_EQ(fake.shown[1].title, wide);
  EXPECT_TRUE(fake.shown[0].buttons.empty());
}

TEST(Notify, ApprovalButtonsSendTheDecisionEveryTime) {
  FakeDesk fake;
  notify::Delivered delivered;
  ASSERT_TRUE(show(fake, delivered, approval("ap-7")));
  ASSERT_EQ(fake.shown[0].buttons.size(), 2u);
  EXPECT_EQ(fake.shown[0].buttons[0].id, "approve");
  EXPECT_EQ(fake.shown[0].buttons[0].label, "Allow");
  EXPECT_EQ(fake.shown[0].buttons[1].id, "reject");
  EXPECT_TRUE(fake.shown[0].buttons[1].destructive);
  ASSERT_TRUE(show(fake, delivered, inbox("/inbox")));

  notify::on_action(fake.desk(), delivered, {1, "approve"});
  notify::on_action(fake.desk(), delivered, {1, "approve"});
  notify::on_action(fake.desk(), delivered, {1, "reject"});
  notify::on_action(fake.desk(), delivered, {1, "tap"});
  notify::on_action(fake.desk(), delivered, {2, "approve"});  // an inbox notice has no buttons
  notify::on_action(fake.desk(), delivered, {1, "snooze"});
  notify::on_action(fake.desk(), delivered, {99, "tap"});     // not one of ours
  EXPECT_EQ(fake.decisions, (std::vector<std::string>{R"({"approval_id":"ap-7","approved":true})",
                                                       R"({"approval_id":"ap-7","approved":true})",
                                                       R"({"approval_id":"ap-7","approved":false})"}));
  EXPECT_EQ(fake.opened, std::vector<std::string>{"/approvals"});
}

// An approval's id is passed on unchanged, whatever it holds; the empty text is still an approval.
TEST(Notify, AnApprovalWithAnEmptyIdIsStillAnApproval) {
  FakeDesk fake;
  notify::Delivered delivered;
  ASSERT_TRUE(show(fake, delivered, approval("")));
  EXPECT_EQ(fake.shown[0].buttons.size(), 2u);
  notify::on_action(fake.desk(), delivered, {1, "reject"});
  notify::on_action(fake.desk(), delivered, {1, "approve"});
  EXPECT_EQ(fake.decisions, (std::vector<std::string>{R"({"approval_id":"","approved":false})",
                                                       R"({"approval_id":"","approved":true})"}));
  EXPECT_EQ(delivered.find(1), (notify::Target{"/approvals", std::string()}));
  ASSERT_TRUE(show(fake, delivered, inbox("/inbox")));
  EXPECT_EQ(delivered.find(2), (notify::Target{"/inbox", std::nullopt}));
}

TEST(Notify, OnlyTheLastHundredAreKept) {
  FakeDesk fake;
  notify::Delivered delivered;
  for (int i = 1; i <= 101; ++i) ASSERT_TRUE(show(fake, delivered, inbox("/n/" + std::to_string(i))));
  notify::on_action(fake.desk(), delivered, {1, "tap"});
  notify::on_action(fake.desk(), delivered, {2, "tap"});
  EXPECT_EQ(fake.opened, std::vector<std::string>{"/n/2"});
}

TEST(Notify, AFailedActionIsPrinted) {
  FakeDesk fake;
  notify::Delivered delivered;
  ASSERT_TRUE(show(fake, delivered, inbox("/inbox")));
  auto desk = fake.desk();
  desk.open_in_console_at = [](const std::string&) -> platform::Status { return platform::fail("The window main is closed."); };
  testing::internal::CaptureStderr();
  notify::on_action(desk, delivered, {1, "tap"});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "notification: The window main is closed.\n");
}

}  // namespace
