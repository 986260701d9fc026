// What the journal of writes over a person's file costs by itself, for a write in place of 8 and
// of 256 MiB over a file of that size (the folder on the disk, /var/tmp):
//   Digests/N    the digests of the new content's pages, taken before the file is written
//   NoteSave/N   the note that holds them, saved durably (and dropped again)
//   Settle/N     the next start's settling of such a write cut by a kill a page in: the file
//                proven to be as the cut left it, and its old content put back
// Run: build/tests/bench/bench_write_journal_bench

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "platform/process.hpp"
#include "src/local_work/write_journal.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
namespace lw = orvane_desktop::local_work;
using platform::process::Fd;

namespace {

struct Folder {
  TempHome home;  // the journal's notes
  fs::path base;
  Fd dir;
  Folder() {
    char pattern[] = "/var/tmp/orvane-bench-journal.XXXXXX";
    if (!::mkdtemp(pattern)) std::abort();
    base = pattern;
    dir = Fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  lw::WriteWhere where() const { return lw::WriteWhere{base.string(), dir.get(), {}}; }
};

std::size_t bytes_of(const benchmark::State& state) { return static_cast<std::size_t>(state.range(0)) << 20; }

void Digests(benchmark::State& state) {
  const std::string bytes(bytes_of(state), 'n');
  for (auto _ : state) benchmark::DoNotOptimize(lw::page_digests(bytes));
}

void NoteSave(benchmark::State& state) {
  Folder folder;
  struct stat st {};
  ::fstat(folder.dir.get(), &st);
  lw::NoteEntry entry;
  entry.grant = folder.base.string();
  entry.grant_identity = entry.folder_identity = entry.ours_identity = entry.written_identity = {lw::identity_of(st), {}};
  entry.ours = ".notes.bin.old-12345678";
  entry.written = "notes.bin";
  entry.whole = true;
  entry.old_size = entry.new_size = bytes_of(state);
  entry.digests = lw::page_digests(std::string(bytes_of(state), 'n'));
  for (auto _ : state) {
    lw::WriteNote note;
    if (!note.save(entry)) {
      state.SkipWithError("the note was not saved");
      break;
    }
    state.PauseTiming();
    note.drop();
    state.ResumeTiming();
  }
}

void Settle(benchmark::State& state) {
  Folder folder;
  const std::string old(bytes_of(state), 'o'), fresh(bytes_of(state), 'n');
  const fs::path file = folder.base / "notes.bin";
  std::ofstream(file, std::ios::binary) << old;
  fs::create_hard_link(file, folder.base / "other-name.bin");
  lw::SettleHooks hooks;
  hooks.granted = [&](const std::string& grant) { return grant == folder.base.string(); };
  for (auto _ : state) {
    state.PauseTiming();
    // Cut a page in, by a kill.
    const pid_t pid = ::fork();
    if (pid == 0) {
      Fd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
      auto kept = lw::KeptContent::make(folder.dir.get(), "notes.bin", fd.get(), folder.where(), fresh);
      if (kept && ::pwrite(fd.get(), fresh.data(), 4096, 0) == 4096) ::kill(::getpid(), SIGKILL);
      ::_exit(3);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFSIGNALED(status)) {
      state.SkipWithError("the write was not cut");
      break;
    }
    state.ResumeTiming();
    lw::settle_writes(hooks);
  }
}

BENCHMARK(Digests)->Arg(8)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(NoteSave)->Arg(8)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(Settle)->Arg(8)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
