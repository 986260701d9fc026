// The container command runner: start failures, classified failures and the one kept for the
// diagnostics, the time limit, the kept output and the download's progress texts.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "platform/async.hpp"
#include "platform/files.hpp"
#include "src/local_stack/local_stack.hpp"

namespace ls = orvane_desktop::local_stack;
namespace process = platform::process;
using namespace std::chrono_literals;

namespace {

process::Command sh(const std::string& script) {
  process::Command c;
  c.program = "/bin/sh";
  c.args = {"-c", script};
  return c;
}

platform::Result<ls::Captured> run(process::Command c, std::chrono::nanoseconds limit = 10s) {
  auto task = ls::run_async(std::move(c), limit, std::nullopt, "start Mirevo");
  return platform::async::block_on(std::move(task));
}

TEST(Runner, AMissingProgramIsNotClassified) {
  auto before = ls::diagnostic();
  process::Command c;
  c.program = "/nonexistent/docker";
  auto r = run(std::move(c));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Cannot start Mirevo: The command could not start: ")) << r.error();
  auto after = ls::diagnostic();
  EXPECT_EQ(after.has_value(), before.has_value());
}

TEST(Runner, AFailedCommandIsClassifiedAndKept) {
  auto r = run(sh("echo 'dial tcp: i/o TIMEOUT' >&2; exit 1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Could not start Mirevo. Check your connection or your organization's proxy settings, then retry.");
  auto kept = ls::diagnostic();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->category, "network");
  EXPECT_EQ(kept->exit_code, 1);

  // Ended by a signal: no exit code.
  r = run(sh("echo 'weird' >&2; kill -KILL $$"));
  ASSERT_FALSE(r);
  kept = ls::diagnostic();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->category, "command");
  EXPECT_FALSE(kept->exit_code);
}

TEST(Runner, PastItsLimitTheWholeGroupIsKilled) {
  ls::command_failure("earlier", "no space left", 3);
  auto pid_file = "/tmp/runner-grandchild-" + std::to_string(::getpid());
  auto begun = std::chrono::steady_clock::now();
  auto r = run(sh("sleep 30 & echo $! > " + pid_file + "; sleep 30"), 300ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "It took too long to start Mirevo. Check your connection and choose Retry. Your workspace data is kept.");
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
  EXPECT_EQ(ls::diagnostic()->action, "earlier") << "a time-out is not classified";
  std::ifstream in(pid_file);
  pid_t grandchild = 0;
  in >> grandchild;
  std::remove(pid_file.c_str());
  ASSERT_GT(grandchild, 0);
  // Killed with the group (a zombie until its parent is reaped counts as gone too).
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    const std::string text = platform::files::read("/proc/" + std::to_string(grandchild) + "/stat").value_or("");
    gone = text.empty() || text.find(") Z") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone);
}

TEST(Runner, KeepsTheLastBytesOfEachStream) {
  auto r = run(sh("head -c 99990 /dev/zero | tr '\\0' a; printf 'THE-END!!!'; printf warn >&2"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out.size(), 32768u);
  EXPECT_TRUE(r->out.ends_with("aaaTHE-END!!!"));
  EXPECT_EQ(r->err, "warn");
}

TEST(Runner, DownloadDetails) {
  struct Case {
    const char* text;
    std::optional<std::string> detail;
  } cases[] = {
      {"a Pulling fs layer\n", "Preparing component downloads…"},
      {"x\nb Downloading [==>  ] 3MB\r\n", "Downloading Mirevo components…"},
      {"b Downloading\nc Pull complete\n\n  \n", "A component has finished downloading."},
      {"d Extracting 1/3", "Unpacking Mirevo components…"},
      {"e Waiting", "Preparing component downloads…"},
      {"Pulled\n", "A component has finished downloading."},
      {"something else\n", std::nullopt},
      {"", std::nullopt},
      {"downloading\n", std::nullopt},  // the markers are case-sensitive
  };
  for (const auto& c : cases) EXPECT_EQ(ls::download_detail(c.text), c.detail) << c.text;
}

TEST(Runner, FailureCategories) {
  struct Case {
    const char* error;
    const char* category;
  } cases[] = {
      {"write: No space left on device; unauthorized", "storage"},
      {"error getting Credentials - err: exec: not found", "credential_helper"},
      {"credential store is locked", "command"},
      {"denied: Authentication Required", "registry_access"},
      {"x509: certificate signed by unknown authority", "network"},
      {"proxyconnect tcp: refused", "network"},
      {"exit status 2", "command"},
  };
  for (const auto& c : cases) {
    ls::command_failure("download Mirevo", c.error, 1);
    EXPECT_EQ(ls::diagnostic()->category, c.category) << c.error;
  }
}

}  // namespace
