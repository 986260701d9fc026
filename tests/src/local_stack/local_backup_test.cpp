// Release rules, the configuration switch, backups and the update sequence of a local instance,
// against the fake docker (there is no container engine here), the real tar, sh and df.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "config/stack_definition.hpp"
#include "src/local_stack/local_backup.hpp"
#include "src/local_stack/local_instances.hpp"
#include "src/local_stack/local_stack.hpp"
#include "support/fake_docker.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
namespace lb = orvane_desktop::local_backup;
namespace li = orvane_desktop::local_instances;
namespace ls = orvane_desktop::local_stack;
namespace process = platform::process;
using namespace std::chrono_literals;

namespace {

const char* const kId = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
const std::string kBackupFailed = "Could not back up the local workspace. The update was not applied.";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

process::Command sh(const std::string& script) {
  process::Command c;
  c.program = "/bin/sh";
  c.args = {"-c", script};
  return c;
}

}  // namespace

TEST(ReleaseRules, Versions) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"1.90.1", true},      {"01.2.3", true},   {"1.4294967295.0", true}, {"1.0.0", true},
      {"2.0.0", false},      {"0.99.0", false},  {"1.90", false},          {"1.90.1.0", false},
      {"1.90.1.", false},    {"v1.90.1", false}, {"1.90.x", false},        {"1..1", false},
      {"1.4294967296.0", false}, {" 1.90.1", false}, {"1.90.1 ", false}, {"+1.90.1", false},
      {"1.-1.0", false},     {"", false},        {"1.90.1\n", false},
  };
  for (const auto& c : cases) {
    auto v = lb::version(c.text);
    EXPECT_EQ(v.has_value(), c.valid) << c.text;
    if (!v) {
      EXPECT_EQ(v.error(), "The platform release version is invalid.") << c.text;
    }
  }
  EXPECT_EQ(*lb::version("01.2.3"), (std::array<std::uint32_t, 3>{1, 2, 3}));
}

TEST(ReleaseRules, DowngradesAreRefusedComparingNumbers) {
  const std::string newer =
      "This workspace uses a newer platform release. Update the Mirevo app before updating this workspace; its "
      "database was not changed.";
  struct Case {
    const char* current;
    const char* target;
    std::string error;  // empty: accepted
  } cases[] = {
      {"1.89.3", "1.90.1", ""},
      {"1.90.1", "1.90.1", ""},
      {"1.9.9", "1.90.1", ""},
      {"1.100.0", "1.90.1", newer},
      {"1.90.2", "1.90.1", newer},
      {"2.0.0", "1.90.1", "The platform release version is invalid."},
      {"1.90.1", "latest", "The platform release version is invalid."},
  };
  for (const auto& c : cases) {
    auto r = lb::prevent_downgrade(c.current, c.target);
    EXPECT_EQ(r ? "" : r.error(), c.error) << c.current << " -> " << c.target;
  }
}

TEST(ReleaseRules, ThePinOfAnEnvironmentFile) {
  TempHome home;
  struct Case {
    std::string env;
    std::optional<std::string> pin;
  } cases[] = {
      {"ORVANE_VERSION=1.90.1\nSECRET_KEY=x\n", "1.90.1"},
      {"SECRET_KEY=x\nORVANE_VERSION=\"1.89.0\"\n", "1.89.0"},
      {"ORVANE_VERSION='1.89.0'\r\n", "1.89.0"},
      {"ORVANE_VERSION=  1.88.2  \n", "1.88.2"},
      {"  ORVANE_VERSION=\"1.89.0\"\n", std::nullopt},
      {"ORVANE_VERSION=latest\nORVANE_VERSION=1.90.1\n", std::nullopt},  // only the first line counts
      {"ORVANE_VERSION=2.0.0\n", std::nullopt},
      {"SECRET_KEY=x\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    put(home.root() / "i" / ".env", c.env);
    auto pin = lb::pinned_version(home.root() / "i");
    ASSERT_TRUE(pin) << pin.error();
    EXPECT_EQ(*pin, c.pin) << c.env;
  }
  auto missing = lb::pinned_version(home.root() / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "The instance's settings file " + (home.root() / "none" / ".env").string() +
                                 " is missing; restore it from a backup or set the instance up again.");
}

TEST(ConfigurationSwitch, PinsTheTargetFirstAndTakesTheNextStackDefinition) {
  TempHome home;
  const fs::path dir = home.root() / "i", backup = home.root() / "backup";
  put(dir / ".env", "ORVANE_VERSION=1.89.0\r\nSECRET_KEY=k\r\n  ORVANE_VERSION=1.88.0\r\nPOSTGRES_PASSWORD=p");
  put(dir / "docker-compose.yml", "old stack\n");
  put(dir / "docker-compose.update.yml", "next stack\n");
  put(backup / ".env", "backup env\n");
  put(backup / "docker-compose.yml", "backup stack\n");
  ::chmod((dir / ".env").c_str(), 0600);
  ASSERT_TRUE(lb::apply_configuration(dir, backup, "1.90.1"));
  EXPECT_EQ(slurp(dir / ".env"), "ORVANE_VERSION=1.90.1\nSECRET_KEY=k\nPOSTGRES_PASSWORD=p\n");
  EXPECT_EQ(mode_of(dir / ".env"), 0600u);
  EXPECT_EQ(slurp(dir / "docker-compose.yml"), "next stack\n");
  EXPECT_FALSE(fs::exists(dir / "docker-compose.update.yml"));
  EXPECT_EQ(names_in(dir), (std::set<std::string>{".env", "docker-compose.yml"})) << "no temporary file stays";
}

TEST(ConfigurationSwitch, AFailedSwitchPutsTheBackupsFilesBack) {
  TempHome home;
  const fs::path dir = home.root() / "i", backup = home.root() / "backup";
  put(dir / ".env", "ORVANE_VERSION=1.89.0\n");
  put(dir / "docker-compose.yml", "old stack\n");
  put(backup / ".env", "ORVANE_VERSION=1.89.0\nSECRET_KEY=from-backup\n");
  put(backup / "docker-compose.yml", "backup stack\n");
  // No next stack definition: the rename fails after the new pin was written.
  auto r = lb::apply_configuration(dir, backup, "1.90.1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
  EXPECT_EQ(slurp(dir / ".env"), "ORVANE_VERSION=1.89.0\nSECRET_KEY=from-backup\n") << "the new pin is undone";
  EXPECT_EQ(slurp(dir / "docker-compose.yml"), "backup stack\n");
  EXPECT_EQ(mode_of(dir / ".env"), 0600u) << "the restored keys are private";
  EXPECT_EQ(names_in(dir), (std::set<std::string>{".env", "docker-compose.yml"})) << "restored through renames";

  // A bad target never touches the files, and a restore that fails says so after the cause.
  put(dir / "docker-compose.update.yml", "next stack\n");
  fs::remove(backup / ".env");
  r = lb::apply_configuration(dir, backup, "1.90");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "The platform release version is invalid.. Could not restore the previous configuration: No such file or "
            "directory (os error 2)");
}

TEST(Archives, StandardOutputGoesStraightIntoAPrivateNewFile) {
  TempHome home;
  const fs::path target = home.root() / "out.bin";
  ASSERT_TRUE(lb::write_archive(sh("head -c 300000 /dev/zero; echo noise >&2"), target));
  EXPECT_EQ(fs::file_size(target), 300000u);
  EXPECT_EQ(mode_of(target), 0600u);

  // An existing file is never overwritten, and the command does not run.
  const fs::path marker = home.root() / "ran";
  auto again = lb::write_archive(sh("touch " + marker.string()), target);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "File exists (os error 17)");
  EXPECT_FALSE(fs::exists(marker));

  struct Case {
    const char* script;
    std::string error;
  } cases[] = {
      {"echo 'pg_dump: error' >&2; exit 1", kBackupFailed},
      {"kill -TERM $$", kBackupFailed},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto r = lb::write_archive(sh(c.script), home.root() / ("failed-" + std::to_string(n++)));
    ASSERT_FALSE(r) << c.script;
    EXPECT_EQ(r.error(), c.error) << c.script;
  }
  process::Command missing;
  missing.program = "/nonexistent/docker";
  auto r = lb::write_archive(std::move(missing), home.root() / "never");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("The command could not start: ")) << r.error();
}

TEST(Archives, PastTheLimitTheCommandIsKilledFirst) {
  TempHome home;
  const fs::path pid_file = home.root() / "pid";
  const auto began = std::chrono::steady_clock::now();
  auto r = lb::write_archive(sh("echo $$ > " + pid_file.string() + "; exec sleep 30"), home.root() / "slow", 1s);
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The workspace backup took too long. The update was not applied.");
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 5s);
  const int pid = std::stoi(slurp(pid_file));
  EXPECT_NE(::kill(pid, 0), 0) << "the archive command ended before the sentence came back";
}

namespace {

// An installed instance whose files are in place, with the fake docker as the engine.
class Instance : public ::testing::Test {
 protected:
  void SetUp() override {
    docker_.export_env();
    // Written while it was set up, then marked installed.
    instance_ = li::Instance{kId, "Home", 3990, 8990, false};
    auto written = ls::write_files(home_.paths, instance_);
    instance_.installed = true;
    ASSERT_TRUE(written) << written.error();
    dir_ = *written;
  }
  void TearDown() override {
    docker_.stop_instances();
    docker_.restore_env();
  }
  fs::path docker() const { return docker_.bin() / "docker"; }
  void pin(const std::string& line) {
    std::string env = slurp(dir_ / ".env");
    env.replace(0, env.find('\n'), line);
    put(dir_ / ".env", env);
  }
  std::vector<std::string> backups() const {
    auto names = names_in(dir_ / "backups");
    return {names.begin(), names.end()};
  }

  TempHome home_;
  test_support::FakeDocker docker_{home_.root() / "fake"};
  li::Instance instance_;
  fs::path dir_;
};

}  // namespace

TEST_F(Instance, ABackupHoldsTheKeysTheDumpAndTheMediaPrivately) {
  auto backup = lb::snapshot(docker(), dir_, instance_);
  ASSERT_TRUE(backup) << backup.error();
  EXPECT_EQ(backup->parent_path(), dir_ / "backups");
  EXPECT_EQ(mode_of(dir_ / "backups"), 0700u);
  EXPECT_EQ(mode_of(*backup), 0700u);
  EXPECT_EQ(names_in(*backup), (std::set<std::string>{".env", "docker-compose.yml", "docker-compose.desktop.yml",
                                                      "database.dump", "media.tar.gz", "complete"}));
  for (const auto& name : names_in(*backup)) EXPECT_EQ(mode_of(*backup / name), 0600u) << name;
  EXPECT_EQ(slurp(*backup / ".env"), slurp(dir_ / ".env"));
  EXPECT_EQ(slurp(*backup / "docker-compose.yml"), slurp(dir_ / "docker-compose.yml"));
  EXPECT_EQ(slurp(*backup / "complete"), "database, media and deployment keys\n");
  EXPECT_EQ(slurp(*backup / "database.dump"), "PGDMP fake dump\n");
  // The media archive of an empty folder is a valid, small archive.
  EXPECT_EQ(std::system(("/usr/bin/tar -tzf " + (*backup / "media.tar.gz").string() + " >/dev/null").c_str()), 0);

  auto calls = docker_.calls();
  ASSERT_EQ(calls.size(), 4u) << "two context inspections and the two archives";
  const std::vector<std::string> base = {"compose", "--project-name", std::string("orvane-") + kId, "--file",
                                         "docker-compose.yml", "--file", "docker-compose.desktop.yml"};
  auto tail_of = [&](const nlohmann::json& call) {
    std::vector<std::string> args = call["args"];
    return std::vector<std::string>(args.begin() + 2, args.end());
  };
  auto dump = base;
  for (const char* w : {"exec", "-T", "db", "sh", "-c",
                        "exec pg_dump -U \"$POSTGRES_USER\" -d \"$POSTGRES_DB\" --format=custom"})
    dump.emplace_back(w);
  EXPECT_EQ(tail_of(calls[1]), dump);
  EXPECT_EQ(calls[1]["args"].back().get<std::string>().size(), 66u);
  auto media = base;
  for (const char* w : {"run", "--rm", "--no-deps", "-T", "--entrypoint", "tar", "app", "-czf", "-", "-C", "/app/media", "."})
    media.emplace_back(w);
  EXPECT_EQ(tail_of(calls[3]), media);

  // Two backups in a row are two complete folders.
  auto second = lb::snapshot(docker(), dir_, instance_);
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(*second, *backup);
  EXPECT_EQ(backups().size(), 2u);
}

TEST_F(Instance, AFailedBackupIsRemovedWhole) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string error;
  } cases[] = {
      {"dump fails", [&] { docker_.cue("compose-exec-db", "fail-once", "1:pg_dump: connection refused"); }, kBackupFailed},
      {"media fails", [&] { docker_.cue("compose-run-app-tar", "fail-once", "2:tar: /app/media: Cannot open"); },
       kBackupFailed},
      {"no .env", [&] { fs::rename(dir_ / ".env", dir_ / "env.kept"); }, "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto r = lb::snapshot(docker(), dir_, instance_);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
    EXPECT_TRUE(backups().empty()) << c.what;
  }
}

TEST_F(Instance, AnUpdateRunsEveryStepInOrderAndPinsTheTarget) {
  pin("ORVANE_VERSION=1.89.0");
  put(dir_ / "docker-compose.yml", "services: {}\n");  // the stack this instance was set up with
  const std::string secrets = slurp(dir_ / ".env").substr(slurp(dir_ / ".env").find('\n'));
  auto r = ls::control_instance(home_.paths, instance_, ls::Action::update);
  ASSERT_TRUE(r) << r.error();

  std::vector<std::string> compose;
  for (const auto& v : docker_.verbs())
    if (v.rfind("compose-", 0) == 0) compose.push_back(v);
  EXPECT_EQ(compose, (std::vector<std::string>{"compose-pull", "compose-up-db", "compose-stop-app", "compose-exec-db",
                                               "compose-run-app-tar", "compose-up"}));
  for (const auto& call : docker_.calls()) {
    if (call["verb"] != "compose-pull") continue;
    std::vector<std::string> args = call["args"];
    EXPECT_EQ(args[6], "docker-compose.update.yml") << "the download names the next stack definition";
    EXPECT_EQ(call["env"].value("ORVANE_VERSION", ""), "1.90.1");
  }
  EXPECT_EQ(slurp(dir_ / ".env"), "ORVANE_VERSION=1.90.1" + secrets) << "only the pin changed";
  EXPECT_EQ(slurp(dir_ / "docker-compose.yml"), config::stack::compose_file());
  EXPECT_FALSE(fs::exists(dir_ / "docker-compose.update.yml"));
  ASSERT_EQ(backups().size(), 1u);
  EXPECT_TRUE(fs::exists(dir_ / "backups" / backups()[0] / "complete"));
  EXPECT_EQ(slurp(dir_ / "backups" / backups()[0] / "docker-compose.yml"), "services: {}\n");
  // The updated instance answered both readiness addresses before the update returned.
  auto served = docker_.served(instance_.project());
  EXPECT_NE(std::find(served.begin(), served.end(), "8990 /api/v1/health/ready"), served.end());
  EXPECT_NE(std::find(served.begin(), served.end(), "3990 /api/public/endpoints"), served.end());

  // The same release again is no downgrade: every step runs once more, with a second backup.
  docker_.stop_instances();
  r = ls::control_instance(home_.paths, instance_, ls::Action::update);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(backups().size(), 2u);
}

TEST_F(Instance, WhatStopsAnUpdateAndWhatItLeaves) {
  const std::string newer =
      "This workspace uses a newer platform release. Update the Mirevo app before updating this workspace; its "
      "database was not changed.";
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string error;  // a prefix when `prefix`
    bool prefix = false;
    std::vector<std::string> compose;  // the Compose calls made
    bool switched = false;             // the pin and the stack definition moved on
    std::size_t backups = 0;
  } cases[] = {
      {"a newer release runs", [&] { pin("ORVANE_VERSION=1.100.0"); }, newer, false, {}, false, 0},
      {"no pin: the image says it runs a newer one",
       [&] {
         pin("SECRET=none");
         docker_.cue("compose-run-app-python", "stdout", "1.91.0\n");
       },
       newer, false, {"compose-run-app-python"}, false, 0},
      {"the image's answer is no release",
       [&] {
         pin("SECRET=none");
         docker_.cue("compose-run-app-python", "stdout", "dev\n");
       },
       "The platform release version is invalid.", false, {"compose-run-app-python"}, false, 0},
      {"the download is refused",
       [&] {
         pin("ORVANE_VERSION=1.89.0");
         docker_.cue("compose-pull", "fail-once", "1:unauthorized: authentication required");
       },
       "Could not download the update. The image download was refused. Check runtime sign-in or your "
       "organization's network policy.",
       false, {"compose-pull"}, false, 0},
      {"the backup fails: the old release is started again",
       [&] {
         pin("ORVANE_VERSION=1.89.0");
         docker_.cue("compose-exec-db", "fail-once", "1:pg_dump failed");
       },
       kBackupFailed, false, {"compose-pull", "compose-up-db", "compose-stop-app", "compose-exec-db", "compose-up"},
       false, 0},
      {"the backup and the fallback fail",
       [&] {
         pin("ORVANE_VERSION=1.89.0");
         docker_.cue("compose-exec-db", "fail-once", "1:pg_dump failed");
         docker_.cue("compose-up", "fail-once", "1:no space left on device");
       },
       kBackupFailed + " Could not restart the existing version. Free up storage and retry. Your workspace data is kept.",
       false, {"compose-pull", "compose-up-db", "compose-stop-app", "compose-exec-db", "compose-up"}, false, 0},
      {"the updated release does not start",
       [&] {
         pin("ORVANE_VERSION=1.89.0");
         docker_.cue("compose-up", "fail-once", "1:container app is unhealthy");
       },
       "Could not start the updated Mirevo. Retry, or use Help \u2192 Export Diagnostics to share a report. Your "
       "workspace data is kept. A backup of the previous database, files and keys is saved in ",
       true,
       {"compose-pull", "compose-up-db", "compose-stop-app", "compose-exec-db", "compose-run-app-tar", "compose-up"},
       true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh instance folder.
    fs::remove_all(dir_);
    for (const auto& e : fs::directory_iterator(docker_.cues())) fs::remove(e.path());
    fs::remove(docker_.calls_file());
    li::Instance being_set_up = instance_;
    being_set_up.installed = false;
    ASSERT_TRUE(ls::write_files(home_.paths, being_set_up));
    const std::string stack = slurp(dir_ / "docker-compose.yml");
    c.arrange();
    const std::string env = slurp(dir_ / ".env");
    auto r = ls::control_instance(home_.paths, instance_, ls::Action::update);
    ASSERT_FALSE(r);
    if (c.prefix) {
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
      EXPECT_TRUE(r.error().ends_with(". Retry the update; no database downgrade was attempted.")) << r.error();
      ASSERT_EQ(backups().size(), 1u);
      EXPECT_NE(r.error().find((dir_ / "backups" / backups()[0]).string()), std::string::npos) << r.error();
    } else {
      EXPECT_EQ(r.error(), c.error);
    }
    std::vector<std::string> compose;
    for (const auto& v : docker_.verbs())
      if (v.rfind("compose-", 0) == 0) compose.push_back(v);
    EXPECT_EQ(compose, c.compose);
    EXPECT_EQ(backups().size(), c.backups) << "a failed backup leaves no folder";
    if (c.switched) {
      EXPECT_TRUE(slurp(dir_ / ".env").starts_with("ORVANE_VERSION=1.90.1\n"));
    } else {
      EXPECT_EQ(slurp(dir_ / ".env"), env) << "the pin is as it was";
      EXPECT_EQ(slurp(dir_ / "docker-compose.yml"), stack);
    }
    docker_.stop_instances();
  }
}

TEST_F(Instance, AnInstanceWithoutEnvironmentFileIsNotUpdated) {
  // The installation made before the registry: this application never wrote its ".env".
  const fs::path legacy_dir = home_.root() / "data" / framework::kAppIdentifier / "local-stack";
  put(legacy_dir / "docker-compose.yml", "services: {}\n");
  auto r = ls::control_instance(home_.paths, li::legacy(), ls::Action::update);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), li::missing_environment(legacy_dir));
  for (const auto& v : docker_.verbs()) EXPECT_NE(v.rfind("compose-", 0), 0u) << v;
  EXPECT_FALSE(fs::exists(legacy_dir / "backups"));

  // An installed instance whose ".env" was deleted: no new keys for the backup to save.
  fs::remove(dir_ / ".env");
  r = ls::control_instance(home_.paths, instance_, ls::Action::update);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The instance's settings file " + (dir_ / ".env").string() +
                           " is missing; restore it from a backup or set the instance up again.");
  for (const auto& v : docker_.verbs()) EXPECT_NE(v.rfind("compose-", 0), 0u) << v;
  EXPECT_FALSE(fs::exists(dir_ / ".env"));
  EXPECT_FALSE(fs::exists(dir_ / "backups"));
}
