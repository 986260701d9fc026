// The device socket session on loopback, beside a plain Beast WebSocket echo measured in the same
// run against the same server (a blocking client on a thread of its own, and the same echo as a
// task on the application's runtime, where the session runs): the round trip of one trivial call (the server sends a call and
// waits for its result before the next), and frames per second through one session (the server
// sends a batch of calls at once and waits for every answer). The server times both on its own
// thread; the session answers each "system.info" through the call router, the echo sends every
// frame back. Figures only; nothing here fails on time.

#include <benchmark/benchmark.h>

#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/async.hpp"
#include "platform/websocket.hpp"
#include "src/device/calls.hpp"
#include "src/device/device.hpp"
#include "support/device_server.hpp"

namespace {

namespace device = orvane_desktop::device;
namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;
using test_support::DeviceServer;

std::string call(int i) { return R"({"type":"call","id":"call-)" + std::to_string(i) + R"(","op":"system.info"})"; }

DeviceServer& server() {
  static DeviceServer* s = [] {
    auto* made = new DeviceServer();
    made->issue();
    return made;
  }();
  return *s;
}

std::string token_header() { return "device, access_token." + server().current().access; }

platform::websocket::Request device_socket() {
  platform::websocket::Request r;
  r.url = *platform::url::parse("ws://127.0.0.1:" + std::to_string(server().port()) + "/api/v1/ws/device");
  r.headers = {{"Sec-WebSocket-Protocol", token_header()}};
  return r;
}

// One device session, open for the whole run. Like the supervisor, one task connects the socket
// and serves it.
std::shared_ptr<DeviceServer::Peer> session_peer() {
  static std::shared_ptr<DeviceServer::Peer> peer = [] {
    static auto link = std::make_shared<device::Device>();
    link->reach.calls = std::make_shared<device::Router>(std::make_shared<const device::Tools>());
    platform::async::spawn([]() -> platform::async::Task<void> {
      auto socket = co_await platform::websocket::Socket::connect(device_socket());
      if (socket) (void)co_await device::serve(framework::Paths{}, *link, std::move(*socket));
    }());
    auto p = server().wait_peer(5s);
    if (p) (void)p->next(5s);  // the hello
    if (p) (void)p->next(5s);  // the first ping
    return p;
  }();
  return peer;
}

// A plain Beast client on a thread of its own that sends every text straight back.
std::shared_ptr<DeviceServer::Peer> echo_peer() {
  static std::shared_ptr<DeviceServer::Peer> peer = [] {
    static asio::io_context io;
    static beast::websocket::stream<asio::ip::tcp::socket> ws(io);
    asio::ip::tcp::resolver resolver(io);
    asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(server().port())));
    ws.set_option(beast::websocket::stream_base::decorator([](beast::websocket::request_type& req) {
      req.set(beast::http::field::sec_websocket_protocol, token_header());
    }));
    ws.handshake("127.0.0.1", "/api/v1/ws/device");
    std::thread([] {
      beast::flat_buffer buffer;
      boost::system::error_code ec;
      for (;;) {
        ws.read(buffer, ec);
        if (ec) return;
        ws.text(true);
        ws.write(buffer.data(), ec);
        if (ec) return;
        buffer.consume(buffer.size());
      }
    }).detach();
    return server().wait_peer(5s);
  }();
  return peer;
}

// The same echo as a task on the application's runtime, where the session runs too.
std::shared_ptr<DeviceServer::Peer> runtime_echo_peer() {
  static std::shared_ptr<DeviceServer::Peer> peer = [] {
    platform::async::spawn([]() -> platform::async::Task<void> {
      auto s = co_await platform::websocket::Socket::connect(device_socket());
      if (!s) co_return;
      for (;;) {
        auto m = co_await s->read();
        if (!m || m->kind != platform::websocket::Message::Kind::text) co_return;
        if (!co_await s->write_text(std::move(m->data))) co_return;
      }
    }());
    return server().wait_peer(5s);
  }();
  return peer;
}

void round_trips(benchmark::State& state, const std::shared_ptr<DeviceServer::Peer>& peer) {
  if (!peer) {
    state.SkipWithError("no socket");
    return;
  }
  constexpr int kCalls = 500;
  std::chrono::nanoseconds total{0};
  for (auto _ : state) {
    auto took = peer->drive(kCalls, true, call, 30s);
    if (!took) {
      state.SkipWithError("no answer in time");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(*took).count());
    total += *took;
  }
  const double calls = static_cast<double>(state.iterations()) * kCalls;
  state.counters["round_trip_us"] = std::chrono::duration<double, std::micro>(total).count() / calls;
  state.SetItemsProcessed(static_cast<std::int64_t>(calls));
}

void batches(benchmark::State& state, const std::shared_ptr<DeviceServer::Peer>& peer) {
  if (!peer) {
    state.SkipWithError("no socket");
    return;
  }
  constexpr int kFrames = 10000;
  std::chrono::nanoseconds total{0};
  for (auto _ : state) {
    auto took = peer->drive(kFrames, false, call, 60s);
    if (!took) {
      state.SkipWithError("no answer in time");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(*took).count());
    total += *took;
  }
  const double frames = static_cast<double>(state.iterations()) * kFrames;
  state.counters["frames_per_s"] = frames / std::chrono::duration<double>(total).count();
  state.SetItemsProcessed(static_cast<std::int64_t>(frames));
}

void BM_RoundTrip_DeviceSession(benchmark::State& state) { round_trips(state, session_peer()); }
void BM_RoundTrip_BeastEcho(benchmark::State& state) { round_trips(state, echo_peer()); }
void BM_Frames_DeviceSession(benchmark::State& state) { batches(state, session_peer()); }
void BM_RoundTrip_RuntimeEcho(benchmark::State& state) { round_trips(state, runtime_echo_peer()); }
void BM_Frames_RuntimeEcho(benchmark::State& state) { batches(state, runtime_echo_peer()); }
void BM_Frames_BeastEcho(benchmark::State& state) { batches(state, echo_peer()); }

}  // namespace

BENCHMARK(BM_RoundTrip_BeastEcho)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundTrip_RuntimeEcho)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundTrip_DeviceSession)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Frames_BeastEcho)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Frames_RuntimeEcho)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Frames_DeviceSession)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
