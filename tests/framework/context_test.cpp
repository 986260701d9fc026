#include "config/context.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

TEST(Context, SettledValues) {
  framework::Context c = config::build_context(config::ui_pages);
  EXPECT_EQ(c.config.product_name, "Mirevo");
  EXPECT_EQ(c.config.executable_name, "mirevo");
  EXPECT_EQ(c.config.identifier, "app.mirevo.desktop");
  EXPECT_EQ(c.config.csp, "default-src 'self'; style-src 'self'; script-src 'self'");
  EXPECT_EQ(c.config.csp.size(), 55u);
  EXPECT_EQ(c.config.deep_link_schemes, std::vector<std::string>{"orvane"});
  ASSERT_EQ(c.config.update_endpoints.size(), 1u);
  EXPECT_TRUE(c.config.update_endpoints[0].ends_with("/desktop/latest.json"));
  EXPECT_EQ(c.config.update_public_key, "");
  ASSERT_EQ(c.config.service_settings.size(), 2u);
  EXPECT_EQ(c.config.service_settings[0].first, "deep-link");
  EXPECT_EQ(c.config.service_settings[1].first, "updater");
  EXPECT_FALSE(c.config.asset_protocol);
  EXPECT_TRUE(c.config.asset_protocol_scope.empty());
  EXPECT_EQ(c.config.packaging_icons.size(), 5u);

  EXPECT_EQ(c.package.name, "Mirevo");
  EXPECT_EQ(c.package.version.to_string(), "0.2.0");
  EXPECT_EQ(c.package.authors, "");
  EXPECT_EQ(c.package.description, "The Mirevo console in a window of its own");
  EXPECT_EQ(c.package.package_name, "orvane-desktop");
  EXPECT_EQ(c.assets.table().entries, config::ui_pages.entries);  // referred to, not copied
}

TEST(Context, DefaultWindowIconIsTheDrawing) {
  framework::Context c = config::build_context(config::ui_pages);
  const framework::Icon& icon = c.default_window_icon;
  ASSERT_EQ(icon.width, 32);
  ASSERT_EQ(icon.height, 32);
  ASSERT_EQ(icon.size, 4096u);
  EXPECT_EQ(icon.rgba, config::default_window_icon_rgba);
  auto px = [&](int x, int y) {
    const unsigned char* p = icon.rgba + (y * 32 + x) * 4;
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(px(0, 0)[3], 0);                                   // clear background
  EXPECT_EQ(px(31, 31)[3], 0);
  EXPECT_EQ(px(16, 4), (std::array<int, 4>{250, 249, 247, 255}));  // the tile
  EXPECT_EQ(px(16, 22), (std::array<int, 4>{255, 90, 0, 255}));    // the blob
  EXPECT_LT(px(2, 2)[3], 255);                                 // rounded, soft corner
  int dark = 0;
  for (int y = 10; y <= 17; ++y)
    for (int x = 8; x <= 23; ++x)
      if (px(x, y)[0] < 90 && px(x, y)[3] == 255) ++dark;
  EXPECT_GE(dark, 4);  // two eyes above the centre
}

TEST(Context, BuiltOnItsOwnThreadWithAnEightMebibyteStack) {
  std::thread::id caller = std::this_thread::get_id(), builder;
  std::size_t stack = 0;
  auto context = framework::build_context_on_thread([&] {
    builder = std::this_thread::get_id();
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    return config::build_context(config::ui_pages);
  });
  ASSERT_TRUE(context);
  EXPECT_NE(builder, caller);
  EXPECT_GE(stack, 8u * 1024 * 1024);
  EXPECT_EQ(context->config.product_name, "Mirevo");
}

TEST(ContextDeathTest, APanicWhileBuildingExitsWith101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(framework::build_context_on_thread([]() -> framework::Context {
                throw std::runtime_error("The version 0.2 is not a semantic version.");
              }),
              testing::ExitedWithCode(101),
              "the application context panicked during its creation: The version 0.2 is not a semantic version.");
}

// The real ui/ folder as the build embedded it.
std::map<std::string, std::vector<std::string>> policy_of(const framework::AssetAnswer& a) {
  std::map<std::string, std::vector<std::string>> out;
  std::stringstream all(a.csp.value_or(""));
  std::string part;
  while (std::getline(all, part, ';')) {
    std::stringstream words(part);
    std::string name, word;
    words >> name;
    while (words >> word) out[name].push_back(word);
  }
  return out;
}

TEST(UiPages, TheTenFilesWithTheirPolicies) {
  const framework::AssetProvider ui(config::ui_pages);
  ASSERT_EQ(config::ui_pages.count, 10u);
  for (const char* key : {"/app-icon.png", "/index.html", "/language.js", "/local-computer.js", "/onboarding.css",
                          "/onboarding.js", "/permissions.js", "/screen-overlay.html", "/translations-vi.js",
                          "/translations.js"})
    EXPECT_TRUE(ui.get(key)) << key;
  EXPECT_EQ(config::ui_pages.global_hash_count, 6u);

  auto index = framework::serve_asset(ui, "orvane-app://localhost/index.html?local=update",
                                      config::content_security_policy);
  ASSERT_EQ(index.status, 200);
  auto p = policy_of(index);
  EXPECT_EQ(p["default-src"], std::vector<std::string>{"'self'"});
  EXPECT_EQ(p["style-src"], std::vector<std::string>{"'self'"});
  EXPECT_EQ(p["script-src"].size(), 7u);  // 'self' and six hashes

  auto overlay = framework::serve_asset(ui, "orvane-app://localhost/screen-overlay", config::content_security_policy);
  ASSERT_EQ(overlay.status, 200);
  p = policy_of(overlay);
  EXPECT_EQ(p["script-src"].size(), 8u);  // 'self', six module hashes, its inline script
  std::smatch m;
  ASSERT_TRUE(std::regex_search(overlay.body, m, std::regex("<style nonce=\"([0-9]+)\">")));
  EXPECT_EQ(p["style-src"], (std::vector<std::string>{"'self'", "'nonce-" + m[1].str() + "'"}));

  for (const char* uri : {"orvane-app://localhost/onboarding.js", "orvane-app://localhost/onboarding.css",
                          "orvane-app://localhost/app-icon.png"})
    EXPECT_FALSE(framework::serve_asset(ui, uri, config::content_security_policy).csp) << uri;
}

}  // namespace
