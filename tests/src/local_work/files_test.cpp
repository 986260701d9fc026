// The file tool on real temporary folders: each operation's answer, its refusals and limits, the
// modes, and the console's recent-files and preview commands.

#include "src/local_work/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/async.hpp"
#include "platform/codec.hpp"
#include "platform/files.hpp"
#include "src/commands.hpp"
#include "src/local_work/local_fs.hpp"
#include "src/settings/settings.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
namespace lw = orvane_desktop::local_work;
namespace commands = orvane_desktop::commands;
namespace settings = orvane_desktop::settings;
using nlohmann::json;
using lw::Mode;

namespace {

void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void set_mtime(const fs::path& p, time_t sec, long nsec = 0) {
  struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvane-files-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    top = tmpl;
    folder = top / "work";
    put(top / "outside" / "secret", "secret");
    put(folder / "note.txt", "hello");
    fs::create_directories(folder / "sub");
    auto h = orvane_desktop::local_fs::open(folder);
    ASSERT_TRUE(h);
    dir = std::move(*h);
  }
  void TearDown() override { fs::remove_all(top); }

  lw::Answer call(const std::string& op, json args, Mode mode = Mode::FullAccess) {
    return lw::files_at(dir.get(), op, folder, mode, args);
  }
  static std::string sent(const std::string& path) { return path; }
  void expect_refusal(const lw::Answer& a, const std::string& code, const std::string& message) {
    ASSERT_FALSE(a) << a->dump();
    EXPECT_EQ(a.error().code, code);
    EXPECT_EQ(a.error().message, message);
  }

  // The application's own folders of the test's own: a write notes what it makes there.
  TempHome own_home;
  fs::path top, folder;
  orvane_desktop::local_fs::Handle dir;
};

}  // namespace

TEST_F(Files, ReadAnswersBase64UpToTheLimit) {
  auto a = call("fs.read", {{"path", "note.txt"}}, Mode::ReadOnly);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, json({{"data", "aGVsbG8="}}));

  put(folder / "exact", std::string(lw::kReadLimit, 'x'));
  auto exact = call("fs.read", {{"path", "exact"}});
  ASSERT_TRUE(exact);
  EXPECT_EQ(platform::codec::base64_decode((*exact)["data"].get<std::string>())->size(), lw::kReadLimit);

  put(folder / "over", std::string(lw::kReadLimit + 1, 'x'));
  expect_refusal(call("fs.read", {{"path", "over"}}), "too_large", "This file exceeds the 10 MiB local read limit.");
}

// The refusals that every operation shares, one row per case.
TEST_F(Files, RefusalsOfPathsOutsideAndOddArguments) {
  fs::create_symlink(top / "outside" / "secret", folder / "out_link");
  fs::create_directory_symlink("../outside", folder / "out_dir");
  ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string op;
    json args;
    std::string code, message;
  } cases[] = {
      {"fs.read", {{"path", 5}}, "denied", "No path was named."},
      {"fs.read", json::object(), "denied", "No path was named."},
      {"fs.read", {{"path", ""}}, "is_dir", " is a folder"},
      {"fs.read", {{"path", "sub"}}, "is_dir", "sub is a folder"},
      {"fs.read", {{"path", "../outside/secret"}}, "denied", "Not allowed: ../outside/secret"},
      {"fs.read", {{"path", (top / "outside" / "secret").string()}}, "denied",
       "Not allowed: " + (top / "outside" / "secret").string()},
      {"fs.read", {{"path", "out_link"}}, "denied", "Not allowed: out_link"},
      {"fs.read", {{"path", "out_dir/secret"}}, "denied", "Not allowed: out_dir/secret"},
      {"fs.stat", {{"path", "out_dir"}}, "denied", "Not allowed: out_dir"},
      {"fs.list", {{"path", "out_dir"}}, "denied", "Not allowed: out_dir"},
      {"fs.write", {{"path", "out_dir/x"}, {"data", ""}}, "denied", "Not allowed: out_dir/x"},
      {"fs.write", {{"path", "out_link"}, {"data", ""}}, "denied", "Not allowed: out_link"},
      {"fs.mkdir", {{"path", "out_dir/new"}}, "denied", "Not allowed: out_dir/new"},
      {"fs.read", {{"path", "fifo"}}, "denied", "Not allowed: fifo"},
      {"fs.read", {{"path", "missing"}}, "not_found", "No such file: missing"},
      {"fs.write", {{"path", "n"}}, "denied", "No data was named."},
      {"fs.write", {{"path", "n"}, {"data", "aGVsbG8"}}, "io", "The file arrived damaged."},
      {"fs.write", {{"path", "n"}, {"data", "aGVs bG8="}}, "io", "The file arrived damaged."},
      {"fs.write", {{"path", "sub"}, {"data", ""}}, "is_dir", "sub is a folder"},
      {"fs.list", {{"path", "note.txt"}}, "io", "note.txt: " + platform::files::os_error(ENOTDIR)},
      {"fs.mkdir", {{"path", "note.txt"}}, "io", "note.txt: " + platform::files::os_error(EEXIST)},
      {"fs.remove", {{"path", "."}}, "denied", "The folder itself cannot be removed."},
      {"fs.remove", {{"path", "sub/.."}}, "denied", "The folder itself cannot be removed."},
      {"fs.remove", {{"path", folder.string()}}, "denied", "The folder itself cannot be removed."},
      {"fs.remove", {{"path", "missing"}}, "not_found", "No such file: missing"},
      {"fs.chmod", {{"path", "note.txt"}}, "denied", "This app does not do fs.chmod yet. Update Mirevo."},
  };
  // The same under workspace-write, where a change is made only where it was checked to land.
  for (Mode mode : {Mode::FullAccess, Mode::WorkspaceWrite}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.op + " " + c.args.dump() + " " + std::string(lw::mode_name(mode)));
      expect_refusal(call(c.op, c.args, mode), c.code, c.message);
    }
  }
  EXPECT_EQ(slurp(top / "outside" / "secret"), "secret");
  EXPECT_FALSE(fs::exists(top / "outside" / "x"));
}

TEST_F(Files, ChangesNeedMoreThanReadOnly) {
  for (const char* op : {"fs.write", "fs.mkdir", "fs.remove"}) {
    // Refused before the data is even looked at.
    expect_refusal(call(op, {{"path", "note.txt"}}, Mode::ReadOnly), "read_only", "This folder is read only for agents.");
  }
  EXPECT_EQ(slurp(folder / "note.txt"), "hello");
  for (Mode mode : {Mode::WorkspaceWrite, Mode::FullAccess}) {
    ASSERT_TRUE(call("fs.write", {{"path", "m.txt"}, {"data", "eA=="}}, mode));
    EXPECT_EQ(slurp(folder / "m.txt"), "x");
  }
}

TEST_F(Files, WriteCreatesParentsAndReplacesContent) {
  for (Mode mode : {Mode::FullAccess, Mode::WorkspaceWrite}) {
    SCOPED_TRACE(lw::mode_name(mode));
    fs::remove_all(folder / "a");
    // Made as any program makes a file: 0666 and 0777 less the umask.
    const mode_t umask = ::umask(022);
    auto made = call("fs.write", {{"path", "a/b/c.txt"}, {"data", "YWJj"}}, mode);
    ::umask(umask);
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(slurp(folder / "a/b/c.txt"), "abc");
    EXPECT_EQ(fs::status(folder / "a/b/c.txt").permissions(), fs::perms(0644));
    EXPECT_EQ(fs::status(folder / "a/b").permissions(), fs::perms(0755));
    put(folder / "ten", "0123456789");
    auto a = call("fs.write", {{"path", "ten"}, {"data", "YWJj"}}, mode);
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, json::object());
    EXPECT_EQ(slurp(folder / "ten"), "abc");
    // Through links inside the folder, also to a file not there yet.
    fs::remove_all(folder / "to_a");
    fs::remove_all(folder / "dangling");
    fs::create_directory_symlink("a", folder / "to_a");
    fs::create_symlink("a/b/new.txt", folder / "dangling");
    ASSERT_TRUE(call("fs.write", {{"path", "to_a/b/c.txt"}, {"data", "eA=="}}, mode));
    EXPECT_EQ(slurp(folder / "a/b/c.txt"), "x");
    ASSERT_TRUE(call("fs.write", {{"path", "dangling"}, {"data", "eA=="}}, mode));
    EXPECT_EQ(slurp(folder / "a/b/new.txt"), "x");
    EXPECT_TRUE(fs::is_symlink(folder / "dangling"));
    // Again, over the file it leads to now, in that file's folder: the link stays a link.
    ASSERT_TRUE(call("fs.write", {{"path", "dangling"}, {"data", "YWJj"}}, mode));
    EXPECT_EQ(slurp(folder / "a/b/new.txt"), "abc");
    EXPECT_TRUE(fs::is_symlink(folder / "dangling"));
    std::set<std::string> beside;
    for (const auto& entry : fs::directory_iterator(folder / "a/b")) beside.insert(entry.path().filename().string());
    EXPECT_EQ(beside, (std::set<std::string>{"c.txt", "new.txt"}));
  }
}

TEST_F(Files, StatListExistsRealpath) {
  fs::create_directory_symlink("sub", folder / "to_sub");
  auto self = call("fs.stat", {{"path", "."}});
  ASSERT_TRUE(self);
  EXPECT_EQ(*self, json({{"is_dir", true}, {"name", "work"}, {"path", folder.string()}, {"size", nullptr}}));
  EXPECT_EQ(self->dump().find("\"is_dir\""), 1u);  // keys in byte order

  auto note = call("fs.stat", {{"path", "sub/../note.txt"}});
  ASSERT_TRUE(note);
  EXPECT_EQ(*note, json({{"is_dir", false}, {"name", "note.txt"}, {"path", (folder / "note.txt").string()}, {"size", 5}}));

  auto listed = call("fs.list", {{"path", ""}});
  ASSERT_TRUE(listed);
  std::map<std::string, json> by_name;
  for (const auto& e : (*listed)["entries"]) by_name[e["name"]] = e;
  ASSERT_EQ(by_name.size(), 3u);
  EXPECT_EQ(by_name["sub"]["is_dir"], true);
  EXPECT_EQ(by_name["sub"]["path"], (folder / "sub").string());
  // A link is listed as itself, not as the folder it points at.
  EXPECT_EQ(by_name["to_sub"]["is_dir"], false);
  EXPECT_EQ(by_name["to_sub"]["size"], 3);

  EXPECT_EQ(*call("fs.exists", {{"path", "missing"}}), json({{"exists", false}}));
  EXPECT_EQ(*call("fs.exists", {{"path", "to_sub"}}), json({{"exists", true}}));
  EXPECT_EQ(*call("fs.realpath", {{"path", "missing/x"}}), json({{"path", (folder / "missing/x").string()}}));
  EXPECT_EQ(*call("fs.realpath", {{"path", "to_sub"}}), json({{"path", (folder / "sub").string()}}));
  // A name not there yet, through a link: where the link leads.
  EXPECT_EQ(*call("fs.realpath", {{"path", "to_sub/missing/x"}}), json({{"path", (folder / "sub/missing/x").string()}}));
  EXPECT_EQ(*call("fs.realpath", {{"path", "."}}), json({{"path", folder.string()}}));
  EXPECT_EQ(*call("fs.mkdir", {{"path", "sub"}}), json::object());
}

TEST_F(Files, RemoveTakesTreesAndLinksButNothingOutside) {
  for (Mode mode : {Mode::FullAccess, Mode::WorkspaceWrite}) {
    SCOPED_TRACE(lw::mode_name(mode));
    put(folder / "note.txt", "hello");
    put(folder / "tree/a/b/file", "x");
    fs::create_directory_symlink(top / "outside", folder / "tree" / "a" / "out");
    fs::create_directory_symlink("sub", folder / "to_sub");
    put(folder / "sub" / "kept", "k");
    ASSERT_TRUE(call("fs.remove", {{"path", "tree"}}, mode));
    EXPECT_FALSE(fs::exists(folder / "tree"));
    EXPECT_EQ(slurp(top / "outside" / "secret"), "secret");
    ASSERT_TRUE(call("fs.remove", {{"path", "to_sub"}}, mode));
    EXPECT_FALSE(fs::is_symlink(folder / "to_sub"));
    EXPECT_TRUE(fs::exists(folder / "sub" / "kept"));
    ASSERT_TRUE(call("fs.remove", {{"path", "note.txt"}}, mode));
    EXPECT_FALSE(fs::exists(folder / "note.txt"));
  }
}

// ---- a repository's own files under workspace-write ----

int git(const fs::path& dir, const std::string& args) {
  const std::string line = "cd '" + dir.string() + "' && git " + args + " >/dev/null 2>&1";
  return std::system(line.c_str());
}

// Git runs what a repository's files say as the person, outside every sandbox: under
// workspace-write none of them can be changed, wherever they lie and however they are named.
TEST_F(Files, ARepositorysOwnFilesAreReadOnlyUnderWorkspaceWrite) {
  ASSERT_EQ(git(folder, "init -q"), 0);
  ASSERT_EQ(git(folder, "init -q project"), 0);
  ASSERT_EQ(git(folder / "project", "config core.hooksPath ../tools/hooks"), 0);
  put(folder / "tools/hooks/pre-commit", "#!/bin/sh\n");
  put(folder / ".git/hooks/pre-commit", "#!/bin/sh\n");
  fs::create_directory_symlink(".git", folder / "to_git");
  fs::create_symlink(".git/hooks/pre-commit", folder / "to_hook");
  const std::string config = slurp(folder / ".git/config");
  // Each refusal names what the change reaches, and what names that, as the person knows it.
  const std::string yourself = "; make the change yourself, or use full access.";
  auto git_name = [&](const std::string& path) {
    return "Not allowed: " + path + " has a .git name, which git takes for a repository's own files, and those are "
           "read-only here" + yourself;
  };
  const std::string hooks = "the hooks folder tools/hooks (core.hooksPath in project/.git/config)";
  const std::string read_only = ", which is read-only here, since git reads it" + yourself;
  const std::string absolute_hook = (folder / "project/.git/hooks/pre-push").string();
  struct Case {
    std::string op, path, sentence;
  };
  for (const Case& c : std::vector<Case>{
           {"fs.write", ".git/config", git_name(".git/config")},
           {"fs.write", ".git/hooks/pre-commit", git_name(".git/hooks/pre-commit")},
           {"fs.write", "project/.git/config", git_name("project/.git/config")},
           {"fs.write", "tools/hooks/pre-commit", "Not allowed: tools/hooks/pre-commit lies in " + hooks + read_only},
           {"fs.write", "tools/hooks/post-checkout", "Not allowed: tools/hooks/post-checkout lies in " + hooks + read_only},
           {"fs.write", "to_git/config", "Not allowed: to_git/config leads into the git directory .git" + read_only},
           {"fs.write", "to_hook", "Not allowed: to_hook leads into the git directory .git" + read_only},
           {"fs.write", "elsewhere/.git/config", git_name("elsewhere/.git/config")},
           {"fs.write", absolute_hook, git_name(absolute_hook)},
           {"fs.mkdir", ".git/hooks/more", git_name(".git/hooks/more")},
           {"fs.mkdir", "tools/hooks/more", "Not allowed: tools/hooks/more lies in " + hooks + read_only},
           {"fs.mkdir", "tools/hooks", "Not allowed: " + hooks + " is read-only here, since git reads it" + yourself},
           {"fs.remove", ".git/hooks/pre-commit", git_name(".git/hooks/pre-commit")},
           {"fs.remove", ".git", git_name(".git")},
           {"fs.remove", "project", "Not allowed: removing project would remove the git directory project/.git" + read_only},
           {"fs.remove", "tools", "Not allowed: removing tools would remove " + hooks + read_only}}) {
    SCOPED_TRACE(c.op + " " + c.path);
    expect_refusal(call(c.op, {{"path", c.path}, {"data", "eA=="}}, Mode::WorkspaceWrite), "denied", c.sentence);
  }
  EXPECT_EQ(slurp(folder / ".git/config"), config);
  EXPECT_EQ(slurp(folder / ".git/hooks/pre-commit"), "#!/bin/sh\n");
  EXPECT_EQ(slurp(folder / "tools/hooks/pre-commit"), "#!/bin/sh\n");
  for (const char* none : {"tools/hooks/post-checkout", "elsewhere", ".git/hooks/more", "project/.git/hooks/pre-push"}) {
    EXPECT_FALSE(fs::exists(folder / none)) << none;
  }

  // Reading stays allowed, and so does every other change, a link to the repository included.
  EXPECT_TRUE(call("fs.read", {{"path", ".git/config"}}, Mode::WorkspaceWrite));
  EXPECT_TRUE(call("fs.list", {{"path", "tools/hooks"}}, Mode::WorkspaceWrite));
  ASSERT_TRUE(call("fs.write", {{"path", "project/main.c"}, {"data", "eA=="}}, Mode::WorkspaceWrite));
  ASSERT_TRUE(call("fs.mkdir", {{"path", "project/src"}}, Mode::WorkspaceWrite));
  ASSERT_TRUE(call("fs.remove", {{"path", "to_git"}}, Mode::WorkspaceWrite));
  EXPECT_TRUE(fs::exists(folder / ".git/config"));

  // Full access is the person's own: there they change.
  for (const char* path : {".git/config", ".git/hooks/pre-commit", "tools/hooks/pre-commit"}) {
    ASSERT_TRUE(call("fs.write", {{"path", path}, {"data", "eA=="}}, Mode::FullAccess)) << path;
    EXPECT_EQ(slurp(folder / path), "x") << path;
  }
}

// Past the search's bound the repositories are not all known: under workspace-write nothing
// changes, with a sentence that says why and what to do; reading and full access go on.
TEST_F(Files, PastTheSearchsBoundChangesAreRefusedUnderWorkspaceWrite) {
  put(folder / "third", "");
  const lw::RepositoryLimits small{.entries = 2};
  const json args = {{"path", "n"}, {"data", "eA=="}};
  for (const char* op : {"fs.write", "fs.mkdir", "fs.remove"}) {
    expect_refusal(lw::files_at(dir.get(), op, folder, Mode::WorkspaceWrite, args, small), "denied",
                   "Not allowed: this folder holds more than 2 files, too many to find every repository in it first; "
                   "grant a smaller folder, or use full access.");
  }
  EXPECT_TRUE(lw::files_at(dir.get(), "fs.read", folder, Mode::WorkspaceWrite, {{"path", "note.txt"}}, small));
  EXPECT_TRUE(lw::files_at(dir.get(), "fs.write", folder, Mode::FullAccess, args, small));
  EXPECT_TRUE(lw::files_at(dir.get(), "fs.write", folder, Mode::WorkspaceWrite, args, {.entries = 4}));
}

TEST_F(Files, TheAsynchronousFormOpensTheFolderPerCall) {
  auto ok = platform::async::block_on(lw::files("fs.read", folder, {{"path", "note.txt"}}, Mode::ReadOnly));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, json({{"data", "aGVsbG8="}}));
  auto relative = platform::async::block_on(lw::files("fs.read", "work", {{"path", "x"}}, Mode::ReadOnly));
  expect_refusal(relative, "denied", "Not allowed: x");
  fs::create_directory_symlink(folder, top / "link");
  auto linked = platform::async::block_on(lw::files("fs.read", top / "link", {{"path", "note.txt"}}, Mode::ReadOnly));
  ASSERT_FALSE(linked);
  auto no_path = platform::async::block_on(lw::files("fs.read", folder, json::object(), Mode::ReadOnly));
  expect_refusal(no_path, "denied", "No path was named.");
}

// ---- recent files and preview ----

TEST_F(Files, RecentFilesNewestFirstWithoutLinksOrHeavyFolders) {
  put(folder / ".env", "e");
  put(folder / "node_modules" / "pkg" / "index.js", "x");
  put(folder / "sub" / "target", "a file named like a heavy folder");
  put(folder / "sub" / ".config" / "c", "c");
  fs::create_symlink("note.txt", folder / "link");
  set_mtime(folder / "note.txt", 1000);
  set_mtime(folder / ".env", 3000, 5);
  set_mtime(folder / "sub" / "target", 3000, 9);
  set_mtime(folder / "sub" / ".config" / "c", 2000);
  set_mtime(folder / "sub" / ".config", 10);
  set_mtime(folder / "sub", 20);
  set_mtime(folder / "node_modules", 5000);
  auto files = lw::list_files(folder);
  ASSERT_TRUE(files) << files.error();
  std::vector<std::string> paths;
  for (const auto& f : *files) paths.push_back(f.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"sub/target", ".env", "sub/.config/c", "note.txt", "sub", "sub/.config"}));
  EXPECT_EQ((*files)[0], (lw::LocalFile{"sub/target", 32, false, 3000}));
  EXPECT_EQ((*files)[4], (lw::LocalFile{"sub", std::nullopt, true, 20}));
  EXPECT_EQ(lw::to_json((*files)[4]).dump(), R"({"path":"sub","size":null,"is_dir":true,"modified":20})");
  EXPECT_EQ(lw::to_json(lw::LocalFile{"old", 1, false, std::nullopt}).dump(),
            R"({"path":"old","size":1,"is_dir":false,"modified":null})");
}

TEST_F(Files, RecentFilesWalkStopsAndAnswerIsCut) {
  fs::remove(folder / "note.txt");
  fs::remove(folder / "sub");
  for (int i = 0; i < 2000; ++i) put(folder / ("f" + std::to_string(i)), "");
  put(folder / "late" / "newest", "n");
  set_mtime(folder / "late" / "newest", 4000000000);
  auto files = lw::list_files(folder);
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(files->size(), lw::kRecentLimit);
  for (const auto& f : *files) EXPECT_NE(f.path, "late/newest");
}

// The walk as an unprivileged user (root reads every folder): a folder it may not read fails
// the whole listing, named as the walk built it.
TEST_F(Files, RecentFilesFailWholeOnAnUnreadableFolder) {
  put(folder / "private" / "hidden", "h");
  fs::permissions(top, fs::perms(0755));
  fs::permissions(folder, fs::perms(0755));
  fs::permissions(folder / "sub", fs::perms(0755));
  fs::permissions(folder / "private", fs::perms(0));
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(out[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    auto files = lw::list_files(folder);
    const std::string said = files ? std::string("listed") : files.error();
    ssize_t written = ::write(out[1], said.data(), said.size());
    ::_exit(written == static_cast<ssize_t>(said.size()) ? 0 : 3);
  }
  ::close(out[1]);
  std::string said;
  char buf[512];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) said.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(said, "./private: " + platform::files::os_error(EACCES));
  fs::permissions(folder / "private", fs::perms(0755));
}

TEST_F(Files, PreviewReadsRegularFilesInsideUpToTheLimit) {
  EXPECT_EQ(lw::read_file(folder, "note.txt").value(), "hello");
  EXPECT_EQ(lw::read_file(folder, "sub").error(), "Only regular files can be opened.");
  EXPECT_EQ(lw::read_file(folder, "../x").error(), "The path is outside the approved folder.");
  put(folder / "exact", std::string(lw::kReadLimit, 'x'));
  EXPECT_EQ(lw::read_file(folder, "exact")->size(), lw::kReadLimit);
  put(folder / "over", std::string(lw::kReadLimit + 1, 'x'));
  EXPECT_EQ(lw::read_file(folder, "over").error(), "This file exceeds the 10 MiB local preview limit.");
}

TEST_F(Files, PageCommandsAnswerOnlyForGrantedFolders) {
  TempHome home;
  settings::Settings s;
  s.local_grants.push_back(lw::Grant{folder.string(), Mode::ReadOnly});
  ASSERT_TRUE(settings::save(home.paths, s));
  commands::Services services;
  services.paths = home.paths;
  auto run = [&](std::string_view name, json args) {
    return commands::run(services, *commands::find(name), commands::Payload::of(std::move(args)), {});
  };
  auto preview = run("local_file", {{"root", folder.string()}, {"path", "note.txt"}});
  ASSERT_TRUE(preview.ok) << preview.value;
  EXPECT_EQ(preview.value, "aGVsbG8=");
  auto listed = run("local_files", {{"root", folder.string()}});
  ASSERT_TRUE(listed.ok) << listed.value;
  EXPECT_EQ(listed.value.size(), 2u);

  for (const auto& root : std::vector<std::string>{folder.string() + "/", (top / "outside").string()}) {
    for (auto name : {"local_files", "local_file"}) {
      auto r = run(name, {{"root", root}, {"path", "secret"}});
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.value, root + " is not a folder you allowed agents to work in.");
    }
  }
  auto out = run("local_file", {{"root", folder.string()}, {"path", "../outside/secret"}});
  EXPECT_EQ(out.value, "The path is outside the approved folder.");
}
