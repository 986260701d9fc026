// The local browser with the real chromium (headless): from "browser.open" to the first command
// answered (finding the program, the profile, the start, the readiness poll, the connection and
// one Runtime.evaluate), and the round trip of one command on an open browser. The person's
// answer is given at once. Figures only; nothing here fails on time.

#include <benchmark/benchmark.h>

#include <chrono>

#include "support/browser_world.hpp"

namespace {

namespace lb = orvane_desktop::local_browser;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

void BM_LaunchToFirstAnswer(benchmark::State& state) {
  test_support::BrowserWorld world;
  world.real_chromium();
  for (auto _ : state) {
    const auto began = Clock::now();
    auto opened = world.call("browser.open", json::object());
    if (!opened) {
      state.SkipWithError(opened.error().c_str());
      break;
    }
    const auto id = (*opened)["id"].get<std::string>();
    auto answered = world.command(id, "Runtime.evaluate", {{"expression", "1"}});
    const auto took = Clock::now() - began;
    if (!answered) {
      state.SkipWithError(answered.error().c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    state.PauseTiming();
    (void)world.call("browser.close", {{"id", id}});
    state.ResumeTiming();
  }
  platform::async::block_on(lb::close_all(*world.browsers));
}

void BM_CommandRoundTrip(benchmark::State& state) {
  test_support::BrowserWorld world;
  world.real_chromium();
  auto opened = world.call("browser.open", json::object());
  if (!opened) {
    state.SkipWithError(opened.error().c_str());
    return;
  }
  const auto id = (*opened)["id"].get<std::string>();
  for (auto _ : state) {
    const auto began = Clock::now();
    auto answered = world.command(id, "Runtime.evaluate", {{"expression", "1 + 1"}, {"returnByValue", true}});
    const auto took = Clock::now() - began;
    if (!answered) {
      state.SkipWithError(answered.error().c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(took).count());
  }
  platform::async::block_on(lb::close_all(*world.browsers));
}

// The same round trips awaited one after the other inside one task of the runtime, as a device
// call awaits its command, without the hand-over from the bench's thread for each.
void BM_CommandRoundTrip_InTask(benchmark::State& state) {
  test_support::BrowserWorld world;
  world.real_chromium();
  auto opened = world.call("browser.open", json::object());
  if (!opened) {
    state.SkipWithError(opened.error().c_str());
    return;
  }
  const auto id = (*opened)["id"].get<std::string>();
  constexpr int kBatch = 50;
  for (auto _ : state) {
    auto batch = [](std::shared_ptr<lb::Browsers> browsers, std::string id) -> platform::async::Task<double> {
      const auto began = Clock::now();
      for (int i = 0; i < kBatch; ++i) {
        auto answering = lb::run(browsers, "browser.command",
                                 {{"id", id}, {"method", "Runtime.evaluate"},
                                  {"params", {{"expression", "1 + 1"}, {"returnByValue", true}}}});
        if (!co_await std::move(answering)) co_return -1;
      }
      co_return std::chrono::duration<double>(Clock::now() - began).count() / kBatch;
    };
    const double each = platform::async::block_on(batch(world.browsers, id));
    if (each < 0) {
      state.SkipWithError("a command failed");
      break;
    }
    state.SetIterationTime(each);
  }
  platform::async::block_on(lb::close_all(*world.browsers));
}

}  // namespace

BENCHMARK(BM_LaunchToFirstAnswer)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommandRoundTrip)->UseManualTime()->Iterations(500)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CommandRoundTrip_InTask)->UseManualTime()->Iterations(10)->Unit(benchmark::kMicrosecond);
