// Served calls over a loopback device session, through the real router and tools: "fs.read" of a
// 1 MiB file in a granted folder, "shell.run" of `true` in the workspace-write sandbox (start to
// result), and "system.info", which the router answers without any work, as the floor the other
// two stand on. Each iteration is one call, sent by the server and timed on its own thread until
// the result arrives; the next call goes out only then. Every op is checked once to succeed
// before it is timed. Figures only (median, p90, calls per second); nothing here fails on time.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <vector>

#include "platform/async.hpp"
#include "platform/json.hpp"
#include "platform/websocket.hpp"
#include "src/device/calls.hpp"
#include "src/device/device.hpp"
#include "src/settings/settings.hpp"
#include "support/device_server.hpp"
#include "support/temp_home.hpp"

namespace {

namespace device = orvane_desktop::device;
namespace settings = orvane_desktop::settings;
namespace lw = orvane_desktop::local_work;
using namespace std::chrono_literals;
using test_support::DeviceServer;

struct World {
  TempHome home;
  std::filesystem::path folder = home.root() / "project";
  DeviceServer server;
  std::shared_ptr<DeviceServer::Peer> peer;
  std::string problem;

  World() {
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "big.bin", std::ios::binary) << std::string(1 << 20, 'x');
    auto saved = settings::update(home.paths, [&](settings::Settings& s) {
      s.local_grants = {{folder.string(), lw::Mode::WorkspaceWrite}};
    });
    if (!saved) {
      problem = "the grant could not be saved: " + saved.error();
      return;
    }
    server.issue();
    static auto link = std::make_shared<device::Device>();
    auto tools = std::make_shared<device::Tools>();
    tools->paths = home.paths;
    link->reach.calls = std::make_shared<device::Router>(tools);
    platform::websocket::Request r;
    r.url = *platform::url::parse("ws://127.0.0.1:" + std::to_string(server.port()) + "/api/v1/ws/device");
    r.headers = {{"Sec-WebSocket-Protocol", "device, access_token." + server.current().access}};
    auto socket = platform::async::block_on(platform::websocket::Socket::connect(std::move(r)));
    if (!socket) {
      problem = "no socket";
      return;
    }
    auto shared = std::make_shared<platform::websocket::Socket>(std::move(*socket));
    platform::async::spawn([](std::shared_ptr<platform::websocket::Socket> s, framework::Paths paths) -> platform::async::Task<void> {
      (void)co_await device::serve(paths, *link, std::move(*s));
    }(shared, home.paths));
    peer = server.wait_peer(5s);
    if (!peer) {
      problem = "the session never reached the server";
      return;
    }
    (void)peer->next(5s);  // the hello
    (void)peer->next(5s);  // the first ping
  }

  std::string call(const std::string& id, const std::string& op, const std::string& extra) const {
    return R"({"type":"call","id":")" + id + R"(","op":")" + op + R"(","args":{"root":")" + folder.string() +
           R"(","mode":"workspace_write","work_context":{"kind":"interactive"})" + extra + "}}";
  }

  // One call outside the timing: empty when it succeeded, else what it answered.
  std::string check(const std::string& op, const std::string& extra) {
    peer->send(call("check", op, extra));
    auto answer = peer->next_not_ping(60s);
    if (!answer) return "no answer";
    auto parsed = platform::json::parse_value(*answer);
    if (!parsed || (*parsed)["ok"] != true) return answer->substr(0, 300);
    return {};
  }
};

World& world() {
  static World* w = new World();
  return *w;
}

double quantile(std::vector<double> samples, double q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto at = static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[std::min(at, samples.size() - 1)];
}

void one_call_at_a_time(benchmark::State& state, const std::string& op, const std::string& extra) {
  auto& w = world();
  if (!w.problem.empty()) {
    state.SkipWithError(w.problem.c_str());
    return;
  }
  if (auto failed = w.check(op, extra); !failed.empty()) {
    state.SkipWithError((op + " failed: " + failed).c_str());
    return;
  }
  std::vector<double> ms;
  ms.reserve(static_cast<std::size_t>(state.max_iterations));
  int n = 0;
  for (auto _ : state) {
    const std::string frame = w.call("c-" + std::to_string(n++), op, extra);
    auto took = w.peer->drive(1, true, [&](int) { return frame; }, 120s);
    if (!took) {
      state.SkipWithError("no answer in time");
      return;
    }
    const double seconds = std::chrono::duration<double>(*took).count();
    state.SetIterationTime(seconds);
    ms.push_back(seconds * 1000);
  }
  double total = 0;
  for (double m : ms) total += m;
  state.counters["median_ms"] = quantile(ms, 0.5);
  state.counters["p90_ms"] = quantile(ms, 0.9);
  state.counters["calls_per_s"] = total > 0 ? static_cast<double>(ms.size()) * 1000 / total : 0;
}

void BM_SystemInfo_Floor(benchmark::State& state) { one_call_at_a_time(state, "system.info", ""); }
void BM_FsRead_1MiB(benchmark::State& state) { one_call_at_a_time(state, "fs.read", R"(,"path":"big.bin")"); }
void BM_ShellRun_True_Sandboxed(benchmark::State& state) {
  one_call_at_a_time(state, "shell.run", R"(,"command":"true")");
}

}  // namespace

BENCHMARK(BM_SystemInfo_Floor)->UseManualTime()->Iterations(500)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FsRead_1MiB)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShellRun_True_Sandboxed)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);
