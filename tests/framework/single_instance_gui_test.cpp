// Real processes on a private session bus: a second launch hands its arguments to the first and
// exits 0; website data (localStorage of the app-local pages) survives a restart.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/line_child.hpp"

namespace {

using Child = test_support::LineChild;

Child launch(std::vector<std::string> args, const char* cwd = nullptr, const char* bus = nullptr) {
  return Child(PROBE_PATH, std::move(args), {cwd, bus});
}

TEST(SingleInstance, SecondLaunchForwardsItsArgumentsAndExitsZero) {
  Child first = launch({"instance", "app.mirevo.desktop.probe"});
  ASSERT_EQ(first.line(), "ready");

  const std::string link = "orvane://auth/callback?code=abc&desktop_nonce=n1";
  Child second = launch({"instance", "app.mirevo.desktop.probe", "--server", "https://x.test", link}, "/tmp");
  EXPECT_EQ(second.wait(), 0);
  EXPECT_EQ(second.line(1), "");  // the second launch opened nothing of its own

  // The launch's links reach the deep-link handler before the second-launch handler runs.
  EXPECT_EQ(first.line(), "links " + link);
  EXPECT_EQ(first.line(), "forwarded /tmp instance app.mirevo.desktop.probe --server https://x.test " + link);
  EXPECT_EQ(first.wait(), 0);
}

TEST(SingleInstance, DifferentIdentifiersRunSideBySide) {
  Child a = launch({"instance", "app.mirevo.desktop.probe-a"});
  ASSERT_EQ(a.line(), "ready");
  Child b = launch({"instance", "app.mirevo.desktop.probe-b"});
  EXPECT_EQ(b.line(), "ready");
}

TEST(SingleInstance, WithoutASessionBusTheApplicationStillRuns) {
  Child c = launch({"storage", "app.mirevo.desktop.nobus"}, nullptr, "unix:path=/nonexistent/bus");
  std::string out = c.line();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(nlohmann::json::parse(out)["count"], 1);
  EXPECT_EQ(c.wait(), 0);
}

TEST(WebsiteData, LocalStorageOfAppPagesSurvivesARestart) {
  for (int run = 1; run <= 2; ++run) {
    Child c = launch({"storage", "app.mirevo.desktop.storage"});
    std::string out = c.line();
    ASSERT_FALSE(out.empty()) << "run " << run;
    auto results = nlohmann::json::parse(out);
    EXPECT_EQ(results["count"], run);
    EXPECT_EQ(c.wait(), 0);
  }
  // The shared website-data folder is in the application's data directory.
  std::string dir = std::string(getenv("XDG_DATA_HOME")) + "/app.mirevo.desktop.storage/console-webview";
  EXPECT_EQ(access(dir.c_str(), F_OK), 0) << dir;
}

}  // namespace
