// The app-local page server: answers per second, each one decoding the stored stream and, for
// HTML pages, completing the content security policy with the script hashes and fresh nonces.

#include <benchmark/benchmark.h>

#include "config/context.hpp"
#include "framework/assets.hpp"

namespace bench_fixtures {
extern const framework::AssetTable pages;
}

namespace {

void serve(benchmark::State& state, const framework::AssetTable& table, const char* uri) {
  framework::AssetProvider provider(table);
  framework::AssetAnswer first = framework::serve_asset(provider, uri, config::content_security_policy);
  if (first.status != 200) {
    state.SkipWithError("the table has no such page (ui/ may still be empty)");
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    framework::AssetAnswer a = framework::serve_asset(provider, uri, config::content_security_policy);
    bytes += a.body.size();
    benchmark::DoNotOptimize(a);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_IndexHtml_FirstRunShaped(benchmark::State& s) { serve(s, bench_fixtures::pages, "orvane-app://localhost/index.html"); }
void BM_OverlayHtml_WithStyleNonce(benchmark::State& s) {
  serve(s, bench_fixtures::pages, "orvane-app://localhost/screen-overlay.html");
}
void BM_ScriptModule_NoPolicy(benchmark::State& s) { serve(s, bench_fixtures::pages, "orvane-app://localhost/onboarding.js"); }
void BM_IndexHtml_Ui(benchmark::State& s) { serve(s, config::ui_pages, "orvane-app://localhost/index.html"); }

BENCHMARK(BM_IndexHtml_FirstRunShaped);
BENCHMARK(BM_OverlayHtml_WithStyleNonce);
BENCHMARK(BM_ScriptModule_NoPolicy);
BENCHMARK(BM_IndexHtml_Ui);

}  // namespace
