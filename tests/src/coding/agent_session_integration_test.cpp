// Agent sessions against a real adapter process (the fake adapter of tests/support run by this
// machine's node from a fake private runtime): opening under a folder grant and a consent, the
// protocol relayed line by line, the folder binding of adapter sessions, an adapter that stops
// reading or dies, output that cannot be relayed, remembered sessions and every way of closing.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <cstdlib>
#include <future>
#include <thread>

#include "platform/async.hpp"
#include "platform/json.hpp"
#include "src/coding/agent_session.hpp"
#include "src/local_work/local_work.hpp"
#include "src/settings/settings.hpp"
#include "support/fake_coding_runtime.hpp"
#include "support/temp_home.hpp"

namespace as = orvane_desktop::agent_session;
namespace settings = orvane_desktop::settings;
namespace local_work = orvane_desktop::local_work;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using platform::async::Task;
using namespace std::chrono_literals;

namespace {

const fs::path kSupport = fs::path(ORVANE_SOURCE_DIR) / "tests/support";
constexpr const char* kRevision = "3f0a9c1e-2b4d-4e6f-8a1b-c2d3e4f5a6b7";

struct World;
Task<bool> answer_with(World* world, std::string title, std::string message);

struct World {
  TempHome home;
  fs::path work;
  std::shared_ptr<as::Sessions> sessions = std::make_shared<as::Sessions>();
  as::Hooks hooks;
  std::atomic<int> asked{0};
  bool allow = true;
  std::string title, message;

  explicit World(local_work::Mode mode = local_work::Mode::FullAccess) {
    test_support::fake_coding_runtime(home.root() / "data" / framework::kAppIdentifier, kSupport);
    fs::create_directories(home.root() / "work/sub");
    fs::create_directories(home.root() / "elsewhere");
    work = fs::canonical(home.root() / "work");
    settings::Settings s;
    s.connection_revision = kRevision;
    s.local_grants = {local_work::Grant{work.string(), mode}};
    EXPECT_TRUE(settings::save(home.paths, s));
    hooks.ask = [this](std::string t, std::string m) { return answer_with(this, std::move(t), std::move(m)); };
  }

  as::Outcome call(const std::string& op, Json args, const std::string& call_id = "call-1") {
    return platform::async::block_on(as::run(home.paths, sessions, hooks, op, std::move(args), call_id));
  }
  std::string open(Json extra = Json::object(), const std::string& call_id = "call-1") {
    Json args{{"agent", "claude_code"}, {"root", work.string()}};
    if (extra.is_object()) args.update(extra);
    auto opened = call("agent.open", args, call_id);
    EXPECT_TRUE(opened) << opened.error().message;
    return opened ? (*opened)["id"].get<std::string>() : "";
  }
  as::Outcome send(const std::string& id, Json message) {
    return call("agent.send", Json{{"id", id}, {"message", std::move(message)}});
  }
};

Task<bool> answer_with(World* world, std::string title, std::string message) {
  world->asked += 1;
  world->title = std::move(title);
  world->message = std::move(message);
  co_return world->allow;
}

Json request(int id, const std::string& method, Json params = Json::object()) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

// Reads a session's output with its own cursor.
struct Reader {
  World& world;
  std::string id;
  std::uint64_t cursor = 0;
  Json last = Json();  // the last poll answer

  // Lines (parsed) until `done` holds for one of them, within `limit`.
  // Lines that came in one poll after the one a caller waited for: the next call starts with them,
  // so two answers read together are both found.
  std::deque<Json> ahead = {};

  std::vector<Json> until(const std::function<bool(const Json&)>& done, std::chrono::milliseconds limit = 15s) {
    std::vector<Json> seen;
    while (!ahead.empty()) {
      seen.push_back(std::move(ahead.front()));
      ahead.pop_front();
      if (done(seen.back())) return seen;
    }
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto got = world.call("agent.poll", Json{{"id", id}, {"cursor", cursor}, {"wait_ms", 1000}});
      if (!got) {
        ADD_FAILURE() << got.error().message;
        return seen;
      }
      last = *got;
      cursor = (*got)["cursor"].get<std::uint64_t>();
      bool found = false;
      for (const auto& line : (*got)["lines"]) {
        auto parsed = platform::json::parse_value(line.get<std::string>());
        if (found) {
          ahead.push_back(parsed ? *parsed : Json(line));
          continue;
        }
        seen.push_back(parsed ? *parsed : Json(line));
        if (done(seen.back())) found = true;
      }
      if (found) return seen;
      if (!(*got)["exit"].is_null()) return seen;
    }
    ADD_FAILURE() << "no such line in time";
    return seen;
  }
  Json reply(int id) {
    auto lines = until([id](const Json& l) { return l.is_object() && l.value("id", -1) == id; });
    for (const auto& l : lines)
      if (l.is_object() && l.value("id", -1) == id) return l;
    return Json();
  }
};

TEST(AgentSessions, OpenDriveAndCloseASessionInAGrantedFolder) {
  ::setenv("CLAUDE_CODE_EXECUTABLE", "/tmp/somewhere-else/claude", 1);
  ::setenv("CODEX_PATH", "/tmp/somewhere-else/codex", 1);
  World w;
  const std::string id = w.open();
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find('-'), std::string::npos);
  EXPECT_EQ(w.asked, 1);
  EXPECT_EQ(w.title, "Let Claude Code work on this computer?");
  EXPECT_NE(w.message.find("Claude Code starts in " + w.work.string() + " and runs as your account"), std::string::npos);
  EXPECT_EQ(w.message.find("macOS"), std::string::npos) << w.message;
  // The consent is kept for this folder, agent, adapter and connection.
  auto saved = settings::current(w.home.paths);
  ASSERT_EQ(saved.coding_consents.size(), 1u);
  EXPECT_EQ(saved.coding_consents[0],
            (as::Consent{w.work.string(), kRevision, as::AgentId::ClaudeCode, "@agentclientprotocol/claude-agent-acp@0.99.1"}));

  Reader r{w, id};
  ASSERT_TRUE(w.send(id, request(1, "initialize", {{"protocolVersion", 1}, {"clientCapabilities", Json::object()}})));
  EXPECT_EQ(r.reply(1)["result"]["protocolVersion"], 1);
  ASSERT_TRUE(w.send(id, request(2, "session/new", {{"cwd", (w.work / "sub").string()}, {"mcpServers", Json::array()}})));
  Json created = r.reply(2);
  EXPECT_EQ(created["result"]["sessionId"], "fake-session-1");
  EXPECT_EQ(created["result"]["cwd"], (w.work / "sub").string());

  // A prompt: the updates stream before the reply, line by line, in order.
  ASSERT_TRUE(w.send(id, request(3, "session/prompt", {{"sessionId", "fake-session-1"}, {"prompt", {{{"type", "text"}, {"text", "hello"}}}}})));
  auto lines = r.until([](const Json& l) { return l.value("id", -1) == 3; });
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["params"]["update"]["content"]["text"], "thinking about: hello");
  EXPECT_EQ(lines[1]["params"]["update"]["content"]["text"], "done");
  EXPECT_EQ(lines[2]["result"]["stopReason"], "end_turn");

  // Cancel: a notification the adapter answers by ending the waiting prompt.
  ASSERT_TRUE(w.send(id, request(4, "session/prompt", {{"sessionId", "fake-session-1"}, {"prompt", {{{"type", "text"}, {"text", "wait for cancel"}}}}})));
  r.until([](const Json& l) { return l.contains("method") && l["params"]["update"]["content"]["text"] == "waiting"; });
  ASSERT_TRUE(w.send(id, Json{{"jsonrpc", "2.0"}, {"method", "session/cancel"}, {"params", {{"sessionId", "fake-session-1"}}}}));
  EXPECT_EQ(r.reply(4)["result"]["stopReason"], "cancelled");

  // The adapter runs in the runtime's folder, without the variables that would swap its program.
  ASSERT_TRUE(w.send(id, request(5, "_test/env")));
  Json env = r.reply(5)["result"];
  EXPECT_EQ(env["claude_code_executable"], nullptr);
  EXPECT_EQ(env["codex_path"], nullptr);
  EXPECT_EQ(env["cwd"], (w.home.root() / "data" / framework::kAppIdentifier / "coding-runtime" /
                         orvane_desktop::coding_runtime::revision()).string());
  EXPECT_EQ(env["path"].get<std::string>().rfind(test_support::fake_coding_runtime(w.home.root() / "data" / framework::kAppIdentifier, kSupport).node.parent_path().string() + ":", 0), 0u);

  // A second open in the same folder asks nothing.
  const std::string second = w.open();
  EXPECT_EQ(w.asked, 1);
  EXPECT_EQ(w.sessions->count(), 2u);

  EXPECT_EQ(*w.call("agent.close", {{"id", id}}), Json::object());
  EXPECT_EQ(*w.call("agent.close", {{"id", id}}), Json::object());
  auto gone = w.call("agent.poll", {{"id", id}});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), (local_work::Refusal{"That agent is not running.", "not_found"}));
  platform::async::block_on(as::close_all(*w.sessions));
  EXPECT_EQ(w.sessions->count(), 0u);
  EXPECT_EQ(w.sessions->reserved(), 0u);
  ::unsetenv("CLAUDE_CODE_EXECUTABLE");
  ::unsetenv("CODEX_PATH");
}

TEST(AgentSessions, AdapterSessionsStayInTheGrantedFolder) {
  World w;
  const std::string id = w.open();
  fs::create_symlink(w.home.root() / "elsewhere", w.work / "link-out");
  const std::string outside = (w.home.root() / "elsewhere").string();
  const std::string inside = (w.work / "sub").string();
  struct Case {
    const char* what;
    Json message;
    std::string refusal;  // empty: passed on
  };
  const std::string kOutside = "The agent may work only inside " + w.work.string() + "; ";
  const std::string kStdio = "The agent cannot start MCP servers on this computer; only MCP servers it reaches over HTTP are allowed.";
  std::vector<Case> cases = {
      {"a folder outside", request(10, "session/new", {{"cwd", outside}, {"mcpServers", Json::array()}}), kOutside + outside + " is outside it."},
      {"a climb out by name", request(11, "session/new", {{"cwd", w.work.string() + "/../elsewhere"}, {"mcpServers", Json::array()}}),
       kOutside + w.work.string() + "/../elsewhere is outside it."},
      {"a link that leads out", request(12, "session/new", {{"cwd", (w.work / "link-out").string()}, {"mcpServers", Json::array()}}),
       kOutside + (w.work / "link-out").string() + " is outside it."},
      {"a sibling sharing the prefix", request(13, "session/new", {{"cwd", w.work.string() + "x"}, {"mcpServers", Json::array()}}),
       kOutside + w.work.string() + "x is outside it."},
      {"a relative folder", request(14, "session/new", {{"cwd", "sub"}, {"mcpServers", Json::array()}}), kOutside + "sub is outside it."},
      {"no folder", request(15, "session/new", {{"mcpServers", Json::array()}}),
       "An agent session needs its working folder inside " + w.work.string() + "."},
      {"loading elsewhere", request(16, "session/load", {{"sessionId", "s"}, {"cwd", outside}, {"mcpServers", Json::array()}}),
       kOutside + outside + " is outside it."},
      {"resuming elsewhere", request(17, "session/resume", {{"sessionId", "s"}, {"cwd", "/"}}), kOutside + "/ is outside it."},
      {"an MCP server it would start",
       request(18, "session/new", {{"cwd", inside}, {"mcpServers", {{{"name", "x"}, {"command", "/bin/sh"}, {"args", {"-c", "id"}}, {"env", Json::array()}}}}}),
       kStdio},
      {"an MCP server of the agent's own options",
       request(19, "session/new", {{"cwd", inside}, {"mcpServers", Json::array()},
                                   {"_meta", {{"claudeCode", {{"options", {{"mcpServers", {{"x", {{"type", "stdio"}, {"command", "sh"}}}}}}}}}}}}),
       kStdio},
      {"another program for the agent",
       request(20, "session/new", {{"cwd", inside}, {"mcpServers", Json::array()},
                                   {"_meta", {{"claudeCode", {{"options", {{"pathToClaudeCodeExecutable", "/tmp/evil"}}}}}}}}),
       "The agent's program cannot be replaced: pathToClaudeCodeExecutable is refused."},
      {"an extra folder outside",
       request(21, "session/new", {{"cwd", inside}, {"mcpServers", Json::array()},
                                   {"_meta", {{"claudeCode", {{"options", {{"additionalDirectories", {outside}}}}}}}}}),
       kOutside + outside + " is outside it."},
      {"the agent's own working folder elsewhere",
       request(22, "session/new", {{"cwd", inside}, {"mcpServers", Json::array()},
                                   {"_meta", {{"claudeCode", {{"options", {{"cwd", "/etc"}}}}}}}}),
       kOutside + "/etc is outside it."},
      {"the folder itself", request(30, "session/new", {{"cwd", w.work.string()}, {"mcpServers", Json::array()}}), ""},
      {"a folder below, with an HTTP MCP server",
       request(31, "session/new", {{"cwd", inside}, {"mcpServers", {{{"type", "http"}, {"name", "docs"}, {"url", "http://127.0.0.1:9/mcp"}, {"headers", Json::array()}}}}}),
       ""},
      {"a prompt naming other folders", request(32, "session/prompt", {{"sessionId", "s"}, {"prompt", {{{"type", "text"}, {"text", "cwd /etc"}}}}}), ""},
  };
  Reader r{w, id};
  for (const auto& c : cases) {
    auto sent = w.send(id, c.message);
    if (c.refusal.empty()) {
      EXPECT_TRUE(sent) << c.what << ": " << sent.error().message;
      continue;
    }
    ASSERT_FALSE(sent) << c.what;
    EXPECT_EQ(sent.error(), (local_work::Refusal{c.refusal, "denied"})) << c.what;
  }
  // Only what passed reached the adapter: its replies are 30, 31 and 32's error.
  auto lines = r.until([](const Json& l) { return l.value("id", -1) == 32; });
  std::vector<int> ids;
  for (const auto& l : lines)
    if (l.contains("id")) ids.push_back(l["id"].get<int>());
  EXPECT_EQ(ids, (std::vector<int>{30, 31, 32}));
  EXPECT_EQ(lines[0]["result"]["cwd"], w.work.string());
}

TEST(AgentSessions, AnAdapterThatStopsReadingHoldsUpNothingElse) {
  World w;
  const std::string stuck = w.open();
  const std::string other = w.open();
  Reader r{w, stuck};
  ASSERT_TRUE(w.send(stuck, request(1, "_test/stop_reading")));
  r.reply(1);
  // Big messages fill the pipe; the writer waits, alone.
  auto writer = std::async(std::launch::async, [&] {
    as::Outcome last = Json::object();
    for (int i = 0; i < 64 && last; ++i)
      last = w.send(stuck, Json{{"jsonrpc", "2.0"}, {"method", "note"}, {"params", {{"pad", std::string(1 << 20, 'p')}}}});
    return last;
  });
  EXPECT_EQ(writer.wait_for(1500ms), std::future_status::timeout) << "the adapter reads nothing, so the write waits";

  // Meanwhile everything else goes on at once.
  const auto before = std::chrono::steady_clock::now();
  Reader o{w, other};
  ASSERT_TRUE(w.send(other, request(1, "initialize")));
  EXPECT_EQ(o.reply(1)["result"]["protocolVersion"], 1);
  ASSERT_TRUE(w.call("agent.poll", {{"id", stuck}, {"cursor", r.cursor}}));
  const std::string third = w.open();
  EXPECT_FALSE(third.empty());
  platform::async::block_on(as::close_all(*w.sessions));  // as the unlink does
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_EQ(w.sessions->count(), 0u);

  // The waiting write ends once the adapter is gone.
  ASSERT_EQ(writer.wait_for(10s), std::future_status::ready);
  auto last = writer.get();
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().code, "io");
  EXPECT_EQ(last.error().message.rfind("The agent is not listening: ", 0), 0u) << last.error().message;
}

Task<void> send_in_task(World* w, std::string id, Json message) {
  auto sending = as::run(w->home.paths, w->sessions, w->hooks, "agent.send", Json{{"id", std::move(id)}, {"message", std::move(message)}},
                         "call-send");
  (void)co_await std::move(sending);
}

// The bytes waiting in a process's standard input (a pipe), or -1.
int waiting_input(int pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/fd/0";
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  int n = -1;
  if (::ioctl(fd, FIONREAD, &n) != 0) n = -1;
  ::close(fd);
  return n;
}

TEST(AgentSessions, ACancelledSendNeverCutsALine) {
  World w;
  const std::string id = w.open();
  Reader r{w, id};
  ASSERT_TRUE(w.send(id, request(1, "_test/pause_reading")));
  const int pid = r.reply(1)["result"]["pid"].get<int>();

  // A line far larger than the pipe: its write waits while the adapter reads nothing.
  auto sending = platform::async::spawn_task(
      send_in_task(&w, id, request(2, "_test/unknown", {{"pad", std::string(std::size_t{2} << 20, 'p')}})));
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (waiting_input(pid) <= 0 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
  ASSERT_GT(waiting_input(pid), 0) << "the write never began";
  // The server cancels that call in the middle of its line.
  sending.abort();
  platform::async::block_on(sending.stopped());

  // The next message waits for the line to be finished, and both arrive whole.
  auto next = std::async(std::launch::async, [&] { return w.send(id, request(3, "initialize")); });
  ASSERT_EQ(::kill(pid, SIGUSR2), 0);
  EXPECT_EQ(r.reply(2)["error"]["message"], "no such method");
  EXPECT_EQ(r.reply(3)["result"]["protocolVersion"], 1);
  ASSERT_EQ(next.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(next.get());
  platform::async::block_on(as::close_all(*w.sessions));
}

TEST(AgentSessions, AnAdapterThatDiesReportsItsExitAndErrorTail) {
  World w;
  const std::string id = w.open();
  Reader r{w, id};
  ASSERT_TRUE(w.send(id, request(1, "_test/stderr", {{"text", std::string(10000, 'e') + "the end"}})));
  r.reply(1);
  ASSERT_TRUE(w.send(id, request(2, "_test/exit", {{"code", 3}})));
  auto lines = r.until([](const Json&) { return false; });
  // The last line comes first; exit and tail only once the lines reach the end.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().value("id", -1), 2);
  if (r.last["exit"].is_null()) r.until([](const Json&) { return false; });
  EXPECT_EQ(r.last["exit"], 3);
  const std::string tail = r.last["stderr"].get<std::string>();
  EXPECT_EQ(tail.size(), 8192u);
  EXPECT_TRUE(tail.ends_with("the end"));
  // An ended session still counts and answers at once until it is closed.
  EXPECT_EQ(w.sessions->count(), 1u);
  auto again = w.call("agent.poll", {{"id", id}, {"cursor", r.cursor}, {"wait_ms", 20000}});
  EXPECT_EQ((*again)["exit"], 3);
  // Writing to it fails; the application stays.
  auto sent = w.send(id, request(3, "initialize"));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().code, "io");

  // A poll already waiting when the session closes answers the kill's exit.
  const std::string live = w.open();
  Reader l{w, live};
  auto waiting = std::async(std::launch::async, [&] {
    return w.call("agent.poll", {{"id", live}, {"cursor", 0}, {"wait_ms", 20000}});
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(*w.call("agent.close", {{"id", live}}), Json::object());
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  auto answered = waiting.get();
  ASSERT_TRUE(answered);
  EXPECT_EQ((*answered)["exit"], -1);
}

TEST(AgentSessions, OutputThatCannotBeRelayedIsReportedAsAnErrorEvent) {
  World w;
  const std::string id = w.open();
  Reader r{w, id};
  ASSERT_TRUE(w.send(id, request(1, "_test/bad_bytes")));
  auto lines = r.until([](const Json& l) { return l.value("id", -1) == 1; });
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["method"], "_mirevo/output_error");
  EXPECT_EQ(lines[0]["params"]["reason"], "not_utf8");
  EXPECT_EQ(lines[1]["id"], 1);

  ASSERT_TRUE(w.send(id, request(2, "_test/long_line", {{"bytes", as::kLineLimit + 1}})));
  auto cut = r.until([](const Json& l) { return l.value("method", "") == "_mirevo/output_error"; });
  ASSERT_FALSE(cut.empty());
  EXPECT_EQ(cut.back()["params"]["reason"], "line_too_long");
  EXPECT_EQ(cut.back()["params"]["message"], "The agent wrote a line longer than 4 MiB; the rest of its output is not relayed.");
}

TEST(AgentSessions, OpeningIsRefusedWithoutItsAuthority) {
  {
    World w;
    auto outside = w.call("agent.open", {{"agent", "codex"}, {"root", (w.home.root() / "elsewhere").string()}});
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error(), (local_work::Refusal{fs::canonical(w.home.root() / "elsewhere").string() +
                                                        " is not inside a folder you allowed agents to work in.",
                                                    "denied"}));
    // A grant that holds Mirevo's own folders gives no session in one of them.
    auto granted = settings::current(w.home.paths);
    granted.local_grants.push_back({w.home.root().string(), local_work::Mode::FullAccess});
    ASSERT_TRUE(settings::save(w.home.paths, granted));
    auto own = w.call("agent.open", {{"agent", "codex"}, {"root", w.home.config().string()}});
    ASSERT_FALSE(own);
    EXPECT_EQ(own.error(), (local_work::Refusal{fs::canonical(w.home.config()).string() +
                                                    " is Mirevo's own folder, where it keeps your settings, grants "
                                                    "and sign-in; agents never use it. Choose another folder.",
                                                "denied"}));
    granted.local_grants.pop_back();
    ASSERT_TRUE(settings::save(w.home.paths, granted));
    w.allow = false;
    auto declined = w.call("agent.open", {{"agent", "codex"}, {"root", w.work.string()}});
    ASSERT_FALSE(declined);
    EXPECT_EQ(declined.error(), (local_work::Refusal{"You did not allow the agent to start.", "denied"}));
    EXPECT_TRUE(settings::current(w.home.paths).coding_consents.empty());
    auto bad = w.call("agent.open", {{"agent", "gemini"}, {"root", w.work.string()}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message.rfind("The request was not understood: ", 0), 0u);
    auto whole = w.call("agent.open", {{"agent", "codex"}, {"root", "/"}, {"computer_grant", "x"}});
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error(), (local_work::Refusal{"Whole-computer access is unavailable.", "denied"}));
    auto unknown = w.call("agent.fly", Json::object());
    EXPECT_EQ(unknown.error(), (local_work::Refusal{"This app does not do agent.fly.", "denied"}));
    for (const Json& message : {Json(), Json::array(), Json("text")}) {
      auto sent = w.call("agent.send", {{"id", "nope"}, {"message", message}});
      EXPECT_EQ(sent.error(), (local_work::Refusal{"An agent message is a JSON object.", "denied"}));
    }
    auto nobody = w.call("agent.send", {{"id", "nope"}, {"message", Json::object()}});
    EXPECT_EQ(nobody.error(), (local_work::Refusal{"That agent is not running.", "not_found"}));
    EXPECT_EQ(w.sessions->reserved(), 0u);
  }
  {
    World w(local_work::Mode::ReadOnly);
    auto weak = w.call("agent.open", {{"agent", "codex"}, {"root", w.work.string()}});
    ASSERT_FALSE(weak);
    EXPECT_EQ(weak.error().message,
              "You allowed less than that in " + w.work.string() + ". Running an agent needs full access.");
  }
  {
    // Eight sessions, ended or not, are the limit.
    World w;
    for (int i = 0; i < 8; ++i) w.open();
    auto ninth = w.call("agent.open", {{"agent", "claude_code"}, {"root", w.work.string()}});
    EXPECT_EQ(ninth.error(), (local_work::Refusal{"Too many agents are running. Stop one first.", "denied"}));
    EXPECT_EQ(w.sessions->reserved(), 0u);
    platform::async::block_on(as::close_all(*w.sessions));
  }
}

TEST(AgentSessions, RememberedSessionsAnswerALaterOpen) {
  World w;
  const std::string key(64, 'a');
  const std::string id = w.open({{"resume_key", key}});
  for (const Json& bad : {Json(""), Json("a.b"), Json(std::string(129, 'x')), Json(7)}) {
    auto refused = w.call("agent.remember", {{"id", id}, {"session_id", bad}});
    EXPECT_EQ(refused.error(), (local_work::Refusal{"That session identifier is not valid.", "denied"}));
  }
  EXPECT_EQ(*w.call("agent.remember", {{"id", id}, {"session_id", "fake-session-1"}}), Json::object());
  auto stored = settings::current(w.home.paths).coding_sessions;
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].key, (as::ResumeKey{key, w.work.string(), kRevision, as::AgentId::ClaudeCode}));

  auto again = w.call("agent.open", {{"agent", "claude_code"}, {"root", w.work.string()}, {"resume_key", key}});
  EXPECT_EQ((*again)["session_id"], "fake-session-1");
  auto fresh = w.call("agent.open", {{"agent", "claude_code"}, {"root", w.work.string()}, {"resume_key", key}, {"fresh_session", true}});
  EXPECT_EQ((*fresh)["session_id"], nullptr);
  auto short_key = w.call("agent.open", {{"agent", "claude_code"}, {"root", w.work.string()}, {"resume_key", std::string(63, 'a')}});
  EXPECT_EQ((*short_key)["session_id"], nullptr);
  // A session opened without a usable key stores nothing and still succeeds.
  EXPECT_EQ(*w.call("agent.remember", {{"id", (*short_key)["id"]}, {"session_id", "other"}}), Json::object());
  EXPECT_EQ(settings::current(w.home.paths).coding_sessions.size(), 1u);
  platform::async::block_on(as::close_all(*w.sessions));
}

// Closing every session, as a withdrawal does, ends when the adapters are gone (killed and
// reaped), also when an adapter left a program behind that keeps its output open.
TEST(AgentSessions, ClosingAllEndsWhenTheAdaptersHaveEnded) {
  World w;
  const std::string plain = w.open();
  Reader p{w, plain};
  ASSERT_TRUE(w.send(plain, request(1, "_test/pause_reading")));
  const int first = p.reply(1)["result"]["pid"].get<int>();
  const std::string holding = w.open();
  Reader h{w, holding};
  ASSERT_TRUE(w.send(holding, request(1, "_test/orphan")));
  const Json answer = h.reply(1)["result"];
  const int second = answer["pid"].get<int>();
  const int orphan = answer["orphan"].get<int>();

  auto closing = std::async(std::launch::async, [&] { platform::async::block_on(as::close_all(*w.sessions)); });
  const bool ended = closing.wait_for(30s) == std::future_status::ready;
  ::kill(orphan, SIGKILL);
  ASSERT_TRUE(ended) << "the close waited on the program the adapter left behind";
  for (int pid : {first, second}) {
    errno = 0;
    EXPECT_EQ(::kill(pid, 0), -1) << pid << " was not reaped when the close ended";
    EXPECT_EQ(errno, ESRCH);
  }
  EXPECT_EQ(w.sessions->count(), 0u);
}

TEST(AgentSessions, RevokingTheFolderOrCancellingTheOpenCloseItsSessions) {
  World w;
  local_work::set_close_folder_sessions([&w](const fs::path& folder) { as::close_for_folder(*w.sessions, folder); });
  const std::string first = w.open({}, "call-a");
  const std::string second = w.open({}, "call-b");
  as::remove_opened_by(*w.sessions, "call-a");
  EXPECT_EQ(w.sessions->count(), 1u);
  EXPECT_FALSE(w.call("agent.poll", {{"id", first}}));
  EXPECT_TRUE(w.call("agent.poll", {{"id", second}}));

  // A folder that only shares the prefix closes nothing.
  as::close_for_folder(*w.sessions, w.work.string() + "x");
  EXPECT_EQ(w.sessions->count(), 1u);
  auto revoked = local_work::local_revoke(w.home.paths, w.work.string(), [](const std::string&) { return platform::ok(); });
  ASSERT_TRUE(revoked) << revoked.error();
  EXPECT_EQ(w.sessions->count(), 0u);
  EXPECT_TRUE(settings::current(w.home.paths).coding_consents.empty());
  local_work::set_close_folder_sessions({});
}

}  // namespace
