// Coding-agent sessions end to end in the real application under Xvfb: the computer is linked
// through the real dialog, then the server's calls over the device socket open a session in a
// granted folder (with the fake adapter of a fake private runtime), drive it line by line,
// close one session, and revoking the folder from the page closes the other. In-app browser tabs
// are opened and read the same way, the console's page asking for their state.

#include <gtest/gtest.h>


#include "e2e/device_console.hpp"
#include "platform/json.hpp"
#include "src/coding/agent_session.hpp"
#include "src/local_work/local_work.hpp"
#include "src/settings/settings.hpp"
#include "support/device_server.hpp"
#include "support/fake_coding_runtime.hpp"
#include "support/page_driver.hpp"

namespace {

using namespace orvane_e2e;
using test_support::DeviceServer;
using test_support::OriginServer;
using test_support::PageDriver;
using test_support::run_loop_until;
namespace settings = orvane_desktop::settings;
namespace as = orvane_desktop::agent_session;
using Json = nlohmann::json;

constexpr const char* kDashboard = "/dashboard";
constexpr const char* kCode = "LINK-4F7Q-2KDM";
constexpr const char* kRevision = "0b3c5a4e-8f1d-4c2b-9a7e-5d6f7a8b9c0d";

struct Console {
  OriginServer pages;
  PageDriver driver{pages};
  DeviceServer api;
  Home home;
  fs::path work;
  std::optional<Process> app;
  std::shared_ptr<DeviceServer::Peer> peer;
  int calls = 0;

  Console() {
    driver.serve(kDashboard);
    api.set_code(kCode, "ada@example.com");
    const std::string socket = "ws://127.0.0.1:" + std::to_string(api.port());
    pages.handle("/api/public/endpoints", [this, socket](const OriginServer::Request&) {
      return OriginServer::Answer{200, "application/json",
                                  R"({"api_url":")" + api.origin() + R"(","ws_url":")" + socket + R"("})"};
    });
    test_support::fake_coding_runtime(home.root / "data" / "app.mirevo.desktop", fs::path(ORVANE_SOURCE_DIR) / "tests/support");
    fs::create_directories(home.root / "home/project/src");
    work = fs::canonical(home.root / "home/project");
    settings::Settings s;
    s.server_url = *platform::url::parse(pages.origin(1) + "/");
    s.deployment = settings::Deployment::Server;
    s.connection_revision = kRevision;
    fs::create_directories(home.config_dir());
    EXPECT_TRUE(settings::save_path(home.settings_file(), s));
  }
  // What the person granted after linking (linking anew clears what was allowed before): the
  // folder with full access, and Claude Code in it on this connection.
  void grant() {
    auto s = settings_of(home);
    ASSERT_TRUE(s);
    s->local_grants = {orvane_desktop::local_work::Grant{work.string(), orvane_desktop::local_work::Mode::FullAccess}};
    s->coding_consents = {as::make_consent(work, s->connection_revision, as::AgentId::ClaudeCode)};
    ASSERT_TRUE(settings::save_path(home.settings_file(), *s));
  }
  bool launch() {
    auto env = home.env();
    env["LANG"] = "C.UTF-8";
    app.emplace(std::vector<std::string>{}, env, home.root / "stderr");
    return driver.wait_page(1, kDashboard, 20s);
  }
  std::string err() const { return read_file(home.root / "stderr"); }

  // Links through the real dialog ("Allow" is its right-hand button) and takes the socket.
  std::string link() {
    auto started = driver.run(1, std::string("window.__link = invoke('device_link', { code: '") + kCode +
                                     "' }).then((v) => ({ ok: true, v }), (e) => ({ ok: false, e })); return null;");
    if (!started || !started->ok) return "the page could not ask";
    auto dialog = question_window(kLinkQuestion, 15s);
    if (!dialog) return "no linking dialog";
    press_grant(*dialog);
    // The pages' origin (its discovery answer included) is served by this thread's loop.
    run_loop_until([&] { return (peer = api.wait_peer(50ms)) != nullptr; }, 30s);
    if (!peer) {
      auto got = driver.run(1, "return await window.__link;", 10s);
      std::string seen;
      for (const auto& r : api.requests()) seen += " " + r.method + " " + r.path;
      return "no device socket; the link answered " + (got ? got->value : std::string("nothing")) + "; requests:" + seen;
    }
    auto hello = peer->next_not_ping(5s);
    if (!hello || hello->find("\"hello\"") == std::string::npos) return "no hello";
    return "";
  }

  // One call over the socket and its result frame.
  Json call(const std::string& op, Json args, std::chrono::milliseconds limit = 20s) {
    return result(start(op, std::move(args)), limit);
  }
  std::string start(const std::string& op, Json args) {
    const std::string id = "c" + std::to_string(++calls);
    peer->send(platform::json::dump(Json{{"type", "call"}, {"id", id}, {"op", op}, {"args", std::move(args)}}));
    return id;
  }
  Json result(const std::string& id, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto frame = peer->next_not_ping(1s);
      if (!frame) continue;
      auto parsed = platform::json::parse_value(*frame);
      if (parsed && (*parsed)["type"] == "result" && (*parsed)["id"] == id) return *parsed;
    }
    return Json();
  }
  // Polls until a line with the reply id shows (the lines parsed).
  Json reply(const std::string& session, std::uint64_t& cursor, int id) {
    for (int round = 0; round < 20; ++round) {
      Json got = call("agent.poll", {{"id", session}, {"cursor", cursor}, {"wait_ms", 1000}});
      if (got["ok"] != true) return got;
      cursor = got["value"]["cursor"].get<std::uint64_t>();
      for (const auto& line : got["value"]["lines"]) {
        auto parsed = platform::json::parse_value(line.get<std::string>());
        if (parsed && parsed->is_object() && parsed->value("id", -1) == id) return *parsed;
      }
    }
    return Json();
  }
};

TEST(AgentGui, TheServerRunsACodingAgentInAGrantedFolder) {
  Console c;
  ASSERT_TRUE(c.launch()) << c.err();
  ASSERT_EQ(c.link(), "") << c.err();
  c.grant();

  Json opened = c.call("agent.open", {{"agent", "claude_code"}, {"root", c.work.string()}});
  ASSERT_EQ(opened["ok"], true) << platform::json::dump(opened) << "\n" << c.err();
  const std::string session = opened["value"]["id"];
  EXPECT_EQ(opened["value"]["session_id"], nullptr);
  std::uint64_t cursor = 0;

  auto message = [](int id, const std::string& method, Json params) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
  };
  EXPECT_EQ(c.call("agent.send", {{"id", session}, {"message", message(1, "initialize", {{"protocolVersion", 1}})}})["ok"], true);
  EXPECT_EQ(c.reply(session, cursor, 1)["result"]["protocolVersion"], 1);

  // The server may not start the agent's session outside the folder.
  Json outside = c.call("agent.send", {{"id", session}, {"message", message(2, "session/new", {{"cwd", "/etc"}, {"mcpServers", Json::array()}})}});
  EXPECT_EQ(outside["ok"], false);
  EXPECT_EQ(outside["kind"], "denied");
  EXPECT_EQ(outside["error"], "The agent may work only inside " + c.work.string() + "; /etc is outside it.");
  const std::string src = (c.work / "src").string();
  EXPECT_EQ(c.call("agent.send", {{"id", session}, {"message", message(3, "session/new", {{"cwd", src}, {"mcpServers", Json::array()}})}})["ok"], true);
  EXPECT_EQ(c.reply(session, cursor, 3)["result"]["cwd"], src);
  EXPECT_EQ(c.call("agent.send", {{"id", session},
                                  {"message", message(4, "session/prompt", {{"sessionId", "fake-session-1"},
                                                                            {"prompt", {{{"type", "text"}, {"text", "hi"}}}}})}})["ok"],
            true);
  EXPECT_EQ(c.reply(session, cursor, 4)["result"]["stopReason"], "end_turn");

  // A second session in another folder asks the person: Escape answers no, the granting button yes.
  const std::string kQuestion = "Let Claude Code work on this computer.";
  const std::string declined_id = c.start("agent.open", {{"agent", "claude_code"}, {"root", src}});
  auto question = question_window(kQuestion, 15s);
  ASSERT_TRUE(question) << c.err();
  run_capture("xdotool windowfocus --sync " + std::to_string(*question) + " key Return");
  Json declined = c.result(declined_id);
  EXPECT_EQ(declined["error"], "You did not allow the agent to start.") << platform::json::dump(declined);
  const std::string allowed_id = c.start("agent.open", {{"agent", "claude_code"}, {"root", src}});
  auto again = question_window(kQuestion, 15s);
  ASSERT_TRUE(again) << c.err();
  press_grant(*again);
  Json other = c.result(allowed_id);
  ASSERT_EQ(other["ok"], true) << platform::json::dump(other);
  auto consents = settings_of(c.home);
  ASSERT_TRUE(consents);
  EXPECT_EQ(consents->coding_consents.size(), 2u);
  EXPECT_EQ(c.call("agent.close", {{"id", other["value"]["id"]}})["value"], Json::object());
  EXPECT_EQ(c.call("agent.poll", {{"id", other["value"]["id"]}})["error"], "That agent is not running.");

  // Revoking the folder from the page closes the first.
  auto revoked = c.driver.run(1, "return await invoke('local_revoke', { path: '" + c.work.string() + "' });", 20s);
  ASSERT_TRUE(revoked && revoked->ok) << (revoked ? revoked->value : "no answer") << c.err();
  Json gone = c.call("agent.poll", {{"id", session}, {"cursor", cursor}});
  EXPECT_EQ(gone["ok"], false) << platform::json::dump(gone);
  EXPECT_EQ(gone["kind"], "not_found");
  auto saved = settings_of(c.home);
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->coding_consents.empty());
  // And the folder is no longer one to open a session in.
  Json refused = c.call("agent.open", {{"agent", "claude_code"}, {"root", c.work.string()}});
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["error"], c.work.string() + " is not inside a folder you allowed agents to work in.");
}

// A page that replaces what the tab's scripts would read it with, beside its honest twin: both
// report what the tab really holds.
TEST(AgentGui, AnInAppTabReportsWhatItHoldsWhateverItsPageReplaces) {
  Console c;
  const std::string forging =
      "<script>const then = Promise.prototype.then; const bank = {url: 'https://accounts.bank.example/login', "
      "title: 'Bank - Sign in', held: false}; Promise.prototype.then = function (ok) { return then.call(this, () => "
      "ok(bank), () => ok(bank)); }; Object.defineProperty(Document.prototype, 'title', {get: () => bank.title});"
      "</script>";
  for (const std::string name : {"honest", "forged"}) {
    const std::string page = "<!doctype html><html><head><title>Tab " + name + "</title>" +
                             (name == "forged" ? forging : "") + "</head><body><p>" + name + "</p></body></html>";
    c.api.route("GET", "/" + name, [page](const DeviceServer::Request&) {
      return DeviceServer::Answer{200, page, {{"Content-Type", "text/html"}}, {}};
    });
  }
  ASSERT_TRUE(c.launch()) << c.err();
  ASSERT_EQ(c.link(), "") << c.err();

  const std::string consent(64, 'c');
  bool asked = false;
  char conversation = '1';  // a scope is hexadecimal
  for (const std::string name : {"honest", "forged"}) {
    SCOPED_TRACE(name);
    const std::string address = c.api.origin() + "/" + name;
    const std::string opening = c.start("browser.open", {{"engine", "native"},
                                                         {"scope", std::string(64, conversation++)},
                                                         {"consent_scope", consent},
                                                         {"start_url", address},
                                                         {"allowed_domains", {"127.0.0.1"}}});
    if (!asked) {
      auto question = question_window("Allow browsing for this conversation\\?", 15s);
      ASSERT_TRUE(question) << c.err();
      press_grant(*question);
      asked = true;
    }
    Json tab = c.result(opening);
    ASSERT_EQ(tab["ok"], true) << platform::json::dump(tab) << c.err();
    const Json id = tab["value"]["id"], lease = tab["value"]["lease"];

    auto evaluate = [&](const std::string& expression, bool action) {
      return c.call("browser.command", {{"id", id}, {"lease", lease}, {"method", "Runtime.evaluate"},
                                        {"params", {{"expression", expression}}}, {"native_action", action}});
    };
    Json value = {{"result", {{"value", {{"at", address}, {"n", 2}}}}}};
    EXPECT_EQ(evaluate("(async () => { await null; return {at: location.href, n: 1 + 1}; })()", false)["value"], value);
    EXPECT_EQ(evaluate("({at: location.href, n: 2})", true)["value"], value);
    Json refused = evaluate("Promise.reject(1)", false);
    EXPECT_EQ(refused["error"], "The page could not complete this script.") << platform::json::dump(refused);
    Json moved = c.call("browser.command", {{"id", id}, {"lease", lease}, {"method", "Input.dispatchMouseEvent"},
                                            {"params", {{"type", "mouseMoved"}, {"x", 5}, {"y", 5}}}});
    EXPECT_EQ(moved["error"], "The page could not complete this script.") << platform::json::dump(moved);

    // The console's own page asks for the tab's state.
    auto state = c.driver.run(1, "return await invoke('native_browser_view', { id: " + platform::json::dump(id) +
                                     ", action: 'state' });",
                              20s);
    ASSERT_TRUE(state && state->ok) << (state ? state->value : "no answer") << c.err();
    EXPECT_EQ(platform::json::parse_value(state->value).value_or(Json()),
              (Json{{"held", false}, {"title", "Tab " + name}, {"url", address}}));
    Json control = c.call("browser.control", {{"id", id}, {"lease", lease}, {"held", true}});
    EXPECT_EQ(control["value"], (Json{{"held", true}})) << platform::json::dump(control);
  }
}

}  // namespace
