// The real programs of the private coding runtime (from the npm registry, prepared by
// tests/support/install-real-coding-runtime): each adapter is started as an agent session and
// completes the protocol's initialize exchange, detection asks both CLIs, and the settings probe
// runs as far as it goes without an account. What each program answered is printed.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>

#include "platform/async.hpp"
#include "platform/json.hpp"
#include "src/coding/agent_session.hpp"
#include "src/coding/coding_options.hpp"
#include "src/coding/coding_runtime.hpp"
#include "src/coding/local_agents.hpp"
#include "src/settings/settings.hpp"
#include "support/temp_home.hpp"

namespace as = orvane_desktop::agent_session;
namespace co = orvane_desktop::coding_options;
namespace cr = orvane_desktop::coding_runtime;
namespace la = orvane_desktop::local_agents;
namespace settings = orvane_desktop::settings;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using platform::async::Task;

namespace {

const fs::path kPrepared = fs::path(ORVANE_BINARY_DIR) / "real-coding-runtime";

// The prepared folder, installed first when missing; none when the registry cannot be reached.
bool prepared() {
  if (fs::exists(kPrepared / "node_modules/@agentclientprotocol/codex-acp/dist/index.js") &&
      fs::exists(kPrepared / "node-v24.19.0-linux-x64/bin/node"))
    return true;
  const std::string command = std::string(ORVANE_SOURCE_DIR) + "/tests/support/install-real-coding-runtime '" +
                              kPrepared.string() + "' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

Task<bool> yes(std::string, std::string) { co_return true; }

struct RealRuntime : testing::Test {
  TempHome home;
  fs::path work;
  void SetUp() override {
    if (!prepared()) GTEST_SKIP() << "Needs the npm registry to install the real coding runtime; not reachable.";
    const fs::path folder = home.root() / "data" / framework::kAppIdentifier / "coding-runtime";
    fs::create_directories(folder);
    std::ofstream(kPrepared / "ready", std::ios::binary) << cr::revision();
    fs::create_directory_symlink(kPrepared, folder / cr::revision());
    ASSERT_TRUE(cr::complete(cr::at(folder / cr::revision(), "linux-x64.tar.gz")));
    fs::create_directories(home.root() / "work");
    work = fs::canonical(home.root() / "work");
    settings::Settings s;
    s.connection_revision = "rev";
    s.local_grants = {orvane_desktop::local_work::Grant{work.string(), orvane_desktop::local_work::Mode::FullAccess}};
    ASSERT_TRUE(settings::save(home.paths, s));
  }
};

TEST_F(RealRuntime, EachAdapterCompletesInitialize) {
  auto sessions = std::make_shared<as::Sessions>();
  as::Hooks hooks;
  hooks.ask = yes;
  for (const char* agent : {"claude_code", "codex"}) {
    auto call = [&](const std::string& op, Json args) {
      return platform::async::block_on(as::run(home.paths, sessions, hooks, op, std::move(args), "c"));
    };
    auto opened = call("agent.open", {{"agent", agent}, {"root", work.string()}});
    ASSERT_TRUE(opened) << opened.error().message;
    const std::string id = (*opened)["id"];
    ASSERT_TRUE(call("agent.send", {{"id", id},
                                    {"message", {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"},
                                                 {"params", {{"protocolVersion", 1},
                                                             {"clientCapabilities", {{"fs", {{"readTextFile", false}, {"writeTextFile", false}}}, {"terminal", false}}},
                                                             {"clientInfo", {{"name", "orvane-test"}, {"version", "1"}}}}}}}}));
    Json reply, last;
    std::uint64_t cursor = 0;
    for (int round = 0; round < 60 && reply.is_null(); ++round) {
      auto got = call("agent.poll", {{"id", id}, {"cursor", cursor}, {"wait_ms", 1000}});
      ASSERT_TRUE(got) << got.error().message;
      last = *got;
      cursor = (*got)["cursor"];
      for (const auto& line : (*got)["lines"]) {
        auto parsed = platform::json::parse_value(line.get<std::string>());
        if (parsed && parsed->is_object() && parsed->value("id", -1) == 1) reply = *parsed;
      }
      if (!(*got)["exit"].is_null()) break;
    }
    std::cout << agent << " adapter answered initialize: " << platform::json::dump(reply) << "\n";
    ASSERT_TRUE(reply.contains("result")) << platform::json::dump(last);
    EXPECT_EQ(reply["result"]["protocolVersion"], 1);
    call("agent.close", {{"id", id}});
  }
}

TEST_F(RealRuntime, DetectionAndTheSettingsProbeWithoutAnAccount) {
  auto agents = platform::async::block_on(la::local_agents(home.paths));
  ASSERT_TRUE(agents) << agents.error();
  for (const auto& agent : *agents) {
    std::cout << "detected: " << agent.to_json().dump() << "\n";
    EXPECT_TRUE(agent.installed);
    EXPECT_TRUE(agent.version.has_value()) << agent.name;
  }
  for (auto agent : {co::AgentId::ClaudeCode, co::AgentId::Codex}) {
    const auto started = std::chrono::steady_clock::now();
    auto options = platform::async::block_on(co::local_agent_options(home.paths, agent));
    const auto took = std::chrono::steady_clock::now() - started;
    std::cout << (agent == co::AgentId::ClaudeCode ? "claude_code" : "codex") << " settings probe: "
              << (options ? options->to_json().dump() : "refused: " + options.error()) << " ("
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms)\n";
    EXPECT_LT(took, std::chrono::seconds(55));
  }
  const fs::path cache = home.root() / "cache" / framework::kAppIdentifier;
  if (fs::exists(cache)) {
    EXPECT_TRUE(fs::is_empty(cache));
  }
}

}  // namespace
