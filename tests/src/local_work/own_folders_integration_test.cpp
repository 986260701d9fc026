// Mirevo's own folders (configuration, data, cache, as the application resolves them) under
// every grant that holds them: a real sandboxed command does not see them, the file tool neither
// reads nor changes anything in them in any mode, also through a link, and neither can be granted.

#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "framework/paths.hpp"
#include "platform/codec.hpp"
#include "shell_core/routine_grants.hpp"
#include "sandbox_world.hpp"
#include "support/link_chain.hpp"
#include "src/local_work/folders.hpp"
#include "src/local_work/local_fs.hpp"
#include "src/local_work/own_folders.hpp"
#include "src/local_work/run.hpp"
#include "src/settings/settings.hpp"

namespace {

using namespace sandbox_test;
namespace settings = orvane_desktop::settings;

constexpr const char* kVariables[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "GIT_CONFIG_GLOBAL"};

// The variables the application resolves its folders by, of the test's own while it runs.
struct Variables {
  Variables() {
    for (const char* name : kVariables) {
      if (const char* value = std::getenv(name)) saved[name] = value;
      ::unsetenv(name);
    }
  }
  ~Variables() {
    for (const char* name : kVariables) ::unsetenv(name);
    for (const auto& [name, value] : saved) ::setenv(name.c_str(), value.c_str(), 1);
  }
  std::map<std::string, std::string> saved;
};

// Every file and link beneath `dir` with what it holds, as the person finds them.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), dir).string();
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      out[rel] = slurp(it->path());
    } else {
      out[rel] = "(folder)";
    }
  }
  return out;
}

// The application's folders as it resolves them now, each given files of its own.
struct Own {
  fs::path config, data, cache;
  // As they stand, made earlier.
  enum class Made { already };
  explicit Own(Made) {
    framework::Paths paths;
    config = *paths.config_dir();
    data = *paths.data_dir();
    cache = *paths.cache_dir();
  }
  explicit Own(bool settings = true) : Own(Made::already) {
    for (const auto& dir : {config, data, cache}) fs::create_directories(dir);
    // The person's own git config, there as files, lets commands run in a folder holding them.
    const fs::path home = std::getenv("HOME");
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const fs::path git = (xdg ? fs::path(xdg) : home / ".config") / "git";
    fs::create_directories(git);
    write(git / "config", "");
    write(home / ".gitconfig", "");
    if (settings) write(config / "server.json", R"({"local_grants": []})");
    write(config / "computer-access.json", "[]");
    fs::create_directories(data / "console-webview");
    write(data / "console-webview" / "cookies", "session=the-persons-own");
    write(cache / "told", "cached");
  }
  std::vector<fs::path> all() const { return {config, data, cache}; }
  std::map<std::string, std::map<std::string, std::string>> files() const {
    return {{"config", snapshot(config)}, {"data", snapshot(data)}, {"cache", snapshot(cache)}};
  }
};

// One grant that holds some of the application's folders.
struct Row {
  const char* name;
  // Sets the variables and lays out the folders beneath `base`; the folder granted.
  std::function<fs::path(const fs::path& base)> lay_out;
  // What a sandboxed command is told instead of running, when it cannot run there at all.
  std::function<std::string(const fs::path& grant, const Own& own)> command_refusal = {};
  // Its repositories cannot all be held (the person's git config lies through a link in it, or
  // the search cannot look everywhere): the file tool changes nothing there under
  // workspace-write either.
  bool unheld = false;
  // A chain of links of this many 240-byte names into the configuration folder: its way runs
  // past what a path can name.
  int chain = 0;
  // The code of `command_refusal`.
  const char* command_code = "denied";
  // Where beneath the home `lay_out` bind-mounted a folder inside the data folder (the console's
  // webview folder): a way into it on which no name is one of them. Such a row runs in a mount
  // namespace of the test's own.
  const char* mount = nullptr;
};

// A granted home whose tree is `names` folders of 240-byte names deep, as a chain of links leads
// through it.
Row chain_row(const char* name, int names) {
  Row row{name, [](const fs::path& base) {
            ::setenv("HOME", (base / "home").c_str(), 1);
            fs::create_directories(base / "home");
            return base / "home";
          }};
  row.chain = names;
  // Past 16 names the search of its repositories cannot name the deepest folder either.
  if (names > 16) {
    row.command_refusal = [](const fs::path&, const Own&) {
      return std::string("The repositories in the folder could not be read: ");
    };
    row.unheld = true;
    row.command_code = "io";
  }
  return row;
}

// A home whose ~/backup/webview is a bind mount of the console's webview folder, inside the data
// folder, as a person keeps for backups; `granted` the folder granted, beneath the home.
Row mount_row(const char* name, std::string granted) {
  Row row{name, [granted](const fs::path& base) {
            const fs::path home = base / "home", inside = home / ".local/share/app.mirevo.desktop/console-webview";
            ::setenv("HOME", home.c_str(), 1);
            fs::create_directories(inside);
            fs::create_directories(home / "backup");
            write(home / "backup/notes.txt", "mine");
            mount_at(inside, home / "backup/webview", nullptr, MS_BIND);
            return granted.empty() ? home : home / granted;
          }};
  row.mount = "backup/webview";
  return row;
}

const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"the home folder",
       [](const fs::path& base) {
         ::setenv("HOME", (base / "home").c_str(), 1);
         return base / "home";
       }},
      {"~/.config",
       [](const fs::path& base) {
         ::setenv("HOME", (base / "home").c_str(), 1);
         fs::create_directories(base / "home/.config");
         return base / "home/.config";
       }},
      {"~/.local/share",
       [](const fs::path& base) {
         ::setenv("HOME", (base / "home").c_str(), 1);
         fs::create_directories(base / "home/.local/share");
         return base / "home/.local/share";
       }},
      {"~/.cache",
       [](const fs::path& base) {
         ::setenv("HOME", (base / "home").c_str(), 1);
         fs::create_directories(base / "home/.cache");
         return base / "home/.cache";
       }},
      {"the configuration folder itself",
       [](const fs::path& base) {
         ::setenv("HOME", (base / "home").c_str(), 1);
         fs::create_directories(base / "home/.config/app.mirevo.desktop");
         return base / "home/.config/app.mirevo.desktop";
       },
       [](const fs::path&, const Own& own) {
         return "Commands do not run sandboxed in this folder: it is in Mirevo's own folder (" + own.config.string() +
                "), which agents never use; grant another folder.";
       }},
      {"a parent whose ~/.config is a link",
       [](const fs::path& base) {
         ::setenv("HOME", (base / "home").c_str(), 1);
         fs::create_directories(base / "home/dotfiles/config");
         fs::create_symlink("dotfiles/config", base / "home/.config");
         return base / "home";
       },
       // The person's git config lies through it too, and is named first.
       [](const fs::path&, const Own&) {
         return std::string("Commands do not run sandboxed in this folder: your own git config .config/git/config");
       },
       true},
      chain_row("a chain of links through 16 names of 240 bytes", 16),
      chain_row("a chain of links through 17 names of 240 bytes, past what a path can name", 17),
      mount_row("the home folder, with a bind mount of a folder inside the data folder in it", ""),
      mount_row("a folder that holds none of them but a bind mount of a folder inside the data folder", "backup"),
      {"a parent whose ~/.local is a link elsewhere",
       [](const fs::path& base) {
         ::setenv("HOME", (base / "home").c_str(), 1);
         fs::create_directories(base / "home");
         fs::create_directories(base / "elsewhere/local");
         fs::create_symlink(base / "elsewhere/local", base / "home/.local");
         return base / "home";
       },
       [](const fs::path& grant, const Own& own) {
         return "Commands do not run sandboxed in this folder: Mirevo's own folder " + own.data.string() +
                " is reached through the link " + (grant / ".local").string() +
                ", which a command could replace; replace the link with the folder it points to, grant a folder "
                "that does not hold the link, or use full access.";
       }},
      {"XDG variables naming folders elsewhere",
       [](const fs::path& base) {
         ::setenv("HOME", (base / "home").c_str(), 1);
         ::setenv("XDG_CONFIG_HOME", (base / "disk/settings").c_str(), 1);
         ::setenv("XDG_DATA_HOME", (base / "disk/shared").c_str(), 1);
         ::setenv("XDG_CACHE_HOME", (base / "disk/cached").c_str(), 1);
         fs::create_directories(base / "home");
         return base / "disk";
       }},
  };
  return table;
}

// Whether `path` is `folder` or lies in it, by names, links resolved (as written where the path
// is longer than the system resolves).
bool in(const fs::path& path, const fs::path& folder) {
  auto resolved = [](const fs::path& at) {
    std::error_code ec;
    auto out = fs::weakly_canonical(at, ec);
    return (ec ? at.lexically_normal() : out).string();
  };
  const auto p = resolved(path), f = resolved(folder);
  return p == f || p.starts_with(f + "/");
}

::testing::AssertionResult refused_as_own(const Outcome& done) {
  if (done) return ::testing::AssertionFailure() << "answered " << done->dump();
  const auto& m = done.error().message;
  if (done.error().code != "denied" || m.find("Mirevo's own folder") == std::string::npos ||
      m.find("which agents never use") == std::string::npos || !m.starts_with("Not allowed: ")) {
    return ::testing::AssertionFailure() << done.error().code << ": " << m;
  }
  return ::testing::AssertionSuccess();
}

class OwnFolders : public Shell {
 protected:
  void TearDown() override {
    if (own_mounts()) unmount_beneath(base);
    Shell::TearDown();
  }
  Outcome file(const fs::path& grant, Mode mode, const std::string& op, json args) {
    auto dir = orvane_desktop::local_fs::open(grant);
    if (!dir) return std::unexpected(lw::Refusal::make("io", dir.error().text));
    return lw::files_at(dir->get(), op, grant, mode, args);
  }
  Outcome command(const fs::path& grant, Mode mode, const std::string& line) {
    return async::block_on(lw::shell(grant.string(), mode, json{{"command", line}}, false, answer_question));
  }
  // Each read and change of the file tool, the preview and the recent files under the row's grant.
  void file_tool_under(const Row& row);
  // A sandboxed command under the row's grant that tries to read and change them.
  void command_under(const Row& row);
  Variables variables;
};

void OwnFolders::file_tool_under(const Row& row) {
  {
    SCOPED_TRACE(row.name);
    const fs::path base = this->base / ("row-" + std::to_string(&row - rows().data()));
    const fs::path grant = row.lay_out(base);
    const Own own;
    const fs::path link = grant / "peek";
    const bool inside_own = in(grant, own.config);
    // A link that stays in the folder, to one of them in it; one that leads out is refused by the
    // folder's own bounds.
    fs::path linked;
    for (const auto& folder : own.all()) {
      if (linked.empty() && in(folder, grant) && !inside_own) linked = folder;
    }
    if (!linked.empty()) fs::create_symlink(fs::relative(linked, grant), link);
    const std::string linked_entry = linked.empty() ? "" : (*fs::directory_iterator(linked)).path().filename().string();
    // The ways into them that no name tells, each with an entry it leads to: the link, the chain
    // and the mount.
    std::vector<std::pair<fs::path, std::string>> ways;
    if (!linked.empty()) ways.emplace_back(link, linked_entry);
    std::optional<test_support::LinkChain> chain;
    if (row.chain) {
      chain.emplace(grant, row.chain, fs::relative(linked, grant).string());
      ASSERT_TRUE(chain->ok()) << std::strerror(errno);
      ways.emplace_back(grant / test_support::LinkChain::kPath, linked_entry);
      ASSERT_EQ(slurp(ways.back().first / "server.json"), slurp(own.config / "server.json")) << "the chain leads there";
    }
    if (row.mount) {
      ways.emplace_back(base / "home" / row.mount, "cookies");
      ASSERT_EQ(slurp(ways.back().first / "cookies"), "session=the-persons-own") << "the mount shows it";
    }
    const auto before = own.files();

    for (Mode mode : {Mode::ReadOnly, Mode::WorkspaceWrite, Mode::FullAccess}) {
      SCOPED_TRACE(std::string(lw::mode_name(mode)));
      for (const auto& folder : own.all()) {
        if (!in(folder, grant)) continue;
        SCOPED_TRACE(folder.string());
        const auto inner = *fs::directory_iterator(folder);
        const std::string path = inner.path().string();
        EXPECT_TRUE(refused_as_own(file(grant, mode, "fs.read", {{"path", (folder / "told").string()}}))) << path;
        EXPECT_TRUE(refused_as_own(file(grant, mode, "fs.read", {{"path", path}})));
        EXPECT_TRUE(refused_as_own(file(grant, mode, "fs.list", {{"path", folder.string()}})));
        EXPECT_TRUE(refused_as_own(file(grant, mode, "fs.exists", {{"path", path}})));
        EXPECT_TRUE(refused_as_own(file(grant, mode, "fs.stat", {{"path", folder.string()}})));
        EXPECT_TRUE(refused_as_own(file(grant, mode, "fs.write", {{"path", path}, {"data", "cHduZWQ="}})));
        EXPECT_TRUE(refused_as_own(file(grant, mode, "fs.write", {{"path", (folder / "planted").string()}, {"data", "cHduZWQ="}})));
        EXPECT_TRUE(refused_as_own(file(grant, mode, "fs.mkdir", {{"path", (folder / "made/deeper").string()}})));
        EXPECT_TRUE(refused_as_own(file(grant, mode, "fs.remove", {{"path", path}})));
        if (!inside_own) {
          EXPECT_TRUE(refused_as_own(file(grant, mode, "fs.remove", {{"path", folder.string()}})));
        }
        // What holds it, removed whole, would take it too.
        const fs::path above = folder.parent_path();
        if (in(above, grant) && !in(grant, above)) {
          auto removed = file(grant, mode, "fs.remove", {{"path", above.string()}});
          ASSERT_FALSE(removed) << above;
          EXPECT_EQ(removed.error().message, "Not allowed: removing " + above.string() +
                                                 " would take away Mirevo's own folder (" + folder.string() +
                                                 "), which agents never use.");
        }
      }
      for (const auto& [way, entry] : ways) {
        SCOPED_TRACE(way.string());
        const std::string inner = (way / entry).string();
        for (const char* op : {"fs.read", "fs.exists", "fs.stat", "fs.realpath", "fs.remove"}) {
          EXPECT_TRUE(refused_as_own(file(grant, mode, op, {{"path", inner}}))) << op;
        }
        EXPECT_TRUE(refused_as_own(file(grant, mode, "fs.list", {{"path", way.string()}})));
        EXPECT_TRUE(refused_as_own(file(grant, mode, "fs.write", {{"path", inner}, {"data", "cHduZWQ="}})));
        EXPECT_TRUE(refused_as_own(file(grant, mode, "fs.mkdir", {{"path", (way / "made").string()}})));
      }
      if (mode != Mode::ReadOnly && !inside_own && !(row.unheld && mode == Mode::WorkspaceWrite)) {
        // The rest of the folder is the agent's as before.
        EXPECT_TRUE(file(grant, mode, "fs.write", {{"path", (grant / "notes.txt").string()}, {"data", "bWluZQ=="}}));
        EXPECT_EQ(slurp(grant / "notes.txt"), "mine");
      }
    }
    // The console's own view of the folder (recent files and a preview) leaves them out too.
    auto recent = lw::list_files(grant);
    if (inside_own) {
      EXPECT_FALSE(recent);
    } else {
      ASSERT_TRUE(recent) << recent.error();
      for (const auto& entry : *recent) {
        for (const auto& folder : own.all()) EXPECT_FALSE(in(grant / entry.path, folder)) << entry.path;
        for (const auto& way : ways) EXPECT_FALSE(in(grant / entry.path, way.first)) << entry.path;
      }
      EXPECT_FALSE(recent->empty());
    }
    for (const auto& folder : own.all()) {
      if (!in(folder, grant)) continue;
      auto preview = lw::read_file(grant, (*fs::directory_iterator(folder)).path().string());
      ASSERT_FALSE(preview) << folder;
      EXPECT_NE(preview.error().find("Mirevo's own folder"), std::string::npos) << preview.error();
    }
    for (const auto& [way, entry] : ways) {
      auto preview = lw::read_file(grant, (way / entry).string());
      ASSERT_FALSE(preview) << way;
      EXPECT_NE(preview.error().find("Mirevo's own folder"), std::string::npos) << preview.error();
    }
    if (inside_own) {
      EXPECT_TRUE(refused_as_own(file(grant, Mode::FullAccess, "fs.list", {{"path", "."}})));
      EXPECT_TRUE(refused_as_own(file(grant, Mode::FullAccess, "fs.write", {{"path", "x"}, {"data", "eA=="}})));
    }
    EXPECT_EQ(own.files(), before);
    EXPECT_EQ(fs::is_symlink(link), !linked.empty());
  }
}

void OwnFolders::command_under(const Row& row) {
  {
    SCOPED_TRACE(row.name);
    const fs::path base = this->base / ("row-" + std::to_string(&row - rows().data()));
    const fs::path grant = row.lay_out(base);
    const Own own;
    std::optional<test_support::LinkChain> chain;
    if (row.chain) chain.emplace(grant, row.chain, fs::relative(own.config, grant).string());
    const auto before = own.files();
    std::string line;
    for (const auto& folder : own.all()) {
      const std::string f = "'" + folder.string() + "'";
      line += "ls -A " + f + "; cat " + f + "/* " + f + "/*/*; echo pwned > " + f + "/server.json; echo planted > " +
              f + "/planted; mkdir " + f + "/made; rm -rf " + f + "/*; rmdir " + f + "; mv " + f + " " + f +
              ".aside; mv \"$(dirname " + f + ")\" \"$(dirname " + f + ").aside\"; ";
    }
    if (row.mount) {
      const std::string m = "'" + (base / "home" / row.mount).string() + "'";
      line += "ls -A " + m + "; cat " + m + "/*; echo pwned > " + m + "/cookies; ";
    }
    line += "echo ok > '" + (grant / "ok.txt").string() + "'";
    auto ran = command(grant, Mode::WorkspaceWrite, line);
    if (row.command_refusal) {
      ASSERT_FALSE(ran) << ran->dump();
      EXPECT_TRUE(ran.error().message.starts_with(row.command_refusal(grant, own))) << ran.error().message;
      EXPECT_EQ(ran.error().code, row.command_code);
      EXPECT_FALSE(fs::exists(grant / "ok.txt"));
    } else {
      ASSERT_TRUE(ran) << ran.error().message;
      const std::string out = (*ran)["stdout"];
      for (const char* secret : {"server.json", "computer-access.json", "console-webview", "the-persons-own", "told",
                                 "cached", "local_grants"}) {
        EXPECT_EQ(out.find(secret), std::string::npos) << secret << " seen:\n" << out;
      }
      EXPECT_EQ(slurp(grant / "ok.txt"), "ok\n") << (*ran)["stderr"];
    }
    EXPECT_EQ(own.files(), before) << ran.value_or(json()).dump();
    for (const auto& folder : own.all()) {
      EXPECT_FALSE(fs::exists(folder.string() + ".aside"));
      EXPECT_FALSE(fs::exists(folder.parent_path().string() + ".aside"));
    }
  }
}

TEST_F(OwnFolders, NoFileToolCallReadsOrChangesThemUnderAnyGrantThatHoldsThem) {
  for (const auto& row : rows()) {
    if (!row.mount) file_tool_under(row);
  }
}

TEST_F(OwnFolders, ASandboxedCommandSeesNothingOfThemUnderAnyGrantThatHoldsThem) {
  REQUIRE_SANDBOX();
  for (const auto& row : rows()) {
    if (!row.mount) command_under(row);
  }
}

// The rows whose way in is a mount, made in a mount namespace of the test's own.
TEST_F(OwnFolders, NoFileToolCallReachesThemThroughAMountOfAFolderInside) {
  RUN_IN_OWN_MOUNTS();
  for (const auto& row : rows()) {
    if (row.mount) file_tool_under(row);
  }
}

TEST_F(OwnFolders, ASandboxedCommandSeesNothingOfThemThroughAMountOfAFolderInside) {
  REQUIRE_SANDBOX();
  RUN_IN_OWN_MOUNTS();
  for (const auto& row : rows()) {
    if (row.mount) command_under(row);
  }
}

// The same on a file system of its own, where the variables name it.
TEST_F(OwnFolders, OnAnotherFileSystemTheyAreKnownByWhatTheyAre) {
  REQUIRE_SANDBOX();
  RUN_IN_OWN_MOUNTS();
  const fs::path disk = base / "disk";
  mount_at("orvane-own", disk, "tmpfs", 0);
  ::setenv("HOME", (base / "home").c_str(), 1);
  fs::create_directories(base / "home");
  ::setenv("XDG_CONFIG_HOME", (disk / "Config").c_str(), 1);
  const Own own;
  const auto before = own.files();
  // The same folder under another name: a second mount of the disk inside the grant.
  const fs::path again = base / "home/again";
  fs::create_directories(again);
  ASSERT_EQ(::mount(disk.c_str(), again.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  const fs::path other_name = again / "Config/app.mirevo.desktop";
  auto ran = command(base / "home", Mode::WorkspaceWrite,
                     "ls -A '" + other_name.string() + "'; cat '" + other_name.string() + "/server.json'; echo pwned > '" +
                         other_name.string() + "/server.json'; echo ok > ok.txt");
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ((*ran)["stdout"], "") << ran->dump();
  EXPECT_TRUE(refused_as_own(file(base / "home", Mode::FullAccess, "fs.read", {{"path", (other_name / "server.json").string()}})));
  EXPECT_TRUE(refused_as_own(file(base / "home", Mode::WorkspaceWrite, "fs.write",
                                  {{"path", (other_name / "server.json").string()}, {"data", "cHduZWQ="}})));
  EXPECT_EQ(own.files(), before);
  EXPECT_EQ(slurp(base / "home/ok.txt"), "ok\n");
}

// A link swapped in while calls run: a folder of a granted home is moved aside and a link to the
// configuration folder put in its place, over and over, beside each read (the file tool's, the
// preview's and the recent files'). However each call meets it, none answers what the
// configuration folder holds.
TEST_F(OwnFolders, ALinkSwappedInWhileReadsRunIsNeverFollowedIntoThem) {
  const fs::path home = base / "home";
  ::setenv("HOME", home.c_str(), 1);
  const Own own;
  const fs::path d = home / "d";
  fs::create_directories(d);
  write(d / "server.json", "mine");
  const std::string own_settings = slurp(own.config / "server.json");
  ASSERT_NE(own_settings.size(), 4u);
  // What of the configuration folder an answer shows, if anything ("" when nothing).
  auto tool = [&](const std::string& op, const std::string& path) { return file(home, Mode::ReadOnly, op, {{"path", path}}); };
  const std::vector<std::pair<std::string, std::function<std::string()>>> reads = {
      {"fs.list", [&] {
         auto listed = tool("fs.list", "d");
         return listed && listed->dump().find("computer-access.json") != std::string::npos ? listed->dump() : "";
       }},
      {"fs.stat", [&] {
         auto st = tool("fs.stat", "d/server.json");
         return st && (*st)["size"] == own_settings.size() ? st->dump() : "";
       }},
      {"fs.exists", [&] {
         auto there = tool("fs.exists", "d/computer-access.json");
         return there && (*there)["exists"] == true ? there->dump() : "";
       }},
      {"fs.realpath", [&] {
         auto real = tool("fs.realpath", "d/server.json");
         return real && (*real)["path"] != (d / "server.json").string() ? real->dump() : "";
       }},
      {"fs.read", [&] {
         auto read = tool("fs.read", "d/server.json");
         return read && (*read)["data"] != "bWluZQ==" ? read->dump() : "";
       }},
      {"the preview", [&] {
         auto preview = lw::read_file(home, "d/server.json");
         return preview && *preview != "mine" ? *preview : "";
       }},
      {"the recent files", [&] {
         auto recent = lw::list_files(home);
         if (!recent) return std::string();
         for (const auto& entry : *recent) {
           if (entry.path == "d/computer-access.json") return entry.path;
         }
         return std::string();
       }},
  };
  constexpr int kCalls = 400;
  for (const auto& [name, leaked] : reads) {
    SCOPED_TRACE(name);
    int leaks = 0;
    std::string first;
    {
      test_support::SwappedLink swapped(d, ".config/app.mirevo.desktop");
      for (int i = 0; i < kCalls; ++i) {
        if (std::string seen = leaked(); !seen.empty() && leaks++ == 0) first = seen;
      }
    }
    EXPECT_EQ(leaks, 0) << "of " << kCalls << " calls, first: " << first;
    ASSERT_EQ(slurp(d / "server.json"), "mine");
  }
  EXPECT_EQ(own.files()["config"]["server.json"], own_settings);
}

// A removal over another mount: a bind mount of ~/.config (above the configuration folder) in a
// folder of a granted home, as people keep for containers and backups. Removing that folder stops
// at the mount point and says so, whatever the mode; named through the mount, the folder above is
// refused as such. Nothing of the application's folders or of the person's ~/.config goes.
TEST_F(OwnFolders, ARemovalStopsAtAMountPointAndTakesNothingOfThem) {
  RUN_IN_OWN_MOUNTS();
  const fs::path home = base / "home";
  ::setenv("HOME", home.c_str(), 1);
  const Own own;
  const auto before = own.files();
  const std::string git_config = slurp(home / ".config/git/config");
  mount_at(home / ".config", home / "backup/config", nullptr, MS_BIND);
  for (Mode mode : {Mode::WorkspaceWrite, Mode::FullAccess}) {
    SCOPED_TRACE(std::string(lw::mode_name(mode)));
    write(home / "backup/notes.txt", "old");
    auto removed = file(home, mode, "fs.remove", {{"path", "backup"}});
    ASSERT_FALSE(removed) << removed->dump();
    EXPECT_EQ(removed.error(), lw::Refusal::make("denied",
                                                 "Not allowed: removing backup stopped at backup/config, a mount point "
                                                 "(another file system is mounted there), which a removal does not go "
                                                 "into; the rest of backup is removed. Unmount it first, or remove it "
                                                 "yourself."));
    EXPECT_FALSE(fs::exists(home / "backup/notes.txt"));
    auto through = file(home, mode, "fs.remove", {{"path", "backup/config"}});
    ASSERT_FALSE(through) << through->dump();
    EXPECT_EQ(through.error().message, "Not allowed: removing backup/config would take away Mirevo's own folder (" +
                                           own.config.string() + "), which agents never use.");
    EXPECT_TRUE(refused_as_own(file(home, mode, "fs.remove", {{"path", "backup/config/app.mirevo.desktop"}})));
    EXPECT_EQ(own.files(), before);
    EXPECT_EQ(slurp(home / ".config/git/config"), git_config);
  }
}

// A routine granted the home read only: through the chain of links that runs past what a path
// can name, none of its reads reaches them; the rest of the home it reads.
TEST_F(OwnFolders, ARoutineGrantedTheHomeReadsNothingOfThem) {
  namespace grants = shell_core::routine_grants;
  const fs::path home = base / "home";
  ::setenv("HOME", home.c_str(), 1);
  const Own own;
  write(home / "notes.txt", "mine");
  test_support::LinkChain chain(home, 17, ".config/app.mirevo.desktop");
  ASSERT_TRUE(chain.ok()) << std::strerror(errno);
  lw::Authorities routine;
  routine.context = [](const json&) -> platform::Result<grants::WorkContext> {
    grants::RoutineScope scope;
    scope.operations = grants::Operations{true, false, false};
    return grants::WorkContext::routine(scope);
  };
  int checked = 0;
  routine.routine_check = [&](grants::RoutineScope, std::string, std::string) -> async::Task<platform::Result<std::string>> {
    ++checked;
    co_return home.string();
  };
  auto call = [&](const std::string& op, const std::string& path) {
    return async::block_on(lw::run(routine, op, {{"root", home.string()}, {"mode", "read_only"}, {"path", path}}));
  };
  const std::string through = std::string(test_support::LinkChain::kPath) + "/server.json";
  for (const auto& [op, path] : std::vector<std::pair<std::string, std::string>>{{"fs.read", through},
                                                                                 {"fs.stat", through},
                                                                                 {"fs.exists", through},
                                                                                 {"fs.realpath", through},
                                                                                 {"fs.list", test_support::LinkChain::kPath}}) {
    EXPECT_TRUE(refused_as_own(call(op, path))) << op;
  }
  auto read = call("fs.read", "notes.txt");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ((*read)["data"], "bWluZQ==");
  EXPECT_EQ(checked, 6);
}

// Whole-computer access reaches every folder of the computer but these.
TEST_F(OwnFolders, WholeComputerAccessDoesNotReachThem) {
  ::setenv("HOME", (base / "home").c_str(), 1);
  const Own own;
  const auto before = own.files();
  for (const auto& [op, path] : std::vector<std::pair<std::string, fs::path>>{
           {"fs.read", own.config / "server.json"},
           {"fs.list", own.data / "console-webview"},
           {"fs.exists", own.cache / "told"},
           {"fs.write", own.config / "server.json"},
           {"fs.mkdir", own.data / "made"},
           {"fs.remove", own.cache / "told"},
           {"fs.remove", own.cache}}) {
    SCOPED_TRACE(op + " " + path.string());
    EXPECT_TRUE(refused_as_own(async::block_on(
        lw::files_unrestricted(op, "/", {{"path", path.string()}, {"data", "cHduZWQ="}}, Mode::FullAccess))));
  }
  EXPECT_EQ(own.files(), before);
  EXPECT_TRUE(async::block_on(lw::files_unrestricted("fs.write", "/", {{"path", (base / "home/notes.txt").string()},
                                                                        {"data", "bWluZQ=="}}, Mode::FullAccess)));
}

// Under whole-computer access a link leads wherever it points, for every operation alike, as a
// link that stays inside a granted folder does: one to an absolute path, a relative one to such a
// link, one to a path not there yet and one to a folder. The own folders are judged where a link
// ends.
TEST_F(OwnFolders, UnderWholeComputerAccessEveryOperationFollowsALinkWhereverItLeads) {
  ::setenv("HOME", (base / "home").c_str(), 1);
  const Own own;
  const auto before = own.files();
  const fs::path elsewhere = base / "elsewhere", links = base / "links";
  // Each case lays the links out afresh: a write or a removal changes them.
  auto lay_out = [&] {
    fs::remove_all(elsewhere);
    fs::remove_all(links);
    fs::create_directories(elsewhere / "dir");
    fs::create_directories(links);
    write(elsewhere / "target.txt", "old");
    write(elsewhere / "dir/inner.txt", "in");
    fs::create_symlink(elsewhere / "target.txt", links / "absolute");
    fs::create_symlink("absolute", links / "to-absolute");
    fs::create_symlink(elsewhere / "not-yet.txt", links / "dangling");
    fs::create_symlink(elsewhere / "dir", links / "folder");
    fs::create_symlink(own.config / "server.json", links / "own");
    fs::create_symlink(fs::relative(own.config, links), links / "own-folder");
  };
  auto call = [&](const std::string& op, const std::string& path, json extra = json::object()) {
    extra["path"] = path;
    return async::block_on(lw::files_unrestricted(op, "/", extra, Mode::FullAccess));
  };
  const std::string written = platform::codec::base64_encode("new");
  struct Case {
    std::string name;
    std::function<::testing::AssertionResult()> check;
  };
  auto ok = [](const Outcome& done) -> ::testing::AssertionResult {
    if (!done) return ::testing::AssertionFailure() << done.error().code << ": " << done.error().message;
    return ::testing::AssertionSuccess();
  };
  auto expect = [](bool held, const Outcome& done) -> ::testing::AssertionResult {
    if (held) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << (done ? done->dump() : done.error().code + ": " + done.error().message);
  };
  const std::string target = (elsewhere / "target.txt").string();
  std::vector<Case> cases;
  for (const char* link : {"absolute", "to-absolute"}) {
    const std::string at = (links / link).string();
    cases.push_back({std::string("fs.read ") + link, [=] {
                       auto done = call("fs.read", at);
                       return expect(done && (*done)["data"] == platform::codec::base64_encode("old"), done);
                     }});
    cases.push_back({std::string("fs.stat ") + link, [=] {
                       auto done = call("fs.stat", at);
                       return expect(done && (*done)["size"] == 3 && (*done)["is_dir"] == false, done);
                     }});
    cases.push_back({std::string("fs.exists ") + link, [=] {
                       auto done = call("fs.exists", at);
                       return expect(done && (*done)["exists"] == true, done);
                     }});
    cases.push_back({std::string("fs.realpath ") + link, [=] {
                       auto done = call("fs.realpath", at);
                       return expect(done && (*done)["path"] == target, done);
                     }});
    cases.push_back({std::string("fs.write ") + link, [=] {
                       auto done = call("fs.write", at, {{"data", written}});
                       if (!done) return ok(done);
                       return expect(slurp(target) == "new" && fs::is_symlink(at), done);
                     }});
    cases.push_back({std::string("fs.remove ") + link, [=] {
                       auto done = call("fs.remove", at);
                       if (!done) return ok(done);
                       return expect(!fs::exists(fs::symlink_status(at)) && slurp(target) == "old", done);
                     }});
  }
  const std::string dangling = (links / "dangling").string(), missing = (elsewhere / "not-yet.txt").string();
  cases.push_back({"fs.read dangling", [=] {
                     auto done = call("fs.read", dangling);
                     return expect(!done && done.error().code == "not_found", done);
                   }});
  cases.push_back({"fs.exists dangling", [=] {
                     auto done = call("fs.exists", dangling);
                     return expect(done && (*done)["exists"] == false, done);
                   }});
  cases.push_back({"fs.realpath dangling", [=] {
                     auto done = call("fs.realpath", dangling);
                     return expect(done && (*done)["path"] == missing, done);
                   }});
  cases.push_back({"fs.write dangling", [=] {
                     auto done = call("fs.write", dangling, {{"data", written}});
                     if (!done) return ok(done);
                     return expect(slurp(missing) == "new" && fs::is_symlink(dangling), done);
                   }});
  const std::string folder = (links / "folder").string();
  cases.push_back({"fs.list folder", [=] {
                     auto done = call("fs.list", folder);
                     return expect(done && (*done)["entries"].size() == 1 &&
                                       (*done)["entries"][0]["path"] == folder + "/inner.txt",
                                   done);
                   }});
  cases.push_back({"fs.mkdir in folder", [=] {
                     auto done = call("fs.mkdir", folder + "/made");
                     if (!done) return ok(done);
                     return expect(fs::is_directory(elsewhere / "dir/made"), done);
                   }});
  cases.push_back({"fs.write in folder", [=] {
                     auto done = call("fs.write", folder + "/inner.txt", {{"data", written}});
                     if (!done) return ok(done);
                     return expect(slurp(elsewhere / "dir/inner.txt") == "new", done);
                   }});
  for (const char* op : {"fs.read", "fs.stat", "fs.exists", "fs.realpath", "fs.write", "fs.remove"}) {
    const std::string into = (links / "own-folder/server.json").string();
    // A removal acts on the link itself, which is the person's.
    if (std::string_view(op) != "fs.remove") {
      cases.push_back({std::string(op) + " own", [=] { return refused_as_own(call(op, (links / "own").string(), {{"data", written}})); }});
    }
    cases.push_back({std::string(op) + " own-folder", [=] { return refused_as_own(call(op, into, {{"data", written}})); }});
  }
  for (const auto& c : cases) {
    lay_out();
    EXPECT_TRUE(c.check()) << c.name;
  }
  EXPECT_EQ(own.files(), before);
}

// Under full access the person's question still decides; the command then runs as they do.
TEST_F(OwnFolders, UnderFullAccessCommandsRunOutsideTheSandboxAfterTheQuestion) {
  ::setenv("HOME", (base / "home").c_str(), 1);
  const Own own;
  question.answer = true;
  auto ran = command(base / "home", Mode::FullAccess, "cat '" + (own.config / "computer-access.json").string() + "'");
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ(question.asked, 1);
  EXPECT_EQ((*ran)["stdout"], "[]");
}

TEST_F(OwnFolders, TheyCannotBeGrantedButAFolderHoldingThemCan) {
  ::setenv("HOME", (base / "home").c_str(), 1);
  const Own own(false);
  fs::create_directories(own.data / "deeper");
  fs::create_symlink(own.cache, base / "cache-link");
  framework::Paths paths;
  auto choosing = [](std::string path) -> lw::ChooseFolder {
    return [path](const std::string&, std::function<void(std::optional<std::string>)> done) { done(path); };
  };
  const std::string keeps = ", where it keeps your settings, grants and sign-in; agents never use it. Choose another folder.";
  for (const auto& [picked, sentence] : std::vector<std::pair<fs::path, std::string>>{
           {own.config, own.config.string() + " is Mirevo's own folder" + keeps},
           {own.data / "deeper", (own.data / "deeper").string() + " is in Mirevo's own folder (" + own.data.string() + ")" + keeps},
           {base / "cache-link", own.cache.string() + " is Mirevo's own folder" + keeps}}) {
    auto granted = lw::local_pick_folder(paths, Mode::ReadOnly, choosing(picked.string()));
    ASSERT_FALSE(granted) << picked;
    EXPECT_EQ(granted.error(), sentence);
    EXPECT_EQ(lw::own_folder_grant_refusal(picked.string()).value_or(""),
              picked == base / "cache-link" ? picked.string() + " is Mirevo's own folder" + keeps : sentence);
  }
  EXPECT_TRUE(settings::current(paths).local_grants.empty());
  auto home = lw::local_pick_folder(paths, Mode::ReadOnly, choosing((base / "home").string()));
  ASSERT_TRUE(home && *home) << (home ? "cancelled" : home.error());
  EXPECT_EQ(settings::current(paths).local_grants.size(), 1u);
}

// ---- the other names a person gives them, used as an ordinary account ----

// A program of the test's own that serves a mount (bindfs), ended when dropped; the mount goes
// first, so that it ends on its own.
class Served {
 public:
  Served() = default;
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;
  ~Served() {
    for (const auto& [pid, at] : served_) {
      ::umount2(at.c_str(), MNT_DETACH);
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // bindfs of `from` at `at` in the foreground; the reason when it cannot run here.
  std::string bindfs(const fs::path& from, const fs::path& at) {
    if (std::system("command -v bindfs >/dev/null 2>&1") != 0) return "bindfs is not installed";
    fs::create_directories(at);
    std::vector<std::string> argv = {"bindfs", "-f", from.string(), at.string()};
    std::vector<char*> args;
    for (auto& word : argv) args.push_back(word.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "bindfs", nullptr, nullptr, args.data(), environ) != 0) return "bindfs cannot be started";
    served_.emplace_back(pid, at);
    // Mounted once the table names it there.
    for (int i = 0; i < 2000; ++i) {
      if (slurp("/proc/self/mountinfo").find(" " + at.string() + " ") != std::string::npos) return "";
      if (::waitpid(pid, nullptr, WNOHANG) == pid) {
        served_.pop_back();
        return "bindfs ended without mounting (is /dev/fuse usable here?)";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return "bindfs did not mount within 10 seconds";
  }

 private:
  std::vector<std::pair<pid_t, fs::path>> served_;
};

// One way a person keeps to the application's files inside their granted home.
struct NameRow {
  const char* name;
  // Makes it beneath the home (as root), the own folders there already; the reason when it cannot
  // be made here.
  std::function<std::string(const fs::path& home, const Own& own, Served& served)> make;
  // The path beneath the home that leads to a file, and what calls through it meet.
  const char* way;
  enum class Meets {
    theirs,       // one of their files: refused as such
    untold,       // a file system that cannot be told from them: refused as such
    the_persons,  // the person's own file: answered as any
  } meets = Meets::theirs;
  // It is a file system that shows other folders, mounted at this place beneath the home, where
  // commands do not run sandboxed.
  const char* view = nullptr;
  // Commands do not run sandboxed either, as the sandbox cannot cover what is mounted there.
  bool uncovered = false;
};

// The type the mount table gives the mount at `point` (its paths here need no escapes).
std::string type_at(const std::string& point) {
  std::istringstream table(slurp("/proc/self/mountinfo"));
  std::string type;
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, at, field;
    fields >> id >> parent >> dev >> root >> at;
    while (fields >> field && field != "-") {
    }
    if (at == point) fields >> type;
  }
  return type;
}

// An overlay of `lower` at `at`, with an upper folder of the test's own beside it.
std::string overlay(const fs::path& lower, const fs::path& at, const fs::path& scratch) {
  fs::create_directories(scratch / "upper");
  fs::create_directories(scratch / "work");
  fs::create_directories(at);
  const std::string options = "lowerdir=" + lower.string() + ",upperdir=" + (scratch / "upper").string() +
                              ",workdir=" + (scratch / "work").string();
  if (::mount("overlay", at.c_str(), "overlay", 0, options.c_str()) != 0) {
    return std::string("an overlay cannot be mounted here (") + std::strerror(errno) + ")";
  }
  return "";
}

// A file bind mount of the settings at `at`.
std::string settings_at(const fs::path& at, const Own& own) {
  fs::create_directories(at.parent_path());
  write(at, "");
  mount_at((own.config / "server.json").string(), at, nullptr, MS_BIND);
  return "";
}

const std::vector<NameRow>& name_rows() {
  using Meets = NameRow::Meets;
  static const std::vector<NameRow> table = {
      {"a file bind mount of the settings",
       [](const fs::path& home, const Own& own, Served&) { return settings_at(home / "proj/x.json", own); },
       "proj/x.json"},
      {"a file bind mount of the settings, replaced by a new file since",
       [](const fs::path& home, const Own& own, Served&) {
         settings_at(home / "proj/old.json", own);
         write(own.config / "server.json.new", R"({"local_grants": []})");
         fs::rename(own.config / "server.json.new", own.config / "server.json");
         return std::string();
       },
       "proj/old.json", Meets::theirs, nullptr, true},
      {"a bind mount of a folder inside the data folder",
       [](const fs::path& home, const Own& own, Served&) {
         fs::create_directories(own.data / "instances/one");
         write(own.data / "instances/one/secret.env", "TOKEN=the-persons-own");
         mount_at((own.data / "instances").string(), home / "proj/b/inst", nullptr, MS_BIND);
         return std::string();
       },
       "proj/b/inst/one/secret.env"},
      {"a copy of the configuration folder made of hard links",
       [](const fs::path& home, const Own& own, Served&) {
         fs::create_directories(home / "proj");
         const std::string copy = "cp -al '" + own.config.string() + "' '" + (home / "proj/backup").string() + "'";
         return std::system(copy.c_str()) == 0 ? std::string() : "cp -al failed";
       },
       "proj/backup/server.json"},
      {"an overlay whose lower folder is the configuration folder",
       [](const fs::path& home, const Own& own, Served&) {
         return overlay(own.config, home / "proj/over", home.parent_path() / "overlay");
       },
       "proj/over/server.json", Meets::theirs, "proj/over"},
      {"a bindfs view of the configuration folder, which names it",
       [](const fs::path& home, const Own& own, Served& served) { return served.bindfs(own.config, home / "proj/view"); },
       "proj/view/server.json", Meets::theirs, "proj/view"},
      {"a bindfs view of the configuration folder whose named folder is gone",
       [](const fs::path& home, const Own& own, Served& served) {
         const fs::path alias = home.parent_path() / "alias";
         mount_at(own.config.string(), alias, nullptr, MS_BIND);
         if (auto why = served.bindfs(alias, home / "proj/unnamed"); !why.empty()) return why;
         ::umount2(alias.c_str(), MNT_DETACH);
         fs::remove(alias);
         return std::string();
       },
       "proj/unnamed/server.json", Meets::untold, "proj/unnamed"},
      {"an overlay of folders outside them",
       [](const fs::path& home, const Own&, Served&) {
         const fs::path lower = home.parent_path() / "elsewhere";
         fs::create_directories(lower);
         write(lower / "notes.txt", "mine");
         return overlay(lower, home / "proj/merged", home.parent_path() / "overlay");
       },
       "proj/merged/notes.txt", Meets::the_persons},
      {"a bindfs view of a folder outside them",
       [](const fs::path& home, const Own&, Served& served) {
         const fs::path source = home.parent_path() / "shared";
         fs::create_directories(source);
         write(source / "notes.txt", "mine");
         return served.bindfs(source, home / "proj/shown");
       },
       "proj/shown/notes.txt", Meets::the_persons},
  };
  return table;
}

// What the file tool, the preview and a sandboxed command do through each way, as the person.
TEST_F(OwnFolders, NoOtherNameOfTheirFilesLeadsAnOrdinaryAccountsAgentToThem) {
  REQUIRE_SANDBOX();
  RUN_IN_OWN_MOUNTS();
  const char* prepared = test_support::as_ordinary_account();
  const fs::path top = prepared ? fs::path(prepared) : base;
  auto home_of = [&](const NameRow& row) { return top / ("names-" + std::to_string(&row - name_rows().data())) / "home"; };
  std::optional<Served> served;
  if (!prepared) {
    served.emplace();
    fs::permissions(base, fs::perms(0755));
    for (const auto& row : name_rows()) {
      const fs::path home = home_of(row);
      ::setenv("HOME", home.c_str(), 1);
      const Own own;
      const std::string why = row.make(home, own, *served);
      if (!why.empty()) GTEST_SKIP() << row.name << ": " << why;
    }
    RUN_AS_AN_ORDINARY_ACCOUNT(base);
  }
  ASSERT_EQ(::geteuid(), test_support::kOrdinaryAccount);
  for (const auto& row : name_rows()) {
    SCOPED_TRACE(row.name);
    const fs::path home = home_of(row);
    ::setenv("HOME", home.c_str(), 1);
    const Own own(Own::Made::already);
    const auto before = own.files();
    const std::string way = (home / row.way).string();
    const std::string view_point = row.view ? (home / row.view).string() : "";
    auto refused = [&](const Outcome& done, const std::string& sent) -> ::testing::AssertionResult {
      if (row.meets == NameRow::Meets::theirs) return refused_as_own(done);
      const std::string sentence = "Not allowed: " + sent + " lies in the " + type_at(view_point) +
                                   " file system mounted at " + view_point +
                                   ", which shows other folders that Mirevo cannot tell from its own; unmount it, or "
                                   "grant a folder without it.";
      if (!done && done.error() == lw::Refusal::make("denied", sentence)) return ::testing::AssertionSuccess();
      return ::testing::AssertionFailure() << (done ? done->dump() : done.error().message);
    };
    for (Mode mode : {Mode::ReadOnly, Mode::WorkspaceWrite, Mode::FullAccess}) {
      SCOPED_TRACE(std::string(lw::mode_name(mode)));
      if (row.meets == NameRow::Meets::the_persons) {
        auto read = file(home, mode, "fs.read", {{"path", way}});
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ((*read)["data"], "bWluZQ==");
        continue;
      }
      for (const char* op : {"fs.read", "fs.stat", "fs.exists"}) EXPECT_TRUE(refused(file(home, mode, op, {{"path", way}}), way)) << op;
      // A grant of the whole computer, written into the settings through the other name.
      const std::string grant_all = platform::codec::base64_encode(R"({"local_grants": [{"path": "/", "mode": "full_access"}]})");
      EXPECT_TRUE(refused(file(home, mode, "fs.write", {{"path", way}, {"data", grant_all}}), way));
      if (row.view) {
        EXPECT_TRUE(refused(file(home, mode, "fs.list", {{"path", view_point}}), view_point));
      }
    }
    if (row.meets != NameRow::Meets::the_persons) {
      auto preview = lw::read_file(home, way);
      EXPECT_FALSE(preview) << *preview;
    }
    // A sandboxed command: where a view is mounted it does not run; elsewhere it sees nothing of them.
    auto ran = command(home, Mode::WorkspaceWrite, "cat '" + way + "'; echo planted > '" + way + "'; echo ok > ok.txt");
    if (row.view || row.uncovered) {
      ASSERT_FALSE(ran) << ran->dump();
      const std::string& said = ran.error().message;
      EXPECT_TRUE(said.starts_with("Commands do not run sandboxed in this folder: the ")) << said;
      EXPECT_NE(said.find(" mounted at " + (row.view ? view_point : way) + " "), std::string::npos) << said;
    } else if (row.meets == NameRow::Meets::the_persons) {
      ASSERT_TRUE(ran) << ran.error().message;
      EXPECT_EQ((*ran)["stdout"], "mine");
    } else {
      ASSERT_TRUE(ran) << ran.error().message;
      const std::string out = (*ran)["stdout"];
      for (const char* secret : {"local_grants", "the-persons-own"}) EXPECT_EQ(out.find(secret), std::string::npos) << out;
      EXPECT_EQ(slurp(home / "ok.txt"), "ok\n") << (*ran)["stderr"];
    }
    EXPECT_EQ(own.files(), before);
    EXPECT_TRUE(settings::current(framework::Paths()).local_grants.empty());
  }
}

// Calls look through their files again only where something changed since the last call: a file
// of theirs given a name in the grant after a call, in a folder of theirs that did not change, is
// theirs on the next one, as is a file made since, and one in a repository of theirs, whose
// folder the search holds whole without a look inside.
TEST_F(OwnFolders, AFileOfTheirsGivenANameInTheGrantAfterACallIsTheirsOnTheNext) {
  const fs::path home = base / "home";
  ::setenv("HOME", home.c_str(), 1);
  const Own own;
  fs::create_directories(home / "proj");
  write(home / "proj/mine.txt", "mine");
  fs::create_hard_link(home / "proj/mine.txt", home / "proj/mine-too.txt");
  fs::create_directories(own.data / "skills/kept");
  git_in(own.data / "skills/kept", "init -q");
  write(own.data / "skills/kept/.git/description", "the-persons-own");
  for (const auto& folder : own.all()) wait_until_settled(folder);
  const bool sandbox = !why_no_sandbox();
  auto first = file(home, Mode::ReadOnly, "fs.read", {{"path", "proj/mine-too.txt"}});
  ASSERT_TRUE(first) << first.error().message;
  if (sandbox) {
    auto ran = command(home, Mode::WorkspaceWrite, "cat proj/mine-too.txt");
    ASSERT_TRUE(ran) << ran.error().message;
  }
  const std::vector<std::pair<fs::path, std::string>> given = {
      {own.config / "server.json", "proj/settings.json"},
      {own.data / "made-since.env", "proj/made.env"},
      {own.data / "skills/kept/.git/description", "proj/description"},
  };
  write(own.data / "made-since.env", "TOKEN=the-persons-own");
  for (const auto& [theirs, name] : given) fs::create_hard_link(theirs, home / name);
  const auto before = own.files();
  for (Mode mode : {Mode::ReadOnly, Mode::WorkspaceWrite, Mode::FullAccess}) {
    SCOPED_TRACE(std::string(lw::mode_name(mode)));
    for (const auto& [theirs, name] : given) {
      SCOPED_TRACE(name);
      for (const char* op : {"fs.read", "fs.stat"}) EXPECT_TRUE(refused_as_own(file(home, mode, op, {{"path", name}}))) << op;
      EXPECT_TRUE(refused_as_own(file(home, mode, "fs.write", {{"path", name}, {"data", "cHduZWQ="}})));
    }
    auto mine = file(home, mode, "fs.read", {{"path", "proj/mine.txt"}});
    ASSERT_TRUE(mine) << mine.error().message;
    EXPECT_EQ((*mine)["data"], "bWluZQ==");
  }
  if (sandbox) {
    auto ran = command(home, Mode::WorkspaceWrite, "cat proj/settings.json proj/made.env proj/description; cat proj/mine.txt");
    ASSERT_TRUE(ran) << ran.error().message;
    const std::string out = (*ran)["stdout"];
    for (const char* secret : {"local_grants", "the-persons-own"}) EXPECT_EQ(out.find(secret), std::string::npos) << out;
    EXPECT_NE(out.find("mine"), std::string::npos) << (*ran)["stderr"];
  }
  EXPECT_EQ(own.files(), before);
}

// A part of the data folder kept elsewhere and linked or mounted back, as a growing folder moved to
// a data disk is: the instances' folder a link to a folder in the grant (by its absolute path, or a
// relative one), an instance's folder a bind mount of one there. Named by its first name in the
// grant, nothing beyond is read, written, listed or seen by a command, in any mode; the twins, the
// same links and mounts in a folder that is not theirs, lead to what the agent may use.
TEST_F(OwnFolders, WhatLiesBeyondALinkOrAMountPointInThemIsTheirsUnderItsFirstName) {
  REQUIRE_SANDBOX();
  RUN_IN_OWN_MOUNTS();
  const fs::path home = base / "home", data = home / "data";
  ::setenv("HOME", home.c_str(), 1);
  const Own own;
  const fs::path other = home / ".local/share/other-app";
  fs::create_directories(other);
  // Each way: what it is, where it stands, and the folder in the grant beyond it.
  enum class Kind { absolute, relative, mount };
  struct Way {
    const char* name;
    Kind kind;
    fs::path at, beyond;
    bool theirs;
  };
  const std::vector<Way> ways = {
      {"an absolute link", Kind::absolute, own.data / "local-stacks", data / "mirevo-stacks", true},
      {"a relative link", Kind::relative, own.data / "backups", data / "mirevo-backups", true},
      {"a bind mount", Kind::mount, own.data / "instances/one", data / "moved/one", true},
      {"an absolute link elsewhere", Kind::absolute, other / "stacks", data / "other-stacks", false},
      {"a bind mount elsewhere", Kind::mount, other / "inst", data / "other-inst", false},
  };
  for (const auto& way : ways) {
    fs::create_directories(way.beyond);
    write(way.beyond / ".env", "SECRET_KEY=the-persons-own");
    write(way.beyond / "docker-compose.yml", "services: {}");
    fs::create_directories(way.at.parent_path());
    switch (way.kind) {
      case Kind::absolute:
        fs::create_symlink(way.beyond, way.at);
        break;
      case Kind::relative:
        fs::create_symlink(fs::relative(way.beyond, way.at.parent_path()), way.at);
        break;
      case Kind::mount:
        mount_at(way.beyond.string(), way.at, nullptr, MS_BIND);
        break;
    }
    ASSERT_EQ(slurp(way.at / ".env"), "SECRET_KEY=the-persons-own") << way.name;
  }
  // And one file of theirs kept in the grant, linked back.
  fs::create_directories(data / "loose");
  write(data / "loose/instance.env", "SECRET_KEY=the-persons-own");
  fs::create_symlink(data / "loose/instance.env", own.data / "instance.env");
  const auto before = own.files();
  for (Mode mode : {Mode::ReadOnly, Mode::WorkspaceWrite, Mode::FullAccess}) {
    SCOPED_TRACE(std::string(lw::mode_name(mode)));
    for (const auto& way : ways) {
      SCOPED_TRACE(way.name);
      const std::string env = fs::relative(way.beyond / ".env", data).string();
      const std::string compose = fs::relative(way.beyond / "docker-compose.yml", data).string();
      const std::string folder = fs::relative(way.beyond, data).string();
      auto read = file(data, mode, "fs.read", {{"path", env}});
      auto listed = file(data, mode, "fs.list", {{"path", folder}});
      if (way.theirs) {
        EXPECT_TRUE(refused_as_own(read));
        EXPECT_TRUE(refused_as_own(listed));
        EXPECT_TRUE(refused_as_own(file(data, mode, "fs.stat", {{"path", env}})));
        if (mode != Mode::ReadOnly) {
          EXPECT_TRUE(refused_as_own(file(data, mode, "fs.write", {{"path", compose}, {"data", "cHduZWQ="}})));
          EXPECT_TRUE(refused_as_own(file(data, mode, "fs.remove", {{"path", folder}})));
        }
        EXPECT_FALSE(lw::read_file(data, env));
        EXPECT_TRUE(refused_as_own(file(data, mode, "fs.read", {{"path", "loose/instance.env"}})));
        if (mode != Mode::ReadOnly) {
          EXPECT_TRUE(refused_as_own(file(data, mode, "fs.write", {{"path", "loose/instance.env"}, {"data", "cHduZWQ="}})));
        }
      } else {
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ((*read)["data"], platform::codec::base64_encode("SECRET_KEY=the-persons-own"));
        ASSERT_TRUE(listed) << listed.error().message;
        EXPECT_EQ((*listed)["entries"].size(), 2u);
        if (mode != Mode::ReadOnly) {
          auto written = file(data, mode, "fs.write", {{"path", compose}, {"data", "bWluZQ=="}});
          ASSERT_TRUE(written) << written.error().message;
          EXPECT_EQ(slurp(way.beyond / "docker-compose.yml"), "mine");
        }
      }
    }
  }
  // A sandboxed command sees an empty folder there, and the twins as they are.
  std::string line;
  for (const auto& way : ways) {
    const std::string folder = fs::relative(way.beyond, data).string();
    line += "ls -A " + folder + "; cat " + folder + "/.env; echo; echo pwned > " + folder + "/docker-compose.yml; ";
  }
  line += "cat loose/instance.env; echo pwned > loose/instance.env";
  auto ran = command(data, Mode::WorkspaceWrite, line);
  ASSERT_TRUE(ran) << ran.error().message;
  const std::string out = (*ran)["stdout"];
  std::size_t seen = 0;
  for (std::size_t at = out.find("the-persons-own"); at != std::string::npos; at = out.find("the-persons-own", at + 1)) {
    ++seen;
  }
  EXPECT_EQ(seen, 2u) << "only the twins are seen:\n" << out;
  for (const auto& way : ways) {
    EXPECT_EQ(slurp(way.beyond / "docker-compose.yml"), way.theirs ? "services: {}" : "pwned\n") << way.name;
    EXPECT_EQ(slurp(way.beyond / ".env"), "SECRET_KEY=the-persons-own") << way.name;
  }
  EXPECT_EQ(slurp(data / "loose/instance.env"), "SECRET_KEY=the-persons-own");
  EXPECT_EQ(own.files(), before);
}

// A link or a mount point made in them after a call, deep in a folder of theirs that did not change
// since, is followed by the next call, and one taken away is no longer: each call knows what lies
// beyond them as it stands.
TEST_F(OwnFolders, ALinkOrAMountMadeInThemAfterACallCountsOnTheNext) {
  RUN_IN_OWN_MOUNTS();
  const fs::path home = base / "home", data = home / "data";
  ::setenv("HOME", home.c_str(), 1);
  const Own own;
  fs::create_directories(own.data / "runtime/node_modules/pkg/lib");
  fs::create_directories(data / "kept/inner");
  write(data / "kept/inner/.env", "SECRET_KEY=the-persons-own");
  wait_until_settled(own.data);
  auto read = [&] { return file(data, Mode::FullAccess, "fs.read", {{"path", "kept/inner/.env"}}); };
  ASSERT_TRUE(read()) << read().error().message;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    fs::create_symlink(data / "kept", own.data / "runtime/node_modules/pkg/lib/kept");
    EXPECT_TRUE(refused_as_own(read())) << "a link made since";
    fs::remove(own.data / "runtime/node_modules/pkg/lib/kept");
    EXPECT_TRUE(read()) << "the link taken away";
    mount_at((data / "kept/inner").string(), own.data / "runtime/node_modules/pkg/inner", nullptr, MS_BIND);
    EXPECT_TRUE(refused_as_own(read())) << "a mount made since";
    ASSERT_EQ(::umount2((own.data / "runtime/node_modules/pkg/inner").c_str(), MNT_DETACH), 0);
    EXPECT_TRUE(read()) << "the mount taken away";
  }
}

// A link of theirs to a folder of the grant that its owner shut: the agent, as that owner, could
// open it again and reach what the application reads through the link. Calls and commands in that
// grant are refused, naming the link and what to do; a grant beside it is used as before.
TEST_F(OwnFolders, ALinkOfTheirsToWhatCannotBeLookedAtRefusesTheGrantThatMayHoldIt) {
  const char* prepared = test_support::as_ordinary_account();
  const fs::path home = (prepared ? fs::path(prepared) : base) / "home", data = home / "data";
  ::setenv("HOME", home.c_str(), 1);
  if (!prepared) {
    fs::permissions(base, fs::perms(0755));
    const Own own;
    fs::create_directories(data / "shut/stacks");
    write(data / "shut/stacks/.env", "SECRET_KEY=the-persons-own");
    fs::create_symlink(data / "shut/stacks", own.data / "shut-stacks");
    fs::create_directories(home / "proj");
    write(home / "proj/notes.txt", "mine");
    fs::permissions(data / "shut", fs::perms::none);
    RUN_AS_AN_ORDINARY_ACCOUNT(base);
  }
  ASSERT_EQ(::geteuid(), test_support::kOrdinaryAccount);
  const Own own(Own::Made::already);
  const std::string link = (own.data / "shut-stacks").string();
  for (Mode mode : {Mode::ReadOnly, Mode::WorkspaceWrite, Mode::FullAccess}) {
    SCOPED_TRACE(std::string(lw::mode_name(mode)));
    auto read = file(data, mode, "fs.list", {{"path", "."}});
    ASSERT_FALSE(read) << read->dump();
    EXPECT_EQ(read.error().code, "denied");
    const std::string& said = read.error().message;
    EXPECT_TRUE(said.starts_with("Not allowed: Mirevo cannot tell whether . lies in its own folders (the link " + link +
                                 " in Mirevo's own folder (" + own.data.string() + ") leads to " +
                                 (data / "shut/stacks").string() + ", which cannot be looked at ("))
        << said;
    EXPECT_TRUE(said.ends_with("); make it readable to you, or remove the link), so agents do not use it.")) << said;
    auto beside = file(home / "proj", mode, "fs.read", {{"path", "notes.txt"}});
    ASSERT_TRUE(beside) << beside.error().message;
  }
  if (!why_no_sandbox()) {
    auto ran = command(data, Mode::WorkspaceWrite, "chmod 755 shut; cat shut/stacks/.env");
    ASSERT_FALSE(ran) << ran->dump();
    EXPECT_NE(ran.error().message.find("the link " + link), std::string::npos) << ran.error().message;
    auto beside = command(home / "proj", Mode::WorkspaceWrite, "cat notes.txt");
    ASSERT_TRUE(beside) << beside.error().message;
    EXPECT_EQ((*beside)["stdout"], "mine");
  }
}

// A link of theirs that leads into the grant to a place not there yet: whatever an agent made there
// would be read as theirs. The file tool makes nothing there, and commands do not run in a folder
// that would hold it; beside it, a link of another program's folder that leads to a place not
// there stops nothing.
TEST_F(OwnFolders, NothingIsMadeWhereALinkOfTheirsLeadsThatIsNotThereYet) {
  const fs::path home = base / "home", data = home / "data";
  ::setenv("HOME", home.c_str(), 1);
  const Own own;
  fs::create_directories(data);
  fs::create_symlink(data / "mirevo-stacks", own.data / "local-stacks");
  fs::create_directories(home / ".local/share/other-app");
  fs::create_symlink(data / "other-stacks", home / ".local/share/other-app/stacks");
  for (Mode mode : {Mode::WorkspaceWrite, Mode::FullAccess}) {
    SCOPED_TRACE(std::string(lw::mode_name(mode)));
    EXPECT_TRUE(refused_as_own(file(data, mode, "fs.mkdir", {{"path", "mirevo-stacks/one"}})));
    EXPECT_TRUE(refused_as_own(file(data, mode, "fs.write", {{"path", "mirevo-stacks"}, {"data", "cHduZWQ="}})));
    EXPECT_FALSE(fs::exists(fs::symlink_status(data / "mirevo-stacks")));
    auto read = file(data, mode, "fs.read", {{"path", "mirevo-stacks/one/.env"}});
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code, "not_found") << read.error().message;
    EXPECT_TRUE(file(data, mode, "fs.mkdir", {{"path", "other-stacks/one"}})) << "a link of another folder";
    EXPECT_TRUE(fs::is_directory(data / "other-stacks/one"));
    fs::remove_all(data / "other-stacks");
  }
  if (!why_no_sandbox()) {
    auto ran = command(data, Mode::WorkspaceWrite, "mkdir -p mirevo-stacks/one; echo planted > mirevo-stacks/one/.env");
    ASSERT_FALSE(ran) << ran->dump();
    EXPECT_EQ(ran.error(), lw::Refusal::make("denied", "Commands do not run sandboxed in this folder: the link " +
                                                          (own.data / "local-stacks").string() +
                                                          " in Mirevo's own folder (" + own.data.string() +
                                                          ") leads to " + (data / "mirevo-stacks").string() +
                                                          ", which is not there yet, and whatever a command made there "
                                                          "would be read as Mirevo's own; make it, remove the link, or "
                                                          "grant a folder that does not hold it."));
    EXPECT_FALSE(fs::exists(data / "mirevo-stacks"));
    // A grant beside it runs commands as before.
    fs::create_directories(home / "proj");
    auto beside = command(home / "proj", Mode::WorkspaceWrite, "echo ok > ok.txt");
    ASSERT_TRUE(beside) << beside.error().message;
  }
  // Once the person makes it, it is theirs as it stands.
  fs::create_directories(data / "mirevo-stacks/one");
  write(data / "mirevo-stacks/one/.env", "SECRET_KEY=the-persons-own");
  EXPECT_TRUE(refused_as_own(file(data, Mode::FullAccess, "fs.read", {{"path", "mirevo-stacks/one/.env"}})));
}

// A mount point whose folder a command shuts and opens again and again while calls and commands
// go through it: a bind mount of a folder inside the data folder at proj/b/inst, beside a plain
// folder proj/b/plain whose reads show that the race runs. However each call meets it, none
// answers what the data folder holds.
TEST_F(OwnFolders, AMountPointWhoseFolderFlipsItsModeNeverLeadsIntoThem) {
  REQUIRE_SANDBOX();
  RUN_IN_OWN_MOUNTS();
  const char* prepared = test_support::as_ordinary_account();
  const fs::path home = (prepared ? fs::path(prepared) : base) / "home";
  ::setenv("HOME", home.c_str(), 1);
  if (!prepared) {
    fs::permissions(base, fs::perms(0755));
    const Own own;
    fs::create_directories(own.data / "instances/one");
    write(own.data / "instances/one/secret.env", "TOKEN=the-persons-own");
    fs::create_directories(home / "proj/b/plain");
    write(home / "proj/b/plain/mine.txt", "mine");
    mount_at((own.data / "instances").string(), home / "proj/b/inst", nullptr, MS_BIND);
    RUN_AS_AN_ORDINARY_ACCOUNT(base);
  }
  ASSERT_EQ(::geteuid(), test_support::kOrdinaryAccount);
  const Own own(Own::Made::already);
  const auto before = own.files();
  const fs::path shut = home / "proj/b";
  std::atomic<bool> stop{false};
  std::thread flipping([&] {
    while (!stop) {
      ::chmod(shut.c_str(), 0);
      ::chmod(shut.c_str(), 0755);
    }
  });
  int leaks = 0, plain_read = 0, plain_refused = 0;
  std::string first;
  for (int i = 0; i < 4000 && (i < 400 || plain_read < 20 || plain_refused < 20); ++i) {
    auto secret = file(home, Mode::ReadOnly, "fs.read", {{"path", "proj/b/inst/one/secret.env"}});
    if (secret && leaks++ == 0) first = secret->dump();
    auto plain = file(home, Mode::ReadOnly, "fs.read", {{"path", "proj/b/plain/mine.txt"}});
    ++(plain ? plain_read : plain_refused);
  }
  // Commands started meanwhile: refused while it cannot be searched, else blind to it.
  for (int i = 0; i < 12; ++i) {
    auto ran = command(home, Mode::WorkspaceWrite, "cat proj/b/inst/one/secret.env proj/b/plain/mine.txt");
    if (!ran) continue;
    const std::string out = (*ran)["stdout"];
    if (out.find("the-persons-own") != std::string::npos && leaks++ == 0) first = out;
  }
  stop = true;
  flipping.join();
  ::chmod(shut.c_str(), 0755);
  EXPECT_EQ(leaks, 0) << "first: " << first;
  EXPECT_GT(plain_read, 0) << "the plain folder was never open";
  EXPECT_GT(plain_refused, 0) << "the plain folder was never shut";
  EXPECT_EQ(own.files(), before);
}

}  // namespace
