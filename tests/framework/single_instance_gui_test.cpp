// Real processes on a private session bus: a second launch hands its arguments to the first and
// exits 0, also after a first one that hung was killed, and no second instance runs on the same
// folders where the bus cannot tell; website data (localStorage of the app-local pages) survives a
// restart.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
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

TEST(SingleInstance, ALaunchWhileTheFirstHangsIsTheOneInstanceOnceTheFirstIsKilled) {
  const char* id = "app.mirevo.desktop.probe-hang";
  auto first = std::make_unique<Child>(PROBE_PATH, std::vector<std::string>{"instance", id});
  ASSERT_EQ(first->line(), "ready");
  ASSERT_EQ(::kill(first->pid(), SIGSTOP), 0);
  // Watches for the later launch asking the first one for its actions: it then waits on it.
  Child monitor("/usr/bin/dbus-monitor", {"--session", "type='method_call',member='DescribeAll'"});
  ASSERT_FALSE(monitor.line().empty()) << "the monitor is not watching";
  Child waiting = launch({"instance", id});
  bool asked = false;
  for (std::string l = monitor.line(); !asked && !l.empty(); l = asked ? l : monitor.line())
    asked = l.find("member=DescribeAll") != std::string::npos;
  ASSERT_TRUE(asked) << "the later launch never asked the first";
  first.reset();  // SIGKILL

  EXPECT_EQ(waiting.line(), "ready");
  Child third = launch({"instance", id, "third"}, "/tmp");
  EXPECT_EQ(third.wait(), 0) << "the third launch ran beside the second";
  EXPECT_EQ(waiting.line(), "forwarded /tmp instance " + std::string(id) + " third");
}

TEST(SingleInstance, NoSecondInstanceRunsOnTheSameFoldersWhereTheBusCannotTell) {
  const char* id = "app.mirevo.desktop.probe-folders";
  const char* no_bus = "unix:path=/nonexistent/bus";
  auto first = std::make_unique<Child>(PROBE_PATH, std::vector<std::string>{"instance", id});
  ASSERT_EQ(first->line(), "ready");
  // Without the bus the second cannot hand its arguments over: it ends rather than run beside.
  Child second = launch({"instance", id}, nullptr, no_bus);
  EXPECT_EQ(second.wait(), 1);
  EXPECT_EQ(second.line(1), "");

  // A killed instance leaves its folders free.
  Child third = launch({"instance", id}, nullptr, no_bus);
  first.reset();  // SIGKILL
  EXPECT_EQ(third.line(), "ready");
}

// A launch whose environment names no runtime folder of the first's and no bus (su, cron) finds
// the folders held even where the configuration folder is read only (here a read-only mount of
// it): the lock is the folder's own, which takes no write.
TEST(SingleInstance, AReadOnlyConfigurationFolderKeepsALaunchFromElsewhereOff) {
  const char* id = "app.mirevo.desktop.probe-readonly";
  const std::string config = std::string(std::getenv("XDG_CONFIG_HOME")) + "/" + id;
  std::filesystem::create_directories(config);
  if (::mount(config.c_str(), config.c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "no bind mount here: " << std::strerror(errno);
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{config};
  ASSERT_EQ(::mount(nullptr, config.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0) << std::strerror(errno);
  auto first = std::make_unique<Child>(PROBE_PATH, std::vector<std::string>{"instance", id});
  ASSERT_EQ(first->line(), "ready");

  const std::string runtime = std::getenv("XDG_RUNTIME_DIR");
  ::setenv("XDG_RUNTIME_DIR", "/nonexistent/runtime", 1);
  Child second = launch({"instance", id}, nullptr, "unix:path=/nonexistent/bus");
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  EXPECT_EQ(second.wait(), 1) << "the second launch ran beside the first";
  EXPECT_EQ(second.line(1), "");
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
