// What running a command under its guard costs: a start (until the command's exec went through),
// a whole run of `true` (start, wait, drop, the guard's end), and the guard's resident memory
// while its command runs.

#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "platform/async.hpp"
#include "platform/process.hpp"

namespace proc = platform::process;

namespace {

proc::Command quiet(std::string program, std::vector<std::string> args) {
  proc::Command c;
  c.program = std::move(program);
  c.args = std::move(args);
  c.in = c.out = c.err = proc::Stdio::null;
  return c;
}

proc::Group group_of(const benchmark::State& state) { return state.range(0) ? proc::Group::own : proc::Group::none; }

// Kilobytes of a process's status line `field` ("VmRSS:").
long status_kb(int pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  return 0;
}

int parent_of(int pid) { return static_cast<int>(status_kb(pid, "PPid:")); }

void BM_Start(benchmark::State& state) {
  for (auto _ : state) {
    auto child = proc::Child::start(quiet("/bin/sleep", {"10"}), group_of(state));
    if (!child) state.SkipWithError(child.error().c_str());
    state.PauseTiming();
    { auto dropped = std::move(*child); }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Start)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RunTrue(benchmark::State& state) {
  for (auto _ : state) {
    auto child = proc::Child::start(quiet("/bin/true", {}), group_of(state));
    if (!child) state.SkipWithError(child.error().c_str());
    auto ended = platform::async::block_on(child->wait());
    benchmark::DoNotOptimize(ended);
    { auto dropped = std::move(*child); }
  }
}
BENCHMARK(BM_RunTrue)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A command that leaves a process behind, which the end then has to find and kill; the figure
// "processes" is how many this computer ran, each of which the search of a session looks at.
void BM_RunLeavingOneBehind(benchmark::State& state) {
  for (auto _ : state) {
    auto child = proc::Child::start(quiet("/bin/sh", {"-c", "sleep 10 &"}), group_of(state));
    if (!child) state.SkipWithError(child.error().c_str());
    auto ended = platform::async::block_on(child->wait());
    benchmark::DoNotOptimize(ended);
    { auto dropped = std::move(*child); }
  }
  long processes = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc"))
    processes += e.path().filename().string().find_first_not_of("0123456789") == std::string::npos;
  state.counters["processes"] = static_cast<double>(processes);
}
BENCHMARK(BM_RunLeavingOneBehind)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The guard's resident and proportional memory beside a running command.
void BM_GuardMemory(benchmark::State& state) {
  long rss = 0, pss = 0;
  for (auto _ : state) {
    auto child = proc::Child::start(quiet("/bin/sleep", {"10"}), group_of(state));
    if (!child) state.SkipWithError(child.error().c_str());
    const int guard = parent_of(child->pid());
    rss = status_kb(guard, "VmRSS:");
    std::ifstream rollup("/proc/" + std::to_string(guard) + "/smaps_rollup");
    for (std::string line; std::getline(rollup, line);)
      if (line.starts_with("Pss:")) pss = std::stol(line.substr(4));
  }
  state.counters["guard_rss_kB"] = static_cast<double>(rss);
  state.counters["guard_pss_kB"] = static_cast<double>(pss);
}
BENCHMARK(BM_GuardMemory)->Arg(0)->Arg(1)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
