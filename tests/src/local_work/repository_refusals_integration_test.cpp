// What stops sandboxed commands and the file tool in a folder where git reads a place that cannot
// be held read only, and the sentence that names it; what git only reads as data stops nothing.

#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/text.hpp"
#include "sandbox_world.hpp"
#include "src/local_work/git_options.hpp"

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
  EXPECT_EQ(out.error(), lw::Refusal::make("denied", std::string(kCommands) + "the git directory .git is a link to " +
                                                         real + ", which a command could replace; replace the link "
                                                         "with a .git file that reads \"gitdir: " + real +
                                                         "\", or use full access."));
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
  const std::string hard_linked =
      " has another name (a hard link), through which a command could change it; make it a file of its own (copy "
      "it, then move the copy over it), or use full access.";
  const std::string changed_hard_linked =
      " has another name (a hard link), so it cannot be kept read-only here; make it a file of its own (copy it, then "
      "move the copy over it), or use full access.";
  const std::string real = (base / "real/.git").string();
  const std::vector<Case> cases = {
      {"a repository's .git deeper inside is a link",
       [&] {
         git_in(base, "init -q real");
         fs::create_directories(work / "project");
         fs::create_directory_symlink(real, work / "project/.git");
       },
       "the git directory project/.git is a link to " + real + ", which a command could replace; replace the link "
       "with a .git file that reads \"gitdir: " + real + "\", or use full access.",
       {},
       "the git directory project/.git is a link to " + real + ", so it cannot be kept read-only here; replace the "
       "link with a .git file that reads \"gitdir: " + real + "\", or use full access."},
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
       "the hooks folder project/.githooks (core.hooksPath in ~/.gitconfig) is not there yet, and a command could "
       "make it; create it as a folder, or use full access.",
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
       "the hook project/.git/hooks/pre-commit" + hard_linked, {},
       "the hook project/.git/hooks/pre-commit" + changed_hard_linked},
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
       "the git config file shared/extra.gitconfig (includeIf.gitdir:" + work.string() + "/.path in ~/.gitconfig) "
       "is reached through the link shared, which a command could replace; replace shared with the folder it points "
       "to, or use full access.",
       {},
       "the git config file shared/extra.gitconfig (includeIf.gitdir:" + work.string() + "/.path in ~/.gitconfig) "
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
       "the git config file shared/extra.gitconfig (include.path in project/.git/config)" + hard_linked, {},
       "the git config file shared/extra.gitconfig (include.path in project/.git/config)" + changed_hard_linked},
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
       "the program bin/my proxy (core.gitProxy in ~/.gitconfig)" + hard_linked, {},
       "the program bin/my proxy (core.gitProxy in ~/.gitconfig)" + changed_hard_linked},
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
       "the template folder git-templates (init.templateDir in ~/.gitconfig) is not there yet, and a command could "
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
       "the template file templates/hooks/post-checkout (init.templateDir in project/.git/config)" + hard_linked, {},
       "the template file templates/hooks/post-checkout (init.templateDir in project/.git/config)" +
           changed_hard_linked},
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
      {"fsck.skipList", in + "skip", "shared/skip"},
      {"fetch.fsck.skipList", "../skip-fetch", "skip-fetch", false},
      {"receive.fsck.skipList", in + "skip-receive", "shared/skip-receive"},
      {"sendemail.aliasesFile", in + "aliases", "shared/aliases"},
      {"svn.authorsFile", in + "authors", "shared/authors"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option + " = " + c.value);
    std::string lower = c.option;
    for (char& ch : lower) ch = platform::text::ascii_lower(ch);
    EXPECT_EQ(lw::git_option(lower), lw::GitOption::data);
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
