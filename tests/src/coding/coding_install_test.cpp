// Installing the coding runtime from a loopback distribution server: the download's checks, the
// unpacking, the package install and the checks after it, the revision folders and their repair,
// and one installation at a time.
//
// The archives are laid out as the Node.js project's release archives; their Node.js runs the
// system's node, and their npm stands in for the real one: on "ci" it lays out the runtime's
// packages as small programs, or fails, hangs or leaves a piece out, as the archive's mode file
// says (the real npm needs the registry: runtime_install_integration_test runs it).

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "platform/async.hpp"
#include "platform/codec.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "src/coding/coding_runtime.hpp"
#include "support/dist_fixture.hpp"
#include "support/own_mounts.hpp"
#include "support/temp_home.hpp"

namespace cr = orvane_desktop::coding_runtime;
namespace fs = std::filesystem;
namespace async = platform::async;
using cr::AgentId;
using namespace std::chrono_literals;

namespace {

const std::string kArchive = "node-v24.19.0-linux-x64.tar.gz";

constexpr const char* kFakeNpm = R"JS(
const fs = require("fs"), path = require("path");
const mode = fs.readFileSync(path.join(__dirname, "mode"), "utf8").trim();
fs.writeFileSync("npm-call.json", JSON.stringify({
  argv: process.argv.slice(2), cwd: process.cwd(), pid: process.pid,
  userconfig: process.env.NPM_CONFIG_USERCONFIG, cache: process.env.NPM_CONFIG_CACHE,
  registry: process.env.NPM_CONFIG_REGISTRY, path: process.env.PATH }));
if (mode === "fail") {
  console.error("npm error code E404\nnpm error 404 Not Found - GET http://127.0.0.1/zod");
  process.exit(1);
}
if (mode === "hang") { setInterval(() => {}, 1000); return; }
const put = (rel, text, exec) => {
  fs.mkdirSync(path.dirname(rel), { recursive: true });
  fs.writeFileSync(rel, text, { mode: exec ? 0o755 : 0o644 });
};
fs.mkdirSync("npm-cache", { recursive: true });
if (mode !== "no-adapter") put("node_modules/@agentclientprotocol/claude-agent-acp/dist/index.js", "// adapter\n");
put("node_modules/@agentclientprotocol/codex-acp/dist/index.js", "// adapter\n");
if (mode !== "no-claude")
  put("node_modules/@anthropic-ai/claude-agent-sdk-linux-x64/claude",
      mode === "claude-fails" ? "#!/bin/sh\nexit 4\n" : "#!/bin/sh\necho \"$@\" > claude-said\n", true);
put("node_modules/@openai/codex/bin/codex.js", "require('fs').writeFileSync('codex-said', process.argv.slice(2).join(' '));\n");
if (mode === "fill") {
  // The disk filled to the last byte behind the install; the checks after it rewrite files that
  // are there already, in the room these hold.
  for (const said of ["claude-said", "codex-said"]) fs.writeFileSync(said, "x".repeat(4096));
  const fd = fs.openSync("npm-cache/filler", "w"), chunk = Buffer.alloc(65536);
  try { for (;;) fs.writeSync(fd, chunk); } catch (e) { if (e.code !== "ENOSPC") throw e; }
  fs.closeSync(fd);
}
)JS";

void put(const fs::path& path, std::string_view text, bool exec = false) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  if (exec) fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

std::string digest_of(const fs::path& file) { return platform::codec::sha256_hex(*platform::files::read(file)); }

// Names of the entries of a folder.
std::vector<std::string> names(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class Install : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(served); }
  void TearDown() override { cr::configure(cr::default_source()); }

  // Puts an archive for `variant` whose npm behaves as `mode`; gives its digest.
  std::string archive(const std::string& variant, const std::string& mode = "ok") {
    const fs::path stage = home.root() / ("stage-" + variant);
    const fs::path top = stage / "node-v24.19.0-linux-x64";
    put(top / "bin/node", "#!/bin/sh\nexec /usr/bin/node \"$@\"\n", true);
    put(top / "lib/node_modules/npm/bin/npm-cli.js", kFakeNpm);
    put(top / "lib/node_modules/npm/bin/mode", mode);
    fs::create_directories(served / variant);
    const fs::path out = served / variant / kArchive;
    const std::string command = "tar -czf '" + out.string() + "' -C '" + stage.string() + "' node-v24.19.0-linux-x64";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return digest_of(out);
  }

  cr::Source source(const std::string& variant, const std::string& digest) {
    cr::Source s;
    s.distribution = server.base() + "/" + variant;
    s.registry = server.base() + "/registry/";
    s.releases = {{"linux", std::string(cr::build_arch()), "linux-x64.tar.gz", digest}};
    s.check_storage = [this](const fs::path&) -> platform::Status {
      ++storage_checks;
      return {};
    };
    return s;
  }

  platform::Result<cr::Runtime> prepare(cr::Source s) {
    auto task = cr::prepare_at(folder, std::move(s));
    return async::block_on(std::move(task));
  }

  // Nothing but the given entries in the runtime folder.
  void expect_folder(std::vector<std::string> want) {
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names(folder), want);
  }

  TempHome home;
  fs::path served = home.root() / "served";
  fs::path folder = home.root() / "data/coding-runtime";
  test_support::DistServer server{served};
  std::atomic<int> storage_checks{0};
};

TEST_F(Install, InstallsARevisionAndThenAnswersAtOnce) {
  ASSERT_GT(server.port(), 0);
  const std::string digest = archive("good");
  auto runtime = prepare(source("good", digest));
  ASSERT_TRUE(runtime) << runtime.error();
  const fs::path final_dir = folder / cr::revision();
  EXPECT_EQ(runtime->root, final_dir);
  EXPECT_EQ(runtime->node, final_dir / "node-v24.19.0-linux-x64/bin/node");
  EXPECT_TRUE(cr::complete(*runtime));
  expect_folder({cr::revision()});

  // The files of a revision; the archive is gone.
  EXPECT_EQ(*platform::files::read(final_dir / "ready"), cr::revision());
  EXPECT_EQ(*platform::files::read(final_dir / "package.json"), cr::PACKAGE_JSON);
  EXPECT_EQ(*platform::files::read(final_dir / "package-lock.json"), cr::PACKAGE_LOCK);
  EXPECT_EQ(*platform::files::read(final_dir / "npmrc"), "registry=" + server.base() + "/registry/\n");
  EXPECT_FALSE(fs::exists(final_dir / kArchive));

  // npm ran as the runtime's node in the work folder, on the lock only, with settings of its own.
  auto call = platform::json::parse_value(*platform::files::read(final_dir / "npm-call.json"));
  ASSERT_TRUE(call);
  const std::string work = (*call)["cwd"];
  EXPECT_TRUE(fs::path(work).filename().string().starts_with("pending-")) << work;
  EXPECT_EQ((*call)["argv"], platform::json::Value::array({"ci", "--ignore-scripts", "--include=optional", "--no-audit", "--no-fund"}));
  EXPECT_EQ((*call)["userconfig"], work + "/npmrc");
  EXPECT_EQ((*call)["cache"], work + "/npm-cache");
  EXPECT_EQ((*call)["registry"], server.base() + "/registry/");
  EXPECT_TRUE((*call)["path"].get<std::string>().starts_with(work + "/node-v24.19.0-linux-x64/bin:"));
  // Both CLIs were asked for their version.
  EXPECT_EQ(*platform::files::read(final_dir / "claude-said"), "--version\n");
  EXPECT_EQ(*platform::files::read(final_dir / "codex-said"), "--version");
  EXPECT_EQ(server.count("good"), 1);
  EXPECT_EQ(storage_checks, 1);

  // Complete: neither the network nor the storage check again.
  auto again = prepare(source("good", digest));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->root, final_dir);
  // A build that emptied the digest still finds the installed runtime.
  auto unchecked = prepare(source("good", ""));
  ASSERT_TRUE(unchecked) << unchecked.error();
  EXPECT_EQ(unchecked->root, final_dir);
  EXPECT_EQ(server.count("good"), 1);
  EXPECT_EQ(storage_checks, 1);
}

TEST_F(Install, TheDownloadIsCheckedBeforeAnythingIsUnpacked) {
  ASSERT_GT(server.port(), 0);
  const std::string digest = archive("good");
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  const std::string integrity = "The coding runtime failed its integrity check. Try downloading again.";
  struct Case {
    std::string variant, digest, sentence;
  };
  archive("cut");
  const Case cases[] = {
      {"good", std::string(64, '0'), integrity},
      {"good", std::string(digest).replace(0, 1, digest[0] == 'a' ? "b" : "a"), integrity},
      // A redirect is not followed: its own body fails the check.
      {"redirect", digest, integrity},
      {"cut", digest_of(served / "cut" / kArchive), "The answer of " + host + " ended before its body was complete."},
      {"status-404", digest, "Cannot download coding tools: the server " + host + " answered with status 404."},
      {"status-503", digest, "Cannot download coding tools: the server " + host + " answered with status 503."},
  };
  for (const Case& c : cases) {
    auto r = prepare(source(c.variant, c.digest));
    ASSERT_FALSE(r) << c.variant;
    EXPECT_EQ(r.error(), c.sentence) << c.variant;
    // Nothing half-made stays behind.
    expect_folder({});
  }
  EXPECT_EQ(server.count("elsewhere"), 0);

  cr::Source unreachable = source("good", digest);
  unreachable.distribution = "http://127.0.0.1:1";
  auto refused = prepare(unreachable);
  EXPECT_TRUE(refused.error().starts_with("Cannot download coding tools: The server 127.0.0.1:1 could not be reached"))
      << refused.error();
}

TEST_F(Install, TheDownloadMayBeExactly256MiB) {
  ASSERT_GT(server.port(), 0);
  // Exactly the limit is read to its end (and then fails the check); one byte more is refused.
  auto at_limit = prepare(source("bytes-268435456", std::string(64, '0')));
  EXPECT_EQ(at_limit.error(), "The coding runtime failed its integrity check. Try downloading again.");
  auto over = prepare(source("bytes-268435457", std::string(64, '0')));
  EXPECT_EQ(over.error(), "The coding runtime download exceeded its size limit.");
  expect_folder({});
}

// The runtime's folder on a disk too small for the download (its own tmpfs): the failure names
// what could not be saved, where, and why, and nothing of it stays.
TEST_F(Install, ADownloadThatDoesNotFitSaysWhatCouldNotBeSavedAndWhy) {
  RUN_IN_OWN_MOUNTS();
  ASSERT_GT(server.port(), 0);
  test_support::SmallDisk disk(folder, 64 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  auto r = prepare(source("bytes-1048576", std::string(64, '0')));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Cannot save the coding runtime download to " + folder.string() + "/")) << r.error();
  EXPECT_TRUE(r.error().ends_with("/" + kArchive + ": No space left on device (os error 28)")) << r.error();
  expect_folder({});
}

// A disk that fills while the runtime is prepared: the mark written last names what could not be
// saved, where, and why, and nothing of the revision stays.
TEST_F(Install, AMarkThatDoesNotFitSaysWhatCouldNotBeSavedAndWhy) {
  RUN_IN_OWN_MOUNTS();
  ASSERT_GT(server.port(), 0);
  const std::string digest = archive("fill", "fill");
  test_support::SmallDisk disk(folder, 1024 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  auto r = prepare(source("fill", digest));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Cannot save the mark that the coding runtime is ready to " + folder.string() +
                                    "/pending-"))
      << r.error();
  EXPECT_TRUE(r.error().ends_with("/ready: No space left on device (os error 28)")) << r.error();
  expect_folder({});
}

TEST_F(Install, EveryLaterStepsFailureRemovesTheWorkFolder) {
  ASSERT_GT(server.port(), 0);
  const std::string plain = "Could not install coding tools. Check your connection and try again.";
  // An archive tar cannot read, with the right digest.
  put(served / "garbage" / kArchive, "this is no archive at all");
  auto unpack = prepare(source("garbage", digest_of(served / "garbage" / kArchive)));
  ASSERT_FALSE(unpack);
  EXPECT_TRUE(unpack.error().starts_with("Could not unpack coding tools. Check your connection and try again. Details: "))
      << unpack.error();
  EXPECT_NE(unpack.error().find("tar"), std::string::npos) << unpack.error();
  expect_folder({});

  struct Case {
    std::string mode, sentence;
  };
  const Case cases[] = {
      {"fail", plain + " Details: npm error code E404 / npm error 404 Not Found - GET http://127.0.0.1/zod"},
      {"no-adapter", "A coding adapter was missing after installation."},
      {"no-claude", std::string(cr::kClaudeIncomplete)},
      {"claude-fails", "Could not verify coding tools. Check your connection and try again."},
  };
  for (const Case& c : cases) {
    auto r = prepare(source(c.mode, archive(c.mode, c.mode)));
    ASSERT_FALSE(r) << c.mode;
    EXPECT_EQ(r.error(), c.sentence) << c.mode;
    expect_folder({});
  }
}

TEST_F(Install, RefusalsBeforeTheDownloadTouchNothing) {
  ASSERT_GT(server.port(), 0);
  const std::string digest = archive("good");
  cr::Source full = source("good", digest);
  full.check_storage = [](const fs::path&) -> platform::Status {
    return platform::fail("Mirevo needs at least 4 GB of free storage for local setup. Free up resources or connect to a company server, then retry.");
  };
  EXPECT_EQ(prepare(full).error(),
            "Mirevo needs at least 4 GB of free storage for local setup. Free up resources or connect to a company server, then retry.");
  cr::Source elsewhere = source("good", digest);
  elsewhere.releases[0].arch = "sparc";
  EXPECT_EQ(prepare(elsewhere).error(), cr::kUnsupported);
  EXPECT_EQ(prepare(source("good", "")).error(), cr::kNoDownload);
  EXPECT_EQ(server.count("good"), 0);
}

TEST_F(Install, ABrokenRevisionIsMovedAsideAndReplaced) {
  ASSERT_GT(server.port(), 0);
  const std::string digest = archive("good");
  const fs::path final_dir = folder / cr::revision();
  // Complete but for its marker, which holds a newline more.
  put(final_dir / "ready", cr::revision() + "\n");
  put(final_dir / "node_modules/big-leftover", std::string(1000, 'x'));
  auto runtime = prepare(source("good", digest));
  ASSERT_TRUE(runtime) << runtime.error();
  EXPECT_TRUE(cr::complete(*runtime));
  EXPECT_FALSE(fs::exists(final_dir / "node_modules/big-leftover"));
  // The moved-aside folder went with the other leftovers.
  expect_folder({cr::revision()});

  // A plain file in the revision's place is moved aside too.
  fs::remove_all(final_dir);
  put(final_dir, "not a folder");
  runtime = prepare(source("good", digest));
  ASSERT_TRUE(runtime) << runtime.error();
  EXPECT_TRUE(cr::complete(*runtime));
  expect_folder({cr::revision()});
}

TEST_F(Install, AnAbandonedInstallationLeavesNoHalfRevisionAndIsClearedNextTime) {
  ASSERT_GT(server.port(), 0);
  const std::string hang = archive("hang", "hang");
  std::optional<platform::Result<cr::Runtime>> outcome;
  auto handle = async::spawn_task([](cr::Source s, fs::path f, std::optional<platform::Result<cr::Runtime>>& out) -> async::Task<void> {
    auto preparing = cr::prepare_at(std::move(f), std::move(s));
    out = co_await std::move(preparing);
  }(source("hang", hang), folder, outcome));

  // Wait until npm runs (its record of the call is written whole), then drop the task.
  int npm_pid = 0;
  for (auto deadline = std::chrono::steady_clock::now() + 60s; npm_pid == 0 && std::chrono::steady_clock::now() < deadline;) {
    for (const auto& name : names(folder)) {
      if (!name.starts_with("pending-")) continue;
      auto text = platform::files::read(folder / name / "npm-call.json");
      if (!text) continue;
      auto recorded = platform::json::parse_value(*text);
      if (recorded && recorded->is_object() && (*recorded)["pid"].is_number_integer()) npm_pid = (*recorded)["pid"].get<int>();
    }
    if (npm_pid == 0) std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(npm_pid, 0) << "npm did not run";
  handle.abort();
  async::block_on(handle.stopped());
  EXPECT_FALSE(outcome);
  // npm went with its process group; the revision never got its name.
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       ::kill(npm_pid, 0) == 0 && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(20ms);
  EXPECT_NE(::kill(npm_pid, 0), 0) << platform::files::read("/proc/" + std::to_string(npm_pid) + "/stat").value_or("");
  EXPECT_FALSE(fs::exists(folder / cr::revision()));
  auto left = names(folder);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with("pending-"));
  EXPECT_FALSE(cr::existing(home.paths).value_or(std::nullopt));

  // The next preparation clears the leftover (and only leftovers of its own kinds).
  put(folder / "pending-not-a-uuid/keep", "x");
  put(folder / std::string(64, 'e') / "ready", "another build's revision");
  auto runtime = prepare(source("good", archive("good")));
  ASSERT_TRUE(runtime) << runtime.error();
  expect_folder({cr::revision(), std::string(64, 'e'), "pending-not-a-uuid"});
}

TEST_F(Install, ConcurrentPreparationsShareOneInstallation) {
  ASSERT_GT(server.port(), 0);
  const cr::Source s = source("good", archive("good"));
  constexpr int kCallers = 3;
  std::vector<std::optional<platform::Result<cr::Runtime>>> results(kCallers);
  std::vector<async::TaskHandle> handles;
  for (int i = 0; i < kCallers; ++i)
    handles.push_back(async::spawn_task([](cr::Source s, fs::path f, std::optional<platform::Result<cr::Runtime>>& out) -> async::Task<void> {
      auto preparing = cr::prepare_at(std::move(f), std::move(s));
    out = co_await std::move(preparing);
    }(s, folder, results[i])));
  for (auto& handle : handles) async::block_on(handle.stopped());
  for (auto& result : results) {
    ASSERT_TRUE(result && *result) << (result ? result->error() : "not run");
    EXPECT_EQ((*result)->root, folder / cr::revision());
  }
  EXPECT_EQ(server.count("good"), 1);
  EXPECT_EQ(storage_checks, 1);
  expect_folder({cr::revision()});
}

}  // namespace
