// What a write over a person's file costs through the file tool, with the notes and copies that
// make it safe against a kill: "fs.write" of 8 MiB and of 256 MiB over a file with two names
// (written in place, its old content kept beside it meanwhile) and to a name that is not there yet
// (a new file). The folder is on the disk (/var/tmp), so every flush reaches it.
//   TwoNames/8 and /256   over a file with a second name, of that many MiB
//   NewFile/8 and /256    a new file, removed again between runs
// Run: build/tests/bench/bench_file_write_bench

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "platform/codec.hpp"
#include "platform/process.hpp"
#include "src/local_work/files.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
namespace lw = orvane_desktop::local_work;

namespace {

struct Folder {
  TempHome home;  // the application's own folders (the journal's notes among them)
  fs::path base;
  Folder() {
    char pattern[] = "/var/tmp/orvane-bench-write.XXXXXX";
    if (!::mkdtemp(pattern)) std::abort();
    base = pattern;
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

nlohmann::json write_args(const std::string& path, std::size_t mib) {
  const std::string bytes(mib << 20, 'n');
  return nlohmann::json{{"path", path}, {"data", platform::codec::base64_encode(bytes)}};
}

void write(benchmark::State& state, bool two_names) {
  Folder folder;
  const auto mib = static_cast<std::size_t>(state.range(0));
  const fs::path file = folder.base / "notes.bin";
  if (two_names) {
    std::ofstream(file, std::ios::binary) << std::string(mib << 20, 'o');
    fs::create_hard_link(file, folder.base / "other-name.bin");
  }
  const auto args = write_args("notes.bin", mib);
  platform::process::Fd dir(::open(folder.base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (auto _ : state) {
    auto written = lw::files_at(dir.get(), "fs.write", folder.base, lw::Mode::WorkspaceWrite, args, {});
    if (!written) {
      state.SkipWithError(written.error().message.c_str());
      break;
    }
    if (!two_names) {
      state.PauseTiming();
      fs::remove(file);
      state.ResumeTiming();
    }
  }
}

void TwoNames(benchmark::State& state) { write(state, true); }
void NewFile(benchmark::State& state) { write(state, false); }

BENCHMARK(TwoNames)->Arg(8)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(NewFile)->Arg(8)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
