#include "platform/files.hpp"

#include <fcntl.h>
#include <seccomp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "support/deadline.hpp"

namespace fs = std::filesystem;
using namespace platform::files;

namespace {

fs::path scratch() {
  fs::path p = fs::temp_directory_path() / ("files-test-" + std::to_string(::getpid()));
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

std::size_t entries(const fs::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Runs `steps` in a child process under a system-call filter that `rules` add to; its status.
int filtered(const std::function<bool(scmp_filter_ctx)>& rules, const std::function<bool()>& steps) {
  pid_t child = ::fork();
  if (child == 0) {
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
    if (!ctx || !rules(ctx) || seccomp_load(ctx) != 0) ::_exit(2);
    ::_exit(steps() ? 0 : 1);
  }
  int status = -1;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
  return status;
}

}  // namespace

TEST(AtomicWrite, ReplacesWholeAndHonoursMode) {
  fs::path dir = scratch();
  fs::path f = dir / "server.json";
  ASSERT_TRUE(atomic_write(f, "one"));
  ASSERT_TRUE(atomic_write(f, "two", {.mode = 0600}));
  EXPECT_EQ(*read(f), "two");
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(entries(dir), 1u);  // no temporary file left behind
  fs::remove_all(dir);
}

// A new file gets 0666 less the umask, which is read without ever being set: setting it, even
// back at once, leaves a moment in which another thread's new file is made without it. The
// child's filter ends it at the first umask() call.
TEST(AtomicWrite, ANewFileFollowsTheUmaskWhichIsNeverSet) {
  fs::path dir = scratch();
  for (mode_t mask : {mode_t{027}, mode_t{0}, mode_t{077}}) {
    const fs::path f = dir / ("new-" + std::to_string(mask));
    const int status = filtered(
        [mask](scmp_filter_ctx ctx) {
          ::umask(mask);
          return seccomp_rule_add(ctx, SCMP_ACT_KILL_PROCESS, SCMP_SYS(umask), 0) == 0;
        },
        [&] { return creation_mask() == mask && atomic_write(f, "new"); });
    ASSERT_NE(status, -1);
    ASSERT_FALSE(WIFSIGNALED(status)) << "umask() was called (signal " << WTERMSIG(status) << ")";
    ASSERT_EQ(WEXITSTATUS(status), 0) << std::oct << mask;
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask) << std::oct << mask;
  }
  fs::remove_all(dir);
}

// Nothing is left beside the file: after a kill in the middle of the write (here at the flush, its
// longest step), which leaves the old file whole, nor where the file system makes no file without
// a name and the new content is written under one.
TEST(AtomicWrite, NothingIsLeftBesideTheFileByAKillOrWhereNoFileIsMadeWithoutAName) {
  struct Case {
    const char* name;
    std::function<bool(scmp_filter_ctx)> rules;
    bool killed;
  };
  const scmp_datum_t unnamed = O_TMPFILE & ~O_DIRECTORY;
  const Case cases[] = {
      {"killed at the flush",
       [](scmp_filter_ctx ctx) { return seccomp_rule_add(ctx, SCMP_ACT_KILL_PROCESS, SCMP_SYS(fsync), 0) == 0; }, true},
      {"no file without a name",
       [unnamed](scmp_filter_ctx ctx) {
         return seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EOPNOTSUPP), SCMP_SYS(openat), 1,
                                 SCMP_A2(SCMP_CMP_MASKED_EQ, unnamed, unnamed)) == 0 &&
                seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EOPNOTSUPP), SCMP_SYS(open), 1,
                                 SCMP_A1(SCMP_CMP_MASKED_EQ, unnamed, unnamed)) == 0;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path dir = scratch();
    fs::path f = dir / "settings.json";
    ASSERT_TRUE(atomic_write(f, "old"));
    const mode_t before = mode_of(f);
    const int status = filtered(c.rules, [&] { return static_cast<bool>(atomic_write(f, "new", {.mode = 0640})); });
    if (c.killed) {
      ASSERT_TRUE(WIFSIGNALED(status)) << "the write was not cut: " << status;
    } else {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_EQ(*read(f), c.killed ? "old" : "new");
    EXPECT_EQ(mode_of(f), c.killed ? before : 0640u);
    EXPECT_EQ(entries(dir), 1u) << "a temporary file is left beside the file";
    fs::remove_all(dir);
  }
}

// A small tmpfs of our own, so that full and read-only folders are real (needs root).
struct SmallFs {
  fs::path dir = scratch();
  bool mounted = ::geteuid() == 0 &&
                 ::system(("mount -t tmpfs -o size=16k tmpfs " + dir.string() + " 2>/dev/null").c_str()) == 0;
  ~SmallFs() {
    if (mounted) [[maybe_unused]] int r = ::system(("umount " + dir.string()).c_str());
    fs::remove_all(dir);
  }
};

TEST(AtomicWrite, ReadOnlyFolderLeavesOldFileWhole) {
  SmallFs small;
  fs::path f = small.dir / "server.json";
  ASSERT_TRUE(atomic_write(f, "old"));
  if (small.mounted) {
    ASSERT_EQ(::system(("mount -o remount,ro " + small.dir.string()).c_str()), 0);
  } else {
    fs::permissions(small.dir, fs::perms::owner_read | fs::perms::owner_exec);
  }
  auto r = atomic_write(f, "new");
  if (small.mounted) {
    [[maybe_unused]] int rw = ::system(("mount -o remount,rw " + small.dir.string()).c_str());
  } else {
    fs::permissions(small.dir, fs::perms::owner_all);
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(*read(f), "old");
  EXPECT_EQ(entries(small.dir), 1u);
}

TEST(AtomicWrite, FullDiskLeavesOldFileAndNoTemporary) {
  SmallFs small;
  if (!small.mounted) GTEST_SKIP() << "cannot mount a small tmpfs here";
  fs::path f = small.dir / "server.json";
  ASSERT_TRUE(atomic_write(f, "old"));
  auto r = atomic_write(f, std::string(1 << 20, 'x'));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("No space left"), std::string::npos) << r.error();
  EXPECT_EQ(*read(f), "old");
  EXPECT_EQ(entries(small.dir), 1u);
}

TEST(PrivateDirs, NewFoldersAre0700AndOldOnesOfOursAreClosed) {
  fs::path root = scratch();
  mode_t old_mask = ::umask(0);  // even with nothing masked
  ASSERT_TRUE(create_private_dirs(root / "a" / "b" / "c"));
  for (const char* sub : {"a", "a/b", "a/b/c"}) EXPECT_EQ(mode_of(root / sub), 0700u) << sub;

  fs::create_directories(root / "open");
  ::chmod((root / "open").c_str(), 0755);
  ASSERT_TRUE(create_private_dirs(root / "open"));
  EXPECT_EQ(mode_of(root / "open"), 0755u) << "creating leaves what exists alone";
  ASSERT_TRUE(make_private_dir(root / "open"));
  EXPECT_EQ(mode_of(root / "open"), 0700u);
  ::chmod((root / "open").c_str(), 02775);
  ASSERT_TRUE(make_private_dir(root / "open"));
  EXPECT_EQ(mode_of(root / "open"), 02700u) << "only the others' bits go";
  ::umask(old_mask);

  std::ofstream(root / "file") << "x";
  EXPECT_FALSE(create_private_dirs(root / "file"));
  EXPECT_FALSE(make_private_dir(root / "file" / "below"));
  fs::remove_all(root);
}

TEST(Read, TellsMissingFromOtherFailures) {
  fs::path dir = scratch();
  auto missing = read(dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ReadError::not_found);
  auto folder = read(dir);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind, ReadError::other);
  fs::remove_all(dir);
}

// A stored file is a regular file, directly or through links; what is none answers at once, never
// waited on (a FIFO would wait for a writer); a path through something that is no folder, or a
// link to nothing, names no file.
TEST(ReadStored, WhatLiesAtThePath) {
  const fs::path dir = scratch();
  std::ofstream(dir / "kept.json") << "[1]";
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  fs::create_symlink("kept.json", dir / "to-kept");
  fs::create_symlink("to-kept", dir / "to-to-kept");
  fs::create_symlink("pipe", dir / "to-pipe");
  fs::create_symlink("/dev/null", dir / "to-device");
  fs::create_symlink("gone", dir / "to-nothing");
  fs::create_symlink("loop", dir / "loop");
  const struct {
    const char* name;
    std::optional<std::string> read;  // none: refused
    ReadError kind = ReadError::other;
    const char* why = "";
  } cases[] = {
      {"kept.json", "[1]"},
      {"to-kept", "[1]"},
      {"to-to-kept", "[1]"},
      {"pipe", std::nullopt, ReadError::other, "Not a regular file"},
      {"to-pipe", std::nullopt, ReadError::other, "Not a regular file"},
      {"to-device", std::nullopt, ReadError::other, "Not a regular file"},
      {"loop", std::nullopt, ReadError::other, "Too many levels of symbolic links (os error 40)"},
      {"to-nothing", std::nullopt, ReadError::not_found, "No such file or directory (os error 2)"},
      {"kept.json/below", std::nullopt, ReadError::not_found, "Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answered = test_support::answer_within(
        std::chrono::seconds(30), [&] { return read_stored(dir / c.name); },
        [&] { test_support::release_fifo(dir / "pipe"); });
    ASSERT_TRUE(answered) << "waited on it";
    if (c.read) {
      ASSERT_TRUE(*answered) << answered->error().description;
      EXPECT_EQ(**answered, *c.read);
      continue;
    }
    ASSERT_FALSE(*answered);
    EXPECT_EQ(answered->error().kind, c.kind);
    EXPECT_EQ(answered->error().description, c.why);
  }
  fs::remove_all(dir);
}

// A store found with another name (a hard link, a copy made with `cp -al`) is made a file of its
// own as it is read, before anything is decided from it: a change through the other name no longer
// reaches it, and the other name keeps what it held. Through a link it is made so where the link
// leads; one read only in part is left as it is.
TEST(ReadStored, AStoreWithAnotherNameBecomesAFileOfItsOwn) {
  const fs::path dir = scratch();
  fs::create_directories(dir / "backup");
  std::ofstream(dir / "server.json") << R"({"local_grants": []})";
  ::chmod((dir / "server.json").c_str(), 0640);
  fs::create_hard_link(dir / "server.json", dir / "backup" / "server.json");
  fs::create_symlink("server.json", dir / "to-server.json");
  for (const char* name : {"server.json", "to-server.json"}) {
    SCOPED_TRACE(name);
    if (fs::hard_link_count(dir / "server.json") == 1) fs::create_hard_link(dir / "server.json", dir / "backup" / "again.json");
    auto read = read_stored(dir / name);
    ASSERT_TRUE(read) << read.error().description;
    EXPECT_EQ(*read, R"({"local_grants": []})");
    EXPECT_EQ(fs::hard_link_count(dir / "server.json"), 1u);
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "to-server.json")));
    EXPECT_EQ(mode_of(dir / "server.json"), 0640u);
  }
  std::ofstream(dir / "backup" / "server.json") << R"({"local_grants": [{"path": "/"}]})";
  EXPECT_EQ(*read_stored(dir / "server.json"), R"({"local_grants": []})");
  EXPECT_EQ(entries(dir), 3u);

  std::ofstream(dir / "long.json") << "0123456789";
  fs::create_hard_link(dir / "long.json", dir / "backup" / "long.json");
  EXPECT_EQ(*read_stored(dir / "long.json", 4), "0123");
  EXPECT_EQ(fs::hard_link_count(dir / "long.json"), 2u);
  EXPECT_EQ(*read(dir / "long.json"), "0123456789");
  fs::remove_all(dir);
}

// A save may keep a link (a configuration kept by a dotfile manager): the file it leads to is
// replaced, in its own folder; otherwise the link itself is replaced.
TEST(AtomicWrite, KeepsALinkWhenAsked) {
  const fs::path dir = scratch();
  fs::create_directories(dir / "dotfiles");
  fs::create_directories(dir / "config");
  std::ofstream(dir / "dotfiles" / "server.json") << "old";
  ::chmod((dir / "dotfiles" / "server.json").c_str(), 0640);
  fs::create_symlink("../dotfiles/server.json", dir / "config" / "server.json");
  fs::create_symlink("server.json", dir / "config" / "again.json");

  ASSERT_TRUE(atomic_write(dir / "config" / "again.json", "new", {.mode = std::nullopt, .through_link = true}));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "config" / "again.json")));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "config" / "server.json")));
  EXPECT_EQ(*read(dir / "dotfiles" / "server.json"), "new");
  EXPECT_EQ(mode_of(dir / "dotfiles" / "server.json"), 0640u);
  EXPECT_EQ(entries(dir / "dotfiles"), 1u);
  EXPECT_EQ(entries(dir / "config"), 2u);
  EXPECT_EQ(*link_target(dir / "config" / "again.json"), dir / "config" / ".." / "dotfiles" / "server.json");

  // A link to nothing yet: the file is made where it leads.
  fs::create_symlink("../dotfiles/later.json", dir / "config" / "later.json");
  ASSERT_TRUE(atomic_write(dir / "config" / "later.json", "made", {.mode = std::nullopt, .through_link = true}));
  EXPECT_EQ(*read(dir / "dotfiles" / "later.json"), "made");

  ASSERT_TRUE(atomic_write(dir / "config" / "server.json", "plain"));
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(dir / "config" / "server.json")));
  EXPECT_EQ(*read(dir / "dotfiles" / "server.json"), "new");

  fs::create_symlink("loop", dir / "config" / "loop");
  auto looped = atomic_write(dir / "config" / "loop", "x", {.mode = std::nullopt, .through_link = true});
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error(), "Too many levels of symbolic links (os error 40)");
  fs::remove_all(dir);
}
