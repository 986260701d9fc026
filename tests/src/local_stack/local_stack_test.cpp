// The files of a local instance in a real temporary home, and the operation lock and progress
// records that every instance operation shares.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "config/stack_definition.hpp"
#include "src/local_stack/local_instances.hpp"
#include "src/local_stack/local_stack.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
namespace li = orvane_desktop::local_instances;
namespace ls = orvane_desktop::local_stack;
using li::Instance;

namespace {

const char* const kA = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
const char* const kB = "9b2c1a7e-5d4f-4e3a-8b1c-2d3e4f5a6b7c";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// The three secrets of an environment file.
std::vector<std::string> secrets_of(const std::string& env) {
  std::vector<std::string> out;
  for (const auto& line : lines_of(env))
    for (const char* key : {"SECRET_KEY=", "VAULT_MASTER_KEY=", "POSTGRES_PASSWORD="})
      if (line.rfind(key, 0) == 0) out.push_back(line.substr(std::string(key).size()));
  return out;
}

bool python_yaml() { return std::system("python3 -c 'import yaml' >/dev/null 2>&1") == 0; }

}  // namespace

TEST(InstanceFiles, AnOrdinaryInstanceOnItsPorts) {
  TempHome home;
  Instance i{kA, "Home", 3004, 8004, false};
  auto dir = ls::write_files(home.paths, i);
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, home.root() / "data" / framework::kAppIdentifier / "local-stacks" / kA);
  EXPECT_EQ(mode_of(*dir), 0700u);
  EXPECT_EQ(slurp(*dir / "docker-compose.yml"), config::stack::compose_file());
  EXPECT_EQ(slurp(*dir / "docker-compose.desktop.yml"),
            "services:\n"
            "  app:\n"
            "    ports: !override\n"
            "      - \"127.0.0.1:8004:8000\"\n"
            "  frontend:\n"
            "    ports: !override\n"
            "      - \"127.0.0.1:3004:3000\"\n"
            "    environment:\n"
            "      SESSION_COOKIE_NAMESPACE: \"" + std::string(kA) + "\"\n");

  EXPECT_EQ(mode_of(*dir / ".env"), 0600u);
  EXPECT_EQ(mode_of(*dir / "workspaces"), 0777u);
  const std::string env = slurp(*dir / ".env");
  ASSERT_EQ(env.back(), '\n');
  auto lines = lines_of(env);
  ASSERT_EQ(lines.size(), 10u) << env;
  EXPECT_EQ(lines[0], "ORVANE_VERSION=1.90.1");
  EXPECT_EQ(lines[4], "PUBLIC_SITE_URL=http://127.0.0.1:3004");
  EXPECT_EQ(lines[5], "PUBLIC_API_URL=http://127.0.0.1:8004");
  EXPECT_EQ(lines[6], "PUBLIC_WS_URL=ws://127.0.0.1:8004");
  EXPECT_EQ(lines[7], "FRONTEND_URL=http://127.0.0.1:3004");
  EXPECT_EQ(lines[8], "CORS_ORIGINS=[\"http://127.0.0.1:3004\"]");
  EXPECT_EQ(lines[9], "SANDBOX_WORKSPACE_ROOT=\"" + (*dir / "workspaces").string() + "\"");
  EXPECT_EQ(names_in(*dir), (std::set<std::string>{"docker-compose.yml", "docker-compose.desktop.yml", ".env",
                                                   "workspaces"}));
}

TEST(InstanceFiles, RunningAgainKeepsTheStackAndTheSecretsAndRewritesTheOverride) {
  TempHome home;
  Instance i{kA, "Home", 3001, 8001, false};
  auto dir = ls::write_files(home.paths, i);
  ASSERT_TRUE(dir) << dir.error();
  const std::string env = slurp(*dir / ".env");
  // A stack definition the instance was updated to stays as it is.
  std::ofstream(*dir / "docker-compose.yml", std::ios::trunc) << "services: {}\n";
  std::ofstream(*dir / "docker-compose.desktop.yml", std::ios::trunc) << "stale";
  ::chmod(dir->c_str(), 0755);

  i.frontend_port = 3009;  // only the override follows the record
  ASSERT_TRUE(ls::write_files(home.paths, i));
  EXPECT_EQ(slurp(*dir / ".env"), env);
  EXPECT_EQ(slurp(*dir / "docker-compose.yml"), "services: {}\n");
  EXPECT_EQ(slurp(*dir / "docker-compose.desktop.yml"), li::overrides(i));
  EXPECT_NE(li::overrides(i).find("127.0.0.1:3009:3000"), std::string::npos);
  EXPECT_EQ(mode_of(*dir), 0700u);
  EXPECT_EQ(names_in(*dir).size(), 4u) << "no temporary file stays behind";
}

TEST(InstanceFiles, TheLegacyInstanceGetsOnlyItsComposeFiles) {
  TempHome home;
  const fs::path dir = home.root() / "data" / framework::kAppIdentifier / "local-stack";
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  auto written = ls::write_files(home.paths, li::legacy());
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, dir);
  EXPECT_EQ(mode_of(dir), 0755u);
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"docker-compose.yml", "docker-compose.desktop.yml"}));
  EXPECT_EQ(slurp(dir / "docker-compose.desktop.yml"),
            "services:\n"
            "  app:\n"
            "    ports: !override\n"
            "      - \"127.0.0.1:8000:8000\"\n"
            "  frontend:\n"
            "    ports: !override\n"
            "      - \"127.0.0.1:3000:3000\"\n");
}

TEST(InstanceFiles, EverySecretIsFreshAndHex) {
  TempHome home;
  auto a = ls::write_files(home.paths, Instance{kA, "A", 3000, 8000, false});
  auto b = ls::write_files(home.paths, Instance{kB, "B", 3001, 8001, false});
  ASSERT_TRUE(a && b);
  auto secrets = secrets_of(slurp(*a / ".env"));
  auto more = secrets_of(slurp(*b / ".env"));
  secrets.insert(secrets.end(), more.begin(), more.end());
  ASSERT_EQ(secrets.size(), 6u);
  const std::regex hex("[0-9a-f]{64}");
  for (const auto& s : secrets) EXPECT_TRUE(std::regex_match(s, hex)) << s;
  EXPECT_EQ(std::set<std::string>(secrets.begin(), secrets.end()).size(), 6u);
}

TEST(InstanceFiles, AnExistingEnvironmentFileIsLeftAlone) {
  TempHome home;
  const fs::path dir = home.root() / "instance";
  fs::create_directories(dir);
  std::ofstream(dir / ".env") << "ORVANE_VERSION=1.80.0\n";
  ASSERT_TRUE(li::write_environment(dir, Instance{kA, "A", 3000, 8000, false}));
  EXPECT_EQ(slurp(dir / ".env"), "ORVANE_VERSION=1.80.0\n");
  EXPECT_FALSE(fs::exists(dir / "workspaces"));
}

// Its database keeps the password of the first ".env": an installed instance never gets new secrets.
TEST(InstanceFiles, AnInstalledInstanceWithoutItsEnvironmentFileFails) {
  TempHome home;
  Instance set_up{kA, "A", 3000, 8000, false};
  auto dir = ls::write_files(home.paths, set_up);
  ASSERT_TRUE(dir) << dir.error();
  fs::remove(*dir / ".env");
  fs::remove(*dir / "workspaces");
  Instance installed = set_up;
  installed.installed = true;
  for (int round = 0; round < 2; ++round) {
    auto again = ls::write_files(home.paths, installed);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "The instance's settings file " + (*dir / ".env").string() +
                                 " is missing; restore it from a backup or set the instance up again.");
    EXPECT_EQ(names_in(*dir), (std::set<std::string>{"docker-compose.yml", "docker-compose.desktop.yml"}))
        << "no .env, no workspaces, no temporary file";
  }
  // A dangling link is still the instance's own file.
  fs::create_symlink(*dir / "elsewhere", *dir / ".env");
  EXPECT_TRUE(ls::write_files(home.paths, installed));
  EXPECT_TRUE(fs::is_symlink(*dir / ".env"));
}

TEST(InstanceFiles, AFailedWriteLeavesNeitherTheFileNorItsTemporary) {
  TempHome home;
  const fs::path dir = home.root() / "instance";
  fs::create_directories(dir);
  // Files may grow to 64 bytes only: the write of ".env" fails part-way with EFBIG.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto written = li::write_environment(dir, Instance{kA, "A", 3000, 8000, false});
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "File too large (os error 27)");
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"workspaces"}));
}

TEST(InstanceFiles, AFolderThatEnvironmentFilesCannotCarryIsRefused) {
  const std::string refused =
      "The folder of this local workspace has a quotation mark, a dollar sign or a line break in its path, which its "
      "settings file cannot hold. Choose a data folder (XDG_DATA_HOME) without them, then retry setup.";
  struct Case {
    const char* folder;
    bool accepted;
  } cases[] = {
      {"data-$HOME", false}, {"data-${SECRET_KEY}", false}, {"da\"ta", false}, {"da\nta", false},
      {"da\rta", false},    {"it's mine", true},           {"back\\slash", true},
  };
  for (const auto& c : cases) {
    TempHome home;
    const fs::path data = home.root() / c.folder;
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    Instance i{kA, "Home", 3000, 8000, false};
    auto dir = ls::write_files(home.paths, i);
    if (!c.accepted) {
      ASSERT_FALSE(dir) << c.folder;
      EXPECT_EQ(dir.error(), refused);
      const fs::path folder = data / framework::kAppIdentifier / "local-stacks" / kA;
      EXPECT_FALSE(fs::exists(folder / ".env")) << c.folder;
      EXPECT_FALSE(fs::exists(folder / "workspaces")) << c.folder;
      continue;
    }
    ASSERT_TRUE(dir) << c.folder << ": " << dir.error();
    auto lines = lines_of(slurp(*dir / ".env"));
    std::string root = (*dir / "workspaces").string();
    for (char& ch : root)
      if (ch == '\\') ch = '/';
    EXPECT_EQ(lines.back(), "SANDBOX_WORKSPACE_ROOT=\"" + root + "\"") << c.folder;
  }
}

TEST(InstanceFiles, TheFolderCannotBeMade) {
  TempHome home;
  // A plain file where the folder of instances belongs.
  const fs::path data = home.root() / "data" / framework::kAppIdentifier;
  fs::create_directories(data);
  std::ofstream(data / "local-stacks") << "x";
  auto written = ls::write_files(home.paths, Instance{kA, "A", 3000, 8000, false});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Not a directory (os error 20)");
}

TEST(StackDefinition, IsAComposeFileWithEveryServiceAndNoUnfilledSetting) {
  const std::string text(config::stack::compose_file());
  EXPECT_EQ(text.find("@ORVANE_"), std::string::npos);
  EXPECT_NE(text.find("${POSTGRES_PASSWORD:-"), std::string::npos);
  if (!python_yaml()) GTEST_SKIP() << "python3 with yaml is not installed";
  TempHome home;
  auto dir = ls::write_files(home.paths, Instance{kA, "A", 3000, 8000, false});
  ASSERT_TRUE(dir);
  const fs::path script = home.root() / "check.py";
  std::ofstream(script) << R"PY(
import json, sys, yaml
d = yaml.safe_load(open(sys.argv[1]))
s = d["services"]
assert set(s) == {"migrate", "app", "db", "redis", "worker", "frontend", "minio", "artifact-render",
                  "browser", "browser-egress", "pocketd"}, sorted(s)
unprofiled = {n for n, v in s.items() if "profiles" not in v}
assert unprofiled == {"migrate", "app", "db", "redis", "worker", "frontend"}, unprofiled
profiles = {n: v["profiles"] for n, v in s.items() if "profiles" in v}
assert profiles == {"minio": ["objectstore"], "artifact-render": ["artifact-render"], "browser": ["browser"],
                    "browser-egress": ["browser"], "pocketd": ["sandbox"]}, profiles
checks = {n: (v["healthcheck"]["interval"], v["healthcheck"]["timeout"], v["healthcheck"]["retries"],
              v["healthcheck"].get("start_period")) for n, v in s.items() if "healthcheck" in v}
assert checks == {"app": ("30s", "10s", 3, "30s"), "db": ("10s", "5s", 5, "30s"), "redis": ("10s", "5s", 5, "10s"),
                  "worker": ("15s", "5s", 3, "90s"), "frontend": ("30s", "10s", 3, "40s"),
                  "minio": ("5s", "5s", 10, None)}, checks
assert s["migrate"]["depends_on"] == {"db": {"condition": "service_healthy"}}
for n in ("app", "worker"):
    assert s[n]["depends_on"] == {"migrate": {"condition": "service_completed_successfully"},
                                  "redis": {"condition": "service_healthy"}}, n
    assert s[n]["networks"] == ["backend", "render", "browser"], n
assert s["frontend"]["depends_on"] == {"app": {"condition": "service_healthy"}}
assert s["migrate"]["restart"] == "no"
assert s["app"]["ports"] == ["8000:8000"] and s["frontend"]["ports"] == ["3000:3000"]
# Published ports other than the two the override replaces answer on this computer only.
assert s["minio"]["ports"] == ["127.0.0.1:9000:9000", "127.0.0.1:9001:9001"], s["minio"]["ports"]
for n, v in s.items():
    if n not in ("app", "frontend"):
        assert all(str(p).startswith("127.0.0.1:") for p in v.get("ports", [])), (n, v.get("ports"))
for n in ("migrate", "app", "worker", "pocketd"):
    assert [f["path"] for f in s[n]["env_file"]] == ["./.env", "./backend/.env"], n
    assert all(f["required"] is False for f in s[n]["env_file"]), n
assert s["app"]["environment"]["BROWSER_EGRESS_PROXY"] == "${BROWSER_EGRESS_PROXY-http://browser-egress:3128}"
runtimes = json.loads(s["pocketd"]["environment"]["POCKETD_RUNTIMES"].replace("$$", "$"))
assert sorted(runtimes) == ["desktop", "workbench"]
for name, r in runtimes.items():
    assert r["mem_limit"] == "2g" and r["network_mode"] == "bridge" and r["runtime"]["name"] == name
    assert r["runtime"]["base_image"] == "python:3.12-slim" and len(r["runtime"]["packages"]) == 17
assert d["networks"]["render"] == {"internal": True}
assert d["networks"]["backend"] == {"driver": "bridge"} and d["networks"]["browser"] == {"driver": "bridge"}
assert set(d["volumes"]) == {"media_data", "minio_data", "postgres_data"}

class Loader(yaml.SafeLoader):
    pass
Loader.add_constructor("!override", lambda loader, node: loader.construct_sequence(node))
o = yaml.load(open(sys.argv[2]), Loader=Loader)
assert o["services"]["app"]["ports"] == ["127.0.0.1:8000:8000"], o
assert o["services"]["frontend"]["environment"]["SESSION_COOKIE_NAMESPACE"] == sys.argv[3]
)PY";
  const std::string command = "python3 " + script.string() + " " + (*dir / "docker-compose.yml").string() + " " +
                              (*dir / "docker-compose.desktop.yml").string() + " " + kA;
  EXPECT_EQ(std::system(command.c_str()), 0);
}

namespace {

// An instance operation as set-up, start, stop and update run one: the lock for its whole length.
platform::Status operation(const std::function<platform::Status()>& body) {
  ORVANE_TRY(auto lock, ls::take_operations());
  return body();
}

}  // namespace

TEST(OperationLock, OneOperationAtATimeAndFreeAfterAnyEnd) {
  std::atomic<bool> held{false}, leave{false};
  platform::Status first;
  std::thread running([&] {
    first = operation([&]() -> platform::Status {
      held = true;
      while (!leave) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return {};
    });
  });
  while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  bool ran = false;
  auto second = operation([&]() -> platform::Status {
    ran = true;
    return {};
  });
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Another local instance operation is still running.");
  EXPECT_FALSE(ran) << "a refused operation changes nothing";
  leave = true;
  running.join();
  EXPECT_TRUE(first) << "the running operation was not disturbed";

  struct Case {
    const char* name;
    std::function<platform::Status()> body;
  } cases[] = {
      {"success", [] { return platform::Status{}; }},
      {"failure", [] { return platform::Status(platform::fail("The step failed.")); }},
      {"exception", []() -> platform::Status { throw std::runtime_error("thrown"); }},
  };
  for (const auto& c : cases) {
    try {
      (void)operation(c.body);
    } catch (const std::exception&) {
    }
    auto next = operation([] { return platform::Status{}; });
    EXPECT_TRUE(next) << "after " << c.name;
  }
}

TEST(Progress, EveryStepByNameWithNullForWhatIsAbsent) {
  struct Case {
    ls::Progress progress;
    const char* json;
  } cases[] = {
      {{ls::Step::files, std::nullopt, kA},
       R"({"step":"files","detail":null,"instance_id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301"})"},
      {{ls::Step::download, "12 of 40 MB", std::nullopt}, R"({"step":"download","detail":"12 of 40 MB","instance_id":null})"},
      {{ls::Step::start, std::nullopt, std::nullopt}, R"({"step":"start","detail":null,"instance_id":null})"},
      {{ls::Step::owner, std::nullopt, std::nullopt}, R"({"step":"owner","detail":null,"instance_id":null})"},
      {{ls::Step::backup, "Backing up the database, files and keys before applying the update.", std::nullopt},
       R"({"step":"backup","detail":"Backing up the database, files and keys before applying the update.","instance_id":null})"},
      {{ls::Step::restart, std::nullopt, std::nullopt}, R"({"step":"restart","detail":null,"instance_id":null})"},
      {{ls::Step::done, std::nullopt, std::nullopt}, R"({"step":"done","detail":null,"instance_id":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(ls::to_json(c.progress).dump(), c.json);
}
