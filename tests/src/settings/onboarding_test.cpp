#include "src/settings/onboarding.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace orvane_desktop;

class Onboarding : public testing::Test {
 protected:
  TempHome home;
  const framework::Paths& app = home.paths;
  fs::path marker() const { return home.root() / "data" / "runtime-setup-pending"; }
};

TEST_F(Onboarding, FreshStateAnswer) {
  auto state = onboarding_state(app, marker());
  EXPECT_EQ(platform::json::dump(to_json(state)),
            R"({"server_url":null,"deployment":null,"platform":"linux","desktop_version":"0.2.0","local_setup_pending":false})");
  EXPECT_FALSE(fs::exists(home.settings_file()));
}

TEST_F(Onboarding, MarkerAndSavedServer) {
  ASSERT_TRUE(settings::update(app, [](settings::Settings& s) {
    s.server_url = platform::url::parse("https://example.com");
    s.deployment = settings::Deployment::Server;
  }));
  fs::create_directories(marker().parent_path());
  std::ofstream(marker()) << "";
  auto state = onboarding_state(app, marker());
  EXPECT_EQ(platform::json::dump(to_json(state)),
            R"({"server_url":"https://example.com/","deployment":"server","platform":"linux","desktop_version":"0.2.0","local_setup_pending":true})");
  fs::remove(marker());
  fs::create_directories(marker());  // a folder is no marker
  EXPECT_FALSE(onboarding_state(app, marker()).local_setup_pending);
  EXPECT_FALSE(onboarding_state(app, platform::fail("no data folder")).local_setup_pending);
}

TEST_F(Onboarding, LanguageCodes) {
  for (const char* bad : {"EN", "en-US", "English", "fr", ""}) {
    auto r = set_onboarding_language(app, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "Unsupported language");
  }
  EXPECT_FALSE(fs::exists(home.settings_file()));  // a refused language changes nothing
  ASSERT_TRUE(set_onboarding_language(app, "vi"));
  ASSERT_TRUE(set_onboarding_language(app, "pl"));
  EXPECT_EQ(settings::current(app).onboarding_language, "pl");
  ASSERT_TRUE(set_onboarding_language(app, "tr"));
  EXPECT_EQ(settings::current(app).onboarding_language, "tr");
}

TEST_F(Onboarding, FinishTwice) {
  ASSERT_TRUE(finish_onboarding(app));
  ASSERT_TRUE(finish_onboarding(app));
  EXPECT_TRUE(settings::current(app).onboarded);
}

TEST_F(Onboarding, StoreFailureIsTheSentence) {
  ::unsetenv("HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  auto r = finish_onboarding(app);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("No configuration directory for this account: ", 0), 0u);
  EXPECT_EQ(set_onboarding_language(app, "en").error(), r.error());
}
