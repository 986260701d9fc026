// Cold start of the real binary to its first page's load-finished (the loopback dashboard asks
// for "/loaded" from its load event), and the resident memory one second later: the application
// process alone and its WebKit processes summed. Run under a display: tests/bench/startup-time.

#include <benchmark/benchmark.h>

#include <dirent.h>

#include <fstream>
#include <set>

#include "bench/processes.hpp"
#include "e2e/launch.hpp"
#include "support/console_server.hpp"

namespace {

using namespace orvane_e2e;

// VmRSS in kB of a process.
long rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// Resident memory of every WebKit process descending from `root`.
long webkit_rss_kb(pid_t root) {
  long sum = 0;
  for (pid_t p : orvane_bench::tree_of(root))
    if (p != root && orvane_bench::name_of(p).rfind("WebKit", 0) == 0) sum += rss_kb(p);
  return sum;
}

void BM_ColdStartToFirstLoad(benchmark::State& state) {
  double app_kb = 0, webkit_kb = 0;
  for (auto _ : state) {
    orvane_test::ConsoleServer server;
    if (!server.start()) {
      state.SkipWithError("no loopback port");
      return;
    }
    Home home;
    Process app({"--server", server.origin()}, home.env(), home.root / "stderr");
    if (!server.wait_for("/loaded", std::chrono::seconds(30))) {
      state.SkipWithError("the dashboard did not finish loading");
      return;
    }
    std::chrono::steady_clock::time_point loaded;
    server.first("/loaded", loaded);
    state.SetIterationTime(std::chrono::duration<double>(loaded - app.started()).count());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    app_kb += rss_kb(app.pid());
    webkit_kb += webkit_rss_kb(app.pid());
  }
  state.counters["app_rss_MB"] = benchmark::Counter(app_kb / 1024.0, benchmark::Counter::kAvgIterations);
  state.counters["webkit_rss_MB"] = benchmark::Counter(webkit_kb / 1024.0, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ColdStartToFirstLoad)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
