// Release rules, the configuration switch, backups and the update sequence of a local instance,
// against the fake docker (there is no container engine here), the real tar, sh and df.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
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
  EXPECT_EQ(names_in(dir), (std::set<std::string>{".env", "docker-compose.yml", "update-unfinished"}))
      << "no temporary file stays";
  EXPECT_EQ(slurp(dir / "update-unfinished"), "backup\n") << "until it finishes, the backup to return to";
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
  // A fresh instance folder, as set up, and a fake docker with no cues and no calls yet.
  void fresh() {
    fs::remove_all(dir_);
    for (const auto& e : fs::directory_iterator(docker_.cues())) fs::remove(e.path());
    fs::remove(docker_.calls_file());
    li::Instance being_set_up = instance_;
    being_set_up.installed = false;
    ASSERT_TRUE(ls::write_files(home_.paths, being_set_up));
  }
  // The Compose calls made, in order.
  std::vector<std::string> compose_calls() const {
    std::vector<std::string> out;
    for (const auto& v : docker_.verbs())
      if (v.rfind("compose-", 0) == 0) out.push_back(v);
    return out;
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

// Run by Instance.EveryFileIsOnDiskBeforeTheMarker under strace: one backup, whose folder goes
// to the file that ORVANE_TRACED_SNAPSHOT names.
TEST_F(Instance, TracedSnapshot) {
  const char* named = std::getenv("ORVANE_TRACED_SNAPSHOT");
  if (!named) GTEST_SKIP() << "run by Instance.EveryFileIsOnDiskBeforeTheMarker";
  auto backup = lb::snapshot(docker(), dir_, instance_);
  ASSERT_TRUE(backup) << backup.error();
  std::ofstream(named) << fs::canonical(*backup).string();
}

// Mend: the archives were never flushed, so after a cut "complete" could stand beside a cut-short
// dump. Each archive reaches the disk, then the folder's names, before the marker is made; then
// the marker, the folder and the folder of backups.
TEST_F(Instance, EveryFileIsOnDiskBeforeTheMarker) {
  const fs::path trace = home_.root() / "trace", named = home_.root() / "named", out = home_.root() / "child.log";
  const std::string run = "ORVANE_TRACED_SNAPSHOT='" + named.string() + "' strace -f -qq -y -e trace=openat,fsync -o '" +
                          trace.string() + "' '" + fs::read_symlink("/proc/self/exe").string() +
                          "' --gtest_filter=Instance.TracedSnapshot >'" + out.string() + "' 2>&1";
  ASSERT_EQ(std::system(run.c_str()), 0) << slurp(out);
  const std::string backup = slurp(named);
  ASSERT_FALSE(backup.empty()) << slurp(out);
  std::vector<std::string> calls;
  {
    std::ifstream in(trace);
    for (std::string line; std::getline(in, line);) calls.push_back(line);
  }
  // The first call from `from` on that syncs the descriptor of `path` (-y writes "fsync(7</path>").
  auto synced = [&](const std::string& path, std::size_t from) {
    for (std::size_t i = from; i < calls.size(); ++i)
      if (calls[i].find("fsync(") != std::string::npos && calls[i].find("<" + path + ">)") != std::string::npos)
        return i;
    return calls.size();
  };
  std::size_t marker_made = calls.size();
  for (std::size_t i = 0; i < calls.size() && marker_made == calls.size(); ++i)
    if (calls[i].find("openat(") != std::string::npos &&
        calls[i].find("\"" + backup + "/complete\"") != std::string::npos)
      marker_made = i;
  ASSERT_LT(marker_made, calls.size()) << "the marker was made";
  const std::size_t dump = synced(backup + "/database.dump", 0), media = synced(backup + "/media.tar.gz", 0);
  const std::size_t entries = synced(backup, std::max(dump, media));
  EXPECT_LT(dump, marker_made);
  EXPECT_LT(media, marker_made);
  EXPECT_LT(entries, marker_made) << "the archives' names are on disk before the marker";
  for (const char* copied : {".env", "docker-compose.yml", "docker-compose.desktop.yml"})
    EXPECT_LT(synced(backup + "/" + copied, 0), marker_made) << copied;
  const std::size_t marker = synced(backup + "/complete", marker_made);
  const std::size_t named_entries = synced(backup, marker);
  EXPECT_LT(marker, calls.size());
  EXPECT_LT(named_entries, calls.size()) << "the marker's name is on disk";
  EXPECT_LT(synced(fs::path(backup).parent_path().string(), named_entries), calls.size()) << "and the backup's own";
}

// A backup is one to return to only while it is whole.
TEST_F(Instance, OnlyAWholeBackupIsNamedToReturnTo) {
  auto backup = lb::snapshot(docker(), dir_, instance_);
  ASSERT_TRUE(backup) << backup.error();
  EXPECT_TRUE(lb::whole(*backup));
  const std::string marker = slurp(*backup / "complete");
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> spoil;
  } cases[] = {
      {"a marker cut short", [&](const fs::path& b) { put(b / "complete", marker.substr(0, 10)); }},
      {"a marker without its line feed",
       [&](const fs::path& b) { put(b / "complete", marker.substr(0, marker.size() - 1)); }},
      {"a marker that says more", [&](const fs::path& b) { put(b / "complete", marker + "and more\n"); }},
      {"no marker", [](const fs::path& b) { fs::remove(b / "complete"); }},
      {"a marker that is a link to a whole one",
       [&](const fs::path& b) {
         fs::remove(b / "complete");
         fs::create_symlink(*backup / "complete", b / "complete");
       }},
      {"no dump", [](const fs::path& b) { fs::remove(b / "database.dump"); }},
      {"a media archive that is a folder",
       [](const fs::path& b) {
         fs::remove(b / "media.tar.gz");
         fs::create_directory(b / "media.tar.gz");
       }},
      {"no keys", [](const fs::path& b) { fs::remove(b / ".env"); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path spoilt = dir_ / "backups" / ("spoilt-" + std::to_string(n++));
    fs::copy(*backup, spoilt, fs::copy_options::recursive);
    ASSERT_TRUE(lb::whole(spoilt)) << c.what;
    c.spoil(spoilt);
    EXPECT_FALSE(lb::whole(spoilt)) << c.what;
  }

  // The update that switched notes its backup; only a whole one is named, and never one outside.
  EXPECT_FALSE(lb::unfinished(dir_));
  put(dir_ / "docker-compose.update.yml", "next stack\n");
  ASSERT_TRUE(lb::apply_configuration(dir_, *backup, "1.90.1"));
  auto noted = lb::unfinished(dir_);
  ASSERT_TRUE(noted);
  EXPECT_EQ(noted->backup, std::optional<fs::path>(*backup));
  struct Noted {
    std::string text;
    std::optional<fs::path> backup;
  } records[] = {
      {"spoilt-0\n", std::nullopt},
      {"spoilt-3", std::nullopt},
      {"../backups/" + backup->filename().string(), std::nullopt},
      {backup->string(), std::nullopt},
      {"", std::nullopt},
      {"  " + backup->filename().string() + "  \n", *backup},
  };
  for (const auto& r : records) {
    put(dir_ / "update-unfinished", r.text);
    noted = lb::unfinished(dir_);
    ASSERT_TRUE(noted) << r.text;
    EXPECT_EQ(noted->backup, r.backup) << r.text;
  }
  // A second switch keeps the first backup as the one to return to.
  auto later = lb::snapshot(docker(), dir_, instance_);
  ASSERT_TRUE(later) << later.error();
  put(dir_ / "docker-compose.update.yml", "next stack\n");
  ASSERT_TRUE(lb::apply_configuration(dir_, *later, "1.90.1"));
  EXPECT_EQ(lb::unfinished(dir_)->backup, std::optional<fs::path>(*backup));
  ASSERT_TRUE(lb::finished(dir_));
  EXPECT_FALSE(lb::unfinished(dir_));
  EXPECT_TRUE(lb::finished(dir_)) << "nothing left to finish";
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

  EXPECT_EQ(compose_calls(), (std::vector<std::string>{"compose-pull", "compose-up-db", "compose-stop-app",
                                                       "compose-exec-db", "compose-run-app-tar", "compose-up"}));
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
  EXPECT_FALSE(lb::unfinished(dir_)) << "the update finished";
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

namespace {

const std::string kAdvice =
    "Retry, or use Help \u2192 Export Diagnostics to share a report. Your workspace data is kept.";
const std::string kStorage = "Free up storage and retry. Your workspace data is kept.";
const std::vector<std::string> kToTheSwitch = {"compose-pull", "compose-up-db", "compose-stop-app", "compose-exec-db",
                                               "compose-run-app-tar"};

std::vector<std::string> with(std::vector<std::string> verbs, std::initializer_list<const char*> more) {
  for (const char* v : more) verbs.emplace_back(v);
  return verbs;
}

std::string kept(const std::string& backup) {
  return "A backup of the database, files and keys from before the update is saved in " + backup + ".";
}

std::string to_return(const std::string& dir) {
  return " To bring the workspace back as it was, put that backup's .env and docker-compose.yml in " + dir +
         ", restore its database.dump with pg_restore and unpack its media.tar.gz into the app's /app/media, then start "
         "Mirevo; or retry the update.";
}

}  // namespace

// What each step's failure leaves: which commands ran after it, which release is pinned, whether
// the old release was started again, and what the answer names.
TEST_F(Instance, WhatStopsAnUpdateAndWhatItLeaves) {
  const std::string newer =
      "This workspace uses a newer platform release. Update the Mirevo app before updating this workspace; its "
      "database was not changed.";
  const std::string unstarted = "Could not start the updated Mirevo. " + kAdvice;
  struct Case {
    const char* what;
    std::function<void()> arrange;
    // The answer, given the backup folder taken (empty when none) and the instance folder.
    std::function<std::string(const std::string& backup, const std::string& dir)> error;
    std::vector<std::string> compose;  // the Compose calls made
    bool switched = false;             // the pin and the stack definition moved on
    std::size_t backups = 0;
    bool unfinished = false;           // noted as an update to return from
  };
  auto said = [](std::string text) { return [text](const std::string&, const std::string&) { return text; }; };
  const std::vector<Case> cases = {
      {"a newer release runs", [&] { pin("ORVANE_VERSION=1.100.0"); }, said(newer), {}},
      {"no pin: the image says it runs a newer one",
       [&] {
         pin("SECRET=none");
         docker_.cue("compose-run-app-python", "stdout", "1.91.0\n");
       },
       said(newer), {"compose-run-app-python"}},
      {"the image's answer is no release",
       [&] {
         pin("SECRET=none");
         docker_.cue("compose-run-app-python", "stdout", "dev\n");
       },
       said("The platform release version is invalid."), {"compose-run-app-python"}},
      {"the download is refused",
       [&] {
         pin("ORVANE_VERSION=1.89.0");
         docker_.cue("compose-pull", "fail-once", "1:unauthorized: authentication required");
       },
       said("Could not download the update. The image download was refused. Check runtime sign-in or your "
            "organization's network policy."),
       {"compose-pull"}},
      // Mend: the failures before the backup left app and worker stopped.
      {"the database does not start: the old release is started again",
       [&] {
         pin("ORVANE_VERSION=1.89.0");
         docker_.cue("compose-up-db", "fail-once", "1:container db is unhealthy");
       },
       said("Could not start the database for its backup. " + kAdvice), {"compose-pull", "compose-up-db", "compose-up"}},
      {"the pause fails: the old release is started again",
       [&] {
         pin("ORVANE_VERSION=1.89.0");
         docker_.cue("compose-stop-app", "fail-once", "1:cannot stop container app");
       },
       said("Could not pause Mirevo before its backup. " + kAdvice),
       {"compose-pull", "compose-up-db", "compose-stop-app", "compose-up"}},
      {"the pause and the fallback fail",
       [&] {
         pin("ORVANE_VERSION=1.89.0");
         docker_.cue("compose-stop-app", "fail-once", "1:cannot stop container app");
         docker_.cue("compose-up", "fail-once", "1:no space left on device");
       },
       said("Could not pause Mirevo before its backup. " + kAdvice + " Could not restart the existing version. " +
            kStorage),
       {"compose-pull", "compose-up-db", "compose-stop-app", "compose-up"}},
      {"the backup fails: the old release is started again",
       [&] {
         pin("ORVANE_VERSION=1.89.0");
         docker_.cue("compose-exec-db", "fail-once", "1:pg_dump failed");
       },
       said(kBackupFailed), {"compose-pull", "compose-up-db", "compose-stop-app", "compose-exec-db", "compose-up"}},
      {"the backup and the fallback fail",
       [&] {
         pin("ORVANE_VERSION=1.89.0");
         docker_.cue("compose-exec-db", "fail-once", "1:pg_dump failed");
         docker_.cue("compose-up", "fail-once", "1:no space left on device");
       },
       said(kBackupFailed + " Could not restart the existing version. " + kStorage),
       {"compose-pull", "compose-up-db", "compose-stop-app", "compose-exec-db", "compose-up"}},
      // Mend: the workspace stayed down on the new pin, and the old release could not be started.
      {"the updated release does not start: the pin is put back and the old release started",
       [&] {
         pin("ORVANE_VERSION=1.89.0");
         docker_.cue("compose-up", "fail-once", "1:container app is unhealthy");
       },
       [&](const std::string& backup, const std::string&) {
         return unstarted + " The previous version is running again. " + kept(backup) +
                " Retry the update once the cause is fixed.";
       },
       with(kToTheSwitch, {"compose-up", "compose-up"}), false, 1, true},
      {"neither release starts: the answer says so and how to bring the backup back",
       [&] {
         pin("ORVANE_VERSION=1.89.0");
         docker_.cue("compose-up", "fail", "1:container app is unhealthy");
       },
       [&](const std::string& backup, const std::string& dir) {
         return unstarted + " Could not restart the existing version. " + kAdvice +
                " Mirevo is not running: neither the updated version nor the previous one started. " + kept(backup) +
                to_return(dir);
       },
       with(kToTheSwitch, {"compose-up", "compose-up"}), false, 1, true},
      {"the updated release keeps no sessions apart: it stays, and the backup is named",
       [&] {
         pin("ORVANE_VERSION=1.89.0");
         docker_.cue("compose-up", "namespace", "another");
       },
       [&](const std::string& backup, const std::string&) {
         return "These Mirevo images do not support isolated local instances yet. Update to images containing "
                "desktop multi-instance support, then retry setup. " +
                kept(backup);
       },
       with(kToTheSwitch, {"compose-up"}), true, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    const std::string stack = slurp(dir_ / "docker-compose.yml");
    c.arrange();
    const std::string env = slurp(dir_ / ".env");
    auto r = ls::control_instance(home_.paths, instance_, ls::Action::update);
    ASSERT_FALSE(r);
    ASSERT_EQ(backups().size(), c.backups) << "a failed backup leaves no folder";
    const std::string backup = c.backups ? (dir_ / "backups" / backups()[0]).string() : "";
    EXPECT_EQ(r.error(), c.error(backup, dir_.string()));
    EXPECT_EQ(compose_calls(), c.compose);
    if (c.switched) {
      EXPECT_TRUE(slurp(dir_ / ".env").starts_with("ORVANE_VERSION=1.90.1\n"));
      EXPECT_EQ(slurp(dir_ / "docker-compose.yml"), config::stack::compose_file());
    } else {
      EXPECT_EQ(slurp(dir_ / ".env"), env) << "the pin is as it was";
      EXPECT_EQ(slurp(dir_ / "docker-compose.yml"), stack);
    }
    auto noted = lb::unfinished(dir_);
    EXPECT_EQ(noted.has_value(), c.unfinished);
    if (noted) {
      EXPECT_EQ(noted->backup, std::optional<fs::path>(backup));
    }
    docker_.stop_instances();
  }
}

// Mend: a switch that failed after the pin moved, and whose configuration could not be put back,
// was followed by the old release's start, which started the new one from that pin, with nothing
// noted to return to. The old release starts only from the backup's configuration; else nothing
// starts, the answer says what is down and how to return, and the update stays noted.
TEST_F(Instance, OnlyASwitchPutBackStartsTheOldReleaseAgain) {
  const std::string missing = "No such file or directory (os error 2)";
  struct Case {
    const char* what;
    bool put_back;  // the backup keeps its copy of the keys
  } cases[] = {{"put back", true}, {"not put back", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    pin("ORVANE_VERSION=1.89.0");
    const std::string env = slurp(dir_ / ".env");
    // While the media archive is made the next stack definition goes, so that the switch fails
    // after the pin moved, and the backup's copy of the keys too where it cannot be put back.
    docker_.cue("compose-run-app-tar", "hold");
    std::optional<platform::Status> r;
    std::thread update([&] { r = ls::control_instance(home_.paths, instance_, ls::Action::update); });
    const bool held = docker_.wait_for_call("compose-run-app-tar") && backups().size() == 1;
    const fs::path backup = held ? dir_ / "backups" / backups()[0] : fs::path();
    if (held) {
      fs::remove(dir_ / "docker-compose.update.yml");
      if (!c.put_back) fs::remove(backup / ".env");
    }
    docker_.clear_cue("compose-run-app-tar", "hold");
    update.join();
    ASSERT_TRUE(held) << "the update reached the media archive with its backup folder made";
    ASSERT_TRUE(r && !*r);
    const auto compose = compose_calls();
    if (c.put_back) {
      EXPECT_EQ(r->error(), missing);
      EXPECT_EQ(compose, with(kToTheSwitch, {"compose-up"})) << "the old release is started again";
      EXPECT_EQ(slurp(dir_ / ".env"), env);
      EXPECT_FALSE(lb::unfinished(dir_)) << "nothing to return from";
    } else {
      EXPECT_EQ(r->error(), missing + ". Could not restore the previous configuration: " + missing +
                                ". Mirevo is not running. " + kept(backup.string()) + to_return(dir_.string()));
      EXPECT_EQ(compose, kToTheSwitch) << "nothing is started from a pin half switched";
      EXPECT_TRUE(slurp(dir_ / ".env").starts_with("ORVANE_VERSION=1.90.1\n")) << "the pin had moved";
      EXPECT_TRUE(lb::unfinished(dir_)) << "a retry hears that the update did not finish";
    }
    docker_.stop_instances();
  }
}

// Mend: a retry after an update that may have changed the database took a new backup of it and
// named that one. It names the backup from before the first unfinished update while that one is
// whole, and says so when it is not.
TEST_F(Instance, ARetryNamesTheBackupFromBeforeTheUnfinishedUpdate) {
  pin("ORVANE_VERSION=1.89.0");
  const std::string env = slurp(dir_ / ".env");
  docker_.cue("compose-up", "fail-once", "1:container app is unhealthy");
  ASSERT_FALSE(ls::control_instance(home_.paths, instance_, ls::Action::update));
  ASSERT_EQ(backups().size(), 1u);
  const fs::path first = dir_ / "backups" / backups()[0];
  docker_.stop_instances();

  docker_.cue("compose-up", "fail-once", "1:container app is unhealthy");
  auto r = ls::control_instance(home_.paths, instance_, ls::Action::update);
  ASSERT_FALSE(r);
  EXPECT_EQ(backups().size(), 2u) << "the retry takes its own backup all the same";
  const std::string named = "A backup of the database, files and keys from before the first unfinished update is "
                            "saved in " + first.string() + ".";
  EXPECT_NE(r.error().find(named), std::string::npos)
      << r.error();
  EXPECT_EQ(slurp(dir_ / ".env"), env) << "the old release is pinned again";
  docker_.stop_instances();

  // That backup spoilt: the newest is named, with what it may hold.
  put(first / "complete", "database");
  const auto before = backups();
  docker_.cue("compose-up", "fail-once", "1:container app is unhealthy");
  r = ls::control_instance(home_.paths, instance_, ls::Action::update);
  ASSERT_FALSE(r);
  std::string newest;
  for (const auto& name : backups())
    if (std::find(before.begin(), before.end(), name) == before.end()) newest = name;
  ASSERT_FALSE(newest.empty());
  const std::string taken = "A backup of the database, files and keys is saved in " +
                            (dir_ / "backups" / newest).string() +
                            "; an earlier update had not finished, so its database may be partly updated.";
  EXPECT_NE(r.error().find(taken), std::string::npos)
      << r.error();
  EXPECT_EQ(r.error().find(first.string()), std::string::npos) << "a backup that is not whole is never named";
  docker_.stop_instances();

  // An update that finishes ends it.
  ASSERT_TRUE(ls::control_instance(home_.paths, instance_, ls::Action::update));
  EXPECT_FALSE(lb::unfinished(dir_));
  EXPECT_TRUE(slurp(dir_ / ".env").starts_with("ORVANE_VERSION=1.90.1\n"));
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
