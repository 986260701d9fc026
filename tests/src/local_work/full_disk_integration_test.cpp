// The file tool's writes on a file system the test fills, in a mount namespace of its own (a tmpfs,
// and btrfs on a loop device, which writes every changed block anew): a write that does not fit
// leaves the person's file as it was (its content, mode, owner, attributes and other names), makes
// no new file, leaves nothing beside it, and says that nothing was written; one that fits replaces
// the content and keeps what the file was.

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "platform/codec.hpp"
#include "platform/files.hpp"
#include "sandbox_world.hpp"
#include "support/temp_home.hpp"
#include "src/local_work/local_fs.hpp"

namespace {

using namespace sandbox_test;

constexpr std::size_t kPage = 4096, kKiB = 1024, kMiB = 1024 * 1024;
const char* const kAttribute = "user.mirevo-test";

enum class Disk { tmpfs, btrfs };

class FullDisk : public Mounted, public ::testing::WithParamInterface<Disk> {
 protected:
  // A small file system of its own at `work`; false, with the reason, where it cannot be had here.
  bool mount_small(std::string& why) {
    if (GetParam() == Disk::tmpfs) {
      if (::mount("orvane-full", work.c_str(), "tmpfs", 0, "size=2m") == 0) return true;
      why = std::string("a tmpfs cannot be mounted here (") + std::strerror(errno) + ")";
      return false;
    }
    if (std::system("command -v mkfs.btrfs >/dev/null 2>&1") != 0) {
      why = "mkfs.btrfs is not installed (btrfs-progs), so no btrfs can be made here";
      return false;
    }
    // Data and metadata in one pool, so that the room it says it has is the room a write finds.
    const fs::path image = base / "btrfs.img";
    const std::string line = "truncate -s 256M '" + image.string() + "' && mkfs.btrfs -q --mixed '" + image.string() +
                             "' >/dev/null 2>&1 && mount -o loop '" + image.string() + "' '" + work.string() +
                             "' 2>" + (base / "mount.err").string();
    if (std::system(line.c_str()) == 0) return true;
    why = "no btrfs on a loop device can be mounted here: " + slurp(base / "mount.err");
    return false;
  }
  // Fills the file system at `work` until only `free` bytes are left; on btrfs, until it takes
  // nothing more (a little room may stay, which the rows' writes are far larger than).
  void fill(std::size_t free) {
    platform::process::Fd fd(::open((work / ".filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    if (GetParam() == Disk::btrfs) {
      off_t taken = 0;
      for (off_t chunk : {off_t(kMiB), off_t(kPage)}) {
        while (::fallocate(fd.get(), 0, taken, chunk) == 0) taken += chunk;
      }
      ASSERT_EQ(errno, ENOSPC);
      ASSERT_EQ(::syncfs(fd.get()), 0);
      return;
    }
    const std::string chunk(64 * 1024, 'f');
    std::size_t written = 0;
    for (;;) {
      ssize_t n = ::write(fd.get(), chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    ASSERT_GE(written, free);
    ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>((written - free) / kPage * kPage)), 0);
  }
  void unfill() {
    fs::remove(work / ".filler");
    platform::process::Fd dir(::open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(::syncfs(dir.get()), 0);
  }
  Outcome write_file(Mode mode, const std::string& path, const std::string& bytes) {
    auto dir = orvane_desktop::local_fs::open(work);
    if (!dir) return std::unexpected(lw::Refusal::make("io", dir.error().text));
    return lw::files_at(dir->get(), "fs.write", work, mode, {{"path", path}, {"data", platform::codec::base64_encode(bytes)}});
  }
  // What the folder holds: nothing left beside the file by a write.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(work)) out.insert(entry.path().filename().string());
    return out;
  }
  // The application's own folders of the test's own: a write notes what it makes there.
  TempHome own_home;
};

// How much of a content is the new text: none, or all of it, never a part.
std::string told(const std::string& content) {
  return std::to_string(std::count(content.begin(), content.end(), 'n')) + " new bytes of " +
         std::to_string(content.size());
}

// The person's file as it stands.
struct Kept {
  std::string content, attribute;
  struct stat st {};
  static Kept of(const fs::path& path) {
    Kept k;
    k.content = slurp(path);
    EXPECT_EQ(::stat(path.c_str(), &k.st), 0) << path;
    char value[64];
    const ssize_t n = ::getxattr(path.c_str(), kAttribute, value, sizeof value);
    if (n >= 0) k.attribute.assign(value, static_cast<std::size_t>(n));
    return k;
  }
};

TEST_P(FullDisk, AWriteThatDoesNotFitLeavesWhatWasThere) {
  RUN_IN_OWN_MOUNTS();
  std::string why;
  if (!mount_small(why)) GTEST_SKIP() << why;
  struct Case {
    const char* name;
    std::size_t old_size;  // 0: no file there
    std::size_t free;      // on the tmpfs
    std::size_t new_size;
    bool other_name;  // the file has a second name (a hard link)
  };
  const std::vector<Case> cases =
      GetParam() == Disk::tmpfs
          ? std::vector<Case>{
                {"16 KiB over a 10 KiB file with another name, on a full folder", 10 * kKiB, 0, 16 * kKiB, true},
                {"256 KiB over an 8 KiB file with another name, with 32 KiB free", 8 * kKiB, 32 * kKiB, 256 * kKiB, true},
                {"16 KiB over a 10 KiB file of one name, on a full folder", 10 * kKiB, 0, 16 * kKiB, false},
                {"256 KiB over an 8 KiB file of one name, with 32 KiB free", 8 * kKiB, 32 * kKiB, 256 * kKiB, false},
                {"a new file of 64 KiB, in new folders, with 16 KiB free", 0, 16 * kKiB, 64 * kKiB, false},
            }
          : std::vector<Case>{
                // Overwritten in place, the old blocks stay taken until the write is done.
                {"8 MiB over an 8 MiB file with another name, on a full disk", 8 * kMiB, 0, 8 * kMiB, true},
                {"8 MiB over an 8 MiB file of one name, on a full disk", 8 * kMiB, 0, 8 * kMiB, false},
                {"a new file of 8 MiB, in new folders, on a full disk", 0, 0, 8 * kMiB, false},
            };
  const std::string path = "notes.txt", fresh = "new/deeper/notes.txt";
  for (Mode mode : {Mode::WorkspaceWrite, Mode::FullAccess}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(lw::mode_name(mode)) + ": " + c.name);
      for (const auto& entry : fs::directory_iterator(work)) fs::remove_all(entry.path());
      const std::string target = c.old_size ? path : fresh;
      std::set<std::string> there;
      if (c.old_size) {
        write(work / path, std::string(c.old_size, 'o'));
        ASSERT_EQ(::chmod((work / path).c_str(), 0640), 0);
        ASSERT_EQ(::chown((work / path).c_str(), 1234, 5678), 0);
        ASSERT_EQ(::setxattr((work / path).c_str(), kAttribute, "kept", 4, 0), 0) << std::strerror(errno);
        if (c.other_name) fs::create_hard_link(work / path, work / "other-name");
        there = names();
      }
      there.insert(".filler");
      const Kept before = c.old_size ? Kept::of(work / path) : Kept{};
      fill(c.free);
      auto written = write_file(mode, target, std::string(c.new_size, 'n'));
      ASSERT_FALSE(written) << written->dump();
      EXPECT_EQ(written.error(), lw::Refusal::make("io", "Nothing was written to " + target + ": " +
                                                             platform::files::os_error(ENOSPC)));
      EXPECT_EQ(names(), there) << "nothing is left beside the file";
      if (c.old_size) {
        const Kept after = Kept::of(work / path);
        EXPECT_TRUE(after.content == before.content) << told(after.content);
        EXPECT_EQ(after.st.st_mode, before.st.st_mode);
        EXPECT_EQ(after.st.st_uid, 1234u);
        EXPECT_EQ(after.st.st_gid, 5678u);
        EXPECT_EQ(after.attribute, "kept");
        EXPECT_EQ(after.st.st_nlink, c.other_name ? 2u : 1u);
        EXPECT_EQ(after.st.st_ino, before.st.st_ino);
        EXPECT_EQ(after.st.st_mtim.tv_sec, before.st.st_mtim.tv_sec);
        EXPECT_EQ(after.st.st_mtim.tv_nsec, before.st.st_mtim.tv_nsec);
        if (c.other_name) {
          EXPECT_TRUE(slurp(work / "other-name") == before.content) << told(slurp(work / "other-name"));
        }
      } else {
        EXPECT_FALSE(fs::exists(work / "new")) << "what was made for it is taken back";
      }

      // With room, the same write replaces the content, and the file keeps what it was.
      unfill();
      ASSERT_TRUE(write_file(mode, target, std::string(c.new_size, 'n')));
      EXPECT_TRUE(slurp(work / target) == std::string(c.new_size, 'n')) << told(slurp(work / target));
      if (c.old_size) {
        there.erase(".filler");
        EXPECT_EQ(names(), there) << "nothing is left beside the file";
        const Kept after = Kept::of(work / path);
        EXPECT_EQ(after.st.st_mode, before.st.st_mode);
        EXPECT_EQ(after.st.st_uid, 1234u);
        EXPECT_EQ(after.st.st_gid, 5678u);
        EXPECT_EQ(after.attribute, "kept");
        if (c.other_name) {
          EXPECT_EQ(after.st.st_ino, before.st.st_ino);
          EXPECT_TRUE(slurp(work / "other-name") == after.content) << told(slurp(work / "other-name"));
          // Shorter again: the rest of the longer text goes.
          ASSERT_TRUE(write_file(mode, path, "short"));
          EXPECT_EQ(slurp(work / "other-name"), "short");
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Disks, FullDisk, ::testing::Values(Disk::tmpfs, Disk::btrfs),
                         [](const ::testing::TestParamInfo<Disk>& info) {
                           return std::string(info.param == Disk::tmpfs ? "tmpfs" : "btrfs");
                         });

}  // namespace
