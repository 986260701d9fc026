// The coding runtime's layout and lookup (the embedded manifest and lock, the revision, the
// completeness test, the CLI and command of a runtime) and the installer command runner.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/async.hpp"
#include "platform/codec.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "src/coding/coding_runtime.hpp"
#include "support/temp_home.hpp"

namespace cr = orvane_desktop::coding_runtime;
namespace fs = std::filesystem;
namespace process = platform::process;
using cr::AgentId;
using namespace std::chrono_literals;

namespace {

void put(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string slurp(const fs::path& path) { return *platform::files::read(path); }

// A runtime tree with every file `complete` looks at.
cr::Runtime lay_out(const fs::path& root) {
  cr::Runtime runtime = cr::at(root, "linux-x64.tar.gz");
  put(runtime.node, "#!/bin/sh\n");
  put(runtime.adapter(AgentId::ClaudeCode), "adapter");
  put(runtime.adapter(AgentId::Codex), "adapter");
  put(root / "node_modules/@anthropic-ai/claude-agent-sdk-linux-x64/claude", "#!/bin/sh\n");
  put(root / "node_modules/@openai/codex/bin/codex.js", "cli");
  put(root / "ready", cr::revision());
  return runtime;
}

TEST(CodingRuntime, EmbedsTheManifestAndLockVerbatimAndNamesTheRevisionByThem) {
  const fs::path dir = fs::path(ORVANE_SOURCE_DIR) / "src/coding/runtime";
  EXPECT_EQ(cr::PACKAGE_JSON, slurp(dir / "package.json"));
  EXPECT_EQ(cr::PACKAGE_LOCK, slurp(dir / "package-lock.json"));
  EXPECT_EQ(cr::PACKAGE_JSON,
            "{\n  \"name\": \"orvane-coding-runtime\",\n  \"private\": true,\n  \"version\": \"1.0.0\",\n"
            "  \"dependencies\": {\n    \"@agentclientprotocol/claude-agent-acp\": \"0.99.1\",\n"
            "    \"@agentclientprotocol/codex-acp\": \"2.5.0\",\n    \"@openai/codex\": \"0.165.0\"\n  }\n}\n");

  const std::string joined = "24.19.0\n" + std::string(cr::PACKAGE_JSON) + "\n" + std::string(cr::PACKAGE_LOCK);
  EXPECT_EQ(cr::revision(), platform::codec::sha256_hex(joined));
  EXPECT_EQ(cr::revision().size(), 64u);

  // A version-3 lock of the manifest whose every entry is pinned to the public registry.
  auto lock = platform::json::parse_value(cr::PACKAGE_LOCK);
  ASSERT_TRUE(lock);
  EXPECT_EQ((*lock)["lockfileVersion"], 3);
  EXPECT_EQ((*lock)["requires"], true);
  EXPECT_EQ((*lock)["name"], "orvane-coding-runtime");
  auto manifest = platform::json::parse_value(cr::PACKAGE_JSON);
  const auto& packages = (*lock)["packages"];
  EXPECT_EQ(packages[""]["dependencies"], (*manifest)["dependencies"]);
  EXPECT_GT(packages.size(), 100u);
  for (const auto& [key, entry] : packages.items()) {
    if (key.empty()) continue;
    EXPECT_TRUE(entry["resolved"].get<std::string>().starts_with("https://registry.npmjs.org/")) << key;
    EXPECT_TRUE(entry["integrity"].get<std::string>().starts_with("sha512-")) << key;
  }
  EXPECT_TRUE(packages.contains("node_modules/@anthropic-ai/claude-agent-sdk-linux-x64"));
  EXPECT_TRUE(packages.contains("node_modules/@openai/codex-linux-x64"));
}

TEST(CodingRuntime, NamesAndPathsOfARuntime) {
  EXPECT_EQ(cr::root_name("linux-x64.tar.gz"), "node-v24.19.0-linux-x64");
  EXPECT_EQ(cr::root_name("win-x64.zip"), "node-v24.19.0-win-x64");
  cr::Runtime runtime = cr::at("/r", "linux-arm64.tar.gz");
  EXPECT_EQ(runtime.node, fs::path("/r/node-v24.19.0-linux-arm64/bin/node"));
  EXPECT_EQ(runtime.root, fs::path("/r"));
  EXPECT_EQ(runtime.adapter(AgentId::ClaudeCode), fs::path("/r/node_modules/@agentclientprotocol/claude-agent-acp/dist/index.js"));
  EXPECT_EQ(runtime.adapter(AgentId::Codex), fs::path("/r/node_modules/@agentclientprotocol/codex-acp/dist/index.js"));

  // Codex runs as node with its script, checked by nobody; Claude Code must be there.
  auto codex = runtime.cli(AgentId::Codex);
  ASSERT_TRUE(codex);
  EXPECT_EQ(codex->program, runtime.node);
  EXPECT_EQ(codex->args, std::vector<std::string>{"/r/node_modules/@openai/codex/bin/codex.js"});
  EXPECT_EQ(runtime.cli(AgentId::ClaudeCode).error(), cr::kClaudeIncomplete);
}

TEST(CodingRuntime, CompleteOnlyWithEveryFileUsableAndTheExactMarker) {
  TempHome home;
  const fs::path root = home.root() / "rev";
  const std::string claude = "node_modules/@anthropic-ai/claude-agent-sdk-linux-x64/claude";
  struct Case {
    const char* what;
    std::function<void(const cr::Runtime&)> spoil;
  };
  const Case cases[] = {
      {"a marker followed by a newline", [](const cr::Runtime& r) { put(r.root / "ready", cr::revision() + "\n"); }},
      {"another revision's marker", [](const cr::Runtime& r) { put(r.root / "ready", std::string(64, 'a')); }},
      {"no marker", [](const cr::Runtime& r) { fs::remove(r.root / "ready"); }},
      {"a zero-byte node", [](const cr::Runtime& r) { put(r.node, ""); }},
      {"a zero-byte adapter", [](const cr::Runtime& r) { put(r.adapter(AgentId::Codex), ""); }},
      {"a missing Claude adapter", [](const cr::Runtime& r) { fs::remove(r.adapter(AgentId::ClaudeCode)); }},
      {"a zero-byte codex.js", [](const cr::Runtime& r) { put(r.root / "node_modules/@openai/codex/bin/codex.js", ""); }},
      {"a missing codex.js", [](const cr::Runtime& r) { fs::remove(r.root / "node_modules/@openai/codex/bin/codex.js"); }},
      {"a directory for Claude Code",
       [&](const cr::Runtime& r) {
         fs::remove(r.root / claude);
         fs::create_directories(r.root / claude);
       }},
      {"a zero-byte Claude Code", [&](const cr::Runtime& r) { put(r.root / claude, ""); }},
  };
  EXPECT_TRUE(cr::complete(lay_out(root)));
  for (const Case& c : cases) {
    fs::remove_all(root);
    cr::Runtime runtime = lay_out(root);
    c.spoil(runtime);
    EXPECT_FALSE(cr::complete(runtime)) << c.what;
  }
  // Links are followed.
  fs::remove_all(root);
  cr::Runtime runtime = lay_out(root);
  put(home.root() / "real-node", "binary");
  fs::remove(runtime.node);
  fs::create_symlink(home.root() / "real-node", runtime.node);
  EXPECT_TRUE(cr::complete(runtime));
  fs::remove(home.root() / "real-node");
  EXPECT_FALSE(cr::complete(runtime));
}

TEST(CodingRuntime, ExistingFindsOnlyThisBuildsCompleteRevision) {
  TempHome home;
  cr::Source none;
  cr::configure(none);
  EXPECT_EQ(cr::existing(home.paths).error(), cr::kUnsupported);
  EXPECT_EQ(cr::release("linux", "x86_64").error(), cr::kUnsupported);

  cr::Source source;
  source.releases = {{"linux", std::string(cr::build_arch()), "linux-x64.tar.gz", std::string(64, 'b')},
                     {"linux", "riscv64", "linux-riscv64.tar.gz", ""}};
  cr::configure(source);
  EXPECT_EQ(cr::release("linux", cr::build_arch())->suffix, "linux-x64.tar.gz");
  // A row whose digest the build emptied downloads nothing, and says so rather than that the
  // processor has no runtime.
  EXPECT_EQ(cr::release("linux", "riscv64").error(), cr::kNoDownload);
  EXPECT_EQ(cr::release("linux", "sparc").error(), cr::kUnsupported);

  const fs::path folder = *cr::folder(home.paths);
  EXPECT_EQ(folder, home.root() / "data/app.mirevo.desktop/coding-runtime");
  auto nothing = cr::existing(home.paths);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
  // Another build's revision is simply not there.
  lay_out(folder / std::string(64, 'c'));
  EXPECT_FALSE(*cr::existing(home.paths));
  lay_out(folder / cr::revision());
  auto found = cr::existing(home.paths);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->root, folder / cr::revision());
  EXPECT_EQ((*found)->node, folder / cr::revision() / "node-v24.19.0-linux-x64/bin/node");
  cr::configure(cr::default_source());
}

// The build's own table: both Linux rows, with the digests that the Node.js project publishes for
// the release's archives (the download itself is tested against a loopback server).
TEST(CodingRuntime, TheBuildsTableHasBothLinuxArchivesWithTheirPublishedDigests) {
  cr::configure(cr::default_source());
  struct Row {
    const char* arch;
    const char* suffix;
    const char* digest;
  };
  const Row rows[] = {
      {"x86_64", "linux-x64.tar.gz", "f625d97cd707df4ff96254916fbc5ff014f09c09effe5a1e0ca8f6d41a8789d4"},
      {"aarch64", "linux-arm64.tar.gz", "d28c8a5bf0a808f0ed434a1dce8c54ae98f0371c0bd86ac58abc613f73e6643f"},
  };
  for (const Row& row : rows) {
    auto found = cr::release("linux", row.arch);
    ASSERT_TRUE(found) << row.arch << ": " << found.error();
    EXPECT_EQ(found->suffix, row.suffix);
    EXPECT_EQ(found->digest, row.digest) << row.arch;
  }
  EXPECT_EQ(cr::release("linux", cr::build_arch())->arch, cr::build_arch());
  EXPECT_EQ(cr::release("darwin", "x86_64").error(), cr::kUnsupported);
  EXPECT_EQ(cr::release("linux", "riscv64").error(), cr::kUnsupported);
}

TEST(CodingRuntime, TheRuntimesCommandLeadsPathWithNode) {
  cr::Runtime runtime = cr::at("/opt/rt", "linux-x64.tar.gz");
  auto command = runtime.command();
  ASSERT_TRUE(command);
  EXPECT_EQ(command->program, "/opt/rt/node-v24.19.0-linux-x64/bin/node");
  EXPECT_TRUE(command->args.empty());
  EXPECT_EQ(command->cwd, std::optional<std::string>("/opt/rt"));
  ASSERT_EQ(command->env.size(), 1u);
  EXPECT_EQ(command->env[0].first, "PATH");
  EXPECT_EQ(*command->env[0].second, "/opt/rt/node-v24.19.0-linux-x64/bin:" + std::string(std::getenv("PATH")));

  EXPECT_EQ(cr::at("/opt/a:b", "linux-x64.tar.gz").command().error(),
            "Cannot prepare the coding runtime: the folder /opt/a:b/node-v24.19.0-linux-x64/bin holds a ':', which PATH cannot carry.");
  cr::Runtime bare;
  bare.node = "node";
  EXPECT_EQ(bare.command().error(), "The private runtime has no executable directory.");
}

// ---- The installer command runner ----

process::Command sh(const std::string& script) {
  process::Command c;
  c.program = "/bin/sh";
  c.args = {"-c", script};
  return c;
}

platform::Status run(process::Command c, std::chrono::nanoseconds limit = 30s) {
  auto task = cr::run(std::move(c), "install coding tools", limit);
  return platform::async::block_on(std::move(task));
}

TEST(InstallerCommand, SucceedsOnStatusZeroWhateverItWrites) {
  // Megabytes on standard error (and on standard output, which goes nowhere) do not stall it.
  EXPECT_TRUE(run(sh("head -c 5000000 /dev/zero >&2; head -c 3000000 /dev/zero; echo done >&2")));
  EXPECT_TRUE(run(sh("echo warning >&2")));
  // Its standard input is the null device.
  EXPECT_TRUE(run(sh("test \"$(cat)\" = ''")));
}

TEST(InstallerCommand, AFailureNamesTheLabelAndKeepsTheCommandsLastWords) {
  const std::string plain = "Could not install coding tools. Check your connection and try again.";
  EXPECT_EQ(run(sh("exit 1")).error(), plain);
  EXPECT_EQ(run(sh("kill -KILL $$")).error(), plain);
  EXPECT_EQ(run(sh("printf 'npm error code E404\\nnpm error 404 Not Found - GET x\\n\\n' >&2; exit 1")).error(),
            plain + " Details: npm error code E404 / npm error 404 Not Found - GET x");
  // After megabytes, the closing lines still show.
  EXPECT_EQ(run(sh("head -c 1000000 /dev/zero | tr '\\0' 'a' >&2; printf '\\nthe end\\n' >&2; exit 3")).error(),
            plain + " Details: the end");
  // Outside text is escaped and cut short.
  auto escaped = run(sh("printf 'bad \\033[31mred\\n' >&2; exit 1"));
  EXPECT_EQ(escaped.error(), plain + " Details: bad \\u{1b}[31mred");
  auto long_line = run(sh("head -c 2000 /dev/zero | tr '\\0' 'x' >&2; printf 'END' >&2; exit 1"));
  const std::string details = long_line.error().substr(plain.size() + std::string(" Details: ").size());
  EXPECT_TRUE(details.starts_with("…")) << details;
  EXPECT_TRUE(details.ends_with("xxEND")) << details;
  EXPECT_EQ(platform::text::count_scalars(details), 300u);
}

TEST(InstallerCommand, AMissingProgramFailsAtOnce) {
  process::Command c;
  c.program = "/nonexistent/tar";
  auto started = std::chrono::steady_clock::now();
  auto r = run(std::move(c), 3600s);
  EXPECT_TRUE(r.error().starts_with("Cannot install coding tools: The command could not start: ")) << r.error();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s) << "far from the hour's limit";
}

TEST(InstallerCommand, PastItsLimitTheWholeGroupIsKilledAndReaped) {
  TempHome home;
  const fs::path pids = home.root() / "pids";
  auto started = std::chrono::steady_clock::now();
  auto r = run(sh("sleep 60 & echo $! > " + pids.string() + "; echo $$ >> " + pids.string() + "; wait"), 1s);
  EXPECT_EQ(r.error(), "Timed out while trying to install coding tools. Try again.");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  std::ifstream in(pids);
  int background = 0, leader = 0;
  in >> background >> leader;
  ASSERT_GT(background, 0);
  ASSERT_GT(leader, 0);
  // The child was reaped and its background sleeper went with the group.
  for (int pid : {leader, background}) {
    for (auto deadline = std::chrono::steady_clock::now() + 30s;
         ::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline;)
      std::this_thread::sleep_for(20ms);
    EXPECT_NE(::kill(pid, 0), 0) << pid;
  }
}

TEST(InstallerCommand, ExcerptsAreShortSingleLines) {
  EXPECT_EQ(cr::error_excerpt(""), "");
  EXPECT_EQ(cr::error_excerpt("\n \r\n\t\n"), "");
  EXPECT_EQ(cr::error_excerpt("one\r\ntwo\rthree\n"), "one / two / three");
  EXPECT_EQ(cr::error_excerpt("bad \xff bytes"), "bad \xEF\xBF\xBD bytes");
  std::string many;
  for (int i = 0; i < 100; ++i) many += "line " + std::to_string(i) + "\n";
  const std::string cut = cr::error_excerpt(many);
  EXPECT_TRUE(cut.ends_with("line 98 / line 99")) << cut;
  EXPECT_FALSE(cut.starts_with("line 0 ")) << cut;
  EXPECT_LE(platform::text::count_scalars(cut), 300u);
}

}  // namespace
