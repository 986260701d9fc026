// The search for a granted folder's repositories, which runs before every sandboxed command,
// beside the sandbox's own start. The folder is a generated dependency tree of 200,000 entries
// (4,000 packages of 50 entries each) holding two repositories. Figures:
//   FirstSearch        the first search of the folder: every directory listed
//   LaterSearch        each search after it: only directories that changed are listed again
//   SandboxedTrue      a whole workspace-write `true` in that folder (probe, search, sandbox, run)
//   SandboxedTrueEmpty the same in an empty folder: the sandbox's own start
// And the calls in a granted home whose own folders of the application hold 1,000, 10,000 or
// 100,000 files laid out like a coding runtime's packages (after a first call, as in use):
//   ReadOneName        fs.read of a file with one name
//   ReadTwoNames       fs.read of a file with two names (not one of theirs)
//   CommandPrepared    a sandboxed workspace-write command prepared (search, binds), not run
// Run: build/tests/bench/bench_repositories_bench

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "platform/async.hpp"
#include "src/local_work/files.hpp"
#include "src/local_work/grants.hpp"
#include "src/local_work/local_fs.hpp"
#include "src/local_work/repositories.hpp"
#include "src/local_work/shell.hpp"

namespace fs = std::filesystem;
namespace lw = orvane_desktop::local_work;

namespace {

constexpr int kPackages = 4000;

void touch(const fs::path& p) { ::close(::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)); }

// A package as npm leaves one: 46 files in 4 folders.
void package(const fs::path& pkg) {
  fs::create_directories(pkg / "lib/util");
  fs::create_directories(pkg / "dist");
  for (const char* name : {"package.json", "README.md", "LICENSE", "index.js"}) touch(pkg / name);
  for (int k = 0; k < 20; ++k) touch(pkg / "lib" / ("m" + std::to_string(k) + ".js"));
  for (int k = 0; k < 10; ++k) touch(pkg / "lib/util" / ("u" + std::to_string(k) + ".js"));
  for (int k = 0; k < 12; ++k) touch(pkg / "dist" / ("d" + std::to_string(k) + ".js"));
}

struct Tree {
  fs::path base, work, empty;
  Tree() {
    char pattern[] = "/var/tmp/orvane-bench-repositories.XXXXXX";
    if (!::mkdtemp(pattern)) std::abort();
    base = pattern;
    work = base / "work";
    empty = base / "empty";
    fs::create_directories(empty);
    for (int i = 0; i < kPackages; ++i) {
      package(work / "node_modules" / ("pkg" + std::to_string(i)));
    }
    const std::string init = "git init -q '" + work.string() + "' && git init -q '" +
                             (work / "node_modules/pkg7").string() + "'";
    if (std::system(init.c_str()) != 0) std::abort();
    // A directory changed within the last second is listed again by the next search: let the new
    // tree settle, as a folder in use has.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  }
  ~Tree() {
    std::error_code ignored;
    fs::remove_all(base, ignored);
  }
};

Tree& tree() {
  static Tree t;
  return t;
}

void search(benchmark::State& state) {
  auto dir = orvane_desktop::local_fs::open(tree().work);
  if (!dir) {
    state.SkipWithError("the folder could not be opened");
    return;
  }
  for (auto _ : state) {
    auto found = lw::find_repositories(dir->get(), tree().work.string());
    if (!found) {
      state.SkipWithError("the search failed");
      return;
    }
    benchmark::DoNotOptimize(found->places.size());
  }
  state.counters["entries"] = kPackages * 50;
}

void BM_FirstSearch(benchmark::State& state) { search(state); }
BENCHMARK(BM_FirstSearch)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LaterSearch(benchmark::State& state) { search(state); }
BENCHMARK(BM_LaterSearch)->Unit(benchmark::kMillisecond)->UseRealTime();

platform::async::Task<bool> never(std::string, std::string) { co_return false; }

void sandboxed_true(benchmark::State& state, const fs::path& folder) {
  for (auto _ : state) {
    auto out = platform::async::block_on(
        lw::shell(folder.string(), lw::Mode::WorkspaceWrite, {{"command", "true"}}, false, never));
    if (!out || (*out)["exit_code"] != 0) {
      state.SkipWithError(out ? "the command failed" : out.error().message.c_str());
      return;
    }
  }
}

void BM_SandboxedTrue(benchmark::State& state) { sandboxed_true(state, tree().work); }
BENCHMARK(BM_SandboxedTrue)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SandboxedTrueEmpty(benchmark::State& state) { sandboxed_true(state, tree().empty); }
BENCHMARK(BM_SandboxedTrueEmpty)->Unit(benchmark::kMillisecond)->UseRealTime();

// A home whose data folder holds `files` files in packages of 46 files and 4 folders, with a
// project beside them: one file with one name, one with two.
struct Home {
  fs::path base, home;
  explicit Home(int files) {
    char pattern[] = "/var/tmp/orvane-bench-own.XXXXXX";
    if (!::mkdtemp(pattern)) std::abort();
    base = pattern;
    home = base / "home";
    const fs::path data = home / ".local/share/app.mirevo.desktop";
    for (int i = 0; i < files / 46; ++i) {
      package(data / "runtime/node_modules" / ("pkg" + std::to_string(i)));
    }
    fs::create_directories(home / ".config/app.mirevo.desktop");
    fs::create_directories(home / ".cache/app.mirevo.desktop");
    // The person's own git config, there as files, lets commands run in a home holding them.
    fs::create_directories(home / ".config/git");
    touch(home / ".config/git/config");
    touch(home / ".gitconfig");
    fs::create_directories(home / "proj");
    touch(home / "proj/one.txt");
    touch(home / "proj/two.txt");
    fs::create_hard_link(home / "proj/two.txt", home / "proj/two-too.txt");
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  }
  ~Home() {
    std::error_code ignored;
    fs::remove_all(base, ignored);
  }
};

Home& home_of(int files) {
  static std::map<int, std::unique_ptr<Home>> homes;
  auto& made = homes[files];
  if (!made) made = std::make_unique<Home>(files);
  ::setenv("HOME", made->home.c_str(), 1);
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "GIT_CONFIG_GLOBAL"}) ::unsetenv(name);
  return *made;
}

void read_in_home(benchmark::State& state, const char* path) {
  const Home& home = home_of(static_cast<int>(state.range(0)));
  auto dir = orvane_desktop::local_fs::open(home.home);
  if (!dir) {
    state.SkipWithError("the home could not be opened");
    return;
  }
  auto read = [&] { return lw::files_at(dir->get(), "fs.read", home.home, lw::Mode::ReadOnly, {{"path", path}}); };
  if (!read()) {
    state.SkipWithError("the read failed");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(read());
}

void BM_ReadOneName(benchmark::State& state) { read_in_home(state, "proj/one.txt"); }
BENCHMARK(BM_ReadOneName)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadTwoNames(benchmark::State& state) { read_in_home(state, "proj/two.txt"); }
BENCHMARK(BM_ReadTwoNames)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CommandPrepared(benchmark::State& state) {
  const Home& home = home_of(static_cast<int>(state.range(0)));
  const auto bwrap = lw::usable_bwrap();
  if (!bwrap) {
    state.SkipWithError("no usable bubblewrap");
    return;
  }
  auto prepare = [&] { return lw::sandboxed(home.home.string(), lw::Mode::WorkspaceWrite, "true", {}, bwrap); };
  if (auto first = prepare(); !first) {
    state.SkipWithError(first.error().message.c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(prepare());
}
BENCHMARK(BM_CommandPrepared)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
