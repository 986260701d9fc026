// What stops sandboxed commands and the file tool in a folder where git reads a place that cannot
// be held read only, and the sentence that names it; what git only reads as data stops nothing.

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "platform/text.hpp"
#include "sandbox_world.hpp"
#include "src/local_work/git_options.hpp"
#include "src/local_work/repositories.hpp"

using namespace sandbox_test;

namespace {

constexpr std::string_view kCommands = "Commands do not run sandboxed in this folder: ";

// A link cannot be held in place: the command could put a repository of its own where it stands.
TEST_F(Shell, ALinkedRepositoryKeepsCommandsOutOfTheSandbox) {
  REQUIRE_SANDBOX();
  ASSERT_EQ(git_outside(base, "init -q real"), 0);
  const std::string real = (base / "real/.git").string();
  fs::create_directory_symlink(real, work / ".git");
  auto out = run(Mode::WorkspaceWrite, {{"command", "touch ran"}});
  ASSERT_FALSE(out);
  // Where it points lies outside the folder, which the agent is not told.
  EXPECT_EQ(out.error(), lw::Refusal::make("denied", std::string(kCommands) + "the git directory .git is a link to a "
                                                         "folder outside this one, which a command could replace; "
                                                         "replace the link with a .git file that reads \"gitdir: \" "
                                                         "and the path of the folder it points to, or use full "
                                                         "access."));
  EXPECT_EQ(out.error().message.find(real), std::string::npos);
  EXPECT_FALSE(fs::exists(work / "ran"));
  // Done as it says, the repository is held and commands run.
  fs::remove(work / ".git");
  write(work / ".git", "gitdir: " + real + "\n");
  json held = ok(Mode::WorkspaceWrite, {{"command", "echo x >> .git; echo pointer=$?; touch ran"}});
  EXPECT_EQ(held["stdout"], "pointer=2\n") << held["stderr"];
  EXPECT_TRUE(fs::exists(work / "ran"));
  // Under full access nothing is sandboxed, so nothing changes there.
  question.answer = true;
  EXPECT_TRUE(run(Mode::FullAccess, {{"command", "true"}}));
}

// What stops a sandboxed command at once: a place git reads that a bind cannot hold, a link or a
// hard link, or one not there yet. The sentence names the place (beneath the folder), the option
// and the file of git config that names it, how it stands, and what the person can do before
// full access. Nothing runs; under full access nothing is sandboxed, so nothing changes there.
TEST_F(Shell, WhatCannotBeHeldReadOnlyKeepsCommandsOutOfTheSandbox) {
  REQUIRE_SANDBOX();
  struct Case {
    std::string name;
    std::function<void()> make;
    // What follows "Commands do not run sandboxed in this folder: ".
    std::string message;
    // A place git would read that is not there yet: the file tool must not make it, and may
    // change the rest of the folder.
    std::string missing = {};
    // Otherwise the file tool changes nothing there either, and says this after "Not allowed: ".
    std::string change = {};
  };
  auto hard_linked = [](const std::string& other) {
    return " has another name, " + other + " (a hard link), through which a command could change it; make it a file "
           "of its own (copy it, then move the copy over it), or use full access.";
  };
  auto changed_hard_linked = [](const std::string& other) {
    return " has another name, " + other + " (a hard link), so it cannot be kept read-only here; make it a file of "
           "its own (copy it, then move the copy over it), or use full access.";
  };
  // ~/.gitconfig as given, including a client's git config that names a hooks folder.
  auto included_hooks = [&](std::string gitconfig) {
    return [this, gitconfig] {
      fs::create_directories(base / "home/clients/acme");
      write(base / "home/clients/acme/gitconfig", "[core]\n\thooksPath = .githooks\n");
      write(base / "home/.gitconfig", gitconfig);
      git_in(work, "init -q project");
    };
  };
  const std::string kIncludedHooks =
      "the hooks folder project/.githooks (core.hooksPath in a file your global git configuration includes) is not "
      "there yet, and a command could make it; create it as a folder, or use full access.";
  const std::string real = (base / "real/.git").string();
  const std::vector<Case> cases = {
      // Where it points is not told: it lies outside the folder.
      {"a repository's .git deeper inside is a link out of the folder",
       [&] {
         git_in(base, "init -q real");
         fs::create_directories(work / "project");
         fs::create_directory_symlink(real, work / "project/.git");
       },
       "the git directory project/.git is a link to a folder outside this one, which a command could replace; "
       "replace the link with a .git file that reads \"gitdir: \" and the path of the folder it points to, or use "
       "full access.",
       {},
       "the git directory project/.git is a link to a folder outside this one, so it cannot be kept read-only here; "
       "replace the link with a .git file that reads \"gitdir: \" and the path of the folder it points to, or use "
       "full access."},
      {"a repository's .git is a link to one in the folder",
       [&] {
         git_in(work, "init -q store");
         fs::create_directories(work / "project");
         fs::create_directory_symlink("../store/.git", work / "project/.git");
       },
       "the git directory project/.git is a link to ../store/.git, which a command could replace; replace the link "
       "with a .git file that reads \"gitdir: ../store/.git\", or use full access.",
       {},
       "the git directory project/.git is a link to ../store/.git, so it cannot be kept read-only here; replace the "
       "link with a .git file that reads \"gitdir: ../store/.git\", or use full access."},
      // Relative in the person's own git config: one for every repository, all named.
      {"core.hooksPath in ~/.gitconfig names a folder twelve repositories do not have",
       [&] {
         write(base / "home/.gitconfig", "[core]\n\thooksPath = .githooks\n");
         for (int i = 1; i <= 12; ++i) git_in(work, "init -q p" + std::string(i < 10 ? "0" : "") + std::to_string(i));
       },
       "the hooks folder p01/.githooks (core.hooksPath in your global git configuration) is not there yet, and a "
       "command could make "
       "it (so are 11 more places: p02/.githooks, p03/.githooks, p04/.githooks and 8 more); create each as a folder, "
       "or use full access.",
       "p12/.githooks/pre-commit"},
      // Git runs it from the working tree as it is named: "~" is a folder there, not the home.
      {"gpg.ssh.program in ~/.gitconfig names a program under ~ that git does not expand",
       [&] {
         write(base / "home/.gitconfig", "[gpg \"ssh\"]\n\tprogram = ~/.ssh/ssh-keygen-secretive\n");
         git_in(base, "init -q work");
       },
       "the program ./~/.ssh/ssh-keygen-secretive (gpg.ssh.program in your global git configuration), in a folder "
       "named ~ (git does "
       "not expand ~ there), is not there yet, and a command could make it; create it as a file, or use full access.",
       "~/.ssh/ssh-keygen-secretive"},
      // Outside the folder, where a command can reach another name of it.
      {"a program outside the folder with another name inside it",
       [&] {
         git_in(work, "init -q project");
         fs::create_directories(base / "home/bin");
         write(base / "home/bin/pass", "#!/bin/sh\n");
         fs::create_hard_link(base / "home/bin/pass", work / "pass-copy");
         write(base / "home/.gitconfig", "[core]\n\taskPass = " + (base / "home/bin/pass").string() + "\n");
       },
       "a program outside this folder (core.askPass in your global git configuration)" + hard_linked("pass-copy"), {},
       "a program outside this folder (core.askPass in your global git configuration)" + changed_hard_linked("pass-copy")},
      {"a .git file names its repository through a link in the folder",
       [&] {
         fs::create_directories(work / "store");
         git_in(work, "init -q --separate-git-dir=" + (work / "store/meta").string() + " project");
         fs::create_directory_symlink("store", work / "via");
         write(work / "project/.git", "gitdir: ../via/meta\n");
       },
       "the git directory via/meta (gitdir in project/.git) is reached through the link via, which a command could "
       "replace; replace via with the folder it points to, or use full access.",
       {},
       "the git directory via/meta (gitdir in project/.git) is reached through the link via, so it cannot be kept "
       "read-only here; replace via with the folder it points to, or use full access."},
      {"a .git file names a repository not there yet",
       [&] {
         fs::create_directories(work / "project");
         write(work / "project/.git", "gitdir: ../later\n");
       },
       "the git directory later (gitdir in project/.git) is not there yet, and a command could make it; make that "
       "repository there or remove project/.git, or use full access.",
       "later/config"},
      {"core.hooksPath names a folder not there yet",
       [&] {
         git_in(work, "init -q project");
         git_in(work / "project", "config core.hooksPath ../hooks");
       },
       "the hooks folder hooks (core.hooksPath in project/.git/config) is not there yet, and a command could make "
       "it; create it as a folder, or use full access.",
       "hooks/pre-commit"},
      // Relative in the person's own git config: the hooks folder of every repository.
      {"core.hooksPath in ~/.gitconfig names a folder a repository does not have",
       [&] {
         write(base / "home/.gitconfig", "[core]\n\thooksPath = .githooks\n");
         git_in(work, "init -q project");
       },
       "the hooks folder project/.githooks (core.hooksPath in your global git configuration) is not there yet, and a "
       "command could "
       "make it; create it as a folder, or use full access.",
       "project/.githooks/pre-commit"},
      // Named in a file the person's git config includes, outside the folder: the sentence says
      // what that file is, never where the person keeps it.
      {"core.hooksPath in a file ~/.gitconfig includes, outside the folder",
       included_hooks("[include]\n\tpath = ~/clients/acme/gitconfig\n"), kIncludedHooks, "project/.githooks/pre-commit"},
      {"core.hooksPath in a file ~/.gitconfig includes for this folder's repositories, outside the folder",
       included_hooks("[includeIf \"gitdir:~/clients/acme/\"]\n\tpath = clients/acme/gitconfig\n"), kIncludedHooks,
       "project/.githooks/pre-commit"},
      {"core.hooksPath names a link in the folder",
       [&] {
         git_in(work, "init -q project");
         fs::create_directories(work / "real-hooks");
         fs::create_directory_symlink("real-hooks", work / "hooks");
         git_in(work / "project", "config core.hooksPath ../hooks");
       },
       "the hooks folder hooks (core.hooksPath in project/.git/config) is a link, which a command could replace; "
       "replace the link with the folder it points to, or use full access.",
       {},
       "the hooks folder hooks (core.hooksPath in project/.git/config) is a link, so it cannot be kept read-only "
       "here; replace the link with the folder it points to, or use full access."},
      {"a hook is a link to a link in the folder",
       [&] {
         git_in(work, "init -q project");
         fs::create_directories(work / "scripts");
         write(work / "scripts/pre-commit", "#!/bin/sh\n");
         fs::create_directory_symlink("scripts", work / "via");
         fs::create_symlink("../../../via/pre-commit", work / "project/.git/hooks/pre-commit");
       },
       "the hook project/.git/hooks/pre-commit is reached through the link via, which a command could replace; "
       "replace via with the folder it points to, or use full access.",
       {},
       "the hook project/.git/hooks/pre-commit is reached through the link via, so it cannot be kept read-only "
       "here; replace via with the folder it points to, or use full access."},
      {"a hook with another name in the working tree",
       [&] {
         git_in(work, "init -q project");
         fs::create_directories(work / "project/scripts");
         write(work / "project/scripts/pre-commit", "#!/bin/sh\n");
         fs::create_hard_link(work / "project/scripts/pre-commit", work / "project/.git/hooks/pre-commit");
       },
       "the hook project/.git/hooks/pre-commit" + hard_linked("project/scripts/pre-commit"), {},
       "the hook project/.git/hooks/pre-commit" + changed_hard_linked("project/scripts/pre-commit")},
      {"an included git config file not there yet",
       [&] {
         git_in(work, "init -q project");
         git_in(work / "project", "config include.path ../../shared/extra.gitconfig");
       },
       "the git config file shared/extra.gitconfig (include.path in project/.git/config) is not there yet, and a "
       "command could make it; create it as a file, or use full access.",
       "shared/extra.gitconfig"},
      {"a conditionally included git config file reached through a link",
       [&] {
         git_in(work, "init -q project");
         fs::create_directories(work / "real-shared");
         write(work / "real-shared/extra.gitconfig", "[user]\n\tname = t\n");
         fs::create_directory_symlink("real-shared", work / "shared");
         write(base / "home/.gitconfig",
               "[includeIf \"gitdir:" + work.string() + "/\"]\n\tpath = " + (work / "shared/extra.gitconfig").string() + "\n");
       },
       "the git config file shared/extra.gitconfig (the path of an includeIf in your global git "
       "configuration) "
       "is reached through the link shared, which a command could replace; replace shared with the folder it points "
       "to, or use full access.",
       {},
       "the git config file shared/extra.gitconfig (the path of an includeIf in your global git "
       "configuration) "
       "is reached through the link shared, so it cannot be kept read-only here; replace shared with the folder it "
       "points to, or use full access."},
      {"an included git config file with another name",
       [&] {
         git_in(work, "init -q project");
         fs::create_directories(work / "shared");
         write(work / "extra.gitconfig", "[user]\n\tname = t\n");
         fs::create_hard_link(work / "extra.gitconfig", work / "shared/extra.gitconfig");
         git_in(work / "project", "config include.path ../../shared/extra.gitconfig");
       },
       "the git config file shared/extra.gitconfig (include.path in project/.git/config)" + hard_linked("extra.gitconfig"),
       {},
       "the git config file shared/extra.gitconfig (include.path in project/.git/config)" +
           changed_hard_linked("extra.gitconfig")},
      {"a program the git config names, not there yet",
       [&] {
         git_in(work, "init -q project");
         git_in(work / "project", "config core.fsmonitor .tools/fsmonitor");
       },
       "the program project/.tools/fsmonitor (core.fsmonitor in project/.git/config) is not there yet, and a "
       "command could make it; create it as a file, or use full access.",
       "project/.tools/fsmonitor"},
      // Run as it is named, blank and all.
      {"core.askPass naming a program not there yet",
       [&] {
         git_in(work, "init -q project");
         git_in(work / "project", "config core.askPass 'tools/my pass'");
       },
       "the program project/tools/my pass (core.askPass in project/.git/config) is not there yet, and a command "
       "could make it; create it as a file, or use full access.",
       "project/tools/my pass"},
      {"a program the person's git config names, with another name",
       [&] {
         git_in(work, "init -q project");
         fs::create_directories(work / "bin");
         write(work / "proxy", "#!/bin/sh\n");
         fs::create_hard_link(work / "proxy", work / "bin/my proxy");
         write(base / "home/.gitconfig", "[core]\n\tgitProxy = " + (work / "bin/my proxy").string() + " for example.com\n");
       },
       "the program bin/my proxy (core.gitProxy in your global git configuration)" + hard_linked("proxy"), {},
       "the program bin/my proxy (core.gitProxy in your global git configuration)" + changed_hard_linked("proxy")},
      {"init.templateDir names a folder not there yet",
       [&] {
         git_in(work, "init -q project");
         git_in(work / "project", "config init.templateDir ../templates");
       },
       "the template folder templates (init.templateDir in project/.git/config) is not there yet, and a command "
       "could make it; create it as a folder, or use full access.",
       "templates/hooks/post-checkout"},
      {"init.templateDir in ~/.gitconfig names a folder not there yet",
       [&] { write(base / "home/.gitconfig", "[init]\n\ttemplateDir = " + (work / "git-templates").string() + "\n"); },
       "the template folder git-templates (init.templateDir in your global git configuration) is not there yet, and "
       "a command could "
       "make it; create it as a folder, or use full access.",
       "git-templates/hooks/post-checkout"},
      {"the template folder is reached through a link in the folder",
       [&] {
         git_in(work, "init -q project");
         fs::create_directories(work / "real-templates/hooks");
         fs::create_directory_symlink("real-templates", work / "templates");
         git_in(work / "project", "config init.templateDir ../templates");
       },
       "the template folder templates (init.templateDir in project/.git/config) is a link, which a command could "
       "replace; replace the link with the folder it points to, or use full access.",
       {},
       "the template folder templates (init.templateDir in project/.git/config) is a link, so it cannot be kept "
       "read-only here; replace the link with the folder it points to, or use full access."},
      {"a hook in the template folder is a link to a link in the folder",
       [&] {
         git_in(work, "init -q project");
         fs::create_directories(work / "templates/hooks");
         fs::create_directories(work / "scripts");
         write(work / "scripts/post-checkout", "#!/bin/sh\n");
         fs::create_directory_symlink("scripts", work / "via");
         fs::create_symlink("../../via/post-checkout", work / "templates/hooks/post-checkout");
         git_in(work / "project", "config init.templateDir ../templates");
       },
       "the template file templates/hooks/post-checkout (init.templateDir in project/.git/config) is reached "
       "through the link via, which a command could replace; replace via with the folder it points to, or use full "
       "access.",
       {},
       "the template file templates/hooks/post-checkout (init.templateDir in project/.git/config) is reached "
       "through the link via, so it cannot be kept read-only here; replace via with the folder it points to, or use "
       "full access."},
      {"GIT_TEMPLATE_DIR names a folder not there yet",
       [&] { ::setenv("GIT_TEMPLATE_DIR", (work / "templates").c_str(), 1); },
       "the template folder templates (GIT_TEMPLATE_DIR) is not there yet, and a command could make it; create it as "
       "a folder, or use full access.",
       "templates/hooks/post-checkout"},
      {"a file in the template folder with another name",
       [&] {
         git_in(work, "init -q project");
         fs::create_directories(work / "templates/hooks");
         write(work / "post-checkout", "#!/bin/sh\n");
         fs::create_hard_link(work / "post-checkout", work / "templates/hooks/post-checkout");
         git_in(work / "project", "config init.templateDir ../templates");
       },
       "the template file templates/hooks/post-checkout (init.templateDir in project/.git/config)" +
           hard_linked("post-checkout"),
       {},
       "the template file templates/hooks/post-checkout (init.templateDir in project/.git/config)" +
           changed_hard_linked("post-checkout")},
  };
  // What a case sets goes with it.
  struct Unset {
    ~Unset() { ::unsetenv("GIT_TEMPLATE_DIR"); }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Unset unset;
    fs::remove_all(work);
    fs::remove_all(base / "real");
    fs::remove_all(base / "home");
    fs::create_directory(work);
    OwnHome home(base / "home");
    c.make();
    if (HasFatalFailure()) return;
    auto out = run(Mode::WorkspaceWrite, {{"command", "touch ran"}});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), lw::Refusal::make("denied", std::string(kCommands) + c.message));
    // Nothing of a place outside the folder is quoted.
    for (const std::string& outside : {base.string(), std::string("acme")}) {
      EXPECT_EQ(out.error().message.find(outside), std::string::npos) << outside;
    }
    EXPECT_FALSE(fs::exists(work / "ran"));
    auto wrote = async::block_on(lw::files("fs.write", work, {{"path", "new.txt"}, {"data", "eA=="}}, Mode::WorkspaceWrite));
    if (c.missing.empty()) {
      // The file tool changes nothing there either.
      ASSERT_FALSE(wrote);
      EXPECT_EQ(wrote.error(), lw::Refusal::make("denied", "Not allowed: " + c.change));
      EXPECT_FALSE(fs::exists(work / "new.txt"));
    } else {
      // It does not make what git would read, and changes the rest as it may.
      EXPECT_TRUE(wrote) << wrote.error().message;
      auto made = async::block_on(lw::files("fs.write", work, {{"path", c.missing}, {"data", "eA=="}}, Mode::WorkspaceWrite));
      ASSERT_FALSE(made);
      EXPECT_TRUE(refused_as_held(made, c.missing));
      EXPECT_FALSE(fs::exists(work / c.missing));
      fs::create_directories(work / "via-link");
      fs::create_symlink("../" + c.missing, work / "via-link/to");
      made = async::block_on(lw::files("fs.write", work, {{"path", "via-link/to"}, {"data", "eA=="}}, Mode::WorkspaceWrite));
      ASSERT_FALSE(made);
      EXPECT_FALSE(fs::exists(work / c.missing));
    }
    question.answer = true;
    EXPECT_TRUE(run(Mode::FullAccess, {{"command", "true"}}));
  }
}

// Done as the sentence says, commands run: the missing hooks folder made, the linked one replaced
// by what it points to, the hard-linked hook made a file of its own. What is there is then held.
TEST_F(Shell, WhatTheSentenceSaysLetsCommandsRun) {
  REQUIRE_SANDBOX();
  OwnHome home(base / "home");
  write(base / "home/.gitconfig", "[core]\n\thooksPath = .githooks\n");
  git_in(work, "init -q project");
  ASSERT_FALSE(run(Mode::WorkspaceWrite, {{"command", "true"}}));
  fs::create_directory(work / "project/.githooks");
  json held = ok(Mode::WorkspaceWrite, {{"command", "touch project/.githooks/pre-commit; echo hook=$?; touch ran"}});
  EXPECT_EQ(held["stdout"], "hook=1\n") << held["stderr"];
  EXPECT_FALSE(fs::exists(work / "project/.githooks/pre-commit"));

  fs::remove_all(work / "project/.githooks");
  fs::create_directories(work / "real-hooks");
  fs::create_directory_symlink("../real-hooks", work / "project/.githooks");
  ASSERT_FALSE(run(Mode::WorkspaceWrite, {{"command", "true"}}));
  fs::remove(work / "project/.githooks");
  fs::rename(work / "real-hooks", work / "project/.githooks");
  write(work / "pre-commit", "#!/bin/sh\n");
  fs::create_hard_link(work / "pre-commit", work / "project/.githooks/pre-commit");
  ASSERT_FALSE(run(Mode::WorkspaceWrite, {{"command", "true"}}));
  fs::copy_file(work / "project/.githooks/pre-commit", work / "copy");
  fs::rename(work / "copy", work / "project/.githooks/pre-commit");
  held = ok(Mode::WorkspaceWrite, {{"command", "echo x >> project/.githooks/pre-commit; echo hook=$?"}});
  EXPECT_EQ(held["stdout"], "hook=2\n") << held["stderr"];
  EXPECT_EQ(slurp(work / "project/.githooks/pre-commit"), "#!/bin/sh\n");
}

// A file that git config names by a path option is held as a program is: read-only inside while
// it is there; while it is not, nothing runs sandboxed and the file tool does not make it.
TEST_F(Shell, WhatAPathOptionNamesIsHeld) {
  REQUIRE_SANDBOX();
  ASSERT_EQ(lw::git_option("http.sslcainfo"), lw::GitOption::path);
  git_in(work, "init -q project");
  git_in(work / "project", "config http.sslCAInfo ../shared/ca.pem");
  auto out = run(Mode::WorkspaceWrite, {{"command", "touch ran"}});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), lw::Refusal::make("denied", std::string(kCommands) + "the file shared/ca.pem (http.sslCAInfo "
                                                         "in project/.git/config) is not there yet, and a command "
                                                         "could make it; create it, or use full access."));
  auto made = async::block_on(lw::files("fs.write", work, {{"path", "shared/ca.pem"}, {"data", "eA=="}}, Mode::WorkspaceWrite));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), lw::Refusal::make("denied", "Not allowed: this would make the file shared/ca.pem "
                                                      "(http.sslCAInfo in project/.git/config), which is not there "
                                                      "yet: git would read what an agent put there; make the change "
                                                      "yourself, or use full access."));

  fs::create_directories(work / "shared");
  write(work / "shared/ca.pem", "pem\n");
  json held = ok(Mode::WorkspaceWrite, {{"command", "echo x >> shared/ca.pem; echo ca=$?; touch shared/other"}});
  EXPECT_EQ(held["stdout"], "ca=2\n") << held["stderr"];
  EXPECT_EQ(slurp(work / "shared/ca.pem"), "pem\n");
  EXPECT_TRUE(fs::exists(work / "shared/other"));
  auto changed = async::block_on(lw::files("fs.write", work, {{"path", "shared/ca.pem"}, {"data", "eA=="}}, Mode::WorkspaceWrite));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), lw::Refusal::make("denied", "Not allowed: the file shared/ca.pem (http.sslCAInfo in "
                                                         "project/.git/config) is read-only here, since git reads "
                                                         "it; make the change yourself, or use full access."));

  // What turns the person's object checks off, and who receives their mail, is trust too.
  for (const std::string option : {"fsck.skipList", "fetch.fsck.skipList", "receive.fsck.skipList", "sendemail.aliasesFile"}) {
    SCOPED_TRACE(option);
    EXPECT_EQ(lw::git_option(platform::text::ascii_lower(option)), lw::GitOption::path);
    git_in(work / "project", "config " + option + " ../shared/listed");
    auto refused = run(Mode::WorkspaceWrite, {{"command", "touch ran"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, std::string(kCommands) + "the file shared/listed (" + option +
                                           " in project/.git/config) is not there yet, and a command could make it; "
                                           "create it, or use full access.");
    git_in(work / "project", "config --unset " + option);
  }
}

// Another name of a file git uses stops nothing where no command can reach it: outside the folder
// (a package's program, a git config a dotfiles manager hard-linked from a clone elsewhere), or
// inside what is held read-only.
TEST_F(Shell, AnotherNameNoCommandCanReachStopsNothing) {
  REQUIRE_SANDBOX();
  struct Case {
    std::string name;
    std::function<bool()> make;  // false where the case cannot be made here
  };
  const std::vector<Case> cases = {
      {"diff.zip.textconv names /usr/bin/unzip, whose other name is in /usr/bin",
       [&] {
         struct stat st {};
         if (::stat("/usr/bin/unzip", &st) != 0 || st.st_nlink < 2) return false;
         write(base / "home/.gitconfig", "[diff \"zip\"]\n\ttextconv = /usr/bin/unzip -c -a\n");
         return true;
       }},
      {"a program of the person's with another name outside the folder",
       [&] {
         fs::create_directories(base / "home/bin");
         write(base / "home/bin/pass", "#!/bin/sh\n");
         fs::create_hard_link(base / "home/bin/pass", base / "home/bin/pass-too");
         write(base / "home/.gitconfig", "[core]\n\taskPass = " + (base / "home/bin/pass").string() + "\n");
         return true;
       }},
      {"~/.gitconfig hard-linked from a clone outside the folder",
       [&] {
         fs::create_directories(base / "dotfiles");
         write(base / "dotfiles/gitconfig", "[user]\n\tname = t\n");
         fs::create_hard_link(base / "dotfiles/gitconfig", base / "home/.gitconfig");
         return true;
       }},
      {"a hook whose other name is in the same held hooks folder",
       [&] {
         git_in(work / "project", "config core.hooksPath .githooks");
         fs::create_directories(work / "project/.githooks");
         write(work / "project/.githooks/pre-commit", "#!/bin/sh\n");
         fs::create_hard_link(work / "project/.githooks/pre-commit", work / "project/.githooks/pre-push");
         return true;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(work);
    fs::remove_all(base / "home");
    fs::remove_all(base / "dotfiles");
    fs::create_directory(work);
    OwnHome home(base / "home");
    git_in(work, "init -q project");
    if (!c.make()) {
      std::cout << "skipped: " << c.name << " (not on this computer)\n";
      continue;
    }
    if (HasFatalFailure()) return;
    json ran = ok(Mode::WorkspaceWrite, {{"command", "touch ran && echo ran"}});
    EXPECT_EQ(ran["stdout"], "ran\n") << ran["stderr"];
    EXPECT_TRUE(async::block_on(lw::files("fs.write", work, {{"path", "new.txt"}, {"data", "eA=="}}, Mode::WorkspaceWrite)));
  }
}

// The default ignore and attributes files, which git reads where no git config names others, are
// held as named ones are: nothing while they are not there, read-only once they are.
TEST_F(Shell, TheDefaultIgnoreAndAttributesFilesAreHeldAsNamedOnesAre) {
  REQUIRE_SANDBOX();
  OwnHome home(work / "me");
  fs::create_directories(work / "me/.config/git");
  write(work / "me/.gitconfig", "[user]\n\tname = t\n");
  write(work / "me/.config/git/config", "");
  git_in(work, "init -q project");
  json ran = ok(Mode::WorkspaceWrite, {{"command", "touch ran && echo ran"}});
  EXPECT_EQ(ran["stdout"], "ran\n") << ran["stderr"];
  for (const std::string file : {"ignore", "attributes"}) {
    SCOPED_TRACE(file);
    const std::string place = "me/.config/git/" + file;
    EXPECT_TRUE(async::block_on(lw::files("fs.write", work, {{"path", place}, {"data", "eA=="}}, Mode::WorkspaceWrite)));
    json held = ok(Mode::WorkspaceWrite, {{"command", "echo y >> " + place + "; echo data=$?"}});
    EXPECT_EQ(held["stdout"], "data=2\n") << held["stderr"];
    auto changed = async::block_on(lw::files("fs.write", work, {{"path", place}, {"data", "eQ=="}}, Mode::WorkspaceWrite));
    ASSERT_FALSE(changed);
    const std::string option = file == "ignore" ? "core.excludesFile" : "core.attributesFile";
    EXPECT_EQ(changed.error().message, "Not allowed: the file " + place + " (git's default " + option +
                                           ") is read-only here, since git reads it; make the change yourself, or "
                                           "use full access.");
    EXPECT_EQ(slurp(work / place), "x");
  }
}

// Your own git config, linked by a dotfiles manager: the sentence says where the link points and
// offers a folder inside first, since replacing the link breaks how it is kept in step.
TEST_F(Shell, YourOwnGitConfigAsALinkIsNamedWithWhereItPoints) {
  REQUIRE_SANDBOX();
  OwnHome home(work / "me");
  fs::create_directories(work / "me/dotfiles");
  fs::create_directories(work / "me/.config/git");
  write(work / "me/.config/git/config", "");
  write(work / "me/dotfiles/gitconfig", "[user]\n\tname = t\n");
  fs::create_symlink("dotfiles/gitconfig", work / "me/.gitconfig");
  auto out = run(Mode::WorkspaceWrite, {{"command", "touch ran"}});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, std::string(kCommands) + "your own git config me/.gitconfig is a link to "
                                     "me/dotfiles/gitconfig, which a command could replace; grant a folder inside this "
                                     "one that does not hold it, replace the link with the file it points to, or use "
                                     "full access.");
  EXPECT_FALSE(fs::exists(work / "ran"));
  // Granted the folder inside, commands run.
  const fs::path inside = work / "project";
  fs::create_directories(inside);
  auto dir = platform::process::Fd(::open(inside.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_TRUE(lw::find_repositories(dir.get(), inside.string()));
}

// A file the person's git config includes that cannot be read whole stops commands; the sentence
// says what the file is, not where it lies outside the folder, and names one inside as it is.
TEST_F(Shell, AnIncludedFileThatCannotBeReadIsNamedByWhatItIs) {
  REQUIRE_SANDBOX();
  OwnHome home(base / "home");
  git_in(work, "init -q project");
  const std::string too_large(5 << 20, '#');
  struct Case {
    fs::path file;
    std::string include;  // as ~/.gitconfig names it
    std::string named;    // as the sentence names it
  };
  const std::vector<Case> cases = {
      {base / "home/clients/acme/gitconfig", "~/clients/acme/gitconfig", "a file your global git configuration includes"},
      {work / "shared/big.gitconfig", (work / "shared/big.gitconfig").string(), "shared/big.gitconfig"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    fs::create_directories(c.file.parent_path());
    write(c.file, too_large);
    write(base / "home/.gitconfig", "[include]\n\tpath = " + c.include + "\n");
    auto out = run(Mode::WorkspaceWrite, {{"command", "touch ran"}});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), lw::Refusal::make("io", "The repositories in the folder could not be read: " + c.named +
                                                       ": File too large (os error 27)"));
    EXPECT_EQ(out.error().message.find("acme"), std::string::npos);
    EXPECT_FALSE(fs::exists(work / "ran"));
    fs::remove(c.file);
  }
}

// A removal makes nothing: removing a folder that would hold a place git reads, not there yet,
// is allowed; making the place stays refused.
TEST_F(Shell, RemovingAFolderAroundAMissingPlaceIsAllowed) {
  REQUIRE_SANDBOX();
  git_in(work, "init -q project");
  git_in(work / "project", "config core.fsmonitor .tools/fsmonitor");
  fs::create_directories(work / "project/.tools");
  write(work / "project/.tools/notes.txt", "n\n");
  auto removed = async::block_on(lw::files("fs.remove", work, {{"path", "project/.tools"}}, Mode::WorkspaceWrite));
  EXPECT_TRUE(removed) << removed.error().message;
  EXPECT_FALSE(fs::exists(work / "project/.tools"));
  for (const char* op : {"fs.write", "fs.mkdir"}) {
    SCOPED_TRACE(op);
    auto made = async::block_on(lw::files(op, work, {{"path", "project/.tools/fsmonitor"}, {"data", "eA=="}}, Mode::WorkspaceWrite));
    EXPECT_TRUE(refused_as_held(made, "project/.tools/fsmonitor"));
    EXPECT_FALSE(fs::exists(work / "project/.tools/fsmonitor"));
  }
}

// A granted folder that is itself a git directory is named as this folder.
TEST_F(Shell, AGrantedBareRepositoryIsNamedAsThisFolder) {
  REQUIRE_SANDBOX();
  fs::remove_all(work);
  git_in(base, "init -q --bare work");
  auto wrote = async::block_on(lw::files("fs.write", work, {{"path", "hooks/post-update"}, {"data", "eA=="}}, Mode::WorkspaceWrite));
  ASSERT_FALSE(wrote);
  EXPECT_EQ(wrote.error().message, "Not allowed: hooks/post-update lies in this folder, a git directory, which is "
                                   "read-only here, since git reads it; make the change yourself, or use full access.");
  EXPECT_FALSE(fs::exists(work / "hooks/post-update"));
}

// A file that git only reads as data runs nothing a command could not write in a working tree
// anyway (its own .gitignore, .gitattributes, .mailmap): while it is not there, commands run and
// the file tool may make it; once it is there, it is held read-only like the rest.
TEST_F(Shell, AMissingFileGitReadsAsDataStopsNothing) {
  REQUIRE_SANDBOX();
  struct Case {
    std::string option;
    std::string value;  // as the config writes it; a relative one in ~/.gitconfig lies in every repository
    std::string place;  // where that is, beneath the folder
    bool global = true;
  };
  const std::string in = work.string() + "/shared/";
  const std::vector<Case> cases = {
      {"core.excludesFile", in + "ignore", "shared/ignore"},
      {"core.attributesFile", in + "attributes", "shared/attributes"},
      {"commit.template", in + "commit-template", "shared/commit-template"},
      {"blame.ignoreRevsFile", ".git-blame-ignore-revs", "project/.git-blame-ignore-revs"},
      {"mailmap.file", in + "mailmap", "shared/mailmap"},
      {"diff.orderFile", "../order", "order", false},
      {"format.signatureFile", in + "signature", "shared/signature"},
      {"svn.authorsFile", in + "authors", "shared/authors"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option + " = " + c.value);
    EXPECT_EQ(lw::git_option(platform::text::ascii_lower(c.option)), lw::GitOption::data);
    fs::remove_all(work);
    fs::remove_all(base / "home");
    fs::create_directory(work);
    OwnHome home(base / "home");
    git_in(work, "init -q project");
    const auto section = c.option.substr(0, c.option.rfind('.')), key = c.option.substr(c.option.rfind('.') + 1);
    if (c.global) {
      const auto dot = section.find('.');
      const std::string header = dot == std::string::npos
                                     ? "[" + section + "]"
                                     : "[" + section.substr(0, dot) + " \"" + section.substr(dot + 1) + "\"]";
      write(base / "home/.gitconfig", header + "\n\t" + key + " = " + c.value + "\n");
    } else {
      git_in(work / "project", "config " + c.option + " " + c.value);
    }
    json ran = ok(Mode::WorkspaceWrite, {{"command", "touch ran && echo ran"}});
    EXPECT_EQ(ran["stdout"], "ran\n") << ran["stderr"];
    EXPECT_TRUE(async::block_on(lw::files("fs.write", work, {{"path", c.place}, {"data", "eA=="}}, Mode::WorkspaceWrite)));
    EXPECT_EQ(slurp(work / c.place), "x");
    // There now, it is held.
    json held = ok(Mode::WorkspaceWrite, {{"command", "echo y >> '" + c.place + "'; echo data=$?"}});
    EXPECT_EQ(held["stdout"], "data=2\n") << held["stderr"];
    EXPECT_EQ(slurp(work / c.place), "x");
  }
}

// Reached through a link in the folder, or with another name there, a data file stops nothing
// either: whatever a command makes of it is data all the same. A hooks folder reached so still
// refuses (above).
TEST_F(Shell, ALinkedOrHardLinkedFileGitReadsAsDataStopsNothing) {
  REQUIRE_SANDBOX();
  OwnHome home(base / "home");
  git_in(work, "init -q project");
  fs::create_directories(work / "real");
  write(work / "real/ignore", "*.o\n");
  fs::create_directory_symlink("real", work / "via");
  write(work / "real/attributes", "* text\n");
  fs::create_hard_link(work / "real/attributes", work / "other-name");
  write(base / "home/.gitconfig", "[core]\n\texcludesFile = " + (work / "via/ignore").string() +
                                      "\n\tattributesFile = " + (work / "real/attributes").string() + "\n");
  json ran = ok(Mode::WorkspaceWrite, {{"command", "touch ran && echo ran"}});
  EXPECT_EQ(ran["stdout"], "ran\n") << ran["stderr"];
  EXPECT_TRUE(fs::exists(work / "ran"));
}

}  // namespace
