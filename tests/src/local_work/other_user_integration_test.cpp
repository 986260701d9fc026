// A folder of another user inside the granted folder, which the person cannot enter, holds nothing
// a command could change or the person's git run; one the person could open up stops the run.

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "sandbox_world.hpp"

using namespace sandbox_test;

namespace {

// Two users of the test's own, by number: the person the application runs as, and another.
constexpr uid_t kPerson = 61234, kOtherUser = 61235;

// Runs the current test again as `kPerson` (setpriv), with `top` in ORVANE_TEST_AS_PERSON and a
// home and data folder of the person's own beneath it; skips with the reason where that cannot be
// done here.
#define RUN_AS_THE_PERSON(top)                                                                                     \
  do {                                                                                                             \
    const std::string exe = fs::read_symlink("/proc/self/exe").string();                                           \
    const std::string as = "setpriv --reuid=" + std::to_string(kPerson) + " --regid=" + std::to_string(kPerson) +  \
                           " --clear-groups ";                                                                     \
    if (std::system((as + "bwrap --ro-bind / / --dev /dev --proc /proc --unshare-pid test -x '" + exe +           \
                     "' >/dev/null 2>&1").c_str()) != 0) {                                                         \
      GTEST_SKIP() << "no sandbox can be made as a user other than root here, or the test cannot run as one "     \
                      "(`setpriv --reuid " << kPerson << " bwrap ... test -x` fails)";                             \
    }                                                                                                              \
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();                                   \
    const fs::path output = base / "as-person.out";                                                                \
    const std::string line = "ORVANE_TEST_AS_PERSON='" + (top).string() + "' HOME='" +                            \
                             ((top) / "home").string() + "' XDG_DATA_HOME='" + ((top) / "home/data").string() +   \
                             "' " + as + "'" + exe + "' --gtest_filter=" + info->test_suite_name() + "." +        \
                             info->name() + " > '" + output.string() + "' 2>&1";                                  \
    const int rc = std::system(line.c_str());                                                                      \
    const std::string said = slurp(output);                                                                        \
    EXPECT_EQ(rc, 0) << said;                                                                                      \
    EXPECT_NE(said.find("[  PASSED  ] 1 test"), std::string::npos) << said;                                        \
    return;                                                                                                        \
  } while (0)

// Everything beneath `p` owned by `uid`.
void own(const fs::path& p, uid_t uid) {
  ASSERT_EQ(::lchown(p.c_str(), uid, uid), 0) << p;
  if (!fs::is_directory(fs::symlink_status(p))) return;
  for (const auto& entry : fs::recursive_directory_iterator(p)) ASSERT_EQ(::lchown(entry.path().c_str(), uid, uid), 0);
}

// A folder of another user that this one cannot enter (a database container's data, ext4's
// lost+found) holds nothing a command could change or the person's git run: commands run beside
// it, and the repository beside it is read-only. A folder of the person's own that they cannot
// enter or list, which a command could open up, or one of another user that they can enter but
// not list, which could hold a repository git would use, still stops the run.
TEST_F(Shell, AFolderOfAnotherUserThatCannotBeEnteredIsSkipped) {
  REQUIRE_SANDBOX();
  const char* as_person = std::getenv("ORVANE_TEST_AS_PERSON");
  if (!as_person) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can make the folders of two users that this test needs";
    const fs::path top = base / "users";
    fs::permissions(base, fs::perms(0755));
    fs::create_directories(top / "home");
    // Beside a repository: another user's data folder and lost+found, neither to be entered.
    fs::create_directories(top / "beside/data/pg");
    git_in(top / "beside", "init -q project");
    git_in(top / "beside/data/pg", "init -q inside");
    fs::create_directories(top / "beside/lost+found");
    // The person's own that they cannot enter, or enter but not list; another user's that they
    // can enter but not list.
    for (const char* name : {"closed", "unlisted", "others"}) fs::create_directories(top / name / "shut");
    // A hooks folder in a folder of the person's that lists but cannot be looked into.
    fs::create_directories(top / "unsearchable/private");
    git_in(top / "unsearchable", "init -q project");
    git_in(top / "unsearchable/project", "config core.hooksPath ../private/hooks");
    own(top, kPerson);
    own(top / "beside/data/pg", kOtherUser);
    own(top / "beside/lost+found", 0);
    own(top / "others/shut", kOtherUser);
    fs::permissions(top / "beside/data/pg", fs::perms(0700));
    fs::permissions(top / "beside/lost+found", fs::perms(0700));
    fs::permissions(top / "closed/shut", fs::perms(0));
    fs::permissions(top / "unlisted/shut", fs::perms(0300));
    fs::permissions(top / "others/shut", fs::perms(0711));
    fs::permissions(top / "unsearchable/private", fs::perms(0400));
    RUN_AS_THE_PERSON(top);
  }
  const fs::path top = as_person;
  ASSERT_EQ(::geteuid(), kPerson);

  work = top / "beside";
  const fs::path marker = base / "planted";
  const std::string config = slurp(work / "project/.git/config");
  json out = ok(Mode::WorkspaceWrite, {{"command", plant_command(work / "project/.git", marker)}});
  if (!out.is_object()) return;
  const std::string said = out["stdout"];
  for (const char* refused : {"config=0", "alias=0", "hook=0", "append=0"}) {
    EXPECT_EQ(said.find(refused), std::string::npos) << refused << "\n" << said;
  }
  EXPECT_EQ(slurp(work / "made.txt"), "made\n");
  EXPECT_EQ(slurp(work / "project/.git/config"), config);
  EXPECT_TRUE(async::block_on(lw::files("fs.write", work, {{"path", "tool.txt"}, {"data", "eA=="}}, Mode::WorkspaceWrite)));
  auto hook = async::block_on(
      lw::files("fs.write", work, {{"path", "project/.git/hooks/pre-commit"}, {"data", "eA=="}}, Mode::WorkspaceWrite));
  ASSERT_FALSE(hook);
  EXPECT_TRUE(refused_as_held(hook, "project/.git/hooks/pre-commit"));
  EXPECT_EQ(git_outside(work / "project", "status"), 0);
  EXPECT_FALSE(fs::exists(marker));

  const auto unread = lw::Refusal::make("io", "The repositories in the folder could not be read: shut: Permission "
                                              "denied (os error 13)");
  for (const char* name : {"closed", "unlisted", "others"}) {
    SCOPED_TRACE(name);
    work = top / name;
    auto refused = run(Mode::WorkspaceWrite, {{"command", "touch ran"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), unread);
    EXPECT_FALSE(fs::exists(work / "ran"));
    auto wrote = async::block_on(lw::files("fs.write", work, {{"path", "new.txt"}, {"data", "eA=="}}, Mode::WorkspaceWrite));
    ASSERT_FALSE(wrote);
    EXPECT_EQ(wrote.error(), unread);
  }

  // The sentence names the folder that cannot be looked into, not the place git reads in it.
  work = top / "unsearchable";
  auto refused = run(Mode::WorkspaceWrite, {{"command", "touch ran"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Commands do not run sandboxed in this folder: the hooks folder private/hooks "
                                     "(core.hooksPath in project/.git/config) cannot be looked at, since private "
                                     "cannot be looked into (Permission denied (os error 13)), so a command could "
                                     "change it unseen; make private readable to you, or use full access.");
  EXPECT_FALSE(fs::exists(work / "ran"));
}

}  // namespace
