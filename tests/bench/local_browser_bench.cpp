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

}  // namespace

BENCHMARK(BM_LaunchToFirstAnswer)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommandRoundTrip)->UseManualTime()->Iterations(500)->Unit(benchmark::kMicrosecond);
