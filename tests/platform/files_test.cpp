#include "platform/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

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

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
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
