// The real coding runtime installed end to end: the real Node.js 24.19.0 served from a loopback
// distribution server, then the real `npm ci` of the embedded lock against the public registry.
// Needs the npm registry (skips with a line when it cannot be reached). Takes a few minutes, most
// of it npm fetching the agents' packages.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "platform/async.hpp"
#include "platform/codec.hpp"
#include "platform/files.hpp"
#include "src/coding/coding_runtime.hpp"
#include "support/dist_fixture.hpp"
#include "support/temp_home.hpp"

namespace cr = orvane_desktop::coding_runtime;
namespace fs = std::filesystem;
namespace async = platform::async;
using cr::AgentId;

namespace {

const fs::path kArchive = fs::path(ORVANE_NODE_ARCHIVE_DIR) / "node-v24.19.0-linux-x64.tar.gz";

// What a command prints on standard output, or nothing when it fails.
std::optional<std::string> output_of(platform::process::Command command) {
  auto probe = async::block_on(platform::process::probe(std::move(command)));
  if (!probe || !probe->status.success() || !probe->out) return std::nullopt;
  return *probe->out;
}

bool registry_reachable() {
  platform::http::Request request;
  request.url = *platform::url::parse("https://registry.npmjs.org/zod");
  request.timeout = std::chrono::seconds(15);
  request.headers = {{"Accept", "application/vnd.npm.install-v1+json"}};
  auto answer = platform::http::fetch_blocking(request);
  return answer && answer->status == 200;
}

TEST(RuntimeInstall, TheRealRuntimeInstallsAndBothAgentsAnswer) {
  if (cr::build_arch() != "x86_64") GTEST_SKIP() << "The Node.js archive is prepared for x86-64 only.";
  if (!fs::exists(kArchive) || !registry_reachable())
    GTEST_SKIP() << "The npm registry cannot be reached: the real coding runtime is not installed here.";
  TempHome home;
  const fs::path served = home.root() / "served";
  fs::create_directories(served / "dist");
  fs::copy_file(kArchive, served / "dist" / kArchive.filename());
  test_support::DistServer server(served);
  ASSERT_GT(server.port(), 0);

  cr::Source source = cr::default_source();
  source.distribution = server.base() + "/dist";
  source.releases = {{"linux", "x86_64", "linux-x64.tar.gz",
                      platform::codec::sha256_hex(*platform::files::read(kArchive))}};
  cr::configure(source);

  const auto started = std::chrono::steady_clock::now();
  auto prepared = async::block_on(cr::prepare(home.paths));
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("[ figures  ] the real coding runtime installed in %.1f s\n", seconds);
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_TRUE(cr::complete(*prepared));
  auto found = cr::existing(home.paths);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->root, prepared->root);

  auto node = prepared->command();
  ASSERT_TRUE(node);
  node->arg("--version");
  EXPECT_EQ(output_of(std::move(*node)), std::optional<std::string>("v24.19.0\n"));

  for (AgentId agent : {AgentId::ClaudeCode, AgentId::Codex}) {
    EXPECT_TRUE(fs::is_regular_file(prepared->adapter(agent))) << prepared->adapter(agent);
    auto cli = prepared->cli(agent);
    ASSERT_TRUE(cli) << cli.error();
    platform::process::Command version;
    version.program = cli->program.native();
    version.args = cli->args;
    version.arg("--version");
    auto said = output_of(std::move(version));
    ASSERT_TRUE(said) << cli->program;
    EXPECT_NE(said->find(agent == AgentId::ClaudeCode ? "Claude Code" : "codex-cli 0.165.0"), std::string::npos) << *said;
    std::printf("[ figures  ] %s", said->c_str());
  }
  // The adapters' scripts parse in the runtime's Node.js.
  for (AgentId agent : {AgentId::ClaudeCode, AgentId::Codex}) {
    auto check = prepared->command();
    ASSERT_TRUE(check);
    check->arg("--check").arg(prepared->adapter(agent).native());
    EXPECT_TRUE(output_of(std::move(*check))) << prepared->adapter(agent);
  }
  cr::configure(cr::default_source());
}

}  // namespace
