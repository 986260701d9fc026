// Our URL parser beside Node's `new URL()` on one input file in one run: processor nanoseconds per
// URL of each (alternating runs) and their ratio. A line is "base<TAB>input"; with a base both sides parse the base text and
// then the input against it, as `new URL(input, base)` does.
//   url_floor [file] [rounds]

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/url.hpp"

namespace {

struct Case {
  std::string base, input;
};

std::vector<Case> read_cases(const std::string& file) {
  std::vector<Case> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    out.push_back({line.substr(0, tab), line.substr(tab + 1)});
  }
  return out;
}

std::size_t sink = 0;

void round(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    if (c.base.empty()) {
      auto u = platform::url::parse(c.input);
      sink += u ? u->href().size() : 1;
    } else {
      auto base = platform::url::parse(c.base);
      auto u = base ? platform::url::parse(c.input, &*base) : std::nullopt;
      sink += u ? u->href().size() : 1;
    }
  }
}

}  // namespace

// Processor time rather than wall time: a busy machine preempts either side without counting.
double cpu_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e9 + double(t.tv_nsec);
}

double ours_ns(const std::vector<Case>& cases, int rounds) {
  for (int i = 0; i < rounds / 10 + 20; ++i) round(cases);
  double t0 = cpu_ns();
  for (int i = 0; i < rounds; ++i) round(cases);
  return (cpu_ns() - t0) / (double(rounds) * cases.size());
}

double node_ns(const std::string& file, int rounds) {
  std::string command =
      "node " + std::string(ORVANE_BENCH_SOURCE_DIR) + "/url_node.js '" + file + "' " + std::to_string(rounds);
  double node = 0;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    if (std::fscanf(p, "%lf", &node) != 1) node = 0;
    ::pclose(p);
  }
  return node;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

int main(int argc, char** argv) {
  std::string file = argc > 1 ? argv[1] : std::string(ORVANE_BENCH_SOURCE_DIR) + "/fixtures/urls.txt";
  int rounds = argc > 2 ? std::atoi(argv[2]) : 500;
  int repeats = argc > 3 ? std::atoi(argv[3]) : 9;
  auto cases = read_cases(file);
  if (cases.empty()) {
    std::fprintf(stderr, "url_floor: no cases in %s\n", file.c_str());
    return 1;
  }
  // Alternately, so that a change in the machine's load touches both sides alike.
  std::vector<double> ours, node, ratios;
  for (int i = 0; i < repeats; ++i) {
    ours.push_back(ours_ns(cases, rounds));
    node.push_back(node_ns(file, rounds));
    if (node.back() <= 0) {
      std::printf("node: could not run node\n");
      return 1;
    }
    ratios.push_back(ours.back() / node.back());
    std::printf("run %d: ours %7.1f ns, node %7.1f ns per URL, ratio %.2fx\n", i + 1, ours.back(), node.back(),
                ratios.back());
  }
  std::printf("%zu URLs x %d rounds x %d runs (%zu)\n", cases.size(), rounds, repeats, sink % 10);
  std::printf("median: ours %.1f ns, node %.1f ns per URL; ratio %.2fx Node's time\n", median(ours), median(node),
              median(ratios));
  // The fastest run of each is the least disturbed by the rest of the machine.
  double best_ours = *std::min_element(ours.begin(), ours.end()), best_node = *std::min_element(node.begin(), node.end());
  std::printf("best:   ours %.1f ns, node %.1f ns per URL; ratio %.2fx Node's time\n", best_ours, best_node,
              best_ours / best_node);
  return 0;
}
