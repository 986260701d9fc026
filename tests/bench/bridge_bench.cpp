// Sequential invoke round trips through the page bridge in a real webview (run under Xvfb:
// tests/support/session-run --display build/tests/bench/bench_bridge_bench). The page awaits each
// call before the next; the handler notes when each call arrives, so the gap between two
// arrivals is one whole round trip (page → relay → native → answer → page → next call).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "framework/acl.hpp"
#include "framework/app.hpp"
#include "framework/gui_support.hpp"  // tests/framework

namespace {

constexpr int round_trips = 2000;

void BM_InvokeRoundTrip(benchmark::State& state) {
  std::vector<double> gaps_ms;
  for (auto _ : state) {
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    arrivals.reserve(round_trips);
    gui::run_app(gui::context(), [&](framework::App& app) {
      framework::Manifests manifests = framework::framework_manifests();
      const std::vector<std::string_view> keys = {"noop"};
      manifests[std::string(framework::app_manifest_name)] = framework::manifest_of(keys);
      framework::Grant grant;
      grant.allowed["noop"].push_back(framework::GrantEntry{true, std::nullopt, {"main"}, {}});
      app.set_acl(std::make_shared<framework::Acl>(std::move(manifests), std::move(grant)));
      app.on_invoke([&](framework::InvokeRequest, framework::InvokeResponder respond) {
        arrivals.push_back(std::chrono::steady_clock::now());
        respond(framework::InvokeReply::success());
        return true;
      });
      framework::WindowOptions o;
      o.webview.url = "orvane-app://localhost/click.html";
      auto w = app.create_window("main", o);
      if (!w) return state.SkipWithError(w.error().c_str());
      auto v = *w->webview();
      if (!gui::wait_for_value(v, "document.readyState === 'complete' && location.href", o.webview.url)) return state.SkipWithError("the page did not load");
      auto started = gui::eval(v, "setTimeout(async () => { for (let i = 0; i < " + std::to_string(round_trips) +
                       "; i++) await window.__ORVANE__.invoke('noop', {}); window.benchDone = true; }, 0); null");
      if (!started) return state.SkipWithError(started.error().c_str());
      gui::spin_until([&] { return arrivals.size() >= static_cast<std::size_t>(round_trips); }, 20);
      if (arrivals.empty()) {
        auto seen = gui::eval(v, "[typeof window.__ORVANE__, String(window.benchError)]");
        state.SkipWithError(seen ? seen->dump().c_str() : seen.error().c_str());
      }
    });
    for (std::size_t i = 1; i < arrivals.size(); ++i)
      gaps_ms.push_back(std::chrono::duration<double, std::milli>(arrivals[i] - arrivals[i - 1]).count());
  }
  if (gaps_ms.empty()) return state.SkipWithError("no round trip was measured");
  std::sort(gaps_ms.begin(), gaps_ms.end());
  state.counters["round_trips"] = static_cast<double>(gaps_ms.size());
  state.counters["median_ms"] = gaps_ms[gaps_ms.size() / 2];
  state.counters["p99_ms"] = gaps_ms[std::min(gaps_ms.size() - 1, gaps_ms.size() * 99 / 100)];
}
BENCHMARK(BM_InvokeRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
