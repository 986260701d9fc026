// The file tool's writes on a file system the test fills, in a mount namespace of its own: a
// write that does not fit leaves the person's file as it was (its content, mode, owner and other
// names), makes no new file, and says that nothing was written; one that fits replaces the content
// in the same file, which keeps what it was.

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/codec.hpp"
#include "platform/files.hpp"
#include "sandbox_world.hpp"
#include "src/local_work/local_fs.hpp"

namespace {

using namespace sandbox_test;

constexpr std::size_t kPage = 4096;

class FullDisk : public Mounted {
 protected:
  // A small file system of its own at `work`.
  void mount_small() {
    ASSERT_EQ(::mount("orvane-full", work.c_str(), "tmpfs", 0, "size=2m"), 0) << std::strerror(errno);
  }
  // Fills the file system at `work` until only `free` bytes are left.
  void fill(std::size_t free) {
    platform::process::Fd fd(::open((work / ".filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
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
  void unfill() { fs::remove(work / ".filler"); }
  Outcome write_file(Mode mode, const std::string& path, const std::string& bytes) {
    auto dir = orvane_desktop::local_fs::open(work);
    if (!dir) return std::unexpected(lw::Refusal::make("io", dir.error().text));
    return lw::files_at(dir->get(), "fs.write", work, mode, {{"path", path}, {"data", platform::codec::base64_encode(bytes)}});
  }
};

// The person's file as it stands.
struct Kept {
  std::string content;
  struct stat st {};
  static Kept of(const fs::path& path) {
    Kept k{slurp(path)};
    EXPECT_EQ(::stat(path.c_str(), &k.st), 0) << path;
    return k;
  }
};

TEST_F(FullDisk, AWriteThatDoesNotFitLeavesWhatWasThere) {
  RUN_IN_OWN_MOUNTS();
  mount_small();
  struct Case {
    const char* name;
    std::size_t old_size;  // 0: no file there
    std::size_t free;
    std::size_t new_size;
  };
  const Case cases[] = {
      {"16 KiB over a 10 KiB file on a full folder", 10 * 1024, 0, 16 * 1024},
      {"256 KiB over an 8 KiB file with 32 KiB free", 8 * 1024, 32 * 1024, 256 * 1024},
      {"a new file of 64 KiB, in new folders, with 16 KiB free", 0, 16 * 1024, 64 * 1024},
  };
  const std::string path = "notes.txt", fresh = "new/deeper/notes.txt";
  for (Mode mode : {Mode::WorkspaceWrite, Mode::FullAccess}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(lw::mode_name(mode)) + ": " + c.name);
      for (const auto& entry : fs::directory_iterator(work)) fs::remove_all(entry.path());
      const std::string target = c.old_size ? path : fresh;
      if (c.old_size) {
        write(work / path, std::string(c.old_size, 'o'));
        ASSERT_EQ(::chmod((work / path).c_str(), 0640), 0);
        ASSERT_EQ(::chown((work / path).c_str(), 1234, 5678), 0);
        fs::create_hard_link(work / path, work / "other-name");
      }
      const Kept before = c.old_size ? Kept::of(work / path) : Kept{};
      fill(c.free);
      auto written = write_file(mode, target, std::string(c.new_size, 'n'));
      ASSERT_FALSE(written) << written->dump();
      EXPECT_EQ(written.error(), lw::Refusal::make("io", "Nothing was written to " + target + ": " +
                                                             platform::files::os_error(ENOSPC)));
      if (c.old_size) {
        const Kept after = Kept::of(work / path);
        EXPECT_EQ(after.content, before.content);
        EXPECT_EQ(after.st.st_mode, before.st.st_mode);
        EXPECT_EQ(after.st.st_uid, 1234u);
        EXPECT_EQ(after.st.st_gid, 5678u);
        EXPECT_EQ(after.st.st_nlink, 2u);
        EXPECT_EQ(after.st.st_ino, before.st.st_ino);
        EXPECT_EQ(after.st.st_mtim.tv_sec, before.st.st_mtim.tv_sec);
        EXPECT_EQ(after.st.st_mtim.tv_nsec, before.st.st_mtim.tv_nsec);
        EXPECT_EQ(slurp(work / "other-name"), before.content);
      } else {
        EXPECT_FALSE(fs::exists(work / "new")) << "what was made for it is taken back";
      }

      // With room, the same write replaces the content in that same file.
      unfill();
      ASSERT_TRUE(write_file(mode, target, std::string(c.new_size, 'n')));
      EXPECT_EQ(slurp(work / target), std::string(c.new_size, 'n'));
      if (c.old_size) {
        const Kept after = Kept::of(work / path);
        EXPECT_EQ(after.st.st_mode, before.st.st_mode);
        EXPECT_EQ(after.st.st_uid, 1234u);
        EXPECT_EQ(after.st.st_ino, before.st.st_ino);
        EXPECT_EQ(slurp(work / "other-name"), after.content);
        // Shorter again: the rest of the longer text goes.
        ASSERT_TRUE(write_file(mode, path, "short"));
        EXPECT_EQ(slurp(work / "other-name"), "short");
      }
    }
  }
}

}  // namespace
