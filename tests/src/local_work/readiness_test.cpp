// Which of the application's conversation windows has the focus, and what it shows.

#include <gtest/gtest.h>

#include <map>

#include "src/local_work/readiness.hpp"

namespace readiness = orvane_desktop::readiness;

namespace {

TEST(Readiness, FocusCountsOnlyConversationWindows) {
  struct Case {
    std::vector<std::string> labels;
    std::string focused;
    std::string answer;
  } cases[] = {
      {{"glimmet", "main"}, "glimmet", R"({"focused":false,"conversation_id":null})"},
      {{"quick-ask-notauuid"}, "quick-ask-notauuid", R"({"focused":false,"conversation_id":null})"},
      {{"glimmet", "main"}, "main", R"({"focused":true,"conversation_id":"c-main"})"},
      {{"quick-ask"}, "quick-ask", R"({"focused":true,"conversation_id":null})"},
      {{"main", "quick-ask-3F2504E0-4F89-41D3-9A0C-0305E82C3301"}, "quick-ask-3F2504E0-4F89-41D3-9A0C-0305E82C3301",
       R"({"focused":true,"conversation_id":"c-extra"})"},
  };
  std::map<std::string, std::string> conversations{{"main", "c-main"},
                                                   {"quick-ask-3F2504E0-4F89-41D3-9A0C-0305E82C3301", "c-extra"},
                                                   {"glimmet", "c-glimmet"}};
  for (const auto& c : cases) {
    auto answer = readiness::focus(
        c.labels, [&](const std::string& label) -> platform::Result<bool> { return label == c.focused; },
        [&](const std::string& label) -> std::optional<std::string> {
          auto it = conversations.find(label);
          if (it == conversations.end()) return std::nullopt;
          return it->second;
        });
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->dump(), c.answer) << c.focused;
  }
  auto failed = readiness::focus(
      {"main"}, [](const std::string&) -> platform::Result<bool> { return platform::fail("The window main is closed."); },
      [](const std::string&) -> std::optional<std::string> { return std::nullopt; });
  EXPECT_EQ(failed.error(), "The window main is closed.");
}

}  // namespace
