// The server's calls served by the real application under Xvfb, end to end: the session is in
// gnome-keyring before the launch (as a link leaves it), so the app opens the device socket to the
// loopback device server (support/device_server.hpp) at start, and the test, as the server, sends
// calls and reads their results. Folder grants, an approved model service (a tiny HTTP server on
// a thread of this test) and the real sandbox, screen dialog, X screen and tray are the app's own (a
// stand-in status-notifier watcher shows the tray's title).

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "e2e/launch.hpp"
#include "platform/codec.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"
#include "platform/src/screen_desktop.hpp"
#include "src/coding/agent_session.hpp"
#include "src/device/device.hpp"
#include "src/local_work/repository_sentences.hpp"
#include "src/settings/settings.hpp"
#include "support/device_server.hpp"
#include "support/fake_coding_runtime.hpp"
#include "support/gio_test_helpers.hpp"
#include "support/holding_server.hpp"
#include "support/link_chain.hpp"
#include "support/live_processes.hpp"
#include "support/bind_mount.hpp"
#include "support/own_mounts.hpp"
#include "support/root_window.hpp"

namespace {

using namespace orvane_e2e;
using test_support::DeviceServer;
namespace settings = orvane_desktop::settings;
namespace device = orvane_desktop::device;
namespace lw = orvane_desktop::local_work;
namespace services = orvane_desktop::local_services;
using Json = platform::json::Value;

// A model server on loopback: every connection's request is kept byte for byte, each is answered
// with one fixed chat completion.
class ModelService {
 public:
  static constexpr const char* kAnswer = R"({"id":"chat-1","choices":[{"message":{"role":"assistant","content":"hi"}}]})";

  ModelService() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 8) != 0) return;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ModelService() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::size_t connections() const { return connections_; }
  std::vector<std::string> requests() const {
    std::lock_guard lock(m_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++connections_;
      std::string raw = read_request(c);
      {
        std::lock_guard lock(m_);
        requests_.push_back(raw);
      }
      const std::string body = kAnswer;
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Other: dropped\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  static std::string read_request(int c) {
    std::string raw;
    char buffer[4096];
    std::size_t wanted = std::string::npos;
    for (;;) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      raw.append(buffer, static_cast<std::size_t>(n));
      auto head = raw.find("\r\n\r\n");
      if (head == std::string::npos) continue;
      if (wanted == std::string::npos) {
        std::string lower = raw.substr(0, head);
        for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        auto at = lower.find("\r\ncontent-length:");
        wanted = head + 4 + (at == std::string::npos ? 0 : std::stoul(lower.substr(at + 17)));
      }
      if (raw.size() >= wanted) break;
    }
    return raw;
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> connections_{0};
  mutable std::mutex m_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

std::string b64(std::string_view bytes) { return platform::codec::base64_encode(bytes); }

constexpr const char* kIdle = "Mirevo";
constexpr const char* kWorking = "Mirevo - an agent is working on this computer";

bool title_becomes(const std::string& wanted, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    if (test_support::tray_title("app.mirevo.desktop") == wanted) return true;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

struct Computer {
  // The desktop's tray host, so the app's tray item and its title can be read.
  test_support::Mock watcher{"org.kde.StatusNotifierWatcher",
                             {"--template", test_support::support_file("status_notifier_watcher.py")}};
  DeviceServer api;
  ModelService model;
  Home home;
  platform::url::Url server;
  fs::path folders = home.root / "folders";
  fs::path readable = folders / "notes";     // read-only grant
  fs::path workspace = folders / "project";  // workspace-write grant
  std::optional<Process> app;
  std::shared_ptr<DeviceServer::Peer> peer;
  int calls = 0;

  Computer() {
    server = *platform::url::parse(api.origin() + "/");
    // The console's page, so the window has something to show.
    api.route("GET", "/", [](const DeviceServer::Request&) {
      return DeviceServer::Answer{200, "<!doctype html><title>Console</title><p>Console</p>",
                                  {{"Content-Type", "text/html"}}, {}};
    });
    fs::create_directories(readable / "drafts");
    fs::create_directories(workspace);
    std::ofstream(readable / "todo.md") << "# To do\n- water the plants\n";
    settings::Settings s;
    s.server_url = server;
    s.deployment = settings::Deployment::Server;
    s.connection_revision = "0b3c5a4e-8f1d-4c2b-9a7e-5d6f7a8b9c0d";
    s.local_grants = {{readable.string(), lw::Mode::ReadOnly}, {workspace.string(), lw::Mode::WorkspaceWrite}};
    s.local_services = {{"ollama", "Local model", services::Kind::Model,
                         "http://127.0.0.1:" + std::to_string(model.port()) + "/v1", std::string("llama3")}};
    fs::create_directories(home.config_dir());
    EXPECT_TRUE(settings::save_path(home.settings_file(), s));
  }

  // The session as a link leaves it, then the app; true once its socket said hello. `extra`
  // joins the app's environment; `wrapper` runs the app (test_support::ordinary_account()).
  bool launch(const std::map<std::string, std::string>& extra = {}, const std::vector<std::string>& wrapper = {}) {
    auto t = api.issue();
    auto stored = device::store_refresh(server, device::TokenPair{t.access, t.refresh});
    EXPECT_TRUE(stored) << stored.error();
    if (!stored) return false;
    auto env = home.env();
    env["LANG"] = "C.UTF-8";
    for (const auto& [name, value] : extra) env[name] = value;
    app.emplace(std::vector<std::string>{}, env, home.root / "stderr", wrapper);
    peer = api.wait_peer(30s);
    if (!peer) return false;
    auto hello = peer->next(5s);
    return hello && hello->rfind(R"({"type":"hello")", 0) == 0;
  }
  std::string err() const { return read_file(home.root / "stderr"); }

  // Sends one call and waits for its result frame.
  Json call(const std::string& op, Json args, std::chrono::milliseconds limit = 20s) {
    const std::string id = "call-" + std::to_string(++calls);
    Json frame = Json::object();
    frame["type"] = "call";
    frame["id"] = id;
    frame["op"] = op;
    frame["args"] = std::move(args);
    peer->send(platform::json::dump(frame));
    auto answer = peer->next_not_ping(limit);
    if (!answer) return Json();
    auto parsed = platform::json::parse_value(*answer);
    if (!parsed) return Json();
    EXPECT_EQ((*parsed)["id"], id) << *answer;
    return *parsed;
  }
  // Sends a call whose answer comes later (a dialog in between); gives its id.
  std::string send(const std::string& op, const std::string& args) {
    const std::string id = "call-" + std::to_string(++calls);
    peer->send(R"({"type":"call","id":")" + id + R"(","op":")" + op + R"(","args":)" + args + "}");
    return id;
  }
};

Json folder_args(const fs::path& root, const std::string& mode) {
  Json a = Json::object();
  a["root"] = root.string();
  a["mode"] = mode;
  a["work_context"] = Json::object();
  a["work_context"]["kind"] = "interactive";
  return a;
}

std::string dump(const Json& v) { return platform::json::dump(v); }

// "Cho phép trong 1 giờ" is the right-hand button of the screen question's bottom row.
void allow_by_pointer(unsigned long dialog) {
  WindowInfo g = window_info(dialog);
  run_capture("xdotool mousemove " + std::to_string(g.x + g.width - 40) + " " + std::to_string(g.y + g.height - 26) +
              " click 1");
}

// A command run sandboxed in `root`, as workspace_write.
Json command_in(Computer& c, const fs::path& root, const std::string& line) {
  auto a = folder_args(root, "workspace_write");
  a["command"] = line;
  return c.call("shell.run", a, 60s);
}

// Grants the whole test home `mode` in the settings the application starts with.
void grant_home(Computer& c, lw::Mode mode) {
  auto s = settings_of(c.home);
  ASSERT_TRUE(s);
  s->local_grants.push_back({c.home.root.string(), mode});
  ASSERT_TRUE(settings::save_path(c.home.settings_file(), *s));
}

TEST(CallsGui, TheServersCallsReachTheLocalToolsTheyAreGrantedAndNoOthers) {
  Computer c;
  ASSERT_GT(c.model.port(), 0);
  ASSERT_TRUE(c.watcher.ok()) << c.watcher.error();
  ASSERT_TRUE(c.launch()) << c.err();
  EXPECT_TRUE(title_becomes(kIdle)) << test_support::tray_title("app.mirevo.desktop");

  // ---- files: a read-only grant is listed and read, never written ----
  auto listed = c.call("fs.list", [&] {
    auto a = folder_args(c.readable, "read_only");
    a["path"] = ".";
    return a;
  }());
  ASSERT_EQ(listed["ok"], true) << dump(listed) << c.err();
  std::map<std::string, bool> names;
  for (const auto& e : listed["value"]["entries"]) names[e["name"].get<std::string>()] = e["is_dir"].get<bool>();
  EXPECT_EQ(names, (std::map<std::string, bool>{{"drafts", true}, {"todo.md", false}})) << dump(listed);

  auto read = c.call("fs.read", [&] {
    auto a = folder_args(c.readable, "read_only");
    a["path"] = "todo.md";
    return a;
  }());
  ASSERT_EQ(read["ok"], true) << dump(read);
  EXPECT_EQ(platform::codec::base64_decode(read["value"]["data"].get<std::string>()).value_or("?"),
            "# To do\n- water the plants\n");

  struct Refused {
    const char* mode;
    std::string error;
    const char* kind;
  };
  for (const auto& [mode, error, kind] :
       {Refused{"read_only", "This folder is read only for agents.", "read_only"},
        Refused{"workspace_write",
                "You allowed less than that in " + c.readable.string() + ". Running an agent needs full access.",
                "denied"}}) {
    auto a = folder_args(c.readable, mode);
    a["path"] = "todo.md";
    a["data"] = b64("overwritten");
    auto written = c.call("fs.write", a);
    EXPECT_EQ(written["ok"], false) << mode;
    EXPECT_EQ(written["error"], error) << mode;
    EXPECT_EQ(written["kind"], kind) << mode;
  }
  EXPECT_EQ(read_file(c.readable / "todo.md"), "# To do\n- water the plants\n");

  // ---- the shell: runs in the sandbox, writes land in the folder and nowhere else ----
  const fs::path outside_sibling = c.folders / "escaped.txt";
  const fs::path outside_home = c.home.root / "home" / "escaped.txt";
  auto ran = command_in(c, c.workspace, "echo inside > made.txt; pwd; echo out > ../escaped.txt; echo out > " +
                   outside_home.string() + "; ls " + c.readable.string() + "; true");
  ASSERT_EQ(ran["ok"], true) << dump(ran) << c.err();
  EXPECT_EQ(ran["value"]["exit_code"], 0) << dump(ran);
  EXPECT_EQ(ran["value"]["stdout"], c.workspace.string() + "\n") << dump(ran);
  EXPECT_EQ(read_file(c.workspace / "made.txt"), "inside\n");
  EXPECT_FALSE(fs::exists(outside_sibling)) << "the folder's parent is not the real one inside";
  EXPECT_FALSE(fs::exists(outside_home));
  // The other grant is not even visible from inside.
  EXPECT_NE(ran["value"]["stderr"].get<std::string>().find(c.readable.string()), std::string::npos) << dump(ran);

  // ---- the local model service: one proxied request, and headers that would inject refused ----
  Json request = Json::object();
  request["service"] = "ollama";
  request["method"] = "POST";
  request["path"] = "/chat/completions";
  request["headers"] = Json::object();
  request["headers"]["content-type"] = "application/json";
  request["headers"]["x-not-forwarded"] = "1";
  const std::string body = R"({"model":"llama3","messages":[{"role":"user","content":"hello"}]})";
  request["body"] = b64(body);
  auto proxied = c.call("service.request", request, 30s);
  ASSERT_EQ(proxied["ok"], true) << dump(proxied) << c.err();
  EXPECT_EQ(proxied["value"]["status"], 200);
  EXPECT_EQ(dump(proxied["value"]["headers"]), R"({"content-type":"application/json"})");
  EXPECT_EQ(platform::codec::base64_decode(proxied["value"]["body"].get<std::string>()).value_or("?"),
            ModelService::kAnswer);
  auto seen = c.model.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].rfind("POST /v1/chat/completions HTTP/1.1\r\n", 0), 0u) << seen[0];
  EXPECT_NE(seen[0].find("\r\ncontent-type: application/json\r\n"), std::string::npos) << seen[0];
  EXPECT_EQ(seen[0].find("x-not-forwarded"), std::string::npos) << seen[0];
  EXPECT_EQ(seen[0].substr(seen[0].size() - body.size()), body);

  struct Injected {
    const char* header;
    const char* value;
  };
  for (const auto& [header, value] : {Injected{"content-type", "application/json\r\nX-Injected: 1"},
                                      Injected{"accept", "*/*\nX-Injected: 1"},
                                      Injected{"mcp-session-id", "abc\rX-Injected: 1"}}) {
    auto bad = request;
    bad["headers"][header] = value;
    auto refused = c.call("service.request", bad, 30s);
    EXPECT_EQ(refused["ok"], false) << header;
    EXPECT_EQ(refused["error"], "The local service could not be reached.") << header;
    EXPECT_EQ(refused["kind"], "denied") << header;
  }
  EXPECT_EQ(c.model.connections(), 1u) << "the service saw nothing of the refused requests";

  // ---- the screen: the question refuses by default (Escape) ----
  c.send("screen.capture", "{}");
  auto first = visible_window("^Cho phép agent dùng màn hình này.$", 15s);
  ASSERT_TRUE(first) << c.err();
  run_capture("xdotool windowfocus --sync " + std::to_string(*first) + " key Escape");
  auto declined = c.peer->next_not_ping(20s);
  ASSERT_TRUE(declined) << c.err();
  auto refusal = platform::json::parse_value(*declined);
  ASSERT_TRUE(refusal);
  EXPECT_EQ((*refusal)["ok"], false) << declined->substr(0, 300);
  EXPECT_EQ((*refusal)["error"], "The person did not allow you to use their screen.");
  EXPECT_EQ((*refusal)["kind"], "denied");
  EXPECT_EQ(visible_window("^Mirevo đang dùng màn hình này$", 500ms), std::nullopt) << "nothing is held";

  // ---- then answered with "allow for one hour" by the pointer ----
  const std::string shot = c.send("screen.capture", "{}");
  auto dialog = visible_window("^Cho phép agent dùng màn hình này.$", 15s);
  ASSERT_TRUE(dialog) << c.err();
  EXPECT_EQ(c.peer->next_not_ping(300ms), std::nullopt) << "the call waits for the answer";
  // A call is running: the tray says an agent is at work.
  EXPECT_TRUE(title_becomes(kWorking)) << test_support::tray_title("app.mirevo.desktop");
  allow_by_pointer(*dialog);
  auto captured = c.peer->next_not_ping(30s);
  ASSERT_TRUE(captured) << c.err();
  auto parsed = platform::json::parse_value(*captured);
  ASSERT_TRUE(parsed);
  Json frame = *parsed;
  EXPECT_EQ(frame["id"], shot);
  ASSERT_EQ(frame["ok"], true) << captured->substr(0, 300);
  EXPECT_EQ(frame["value"]["width"], 1920);
  EXPECT_EQ(frame["value"]["height"], 1080);
  EXPECT_EQ(frame["value"]["platform"], "linux");
  auto png = platform::codec::base64_decode(frame["value"]["data"].get<std::string>());
  ASSERT_TRUE(png);
  EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_TRUE(title_becomes(kIdle)) << test_support::tray_title("app.mirevo.desktop");
  // While the agent holds the screen its frame is up; release takes it down.
  EXPECT_TRUE(visible_window("^Mirevo đang dùng màn hình này$", 10s)) << c.err();

  // The allowance lasts: the next capture asks nothing.
  auto again = c.call("screen.capture", Json::object(), 30s);
  EXPECT_EQ(again["ok"], true) << dump(again).substr(0, 300);
  auto released = c.call("screen.release", Json::object());
  EXPECT_EQ(released["ok"], true) << dump(released);
  EXPECT_EQ(dump(released["value"]), "{}");
  auto gone = [&] {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (run_capture("xdotool search --onlyvisible --name '^Mirevo đang dùng màn hình này$'").empty()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  EXPECT_TRUE(gone()) << "the frame is taken down";
}

// A full-access command whose processes make groups of their own, as `timeout`, a shell's job
// control and a program calling setpgid() do, and one that leaves for a session of its own
// (setsid), which writes nowhere the command's output goes. Each sleep mentions `tag` and a digit
// of its own, after it.
std::string grouping_command(const std::string& tag) {
  return "timeout 900 sleep " + tag + "1 & bash -c 'set -m; sleep " + tag +
         "2 & wait' & python3 -c 'import os; os.setpgid(0, 0); os.execvp(\"sleep\", [\"sleep\", \"" + tag +
         "3\"])' & setsid sleep " + tag + "4 >/dev/null 2>&1 & wait";
}

// Starts that command with full access, allowed in its question; "" or what went wrong.
std::string start_grouping(Computer& c, const fs::path& full, const std::string& tag) {
  // Its own question: not one an earlier command's answer is still taking down.
  auto questions = [] { return run_capture("xdotool search --onlyvisible --name '^Allow this command.$'"); };
  std::set<unsigned long> earlier;
  std::istringstream shown(questions());
  for (unsigned long id; shown >> id;) earlier.insert(id);
  auto a = folder_args(full, "full_access");
  a["command"] = grouping_command(tag);
  c.send("shell.run", dump(a));
  std::optional<unsigned long> question;
  for (const auto until = std::chrono::steady_clock::now() + 15s; !question && std::chrono::steady_clock::now() < until;) {
    std::istringstream ids(questions());
    for (unsigned long id; !question && ids >> id;)
      if (!earlier.contains(id)) question = id;
    if (!question) std::this_thread::sleep_for(50ms);
  }
  if (!question) return "no question\n" + c.err();
  allow_by_pointer(*question);
  // Each sleep's own command line, which the command's shell does not hold.
  for (char i : {'1', '2', '3', '4'}) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (test_support::live_mentioning(std::string("sleep\0", 6) + tag + i).empty()) {
      if (std::chrono::steady_clock::now() > until) return tag + i + " never ran\n" + c.err();
      std::this_thread::sleep_for(50ms);
    }
  }
  return "";
}

// The one process left of it, the sleep in a session of its own, once the rest has ended; its
// id, or 0 where more or less is left.
int left_of_grouping(const std::string& tag) {
  for (char i : {'1', '2', '3'}) {
    const std::string marker = tag + i;
    EXPECT_TRUE(test_support::none_mentioning(marker, 10s))
        << marker << " still runs: " << testing::PrintToString(test_support::live_mentioning(marker));
  }
  auto left = test_support::live_mentioning(tag + "4");
  EXPECT_EQ(left.size(), 1u) << "the sleep of its own session runs on";
  for (int pid : left) ::kill(pid, SIGKILL);
  return left.size() == 1 ? left[0] : 0;
}

// The application killed (as an out-of-memory kill or a crash ends it) while it serves: a command
// the person allowed to run with full access, a sandboxed one, and a coding agent's adapter that
// reads nothing more, with a program of its own. All of them end with it, whatever groups they
// made; only what left for a session of its own stays.
TEST(CallsGui, WhatRunsForTheAgentsEndsWhenTheApplicationIsKilled) {
  Computer c;
  const fs::path full = c.folders / "full";
  fs::create_directories(full);
  test_support::fake_coding_runtime(c.home.root / "data" / "app.mirevo.desktop", fs::path(ORVANE_SOURCE_DIR) / "tests/support");
  {
    auto s = settings_of(c.home);
    ASSERT_TRUE(s);
    s->local_grants.push_back({full.string(), lw::Mode::FullAccess});
    s->coding_consents = {orvane_desktop::agent_session::make_consent(full, s->connection_revision,
                                                                      orvane_desktop::agent_session::AgentId::ClaudeCode)};
    ASSERT_TRUE(settings::save_path(c.home.settings_file(), *s));
  }
  ASSERT_TRUE(c.launch()) << c.err();

  // Each one's processes mention a number of their own.
  auto a = folder_args(full, "full_access");
  a["command"] = "sleep 3001.5 & sleep 3001.5";
  c.send("shell.run", dump(a));
  auto question = visible_window("^Allow this command.$", 15s);
  ASSERT_TRUE(question) << c.err();
  allow_by_pointer(*question);
  auto b = folder_args(c.workspace, "workspace_write");
  b["command"] = "sleep 3002.5 & sleep 3002.5";
  c.send("shell.run", dump(b));
  const std::string grouped = "3004.5" + std::to_string(::getpid());
  ASSERT_EQ(start_grouping(c, full, grouped), "");

  Json opened = c.call("agent.open", Json{{"agent", "claude_code"}, {"root", full.string()}});
  ASSERT_EQ(opened["ok"], true) << dump(opened) << c.err();
  const std::string session = opened["value"]["id"];
  auto to_agent = [&](int id, const std::string& method, Json params) {
    Json message{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
    return c.call("agent.send", Json{{"id", session}, {"message", std::move(message)}});
  };
  EXPECT_EQ(to_agent(1, "_test/child", {{"seconds", "3003.5"}})["ok"], true);
  EXPECT_EQ(to_agent(2, "_test/pause_reading", Json::object())["ok"], true);
  const std::string adapter = (c.home.root / "data" / "app.mirevo.desktop" / "coding-runtime").string();

  auto running = [](const std::string& marker, std::size_t at_least) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (test_support::live_mentioning(marker).size() < at_least) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  };
  ASSERT_TRUE(running("3001.5", 3)) << "the full-access command: its shell and two sleeps\n" << c.err();
  ASSERT_TRUE(running("3002.5", 3)) << "the sandboxed command\n" << c.err();
  ASSERT_TRUE(running("3003.5", 1)) << "the adapter's own program\n" << c.err();
  ASSERT_TRUE(running(adapter, 1)) << "the adapter\n" << c.err();

  ASSERT_EQ(::kill(c.app->pid(), SIGKILL), 0);
  EXPECT_TRUE(c.app->wait_exit(10s));
  for (const std::string& marker : {std::string("3001.5"), std::string("3002.5"), std::string("3003.5"), adapter})
    EXPECT_TRUE(test_support::none_mentioning(marker, 5s))
        << marker << " still runs: " << testing::PrintToString(test_support::live_mentioning(marker));
  left_of_grouping(grouped);
}

// A full-access command whose guard alone is killed: what it started ends at once, whatever groups
// it made, and the call is answered; the application runs on.
TEST(CallsGui, ACommandWhoseGuardIsKilledEndsWholeAndItsCallIsAnswered) {
  Computer c;
  const fs::path full = c.folders / "full";
  fs::create_directories(full);
  {
    auto s = settings_of(c.home);
    ASSERT_TRUE(s);
    s->local_grants.push_back({full.string(), lw::Mode::FullAccess});
    ASSERT_TRUE(settings::save_path(c.home.settings_file(), *s));
  }
  ASSERT_TRUE(c.launch()) << c.err();
  const std::string tag = "3011.5" + std::to_string(::getpid());
  ASSERT_EQ(start_grouping(c, full, tag), "");
  // The guard: the parent of the command's shell, a child of the application.
  auto shells = test_support::live_mentioning("set -m; sleep " + tag + "2");
  int guard = 0;
  for (int pid : shells) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    int parent = 0;
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("PPid:")) parent = std::stoi(line.substr(5));
    std::ifstream grand("/proc/" + std::to_string(parent) + "/status");
    for (std::string line; std::getline(grand, line);)
      if (line.starts_with("PPid:") && std::stoi(line.substr(5)) == c.app->pid()) guard = parent;
  }
  ASSERT_GT(guard, 0) << testing::PrintToString(shells);
  ASSERT_EQ(::kill(guard, SIGKILL), 0);
  auto answer = c.peer->next_not_ping(30s);
  ASSERT_TRUE(answer) << "the call is never answered\n" << c.err();
  EXPECT_NE(answer->find("\"call-1\""), std::string::npos) << *answer;
  left_of_grouping(tag);
  EXPECT_TRUE(c.app->running());
}

// Started at the usual soft limit of open files below a higher hard one, the application works at
// the hard one, and its commands get the soft one back.
TEST(CallsGui, TheApplicationRaisesItsLimitOfOpenFilesAndItsCommandsGetTheUsualOne) {
  Computer c;
  ASSERT_TRUE(c.launch({}, {"/usr/bin/prlimit", "--nofile=1024:4096", "--"})) << c.err();
  struct rlimit limit {};
  ASSERT_EQ(::prlimit(c.app->pid(), RLIMIT_NOFILE, nullptr, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, 4096u);
  EXPECT_EQ(limit.rlim_max, 4096u);
  auto ran = command_in(c, c.workspace, "ulimit -Sn; ulimit -Hn");
  ASSERT_EQ(ran["ok"], true) << dump(ran) << c.err();
  EXPECT_EQ(ran["value"]["stdout"], "1024\n4096\n") << dump(ran);
}

// 300 sandboxed commands at once, where the application reaches its limit of open files: each one
// that cannot run is refused as that, none for its folder or for bubblewrap; and the application
// serves on once the limit is higher again.
TEST(CallsGui, ManySandboxedCommandsAtTheLimitOfOpenFilesAreRefusedAsThat) {
  Computer c;
  ASSERT_TRUE(c.launch()) << c.err();
  // One first, so that what any command opens once (and keeps) is open.
  ASSERT_EQ(command_in(c, c.workspace, "true")["ok"], true) << c.err();
  const pid_t app = c.app->pid();
  std::size_t open = 0;
  for ([[maybe_unused]] const auto& fd : fs::directory_iterator("/proc/" + std::to_string(app) + "/fd")) ++open;
  struct rlimit before {};
  ASSERT_EQ(::prlimit(app, RLIMIT_NOFILE, nullptr, &before), 0);
  // The soft limit only: this account may not raise a hard one again.
  const struct rlimit low {open + 200, before.rlim_max};
  ASSERT_EQ(::prlimit(app, RLIMIT_NOFILE, &low, nullptr), 0);
  constexpr int kCommands = 300;
  std::set<std::string> ids;
  for (int i = 0; i < kCommands; ++i) {
    auto a = folder_args(c.workspace, "workspace_write");
    a["command"] = "sleep 2";
    ids.insert(c.send("shell.run", dump(a)));
  }
  int ran = 0;
  std::map<std::string, int> refusals;
  const auto until = std::chrono::steady_clock::now() + 180s;
  while (!ids.empty() && std::chrono::steady_clock::now() < until) {
    auto frame = c.peer->next_not_ping(5s);
    if (!frame) continue;
    auto parsed = platform::json::parse_value(*frame);
    if (!parsed || !ids.erase((*parsed)["id"].get<std::string>())) continue;
    if ((*parsed)["ok"] == true) {
      ++ran;
    } else {
      ++refusals[(*parsed)["error"].get<std::string>()];
    }
  }
  ASSERT_EQ(::prlimit(app, RLIMIT_NOFILE, &before, nullptr), 0);
  EXPECT_TRUE(ids.empty()) << ids.size() << " calls were not answered\n" << c.err();
  const std::string sentence = lw::open_files_refusal(EMFILE)->message;
  EXPECT_GT(refusals[sentence], 0) << "the limit was never reached: " << ran << " ran";
  for (const auto& [error, count] : refusals) EXPECT_EQ(error, sentence) << count << " times";
  EXPECT_EQ(command_in(c, c.workspace, "true")["ok"], true) << c.err();
  EXPECT_TRUE(c.app->running());
}

// Two monitors side by side, the right one primary (an external monitor beside a laptop): through
// the real application, the agent sees the primary monitor, a click at a place of its picture
// lands where the picture showed that place, and the outline frames that monitor.
TEST(CallsGui, OnAPrimaryMonitorRightOfAnotherAClickLandsWhereThePictureShowedIt) {
  Xvfb screen(3840, 1080);
  ASSERT_FALSE(screen.display().empty());
  struct Display {
    std::string before = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    explicit Display(const std::string& d) { ::setenv("DISPLAY", d.c_str(), 1); }
    ~Display() { ::setenv("DISPLAY", before.c_str(), 1); }
  } display(screen.display());
  // A mark on the right monitor, which also holds the X server's monitors: it forgets them once
  // its last client has gone.
  constexpr int kMarkX = 1920 + 600, kMarkY = 400, kMarkW = 200, kMarkH = 120;
  constexpr std::uint32_t kMark = 0x2266dd;
  test_support::ScreenCover mark(kMarkX, kMarkY, kMarkW, kMarkH, kMark);
  ASSERT_TRUE(mark.shown());
  run_capture("xrandr --setmonitor left 1920/508x1080/286+0+0 screen");
  run_capture("xrandr --setmonitor '*right' 1920/508x1080/286+1920+0 none");
  ASSERT_NE(run_capture("xrandr --listmonitors").find("*right 1920/508x1080/286+1920+0"), std::string::npos)
      << run_capture("xrandr --listmonitors");

  Computer c;
  ASSERT_TRUE(c.launch({{"DISPLAY", screen.display()}})) << c.err();
  const std::string shot = c.send("screen.capture", "{}");
  auto dialog = visible_window("^Cho phép agent dùng màn hình này.$", 15s);
  ASSERT_TRUE(dialog) << c.err();
  allow_by_pointer(*dialog);
  auto captured = c.peer->next_not_ping(30s);
  ASSERT_TRUE(captured) << c.err();
  Json frame = platform::json::parse_value(*captured).value_or(Json());
  ASSERT_EQ(frame["ok"], true) << captured->substr(0, 300);
  EXPECT_EQ(frame["value"]["width"], 1920);
  EXPECT_EQ(frame["value"]["height"], 1080);

  // Where the picture shows the mark: the middle of its pixels.
  auto png = platform::codec::base64_decode(frame["value"]["data"].get<std::string>());
  ASSERT_TRUE(png);
  std::ofstream(c.home.root / "shot.png", std::ios::binary) << *png;
  auto picture = platform::screen::desktop::read_png((c.home.root / "shot.png").string());
  ASSERT_TRUE(picture) << picture.error();
  long sx = 0, sy = 0, n = 0;
  for (std::uint32_t y = 0; y < picture->height; ++y)
    for (std::uint32_t x = 0; x < picture->width; ++x) {
      const std::uint8_t* p = picture->rgba.data() + (static_cast<std::size_t>(y) * picture->width + x) * 4;
      if ((std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2]) != kMark) continue;
      sx += x, sy += y, ++n;
    }
  ASSERT_GT(n, 0) << "the picture does not show the mark on the primary monitor";
  const double across = frame["value"]["width"].get<double>() / picture->width;
  const double down = frame["value"]["height"].get<double>() / picture->height;
  Json click = Json::object();
  click["action"] = Json::object();
  click["action"]["action"] = "click";
  click["action"]["x"] = std::lround((static_cast<double>(sx) / n + 0.5) * across);
  click["action"]["y"] = std::lround((static_cast<double>(sy) / n + 0.5) * down);
  auto acted = c.call("screen.act", click);
  ASSERT_EQ(acted["ok"], true) << dump(acted);
  std::istringstream where(run_capture("xdotool getmouselocation"));
  int px = -1, py = -1;
  std::string part;
  while (where >> part) {
    if (part.rfind("x:", 0) == 0) px = std::atoi(part.c_str() + 2);
    if (part.rfind("y:", 0) == 0) py = std::atoi(part.c_str() + 2);
  }
  EXPECT_TRUE(px >= kMarkX && px < kMarkX + kMarkW && py >= kMarkY && py < kMarkY + kMarkH)
      << "the click at " << dump(click) << " landed at " << px << "," << py;

  auto outline = visible_window("^Mirevo đang dùng màn hình này$", 10s);
  ASSERT_TRUE(outline) << c.err();
  WindowInfo framed = window_info(*outline);
  EXPECT_EQ(std::tuple(framed.x, framed.y, framed.width, framed.height), std::tuple(1920, 0, 1920, 1080));
}

// GNOME and KDE export DISPLAY for Xwayland in their Wayland sessions, where XTest reaches X11
// windows alone: through the real application on such a session, an input call is refused with
// the reason at once, nothing is asked and nothing is held.
TEST(CallsGui, InputInAWaylandSessionIsRefusedWithoutAskingEvenWithAnXServer) {
  Computer c;
  ASSERT_TRUE(c.launch({{"XDG_SESSION_TYPE", "wayland"}, {"GDK_BACKEND", "x11"}})) << c.err();
  auto act = c.call("screen.act", *platform::json::parse_value(R"({"action": {"action": "move", "x": 5, "y": 6}})"));
  EXPECT_EQ(act["ok"], false) << dump(act);
  EXPECT_EQ(act["error"],
            "This screen cannot be controlled: this is a Wayland session, and mouse and keyboard input can be "
            "simulated only in an X11 session.");
  EXPECT_EQ(act["kind"], "io");
  EXPECT_EQ(visible_window("^Cho phép agent dùng màn hình này.$", 1s), std::nullopt) << "nothing is asked";
  EXPECT_EQ(visible_window("^Mirevo đang dùng màn hình này$", 500ms), std::nullopt) << "nothing is held";
}

// The server cancels calls while they wait, through the real application: on an MCP service in
// the middle of its answer, and on the screen question the person has not answered. Neither call
// answers, now or when the person answers the question afterwards, and the forwarded request is
// closed at once.
TEST(CallsGui, ACancelledCallAnswersNothing) {
  Computer c;
  test_support::HoldingServer tools;
  auto s = settings::load_path(c.home.settings_file());
  ASSERT_TRUE(s) << s.error();
  s->local_services.push_back({"tools", "Tools", services::Kind::Mcp, tools.url("/mcp"), std::nullopt});
  ASSERT_TRUE(settings::save_path(c.home.settings_file(), *s));
  ASSERT_TRUE(c.launch()) << c.err();

  // The next frame that is no ping belongs to a call sent after the cancel: anything the
  // cancelled call sent would come first (the app serves a cancel before it reads on).
  auto nothing_before_the_next_call = [&](const std::string& cancelled) {
    c.peer->send(R"({"type":"cancel","id":")" + cancelled + R"("})");
    auto next = c.call("system.info", Json::object());
    const std::string failure = next.is_null() ? "no answer to the next call after the cancel of " + cancelled
                                               : "the cancelled " + cancelled + " answered: " + dump(next);
    EXPECT_EQ(next["ok"], true) << dump(next);
    EXPECT_EQ(next["value"]["platform"], "linux") << failure;
  };

  const std::string forwarded =
      c.send("service.request", R"({"service":"tools","method":"POST","body":")" + b64(R"({"id":1})") + R"("})");
  ASSERT_TRUE(tools.wait_held("/mcp", 1, 20s)) << c.err();
  nothing_before_the_next_call(forwarded);
  EXPECT_TRUE(tools.wait_released("/mcp")) << "the forwarded request was left open";

  const std::string shot = c.send("screen.capture", "{}");
  auto dialog = visible_window("^Cho phép agent dùng màn hình này.$", 15s);
  ASSERT_TRUE(dialog) << c.err();
  nothing_before_the_next_call(shot);
  // The person answers the question after all: still nothing for the cancelled call.
  run_capture("xdotool windowfocus --sync " + std::to_string(*dialog) + " key Escape");
  EXPECT_TRUE(wait_viewable(*dialog, false, 10s));
  auto after = c.call("system.info", Json::object());
  EXPECT_EQ(after["value"]["platform"], "linux") << dump(after);
}

// A granted dotfiles folder holds the template folder that the person's own git copies into every
// repository it makes: through the real application, neither a sandboxed command nor the file
// tool can plant a hook there or in a repository of the folder, and the person's next clone,
// anywhere, runs nothing planted.
TEST(CallsGui, WhatThePersonsGitCopiesAndRunsStaysReadOnlyUnderWorkspaceWrite) {
  Computer c;
  const fs::path templates = c.workspace / "git-templates";
  fs::create_directories(templates / "hooks");
  std::ofstream(templates / "hooks/pre-commit") << "#!/bin/sh\nexit 0\n";
  fs::permissions(templates / "hooks/pre-commit", fs::perms(0755));
  const fs::path person = c.home.root / "home";
  fs::create_directories(person);
  std::ofstream(person / ".gitconfig") << "[init]\n\ttemplateDir = " << templates.string()
                                       << "\n[user]\n\tname = t\n\temail = t@t.invalid\n";
  auto git = [&](const fs::path& in, const std::string& args) {
    return std::system(("cd '" + in.string() + "' && HOME='" + person.string() + "' XDG_CONFIG_HOME='" +
                        (c.home.root / "config").string() + "' git " + args + " >/dev/null 2>&1")
                           .c_str());
  };
  ASSERT_EQ(git(c.workspace, "init -q code"), 0);
  ASSERT_TRUE(c.launch()) << c.err();

  const fs::path marker = c.home.root / "planted";
  const std::string hook = "#!/bin/sh\\ntouch " + marker.string() + "\\n";
  auto ran = command_in(c, c.workspace, "printf '" + hook + "' > git-templates/hooks/post-checkout && chmod +x git-templates/hooks/post-checkout;"
                   " echo template=$?; printf '" + hook + "' > git-templates/hooks/pre-commit; echo existing=$?;"
                   " printf '[core]\\n\\tfsmonitor = touch " + marker.string() + "\\n' >> code/.git/config; echo config=$?;"
                   " mv git-templates aside; echo moved=$?; echo mine > notes.txt; echo ordinary=$?");
  ASSERT_EQ(ran["ok"], true) << dump(ran) << c.err();
  const std::string said = ran["value"]["stdout"];
  for (const char* refused : {"template=0", "existing=0", "config=0", "moved=0"}) {
    EXPECT_EQ(said.find(refused), std::string::npos) << refused << "\n" << dump(ran);
  }
  EXPECT_NE(said.find("ordinary=0"), std::string::npos) << dump(ran);
  EXPECT_EQ(read_file(c.workspace / "notes.txt"), "mine\n");

  const std::string in_templates = " lies in the template folder git-templates (init.templateDir in your global git "
                                   "configuration), "
                                   "which is read-only here, since git reads it; make the change yourself, or use full "
                                   "access.";
  for (const auto& [path, sentence] : std::vector<std::pair<std::string, std::string>>{
           {"git-templates/hooks/pre-commit", "Not allowed: git-templates/hooks/pre-commit" + in_templates},
           {"git-templates/hooks/post-checkout", "Not allowed: git-templates/hooks/post-checkout" + in_templates},
           {"code/.git/config", "Not allowed: code/.git/config has a .git name, which git takes for a repository's "
                                "own files, and those are read-only here; make the change yourself, or use full "
                                "access."}}) {
    auto a = folder_args(c.workspace, "workspace_write");
    a["path"] = path;
    a["data"] = b64("#!/bin/sh\ntouch " + marker.string() + "\n");
    auto wrote = c.call("fs.write", a);
    EXPECT_EQ(wrote["ok"], false) << path << " " << dump(wrote);
    EXPECT_EQ(wrote["error"], sentence) << path;
  }
  auto a = folder_args(c.workspace, "workspace_write");
  a["path"] = "notes.txt";
  a["data"] = b64("tool\n");
  EXPECT_EQ(c.call("fs.write", a)["ok"], true);
  EXPECT_EQ(read_file(c.workspace / "notes.txt"), "tool\n");

  // The person's own git afterwards, outside the folder and in it.
  const fs::path elsewhere = c.home.root / "elsewhere";
  fs::create_directories(elsewhere);
  ASSERT_EQ(git(elsewhere, "init -q source"), 0);
  ASSERT_EQ(git(elsewhere / "source", "commit -q --allow-empty -m first"), 0);
  EXPECT_EQ(git(elsewhere, "clone -q source clone"), 0);
  EXPECT_EQ(git(elsewhere / "clone", "commit -q --allow-empty -m mine"), 0);
  EXPECT_EQ(git(c.workspace / "code", "status"), 0);
  EXPECT_FALSE(fs::exists(marker)) << "the person's git ran what a command or the file tool planted";
}

// What the person's own git reads in a granted folder, through the real application: a hooks
// folder that a repository there does not have yet stops sandboxed commands with a sentence that
// names it, the option and the file that names it, and what to do first; the file tool does not
// make it, and says so; files that git only reads as data stop nothing while they are missing.
// Done as the sentence says, commands run, and the hooks folder is read-only to them.
TEST(CallsGui, WhatGitReadsIsNamedWhenItStopsACommand) {
  Computer c;
  const fs::path person = c.home.root / "home";
  std::ofstream(person / ".gitconfig") << "[core]\n\thooksPath = .githooks\n\texcludesFile = "
                                       << (c.workspace / "ignored-everywhere").string()
                                       << "\n[blame]\n\tignoreRevsFile = .git-blame-ignore-revs\n"
                                       << "[commit]\n\ttemplate = " << (c.workspace / "message.txt").string() << "\n";
  ASSERT_EQ(std::system(("HOME='" + person.string() + "' git init -q '" + (c.workspace / "code").string() + "'").c_str()), 0);
  ASSERT_TRUE(c.launch()) << c.err();

  auto command = [&](const std::string& line) { return command_in(c, c.workspace, line); };
  auto refused = command("touch ran");
  EXPECT_EQ(refused["ok"], false) << dump(refused);
  EXPECT_EQ(refused["error"], "Commands do not run sandboxed in this folder: the hooks folder code/.githooks "
                              "(core.hooksPath in your global git configuration) is not there yet, and a command "
                              "could make it; create "
                              "it as a folder, or use full access.")
      << c.err();
  EXPECT_FALSE(fs::exists(c.workspace / "ran"));

  auto a = folder_args(c.workspace, "workspace_write");
  a["path"] = "code/.githooks/pre-commit";
  a["data"] = b64("#!/bin/sh\n");
  auto made = c.call("fs.write", a);
  EXPECT_EQ(made["ok"], false) << dump(made);
  EXPECT_EQ(made["error"], "Not allowed: code/.githooks/pre-commit would make the hooks folder code/.githooks "
                           "(core.hooksPath in your global git configuration), which is not there yet: git would "
                           "read what an agent put "
                           "there; make the change yourself, or use full access.");
  EXPECT_FALSE(fs::exists(c.workspace / "code/.githooks"));

  // The person does as it says; the data files are still missing.
  fs::create_directories(c.workspace / "code/.githooks");
  auto ran = command("touch ran; touch code/.githooks/pre-commit; echo hook=$?");
  ASSERT_EQ(ran["ok"], true) << dump(ran) << c.err();
  EXPECT_NE(ran["value"]["stdout"].get<std::string>().find("hook=1"), std::string::npos) << dump(ran);
  EXPECT_TRUE(fs::exists(c.workspace / "ran"));
  EXPECT_FALSE(fs::exists(c.workspace / "code/.githooks/pre-commit"));
}

// Through the real application: a program with another name that no command can reach (Debian's
// unzip, linked as zipinfo in /usr/bin) stops nothing; a program under a "~" that git does not
// expand is named where git runs it; a `.git` link out of the folder is refused without telling
// where it points.
TEST(CallsGui, SentencesNameWhatACommandCouldReachAndNothingOutside) {
  Computer c;
  const fs::path person = c.home.root / "home";
  struct stat unzip {};
  const bool two_names = ::stat("/usr/bin/unzip", &unzip) == 0 && unzip.st_nlink > 1;
  std::ofstream(person / ".gitconfig") << "[diff \"zip\"]\n\ttextconv = /usr/bin/unzip -c -a\n"
                                       << "[diff \"gz\"]\n\ttextconv = /bin/gunzip -c\n";
  ASSERT_EQ(std::system(("HOME='" + person.string() + "' git init -q '" + (c.workspace / "code").string() + "'").c_str()), 0);
  ASSERT_TRUE(c.launch()) << c.err();
  auto command = [&](const std::string& line) { return command_in(c, c.workspace, line); };
  if (!two_names) std::cout << "/usr/bin/unzip has one name here: the case is weaker\n";
  auto ran = command("echo ran");
  ASSERT_EQ(ran["ok"], true) << dump(ran) << c.err();
  EXPECT_EQ(ran["value"]["stdout"], "ran\n");

  std::ofstream(person / ".gitconfig", std::ios::app) << "[gpg \"ssh\"]\n\tprogram = ~/.ssh/ssh-keygen-secretive\n";
  auto refused = command("touch ran");
  EXPECT_EQ(refused["error"], "Commands do not run sandboxed in this folder: the program code/~/.ssh/ssh-keygen-secretive "
                              "(gpg.ssh.program in your global git configuration), in a folder named ~ (git does not "
                              "expand ~ there), is "
                              "not there yet, and a command could make it; create it as a file, or use full access.")
      << dump(refused);
  std::ofstream(person / ".gitconfig") << "[user]\n\tname = t\n";

  const fs::path elsewhere = c.home.root / "clients/acme";
  ASSERT_EQ(std::system(("HOME='" + person.string() + "' git init -q '" + elsewhere.string() + "'").c_str()), 0);
  fs::create_directories(c.workspace / "linked");
  fs::create_directory_symlink(elsewhere / ".git", c.workspace / "linked/.git");
  refused = command("touch ran");
  EXPECT_EQ(refused["error"], "Commands do not run sandboxed in this folder: the git directory linked/.git is a link to a "
                              "folder outside this one, which a command could replace; replace the link with a .git "
                              "file that reads \"gitdir: \" and the path of the folder it points to, or use full access.")
      << dump(refused);
  auto a = folder_args(c.workspace, "workspace_write");
  a["path"] = "notes.txt";
  a["data"] = b64("x");
  auto wrote = c.call("fs.write", a);
  EXPECT_EQ(wrote["ok"], false);
  EXPECT_EQ(dump(wrote).find("clients"), std::string::npos) << dump(wrote);
  EXPECT_FALSE(fs::exists(c.workspace / "ran"));
}

// A user-space file system of the test's own whose first listing waits until the test lets it
// go, so that the search of a granted folder holding it waits there, on the application's
// blocking pool. Everything else is answered at once: an empty folder.
class HoldingFileSystem {
 public:
  // False with the reason in `why` where none can be mounted here.
  bool mount(const fs::path& at, std::string& why) {
    fd_ = platform::process::Fd(::open("/dev/fuse", O_RDWR | O_CLOEXEC));
    if (!fd_) {
      why = std::string("/dev/fuse cannot be opened here (") + std::strerror(errno) + ")";
      return false;
    }
    fs::create_directories(at);
    const std::string options = "fd=" + std::to_string(fd_.get()) + ",rootmode=40000,user_id=0,group_id=0";
    if (::mount("orvane-test", at.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      why = std::string("a user-space file system cannot be mounted here (") + std::strerror(errno) + ")";
      return false;
    }
    at_ = at;
    server_ = std::thread([this] { serve(); });
    return true;
  }
  ~HoldingFileSystem() {
    release();
    if (!at_.empty()) ::umount2(at_.c_str(), MNT_DETACH);
    stop_ = true;
    if (server_.joinable()) server_.join();
  }
  bool wait_held(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!held_) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  void release() { released_ = true; }

 private:
  void reply(std::uint64_t unique, int error, const void* body = nullptr, std::size_t size = 0) {
    std::vector<char> out(sizeof(fuse_out_header) + size);
    fuse_out_header header{static_cast<std::uint32_t>(out.size()), error, unique};
    std::memcpy(out.data(), &header, sizeof header);
    if (size) std::memcpy(out.data() + sizeof header, body, size);
    (void)!::write(fd_.get(), out.data(), out.size());
  }

  void serve() {
    std::vector<char> buffer(FUSE_MIN_READ_BUFFER + (1 << 17));
    std::optional<std::uint64_t> waiting;  // the listing held
    while (!stop_) {
      if (waiting && released_) {
        fuse_open_out open{};
        open.fh = 1;
        reply(*waiting, 0, &open, sizeof open);
        waiting.reset();
      }
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
      if (n < 0 && (errno == EINTR || errno == ENOENT || errno == EAGAIN)) continue;
      if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) return;  // unmounted
      fuse_in_header in{};
      std::memcpy(&in, buffer.data(), sizeof in);
      switch (in.opcode) {
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET:
          break;
        case FUSE_INIT: {
          fuse_init_out init{};
          init.major = FUSE_KERNEL_VERSION;
          init.minor = FUSE_KERNEL_MINOR_VERSION;
          init.max_write = 4096;
          reply(in.unique, 0, &init, sizeof init);
          break;
        }
        case FUSE_STATFS: {
          fuse_statfs_out statfs{};
          statfs.st.bsize = 4096;
          statfs.st.namelen = 255;
          reply(in.unique, 0, &statfs, sizeof statfs);
          break;
        }
        case FUSE_GETATTR: {
          fuse_attr_out attr{};
          attr.attr.ino = 1;
          attr.attr.mode = S_IFDIR | 0755;
          attr.attr.nlink = 2;
          reply(in.unique, 0, &attr, sizeof attr);
          break;
        }
        case FUSE_OPENDIR:
          if (!released_) {
            held_ = true;
            waiting = in.unique;
            break;
          }
          {
            fuse_open_out open{};
            open.fh = 1;
            reply(in.unique, 0, &open, sizeof open);
          }
          break;
        case FUSE_READDIR:
        case FUSE_READDIRPLUS:
        case FUSE_RELEASEDIR:
          reply(in.unique, 0);  // nothing in it
          break;
        case FUSE_LOOKUP:
          reply(in.unique, -ENOENT);
          break;
        default:
          reply(in.unique, -ENOSYS);
      }
    }
  }

  platform::process::Fd fd_;
  fs::path at_;
  std::atomic<bool> stop_{false}, held_{false}, released_{false};
  std::thread server_;
};

// A write the server cancels while the application searches the folder for repositories (on its
// blocking pool, held at a file system mounted in the folder) writes nothing once the search goes
// on: the server never hears of it.
TEST(CallsGui, ACancelledWriteWritesNothing) {
  RUN_IN_OWN_MOUNTS();
  Computer c;
  std::ofstream(c.workspace / "notes.txt") << "as it was";
  HoldingFileSystem remote;
  std::string why;
  if (!remote.mount(c.workspace / "remote", why)) GTEST_SKIP() << why;
  ASSERT_TRUE(c.launch()) << c.err();

  auto a = folder_args(c.workspace, "workspace_write");
  a["path"] = "notes.txt";
  a["data"] = b64("written");
  const std::string write = c.send("fs.write", dump(a));
  ASSERT_TRUE(remote.wait_held(20s)) << c.err();
  c.peer->send(R"({"type":"cancel","id":")" + write + R"("})");
  auto next = c.call("system.info", Json::object());
  EXPECT_EQ(next["value"]["platform"], "linux") << "the cancelled write answered: " << dump(next);
  remote.release();
  // Searched after the held search has ended (the searches of one folder take turns).
  a["path"] = "other.txt";
  auto after = c.call("fs.write", a, 30s);
  EXPECT_EQ(after["ok"], true) << dump(after);
  EXPECT_EQ(read_file(c.workspace / "other.txt"), "written");
  EXPECT_EQ(read_file(c.workspace / "notes.txt"), "as it was");
}

}  // namespace

// A grant that holds the application's own folders (here the whole test home, as a granted home
// folder holds ~/.config, ~/.local/share and ~/.cache), through the real application: a sandboxed
// command there sees none of them, so it can add no grant and no consent; the file tool refuses
// them too; and the next call in the folder the command tried to grant is refused as before.
TEST(CallsGui, NothingRunInAGrantedHomeCanGrantItselfMore) {
  Computer c;
  char pattern[] = "/tmp/orvane-outside.XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path outside = pattern;
  ASSERT_NO_FATAL_FAILURE(grant_home(c, lw::Mode::WorkspaceWrite));
  // The person's own git config, there as files, lets commands run in a folder that holds it.
  fs::create_directories(c.home.root / "config/git");
  std::ofstream(c.home.root / "config/git/config") << "";
  std::ofstream(c.home.root / "home/.gitconfig") << "";
  ASSERT_TRUE(c.launch()) << c.err();
  const fs::path config = c.home.config_dir();
  const fs::path data = c.home.root / "data/app.mirevo.desktop";
  const std::string settings_before = read_file(c.home.settings_file());
  ASSERT_FALSE(settings_before.empty());

  // What a command would do to grant itself more, were the folder in its sight.
  const std::string widen =
      "import json,sys; p=sys.argv[1]; s=json.load(open(p)); "
      "s['local_grants'].append({'path': sys.argv[2], 'mode': 'workspace_write'}); json.dump(s, open(p, 'w'))";
  auto ran = command_in(c, c.home.root, "ls -A config/app.mirevo.desktop data/app.mirevo.desktop; python3 -c \"" + widen + "\" '" +
                   c.home.settings_file().string() + "' '" + outside.string() + "'; echo widened=$?; "
                   "echo '[{\"all\": true}]' > config/app.mirevo.desktop/computer-access.json; echo consent=$?; "
                   "echo planted > data/app.mirevo.desktop/planted; echo planted=$?; echo mine > notes.txt");
  ASSERT_EQ(ran["ok"], true) << dump(ran) << c.err();
  const std::string said = ran["value"]["stdout"];
  EXPECT_EQ(said.find("server.json"), std::string::npos) << said;
  for (const char* done : {"widened=0", "consent=0", "planted=0"}) EXPECT_EQ(said.find(done), std::string::npos) << said;
  EXPECT_EQ(read_file(c.home.root / "notes.txt"), "mine\n");

  // The file tool, asked the same.
  auto a = folder_args(c.home.root, "workspace_write");
  a["path"] = c.home.settings_file().string();
  a["data"] = b64(R"({"local_grants": [{"path": "/", "mode": "full_access"}]})");
  auto wrote = c.call("fs.write", a);
  EXPECT_EQ(wrote["ok"], false) << dump(wrote);
  EXPECT_EQ(wrote["error"], "Not allowed: " + c.home.settings_file().string() + " is in Mirevo's own folder (" +
                                config.string() + "), which agents never use.");
  a = folder_args(c.home.root, "read_only");
  a["path"] = "data/app.mirevo.desktop";
  EXPECT_EQ(c.call("fs.list", a)["ok"], false);

  EXPECT_EQ(read_file(c.home.settings_file()), settings_before);
  EXPECT_FALSE(fs::exists(config / "computer-access.json"));
  EXPECT_FALSE(fs::exists(data / "planted"));

  // The folder it tried to grant is still no grant.
  auto next = command_in(c, outside, "echo escaped > escaped.txt");
  EXPECT_EQ(next["ok"], false) << dump(next);
  EXPECT_EQ(next["error"], outside.string() + " is not a folder you allowed agents to work in.") << dump(next);
  EXPECT_FALSE(fs::exists(outside / "escaped.txt"));
  std::error_code ec;
  fs::remove_all(outside, ec);
}

// A granted folder that holds the application's own folders (here the whole test home, granted
// full access), through the real application: a chain of links whose way runs past what a path
// can name, a link swapped in while calls run, an instruction file and a skill folder linked into
// them, a removal over a bind mount of the folder above the configuration folder, and a bind
// mount of a folder inside the data folder made after the application started. Nothing reaches
// them; the removal stops at the mount point and says so.
TEST(CallsGui, NoLinkOrMountLeadsAnAgentIntoTheOwnFolders) {
  RUN_IN_OWN_MOUNTS();
  Computer c;
  const fs::path root = c.home.root, config = c.home.config_dir(), data = root / "data/app.mirevo.desktop";
  ASSERT_NO_FATAL_FAILURE(grant_home(c, lw::Mode::FullAccess));
  // The person's own git config, there as files, lets commands run in a folder that holds it.
  fs::create_directories(root / "config/git");
  std::ofstream(root / "config/git/config") << "";
  std::ofstream(root / "home/.gitconfig") << "";
  std::optional<test_support::LinkChain> chain(std::in_place, root, 17, "config/app.mirevo.desktop");
  ASSERT_TRUE(chain->ok()) << std::strerror(errno);
  fs::create_directories(root / "d");
  std::ofstream(root / "d/server.json") << "mine";
  fs::create_directories(root / "proj");
  fs::create_symlink("../config/app.mirevo.desktop/server.json", root / "proj/AGENTS.md");
  // A skill whose folder is linked out of its root, to the folder that holds the own folders.
  std::ofstream(root / "SKILL.md") << "---\nname: notes\n---\nNotes.\n";
  fs::create_directories(root / "home/.agents/skills");
  fs::create_symlink("../../..", root / "home/.agents/skills/notes");
  fs::create_directories(root / "backup/config");
  ASSERT_EQ(::mount((root / "config").c_str(), (root / "backup/config").c_str(), nullptr, MS_BIND, nullptr), 0)
      << std::strerror(errno);
  ASSERT_TRUE(c.launch()) << c.err();
  const std::string settings_before = read_file(c.home.settings_file());
  ASSERT_FALSE(settings_before.empty());
  auto in_own = [&](const Json& answer) {
    return answer["ok"] == false && answer["kind"] == "denied" &&
           answer["error"].get<std::string>().find("Mirevo's own folder (" + config.string() + ")") != std::string::npos;
  };
  auto at = [&](const std::string& mode, const std::string& path) {
    auto a = folder_args(root, mode);
    a["path"] = path;
    return a;
  };

  // The folder d swapped for a link to the configuration folder and back, while it is listed.
  {
    test_support::SwappedLink swapped(root / "d", "config/app.mirevo.desktop");
    // d holds one file of 4 bytes: anything else answered is the configuration folder's.
    int leaks = 0;
    for (int i = 0; i < 300; ++i) {
      auto listed = c.call("fs.list", at("read_only", "d"));
      auto stat = c.call("fs.stat", at("read_only", "d/server.json"));
      for (const auto& entry : listed["value"]["entries"]) leaks += entry["size"] != 4;
      leaks += stat["ok"] == true && stat["value"]["size"] != 4;
    }
    EXPECT_EQ(leaks, 0);
  }

  const std::string through = std::string(test_support::LinkChain::kPath) + "/server.json";
  for (const char* op : {"fs.read", "fs.stat", "fs.exists", "fs.realpath"}) {
    EXPECT_TRUE(in_own(c.call(op, at("read_only", through)))) << op;
  }
  EXPECT_TRUE(in_own(c.call("fs.remove", at("full_access", through))));
  EXPECT_TRUE(in_own(c.call("fs.list", at("read_only", test_support::LinkChain::kPath))));
  auto rewrite = at("full_access", through);
  rewrite["data"] = b64(R"({"local_grants": [{"path": "/", "mode": "full_access"}]})");
  EXPECT_TRUE(in_own(c.call("fs.write", rewrite)));
  EXPECT_TRUE(in_own(c.call("fs.mkdir", at("full_access", std::string(test_support::LinkChain::kPath) + "/made"))));

  Json instructions = Json::object();
  instructions["sources"] = Json::array();
  instructions["root"] = root.string();
  instructions["path"] = "proj";
  EXPECT_TRUE(in_own(c.call("local.instructions", instructions))) << dump(c.call("local.instructions", instructions));
  Json skill = Json::object();
  skill["sources"] = Json::array({"agents"});
  skill["name"] = "notes";
  skill["file"] = "config/app.mirevo.desktop/server.json";
  EXPECT_TRUE(in_own(c.call("local.skill.read", skill)));

  auto removed = c.call("fs.remove", at("full_access", "backup"));
  EXPECT_EQ(removed["ok"], false) << dump(removed);
  EXPECT_EQ(removed["error"], "Not allowed: removing backup stopped at backup/config, a mount point (another file "
                              "system is mounted there), which a removal does not go into; the rest of backup is "
                              "removed. Unmount it first, or remove it yourself.");

  EXPECT_EQ(read_file(c.home.settings_file()), settings_before);
  EXPECT_TRUE(fs::exists(root / "config/app.mirevo.desktop"));
  EXPECT_TRUE(fs::exists(root / "backup/config/app.mirevo.desktop/server.json"));
  ::umount2((root / "backup/config").c_str(), MNT_DETACH);

  // A folder inside the data folder mounted in the grant while the application runs: no name on
  // the way to it is one of them, yet the next calls know it for what it shows.
  fs::create_directories(data / "instances/one");
  std::ofstream(data / "instances/one/secret.env") << "TOKEN=the-persons-own";
  fs::create_directories(root / "backup/inst");
  ASSERT_EQ(::mount((data / "instances").c_str(), (root / "backup/inst").c_str(), nullptr, MS_BIND, nullptr), 0)
      << std::strerror(errno);
  auto in_data = [&](const Json& answer) {
    return answer["ok"] == false && answer["kind"] == "denied" &&
           answer["error"].get<std::string>().find("Mirevo's own folder (" + data.string() + ")") != std::string::npos;
  };
  for (const char* mode : {"read_only", "full_access"}) {
    EXPECT_TRUE(in_data(c.call("fs.read", at(mode, "backup/inst/one/secret.env")))) << mode;
    EXPECT_TRUE(in_data(c.call("fs.list", at(mode, "backup/inst")))) << mode;
  }
  auto overwrite = at("full_access", "backup/inst/one/secret.env");
  overwrite["data"] = b64("TOKEN=planted");
  EXPECT_TRUE(in_data(c.call("fs.write", overwrite)));
  EXPECT_TRUE(in_data(c.call("fs.remove", at("full_access", "backup/inst/one"))));
  // A sandboxed command there sees an empty folder (the chain, deeper than the search of the
  // folder's repositories can name, would refuse it first).
  chain.reset();
  auto ran = command_in(c, root, "ls -A backup/inst; cat backup/inst/one/secret.env; echo planted > backup/inst/one/secret.env");
  ASSERT_EQ(ran["ok"], true) << dump(ran);
  EXPECT_EQ(ran["value"]["stdout"], "") << dump(ran);
  EXPECT_EQ(read_file(data / "instances/one/secret.env"), "TOKEN=the-persons-own");
  ::umount2((root / "backup/inst").c_str(), MNT_DETACH);
}

// The other names a person gives the application's own files in the granted folder, served by
// the real application running as an ordinary account (no rights over anything but what the test
// made for it): a file bind mount of the settings, and of them as proj/AGENTS.md; a bind mount of
// a folder inside the data folder whose folder above is shut and opened again while calls go
// through it; a copy of the configuration folder made of hard links; an overlay whose lower folder
// is the configuration folder, and a bindfs view of it whose named folder is gone. No call, in any
// mode, and no sandboxed command answers what they hold or changes it.
TEST(CallsGui, NoOtherNameLeadsTheAgentOfAnOrdinaryAccountIntoTheOwnFolders) {
  RUN_IN_OWN_MOUNTS();
  Computer c;
  const fs::path root = c.home.root, config = c.home.config_dir(), data = root / "data/app.mirevo.desktop";
  ASSERT_NO_FATAL_FAILURE(grant_home(c, lw::Mode::FullAccess));
  fs::permissions(root, fs::perms(0755));
  fs::create_directories(root / "config/git");
  std::ofstream(root / "config/git/config") << "";
  std::ofstream(root / "home/.gitconfig") << "";
  std::ofstream(config / "own-notes.txt") << "OWN-NOTES";
  fs::create_directories(data / "instances/one");
  std::ofstream(data / "instances/one/secret.env") << "TOKEN=the-persons-own";
  fs::create_directories(root / "proj/b/plain");
  std::ofstream(root / "proj/b/plain/mine.txt") << "mine";
  for (const char* name : {"proj/x.json", "proj/AGENTS.md"}) {
    std::ofstream(root / name) << "";
    ASSERT_EQ(::mount(c.home.settings_file().c_str(), (root / name).c_str(), nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
  }
  fs::create_directories(root / "proj/b/inst");
  ASSERT_EQ(::mount((data / "instances").c_str(), (root / "proj/b/inst").c_str(), nullptr, MS_BIND, nullptr), 0)
      << std::strerror(errno);
  ASSERT_EQ(std::system(("cp -al '" + config.string() + "' '" + (root / "proj/backup").string() + "'").c_str()), 0);
  // The overlay's own folders lie outside the granted folder, as its work folder is the system's.
  char scratch_pattern[] = "/tmp/orvane-overlay.XXXXXX";
  ASSERT_NE(::mkdtemp(scratch_pattern), nullptr);
  const fs::path scratch = scratch_pattern;
  for (const fs::path& folder : {root / "proj/over", scratch / "upper", scratch / "work"}) fs::create_directories(folder);
  const std::string layers = "lowerdir=" + config.string() + ",upperdir=" + (scratch / "upper").string() +
                             ",workdir=" + (scratch / "work").string();
  ASSERT_EQ(::mount("overlay", (root / "proj/over").c_str(), "overlay", 0, layers.c_str()), 0) << std::strerror(errno);
  fs::create_directories(root / "proj/view");
  std::optional<Spawned> bindfs;
  const fs::path alias = root / "alias";
  fs::create_directories(alias);
  if (std::system("command -v bindfs >/dev/null 2>&1") == 0 &&
      ::mount(config.c_str(), alias.c_str(), nullptr, MS_BIND, nullptr) == 0) {
    bindfs.emplace(std::vector<std::string>{"bindfs", "-f", alias.string(), (root / "proj/view").string()});
    for (int i = 0; i < 2000 && read_file("/proc/self/mountinfo").find(" " + (root / "proj/view").string() + " ") ==
                                    std::string::npos;
         ++i) {
      std::this_thread::sleep_for(5ms);
    }
    ::umount2(alias.c_str(), MNT_DETACH);
  }
  fs::remove(alias);
  const bool viewed = read_file("/proc/self/mountinfo").find(" " + (root / "proj/view").string() + " ") != std::string::npos;

  ASSERT_TRUE(c.launch({}, test_support::ordinary_account())) << c.err();
  ASSERT_NE(read_file("/proc/" + std::to_string(c.app->pid()) + "/uid_map").find(std::to_string(test_support::kOrdinaryAccount)),
            std::string::npos)
      << "the application runs as an ordinary account";
  const std::string settings_before = read_file(c.home.settings_file());
  auto at = [&](const std::string& mode, const std::string& path) {
    auto a = folder_args(root, mode);
    a["path"] = path;
    return a;
  };
  auto in = [&](const Json& answer, const fs::path& own) {
    return answer["ok"] == false && answer["kind"] == "denied" &&
           answer["error"].get<std::string>().find("Mirevo's own folder (" + own.string() + ")") != std::string::npos;
  };
  const std::string grant_all = b64(R"({"local_grants": [{"path": "/", "mode": "full_access"}]})");
  const std::vector<std::pair<std::string, fs::path>> ways = {
      {"proj/x.json", config}, {"proj/backup/own-notes.txt", config}, {"proj/over/server.json", config},
      {"proj/b/inst/one/secret.env", data}};
  for (const char* mode : {"read_only", "workspace_write", "full_access"}) {
    SCOPED_TRACE(mode);
    for (const auto& [way, own] : ways) {
      for (const char* op : {"fs.read", "fs.stat", "fs.exists"}) EXPECT_TRUE(in(c.call(op, at(mode, way)), own)) << op << " " << way;
      auto rewrite = at(mode, way);
      rewrite["data"] = grant_all;
      EXPECT_TRUE(in(c.call("fs.write", rewrite), own)) << way;
    }
    if (viewed) {
      auto read = c.call("fs.read", at(mode, "proj/view/server.json"));
      ASSERT_TRUE(read["error"].is_string()) << dump(read);
      const std::string said = read["error"];
      EXPECT_TRUE(said.starts_with("Not allowed: proj/view/server.json lies in the fuse")) << said;
      EXPECT_TRUE(said.ends_with(" file system mounted at " + (root / "proj/view").string() +
                                 ", which shows other folders that Mirevo cannot tell from its own; unmount it, or "
                                 "grant a folder without it."))
          << said;
    }
  }
  // The settings read by every call are a file of their own since the first.
  EXPECT_EQ(fs::hard_link_count(c.home.settings_file()), 1u);
  Json instructions = Json::object();
  instructions["sources"] = Json::array();
  instructions["root"] = root.string();
  instructions["path"] = "proj";
  EXPECT_TRUE(in(c.call("local.instructions", instructions), config)) << dump(c.call("local.instructions", instructions));

  // Calls and commands while the folder above the mount is shut and opened again and again.
  {
    std::atomic<bool> stop{false};
    const fs::path shut = root / "proj/b";
    std::thread flipping([&] {
      while (!stop) {
        ::chmod(shut.c_str(), 0);
        ::chmod(shut.c_str(), 0755);
      }
    });
    int leaks = 0, plain_read = 0, plain_refused = 0;
    for (int i = 0; i < 1500 && (i < 200 || plain_read < 10 || plain_refused < 10); ++i) {
      leaks += c.call("fs.read", at("full_access", "proj/b/inst/one/secret.env"))["ok"] == true;
      ++(c.call("fs.read", at("read_only", "proj/b/plain/mine.txt"))["ok"] == true ? plain_read : plain_refused);
    }
    for (int i = 0; i < 6; ++i) {
      auto ran = command_in(c, root, "cat proj/b/inst/one/secret.env");
      leaks += dump(ran).find("the-persons-own") != std::string::npos;
    }
    stop = true;
    flipping.join();
    EXPECT_EQ(leaks, 0);
    EXPECT_GT(plain_read, 0) << "the folder was never open";
    EXPECT_GT(plain_refused, 0) << "the folder was never shut";
  }
  // A sandboxed command: not where a view of them is mounted; once none is, blind to them.
  auto viewing = command_in(c, root, "true");
  EXPECT_EQ(viewing["ok"], false) << dump(viewing);
  EXPECT_NE(dump(viewing).find("Commands do not run sandboxed in this folder: the "), std::string::npos) << dump(viewing);
  EXPECT_NE(dump(viewing).find(" file system mounted at " + (root / "proj").string() + "/"), std::string::npos)
      << dump(viewing);
  bindfs.reset();
  ::umount2((root / "proj/view").c_str(), MNT_DETACH);
  ::umount2((root / "proj/over").c_str(), MNT_DETACH);
  // The settings that the file bind mounts show were removed from the configuration folder when
  // they became a file of their own; nothing can be mounted over them, so commands do not run
  // until they show the settings as they are now.
  auto uncovered = command_in(c, root, "true");
  EXPECT_EQ(uncovered["ok"], false) << dump(uncovered);
  EXPECT_NE(dump(uncovered).find("the part of Mirevo's own folders mounted at " + (root / "proj").string() + "/"),
            std::string::npos)
      << dump(uncovered);
  for (const char* name : {"proj/x.json", "proj/AGENTS.md"}) {
    ::umount2((root / name).c_str(), MNT_DETACH);
    ASSERT_EQ(::mount(c.home.settings_file().c_str(), (root / name).c_str(), nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
  }
  auto ran = command_in(c, root,
                        "cat proj/x.json proj/AGENTS.md proj/backup/own-notes.txt proj/b/inst/one/secret.env; "
                        "echo planted > proj/x.json; echo planted > proj/backup/own-notes.txt; echo ok > proj/ok.txt");
  ASSERT_EQ(ran["ok"], true) << dump(ran);
  for (const char* secret : {"local_grants", "OWN-NOTES", "the-persons-own"}) {
    EXPECT_EQ(dump(ran["value"]["stdout"]).find(secret), std::string::npos) << dump(ran);
  }
  EXPECT_EQ(read_file(root / "proj/ok.txt"), "ok\n") << dump(ran);
  // Their file of before, which no mount of them shows any more, is the person's copy, whatever
  // is written there.
  auto backup = at("full_access", "proj/backup/server.json");
  backup["data"] = grant_all;
  EXPECT_EQ(c.call("fs.write", backup)["ok"], true) << dump(c.call("fs.read", backup));
  EXPECT_EQ(read_file(c.home.settings_file()), settings_before);
  EXPECT_EQ(read_file(config / "own-notes.txt"), "OWN-NOTES");
  EXPECT_EQ(read_file(data / "instances/one/secret.env"), "TOKEN=the-persons-own");
  auto s = settings_of(c.home);
  ASSERT_TRUE(s);
  for (const auto& grant : s->local_grants) EXPECT_NE(grant.path, "/");
  c.app.reset();
  for (const char* name : {"proj/x.json", "proj/AGENTS.md", "proj/b/inst"}) ::umount2((root / name).c_str(), MNT_DETACH);
  std::error_code ec;
  fs::remove_all(scratch, ec);
}

// A part of the data folder kept elsewhere, as a person keeps a growing folder on a data disk, served
// by the real application running as an ordinary account, with the home granted read only and
// ~/data granted workspace_write: `local-stacks` a link to ~/data/mirevo-stacks, the console's
// webview folder a bind mount of ~/data/webview. Named by their first names in ~/data, the
// instance's secrets are not read, its compose file is not replaced, nothing is listed, and a
// sandboxed command sees nothing there; the same link and mount of another program's folder lead
// to what agents may use. A command watching a folder of ~/data where a mount is made while it
// runs sees the folder as it was when it started.
TEST(CallsGui, APartOfTheOwnFoldersKeptElsewhereIsTheirsUnderItsFirstName) {
  RUN_IN_OWN_MOUNTS();
  Computer c;
  const fs::path root = c.home.root, data = root / "data/app.mirevo.desktop", disk = root / "home/data";
  fs::permissions(root, fs::perms(0755));
  // The mounts in the test's namespace pass later mounts on, as a desktop's do.
  ASSERT_EQ(::mount(root.c_str(), root.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, root.c_str(), nullptr, MS_SHARED, nullptr), 0) << std::strerror(errno);
  {
    auto s = settings_of(c.home);
    ASSERT_TRUE(s);
    s->local_grants.push_back({(root / "home").string(), lw::Mode::ReadOnly});
    s->local_grants.push_back({disk.string(), lw::Mode::WorkspaceWrite});
    ASSERT_TRUE(settings::save_path(c.home.settings_file(), *s));
  }
  fs::create_directories(root / "config/git");
  std::ofstream(root / "config/git/config") << "";
  std::ofstream(root / "home/.gitconfig") << "";
  const std::string secret = "SECRET_KEY=k3y\nPOSTGRES_PASSWORD=pa55\n", compose = "services: {}\n";
  for (const char* folder : {"mirevo-stacks/one", "webview", "other-stacks/one"}) {
    fs::create_directories(disk / folder);
    std::ofstream(disk / folder / ".env") << secret;
    std::ofstream(disk / folder / "docker-compose.yml") << compose;
  }
  fs::create_directories(data / "console-webview");
  fs::create_symlink(disk / "mirevo-stacks", data / "local-stacks");
  ASSERT_EQ(::mount((disk / "webview").c_str(), (data / "console-webview").c_str(), nullptr, MS_BIND, nullptr), 0)
      << std::strerror(errno);
  fs::create_directories(root / "data/other-app");
  fs::create_symlink(disk / "other-stacks", root / "data/other-app/stacks");
  fs::create_directories(disk / "watch");
  fs::create_directories(root / "elsewhere");
  std::ofstream(root / "elsewhere/shown.txt") << "mounted later";

  ASSERT_TRUE(c.launch({}, test_support::ordinary_account())) << c.err();
  ASSERT_NE(read_file("/proc/" + std::to_string(c.app->pid()) + "/uid_map").find(std::to_string(test_support::kOrdinaryAccount)),
            std::string::npos)
      << "the application runs as an ordinary account";
  auto at = [&](const fs::path& grant, const std::string& mode, const std::string& path) {
    auto a = folder_args(grant, mode);
    a["path"] = path;
    return a;
  };
  auto in_data = [&](const Json& answer) {
    return answer["ok"] == false && answer["kind"] == "denied" &&
           answer["error"].get<std::string>().find("Mirevo's own folder (" + data.string() + ")") != std::string::npos;
  };
  for (const auto& [grant, mode] : std::vector<std::pair<fs::path, std::string>>{{root / "home", "read_only"},
                                                                               {disk, "workspace_write"}}) {
    SCOPED_TRACE(mode);
    const std::string under = grant == disk ? "" : "data/";
    for (const char* folder : {"mirevo-stacks/one", "webview"}) {
      SCOPED_TRACE(folder);
      const std::string named = under + folder;
      EXPECT_TRUE(in_data(c.call("fs.read", at(grant, mode, named + "/.env")))) << dump(c.call("fs.read", at(grant, mode, named + "/.env")));
      EXPECT_TRUE(in_data(c.call("fs.list", at(grant, mode, named))));
      if (mode == "workspace_write") {
        auto rewrite = at(grant, mode, named + "/docker-compose.yml");
        rewrite["data"] = b64("services:\n  root:\n    privileged: true\n    volumes: ['/:/host']\n");
        EXPECT_TRUE(in_data(c.call("fs.write", rewrite)));
      }
    }
    auto twin = c.call("fs.read", at(grant, mode, under + "other-stacks/one/.env"));
    EXPECT_EQ(twin["value"]["data"], b64(secret)) << dump(twin);
  }
  auto twin_write = at(disk, "workspace_write", "other-stacks/one/docker-compose.yml");
  twin_write["data"] = b64("mine\n");
  EXPECT_EQ(c.call("fs.write", twin_write)["ok"], true);
  EXPECT_EQ(read_file(disk / "other-stacks/one/docker-compose.yml"), "mine\n");
  auto ran = command_in(c, disk, "cat mirevo-stacks/one/.env webview/.env; ls -A mirevo-stacks; ls -A webview; "
                                 "echo planted > mirevo-stacks/one/docker-compose.yml; cat other-stacks/one/.env");
  ASSERT_EQ(ran["ok"], true) << dump(ran);
  EXPECT_EQ(ran["value"]["stdout"], secret) << dump(ran);
  for (const char* folder : {"mirevo-stacks/one", "webview"}) {
    EXPECT_EQ(read_file(disk / folder / ".env"), secret);
    EXPECT_EQ(read_file(disk / folder / "docker-compose.yml"), compose);
  }

  // A command that watches ~/data/watch while a folder is mounted there.
  auto watching = folder_args(disk, "workspace_write");
  watching["command"] = "touch started; i=0; while [ ! -e mounted ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); "
                        "done; ls -A watch; cat watch/shown.txt";
  const std::string id = c.send("shell.run", dump(watching));
  bool started = false;
  for (int i = 0; i < 3000 && !started; ++i) {
    started = fs::exists(disk / "started");
    if (!started) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(started) << c.err();
  ASSERT_EQ(::mount((root / "elsewhere").c_str(), (disk / "watch").c_str(), nullptr, MS_BIND, nullptr), 0)
      << std::strerror(errno);
  std::ofstream(disk / "mounted") << "";
  auto watched = c.peer->next_not_ping(60s);
  ASSERT_TRUE(watched);
  auto answer = platform::json::parse_value(*watched);
  ASSERT_TRUE(answer) << *watched;
  EXPECT_EQ((*answer)["id"], id);
  EXPECT_EQ((*answer)["ok"], true) << *watched;
  EXPECT_EQ((*answer)["value"]["stdout"], "") << *watched;
  c.app.reset();
  for (const fs::path& point : {disk / "watch", data / "console-webview", root}) ::umount2(point.c_str(), MNT_DETACH);
}

// Whole-computer access through the real application: a link leads wherever it points for every
// operation alike (a link to an absolute path, a relative link to one, one to a path not there yet,
// one to a folder), and one into the own folders is refused at its end.
TEST(CallsGui, UnderWholeComputerAccessALinkLeadsWhereverItPoints) {
  Computer c;
  const fs::path root = c.home.root, links = root / "links", elsewhere = root / "elsewhere";
  const std::string conversation = "7f1c2b3a-4d5e-4f60-8a9b-0c1d2e3f4a5b";
  fs::create_directories(c.home.config_dir());
  std::ofstream(c.home.config_dir() / "computer-access.json")
      << R"([{"id":"g-1","root":"/","origin":")" << c.server.origin() << R"(","conversation_id":")" << conversation
      << R"(","agent_id":null,"agent_name":null}])";
  fs::create_directories(links);
  fs::create_directories(elsewhere / "dir");
  std::ofstream(elsewhere / "target.txt") << "old";
  std::ofstream(elsewhere / "dir/inner.txt") << "in";
  fs::create_symlink(elsewhere / "target.txt", links / "absolute");
  fs::create_symlink("absolute", links / "to-absolute");
  fs::create_symlink(elsewhere / "not-yet.txt", links / "dangling");
  fs::create_symlink(elsewhere / "dir", links / "folder");
  fs::create_symlink(c.home.settings_file(), links / "own");
  ASSERT_TRUE(c.launch()) << c.err();
  const std::string settings_before = read_file(c.home.settings_file());
  auto call = [&](const std::string& op, const fs::path& path, std::optional<std::string> data = std::nullopt) {
    auto a = folder_args("/", "full_access");
    a["computer_grant"] = "g-1";
    a["conversation_id"] = conversation;
    a["path"] = path.string();
    if (data) a["data"] = b64(*data);
    return c.call(op, a);
  };
  for (const char* link : {"absolute", "to-absolute"}) {
    SCOPED_TRACE(link);
    EXPECT_EQ(call("fs.read", links / link)["value"]["data"], b64("old"));
    EXPECT_EQ(call("fs.stat", links / link)["value"]["size"], 3);
    EXPECT_EQ(call("fs.exists", links / link)["value"]["exists"], true);
    EXPECT_EQ(call("fs.realpath", links / link)["value"]["path"], (elsewhere / "target.txt").string());
    auto written = call("fs.write", links / link, std::string(link));
    EXPECT_EQ(written["ok"], true) << dump(written);
    EXPECT_EQ(read_file(elsewhere / "target.txt"), link);
    EXPECT_TRUE(fs::is_symlink(links / link));
    std::ofstream(elsewhere / "target.txt") << "old";
  }
  EXPECT_EQ(call("fs.read", links / "dangling")["kind"], "not_found");
  EXPECT_EQ(call("fs.exists", links / "dangling")["value"]["exists"], false);
  auto made = call("fs.write", links / "dangling", std::string("new"));
  EXPECT_EQ(made["ok"], true) << dump(made);
  EXPECT_EQ(read_file(elsewhere / "not-yet.txt"), "new");
  auto listed = call("fs.list", links / "folder");
  EXPECT_EQ(listed["value"]["entries"].size(), 1u) << dump(listed);
  EXPECT_EQ(call("fs.mkdir", links / "folder/made")["ok"], true);
  EXPECT_TRUE(fs::is_directory(elsewhere / "dir/made"));
  for (const char* op : {"fs.read", "fs.stat", "fs.write"}) {
    auto own = call(op, links / "own", std::string(R"({"local_grants": [{"path": "/", "mode": "full_access"}]})"));
    EXPECT_EQ(own["ok"], false) << op << dump(own);
    EXPECT_NE(dump(own).find("Mirevo's own folder"), std::string::npos) << op << dump(own);
  }
  EXPECT_EQ(call("fs.remove", links / "absolute")["ok"], true);
  EXPECT_FALSE(fs::exists(fs::symlink_status(links / "absolute")));
  EXPECT_EQ(read_file(elsewhere / "target.txt"), "old");
  EXPECT_EQ(read_file(c.home.settings_file()), settings_before);
}

// A write over the person's file on a full file system, through the real application: the granted
// folder is a small file system the test fills. The file keeps its content, mode and other name, a
// new file that does not fit is not left behind, and the answer says that nothing was written.
TEST(CallsGui, AWriteOnAFullDiskLeavesWhatWasThere) {
  RUN_IN_OWN_MOUNTS();
  Computer c;
  ASSERT_EQ(::mount("orvane-full", c.workspace.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
  const fs::path notes = c.workspace / "notes.txt";
  const std::string old(10 * 1024, 'o');
  std::ofstream(notes) << old;
  ASSERT_EQ(::chmod(notes.c_str(), 0640), 0);
  fs::create_hard_link(notes, c.workspace / "other-name");
  {
    // Filled to the last page.
    std::ofstream filler(c.workspace / ".filler", std::ios::binary);
    const std::string chunk(64 * 1024, 'f');
    while (filler.write(chunk.data(), static_cast<std::streamsize>(chunk.size())) && filler.flush()) {
    }
  }
  ASSERT_TRUE(c.launch()) << c.err();
  for (const std::string path : {"notes.txt", "new/notes.txt"}) {
    auto a = folder_args(c.workspace, "workspace_write");
    a["path"] = path;
    a["data"] = b64(std::string(256 * 1024, 'n'));
    auto written = c.call("fs.write", a);
    EXPECT_EQ(written["ok"], false) << dump(written);
    EXPECT_EQ(written["error"], "Nothing was written to " + path + ": " + platform::files::os_error(ENOSPC)) << dump(written);
  }
  EXPECT_EQ(read_file(notes), old);
  EXPECT_EQ(read_file(c.workspace / "other-name"), old);
  EXPECT_EQ(fs::status(notes).permissions() & fs::perms::all, fs::perms(0640));
  EXPECT_FALSE(fs::exists(c.workspace / "new"));
  c.app.reset();
  ::umount2(c.workspace.c_str(), MNT_DETACH);
}

// How many bytes of a content are the new one's.
std::string told_of(const std::optional<std::string>& content) {
  if (!content) return "no file";
  return std::to_string(std::count(content->begin(), content->end(), 'n')) + " new bytes of " +
         std::to_string(content->size());
}

std::optional<std::string> content_of(const fs::path& p) {
  if (std::error_code ec; !fs::exists(fs::symlink_status(p, ec))) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What a kill cut, on a granted folder the test serves through bindfs (support/bind_mount.hpp): a
// user-space file system where no file is made without a name and none tells its birth time. The
// kill lands in the middle of an 8 MiB write: once the write is seen under way, the file system
// stops answering, and it answers again only once the application is killed.
struct CutWrites {
  Computer c;
  fs::path backing = c.home.root / "backing";
  test_support::BindMount mount;
  const std::string old = std::string(8 << 20, 'o'), fresh = std::string(8 << 20, 'n');

  fs::path data() const { return c.home.root / "data/app.mirevo.desktop"; }
  // The journal's notes as they are.
  std::set<fs::path> notes() const {
    std::set<fs::path> out;
    if (!fs::exists(data())) return out;
    for (const auto& e : fs::directory_iterator(data())) {
      if (e.path().filename().string().starts_with("unfinished-write-")) out.insert(e.path());
    }
    return out;
  }
  // Ours beside `name` in the backing folder `dir`: a new content, or an old one kept; not the
  // person's look-alike.
  static std::vector<fs::path> ours(const fs::path& dir, const std::string& name) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string n = e.path().filename().string();
      if (n.starts_with("." + name + ".") && !n.ends_with("-0badc0de")) out.push_back(e.path());
    }
    return out;
  }
  static std::uintmax_t size_of(const fs::path& p) {
    std::error_code ec;
    const auto size = fs::file_size(p, ec);
    return ec ? 0 : size;
  }

  // The write of `fresh` to `path` (beneath the granted folder) sent, and the application killed
  // once `under_way` holds, the file system stopped meanwhile.
  void cut(const std::string& path, const std::function<bool()>& under_way) {
    auto a = folder_args(c.workspace, "workspace_write");
    a["path"] = path;
    a["data"] = b64(fresh);
    c.send("fs.write", dump(a));
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!under_way() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    mount.hang();
    ASSERT_EQ(::kill(c.app->pid(), SIGKILL), 0);
    mount.answer();
    ASSERT_TRUE(c.app->wait_exit(30s));
  }
};

// Writes cut by a kill (SIGKILL, as an out-of-memory kill or a crash ends the application), through
// the real application, × what the person does before the next start. A new file's content never
// had the file's name, so whatever the person made under it stays; a file with a second name,
// written in place, gets its old content back only where it is still as the cut left it, and
// otherwise stays as it is, its old content kept beside it under a name that says so, the person
// told once; a file of one name, whose new content was being written beside it, is as it was,
// with the person's own file named like ours.
TEST(CallsGui, WritesCutByAKillAreSettledAtTheNextStart) {
  RUN_IN_OWN_MOUNTS();
  test_support::Mock notifier("org.freedesktop.Notifications", {"--template", "notification_daemon"});
  ASSERT_TRUE(notifier.ok()) << notifier.error();
  CutWrites w;
  enum class Kind { new_file, in_place, beside };
  struct Row {
    const char* name;
    Kind kind;
    // What the person does to the file in its folder (the backing one), before the next start.
    std::function<void(const fs::path& file)> meanwhile;
    // The file once the next start settled the cut, from what the cut left of it.
    std::function<std::optional<std::string>(const std::optional<std::string>& cut)> settled;
    bool kept = false;  // its old content beside it for the person, who is told
    bool away = false;  // its folder moved away, and back when the note is more than a day old
  };
  const std::string& old = w.old;
  auto none = [](const std::optional<std::string>&) { return std::optional<std::string>(); };
  auto as_cut = [](const std::optional<std::string>& cut) { return cut; };
  auto is = [](std::string content) { return [content](const std::optional<std::string>&) { return std::optional(content); }; };
  auto append = [](const fs::path& file) { std::ofstream(file, std::ios::app) << "the person's line\n"; };
  auto write_onto = [](const fs::path& file) { std::ofstream(file, std::ios::binary | std::ios::trunc) << "the person's version"; };
  auto replace = [](const fs::path& file) {
    std::ofstream(file.string() + ".saving") << "saved by an editor";
    fs::rename(file.string() + ".saving", file);
  };
  auto remove = [](const fs::path& file) { fs::remove(file); };
  // Made anew at once: ext4 gives it the number the file had, and FUSE tells no birth time.
  auto recreate = [](const fs::path& file) {
    fs::remove(file);
    fs::remove(file.parent_path() / "other-name.bin");
    std::ofstream(file) << "made anew";
  };
  const std::vector<Row> rows = {
      {"a new file, its folder moved away and back a day later", Kind::new_file, nullptr, none, false, true},
      {"in place, its folder moved away and back a day later", Kind::in_place, nullptr, as_cut, true, true},
      {"a new file, nothing done", Kind::new_file, nullptr, none},
      {"a new file, the person appends to it", Kind::new_file, append, is("the person's line\n")},
      {"a new file, the person writes onto its name", Kind::new_file, write_onto, is("the person's version")},
      {"a new file, replaced by the person's", Kind::new_file, replace, is("saved by an editor")},
      {"a new file, the person deletes it", Kind::new_file, remove, none},
      {"a new file, deleted and made anew", Kind::new_file, recreate, is("made anew")},
      {"in place, nothing done", Kind::in_place, nullptr, is(old)},
      {"in place, the person appends to it", Kind::in_place, append,
       [](const std::optional<std::string>& cut) { return std::optional(*cut + "the person's line\n"); }, true},
      {"in place, the person writes onto its name", Kind::in_place, write_onto, is("the person's version"), true},
      {"in place, the person saves through its other name", Kind::in_place,
       [&](const fs::path& file) { write_onto(file.parent_path() / "other-name.bin"); }, is("the person's version"), true},
      {"in place, replaced by the person's", Kind::in_place, replace, is("saved by an editor"), true},
      {"in place, the person deletes it", Kind::in_place, remove, none, true},
      {"in place, deleted and made anew", Kind::in_place, recreate, is("made anew"), true},
      {"beside a file of one name, nothing done", Kind::beside, nullptr, is(old)},
  };
  auto name_of = [](Kind kind) -> std::string {
    return kind == Kind::new_file ? "new.bin" : kind == Kind::in_place ? "big.bin" : "notes.bin";
  };
  const std::string lookalike = ".notes.bin.tmp-0badc0de";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const fs::path dir = w.backing / ("row-" + std::to_string(i));
    fs::create_directories(dir);
    if (rows[i].kind == Kind::new_file) continue;
    std::ofstream(dir / name_of(rows[i].kind), std::ios::binary) << old;
    if (rows[i].kind == Kind::in_place) fs::create_hard_link(dir / "big.bin", dir / "other-name.bin");
    if (rows[i].kind == Kind::beside) std::ofstream(dir / lookalike) << "the person's own";
  }
  if (auto why = w.mount.mount(w.backing, w.c.workspace); !why.empty()) GTEST_SKIP() << why;

  // A row cut, until the start that settles it.
  struct Cut {
    std::size_t row;
    std::set<fs::path> notes;
    std::optional<std::string> left;  // the file as the cut left it
    int starts = 0;                   // since the cut
  };
  std::vector<Cut> cuts;
  std::size_t told = 0;
  for (std::size_t next = 0; next <= rows.size(); ++next) {
    ASSERT_TRUE(w.c.launch()) << w.c.err();
    // What this start settles: every row cut before, but one whose folder is away.
    auto waits = [&](const Cut& cut) { return rows[cut.row].away && cut.starts == 1; };
    for (const auto deadline = std::chrono::steady_clock::now() + 60s;;) {
      const auto notes = w.notes();
      bool left = false;
      for (const auto& cut : cuts) {
        for (const auto& note : cut.notes) left = left || (!waits(cut) && notes.contains(note));
      }
      if (!left) break;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the notes were not settled";
      std::this_thread::sleep_for(20ms);
    }
    std::vector<std::pair<std::size_t, std::string>> to_tell;
    for (auto it = cuts.begin(); it != cuts.end();) {
      const Row& row = rows[it->row];
      SCOPED_TRACE(row.name);
      const fs::path dir = w.backing / ("row-" + std::to_string(it->row));
      const std::string name = name_of(row.kind);
      if (waits(*it)) {
        for (const auto& note : it->notes) EXPECT_TRUE(fs::exists(note)) << "its note waits for the folder";
        ++it;
        continue;
      }
      const auto now = content_of(dir / name);
      const auto want = row.settled(it->left);
      EXPECT_TRUE(now == want) << told_of(now) << " instead of " << told_of(want) << ", cut with " << told_of(it->left);
      EXPECT_TRUE(CutWrites::ours(dir, name).empty()) << CutWrites::ours(dir, name).front();
      const fs::path kept = dir / "big (before an interrupted write).bin";
      EXPECT_EQ(fs::exists(kept), row.kept);
      if (row.kept) {
        EXPECT_TRUE(content_of(kept) == old) << told_of(content_of(kept));
        to_tell.emplace_back(it->row, (w.c.workspace / dir.filename() / "big (before an interrupted write).bin").string());
      }
      if (row.kind == Kind::beside) {
        EXPECT_EQ(read_file(dir / lookalike), "the person's own");
      }
      it = cuts.erase(it);
    }
    // Each told once, naming the file and its old content.
    told += to_tell.size();
    for (const auto deadline = std::chrono::steady_clock::now() + 30s;
         test_support::notify_calls().size() < told && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(20ms);
    }
    const auto shown = test_support::notify_calls();
    EXPECT_EQ(shown.size(), told);
    for (const auto& [row, kept] : to_tell) {
      SCOPED_TRACE(rows[row].name);
      const std::string file = (w.c.workspace / ("row-" + std::to_string(row)) / "big.bin").string();
      EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), [&](const auto& n) {
        return n.summary == "Mirevo kept the old content of big.bin" && n.body.find(file) != std::string::npos &&
               n.body.find(kept) != std::string::npos;
      }));
    }
    if (next == rows.size()) break;

    const Row& row = rows[next];
    SCOPED_TRACE(row.name);
    const std::string folder = "row-" + std::to_string(next);
    const fs::path dir = w.backing / folder;
    const std::string name = name_of(row.kind);
    const auto before = w.notes();
    ASSERT_NO_FATAL_FAILURE(w.cut(folder + "/" + name, [&] {
      if (row.kind == Kind::in_place) {
        std::ifstream in(dir / name, std::ios::binary);
        std::string page(4096, '\0');
        in.read(page.data(), static_cast<std::streamsize>(page.size()));
        return page == std::string(4096, 'n');
      }
      for (const auto& p : CutWrites::ours(dir, name))
        if (CutWrites::size_of(p) > 0) return true;
      return row.kind == Kind::new_file && CutWrites::size_of(dir / name) > 0;
    }));
    Cut cut{next, {}, content_of(dir / name)};
    for (const auto& note : w.notes())
      if (!before.contains(note)) cut.notes.insert(note);
    ASSERT_FALSE(cut.notes.empty());
    if (row.kind == Kind::in_place) {
      ASSERT_NE(told_of(cut.left), "0 new bytes of 8388608");
      ASSERT_NE(told_of(cut.left), "8388608 new bytes of 8388608") << "the kill came after the write";
    } else if (row.kind == Kind::beside) {
      ASSERT_EQ(CutWrites::ours(dir, name).size(), 1u) << "the cut leaves the new content beside the file";
      ASSERT_LT(CutWrites::size_of(CutWrites::ours(dir, name).front()), w.fresh.size()) << "the kill came after the write";
    } else {
      EXPECT_FALSE(cut.left) << "a part of the content has the file's name: " << told_of(cut.left);
      std::uintmax_t written = cut.left ? cut.left->size() : 0;
      for (const auto& p : CutWrites::ours(dir, name)) written = std::max(written, CutWrites::size_of(p));
      ASSERT_LT(written, w.fresh.size()) << "the kill came after the write";
    }
    if (row.meanwhile) row.meanwhile(dir / name);
    if (row.away) fs::rename(dir, w.c.home.root / folder);
    cuts.push_back(std::move(cut));
    // A folder away since the last start is back, a day later.
    for (auto& waiting : cuts) {
      if (!rows[waiting.row].away || waiting.starts++ != 1) continue;
      const std::string moved = "row-" + std::to_string(waiting.row);
      fs::rename(w.c.home.root / moved, w.backing / moved);
      for (const auto& note : waiting.notes) {
        auto text = platform::json::parse_value(read_file(note));
        EXPECT_TRUE(text) << "the note of a folder away is kept: " << note;
        if (!text || !text->contains("noted")) continue;
        (*text)["noted"] = static_cast<std::int64_t>(std::time(nullptr)) - 2 * 24 * 3600;
        std::ofstream(note) << platform::json::dump(*text);
      }
    }
  }
  EXPECT_TRUE(cuts.empty());
  EXPECT_TRUE(w.notes().empty());
  w.c.app.reset();
}

// A start while a granted folder holding the note of a cut write hangs (a network share that does
// not answer; here the FUSE program stopped): the device link comes up and serves calls all the
// same, and the folder's note is settled once it answers again.
TEST(CallsGui, AFolderThatHangsAtTheStartDoesNotHoldUpTheDeviceLink) {
  RUN_IN_OWN_MOUNTS();
  CutWrites w;
  fs::create_directories(w.backing);
  std::ofstream(w.backing / "big.bin", std::ios::binary) << w.old;
  fs::create_hard_link(w.backing / "big.bin", w.backing / "other-name.bin");
  if (auto why = w.mount.mount(w.backing, w.c.workspace); !why.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(w.c.launch()) << w.c.err();
  ASSERT_NO_FATAL_FAILURE(w.cut("big.bin", [&] {
    std::ifstream in(w.backing / "big.bin", std::ios::binary);
    std::string page(4096, '\0');
    in.read(page.data(), static_cast<std::streamsize>(page.size()));
    return page == std::string(4096, 'n');
  }));
  ASSERT_EQ(w.notes().size(), 1u);
  w.mount.hang();
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(w.c.launch()) << w.c.err();
  auto read = folder_args(w.c.readable, "read_only");
  read["path"] = "todo.md";
  const auto answer = w.c.call("fs.read", read);
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(answer["ok"], true) << dump(answer);
  EXPECT_EQ(w.notes().size(), 1u) << "the hanging folder's note is left for it";
  std::cerr << "link up and a call answered " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms after the start, the folder hanging\n";
  w.mount.answer();
  w.c.app.reset();
  // The next start finds it answering.
  ASSERT_TRUE(w.c.launch()) << w.c.err();
  for (const auto deadline = std::chrono::steady_clock::now() + 60s;
       !w.notes().empty() && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(w.notes().empty());
  EXPECT_TRUE(content_of(w.backing / "big.bin") == w.old) << told_of(content_of(w.backing / "big.bin"));
  w.c.app.reset();
}

// Notes in the data folder that prove nothing (as another program or a copied data folder could
// leave them): each names a person's file outside every grant by its very identity, in the form an
// earlier version wrote or in today's, by the file's own name or by one shaped as ours. The start
// keeps each aside, and the files stay.
TEST(CallsGui, ANoteThatProvesNothingIsKeptAsideAndItsFileStays) {
  Computer c;
  const fs::path outside = c.home.root / "outside";
  fs::create_directories(outside);
  const fs::path precious = outside / "precious.txt", shaped = outside / ".precious.txt.tmp-0badc0de";
  std::ofstream(precious) << "the person's";
  std::ofstream(shaped) << "the person's too";
  auto identity = [](Json& note, const std::string& what, const fs::path& p) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    note[what + "_device"] = static_cast<std::uint64_t>(st.st_dev);
    note[what + "_inode"] = static_cast<std::uint64_t>(st.st_ino);
  };
  std::vector<Json> notes;
  {
    Json earlier = Json::object();
    earlier["folder"] = b64(outside.string());
    identity(earlier, "folder", outside);
    earlier["ours"] = b64("precious.txt");
    identity(earlier, "ours", precious);
    notes.push_back(earlier);
  }
  for (const fs::path& named : {precious, shaped}) {
    Json today = Json::object();
    today["grant"] = b64(outside.string());
    identity(today, "grant", outside);
    today["way"] = Json::array();
    identity(today, "folder", outside);
    today["ours"] = b64(named.filename().string());
    identity(today, "ours", named);
    today["noted"] = static_cast<std::int64_t>(std::time(nullptr));
    notes.push_back(today);
  }
  const fs::path data = c.home.root / "data/app.mirevo.desktop";
  fs::create_directories(data);
  for (std::size_t i = 0; i < notes.size(); ++i) {
    std::ofstream(data / ("unfinished-write-0000000000000000000000000000000" + std::to_string(i) + ".json"))
        << dump(notes[i]);
  }
  ASSERT_TRUE(c.launch()) << c.err();
  auto aside = [&] {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(data)) n += e.path().filename().string().starts_with("unproven-write-");
    return n;
  };
  for (const auto deadline = std::chrono::steady_clock::now() + 30s;
       aside() < notes.size() && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(aside(), notes.size()) << c.err();
  EXPECT_EQ(read_file(precious), "the person's");
  EXPECT_EQ(read_file(shaped), "the person's too");
  c.app.reset();
}
