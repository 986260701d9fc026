// Folder grants resolved from the settings, the bubblewrap probe behind the offered modes, and
// the mapping of I/O errors to refusals.

#include "src/local_work/grants.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "src/settings/settings.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
namespace lw = orvane_desktop::local_work;
namespace settings = orvane_desktop::settings;
using lw::Mode;
using lw::Refusal;

namespace {

class Grants : public ::testing::Test {
 protected:
  void SetUp() override {
    base = home.root() / "folders";
    fs::create_directories(base / "parent" / "child");
    std::ofstream(base / "parent" / "file.txt") << "x";
  }
  void grant(std::vector<lw::Grant> grants) {
    settings::Settings s;
    s.local_grants = std::move(grants);
    ASSERT_TRUE(settings::save(home.paths, s));
  }
  TempHome home;
  fs::path base;
};

std::string str(const fs::path& p) { return p.string(); }

}  // namespace

TEST(IoRefusal, MapsErrorKinds) {
  struct Case {
    int code;
    std::string kind, message;
  } cases[] = {
      {ENOENT, "not_found", "No such file: a/b"},
      {EACCES, "denied", "Not allowed: a/b"},
      {EISDIR, "is_dir", "a/b is a folder"},
      {ENOSPC, "io", "a/b: " + platform::files::os_error(ENOSPC)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lw::io_refusal(platform::confined_dir::IoError::os(c.code), "a/b"), Refusal::make(c.kind, c.message));
  }
}

TEST_F(Grants, ExactFolderWithEnoughMode) {
  const std::string parent = str(base / "parent");
  grant({{parent, Mode::WorkspaceWrite}});
  EXPECT_EQ(lw::granted_folder(home.paths, parent, Mode::ReadOnly).value(), parent);
  EXPECT_EQ(lw::granted_folder(home.paths, parent, Mode::WorkspaceWrite).value(), parent);
  EXPECT_EQ(lw::granted_folder(home.paths, parent, Mode::FullAccess).error(),
            Refusal::make("denied", "You allowed less than that in " + parent + ". Running an agent needs full access."));
  for (const auto& other : std::vector<std::string>{parent + "/", str(base / "." / "parent"), str(base / "parent" / "child")}) {
    EXPECT_EQ(lw::granted_folder(home.paths, other, Mode::ReadOnly).error(),
              Refusal::make("denied", other + " is not a folder you allowed agents to work in."));
    EXPECT_EQ(lw::granted_root(home.paths, other).error(), other + " is not a folder you allowed agents to work in.");
  }
  EXPECT_EQ(lw::granted_root(home.paths, parent).value(), parent);
}

TEST_F(Grants, WithinResolvesSpellingsAndSubFolders) {
  const std::string parent = str(base / "parent");
  const std::string child = str(base / "parent" / "child");
  grant({{parent, Mode::ReadOnly}});
  EXPECT_EQ(lw::granted_folder_within(home.paths, parent + "/", Mode::ReadOnly).value(), parent);
  EXPECT_EQ(lw::granted_folder_within(home.paths, str(base / "parent" / "." / "child"), Mode::ReadOnly).value(), child);
  EXPECT_EQ(lw::granted_folder_within(home.paths, child, Mode::FullAccess).error(),
            Refusal::make("denied", "You allowed less than that in " + child + ". Running an agent needs full access."));
  const std::string file = str(base / "parent" / "file.txt");
  EXPECT_EQ(lw::granted_folder_within(home.paths, file, Mode::ReadOnly).error(),
            Refusal::make("denied", file + " is not a folder on this computer."));
  EXPECT_EQ(lw::granted_folder_within(home.paths, str(base), Mode::ReadOnly).error(),
            Refusal::make("denied", str(base) + " is not inside a folder you allowed agents to work in."));

  // A later grant on a parent with more authority wins.
  grant({{parent, Mode::ReadOnly}, {str(base), Mode::FullAccess}});
  EXPECT_EQ(lw::granted_folder_within(home.paths, child, Mode::FullAccess).value(), child);
}

TEST(Writable, OnlyReadOnlyRefuses) {
  EXPECT_EQ(lw::writable(Mode::ReadOnly).error(), Refusal::make("read_only", "This folder is read only for agents."));
  EXPECT_TRUE(lw::writable(Mode::WorkspaceWrite));
  EXPECT_TRUE(lw::writable(Mode::FullAccess));
}

TEST(DescriptorBinds, IsAWholeWordOfTheHelp) {
  EXPECT_TRUE(lw::supports_descriptor_binds("usage\n    --bind-fd FD DEST  Bind\n"));
  EXPECT_FALSE(lw::supports_descriptor_binds("--bind-fdx --ro-bind-fd"));
  EXPECT_FALSE(lw::supports_descriptor_binds(""));
  EXPECT_TRUE(lw::offers_option("  --disable-userns   Disable", "--disable-userns"));
  EXPECT_FALSE(lw::offers_option("  --disable-userns-x", "--disable-userns"));
}

// The probe against stand-in programs (tests/support/fake-bwrap) and the machine's real one.
TEST(Modes, FollowTheBubblewrapOnPath) {
  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  auto with = [&](const std::string& path) {
    ::setenv("PATH", path.c_str(), 1);
    auto modes = lw::modes();
    ::setenv("PATH", saved.c_str(), 1);
    return modes;
  };
  const std::string fake = ORVANE_FAKE_BWRAP;
  const std::vector<std::string> two{"read_only", "full_access"};
  const std::vector<std::string> three{"read_only", "workspace_write", "full_access"};
  EXPECT_EQ(with("/nonexistent"), two);
  EXPECT_EQ(with(fake + "/binds"), three);
  ::setenv("PATH", (fake + "/binds").c_str(), 1);
  EXPECT_FALSE(lw::usable_bwrap()->disables_userns);
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(with(fake + "/fails"), two);
  EXPECT_EQ(with(fake + "/no-binds"), two);
  EXPECT_EQ(with(fake + "/clean-env"), three);
  // Only the first bwrap on PATH is tried.
  EXPECT_EQ(with(fake + "/nothing-here:" + fake + "/no-binds:" + fake + "/binds"), two);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(with(fake + "/hangs"), two);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

  if (fs::exists("/usr/bin/bwrap")) {
    ::setenv("PATH", "/usr/bin", 1);
    EXPECT_EQ(lw::descriptor_bwrap(), fs::path("/usr/bin/bwrap"));
    // Whether it can refuse user namespaces inside, as its own help says.
    const bool refuses = std::system("/usr/bin/bwrap --help 2>/dev/null | grep -q -- --disable-userns") == 0;
    EXPECT_EQ(lw::usable_bwrap()->disables_userns, refuses);
    EXPECT_TRUE(lw::validate_mode(Mode::WorkspaceWrite));
    ::setenv("PATH", saved.c_str(), 1);
  }
  ::setenv("PATH", "/nonexistent", 1);
  EXPECT_EQ(lw::validate_mode(Mode::WorkspaceWrite).error(),
            "This computer cannot sandbox commands. Choose read only or full access.");
  EXPECT_TRUE(lw::validate_mode(Mode::FullAccess));
  ::setenv("PATH", saved.c_str(), 1);
}
