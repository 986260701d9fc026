// Cost of one hop from a task to the blocking pool and back, with 1,000 tasks in flight.

#include <atomic>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/async.hpp"
#include "platform/sync.hpp"

namespace async = platform::async;
using async::Task;

namespace {

struct Batch {
  std::atomic<int> left;
  async::StopSignal done;
};

Task<void> hop_once(Batch& batch) {
  long v = co_await async::blocking([] { return 1L; });
  benchmark::DoNotOptimize(v);
  if (--batch.left == 0) batch.done.stop();
}

// 1,000 co_spawned tasks, each hopping through the blocking pool and back once; the figure is
// per hop (spawn, pool round trip and the task's end included).
void BM_ThousandTasksHopThroughTheBlockingPool(benchmark::State& state) {
  constexpr int kTasks = 1000;
  for (auto _ : state) {
    Batch batch{kTasks, {}};
    for (int i = 0; i < kTasks; ++i) async::spawn(hop_once(batch));
    async::block_on(batch.done.wait());
  }
  state.SetItemsProcessed(state.iterations() * kTasks);
  state.counters["per_hop"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kTasks),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ThousandTasksHopThroughTheBlockingPool)->Unit(benchmark::kMillisecond)->UseRealTime();

// One task hopping 1,000 times in a row: the latency of a single round trip.
void BM_SequentialHops(benchmark::State& state) {
  for (auto _ : state) {
    long sum = async::block_on([]() -> Task<long> {
      long s = 0;
      for (int i = 0; i < 1000; ++i) s += co_await async::blocking([] { return 1L; });
      co_return s;
    }());
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  state.counters["per_hop"] = benchmark::Counter(static_cast<double>(state.iterations() * 1000),
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SequentialHops)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
