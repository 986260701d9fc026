// The in-app tab registry and its address rule, without webviews.

#include <gtest/gtest.h>

#include "platform/json.hpp"
#include "src/browsers/native_browser.hpp"

namespace nb = orvane_desktop::native_browser;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

bool allowed(const std::string& url, const nb::Domains& patterns) {
  auto parsed = platform::url::parse(url);
  return parsed && nb::allowed(*parsed, patterns);
}

using List = std::vector<std::string>;

TEST(NativeAddress, SchemesCredentialsPortsAndPatterns) {
  struct Case {
    const char* url;
    nb::Domains patterns;
    bool ok;
  } cases[] = {
      {"https://shop.test/cart", std::nullopt, true},
      {"http://127.0.0.1:5173/", std::nullopt, true},
      {"file:///etc/passwd", std::nullopt, false},
      {"ftp://shop.test/", std::nullopt, false},
      {"orvane-app://localhost/index.html", std::nullopt, false},
      {"https://me@shop.test/", std::nullopt, false},
      {"https://:pw@shop.test/", std::nullopt, false},
      {"https://shop.test:0/", std::nullopt, false},
      {"https://shop.test/", List{}, false},
      {"https://shop.test/", List{"shop.test"}, true},
      {"https://a.shop.test/", List{"shop.test"}, false},
      {"https://a.b.shop.test/", List{"*.shop.test"}, true},
      {"https://shop.test/", List{"*.shop.test"}, false},
      {"https://ANY.example/", List{"*"}, true},
      {"https://shop.test/", List{"SHOP.TEST"}, true},
      {"https://shop.test/", List{"***", "shop.test"}, true},   // an invalid pattern is skipped
      {"https://shop.test/", List{"a**", "[abc"}, false},
      {"https://shop.test/", List{"**"}, true},
      {"https://shop1.test/", List{"shop?.test"}, true},
      {"https://shopx.test/", List{"shop[0-9].test"}, false},
      {"https://shopx.test/", List{"shop[!0-9].test"}, true},
      {"http://[::1]:3000/", List{"[[]::1]"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(allowed(c.url, c.patterns), c.ok) << c.url;
}

nb::Tab tab_at(nb::Clock::time_point t, std::optional<std::string> scope, std::optional<std::string> lease) {
  nb::Tab tab;
  tab.scope = scope;
  tab.consent_scope = scope;
  tab.lease = std::move(lease);
  tab.last_used = tab.lease_renewed = t;
  return tab;
}

TEST(NativeRegistry, LeasesLiveForJustUnderTwoMinutes) {
  nb::Registry r;
  const auto t0 = nb::Clock::now();
  r.tabs["native-browser-1"] = tab_at(t0, "s", "L");
  const json args = {{"id", "native-browser-1"}, {"lease", "L"}};
  EXPECT_EQ(nb::leased(r, json::object(), t0).error(), "Name the browser tab.");
  EXPECT_EQ(nb::leased(r, {{"id", "native-browser-1"}}, t0).error(), "Name the browser lease.");
  EXPECT_EQ(nb::leased(r, {{"id", "native-browser-2"}, {"lease", "L"}}, t0).error(), "This browser tab is closed.");
  EXPECT_EQ(nb::leased(r, {{"id", "native-browser-1"}, {"lease", "M"}}, t0).error(), "This browser lease has ended.");
  EXPECT_TRUE(nb::leased(r, args, t0 + 119s));
  EXPECT_EQ(r.tabs["native-browser-1"].last_used, t0 + 119s);
  EXPECT_TRUE(nb::leased(r, args, t0 + 238s)) << "each check renews the lease";
  EXPECT_EQ(nb::leased(r, args, t0 + 358s).error(), "This browser lease has ended.");
}

TEST(NativeRegistry, TheSweepFreesStaleLeasesAndDropsIdleTabs) {
  nb::Registry r;
  const auto t0 = nb::Clock::now();
  r.tabs["scoped"] = tab_at(t0, "s", "L");
  r.tabs["unscoped"] = tab_at(t0, std::nullopt, "M");
  r.tabs["gone"] = tab_at(t0, "g", std::nullopt);
  r.tabs["free"] = tab_at(t0, "f", std::nullopt);
  auto live = [](const std::string& id) { return id != "gone"; };
  auto removed = r.sweep(t0 + 120s, live);
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (List{"gone", "unscoped"}));
  EXPECT_FALSE(r.tabs["scoped"].lease) << "a scoped tab is only freed";
  EXPECT_TRUE(r.sweep(t0 + 7199s, live).empty());
  removed = r.sweep(t0 + 7200s, live);
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (List{"free", "scoped"}));
}

TEST(NativeRegistry, ConsentsByScopeAndListWithTheirLimit) {
  nb::Registry r;
  EXPECT_TRUE(r.approve(0, std::nullopt, std::nullopt));
  EXPECT_TRUE(r.consents.empty());
  EXPECT_FALSE(r.consented(std::nullopt, std::nullopt));
  for (int i = 0; i < 128; ++i) ASSERT_TRUE(r.approve(0, "s" + std::to_string(i), std::nullopt));
  ASSERT_TRUE(r.approve(0, "s5", std::nullopt));
  EXPECT_EQ(r.consents.size(), 128u);
  EXPECT_EQ(r.consents.back().scope, "s5") << "approved again: moved to the end";
  ASSERT_TRUE(r.approve(0, "new", List{"b", "a"}));
  EXPECT_EQ(r.consents.front().scope, "s1") << "the oldest made room";
  EXPECT_TRUE(r.consented("new", List{"b", "a"}));
  EXPECT_FALSE(r.consented("new", List{"a", "b"}));
  EXPECT_FALSE(r.consented("s1", List{}));
  EXPECT_TRUE(r.consented("s1", std::nullopt));
  EXPECT_EQ(r.approve(1, "late", std::nullopt).error(), "The browser connection changed while awaiting consent.");
}

TEST(NativeRegistry, ThePersonClosingTheLastTabOfAConversationRevokesIt) {
  nb::Registry r;
  const auto t0 = nb::Clock::now();
  ASSERT_TRUE(r.approve(0, "c", std::nullopt));
  r.tabs["one"] = tab_at(t0, "c", std::nullopt);
  r.tabs["two"] = tab_at(t0, "c", std::nullopt);
  r.close_by_person("one");
  EXPECT_EQ(r.generation, 1u);
  EXPECT_TRUE(r.consented("c", std::nullopt));
  r.close_by_person("two");
  EXPECT_FALSE(r.consented("c", std::nullopt));
  r.close_by_person("nobody");
  EXPECT_EQ(r.generation, 3u);

  r.tabs["three"] = tab_at(t0, "d", std::nullopt);
  ASSERT_TRUE(r.approve(3, "d", std::nullopt));
  auto taken = r.disconnect();
  EXPECT_EQ(taken.size(), 1u);
  EXPECT_TRUE(r.tabs.empty());
  EXPECT_TRUE(r.consents.empty());
  EXPECT_EQ(r.generation, 4u);
}

TEST(NativeBounds, ARecordOrFourNumbersAndNothingElse) {
  auto read = [](const char* text) -> std::string {
    auto doc = platform::json::parse(text);
    if (!doc) return "parse: " + doc.error();
    auto v = nb::read_bounds(platform::json::Node(*doc));
    return v ? platform::json::dump(*v) : "error: " + v.error();
  };
  EXPECT_EQ(read("[1, 2, 3, 4]"), R"({"height":4.0,"width":3.0,"x":1.0,"y":2.0})");
  EXPECT_EQ(read(R"({"x":1,"y":2,"width":3,"height":4,"z":0})").rfind("error: unknown field `z`", 0), 0u);
  EXPECT_EQ(read(R"({"x":1,"y":2,"width":"3","height":4})").rfind("error: invalid type", 0), 0u);
}

}  // namespace
