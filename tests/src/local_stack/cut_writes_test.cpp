// The local stack's stores written while a kill lands (SIGKILL, as a crash or the end of the
// session ends the application), and what the next start settles in the instances' folders.
// Each write runs in a child process whose open of the new content the kernel holds (a
// fanotify stall on a tmpfs of the test's own), so that the kill comes in the middle of it.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "platform/files.hpp"
#include "src/local_stack/docker_runtime.hpp"
#include "src/local_stack/local_backup.hpp"
#include "src/local_stack/local_instances.hpp"
#include "src/local_stack/local_stack.hpp"
#include "support/open_stall.hpp"
#include "support/own_mounts.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace li = orvane_desktop::local_instances;
namespace ls = orvane_desktop::local_stack;
namespace lb = orvane_desktop::local_backup;
using namespace std::chrono_literals;

const char* const kId = "0f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b";
const char* const kOtherId = "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d";

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::set<std::string> names(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

unsigned mode(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A home whose folders lie on a tmpfs of the test's own.
struct Home {
  TempHome home;
  test_support::SmallDisk disk{home.root(), 64 << 20};
  const framework::Paths& paths = home.paths;

  fs::path data() const { return home.root() / "data" / framework::kAppIdentifier; }
  fs::path config() const { return home.config(); }
  fs::path dir(const std::string& id = kId) const { return data() / "local-stacks" / id; }
};

li::Instance instance(bool installed, const std::string& id = kId) {
  const std::uint16_t port = id == kId ? 3456 : 3457;
  return {id, "Cut", port, static_cast<std::uint16_t>(port + 5000), installed};
}

// The name the kernel gives an open file: a file being written beside (earlier versions'
// ".pending", a temporary name) or one without a name yet.
bool new_content(const fs::path& opened) {
  const std::string name = opened.filename().string();
  return name.starts_with('#') || name.ends_with(".pending") || name.find(".tmp-") != std::string::npos;
}

// `write` run in a child process, killed while the kernel holds its first open of new content in
// `folder` for which `also()` holds; whether it was so.
testing::AssertionResult killed_while_writing(const Home& home, const fs::path& folder, const std::function<void()>& write,
                                              const std::function<bool()>& also = [] { return true; }) {
  int go[2];
  if (::pipe(go) != 0) return testing::AssertionFailure() << "no pipe";
  std::atomic<pid_t> target{0};
  test_support::OpenStall stall(home.home.root(), [&](const fs::path& opened, pid_t pid) {
    return pid == target.load() && opened.parent_path() == folder && new_content(opened) && also();
  });
  if (!stall.error().empty()) return testing::AssertionFailure() << stall.error();
  const pid_t child = ::fork();
  if (child == 0) {
    char byte = 0;
    (void)!::read(go[0], &byte, 1);
    write();
    ::_exit(0);
  }
  target = child;
  (void)!::write(go[1], "g", 1);
  auto held = stall.wait_held(30s);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  stall.release();
  ::close(go[0]);
  ::close(go[1]);
  if (!held) return testing::AssertionFailure() << "the write ended before any open of new content in " << folder;
  return testing::AssertionSuccess() << held->path;
}

#define SKIP_WITHOUT_STALL(at)                                                                    \
  do {                                                                                            \
    if (!(at).disk.mounted()) GTEST_SKIP() << (at).disk.why();                                    \
    test_support::OpenStall probe_((at).home.root(), [](const fs::path&, pid_t) { return false; }); \
    if (!probe_.error().empty()) GTEST_SKIP() << "no fanotify stall here: " << probe_.error();    \
  } while (0)

}  // namespace

// Each store, killed while its new content is being written: what was there stays whole, and
// nothing lies beside it, at once and after the next start's settling; the write made again then
// leaves the new content whole (0600 where it holds keys).
TEST(CutWrites, EachStoreIsTheOldOneWholeAndNothingBeside) {
  RUN_IN_OWN_MOUNTS();
  struct Case {
    std::string name;
    std::function<void(const Home&)> before;
    std::function<void(const Home&)> write;
    std::function<fs::path(const Home&)> folder;
    std::function<bool(const Home&)> also;  // besides an open of new content in the folder
    std::string file;                       // in the folder
    std::optional<std::string> old;         // its content before; none: not there
    unsigned private_mode;                  // 0: the process default
  };
  const std::string old_env = "ORVANE_VERSION=1.89.0\nSECRET_KEY=kept\n";
  auto in_dir = [](const Home& h) { return h.dir(); };
  auto always = [](const Home&) { return true; };
  const std::vector<Case> cases = {
      {"the registry", [](const Home& h) { ASSERT_TRUE(li::save(h.paths, {instance(true, kOtherId)})); },
       [](const Home& h) { (void)li::save(h.paths, {instance(true, kOtherId), instance(false)}); },
       [](const Home& h) { return h.config(); }, always, "local-instances.json", li::write({instance(true, kOtherId)}), 0},
      {"the instance's override",
       [&](const Home& h) {
         put(h.dir() / ".env", old_env);
         put(h.dir() / "docker-compose.yml", "services: {}\n");
         put(h.dir() / "docker-compose.desktop.yml", "old override\n");
       },
       [](const Home& h) { (void)ls::write_files(h.paths, instance(true)); }, in_dir, always,
       "docker-compose.desktop.yml", "old override\n", 0},
      {"a new instance's .env", [](const Home& h) { fs::create_directories(h.dir()); },
       [](const Home& h) { (void)li::write_environment(h.dir(), instance(false)); }, in_dir, always, ".env",
       std::nullopt, 0600},
      {"the engine configuration",
       [](const Home& h) {
         put(h.dir() / "docker-public" / "config.json", "{\"old\":1}");
         ::chmod((h.dir() / "docker-public" / "config.json").c_str(), 0600);
       },
       [](const Home& h) { (void)orvane_desktop::docker_runtime::public_config(h.dir()); },
       [](const Home& h) { return h.dir() / "docker-public"; }, always, "config.json", "{\"old\":1}", 0600},
      {"an update's note",
       [&](const Home& h) {
         put(h.dir() / ".env", old_env);
         put(h.dir() / "docker-compose.update.yml", "next\n");
         put(h.dir() / "backups" / kOtherId / ".env", old_env);
       },
       [](const Home& h) { (void)lb::apply_configuration(h.dir(), h.dir() / "backups" / kOtherId, "1.90.1"); }, in_dir,
       always, "update-unfinished", std::nullopt, 0},
      {"an update's .env",
       [&](const Home& h) {
         put(h.dir() / ".env", old_env);
         ::chmod((h.dir() / ".env").c_str(), 0600);
         put(h.dir() / "docker-compose.update.yml", "next\n");
         put(h.dir() / "backups" / kOtherId / ".env", old_env);
       },
       [](const Home& h) { (void)lb::apply_configuration(h.dir(), h.dir() / "backups" / kOtherId, "1.90.1"); }, in_dir,
       [](const Home& h) { return fs::exists(h.dir() / "update-unfinished"); }, ".env", old_env, 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home h;
    SKIP_WITHOUT_STALL(h);
    ASSERT_NO_FATAL_FAILURE(c.before(h));
    const fs::path folder = c.folder(h);
    const auto there = names(folder);
    ASSERT_TRUE(killed_while_writing(h, folder, [&] { c.write(h); }, [&] { return c.also(h); }));

    auto check = [&](const std::string& when) {
      SCOPED_TRACE(when);
      auto now = names(folder);
      // What the write added besides its file: the note's own folder entry in the update's case.
      std::set<std::string> expected = there;
      if (c.file == ".env" && c.name == "an update's .env") expected.insert("update-unfinished");
      if (c.name == "a new instance's .env") expected.insert("workspaces");
      EXPECT_EQ(now, expected);
      if (c.old) {
        EXPECT_EQ(read(folder / c.file), *c.old);
        if (c.private_mode) {
          EXPECT_EQ(mode(folder / c.file), c.private_mode);
        }
      } else {
        EXPECT_FALSE(fs::exists(folder / c.file));
      }
    };
    check("after the kill");
    ASSERT_TRUE(ls::settle(h.paths));
    check("after the next start");

    c.write(h);
    EXPECT_NE(c.old, std::optional<std::string>(read(folder / c.file))) << "written again";
    if (c.private_mode) {
      EXPECT_EQ(mode(folder / c.file), c.private_mode);
    }
    for (const auto& n : names(folder)) EXPECT_FALSE(new_content(folder / n)) << n;
  }
}

// What writes cut by a kill left, named as this version or an earlier one names its new content,
// goes at the next start; a file named otherwise, or named so but elsewhere or no file, stays.
TEST(CutWrites, TheNextStartRemovesOnlyWhatAWriteOfOursLeft) {
  TempHome home;
  const fs::path data = home.root() / "data" / framework::kAppIdentifier;
  const fs::path dir = data / "local-stacks" / kId;
  const fs::path legacy = data / "local-stack";
  const std::string id = kOtherId;
  struct Entry {
    fs::path path;
    bool ours;
  };
  const std::vector<Entry> entries = {
      {dir / (".env-" + id + ".pending"), true},
      {dir / (".env-version-" + id + ".pending"), true},
      {dir / "..env.tmp-Ab3dE9", true},
      {dir / ".docker-compose.yml.tmp-0badc0de", true},
      {dir / ".docker-compose.desktop.yml.tmp-zZ09aa", true},
      {dir / ".docker-compose.update.yml.tmp-12ab34cd", true},
      {dir / ".update-unfinished.tmp-q1W2e3", true},
      {dir / "docker-public" / ("config-" + id + ".pending"), true},
      {dir / "docker-public" / ".config.json.tmp-r4T5y6", true},
      {legacy / "docker-public" / ("config-" + id + ".pending"), true},
      {legacy / (".env-version-" + id + ".pending"), true},
      {home.config() / ".local-instances.json.tmp-Zx8Cv7", true},
      // Not named as ours, or not where ours are.
      {dir / ".env-A1B2C3D4-E5F6-4A7B-8C9D-0E1F2A3B4C5D.pending", false},
      {dir / ".env-notes.pending", false},
      {dir / ("config-" + id + ".pending"), false},
      {dir / ".env.tmp-Ab3dE9", false},
      {dir / "..env.tmp-Ab3dE", false},
      {dir / "..env.tmp-0badc0dex", false},
      {dir / "..env.tmp-0BADC0DE", false},
      {dir / ".notes.txt.tmp-Ab3dE9", false},
      {dir / "workspaces" / (".env-" + id + ".pending"), false},
      {data / "local-stacks" / "not-an-id" / (".env-" + id + ".pending"), false},
      {home.config() / ".server.json.tmp-Zx8Cv7", false},
  };
  for (const auto& e : entries) put(e.path, "left");
  // Named as ours, but a folder: no write of ours makes one.
  fs::create_directories(dir / (".env-" + std::string(kId) + ".pending"));
  put(dir / ".env", "ORVANE_VERSION=1.90.1\n");
  put(legacy / "docker-compose.yml", "services: {}\n");
  ASSERT_TRUE(li::save(home.paths, {instance(false)}));

  ASSERT_TRUE(ls::settle(home.paths));
  for (const auto& e : entries) EXPECT_EQ(fs::exists(e.path), !e.ours) << e.path;
  EXPECT_TRUE(fs::is_directory(dir / (".env-" + std::string(kId) + ".pending")));
  EXPECT_EQ(read(dir / ".env"), "ORVANE_VERSION=1.90.1\n");
  EXPECT_TRUE(fs::exists(home.config() / "local-instances.json"));
}

// A folder that a command of an earlier run still holds (one that outlived it) is left as it is.
TEST(CutWrites, AFolderACommandStillHoldsIsLeft) {
  TempHome home;
  const fs::path dir = home.root() / "data" / framework::kAppIdentifier / "local-stacks" / kId;
  const fs::path left = dir / (".env-" + std::string(kOtherId) + ".pending");
  put(left, "left");
  put(dir / ".operation.lock", "");
  ASSERT_TRUE(li::save(home.paths, {instance(false)}));
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t command = ::fork();
  if (command == 0) {
    const int fd = ::open((dir / ".operation.lock").c_str(), O_RDWR | O_CLOEXEC);
    ::flock(fd, LOCK_EX);
    (void)!::write(go[1], "l", 1);
    ::pause();
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(go[0], &byte, 1), 1);
  EXPECT_TRUE(ls::settle(home.paths));
  EXPECT_TRUE(fs::exists(left)) << "settled while a command held the folder";
  ::kill(command, SIGKILL);
  ::waitpid(command, nullptr, 0);
  ::close(go[0]);
  ::close(go[1]);
  EXPECT_TRUE(ls::settle(home.paths));
  EXPECT_FALSE(fs::exists(left));
}

// Backups a kill cut before their marker go; a whole one stays, and so do the one an unfinished
// update returns to and a folder that holds more than a backup's files.
TEST(CutWrites, ABackupCutBeforeItWasWholeGoes) {
  TempHome home;
  const fs::path dir = home.root() / "data" / framework::kAppIdentifier / "local-stacks" / kId;
  const fs::path backups = dir / "backups";
  auto backup = [&](const std::string& name, bool complete, std::vector<std::string> extra = {}) {
    for (const char* file : {".env", "docker-compose.yml", "docker-compose.desktop.yml", "database.dump", "media.tar.gz"})
      put(backups / name / file, "copy");
    if (complete) put(backups / name / "complete", "database, media and deployment keys\n");
    for (const auto& file : extra) put(backups / name / file, "more");
    return backups / name;
  };
  const fs::path cut = backup("11111111-2222-4333-8444-555555555555", false);
  const fs::path cut_early = backups / "22222222-3333-4444-8555-666666666666";
  put(cut_early / ".env", "copy");
  const fs::path whole = backup("33333333-4444-4555-8666-777777777777", true);
  const fs::path returned_to = backup("44444444-5555-4666-8777-888888888888", false);
  const fs::path more = backup("55555555-6666-4777-8888-999999999999", false, {"notes.txt"});
  const fs::path named_otherwise = backup("not-a-backup", false);
  put(dir / "update-unfinished", returned_to.filename().string() + "\n");
  put(dir / ".env", "ORVANE_VERSION=1.90.1\n");
  ASSERT_TRUE(li::save(home.paths, {instance(true)}));

  ASSERT_TRUE(ls::settle(home.paths));
  EXPECT_FALSE(fs::exists(cut));
  EXPECT_FALSE(fs::exists(cut_early));
  EXPECT_TRUE(lb::whole(whole));
  EXPECT_TRUE(fs::exists(returned_to / "database.dump"));
  EXPECT_TRUE(fs::exists(more / "database.dump"));
  EXPECT_TRUE(fs::exists(named_otherwise / "database.dump"));

  // While the note cannot be read, which backup it keeps cannot be told: none goes.
  const fs::path cut_again = backup("66666666-7777-4888-8999-aaaaaaaaaaaa", false);
  fs::remove(dir / "update-unfinished");
  fs::create_directories(dir / "update-unfinished");
  EXPECT_FALSE(ls::settle(home.paths));
  EXPECT_TRUE(fs::exists(cut_again / ".env"));
}

// The marker of a set-up: it stays while its instance is registered and not installed (the next
// set-up finishes that instance), goes once the instance is installed, and takes its folder with it
// when the kill came before the instance was registered and the folder holds nothing else.
TEST(CutWrites, ASetUpsMarkerIsSettledByItsInstancesState) {
  TempHome home;
  const fs::path stacks = home.root() / "data" / framework::kAppIdentifier / "local-stacks";
  const std::string unfinished(ls::kSetupUnfinished);
  struct Case {
    std::string id;
    std::optional<bool> installed;  // none: not registered
    std::vector<std::string> beside;
    bool marker_stays;
    bool folder_stays;
  };
  const std::vector<Case> cases = {
      {"10000000-0000-4000-8000-000000000001", false, {".env"}, true, true},
      {"10000000-0000-4000-8000-000000000002", true, {".env"}, false, true},
      {"10000000-0000-4000-8000-000000000003", std::nullopt, {}, false, false},
      {"10000000-0000-4000-8000-000000000004", std::nullopt, {".env"}, true, true},
  };
  std::vector<li::Instance> registry;
  std::uint16_t port = 3100;
  for (const auto& c : cases) {
    put(stacks / c.id / unfinished, "set-up\n");
    for (const auto& file : c.beside) put(stacks / c.id / file, "x");
    if (c.installed) registry.push_back({c.id, "Cut", port, static_cast<std::uint16_t>(port + 5000), *c.installed});
    ++port;
  }
  ASSERT_TRUE(li::save(home.paths, registry));
  ASSERT_TRUE(ls::settle(home.paths));
  for (const auto& c : cases) {
    EXPECT_EQ(fs::exists(stacks / c.id / unfinished), c.marker_stays) << c.id;
    EXPECT_EQ(fs::exists(stacks / c.id), c.folder_stays) << c.id;
  }
  EXPECT_TRUE(fs::is_directory(stacks));
}
