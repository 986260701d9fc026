// One device socket session against the loopback device server: the hello and the pings, calls
// answered through the call handler, junk ignored, cancels (of the real tools too), duplicate ids,
// how a session ends, and the loop looking at all of its sources; calls served on the session's
// own thread (quick) and on workers of their own.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <semaphore>
#include <sstream>
#include <thread>

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "platform/async.hpp"
#include "platform/codec.hpp"
#include "platform/json.hpp"
#include "platform/websocket.hpp"
#include "src/browsers/local_browser.hpp"
#include "src/device/calls.hpp"
#include "src/device/device.hpp"
#include "src/device/local_services.hpp"
#include "src/local_work/grants.hpp"
#include "src/settings/settings.hpp"
#include "support/browser_world.hpp"
#include "support/captured_stderr.hpp"
#include "support/device_server.hpp"
#include "support/holding_server.hpp"
#include "support/temp_home.hpp"

namespace device = orvane_desktop::device;
namespace async = platform::async;
namespace json = platform::json;
using namespace std::chrono_literals;
using test_support::DeviceServer;

namespace {

// "test.wait" waits until released (or cancelled); "test.answers" waits the same way but, once
// cancelled, still answers (as a read cut off by its cancellation comes back as a read error);
// "test.stuck" waits until released whether cancelled or not (as an operation that missed its
// cancellation), then answers; "test.echo" answers its arguments; any other op goes to the
// unknown-operation refusal. Quick or not, as the test says: quick calls run on the session's own
// thread.
class Script final : public device::CallHandler {
 public:
  async::Task<device::CallOutcome> run(const device::CallRequest& call) override {
    {
      std::lock_guard lock(m);
      ran_on.push_back(std::this_thread::get_id());
    }
    if (call.op == "test.echo") co_return call.args;
    if (call.op != "test.wait" && call.op != "test.answers" && call.op != "test.stuck")
      co_return std::unexpected(device::unknown_operation(call.op));
    struct Count {
      Script& s;
      ~Count() { ++s.unwound; }
    } count{*this};
    ++started;
    if (call.op == "test.stuck") {
      try {
        co_await release.wait();
      } catch (const boost::system::system_error&) {
      }
      co_await boost::asio::this_coro::reset_cancellation_state();
      co_await release.wait();
    } else if (call.op == "test.answers") {
      bool cut = false;
      try {
        co_await release.wait();
      } catch (const boost::system::system_error&) {
        cut = true;
      }
      if (cut) co_return std::unexpected(orvane_desktop::local_work::Refusal::make("io", "cut off"));
    } else {
      co_await release.wait();
    }
    co_return json::Value{{"waited", call.id}};
  }
  bool quick(const device::CallRequest&) const override { return is_quick; }
  bool is_quick = false;
  async::StopSignal release;
  std::atomic<int> started{0};
  std::atomic<int> unwound{0};
  std::mutex m;
  std::vector<std::thread::id> ran_on;
};

struct Session : ::testing::Test {
  DeviceServer server;
  std::shared_ptr<device::Device> device = std::make_shared<device::Device>();
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::shared_ptr<DeviceServer::Peer> peer;
  std::optional<async::TaskHandle> task;
  std::shared_ptr<std::optional<device::Ending>> ending = std::make_shared<std::optional<device::Ending>>();
  std::mutex m;
  std::vector<std::string> closed_for;
  std::thread::id session_thread;  // where the session served the last cancel
  std::vector<bool> working;

  // Serves the calls when set; the script otherwise.
  std::shared_ptr<device::CallHandler> handler;

  void open(std::chrono::milliseconds ping = 10s, bool with_handler = true) {
    device->timing.ping = ping;
    device->reach.calls = handler ? handler : with_handler ? std::shared_ptr<device::CallHandler>(script) : nullptr;
    device->reach.close_sessions_opened_by = [this](const std::string& id) {
      std::lock_guard lock(m);
      closed_for.push_back(id);
      session_thread = std::this_thread::get_id();
    };
    device->reach.working = [this](bool w) {
      std::lock_guard lock(m);
      working.push_back(w);
    };
    auto tokens = server.issue();
    platform::websocket::Request r;
    r.url = *platform::url::parse("ws://127.0.0.1:" + std::to_string(server.port()) + "/api/v1/ws/device");
    r.headers = {{"Sec-WebSocket-Protocol", "device, access_token." + tokens.access}};
    auto socket = async::block_on(platform::websocket::Socket::connect(std::move(r)));
    ASSERT_TRUE(socket) << socket.error();
    auto shared = std::make_shared<platform::websocket::Socket>(std::move(*socket));
    task = async::spawn_task([](std::shared_ptr<device::Device> d, std::shared_ptr<platform::websocket::Socket> s,
                                std::shared_ptr<std::optional<device::Ending>> out) -> async::Task<void> {
      *out = co_await device::serve(framework::Paths{}, *d, std::move(*s));
    }(device, shared, ending));
    peer = server.wait_peer(5s);
    ASSERT_TRUE(peer);
  }
  ~Session() override {
    if (task) {
      task->abort();
      async::block_on(task->stopped());
    }
  }

  // The next frame that is no ping, as sent.
  std::string next_text(std::chrono::milliseconds limit = 5s) { return peer->next_not_ping(limit).value_or("none"); }
  // The same, parsed.
  json::Value next(std::chrono::milliseconds limit = 5s) {
    auto text = peer->next_not_ping(limit);
    if (!text) return json::Value();
    auto v = json::parse_value(*text);
    return v ? *v : json::Value("unreadable: " + *text);
  }
  void skip_hello() { ASSERT_EQ(next()["type"], "hello"); }
  // The hello and the first ping: nothing more is on its way until the next ping is due.
  void skip_hello_and_ping() {
    skip_hello();
    ASSERT_EQ(peer->next(5s), R"({"type":"ping"})");
  }
  std::optional<device::Ending> wait_end() {
    if (!task) return std::nullopt;
    async::block_on(async::with_timeout(5s, task->stopped()));
    return *ending;
  }
  bool wait(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
};

// The same tests with calls that are quick (served on the session's thread) and calls that are not.
struct Served : Session, ::testing::WithParamInterface<bool> {
  Served() { script->is_quick = GetParam(); }
};
INSTANTIATE_TEST_SUITE_P(Calls, Served, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Quick" : "Elsewhere"; });

std::string refusal_of(const std::string& id, const std::string& op) {
  return R"({"type":"result","id":")" + id + R"(","ok":false,"value":{},"error":"This computer's app does not do )" +
         op + R"( yet. Update Mirevo.","kind":"denied"})";
}

TEST_F(Session, HelloThenAPingAtOnceThenEveryPeriod) {
  open(300ms);
  auto hello = peer->next(5s);
  ASSERT_TRUE(hello);
  json::Value modes = orvane_desktop::local_work::modes();
  EXPECT_EQ(*hello, R"({"type":"hello","version":"0.2.0","capabilities":{"sandbox_modes":)" + json::dump(modes) +
                        R"(,"screen":true,"routine_grants":true}})");
  auto after_hello = std::chrono::steady_clock::now();
  EXPECT_EQ(peer->next(1s), R"({"type":"ping"})");
  EXPECT_LT(std::chrono::steady_clock::now() - after_hello, 150ms) << "the first ping follows at once";
  auto first = std::chrono::steady_clock::now();
  EXPECT_EQ(peer->next(2s), R"({"type":"ping"})");
  auto gap = std::chrono::steady_clock::now() - first;
  EXPECT_GT(gap, 200ms);
  EXPECT_LT(gap, 600ms);
}

TEST_F(Session, CallsAreAnsweredAndJunkIsDropped) {
  open(10s, false);  // no handler: every op is unknown
  skip_hello();
  for (const char* junk : {"not json", R"({"type":"ping"})", R"({"type":"call","id":"x"})",
                           R"({"type":"call","id":"x","op":"a","args":[]})", R"({"type":"Call","id":"x","op":"a"})",
                           R"({"type":"call","id":7,"op":"a"})", R"({"type":"call","id":"x","op":"a"} {})"}) {
    peer->send(junk);
  }
  peer->send(R"({"type":"call","id":"1","op":"system.info"})");
  EXPECT_EQ(next_text(), refusal_of("1", "system.info")) << "junk got no answer";
}

TEST_P(Served, AnswersGoThroughTheHandler) {
  open();
  skip_hello();
  peer->send(R"({"type":"call","id":"e","op":"test.echo","args":{"b":1,"a":[true]}})");
  EXPECT_EQ(next_text(), R"({"type":"result","id":"e","ok":true,"value":{"a":[true],"b":1}})");
  peer->send(R"({"type":"call","id":"n","op":"test.echo"})");
  EXPECT_EQ(next_text(), R"({"type":"result","id":"n","ok":true,"value":{}})") << "no args: an empty object";
  peer->send(R"({"type":"call","id":"u","op":"fs.read","args":{}})");
  EXPECT_EQ(next_text(), refusal_of("u", "fs.read"));
}

TEST_P(Served, ACancelledCallSendsNoResult) {
  open();
  skip_hello();
  peer->send(R"({"type":"call","id":"a","op":"test.wait"})");
  ASSERT_TRUE(wait([&] { return script->started == 1; }));
  EXPECT_EQ(device::in_flight(), 1u);
  peer->send(R"({"type":"cancel","id":"a"})");
  ASSERT_TRUE(wait([&] { return script->unwound == 1; }));
  EXPECT_TRUE(wait([] { return device::in_flight() == 0; }));
  // A cancel for no running call touches nothing but still closes what that id opened.
  peer->send(R"({"type":"cancel","id":"zzz"})");
  peer->send(R"({"type":"call","id":"b","op":"test.echo"})");
  EXPECT_EQ(next()["id"], "b") << "the cancelled call never answered";
  // The count drops after the answer is in the outbox, so the answer may reach us first.
  EXPECT_TRUE(wait([&] {
    std::lock_guard lock(m);
    return working.size() == 4;
  }));
  std::lock_guard lock(m);
  EXPECT_EQ(closed_for, (std::vector<std::string>{"a", "zzz"}));
  EXPECT_EQ(working, (std::vector<bool>{true, false, true, false}));
  if (script->is_quick) {
    std::lock_guard ran(script->m);
    for (auto id : script->ran_on) EXPECT_EQ(id, session_thread) << "a quick call left the session's thread";
  }
}

TEST_P(Served, ACancelledCallThatStillAnswersSendsNothing) {
  open();
  skip_hello();
  peer->send(R"({"type":"call","id":"c","op":"test.answers"})");
  ASSERT_TRUE(wait([&] { return script->started == 1; }));
  peer->send(R"({"type":"cancel","id":"c"})");
  // The cancel is served, the call's task awaited, before the next call is read: a result of
  // the cancelled call would be in the outbox ahead of this one's.
  peer->send(R"({"type":"call","id":"after","op":"test.echo"})");
  EXPECT_EQ(next()["id"], "after") << "the cancelled call answered";
  EXPECT_EQ(script->unwound, 1);
}

// A cancelled call whose task does not end holds nothing up: the next call is answered, the
// pings go on, the call no longer counts as working, and one line says so. When its task ends
// at last, it still sends nothing, and what it opened is closed again.
TEST_P(Served, ACancelledCallThatDoesNotEndHoldsNothingUp) {
  test_support::CapturedStderr err;
  struct Released {
    Script& script;
    ~Released() { script.release.stop(); }
  } released{*script};
  open(100ms);
  skip_hello();
  peer->send(R"({"type":"call","id":"s","op":"test.stuck"})");
  ASSERT_TRUE(wait([&] { return script->started == 1; }));
  peer->send(R"({"type":"cancel","id":"s"})");
  peer->send(R"({"type":"call","id":"after","op":"test.echo"})");
  ASSERT_EQ(next(10s)["id"], "after") << "the session waits for the cancelled call";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(peer->next(5s), R"({"type":"ping"})") << "the pings stopped";
  EXPECT_TRUE(wait([] { return device::in_flight() == 0; })) << "the cancelled call still counts as working";
  ASSERT_EQ(script->unwound, 0) << "the cancelled call ended after all";
  EXPECT_NE(err.text().find("A cancelled call did not end: the call s (test.stuck) is left to end on its own, and "
                            "nothing of it is sent\n"),
            std::string::npos)
      << err.text();

  script->release.stop();
  ASSERT_TRUE(wait([&] { return script->unwound == 1; }));
  EXPECT_TRUE(wait([&] {
    std::lock_guard lock(m);
    return closed_for == std::vector<std::string>{"s", "s"};
  })) << "what the call opened is closed at the cancel and once it has ended";
  peer->send(R"({"type":"call","id":"last","op":"test.echo"})");
  EXPECT_EQ(next()["id"], "last") << "the cancelled call answered once it ended";
  EXPECT_TRUE(wait([&] {
    std::lock_guard lock(m);
    return working.size() == 6;
  }));
  EXPECT_EQ(device::in_flight(), 0u);
  std::lock_guard lock(m);
  EXPECT_EQ(working, (std::vector<bool>{true, false, true, false, true, false}));
}

TEST_P(Served, ASecondCallWithTheSameIdLetsTheFirstGo) {
  open();
  skip_hello();
  peer->send(R"({"type":"call","id":"d","op":"test.wait"})");
  peer->send(R"({"type":"call","id":"d","op":"test.wait"})");
  ASSERT_TRUE(wait([&] { return script->started == 2; }));
  peer->send(R"({"type":"cancel","id":"d"})");
  ASSERT_TRUE(wait([&] { return script->unwound == 1; }));
  script->release.stop();
  EXPECT_EQ(next_text(), R"({"type":"result","id":"d","ok":true,"value":{"waited":"d"}})");
  peer->send(R"({"type":"call","id":"z","op":"test.echo"})");
  EXPECT_EQ(next()["id"], "z") << "only the first of the two answered";
  EXPECT_EQ(script->unwound, 2);
}

TEST_P(Served, HowTheServerEndsTheSession) {
  struct Case {
    std::optional<std::uint16_t> close;  // none: the stream is dropped
    bool revoked;
    std::string reason;
  };
  for (const Case& c : {Case{4403, true, ""}, Case{1000, false, "the server closed the socket"},
                        Case{4000, false, "the server closed the socket"}, Case{std::nullopt, false, "the socket ended"}}) {
    SCOPED_TRACE(c.reason);
    script->unwound = 0;
    script->started = 0;
    open();
    // A frame still unread when the server drops the socket would reset it.
    skip_hello_and_ping();
    peer->send(R"({"type":"call","id":"w","op":"test.wait"})");
    ASSERT_TRUE(wait([&] { return script->started == 1; }));
    if (c.close) {
      peer->close(*c.close);
    } else {
      peer->drop();
    }
    auto end = wait_end();
    ASSERT_TRUE(end);
    if (c.revoked) {
      EXPECT_TRUE(std::holds_alternative<device::Revoked>(*end));
    } else {
      ASSERT_TRUE(std::holds_alternative<device::Failed>(*end));
      EXPECT_EQ(std::get<device::Failed>(*end).reason, c.reason);
    }
    EXPECT_TRUE(wait([&] { return script->unwound == 1; })) << "the running call is aborted";
    task.reset();
    *ending = std::nullopt;
  }
}

TEST_P(Served, PingsGoOutWhileTheServerFloodsTheSocket) {
  open(10ms);
  skip_hello();
  const auto begun = std::chrono::steady_clock::now();
  for (int i = 0; i < 50000; ++i) peer->send(R"({"type":"call","id":"x"})");
  peer->send(R"({"type":"call","id":"last","op":"test.echo"})");
  int pings = 0;
  for (;;) {
    auto frame = peer->next(20s);
    ASSERT_TRUE(frame);
    if (*frame == R"({"type":"ping"})") {
      ++pings;
      continue;
    }
    EXPECT_NE(frame->find(R"("id":"last")"), std::string::npos) << *frame;
    break;
  }
  auto took = std::chrono::steady_clock::now() - begun;
  ASSERT_GT(took, 100ms) << "the flood was too short to tell";
  EXPECT_GE(pings, 3) << "in " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

// Every thread of the blocking pool held, so that the next job posted waits its turn.
class HeldPool {
 public:
  HeldPool() {
    for (unsigned i = 0; i < platform::runtime::kBlockingThreads; ++i) {
      platform::runtime::post_blocking([held = held_] {
        ++held->started;
        held->gate.acquire();
        ++held->ended;
      });
    }
  }
  // Every holder let go, and gone, before the next test holds the pool again.
  ~HeldPool() {
    held_->gate.release(platform::runtime::kBlockingThreads - released_);
    wait([&] { return held_->ended == platform::runtime::kBlockingThreads; }, 20s);
  }
  bool all_held(std::chrono::milliseconds limit = 20s) {
    return wait([&] { return held_->started == platform::runtime::kBlockingThreads; }, limit);
  }
  // One thread let go: it takes the jobs waiting, in turn.
  void release_one() {
    ++released_;
    held_->gate.release();
  }
  static bool wait(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

 private:
  struct Held {
    std::atomic<unsigned> started{0}, ended{0};
    std::counting_semaphore<platform::runtime::kBlockingThreads> gate{0};
  };
  std::shared_ptr<Held> held_ = std::make_shared<Held>();
  unsigned released_ = 0;
};

// A file change that the server cancels while it waits for a thread of the blocking pool makes no
// change when it gets one at last: the call's task is gone, so the server would never hear of it.
TEST_F(Session, ACancelledChangeWaitingForTheBlockingPoolIsNotMade) {
  namespace fs = std::filesystem;
  namespace settings = orvane_desktop::settings;
  using orvane_desktop::local_work::Mode;
  TempHome home;
  const fs::path work = home.root() / "work";
  fs::create_directories(work);
  ASSERT_TRUE(settings::update(home.paths, [&](settings::Settings& s) {
    s.local_grants = {{work.string(), Mode::WorkspaceWrite}};
  }));
  auto tools = std::make_shared<device::Tools>();
  tools->paths = home.paths;
  handler = std::make_shared<device::Router>(tools);
  auto slurp = [](const fs::path& p) {
    std::ostringstream out;
    out << std::ifstream(p).rdbuf();
    return out.str();
  };
  struct Case {
    std::string op;
    json::Value args;
    std::function<bool()> unchanged;
  };
  std::ofstream(work / "kept.txt") << "as it was";
  std::ofstream(work / "stays.txt") << "x";
  const Case cases[] = {
      {"fs.write", {{"path", "kept.txt"}, {"data", platform::codec::base64_encode("written")}},
       [&] { return slurp(work / "kept.txt") == "as it was"; }},
      {"fs.write", {{"path", "new/made.txt"}, {"data", platform::codec::base64_encode("written")}},
       [&] { return !fs::exists(work / "new"); }},
      {"fs.mkdir", {{"path", "folder/inside"}}, [&] { return !fs::exists(work / "folder"); }},
      {"fs.remove", {{"path", "stays.txt"}}, [&] { return fs::exists(work / "stays.txt"); }},
  };
  open();
  skip_hello();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " " + json::dump(c.args));
    const std::string id = "change-" + std::to_string(++n);
    HeldPool pool;
    ASSERT_TRUE(pool.all_held()) << "the blocking pool could not be filled";
    ASSERT_EQ(platform::runtime::blocking_waiting(), 0u);
    json::Value frame{{"type", "call"}, {"id", id}, {"op", c.op}, {"args", c.args}};
    frame["args"]["root"] = work.string();
    frame["args"]["mode"] = "workspace_write";
    frame["args"]["work_context"] = {{"kind", "interactive"}};
    peer->send(json::dump(frame));
    ASSERT_TRUE(HeldPool::wait([] { return platform::runtime::blocking_waiting() == 1; })) << "the change never queued";
    peer->send(R"({"type":"cancel","id":")" + id + R"("})");
    peer->send(R"({"type":"call","id":"after-)" + id + R"(","op":"system.info"})");
    EXPECT_EQ(next()["id"], "after-" + id) << "the cancelled call answered";
    // The one thread let go runs the change first, then this.
    std::atomic<bool> behind{false};
    platform::runtime::post_blocking([&] { behind = true; });
    pool.release_one();
    ASSERT_TRUE(HeldPool::wait([&] { return behind.load(); }));
    EXPECT_TRUE(c.unchanged());
  }
  // Not cancelled, the same change is made.
  peer->send(json::dump(json::Value{{"type", "call"}, {"id", "kept"}, {"op", "fs.write"},
                                    {"args", {{"root", work.string()}, {"mode", "workspace_write"},
                                              {"work_context", {{"kind", "interactive"}}}, {"path", "kept.txt"},
                                              {"data", platform::codec::base64_encode("written")}}}}));
  auto answer = next(20s);
  EXPECT_EQ(answer["id"], "kept");
  EXPECT_EQ(answer["ok"], true) << json::dump(answer);
  EXPECT_EQ(slurp(work / "kept.txt"), "written");
}

// The real tools, each cancelled while it waits: on a local service in the middle of its answer,
// on a sandboxed command, on the question before a command outside the sandbox, and on a page in
// a real browser. None answers, and what each waited on is let go.
TEST_F(Session, ACancelledToolSendsNoResult) {
  namespace fs = std::filesystem;
  namespace settings = orvane_desktop::settings;
  test_support::BrowserWorld world;
  world.real_chromium();
  test_support::HoldingServer holding;
  const fs::path sandboxed = world.home.root() / "sandboxed", outside = world.home.root() / "outside";
  fs::create_directories(sandboxed);
  fs::create_directories(outside);
  ASSERT_TRUE(settings::update(world.home.paths, [&](settings::Settings& s) {
    s.local_services = {{"tools", "Tools", orvane_desktop::local_services::Kind::Mcp, holding.url("/mcp"), std::nullopt}};
    s.local_grants = {{sandboxed.string(), orvane_desktop::local_work::Mode::WorkspaceWrite},
                      {outside.string(), orvane_desktop::local_work::Mode::FullAccess}};
  }));

  auto tools = std::make_shared<device::Tools>();
  tools->paths = world.home.paths;
  tools->browser = [browsers = world.browsers](std::string op, json::Value args) {
    return orvane_desktop::local_browser::run(browsers, std::move(op), std::move(args));
  };
  // The question before a command outside the sandbox, never answered.
  std::atomic<int> asked{0}, left{0};
  async::StopSignal never;
  tools->ask_command = [&](std::string, std::string) -> async::Task<bool> {
    struct Left {
      std::atomic<int>& n;
      ~Left() { ++n; }
    } on_leaving{left};
    ++asked;
    co_await never.wait();
    co_return true;
  };
  handler = std::make_shared<device::Router>(tools);

  auto opened = world.call("browser.open", {{"start_url", "about:blank"}});
  ASSERT_TRUE(opened) << opened.error();
  const std::string browser = (*opened)["id"];
  ASSERT_TRUE(world.command(browser, "Page.navigate", {{"url", holding.url("/")}}));
  ASSERT_EQ(world.wait_for(browser, "document.title", "Holding"), "Holding");

  const json::Value interactive = {{"kind", "interactive"}};
  const std::string started = (sandboxed / "started").string();
  struct Case {
    std::string name;
    json::Value call;
    std::function<bool()> waiting;  // the tool is in the middle of its work
    std::function<bool()> let_go;   // what it waited on has gone
  };
  const Case cases[] = {
      {"a local service in the middle of its answer",
       {{"op", "service.request"},
        {"args", {{"service", "tools"}, {"method", "POST"}, {"body", platform::codec::base64_encode(R"({"id":1})")}}}},
       [&] { return holding.wait_held("/mcp"); }, [&] { return holding.wait_released("/mcp"); }},
      {"a sandboxed command",
       {{"op", "shell.run"},
        {"args", {{"root", sandboxed.string()}, {"mode", "workspace_write"}, {"work_context", interactive},
                  {"command", "touch '" + started + "' && exec tail -f '" + started + "'"}}}},
       [&] { return wait([&] { return fs::exists(started); }, 10s); },
       [&] { return wait([&] { return test_support::BrowserWorld::mentioning(started).empty(); }); }},
      {"the question before a command outside the sandbox",
       {{"op", "shell.run"},
        {"args", {{"root", outside.string()}, {"mode", "full_access"}, {"work_context", interactive},
                  {"command", "true"}}}},
       [&] { return wait([&] { return asked == 1; }); }, [&] { return wait([&] { return left == 1; }); }},
      {"a page in a real browser",
       {{"op", "browser.command"},
        {"args", {{"id", browser},
                  {"method", "Runtime.evaluate"},
                  {"params", {{"expression", "fetch('/held').then(() => new Promise(() => {}))"}, {"awaitPromise", true}}}}}},
       [&] { return holding.wait_held("/held"); },
       // The browser serves its next command: the cancelled one no longer holds its turn.
       [&] { return world.evaluate(browser, "6 * 7") == 42; }},
  };
  open();
  skip_hello();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "tool-" + std::to_string(++n);
    json::Value frame = c.call;
    frame["type"] = "call";
    frame["id"] = id;
    peer->send(json::dump(frame));
    ASSERT_TRUE(c.waiting());
    peer->send(R"({"type":"cancel","id":")" + id + R"("})");
    // The cancel is served, the call's task awaited, before the next call is read: a result of
    // the cancelled call would be in the outbox ahead of this one's.
    peer->send(R"({"type":"call","id":"after-)" + id + R"(","op":"system.info"})");
    std::vector<std::string> before;
    for (json::Value f = next(); f.is_object() && f["id"] != "after-" + id; f = next()) before.push_back(json::dump(f));
    EXPECT_TRUE(before.empty()) << "the cancelled call answered: " << before.front();
    EXPECT_TRUE(c.let_go());
  }
}

}  // namespace
