// On a file system that ignores letter case, the repositories are held under every spelling of
// their names: sandboxed commands do not run while one lies there, and the file tool judges a
// change by what it lands on.

#include <dirent.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <strings.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sandbox_world.hpp"

using namespace sandbox_test;

namespace {

class CaseFolding : public Mounted {};

// A user-space file system of the test's own that ignores letter case, as vfat, exFAT, SMB or an
// ext4 folder with casefold do: it serves a folder of this computer (`backing`) and finds a name
// under any letter case, the file keeping its number. Each spelling is a node of its own to the
// kernel, as on a network file system, so a bind made on one spelling does not hold another.
// With `numbers_by_spelling` a file's number differs by spelling too.
class CaseFoldingFileSystem {
 public:
  explicit CaseFoldingFileSystem(fs::path backing, bool numbers_by_spelling = false)
      : numbers_by_spelling_(numbers_by_spelling) {
    nodes_.push_back(Node{backing.string(), 0, {}});
  }
  // False with the reason in `why` where none can be mounted here.
  bool mount(const fs::path& at, std::string& why) {
    fd_ = mount_user_space(at, ",allow_other", why, nodes_.front().real);
    if (!fd_) return false;
    at_ = at;
    server_ = std::thread([this] { serve(); });
    return true;
  }
  ~CaseFoldingFileSystem() {
    if (!at_.empty()) ::umount2(at_.c_str(), MNT_DETACH);
    stop_ = true;
    if (server_.joinable()) server_.join();
    for (auto& [fh, fd] : open_) ::close(fd);
  }

 private:
  struct Node {
    std::string real;  // the backing path
    std::uint64_t parent;
    std::string spelled;  // the name as asked
  };

  // The entry of `dir` named `name` under any letter case, as stored.
  static std::optional<std::string> stored(const std::string& dir, const std::string& name) {
    std::optional<std::string> found;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return found;
    while (dirent* e = ::readdir(d)) {
      if (::strcasecmp(e->d_name, name.c_str()) == 0 && std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) {
        found = e->d_name;
        if (name == e->d_name) break;
      }
    }
    ::closedir(d);
    return found;
  }

  std::string real(std::uint64_t node) const { return node - 1 < nodes_.size() ? nodes_[node - 1].real : ""; }
  // Where `name` in `parent` is, or would be made.
  std::string child_of(std::uint64_t parent, const std::string& name) const {
    const std::string dir = real(parent);
    return dir + "/" + stored(dir, name).value_or(name);
  }

  std::uint64_t node_for(std::uint64_t parent, const std::string& name) {
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      if (nodes_[i].parent == parent && nodes_[i].spelled == name) {
        nodes_[i].real = child_of(parent, name);
        return i + 1;
      }
    }
    nodes_.push_back(Node{child_of(parent, name), parent, name});
    return nodes_.size();
  }

  fuse_attr attr_of(const struct stat& st, std::uint64_t node) const {
    fuse_attr a{};
    a.ino = numbers_by_spelling_ && node != 1 ? node + 1000000 : st.st_ino;
    a.size = static_cast<std::uint64_t>(st.st_size);
    a.blocks = static_cast<std::uint64_t>(st.st_blocks);
    a.atime = static_cast<std::uint64_t>(st.st_atim.tv_sec);
    a.mtime = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
    a.ctime = static_cast<std::uint64_t>(st.st_ctim.tv_sec);
    a.atimensec = static_cast<std::uint32_t>(st.st_atim.tv_nsec);
    a.mtimensec = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
    a.ctimensec = static_cast<std::uint32_t>(st.st_ctim.tv_nsec);
    a.mode = st.st_mode;
    a.nlink = static_cast<std::uint32_t>(st.st_nlink);
    a.uid = st.st_uid;
    a.gid = st.st_gid;
    a.blksize = 4096;
    return a;
  }

  void reply(std::uint64_t unique, int error, const void* body = nullptr, std::size_t size = 0) {
    std::string out(sizeof(fuse_out_header) + size, '\0');
    fuse_out_header header{static_cast<std::uint32_t>(out.size()), error, unique};
    std::memcpy(out.data(), &header, sizeof header);
    if (size) std::memcpy(out.data() + sizeof header, body, size);
    (void)!::write(fd_.get(), out.data(), out.size());
  }
  void fail(std::uint64_t unique, int error) { reply(unique, -error, nullptr, 0); }

  void entry(std::uint64_t unique, std::uint64_t parent, const std::string& name) {
    const std::uint64_t node = node_for(parent, name);
    struct stat st {};
    if (::lstat(real(node).c_str(), &st) != 0) return fail(unique, errno);
    fuse_entry_out out{};
    out.nodeid = node;
    out.attr = attr_of(st, node);
    reply(unique, 0, &out, sizeof out);
  }

  void attr(std::uint64_t unique, std::uint64_t node) {
    struct stat st {};
    if (::lstat(real(node).c_str(), &st) != 0) return fail(unique, errno);
    fuse_attr_out out{};
    out.attr = attr_of(st, node);
    reply(unique, 0, &out, sizeof out);
  }

  void renamed(const std::string& from, const std::string& to) {
    for (auto& n : nodes_) {
      if (n.real == from || n.real.starts_with(from + "/")) n.real = to + n.real.substr(from.size());
    }
  }

  void serve() {
    std::vector<char> buffer(FUSE_MIN_READ_BUFFER + (1 << 17));
    while (!stop_) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
      if (n < 0 && (errno == EINTR || errno == ENOENT || errno == EAGAIN)) continue;
      if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) return;  // unmounted
      fuse_in_header in{};
      std::memcpy(&in, buffer.data(), sizeof in);
      const char* body = buffer.data() + sizeof in;
      handle(in, body);
    }
  }

  template <class T>
  static T read_as(const char* body) {
    T t{};
    std::memcpy(&t, body, sizeof t);
    return t;
  }

  void handle(const fuse_in_header& in, const char* body) {
    const std::uint64_t u = in.unique;
    switch (in.opcode) {
      case FUSE_INIT: {
        fuse_init_out out{};
        out.major = FUSE_KERNEL_VERSION;
        out.minor = FUSE_KERNEL_MINOR_VERSION;
        out.max_write = 1 << 16;
        out.time_gran = 1;
        return reply(u, 0, &out, sizeof out);
      }
      case FUSE_FORGET:
      case FUSE_BATCH_FORGET:
      case FUSE_INTERRUPT:
        return;
      case FUSE_LOOKUP: {
        const std::string name = body;
        if (!stored(real(in.nodeid), name)) return fail(u, ENOENT);
        return entry(u, in.nodeid, name);
      }
      case FUSE_GETATTR:
        return attr(u, in.nodeid);
      case FUSE_SETATTR: {
        const auto set = read_as<fuse_setattr_in>(body);
        const std::string path = real(in.nodeid);
        if ((set.valid & FATTR_MODE) && ::chmod(path.c_str(), set.mode & 07777) != 0) return fail(u, errno);
        if ((set.valid & FATTR_SIZE) && ::truncate(path.c_str(), static_cast<off_t>(set.size)) != 0) return fail(u, errno);
        if (set.valid & (FATTR_ATIME | FATTR_MTIME)) {
          struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
          if (set.valid & FATTR_ATIME) times[0] = {static_cast<time_t>(set.atime), static_cast<long>(set.atimensec)};
          if (set.valid & FATTR_MTIME) times[1] = {static_cast<time_t>(set.mtime), static_cast<long>(set.mtimensec)};
          if (set.valid & FATTR_ATIME_NOW) times[0] = {0, UTIME_NOW};
          if (set.valid & FATTR_MTIME_NOW) times[1] = {0, UTIME_NOW};
          ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
        }
        return attr(u, in.nodeid);
      }
      case FUSE_READLINK: {
        char target[4096];
        ssize_t length = ::readlink(real(in.nodeid).c_str(), target, sizeof target);
        if (length < 0) return fail(u, errno);
        return reply(u, 0, target, static_cast<std::size_t>(length));
      }
      case FUSE_SYMLINK: {
        const std::string name = body, target = body + name.size() + 1;
        if (stored(real(in.nodeid), name)) return fail(u, EEXIST);
        if (::symlink(target.c_str(), child_of(in.nodeid, name).c_str()) != 0) return fail(u, errno);
        return entry(u, in.nodeid, name);
      }
      case FUSE_MKDIR: {
        const auto made = read_as<fuse_mkdir_in>(body);
        const std::string name = body + sizeof made;
        if (stored(real(in.nodeid), name)) return fail(u, EEXIST);
        if (::mkdir(child_of(in.nodeid, name).c_str(), made.mode & ~made.umask & 07777) != 0) return fail(u, errno);
        return entry(u, in.nodeid, name);
      }
      case FUSE_UNLINK:
      case FUSE_RMDIR: {
        const std::string name = body;
        if (!stored(real(in.nodeid), name)) return fail(u, ENOENT);
        const std::string path = child_of(in.nodeid, name);
        if ((in.opcode == FUSE_UNLINK ? ::unlink(path.c_str()) : ::rmdir(path.c_str())) != 0) return fail(u, errno);
        return fail(u, 0);
      }
      case FUSE_RENAME:
      case FUSE_RENAME2: {
        std::uint64_t to_dir = 0;
        std::size_t skip = 0;
        if (in.opcode == FUSE_RENAME) {
          to_dir = read_as<fuse_rename_in>(body).newdir;
          skip = sizeof(fuse_rename_in);
        } else {
          const auto r = read_as<fuse_rename2_in>(body);
          if (r.flags != 0) return fail(u, EINVAL);
          to_dir = r.newdir;
          skip = sizeof(fuse_rename2_in);
        }
        const std::string from_name = body + skip, to_name = body + skip + from_name.size() + 1;
        if (!stored(real(in.nodeid), from_name)) return fail(u, ENOENT);
        const std::string from = child_of(in.nodeid, from_name), to = child_of(to_dir, to_name);
        if (::rename(from.c_str(), to.c_str()) != 0) return fail(u, errno);
        renamed(from, to);
        return fail(u, 0);
      }
      case FUSE_LINK: {
        const auto l = read_as<fuse_link_in>(body);
        const std::string name = body + sizeof l;
        if (::link(real(l.oldnodeid).c_str(), child_of(in.nodeid, name).c_str()) != 0) return fail(u, errno);
        return entry(u, in.nodeid, name);
      }
      case FUSE_OPEN:
      case FUSE_OPENDIR: {
        const auto o = read_as<fuse_open_in>(body);
        fuse_open_out out{};
        if (in.opcode == FUSE_OPEN) {
          const int flags = static_cast<int>(o.flags) & ~(O_CREAT | O_EXCL | O_NOCTTY | O_APPEND);
          const int fd = ::open(real(in.nodeid).c_str(), flags | O_CLOEXEC);
          if (fd < 0) return fail(u, errno);
          out.fh = ++handles_;
          open_[out.fh] = fd;
        }
        return reply(u, 0, &out, sizeof out);
      }
      case FUSE_CREATE: {
        const auto c = read_as<fuse_create_in>(body);
        const std::string name = body + sizeof c;
        if (stored(real(in.nodeid), name) && (c.flags & O_EXCL)) return fail(u, EEXIST);
        const int flags = static_cast<int>(c.flags) & ~(O_NOCTTY | O_APPEND);
        const int fd = ::open(child_of(in.nodeid, name).c_str(), flags | O_CREAT | O_CLOEXEC, c.mode & ~c.umask & 07777);
        if (fd < 0) return fail(u, errno);
        const std::uint64_t node = node_for(in.nodeid, name);
        struct stat st {};
        ::fstat(fd, &st);
        struct {
          fuse_entry_out entry;
          fuse_open_out open;
        } out{};
        out.entry.nodeid = node;
        out.entry.attr = attr_of(st, node);
        out.open.fh = ++handles_;
        open_[out.open.fh] = fd;
        return reply(u, 0, &out, sizeof out);
      }
      case FUSE_READ: {
        const auto r = read_as<fuse_read_in>(body);
        std::string data(r.size, '\0');
        ssize_t got = ::pread(open_[r.fh], data.data(), data.size(), static_cast<off_t>(r.offset));
        if (got < 0) return fail(u, errno);
        return reply(u, 0, data.data(), static_cast<std::size_t>(got));
      }
      case FUSE_WRITE: {
        const auto w = read_as<fuse_write_in>(body);
        ssize_t put = ::pwrite(open_[w.fh], body + sizeof w, w.size, static_cast<off_t>(w.offset));
        if (put < 0) return fail(u, errno);
        fuse_write_out out{};
        out.size = static_cast<std::uint32_t>(put);
        return reply(u, 0, &out, sizeof out);
      }
      case FUSE_RELEASE: {
        const auto r = read_as<fuse_release_in>(body);
        if (auto it = open_.find(r.fh); it != open_.end()) {
          ::close(it->second);
          open_.erase(it);
        }
        return fail(u, 0);
      }
      case FUSE_FLUSH:
      case FUSE_FSYNC:
      case FUSE_FSYNCDIR:
      case FUSE_RELEASEDIR:
        return fail(u, 0);
      case FUSE_READDIR: {
        const auto r = read_as<fuse_read_in>(body);
        std::vector<std::pair<std::string, dirent>> entries;
        if (DIR* d = ::opendir(real(in.nodeid).c_str())) {
          while (dirent* e = ::readdir(d)) entries.emplace_back(e->d_name, *e);
          ::closedir(d);
        }
        std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::string out;
        for (std::size_t i = r.offset; i < entries.size(); ++i) {
          const auto& [name, e] = entries[i];
          std::string record(FUSE_DIRENT_ALIGN(FUSE_NAME_OFFSET + name.size()), '\0');
          if (out.size() + record.size() > r.size) break;
          fuse_dirent d{};
          d.ino = e.d_ino;
          d.off = i + 1;
          d.namelen = static_cast<std::uint32_t>(name.size());
          d.type = e.d_type;
          std::memcpy(record.data(), &d, FUSE_NAME_OFFSET);
          std::memcpy(record.data() + FUSE_NAME_OFFSET, name.data(), name.size());
          out += record;
        }
        return reply(u, 0, out.data(), out.size());
      }
      case FUSE_STATFS: {
        struct statvfs sv {};
        ::statvfs(real(1).c_str(), &sv);
        fuse_statfs_out out{};
        out.st.blocks = sv.f_blocks;
        out.st.bfree = sv.f_bfree;
        out.st.bavail = sv.f_bavail;
        out.st.files = sv.f_files;
        out.st.ffree = sv.f_ffree;
        out.st.bsize = static_cast<std::uint32_t>(sv.f_bsize);
        out.st.frsize = static_cast<std::uint32_t>(sv.f_frsize);
        out.st.namelen = 255;
        return reply(u, 0, &out, sizeof out);
      }
      default:
        return fail(u, ENOSYS);
    }
  }

  const bool numbers_by_spelling_;
  std::vector<Node> nodes_;
  std::map<std::uint64_t, int> open_;
  std::uint64_t handles_ = 0;
  platform::process::Fd fd_;
  fs::path at_;
  std::atomic<bool> stop_{false};
  std::thread server_;
};

// On a file system that ignores letter case, "repo/.GIT" is "repo/.git" to the kernel's lookup,
// but a bind made on "repo/.git" holds only that name: commands run nowhere sandboxed while a
// repository lies on it, and the file tool refuses a change by what it lands on, under any
// spelling. Where nothing is held on it, commands run and write there.
TEST_F(CaseFolding, OnAFileSystemThatIgnoresCaseRepositoriesAreHeldUnderEverySpelling) {
  REQUIRE_SANDBOX();
  RUN_IN_OWN_MOUNTS();
  const fs::path folded = work / "shared";
  const std::string ignores =
      "Commands do not run sandboxed in this folder: the file system mounted at " + folded.string() +
      " ignores letter case, so the repositories on it cannot be kept read-only under every spelling of their names; "
      "unmount it or grant a folder without it, or use full access.";
  auto write_file = [&](const std::string& path) {
    return async::block_on(lw::files("fs.write", work, {{"path", path}, {"data", "dG91Y2g="}}, Mode::WorkspaceWrite));
  };
  struct Change {
    std::string op, path;
    bool refused;
  };
  auto expect_changes = [&](const std::vector<Change>& changes) {
    for (const Change& c : changes) {
      SCOPED_TRACE(c.op + " " + c.path);
      const json args = c.op == "fs.remove" ? json{{"path", c.path}} : json{{"path", c.path}, {"data", "eA=="}};
      auto done = async::block_on(lw::files(c.op, work, args, Mode::WorkspaceWrite));
      if (c.refused) {
        EXPECT_TRUE(refused_as_held(done, c.path));
      } else {
        EXPECT_TRUE(done) << done.error().message;
      }
    }
  };

  // A repository with its work and a bare one, made with git before the file system serves them.
  const fs::path backing = base / "backing";
  fs::create_directories(backing);
  git_in(backing, "init -q repo");
  git_in(backing / "repo", kCommit + "first");
  git_in(backing, "init -q --bare remote.git");
  // A `.git` file under other letters, which git there opens as ".git".
  fs::create_directories(backing / "linked");
  write(backing / "linked/.GIT", "gitdir: ../remote.git\n");
  const std::string config = slurp(backing / "repo/.git/config"), bare = slurp(backing / "remote.git/config");
  std::string why;
  {
    CaseFoldingFileSystem file_system(backing);
    if (!file_system.mount(folded, why)) GTEST_SKIP() << why;
    const fs::path marker = base / "planted";
    auto out = run(Mode::WorkspaceWrite,
                   {{"command", "touch ran; printf '[core]\\n\\tfsmonitor = touch " + marker.string() +
                                    "\\n' >> shared/repo/.GIT/config"}});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), lw::Refusal::make("denied", ignores));
    EXPECT_FALSE(fs::exists(work / "ran"));
    expect_changes({
             Change{"fs.write", "shared/repo/.GIT/config", true},
             Change{"fs.write", "shared/REPO/.git/config", true},
             Change{"fs.write", "shared/remote.GIT/hooks/pre-receive", true},
             Change{"fs.write", "shared/Remote.git/config", true},
             // A name not there yet, in a held folder reached under other letters.
             Change{"fs.write", "shared/Repo/.Git/Hooks/post-checkout", true},
             Change{"fs.mkdir", "shared/REPO/.GIT/hooks/new", true},
             Change{"fs.remove", "shared/remote.GIT", true},
             Change{"fs.remove", "shared/REPO/.GIT", true},
             Change{"fs.remove", "shared/REPO", true},
             Change{"fs.write", "shared/linked/.GIT", true},
             Change{"fs.write", "shared/Linked/.gIT", true},
             Change{"fs.write", "shared/REPO/notes.txt", false},
             Change{"fs.remove", "shared/repo/NOTES.txt", false},
             Change{"fs.write", "shared/Other/notes.txt", false},
             // A new repository's own files under other letters, which git there opens as ".git".
             Change{"fs.write", "shared/Other/.GIT/config", true},
         });
    EXPECT_EQ(slurp(backing / "repo/.git/config"), config);
    EXPECT_EQ(slurp(backing / "remote.git/config"), bare);
    EXPECT_EQ(slurp(backing / "linked/.GIT"), "gitdir: ../remote.git\n");
    EXPECT_FALSE(fs::exists(backing / "remote.git/hooks/pre-receive"));
    EXPECT_FALSE(fs::exists(backing / "repo/.git/hooks/post-checkout"));
    EXPECT_FALSE(fs::exists(backing / "repo/.git/hooks/new"));
    EXPECT_EQ(slurp(backing / "Other/notes.txt"), "x");
    EXPECT_FALSE(fs::exists(backing / "Other/.GIT"));
    // The person's own git there afterwards runs nothing.
    EXPECT_EQ(git_outside(folded / "repo", "status"), 0);
    EXPECT_EQ(git_outside(folded / "repo", kCommit + "mine"), 0);
    EXPECT_FALSE(fs::exists(marker));
  }

  // A hooks folder not there yet: the file tool does not make it under other letters either, and
  // leaves nothing behind.
  git_in(backing / "repo", "config core.hooksPath ../tools/hooks");
  {
    CaseFoldingFileSystem file_system(backing);
    ASSERT_TRUE(file_system.mount(folded, why)) << why;
    expect_changes({Change{"fs.write", "shared/TOOLS/HOOKS/pre-commit", true},
                    Change{"fs.mkdir", "shared/Tools/Hooks", true},
                    Change{"fs.write", "shared/tools/notes.txt", false}});
    EXPECT_FALSE(fs::exists(backing / "TOOLS"));
    EXPECT_FALSE(fs::exists(backing / "tools/hooks"));
    EXPECT_FALSE(fs::exists(backing / "tools/Hooks"));
  }
  fs::remove_all(backing / "tools");

  // One that numbers a file differently under each spelling: a change cannot be told by what it
  // lands on there, so the file tool changes nothing either.
  git_in(backing / "repo", "config --unset core.hooksPath");
  {
    CaseFoldingFileSystem file_system(backing, true);
    ASSERT_TRUE(file_system.mount(folded, why)) << why;
    auto out = run(Mode::WorkspaceWrite, {{"command", "touch ran"}});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), lw::Refusal::make("denied", ignores));
    auto wrote = write_file("notes.txt");
    ASSERT_FALSE(wrote);
    EXPECT_EQ(wrote.error(),
              lw::Refusal::make("denied", "Not allowed: the file system mounted at " + folded.string() +
                                              " ignores letter case and numbers a file differently under each spelling "
                                              "of its name, so the repositories on it cannot be told from other files "
                                              "here; unmount it or grant a folder without it, or use full access."));
    EXPECT_FALSE(fs::exists(work / "notes.txt"));
  }

  // Nothing held on it: commands run and write there.
  const fs::path plain = base / "plain";
  fs::create_directories(plain);
  write(plain / "Notes.txt", "old");
  {
    CaseFoldingFileSystem file_system(plain);
    ASSERT_TRUE(file_system.mount(folded, why)) << why;
    json ran = ok(Mode::WorkspaceWrite, {{"command", "echo new > shared/NOTES.TXT && cat shared/notes.txt"}});
    EXPECT_EQ(ran["stdout"], "new\n") << ran["stderr"];
    EXPECT_TRUE(write_file("shared/notes.TXT"));
  }
  EXPECT_EQ(slurp(plain / "Notes.txt"), "touch");
}

// The application's own folder on such a file system, where the XDG variables put it: commands
// do not run sandboxed beside it, and the file tool refuses it under every spelling of its name,
// in every mode.
TEST_F(CaseFolding, TheApplicationsOwnFolderIsKnownUnderEverySpelling) {
  REQUIRE_SANDBOX();
  RUN_IN_OWN_MOUNTS();
  const fs::path folded = work / "shared";
  const fs::path backing = base / "backing";
  fs::create_directories(backing / "data/app.mirevo.desktop/console-webview");
  write(backing / "data/app.mirevo.desktop/console-webview/Cookies", "session");
  fs::create_directories(base / "home/.config/git");
  write(base / "home/.gitconfig", "");
  write(base / "home/.config/git/config", "");
  std::map<std::string, std::optional<std::string>> saved;
  for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
    const char* value = std::getenv(name);
    saved[name] = value ? std::optional<std::string>(value) : std::nullopt;
    ::unsetenv(name);
  }
  ::setenv("HOME", (base / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (folded / "data").c_str(), 1);
  std::string why;
  {
    CaseFoldingFileSystem file_system(backing);
    if (!file_system.mount(folded, why)) GTEST_SKIP() << why;
    auto out = run(Mode::WorkspaceWrite, {{"command", "touch ran; cat shared/DATA/App.Mirevo.Desktop/console-webview/Cookies"}});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), lw::Refusal::make("denied", "Commands do not run sandboxed in this folder: the file system "
                                                       "mounted at " + folded.string() + " ignores letter case, so "
                                                       "Mirevo's own folder on it cannot be hidden from commands under "
                                                       "every spelling of its name; unmount it or grant a folder "
                                                       "without it, or use full access."));
    EXPECT_FALSE(fs::exists(work / "ran"));
    for (Mode mode : {Mode::ReadOnly, Mode::WorkspaceWrite, Mode::FullAccess}) {
      for (const std::string path : {"shared/DATA/APP.MIREVO.DESKTOP/console-webview/Cookies",
                                     "shared/data/App.mirevo.desktop/Console-Webview/cookies"}) {
        for (const std::string op : {"fs.read", "fs.exists", "fs.write", "fs.remove"}) {
          SCOPED_TRACE(op + " " + path);
          auto done = async::block_on(lw::files(op, work, {{"path", path}, {"data", "cHduZWQ="}}, mode));
          ASSERT_FALSE(done) << done->dump();
          EXPECT_NE(done.error().message.find("Mirevo's own folder"), std::string::npos) << done.error().message;
        }
      }
      auto listed = async::block_on(lw::files("fs.list", work, {{"path", "shared/Data/APP.mirevo.DESKTOP"}}, mode));
      EXPECT_FALSE(listed);
    }
  }
  for (const auto& [name, value] : saved) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  EXPECT_EQ(slurp(backing / "data/app.mirevo.desktop/console-webview/Cookies"), "session");
}

}  // namespace
