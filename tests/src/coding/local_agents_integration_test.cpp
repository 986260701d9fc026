// Local coding agents: the program search, the readings of version and status, detection with a
// fake CLI on PATH and in a fake private runtime, sign-in and sign-out through the fake CLI.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "platform/async.hpp"
#include "platform/files.hpp"
#include "src/coding/coding_runtime.hpp"
#include "src/coding/local_agents.hpp"
#include "support/fake_coding_runtime.hpp"
#include "support/temp_home.hpp"

namespace la = orvane_desktop::local_agents;
namespace cr = orvane_desktop::coding_runtime;
namespace fs = std::filesystem;
using la::AgentId;

namespace {

const fs::path kSupport = fs::path(ORVANE_SOURCE_DIR) / "tests/support";

void put(const fs::path& path, std::string_view text, unsigned mode) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

struct PathGuard {
  std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  ~PathGuard() { ::setenv("PATH", saved.c_str(), 1); }
};

TEST(LocalAgents, TheSearchTakesTheFirstExecutableFile) {
  TempHome home;
  const fs::path a = home.root() / "a", b = home.root() / "b", c = home.root() / "c";
  put(a / "claude", "#!/bin/sh\n", 0644);     // no execute bit: skipped
  fs::create_directories(b / "codex");         // a folder: skipped
  put(c / "claude", "#!/bin/sh\n", 0755);
  put(c / "codex", "#!/bin/sh\n", 0755);
  fs::create_directories(b);
  fs::create_symlink(c / "codex", b / "codex-link");
  const std::string path = a.string() + ":" + b.string() + ":" + c.string();
  EXPECT_EQ(la::resolve("claude", path.c_str(), std::nullopt), c / "claude");
  EXPECT_EQ(la::resolve("codex", path.c_str(), std::nullopt), c / "codex");
  EXPECT_EQ(la::resolve("codex-link", path.c_str(), std::nullopt), b / "codex-link");
  EXPECT_EQ(la::resolve("claude", a.string().c_str(), std::nullopt), std::nullopt);
  // The home folder's own places come after PATH; without a home none of them, /usr/local/bin included.
  put(home.root() / ".local/bin/claude", "#!/bin/sh\n", 0755);
  EXPECT_EQ(la::resolve("claude", a.string().c_str(), home.root()), home.root() / ".local/bin/claude");
  EXPECT_EQ(la::fallback_dirs(std::nullopt).size(), 0u);
  const auto dirs = la::fallback_dirs(fs::path("/h"));
  ASSERT_EQ(dirs.size(), 8u);
  EXPECT_EQ(dirs.front(), "/h/.local/bin");
  EXPECT_EQ(dirs.back(), "/usr/local/bin");
  // Neither an empty nor a relative entry, nor a relative home, is the working folder.
  fs::current_path(c);
  EXPECT_EQ(la::resolve("claude", (":" + a.string()).c_str(), std::nullopt), std::nullopt);
  EXPECT_EQ(la::resolve("claude", ".", std::nullopt), std::nullopt);
  fs::current_path(home.root());
  EXPECT_EQ(la::resolve("claude", "", fs::path(".")), std::nullopt);
  EXPECT_EQ(la::fallback_dirs(fs::path("h")).size(), 0u);
  fs::current_path("/");
}

TEST(LocalAgents, VersionAndStatusReadings) {
  EXPECT_EQ(la::first_line("\n  \r\n  2.1.0 (Claude Code)  \r\nmore"), "2.1.0 (Claude Code)");
  EXPECT_EQ(la::first_line(std::string(100, 'v')), std::string(80, 'v'));
  EXPECT_EQ(la::first_line(" \n\t\n"), std::nullopt);
  struct Case {
    AgentId id;
    const char* output;
    std::optional<bool> expected;
  };
  const Case cases[] = {
      {AgentId::Codex, "NOT LOGGED IN", false},
      {AgentId::Codex, "Logged in using ChatGPT", true},
      {AgentId::Codex, "who knows", std::nullopt},
      {AgentId::ClaudeCode, " {\"loggedIn\": true}\n", true},
      {AgentId::ClaudeCode, "{\"loggedIn\": false, \"x\": 1}", false},
      {AgentId::ClaudeCode, "{\"loggedIn\": \"yes\"}", std::nullopt},
      {AgentId::ClaudeCode, "{\"loggedIn\": true}\nwarning: old version", std::nullopt},
      {AgentId::ClaudeCode, "Logged in", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(la::parse_status(c.id, c.output), c.expected) << c.output;
}

TEST(LocalAgents, DetectionFindsTheProgramsAndAsksThem) {
  TempHome home;
  PathGuard path;
  const fs::path bin = home.root() / "bin";
  fs::create_directories(bin);
  fs::create_symlink(kSupport / "fake-agent-cli", bin / "claude");
  ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
  ::setenv("FAKE_CLI_SIGNED_IN", "yes", 1);
  auto agents = platform::async::block_on(la::local_agents(home.paths));
  ASSERT_TRUE(agents) << agents.error();
  ASSERT_EQ(agents->size(), 2u);
  EXPECT_EQ((*agents)[0].to_json().dump(),
            R"J({"id":"claude_code","name":"Claude Code","installed":true,"path":")J" + (bin / "claude").string() +
                R"J(","version":"2.1.0 (claude)","signed_in":true})J");
  EXPECT_EQ((*agents)[1].to_json().dump(),
            R"({"id":"codex","name":"Codex","installed":false,"path":null,"version":null,"signed_in":null})");
  EXPECT_EQ((*agents)[0].summary(), (nlohmann::json{{"installed", true}, {"name", "Claude Code"}, {"signed_in", true},
                                                     {"version", "2.1.0 (claude)"}}));

  // Sign-out runs the logout and answers the state detected afresh; its failing status is no failure.
  fs::create_symlink(kSupport / "fake-agent-cli", bin / "codex");
  const fs::path log = home.root() / "calls";
  ::setenv("FAKE_CLI_LOG", log.c_str(), 1);
  ::setenv("FAKE_CLI_SIGNED_IN", "no", 1);
  auto out = platform::async::block_on(la::local_agent_sign_out(home.paths, AgentId::Codex));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->signed_in, false);
  EXPECT_NE(platform::files::read(log)->find("codex logout\n"), std::string::npos);
  fs::remove(bin / "codex");
  auto missing = platform::async::block_on(la::local_agent_sign_out(home.paths, AgentId::Codex));
  EXPECT_EQ(missing.error(), "Codex is not installed.");
  ::unsetenv("FAKE_CLI_LOG");
  ::unsetenv("FAKE_CLI_SIGNED_IN");
}

TEST(LocalAgents, APrivateRuntimeIsPreferredAndSignsIn) {
  TempHome home;
  PathGuard path;
  const fs::path bin = home.root() / "bin";
  fs::create_directories(bin);
  fs::create_symlink(kSupport / "fake-agent-cli", bin / "claude");
  ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
  auto runtime = test_support::fake_coding_runtime(home.root() / "data" / framework::kAppIdentifier, kSupport);
  auto agents = platform::async::block_on(la::local_agents(home.paths));
  ASSERT_TRUE(agents) << agents.error();
  EXPECT_EQ((*agents)[0].path, (*runtime.cli(AgentId::ClaudeCode)).program.string());
  // Codex runs as node with its script: the path shown is Node.js.
  EXPECT_EQ((*agents)[1].path, runtime.node.string());
  EXPECT_TRUE((*agents)[1].installed);

  const fs::path log = home.root() / "calls";
  ::setenv("FAKE_CLI_LOG", log.c_str(), 1);
  EXPECT_TRUE(platform::async::block_on(la::local_agent_sign_in(home.paths, AgentId::ClaudeCode)));
  EXPECT_NE(platform::files::read(log)->find("claude auth login\n"), std::string::npos);
  ::setenv("FAKE_CLI_LOGIN_EXIT", "1", 1);
  auto failed = platform::async::block_on(la::local_agent_sign_in(home.paths, AgentId::ClaudeCode));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().rfind("Could not sign in to the coding agent. Check your connection and try again.", 0), 0u);
  ::unsetenv("FAKE_CLI_LOGIN_EXIT");
  auto prepared = platform::async::block_on(la::local_agent_prepare(home.paths, AgentId::ClaudeCode));
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(prepared->version, "2.1.0 (claude)");

  ::unsetenv("FAKE_CLI_LOG");
}

}  // namespace
