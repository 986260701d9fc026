#include "shell_core/managed.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

using namespace shell_core;
using platform::url::Url;

namespace {

Url url(const char* text) { return *platform::url::parse(text); }

class PolicyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() / ("managed-test-" + std::to_string(rd()));
    std::filesystem::create_directories(dir_);
    path_ = dir_ / "managed.json";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Loads the file with this content; `printed` receives standard error.
  ManagedPolicy load_text(const std::string& content, std::string& printed) {
    {
      std::ofstream out(path_, std::ios::binary);
      out << content;
    }
    ::testing::internal::CaptureStderr();
    ManagedPolicy policy = managed::load(path_);
    printed = ::testing::internal::GetCapturedStderr();
    return policy;
  }

  std::filesystem::path dir_, path_;
};

TEST_F(PolicyFile, MissingFileIsTheEmptyPolicySilently) {
  for (auto p : {dir_ / "absent.json", dir_ / "no-such-dir" / "managed.json", dir_}) {
    ::testing::internal::CaptureStderr();
    ManagedPolicy policy = managed::load(p);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << p;
    EXPECT_EQ(policy, ManagedPolicy()) << p;
  }
  ManagedPolicy empty;
  EXPECT_FALSE(empty.server());
  EXPECT_FALSE(empty.locked());
  EXPECT_EQ(empty.server_for(std::nullopt), std::nullopt);
  EXPECT_EQ(empty.server_for(url("https://saved.example/")), url("https://saved.example/"));
  EXPECT_TRUE(empty.allows(url("http://anything.example/")));
  EXPECT_TRUE(empty.allows(url("orvane://x")));
}

TEST_F(PolicyFile, DefaultPathIsTheSystemFile) {
  EXPECT_STREQ(managed::kPolicyPath, "/etc/orvane/managed.json");
  if (!std::filesystem::exists(managed::kPolicyPath)) {
    EXPECT_EQ(managed::load(), ManagedPolicy());
  }
}

TEST_F(PolicyFile, QuietEmptyPolicies) {
  for (const char* text : {"{}", "{\"serverLocked\": true}", "{\"serverUrl\": null, \"serverLocked\": true}",
                           "{\"serverUrl\": \"  \\t \"}", "[]", "  {}  \n"}) {
    std::string printed;
    ManagedPolicy policy = load_text(text, printed);
    EXPECT_EQ(printed, "") << text;
    EXPECT_FALSE(policy.server()) << text;
    EXPECT_FALSE(policy.locked()) << text;
  }
}

TEST_F(PolicyFile, NotUtf8IsTheEmptyPolicySilently) {
  std::string printed;
  ManagedPolicy policy = load_text("{\"serverUrl\": \"https://a.example/\xff\"}", printed);
  EXPECT_EQ(printed, "");
  EXPECT_EQ(policy, ManagedPolicy());
}

TEST_F(PolicyFile, UnlockedServerIsTheDefaultOnly) {
  std::string printed;
  ManagedPolicy policy = load_text("{\"serverUrl\": \"intranet.example\", \"other\": [1, 2]}", printed);
  EXPECT_EQ(printed, "");
  ASSERT_TRUE(policy.server());
  EXPECT_EQ(policy.server()->href(), "https://intranet.example/");
  EXPECT_FALSE(policy.locked());
  EXPECT_EQ(policy.server_for(std::nullopt), url("https://intranet.example/"));
  EXPECT_EQ(policy.server_for(url("https://mine.example/")), url("https://mine.example/"));
  EXPECT_TRUE(policy.allows(url("https://elsewhere.example/")));
}

TEST_F(PolicyFile, LockedServerAllowsItsOriginOnly) {
  std::string printed;
  ManagedPolicy policy =
      load_text("{\"serverUrl\": \"https://intranet.example:8443/app\", \"serverLocked\": true}", printed);
  EXPECT_EQ(printed, "");
  ASSERT_TRUE(policy.locked());
  EXPECT_TRUE(policy.allows(url("https://intranet.example:8443/other?x#y")));
  EXPECT_TRUE(policy.allows(url("HTTPS://INTRANET.example:8443")));
  EXPECT_FALSE(policy.allows(url("https://intranet.example/")));
  EXPECT_FALSE(policy.allows(url("http://intranet.example:8443/")));
  EXPECT_FALSE(policy.allows(url("https://other.example:8443/")));
  EXPECT_FALSE(policy.allows(url("orvane://intranet.example:8443/")));
  EXPECT_EQ(policy.server_for(url("https://mine.example/")), url("https://intranet.example:8443/app"));
  EXPECT_EQ(policy.server_for(std::nullopt), url("https://intranet.example:8443/app"));

  managed::Managed state{policy};
  EXPECT_TRUE(managed::check(&state, url("https://intranet.example:8443/x")));
  auto refused = managed::check(&state, url("https://intranet.example/"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Tổ chức của bạn quản lý máy chủ mà ứng dụng này kết nối tới.");
  EXPECT_EQ(managed::current(&state), policy);
}

TEST_F(PolicyFile, DefaultPortsCountAsTheSameOrigin) {
  auto policy = ManagedPolicy::make("https://intranet.example", true, false);
  ASSERT_TRUE(policy);
  EXPECT_TRUE(policy->allows(url("https://intranet.example:443/x")));
  EXPECT_FALSE(policy->allows(url("https://intranet.example:444/")));
}

TEST_F(PolicyFile, ArrayFormReadsLikeTheObject) {
  std::string printed;
  ManagedPolicy policy = load_text("[\"https://a.example\", true]", printed);
  EXPECT_EQ(printed, "");
  ASSERT_TRUE(policy.server());
  EXPECT_EQ(policy.server()->href(), "https://a.example/");
  EXPECT_TRUE(policy.locked());
}

TEST_F(PolicyFile, UnusableServerLocksNothingAndSaysWhy) {
  std::string printed;
  ManagedPolicy policy = load_text("{\"serverUrl\": \"http://10.0.0.5\", \"serverLocked\": true}", printed);
  EXPECT_EQ(policy, ManagedPolicy());
  EXPECT_EQ(printed, path_.string() +
                         ": http://10.0.0.5 would send your sign-in in the clear. Use https for a server "
                         "that is not on this machine.\n");
}

TEST_F(PolicyFile, ReadErrorsAreNotAPolicy) {
  struct Bad {
    const char* text;
    const char* fault_start;
  };
  for (const Bad& bad : {Bad{"{\"serverUrl\": 5}", "invalid type: integer `5`"},
                         Bad{"{\"serverUrl\": \"a.example\", \"serverUrl\": \"b.example\"}",
                             "duplicate field `serverUrl`"},
                         Bad{"{\"serverLocked\": null}", "invalid type: null"},
                         Bad{"{\"serverLocked\": \"true\"}", "invalid type: string"},
                         Bad{"7", "invalid type: integer `7`, expected struct Raw"},
                         Bad{"\"https://a.example\"", "invalid type: string"},
                         Bad{"{} x", ""},
                         Bad{"{\"serverUrl\": ", ""},
                         Bad{"[\"https://a.example\", true, 1]", "invalid length 3"},
                         Bad{"", ""}}) {
    std::string printed;
    ManagedPolicy policy = load_text(bad.text, printed);
    EXPECT_EQ(policy, ManagedPolicy()) << bad.text;
    const std::string prefix = path_.string() + ": Not a policy: " + bad.fault_start;
    EXPECT_EQ(printed.rfind(prefix, 0), 0u) << bad.text << " printed " << printed;
    EXPECT_EQ(printed.find('\n'), printed.size() - 1) << printed;
  }
}

TEST_F(PolicyFile, FaultsNameTheirPlace) {
  std::string printed;
  load_text("{\n  \"serverUrl\": 5\n}", printed);
  EXPECT_NE(printed.find("line 2"), std::string::npos) << printed;
}

TEST(Managed, NoStateIsTheEmptyPolicy) {
  EXPECT_TRUE(managed::check(nullptr, url("http://example.org/")));
  EXPECT_EQ(managed::current(nullptr), ManagedPolicy());
}

TEST(Managed, MakeTrimsAndChecks) {
  auto blank = ManagedPolicy::make("   ", true, false);
  ASSERT_TRUE(blank);
  EXPECT_EQ(*blank, ManagedPolicy());
  auto none = ManagedPolicy::make(std::nullopt, true, false);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->locked());
  auto trimmed = ManagedPolicy::make("  https://a.example/x  ", false, false);
  ASSERT_TRUE(trimmed);
  EXPECT_EQ(trimmed->server()->href(), "https://a.example/x");
  auto priv = ManagedPolicy::make("http://10.0.0.5", true, true);
  ASSERT_TRUE(priv);
  EXPECT_TRUE(priv->locked());
  auto refused = ManagedPolicy::make("ftp://a.example", true, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "ftp://a.example is not a web address: the shell opens http and https servers.");
}

}  // namespace
