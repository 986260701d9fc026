// Time of a real coding-runtime installation, split by step: the Node.js download from a loopback
// server (hashed on the way), tar's unpacking, npm's clean install of the lock from the public
// registry, and the CLIs' version checks. One installation; needs the npm registry and the archive
// that the test src/coding/node_archive makes (tests/support/fetch-node-archive).
//
// The steps are told apart by watching the work folder: the archive's root folder appears when tar
// starts, "package.json" once tar has finished, npm's own hidden lock once npm has, the final name
// once the version checks have.

#include <atomic>
#include <chrono>
#include <thread>

#include <benchmark/benchmark.h>

#include "platform/async.hpp"
#include "platform/codec.hpp"
#include "platform/files.hpp"
#include "src/coding/coding_runtime.hpp"
#include "support/dist_fixture.hpp"
#include "support/temp_home.hpp"

namespace cr = orvane_desktop::coding_runtime;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const fs::path kArchive = fs::path(ORVANE_NODE_ARCHIVE_DIR) / "node-v24.19.0-linux-x64.tar.gz";

struct Marks {
  std::optional<Clock::time_point> unpacking, written, installed, ready;
};

void watch(const fs::path& folder, const std::atomic<bool>& done, Marks& marks) {
  fs::path work;
  while (true) {
    // One more look after the end, which may come within a poll.
    const bool last = done;
    std::error_code ec;
    if (work.empty())
      for (const auto& entry : fs::directory_iterator(folder, ec))
        if (entry.path().filename().string().starts_with("pending-")) work = entry.path();
    auto mark = [&](std::optional<Clock::time_point>& at, const fs::path& path) {
      if (!at && fs::exists(path, ec)) at = Clock::now();
    };
    if (!work.empty()) {
      mark(marks.unpacking, work / "node-v24.19.0-linux-x64");
      mark(marks.written, work / "package.json");
      mark(marks.installed, work / "node_modules/.package-lock.json");
    }
    // "ready" lives a moment only before the rename: the final name counts instead.
    if (!marks.ready && fs::exists(folder / cr::revision(), ec)) marks.ready = Clock::now();
    if (last) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

double seconds(Clock::time_point from, std::optional<Clock::time_point> to) {
  return to ? std::chrono::duration<double>(*to - from).count() : -1;
}

void BM_CodingRuntimeInstallByStep(benchmark::State& state) {
  if (!fs::exists(kArchive)) {
    state.SkipWithError("No Node.js archive: run the test src/coding/node_archive (it needs the npm registry).");
    return;
  }
  for (auto _ : state) {
    TempHome home;
    const fs::path served = home.root() / "served";
    fs::create_directories(served / "dist");
    fs::copy_file(kArchive, served / "dist" / kArchive.filename());
    test_support::DistServer server(served);
    cr::Source source = cr::default_source();
    source.distribution = server.base() + "/dist";
    source.releases = {{"linux", "x86_64", "linux-x64.tar.gz", platform::codec::sha256_hex(*platform::files::read(kArchive))}};
    const fs::path folder = home.root() / "coding-runtime";
    fs::create_directories(folder);

    Marks marks;
    std::atomic<bool> done{false};
    std::thread watcher(watch, folder, std::cref(done), std::ref(marks));
    const auto started = Clock::now();
    auto result = platform::async::block_on(cr::prepare_at(folder, source));
    const auto ended = Clock::now();
    done = true;
    watcher.join();
    if (!result) {
      state.SkipWithError(result.error().c_str());
      return;
    }
    state.counters["download_s"] = seconds(started, marks.unpacking);
    state.counters["unpack_s"] = marks.unpacking ? seconds(*marks.unpacking, marks.written) : -1;
    state.counters["npm_ci_s"] = marks.written ? seconds(*marks.written, marks.installed) : -1;
    state.counters["verify_s"] = marks.installed ? seconds(*marks.installed, marks.ready) : -1;
    state.counters["total_s"] = std::chrono::duration<double>(ended - started).count();
    state.counters["archive_MiB"] = static_cast<double>(fs::file_size(kArchive)) / (1 << 20);
  }
}
BENCHMARK(BM_CodingRuntimeInstallByStep)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
