#include "src/settings/appearance.hpp"

#include <gtest/gtest.h>

#include "platform/json.hpp"

using orvane_desktop::appearance::shell_script;

namespace {

constexpr std::string_view kHead = "Object.defineProperty(window, \"__ORVANE_SHELL__\", { value: Object.freeze(";
constexpr std::string_view kTail = ") });";

// The object between the template's two halves, read back as JSON.
platform::json::Value shell_object(const std::string& script) {
  EXPECT_EQ(script.substr(0, kHead.size()), kHead);
  EXPECT_EQ(script.substr(script.size() - kTail.size()), kTail);
  std::string inner = script.substr(kHead.size(), script.size() - kHead.size() - kTail.size());
  auto v = platform::json::parse_value(inner);
  EXPECT_TRUE(v) << inner;
  return v ? *v : platform::json::Value();
}

}  // namespace

TEST(ShellScript, ConsoleWindowExactly) {
  EXPECT_EQ(shell_script("0.2.0", "main"),
            "Object.defineProperty(window, \"__ORVANE_SHELL__\", { value: Object.freeze("
            "{\"platform\":\"linux\",\"version\":\"0.2.0\",\"window\":\"main\",\"vibrancy\":false}) });");
}

TEST(ShellScript, AnyLabelStaysOneStringValue) {
  const std::string labels[] = {
      "say \"hi\"",
      "back\\slash",
      "Cửa sổ chính — 窓 🪟",
      "</script><script>alert(1)</script>",
      "line\nbreak\ttab\x01",
      "sep\u2028ara\u2029tors",
  };
  for (const auto& label : labels) {
    std::string script = shell_script("0.2.0", label);
    EXPECT_EQ(script.find('\n'), std::string::npos) << label;
    EXPECT_EQ(script.find("</"), std::string::npos) << label;
    EXPECT_EQ(script.find("\u2028"), std::string::npos) << label;
    EXPECT_EQ(script.find("\u2029"), std::string::npos) << label;
    auto object = shell_object(script);
    ASSERT_TRUE(object.is_object()) << label;
    EXPECT_EQ(object.size(), 4u) << label;
    EXPECT_EQ(object["window"], label);
    EXPECT_EQ(object["version"], "0.2.0");
    EXPECT_EQ(object["vibrancy"], false);
  }
  // Non-ASCII text other than the two separators is written as it is.
  EXPECT_NE(shell_script("0.2.0", "Cửa sổ").find("\"window\":\"Cửa sổ\""), std::string::npos);
  EXPECT_NE(shell_script("0.2.0", "say \"hi\"").find(R"("window":"say \"hi\"")"), std::string::npos);
}
