#include "src/local_work/local_work.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include "platform/sync.hpp"

using namespace std::chrono_literals;
namespace async = platform::async;
namespace proc = platform::process;
namespace lw = orvane_desktop::local_work;
using async::Task;

namespace {

// Processes of a process group that have not ended (zombies count as ended).
std::vector<int> live_members(int pgid) {
  std::vector<int> pids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    std::istringstream rest(line.substr(close + 2));
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z' && state != 'X') pids.push_back(std::stoi(name));
  }
  return pids;
}

template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 5000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

proc::Command shell(std::string script) {
  proc::Command c;
  c.program = "/bin/sh";
  c.args = {"-c", std::move(script)};
  c.in = proc::Stdio::null;
  c.out = proc::Stdio::pipe;
  c.err = proc::Stdio::pipe;
  return c;
}

std::expected<nlohmann::json, lw::Refusal> run(const std::string& script, double seconds = 30) {
  auto tree = lw::spawn_tree(shell(script));
  if (!tree) return std::unexpected(tree.error());
  return async::block_on(lw::run_command(*tree, seconds));
}

TEST(CommandTree, DroppingTheTreeLeavesNoProcessBehind) {
  auto tree = lw::spawn_tree(shell("sleep 100 & sleep 100"));
  ASSERT_TRUE(tree);
  const int group = tree->pid();  // the child leads its own group
  ASSERT_TRUE(eventually([&] { return live_members(group).size() >= 2; }));
  { auto dropped = std::move(*tree); }
  EXPECT_TRUE(eventually([&] { return live_members(group).empty(); }))
      << live_members(group).size() << " left";
}

TEST(CommandTree, BackgroundProcessOfAnEndedCommandDiesWithTheTree) {
  auto tree = lw::spawn_tree(shell("sleep 100 >/dev/null 2>&1 & echo $!"));
  ASSERT_TRUE(tree);
  const int group = tree->pid();
  auto result = async::block_on(lw::run_command(*tree, 30));
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["exit_code"], 0);
  int background = std::stoi((*result)["stdout"].get<std::string>());
  EXPECT_EQ(live_members(group), std::vector<int>{background});
  { auto dropped = std::move(*tree); }
  EXPECT_TRUE(eventually([&] { return live_members(group).empty(); }));
}

TEST(CommandTree, CancellingTheOwningTaskKillsTheGroup) {
  std::atomic<int> group{0};
  auto task = async::spawn_task([](std::atomic<int>& group) -> Task<void> {
    auto tree = lw::spawn_tree(shell("sleep 100 & sleep 100"));
    group = tree->pid();
    auto result = co_await lw::run_command(*tree, 100);
    ADD_FAILURE() << "the run should have been cancelled";
  }(group));
  ASSERT_TRUE(eventually([&] { return group != 0 && live_members(group).size() >= 2; }));
  task.abort();
  async::block_on(task.stopped());
  EXPECT_TRUE(eventually([&] { return live_members(group).empty(); }));
}

TEST(CommandTree, MissingProgramIsRefusedWithTheSystemsText) {
  proc::Command cmd;
  cmd.program = "/nonexistent/program";
  auto tree = lw::spawn_tree(std::move(cmd));
  ASSERT_FALSE(tree);
  EXPECT_EQ(tree.error(),
            lw::Refusal::make("io", "The command could not start: No such file or directory (os error 2)"));
}

TEST(RunCommand, OutputCapsPerStream) {
  struct Case {
    std::size_t bytes;
    bool cut;
  };
  for (auto c : {Case{1048576, false}, Case{1048577, true}, Case{5 * 1048576, true}}) {
    for (const char* redirect : {"", " >&2"}) {
      auto n = std::to_string(c.bytes);
      auto result = run("head -c " + n + " /dev/zero | tr '\\0' a" + redirect);
      ASSERT_TRUE(result);
      std::string kept = (*result)[*redirect ? "stderr" : "stdout"];
      std::string other = (*result)[*redirect ? "stdout" : "stderr"];
      std::string expected(std::min<std::size_t>(c.bytes, 1048576), 'a');
      if (c.cut) expected += "\n[output cut at 1 MiB]";
      EXPECT_EQ(kept.size(), expected.size()) << n << redirect;
      EXPECT_TRUE(kept == expected) << n << redirect;
      EXPECT_EQ(other, "");
    }
  }
}

TEST(RunCommand, ResultObjectAndExitCodes) {
  auto result = run("printf 'out'; printf 'bad \\377' >&2; exit 3");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->dump(), R"({"exit_code":3,"stderr":"bad �","stdout":"out"})");
  auto killed = run("kill -9 $$");
  ASSERT_TRUE(killed);
  EXPECT_EQ((*killed)["exit_code"], -1);
}

TEST(RunCommand, TimeLimitTexts) {
  struct Case {
    double seconds;
    const char* shown;
    std::chrono::milliseconds at_least;
  };
  const std::vector<Case> cases = {{0, "0", 1000ms}, {-3, "-3", 1000ms}, {0.2, "0", 1000ms}, {2.5, "2", 2500ms}};
  struct Took {
    std::optional<std::expected<nlohmann::json, lw::Refusal>> result;
    std::chrono::steady_clock::duration took{};
  };
  // All at once: each waits out its own limit.
  std::vector<Took> took(cases.size());
  std::vector<std::thread> runs;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    runs.emplace_back([&, i] {
      auto start = std::chrono::steady_clock::now();
      took[i].result = run("sleep 100", cases[i].seconds);
      took[i].took = std::chrono::steady_clock::now() - start;
    });
  }
  for (auto& t : runs) t.join();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto& result = *took[i].result;
    ASSERT_FALSE(result) << c.seconds;
    EXPECT_EQ(result.error(), lw::Refusal::make("timeout", std::string("The command ran past ") + c.shown +
                                                               " seconds and was stopped."));
    EXPECT_GE(took[i].took, c.at_least) << c.seconds;
    EXPECT_LT(took[i].took, c.at_least + 1000ms) << c.seconds;
  }
}

TEST(RunCommand, AHugeLimitMeansNoLimit) {
  auto result = run("echo done", 1e300);
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["stdout"], "done\n");
}

TEST(ShellQuote, QuotesAllButSafeWords) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (auto c : {Case{"abc-_./=:,@%+XYZ09", "abc-_./=:,@%+XYZ09"}, Case{"", "''"}, Case{"two words", "'two words'"},
                 Case{"it's", "'it'\\''s'"}, Case{"café", "'café'"}, Case{"$HOME", "'$HOME'"}}) {
    EXPECT_EQ(lw::shell_quote(c.in), c.out) << c.in;
  }
}

}  // namespace
