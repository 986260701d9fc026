// Parsing speed of the URLs the program handles most: server addresses, console paths against the
// server, deep links, embedded pages and device endpoints; and of the comparison's input file,
// which adds the broader mix a desktop shell meets.

#include <benchmark/benchmark.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/url.hpp"
#include "shell_core/server_address.hpp"

namespace {

struct Input {
  std::string text;
  bool relative;  // a console path parsed against the server address
};

std::vector<Input> make_mix() {
  std::mt19937 rng(7);
  auto hex = [&](int n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < n; ++i) s += digits[rng() % 16];
    return s;
  };
  auto uuid = [&] { return hex(8) + "-" + hex(4) + "-4" + hex(3) + "-a" + hex(3) + "-" + hex(12); };
  std::vector<Input> mix;
  mix.reserve(10000);
  for (int i = 0; mix.size() < 10000; ++i) {
    switch (i % 10) {
      case 0: mix.push_back({"https://cloud.mirevo.app/", false}); break;
      case 1: mix.push_back({"https://orvane.example.com:8443/chat?new=" + uuid(), false}); break;
      case 2: mix.push_back({"http://localhost:3000/runs", false}); break;
      case 3: mix.push_back({"http://127.0.0.1:" + std::to_string(8000 + i % 100) + "/api/v1/ws/device", false}); break;
      case 4: mix.push_back({"orvane://auth/callback?code=" + hex(32) + "&desktop_nonce=" + hex(24), false}); break;
      case 5: mix.push_back({"orvane-app://localhost/index.html", false}); break;
      case 6: mix.push_back({"https://team" + std::to_string(i % 50) + ".example.org/agents/" + uuid() + "#top", false}); break;
      case 7: mix.push_back({"/chat?new=" + uuid(), true}); break;
      case 8: mix.push_back({"/runs", true}); break;
      case 9: mix.push_back({"wss://orvane.example.com/api/v1/ws/device", false}); break;
    }
  }
  return mix;
}

void BM_ParseTypicalUrls(benchmark::State& state) {
  const auto mix = make_mix();
  const auto base = *platform::url::parse("https://orvane.example.com:8443/");
  for (auto _ : state) {
    for (const auto& in : mix) {
      auto u = platform::url::parse(in.text, in.relative ? &base : nullptr);
      benchmark::DoNotOptimize(u);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * mix.size()));
  state.counters["per_url"] = benchmark::Counter(static_cast<double>(state.iterations() * mix.size()),
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ParseTypicalUrls)->Unit(benchmark::kMicrosecond);

// tests/bench/fixtures/urls.txt, a line being "base<TAB>input"; the bases are parsed once here.
void BM_ParseFixtureUrls(benchmark::State& state) {
  struct Line {
    std::optional<platform::url::Url> base;
    std::string input;
  };
  std::vector<Line> lines;
  std::ifstream in(std::string(ORVANE_BENCH_SOURCE_DIR) + "/fixtures/urls.txt");
  for (std::string text; std::getline(in, text);) {
    auto tab = text.find('\t');
    if (text.empty() || text[0] == '#' || tab == std::string::npos) continue;
    std::string base = text.substr(0, tab);
    lines.push_back({base.empty() ? std::nullopt : platform::url::parse(base), text.substr(tab + 1)});
  }
  if (lines.empty()) {
    state.SkipWithError("no fixture lines");
    return;
  }
  for (auto _ : state) {
    for (const auto& line : lines) {
      auto u = platform::url::parse(line.input, line.base ? &*line.base : nullptr);
      benchmark::DoNotOptimize(u);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines.size()));
  state.counters["per_url"] = benchmark::Counter(static_cast<double>(state.iterations() * lines.size()),
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ParseFixtureUrls)->Unit(benchmark::kMicrosecond);

void BM_ParseServerUrl(benchmark::State& state) {
  const std::vector<std::string> typed = {"  cloud.mirevo.app ", "http://localhost:3000", "https://intranet.example:8443/app",
                                          "http://127.1:9000", "HTTP://LOCALHOST"};
  std::size_t i = 0;
  for (auto _ : state) {
    auto r = shell_core::parse_server_url(typed[i++ % typed.size()]);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ParseServerUrl);

}  // namespace
