// Confined access to a granted folder, on real temporary folders: "..", absolute paths and
// symbolic links (also ones swapped in while a lookup runs) never lead out.

#include "src/local_work/local_fs.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/confined_dir.hpp"
#include "src/local_work/own_folders.hpp"

namespace fs = std::filesystem;
namespace lfs = orvane_desktop::local_fs;
namespace lw = orvane_desktop::local_work;
namespace cd = platform::confined_dir;

namespace {

void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string read_fd(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// A temporary tree: top/granted (the folder) and top/outside/secret beside it.
class Tree : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvane-localfs-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    top = tmpl;
    granted = top / "granted";
    put(top / "outside" / "secret", "secret");
    put(granted / "inside.txt", "inside");
    fs::create_directories(granted / "sub");
  }
  void TearDown() override { fs::remove_all(top); }
  lfs::Handle handle() {
    auto h = lfs::open(granted);
    EXPECT_TRUE(h) << h.error().text;
    return h ? std::move(*h) : lfs::Handle();
  }
  fs::path top, granted;
};

}  // namespace

TEST_F(Tree, OpenRefusesRelativeFoldersAndParentSteps) {
  auto rel = lfs::open("docs");
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().code, EACCES);
  EXPECT_EQ(rel.error().text, lfs::kAbsoluteRequired);

  auto up = lfs::open(granted / ".." / "granted");
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().code, EACCES);
  EXPECT_EQ(up.error().text, lfs::kOutside);
}

TEST_F(Tree, OpenSkipsDotsAndReachesTheFolder) {
  struct stat want {}, got {};
  ASSERT_EQ(::stat(granted.c_str(), &want), 0);
  auto h = lfs::open(top / "." / "granted" / ".");
  ASSERT_TRUE(h) << h.error().text;
  ASSERT_EQ(::fstat(h->get(), &got), 0);
  EXPECT_EQ(got.st_ino, want.st_ino);
  EXPECT_NE(::fcntl(h->get(), F_GETFD) & FD_CLOEXEC, 0);

  auto root = lfs::open("/");
  ASSERT_TRUE(root);
  ASSERT_EQ(::stat("/", &want), 0);
  ASSERT_EQ(::fstat(root->get(), &got), 0);
  EXPECT_EQ(got.st_ino, want.st_ino);
}

TEST_F(Tree, OpenFollowsNoLinkAlongTheFolderPath) {
  fs::create_directory_symlink(granted, top / "link");
  EXPECT_FALSE(lfs::open(top / "link"));
  EXPECT_FALSE(lfs::open(top / "link" / "sub"));
  EXPECT_TRUE(lfs::open(granted / "sub"));
}

TEST(LocalFsRelative, IsLexicalAndStaysInside) {
  struct Case {
    const char* path;
    const char* want;  // nullptr: outside
  } cases[] = {
      {"/home/a/b", "."},
      {"/home/a/b/", "."},
      {"/home/a/b/c/./d", "c/d"},
      {"/home/a//b/c", "c"},
      {"/home/a/bc/x", nullptr},
      {"/home/a", nullptr},
      {"/etc/passwd", nullptr},
      {"/home/a/b/../b/c", nullptr},
      {"x/../y", "y"},
      {"x/..", "."},
      {"", "."},
      {".", "."},
      {"./x/", "x"},
      {"..", nullptr},
      {"x/../../y", nullptr},
      {"../b/x", nullptr},
      {"a/.../b", "a/.../b"},
  };
  for (const auto& c : cases) {
    auto got = lfs::relative("/home/a/b", c.path);
    if (c.want) {
      ASSERT_TRUE(got) << c.path;
      EXPECT_EQ(got->native(), c.want) << c.path;
    } else {
      ASSERT_FALSE(got) << c.path << " gave " << got->native();
      EXPECT_EQ(got.error().code, EACCES);
      EXPECT_EQ(got.error().text, lfs::kOutside) << c.path;
    }
  }
  auto nul = lfs::relative("/home/a/b", std::string("x\0/../../etc", 12));
  EXPECT_FALSE(nul);
}

// The readers' one way to a file: only a regular file opens, and a FIFO never holds the caller.
TEST_F(Tree, OpenToReadOpensOnlyRegularFilesWithoutBlocking) {
  auto h = handle();
  ASSERT_EQ(::mkfifo((granted / "fifo").c_str(), 0600), 0);
  const auto own = lw::own_folders();
  for (const char* rel : {"sub", "fifo", "."}) {
    auto f = own.open_to_read(h.get(), rel, rel);
    ASSERT_FALSE(f) << rel;
    EXPECT_EQ(f.error().code, EACCES);
    EXPECT_EQ(f.error().text, lfs::kRegularOnly) << rel;
  }
  auto r = own.open_to_read(h.get(), "inside.txt", "inside.txt");
  ASSERT_TRUE(r);
  EXPECT_EQ(read_fd(r->get()), "inside");
}

// Every way out through a link is a permission-denied error; links that stay inside work.
TEST_F(Tree, LinksLeadNowhereOutside) {
  fs::create_symlink(top / "outside" / "secret", granted / "abs_out");
  fs::create_symlink("../outside/secret", granted / "rel_out");
  fs::create_directory_symlink("../outside", granted / "dir_out");
  fs::create_symlink("/proc/self/root/etc/passwd", granted / "magic");
  fs::create_symlink("inside.txt", granted / "rel_in");
  fs::create_symlink("../inside.txt", granted / "sub" / "up_in");
  // A dangling link that points out, which a change would make.
  fs::create_symlink(top / "outside" / "made", granted / "dangling");
  auto h = handle();
  const auto own = lw::own_folders();
  for (const char* rel : {"abs_out", "rel_out", "dir_out/secret", "magic", "dangling"}) {
    auto f = own.open_to_read(h.get(), rel, rel);
    ASSERT_FALSE(f) << rel;
    EXPECT_EQ(f.error().code, EACCES) << rel << ": " << f.error().text;
    auto at = cd::resolve(h.get(), rel, {.missing = true});
    ASSERT_FALSE(at) << rel;
    EXPECT_EQ(at.error().code, EACCES) << rel;
  }
  EXPECT_EQ(fs::file_size(top / "outside" / "secret"), 6u);
  EXPECT_FALSE(fs::exists(top / "outside" / "made"));
  for (const char* rel : {"rel_in", "sub/up_in"}) {
    auto f = own.open_to_read(h.get(), rel, rel);
    ASSERT_TRUE(f) << rel << ": " << f.error().text;
    EXPECT_EQ(read_fd(f->get()), "inside");
  }
}

// A folder swapped for a link to the outside while lookups run: no lookup ever reads outside.
TEST_F(Tree, SwappedLinksCannotRaceOut) {
  put(granted / "swap" / "secret", "benign");
  fs::create_directory_symlink(top / "outside", granted / "swap_link");
  auto h = handle();
  const auto own = lw::own_folders();
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const auto dir = granted / "swap", parked = granted / "parked", link = granted / "swap_link";
    while (!stop) {
      ::rename(dir.c_str(), parked.c_str());
      ::rename(link.c_str(), dir.c_str());
      ::rename(dir.c_str(), link.c_str());
      ::rename(parked.c_str(), dir.c_str());
    }
  });
  int opened = 0, leaked = 0;
  for (int i = 0; i < 3000; ++i) {
    auto f = own.open_to_read(h.get(), "swap/secret", "swap/secret");
    if (!f) continue;
    ++opened;
    if (read_fd(f->get()) != "benign") ++leaked;
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(leaked, 0);
  EXPECT_GT(opened, 0);
}

TEST_F(Tree, RemovalStaysBeneath) {
  auto h = handle();
  fs::create_directories(granted / "a/b/c");
  fs::create_directory_symlink("../outside", granted / "dir_out");
  // A tree holding links to the outside: the links go, what they point at stays.
  fs::create_directory_symlink(top / "outside", granted / "a" / "b" / "out_dir");
  fs::create_symlink(top / "outside" / "secret", granted / "a" / "out_file");
  ASSERT_TRUE(cd::remove_at(h.get(), "a"));
  EXPECT_FALSE(fs::exists(granted / "a"));
  EXPECT_TRUE(fs::exists(top / "outside" / "secret"));
  // Removing a link to a folder removes the link only.
  ASSERT_TRUE(cd::remove_at(h.get(), "dir_out"));
  EXPECT_FALSE(fs::is_symlink(granted / "dir_out"));
  EXPECT_TRUE(fs::exists(top / "outside" / "secret"));
  EXPECT_FALSE(cd::remove_at(h.get(), "dir_out/secret"));
  EXPECT_EQ(cd::remove_at(h.get(), "missing").error().code, ENOENT);
}

// A chain of `depth` folders named `name` in `dir`, with a file and a link to the outside on every
// 100th level; `branch` is called with the handle of each level.
template <class F>
void chain(int dir, const char* name, int depth, const fs::path& outside, F branch) {
  lfs::Handle level(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdirat(level.get(), name, 0755), 0) << i;
    if (i % 100 == 0) {
      lfs::Handle file(::openat(level.get(), (std::string("file-") + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      ASSERT_TRUE(file);
      ASSERT_EQ(::symlinkat(outside.c_str(), level.get(), (std::string("out-") + name).c_str()), 0);
    }
    branch(level.get(), i);
    level = lfs::Handle(::openat(level.get(), name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(level) << i;
  }
}

TEST_F(Tree, RemovingADeepTreeHoldsFewDescriptors) {
  auto h = handle();
  // 1,100 levels, and a second chain of 300 branching off at level 500, so that the walk goes
  // down, back up and down again.
  chain(h.get(), "d", 1100, top / "outside", [&](int level, int i) {
    if (i == 500) chain(level, "e", 300, top / "outside", [](int, int) {});
  });
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto removed = cd::remove_at(h.get(), "d");
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(removed) << removed.error().text;
  EXPECT_FALSE(fs::exists(granted / "d"));
  EXPECT_TRUE(fs::exists(top / "outside" / "secret"));
  EXPECT_TRUE(fs::exists(granted / "inside.txt"));
}

// The platform layer guards itself too: a ".." handed to it directly reaches nothing outside,
// and a removal takes one plain name only.
TEST_F(Tree, UncleanPathsGivenDirectlyStayInside) {
  auto h = handle();
  for (const char* rel : {"..", "sub/../..", "../outside", "sub/../../outside"}) {
    auto at = cd::resolve(h.get(), rel, {.missing = true});
    ASSERT_FALSE(at) << rel;
    EXPECT_EQ(at.error().code, EACCES) << rel;
  }
  EXPECT_EQ(cd::remove_at(h.get(), "..").error().code, EACCES);
  for (const char* name : {".", "", "sub/..", "../outside"}) {
    auto removed = cd::remove_at(h.get(), name);
    ASSERT_FALSE(removed) << name;
    EXPECT_NE(removed.error().code, ENOENT) << name;
  }
  EXPECT_TRUE(fs::exists(top / "outside" / "secret"));
  EXPECT_TRUE(fs::exists(granted / "sub"));
}

// Resolving one name at a time: links are followed while they stay beneath, the place's own names
// come back, what is not there is told apart, and a way out, a loop or a way through a file fails.
TEST_F(Tree, ResolveWalksNameByNameAndStaysBeneath) {
  fs::create_directory_symlink("sub", granted / "to_sub");
  fs::create_directory_symlink("../outside", granted / "out");
  fs::create_symlink(top / "outside" / "secret", granted / "absolute");
  fs::create_symlink("to_sub/../inside.txt", granted / "round");
  fs::create_symlink("loop", granted / "loop");
  auto h = handle();
  struct Case {
    std::string rel;
    cd::Resolve how;
    int error = 0;  // the failure, or 0
    std::string names = {};  // the way, "/"-joined
    std::size_t there = 0;
  } cases[] = {
      {"to_sub/../inside.txt", {}, 0, "inside.txt", 1},
      {"round", {}, 0, "inside.txt", 1},
      {"to_sub", {.follow_last = false}, 0, "to_sub", 1},
      {"to_sub/new/deeper", {.missing = true}, 0, "sub/new/deeper", 1},
      {"to_sub/new", {}, ENOENT},
      {".", {}, 0, "", 0},
      {"sub/..", {}, 0, "", 0},
      {"to_sub", {}, 0, "sub", 1},
      {"missing", {}, ENOENT},
      {"out", {}, EACCES},
      {"out/secret", {}, EACCES},
      {"absolute", {}, EACCES},
      {"..", {}, EACCES},
      {"loop", {}, ELOOP},
      {"inside.txt/x", {.missing = true}, ENOTDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto at = cd::resolve(h.get(), c.rel, c.how);
    if (c.error) {
      ASSERT_FALSE(at);
      EXPECT_EQ(at.error().code, c.error);
      continue;
    }
    ASSERT_TRUE(at) << at.error().text;
    std::string names;
    for (const auto& name : at->names) names += (names.empty() ? "" : "/") + name;
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(at->there, c.there);
  }
  // What each name opens is judged as it is opened, and what the judge stops is not gone past.
  int judged = 0;
  auto stopped = cd::resolve(h.get(), "to_sub/x", {.missing = true}, [&](const struct stat& st, bool last) {
    ++judged;
    return !last && S_ISDIR(st.st_mode);
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code, ECANCELED);
  EXPECT_EQ(judged, 1);
  // Opened again for use, it must still be what was resolved.
  auto inside = cd::resolve(h.get(), "inside.txt");
  ASSERT_TRUE(inside);
  fs::rename(granted / "inside.txt", granted / "moved.txt");
  put(granted / "inside.txt", "replaced");
  auto again = inside->reopen(O_RDONLY);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, EAGAIN);
}

// A removal leaves what it is told to keep, wherever it lies in the tree, with the folders above
// it, and removes the rest.
TEST_F(Tree, RemovalKeepsWhatIsHeldAndTheFoldersAboveIt) {
  put(granted / "tree/a/kept/file", "k");
  put(granted / "tree/a/gone.txt", "g");
  put(granted / "tree/b/gone.txt", "g");
  struct stat kept {};
  ASSERT_EQ(::stat((granted / "tree/a/kept").c_str(), &kept), 0);
  auto h = handle();
  auto removed = cd::remove_at(h.get(), "tree", {.held = [&](const struct stat& st) {
                                  return st.st_dev == kept.st_dev && st.st_ino == kept.st_ino;
                                }});
  ASSERT_TRUE(removed) << removed.error().text;
  ASSERT_TRUE(*removed);
  EXPECT_EQ((*removed)->why, cd::Kept::Why::held);
  EXPECT_EQ((*removed)->rel, "a/kept");
  EXPECT_TRUE(fs::exists(granted / "tree/a/kept/file"));
  EXPECT_FALSE(fs::exists(granted / "tree/a/gone.txt"));
  EXPECT_FALSE(fs::exists(granted / "tree/b"));
}

// A removal acts on what its caller judged: another entry found at the name refuses it at once,
// and a folder of a deep tree that is opened again by name (its handle was let go on the way
// down) must be the one that was opened first, or nothing more is removed.
TEST_F(Tree, ARemovalActsOnlyOnWhatWasJudged) {
  put(granted / "tree/file", "f");
  put(granted / "note.txt", "n");
  struct stat tree {}, note {};
  ASSERT_EQ(::stat((granted / "tree").c_str(), &tree), 0);
  ASSERT_EQ(::stat((granted / "note.txt").c_str(), &note), 0);
  auto h = handle();
  // Each judged as the other was.
  for (const auto& [name, judged] : {std::pair{"tree", note}, std::pair{"note.txt", tree}}) {
    auto removed = cd::remove_at(h.get(), name, {.judged = judged});
    ASSERT_FALSE(removed) << name;
    EXPECT_EQ(removed.error().code, EAGAIN) << name;
    EXPECT_EQ(removed.error().text, cd::kReplaced) << name;
  }
  EXPECT_TRUE(fs::exists(granted / "tree/file"));
  EXPECT_TRUE(fs::exists(granted / "note.txt"));

  // Deeper than the handles a removal holds at once; once it is at the bottom, the top is moved
  // aside and another folder put in its place.
  fs::path deepest = granted / "deep";
  for (int i = 0; i < 40; ++i) deepest /= "d";
  fs::create_directories(deepest);
  struct stat bottom {};
  ASSERT_EQ(::stat(deepest.c_str(), &bottom), 0);
  auto removed = cd::remove_at(h.get(), "deep", {.held = [&](const struct stat& st) {
                                  if (st.st_dev == bottom.st_dev && st.st_ino == bottom.st_ino) {
                                    fs::rename(granted / "deep", granted / "deep.aside");
                                    put(granted / "deep/keep.txt", "someone else's");
                                  }
                                  return false;
                                }});
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().code, EAGAIN);
  EXPECT_EQ(removed.error().text, cd::kMoved);
  EXPECT_TRUE(fs::exists(granted / "deep/keep.txt"));
}
