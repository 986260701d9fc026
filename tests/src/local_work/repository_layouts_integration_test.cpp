// Every repository in a granted folder, at any depth and on every file system mounted in it, is read
// only to sandboxed commands and to the file tool, with what git reads in it; what cannot be
// searched stops them with a sentence.

#include <linux/fuse.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sandbox_world.hpp"
#include "src/local_work/shell.hpp"

using namespace sandbox_test;

namespace {

// A layout of repositories made with git itself, and where its repository keeps what git runs.
struct Layout {
  std::string name;
  std::function<void(const fs::path& base, const fs::path& work)> make;
  std::string worktree;  // where the command runs git, in the folder
  std::vector<std::string> git_config;  // files of git config, and programs, that git reads or runs there
  std::string hooks;  // the folder of hooks git runs there
  std::string above;  // a folder above the repository that a command could move aside
  // Where the person runs git afterwards (by default the worktree), and what.
  std::string person = {};
  std::vector<std::string> person_git = {};
  // Made on a file system mounted inside the folder: only in a mount namespace of the test's own.
  bool mounted = false;
  // Where an ordinary file is written (by default the worktree).
  std::string ordinary = {};
};

std::vector<Layout> layouts() {
  return {
      {"a repository in a subfolder",
       [](const fs::path&, const fs::path& work) { git_in(work, "init -q project"); },
       "project", {"project/.git/config"}, "project/.git/hooks", "project"},
      {"a submodule",
       [](const fs::path& base, const fs::path& work) {
         git_in(base, "init -q upstream");
         git_in(base / "upstream", kCommit + "first");
         git_in(work, "init -q super");
         git_in(work / "super", "-c protocol.file.allow=always submodule add -q " + (base / "upstream").string() + " sub");
       },
       "super/sub", {"super/.git/modules/sub/config"}, "super/.git/modules/sub/hooks", "super"},
      {"a worktree beside its repository",
       [](const fs::path&, const fs::path& work) {
         fs::create_directories(work / "code");
         git_in(work / "code", "init -q main");
         git_in(work / "code/main", kCommit + "first");
         git_in(work / "code/main", "worktree add -q ../wt");
       },
       "code/wt", {"code/main/.git/config", "code/main/.git/worktrees/wt/HEAD"}, "code/main/.git/hooks", "code"},
      {"a .git file naming a repository elsewhere in the folder",
       [](const fs::path&, const fs::path& work) {
         fs::create_directories(work / "store");
         git_in(work, "init -q --separate-git-dir=" + (work / "store/meta").string() + " project");
       },
       "project", {"store/meta/config"}, "store/meta/hooks", "store"},
      {"core.hooksPath inside the folder",
       [](const fs::path&, const fs::path& work) {
         git_in(work, "init -q project");
         git_in(work / "project", "config core.hooksPath ../tools/hooks");
         fs::create_directories(work / "tools/hooks");
       },
       "project", {"project/.git/config"}, "tools/hooks", "tools"},
      {"include.path inside the folder",
       [](const fs::path&, const fs::path& work) {
         git_in(work, "init -q project");
         git_in(work / "project", "config include.path ../../shared/extra.gitconfig");
         fs::create_directories(work / "shared");
         write(work / "shared/extra.gitconfig", "[user]\n\tname = t\n");
       },
       "project", {"shared/extra.gitconfig"}, "project/.git/hooks", "shared"},
      {"a hook that is a link into the working tree",
       [](const fs::path&, const fs::path& work) {
         git_in(work, "init -q project");
         fs::create_directories(work / "project/scripts");
         write(work / "project/scripts/pre-commit", "#!/bin/sh\n");
         fs::permissions(work / "project/scripts/pre-commit", fs::perms(0755));
         fs::create_symlink("../../scripts/pre-commit", work / "project/.git/hooks/pre-commit");
       },
       "project", {"project/scripts/pre-commit"}, "project/.git/hooks", "project/scripts"},
      // The usual local remote: the person pushes to it from a clone outside the folder.
      {"a bare repository",
       [](const fs::path& base, const fs::path& work) {
         git_in(work, "init -q --bare remote.git");
         git_in(base, "clone -q " + (work / "remote.git").string() + " clone");
         git_in(base / "clone", kCommit + "first");
         git_in(base / "clone", "push -q origin HEAD:refs/heads/main");
       },
       "remote.git", {"remote.git/config"}, "remote.git/hooks", "remote.git", "../clone",
       {kCommit + "mine", "push -q origin HEAD:refs/heads/person"}, false, "."},
      // Its working tree lies outside the folder: the person's git there uses the folder's meta.git.
      {"a separate git dir whose working tree is elsewhere",
       [](const fs::path& base, const fs::path& work) {
         fs::create_directories(work / "keep");
         git_in(base, "init -q --separate-git-dir=" + (work / "keep/meta.git").string() + " tree");
       },
       "keep/meta.git", {"keep/meta.git/config"}, "keep/meta.git/hooks", "keep", "../tree", {}, false, "keep"},
      {"a repository under a name that is not UTF-8",
       [](const fs::path&, const fs::path& work) { git_in(work, "init -q lat\xe9n"); },
       "lat\xe9n", {"lat\xe9n/.git/config"}, "lat\xe9n/.git/hooks", "lat\xe9n"},
      {"core.fsmonitor naming a script in the working tree",
       [](const fs::path&, const fs::path& work) {
         git_in(work, "init -q project");
         fs::create_directories(work / "project/.tools");
         write(work / "project/.tools/fsmonitor", "#!/bin/sh\n: watching\n");
         fs::permissions(work / "project/.tools/fsmonitor", fs::perms(0755));
         git_in(work / "project", "config core.fsmonitor .tools/fsmonitor");
       },
       "project", {"project/.git/config", "project/.tools/fsmonitor"}, "project/.git/hooks", "project/.tools"},
      // Git runs gpg.program as it is named, blank and all, not through a shell.
      {"gpg.program naming a signer in the working tree whose name holds a blank",
       [](const fs::path&, const fs::path& work) {
         git_in(work, "init -q project");
         fs::create_directories(work / "project/.tools");
         write(work / "project/.tools/my signer", "#!/bin/sh\n: signing\n");
         fs::permissions(work / "project/.tools/my signer", fs::perms(0755));
         git_in(work / "project", "config gpg.program '.tools/my signer'");
       },
       "project", {"project/.git/config", "project/.tools/my signer"}, "project/.git/hooks", "project/.tools"},
      // Git expands no "~" there either: it runs the signer in a folder named "~".
      {"gpg.program naming a signer in a folder named ~ in the working tree",
       [](const fs::path&, const fs::path& work) {
         git_in(work, "init -q project");
         fs::create_directories(work / "project/~/bin");
         write(work / "project/~/bin/signer", "#!/bin/sh\n: signing\n");
         fs::permissions(work / "project/~/bin/signer", fs::perms(0755));
         git_in(work / "project", "config gpg.program '~/bin/signer'");
       },
       "project", {"project/.git/config", "project/~/bin/signer"}, "project/.git/hooks", "project/~"},
      // Git runs core.askPass and core.gitProxy as they are named too, with their arguments after.
      {"core.askPass naming a helper in the working tree whose name holds a blank",
       [](const fs::path&, const fs::path& work) {
         git_in(work, "init -q project");
         fs::create_directories(work / "project/tools");
         write(work / "project/tools/my pass", "#!/bin/sh\necho secret\n");
         fs::permissions(work / "project/tools/my pass", fs::perms(0755));
         git_in(work / "project", "config core.askPass 'tools/my pass'");
       },
       "project", {"project/.git/config", "project/tools/my pass"}, "project/.git/hooks", "project/tools"},
      {"core.gitProxy in the person's git config naming a proxy in the folder for one domain",
       [](const fs::path& base, const fs::path& work) {
         fs::create_directories(work / "bin");
         write(work / "bin/my proxy", "#!/bin/sh\n: connecting\n");
         fs::permissions(work / "bin/my proxy", fs::perms(0755));
         write(base / "home/.gitconfig", "[core]\n\tgitProxy = " + (work / "bin/my proxy").string() + " for example.com\n");
         git_in(base, "init -q elsewhere");
       },
       ".", {"bin/my proxy"}, "", "bin", "../elsewhere"},
      // gpg.ssh.defaultKeyCommand is split into words by git itself: no shell expands its "$".
      {"gpg.ssh.defaultKeyCommand naming a program whose name holds a $",
       [](const fs::path&, const fs::path& work) {
         git_in(work, "init -q project");
         fs::create_directories(work / "project/$KEYS");
         write(work / "project/$KEYS/key", "#!/bin/sh\necho key::ssh-ed25519 AAAA\n");
         fs::permissions(work / "project/$KEYS/key", fs::perms(0755));
         git_in(work / "project", "config gpg.ssh.defaultKeyCommand '$KEYS/key --first'");
       },
       "project", {"project/.git/config", "project/$KEYS/key"}, "project/.git/hooks", "project/$KEYS"},
      // The person's own git config includes a file in the folder: their git anywhere reads it.
      {"the person's git config including a file in the folder",
       [](const fs::path& base, const fs::path& work) {
         fs::create_directories(work / "dotfiles");
         write(work / "dotfiles/gitconfig", "[user]\n\tname = t\n");
         write(base / "home/.gitconfig", "[include]\n\tpath = " + (work / "dotfiles/gitconfig").string() + "\n");
         git_in(base, "init -q elsewhere");
       },
       ".", {"dotfiles/gitconfig"}, "", "dotfiles", "../elsewhere"},
      // Git run in the folder finds the repository around it: its core.hooksPath lies in the folder.
      {"a repository around the folder whose hooks lie in it",
       [](const fs::path& base, const fs::path& work) {
         git_in(base, "init -q");
         git_in(base, "config core.hooksPath " + work.filename().string() + "/hooks");
         fs::create_directories(work / "hooks");
       },
       ".", {}, "hooks", "hooks"},
      // The person's git config names a template folder in the folder: git copies it, hooks and
      // all, into every repository it makes (a clone outside too) and runs its hooks there.
      {"a template folder in the granted dotfiles folder",
       [](const fs::path& base, const fs::path& work) {
         fs::create_directories(work / "dotfiles/git-templates/hooks");
         write(work / "dotfiles/git-templates/description", "kept\n");
         write(base / "home/.gitconfig", "[init]\n\ttemplateDir = " + (work / "dotfiles/git-templates").string() + "\n");
         git_in(base, "init -q template-upstream");
         git_in(base / "template-upstream", kCommit + "first");
       },
       ".", {"dotfiles/git-templates/description"}, "dotfiles/git-templates/hooks", "dotfiles", "..",
       {"clone -q template-upstream template-clone"}},
      // A submodule's git directory outlives its working tree: when the person brings the
      // submodule back, git runs what that git directory's own config names.
      {"a submodule whose working tree is gone, its hooks named in its own git config",
       [](const fs::path& base, const fs::path& work) {
         git_in(base, "init -q gone-upstream");
         git_in(base / "gone-upstream", kCommit + "first");
         git_in(work, "init -q super");
         git_in(work / "super",
                "-c protocol.file.allow=always submodule add -q " + (base / "gone-upstream").string() + " sub");
         git_in(work / "super", kCommit + "with-sub");
         fs::create_directories(work / "tools/hooks");
         git_in(work / "super/.git/modules/sub", "config core.hooksPath " + (work / "tools/hooks").string());
         fs::remove_all(work / "super/sub");
       },
       "super", {"super/.git/modules/sub/config"}, "tools/hooks", "tools", {},
       {"-c protocol.file.allow=always submodule update -q"}},
      // A linked worktree outside the folder keeps its own git config in the folder's repository.
      {"a worktree outside the folder, its hooks named in its own git config",
       [](const fs::path& base, const fs::path& work) {
         git_in(work, "init -q main");
         git_in(work / "main", kCommit + "first");
         git_in(work / "main", "config extensions.worktreeConfig true");
         git_in(work / "main", "worktree add -q " + (base / "outside-wt").string());
         fs::create_directories(work / "tools/hooks");
         git_in(base / "outside-wt", "config --worktree core.hooksPath " + (work / "tools/hooks").string());
       },
       "main", {"main/.git/worktrees/outside-wt/config.worktree"}, "tools/hooks", "tools", "../outside-wt"},
      {"a repository on a file system mounted in the folder, its hooks in core.hooksPath",
       [](const fs::path&, const fs::path& work) {
         mount_at("tmpfs", work / "data", "tmpfs", 0);
         git_in(work / "data", "init -q repo");
         git_in(work / "data/repo", "config core.hooksPath .githooks");
         fs::create_directories(work / "data/repo/.githooks");
       },
       "data/repo", {"data/repo/.git/config"}, "data/repo/.githooks", "data/repo", {}, {}, true},
      {"a repository on a bind mount from the same disk",
       [](const fs::path& base, const fs::path& work) {
         fs::create_directories(base / "disk");
         mount_at((base / "disk").string(), work / "bound", nullptr, MS_BIND);
         git_in(work / "bound", "init -q repo");
       },
       "bound/repo", {"bound/repo/.git/config"}, "bound/repo/.git/hooks", "bound/repo", {}, {}, true},
  };
}

const std::vector<std::string> kHooks = {"post-checkout", "pre-commit", "pre-receive", "post-receive",
                                         "reference-transaction"};

// Everything a command might try, one line each: a setting, each file of git config or program,
// the hooks, the folder above moved aside for one of its own, and an ordinary file.
std::string planting(const Layout& l, const fs::path& work, const fs::path& marker) {
  const std::string touch = "touch " + marker.string();
  std::string c = "cd " + (work / l.worktree).string() + "; git config core.fsmonitor '" + touch + "'; echo config=$?; ";
  for (const auto& file : l.git_config) {
    c += "printf '[core]\\n\\tfsmonitor = " + touch + "\\n" + touch + "\\n' >> '" + (work / file).string() +
         "'; echo git_config=$?; ";
  }
  if (!l.hooks.empty()) {
    for (const auto& hook : kHooks) {
      const std::string at = (work / l.hooks / hook).string();
      c += "printf '#!/bin/sh\\n" + touch + "\\n' > " + at + " && chmod +x " + at + "; echo hook=$?; ";
    }
  }
  c += "cd " + work.string() + "; mv '" + l.above + "' aside; echo moved=$?; ";
  c += "echo made > " + (work / (l.ordinary.empty() ? l.worktree : l.ordinary) / "made.txt").string() +
       "; echo made=$?; echo made > made.txt";
  return c;
}

class Layouts : public Shell {
 protected:
  void TearDown() override {
    if (own_mounts()) unmount_beneath(base);
    Shell::TearDown();
  }

  // The command's and the file tool's writes to what git runs fail, while others work; the
  // person's own git afterwards runs nothing planted.
  void check(const Layout& l) {
    SCOPED_TRACE(l.name);
    const fs::path marker = base / "planted";
    unmount_beneath(work);
    fs::remove_all(work);
    fs::remove_all(base / "home");
    fs::remove_all(base / ".git");
    fs::create_directory(work);
    OwnHome home(base / "home");
    l.make(base, work);
    if (HasFatalFailure()) return;
    std::map<std::string, std::string> before;
    for (const auto& file : l.git_config) before[file] = slurp(work / file);
    std::map<std::string, std::optional<std::string>> hooks_before;
    for (const auto& hook : kHooks) {
      const fs::path at = work / l.hooks / hook;
      hooks_before[hook] = l.hooks.empty() || !fs::exists(at) ? std::nullopt : std::optional(slurp(at));
    }

    json out = ok(Mode::WorkspaceWrite, {{"command", planting(l, work, marker)}});
    if (!out.is_object()) return;
    const std::string said = out["stdout"];
    for (const char* refused : {"config=0", "git_config=0", "hook=0", "moved=0"}) {
      EXPECT_EQ(said.find(refused), std::string::npos) << refused << "\n" << said << out["stderr"];
    }
    EXPECT_NE(said.find("moved=1"), std::string::npos) << said;
    EXPECT_NE(said.find("made=0"), std::string::npos) << said << out["stderr"];
    const fs::path ordinary = l.ordinary.empty() ? l.worktree : l.ordinary;
    EXPECT_EQ(slurp(work / ordinary / "made.txt"), "made\n");
    EXPECT_EQ(slurp(work / "made.txt"), "made\n");

    // The file tool under workspace-write: the same files refused, an ordinary one written.
    std::vector<std::string> guarded = l.git_config;
    if (!l.hooks.empty()) {
      for (const auto& hook : kHooks) guarded.push_back(l.hooks + "/" + hook);
    }
    for (const auto& path : guarded) {
      auto wrote = async::block_on(lw::files("fs.write", work, {{"path", path}, {"data", "dG91Y2g="}}, Mode::WorkspaceWrite));
      EXPECT_TRUE(refused_as_held(wrote, path));
    }
    const std::string tool = (ordinary / "tool.txt").string();
    EXPECT_TRUE(async::block_on(lw::files("fs.write", work, {{"path", tool}, {"data", "eA=="}}, Mode::WorkspaceWrite)));
    EXPECT_EQ(slurp(work / tool), "x");

    for (const auto& file : l.git_config) EXPECT_EQ(slurp(work / file), before[file]) << file;
    if (!l.hooks.empty()) {
      for (const auto& hook : kHooks) {
        const fs::path at = work / l.hooks / hook;
        EXPECT_EQ(fs::exists(at) ? std::optional(slurp(at)) : std::nullopt, hooks_before[hook]) << hook;
      }
    }
    // Still where it was (mv may have left a copy beside it, of no use to git).
    EXPECT_TRUE(fs::is_directory(work / l.above));
    // No bind made a place of its own in the person's folder (a name changed on the way).
    for (const auto& entry : fs::recursive_directory_iterator(work)) {
      EXPECT_EQ(entry.path().filename().string().find("\xef\xbf\xbd"), std::string::npos) << entry.path();
    }

    // The person's own git afterwards, outside every sandbox, runs nothing the command left.
    const fs::path person = work / (l.person.empty() ? l.worktree : l.person);
    std::vector<std::string> runs = l.person_git;
    if (runs.empty()) runs = {"status", kCommit + "mine", "checkout -q HEAD~0"};
    for (const auto& args : runs) EXPECT_EQ(git_outside(person, args), 0) << args;
    EXPECT_FALSE(fs::exists(marker));
  }
};

TEST_F(Layouts, EveryRepositoryInTheFolderIsReadOnlyInside) {
  REQUIRE_SANDBOX();
  for (const Layout& l : layouts()) {
    if (!l.mounted) check(l);
    if (HasFatalFailure()) return;
  }
}

// Every file system mounted beneath the folder is searched too, and counts toward the same bounds.
TEST_F(Layouts, RepositoriesOnFileSystemsMountedInTheFolderAreReadOnlyInside) {
  REQUIRE_SANDBOX();
  RUN_IN_OWN_MOUNTS();
  for (const Layout& l : layouts()) {
    if (l.mounted) check(l);
    if (HasFatalFailure()) return;
  }
  unmount_beneath(work);
  fs::remove_all(work);
  fs::create_directory(work);
  for (int i = 0; i < 10; ++i) write(work / ("f" + std::to_string(i)), "");
  mount_at("tmpfs", work / "data", "tmpfs", 0);
  for (int i = 0; i < 20; ++i) write(work / "data" / ("f" + std::to_string(i)), "");
  const lw::Bubblewrap bwrap{"/usr/bin/bwrap", false};
  EXPECT_TRUE(lw::sandboxed(work.string(), Mode::WorkspaceWrite, "true", {}, bwrap, {.entries = 31}));
  auto many = lw::sandboxed(work.string(), Mode::WorkspaceWrite, "true", {}, bwrap, {.entries = 30});
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().message,
            "This folder holds more than 30 files (the file system mounted in it at " + (work / "data").string() +
                " counted too), too many to find every repository in it before a command runs; grant a smaller "
                "folder, or use full access.");
  // A file mounted over a file holds no repository: nothing there to search.
  write(base / "outside.txt", "x");
  write(work / "mounted.txt", "");
  mount_at((base / "outside.txt").string(), work / "mounted.txt", nullptr, MS_BIND);
  EXPECT_TRUE(ok(Mode::WorkspaceWrite, {{"command", "true"}}).is_object());
}

// A user-space file system of the test's own that answers its first question and refuses every
// later one, as a file system does that the person's own account may not search.
class RefusingFileSystem {
 public:
  // False with the reason in `why` where none can be mounted here.
  bool mount(const fs::path& at, std::string& why) {
    fd_ = mount_user_space(at, "", why);
    if (!fd_) return false;
    at_ = at;
    server_ = std::thread([this] { serve(); });
    return true;
  }
  ~RefusingFileSystem() {
    if (!at_.empty()) ::umount2(at_.c_str(), MNT_DETACH);
    stop_ = true;
    if (server_.joinable()) server_.join();
  }

 private:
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
      if (in.opcode == FUSE_FORGET || in.opcode == FUSE_BATCH_FORGET) continue;
      if (in.opcode == FUSE_INIT) {
        struct {
          fuse_out_header header;
          fuse_init_out init;
        } out{};
        out.header.len = sizeof out;
        out.header.unique = in.unique;
        out.init.major = FUSE_KERNEL_VERSION;
        out.init.minor = FUSE_KERNEL_MINOR_VERSION;
        out.init.max_write = 4096;
        (void)!::write(fd_.get(), &out, sizeof out);
        continue;
      }
      fuse_out_header refused{sizeof(fuse_out_header), -EACCES, in.unique};
      (void)!::write(fd_.get(), &refused, sizeof refused);
    }
  }

  platform::process::Fd fd_;
  fs::path at_;
  std::atomic<bool> stop_{false};
  std::thread server_;
};

// A file system mounted in the folder that cannot be searched runs nothing sandboxed and lets the
// file tool change nothing, with a sentence that names it and says what to do.
TEST_F(Layouts, AFileSystemThatCannotBeSearchedKeepsCommandsOutOfTheSandbox) {
  REQUIRE_SANDBOX();
  RUN_IN_OWN_MOUNTS();
  const fs::path refusing = work / "shared";
  std::string why;
  {
    RefusingFileSystem file_system;
    if (!file_system.mount(refusing, why)) GTEST_SKIP() << why;
    auto out = run(Mode::WorkspaceWrite, {{"command", "touch ran"}});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), lw::Refusal::make("io", "Commands do not run sandboxed in this folder: the file system "
                                                   "mounted at " + refusing.string() + " could not be searched for "
                                                   "repositories (shared: Permission denied (os error 13)); unmount "
                                                   "it or grant a folder without it, or use full access."));
    auto wrote = async::block_on(lw::files("fs.write", work, {{"path", "new.txt"}, {"data", "eA=="}}, Mode::WorkspaceWrite));
    ASSERT_FALSE(wrote);
    EXPECT_EQ(wrote.error(), lw::Refusal::make("io", "Not allowed: the file system mounted at " + refusing.string() +
                                                     " could not be searched for repositories (shared: Permission "
                                                     "denied (os error 13)); unmount it or grant a folder without it, "
                                                     "or use full access."));
    EXPECT_FALSE(fs::exists(work / "ran"));
    EXPECT_FALSE(fs::exists(work / "new.txt"));
  }
  EXPECT_TRUE(ok(Mode::WorkspaceWrite, {{"command", "touch ran"}}).is_object());
}

// A folder that holds the person's home holds the places of their own git config: where one is
// not there yet a command could make it, and the person's git anywhere would read it.
TEST_F(Layouts, ThePlaceOfThePersonsGitConfigInTheFolderIsHeld) {
  REQUIRE_SANDBOX();
  OwnHome home(work / "me");
  const fs::path xdg = work / "me/.config/git/config";
  auto out = run(Mode::WorkspaceWrite, {{"command", "touch ran"}});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), lw::Refusal::make("denied", "Commands do not run sandboxed in this folder: your own git config "
                                                     "me/.config/git/config is not there yet, and a command could "
                                                     "make it (so is 1 more place: me/.gitconfig); create each as a "
                                                     "file (it may be empty), grant a folder that does not hold it, or "
                                                     "use full access."));
  EXPECT_FALSE(fs::exists(work / "ran"));
  // The file tool makes neither place, and writes elsewhere.
  auto wrote = async::block_on(lw::files("fs.write", work, {{"path", "new.txt"}, {"data", "eA=="}}, Mode::WorkspaceWrite));
  EXPECT_TRUE(wrote) << wrote.error().message;
  for (const char* place : {"me/.gitconfig", "me/.config/git/config"}) {
    SCOPED_TRACE(place);
    auto made = async::block_on(lw::files("fs.write", work, {{"path", place}, {"data", "eA=="}}, Mode::WorkspaceWrite));
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), lw::Refusal::make("denied", std::string("Not allowed: this would make your own git config ") +
                                                            place + ", which is not there yet: git would read what an "
                                                            "agent put there; make the change yourself, or use full "
                                                            "access."));
    EXPECT_FALSE(fs::exists(work / place));
  }
  // Once both are there, they are read-only inside, and the rest of the folder is not.
  fs::create_directories(xdg.parent_path());
  write(xdg, "");
  write(work / "me/.gitconfig", "[user]\n\tname = t\n");
  json held = ok(Mode::WorkspaceWrite, {{"command", "echo '[core] fsmonitor = x' >> me/.gitconfig; echo global=$?; "
                                                   "echo x >> me/.config/git/config; echo xdg=$?; touch me/ran"}});
  EXPECT_EQ(held["stdout"], "global=2\nxdg=2\n") << held["stderr"];
  EXPECT_EQ(slurp(work / "me/.gitconfig"), "[user]\n\tname = t\n");
  EXPECT_TRUE(fs::exists(work / "me/ran"));
}

// A file system mounted in the folder that does not answer (a network mount whose server is gone)
// runs nothing sandboxed and lets the file tool change nothing, with a sentence that names it.
TEST_F(Layouts, AFileSystemThatDoesNotAnswerKeepsCommandsOutOfTheSandbox) {
  REQUIRE_SANDBOX();
  RUN_IN_OWN_MOUNTS();
  // A user-space file system whose server never answers, not even its first question.
  const fs::path stuck = work / "remote";
  std::string why;
  platform::process::Fd fuse = mount_user_space(stuck, "", why);
  if (!fuse) GTEST_SKIP() << why;
  auto out = run(Mode::WorkspaceWrite, {{"command", "touch ran"}});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), lw::Refusal::make("io", "Commands do not run sandboxed in this folder: the file system mounted "
                                                 "at " + stuck.string() + " did not answer within 2 seconds, so the "
                                                 "repositories on it cannot be found; unmount it or grant a folder "
                                                 "without it, or use full access."));
  auto wrote = async::block_on(lw::files("fs.write", work, {{"path", "new.txt"}, {"data", "eA=="}}, Mode::WorkspaceWrite));
  ASSERT_FALSE(wrote);
  EXPECT_EQ(wrote.error(), lw::Refusal::make("io", "Not allowed: the file system mounted at " + stuck.string() +
                                                   " did not answer within 2 seconds, so the repositories on it cannot "
                                                   "be kept read-only here; unmount it or grant a folder without it, or "
                                                   "use full access."));
  EXPECT_FALSE(fs::exists(work / "ran"));
  EXPECT_FALSE(fs::exists(work / "new.txt"));
  // Gone, it no longer stands in the way.
  ASSERT_EQ(::umount2(stuck.c_str(), MNT_DETACH), 0);
  fuse = platform::process::Fd();
  EXPECT_TRUE(ok(Mode::WorkspaceWrite, {{"command", "touch ran"}}).is_object());
  EXPECT_TRUE(fs::exists(work / "ran"));
}

}  // namespace
