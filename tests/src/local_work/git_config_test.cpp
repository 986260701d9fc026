// Git config read as git reads it, and what git does with each of its options' values.

#include "src/local_work/git_config.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <stdlib.h>

#include <gtest/gtest.h>

#include "src/local_work/git_options.hpp"

namespace fs = std::filesystem;
namespace lw = orvane_desktop::local_work;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// What a command prints on its standard output.
std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// The values alone, in their order.
std::vector<std::string> values(const std::vector<lw::GitValue>& named) {
  std::vector<std::string> out;
  for (const auto& v : named) out.push_back(v.value);
  return out;
}

// The reader of git config against git's own, on the options that name files and programs.
TEST(GitConfigNames, ReadAsGitReadsThem) {
  char pattern[] = "/var/tmp/orvane-config.XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  const std::vector<std::string> texts = {
      "[core]\n\thooksPath = .githooks\n",
      "\xef\xbb\xbf[Core] HooksPath=\"a b\" ; comment\r\n",
      "[core]\n  hookspath = \"  spaced \\\"q\\\" \\\\ # kept\"  # dropped\n",
      "[core]\nhooksPath = one\\\ntwo\n[core \"sub\"]\nhooksPath = no\n[core.sub]\nhooksPath = no\n",
      "# [core]\n; hooksPath = no\n[include]\npath = one.inc\n[includeIf \"gitdir:~/w/\"]\n  path = two.inc\n"
      "[include \"x\"]\npath = no\n[IncludeIf \"onbranch:main\"] PATH = three.inc\n",
      "[core]\n\thooksPath = a\tb   c\n\tfsmonitor\n\thooksPath = last\n",
      "[core]\n\tfsmonitor = .tools/fsmonitor\n\tworktree = ../tree\n\teditor = \"vim -f\"\n[diff \"pdf\"]\n"
      "\ttextconv = tools/pdf2txt\n[Filter \"Lfs\"]\n\tclean = ./clean %f\n\tsmudge\n[alias]\n\tst = !./st.sh\n"
      "\tco = checkout\n[credential \"https://h\"]\n\thelper = ~/bin/helper\n[credential]\nhelper = store\n"
      "[gpg]\n\tprogram = /opt/gpg\n[gpg \"ssh\"]\n\tprogram = ssh-keygen\n[merge \"x\"]\n\tdriver = d %A\n"
      "[sequence]\n\teditor = e\n[diff]\n\texternal = x\n\tcommand = no\n[core \"sub\"]\n\tpager = no\n",
  };
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const fs::path file = dir / ("config" + std::to_string(i));
    write(file, texts[i]);
    auto git = [&](const std::string& args) {
      const std::string line = "git config -z --file '" + file.string() + "' " + args + " > '" + file.string() + ".out'";
      EXPECT_EQ(std::system(line.c_str()) & ~(1 << 8), 0) << line;  // 1: nothing found
      std::vector<std::string> values;
      const std::string text = slurp(file.string() + ".out");
      for (std::size_t at = 0; at < text.size();) {
        auto end = text.find('\0', at);
        std::string item = text.substr(at, end - at);
        if (auto newline = item.find('\n'); args.starts_with("--get-regexp") && newline != std::string::npos) {
          item = item.substr(newline + 1);  // "key\nvalue"
        }
        values.push_back(item);
        at = end + 1;
      }
      return values;
    };
    const lw::GitConfigNames got = lw::git_config_names(texts[i]);
    EXPECT_EQ(values(got.hooks), git("--get-all core.hookspath")) << texts[i];
    EXPECT_EQ(values(got.worktrees), git("--get-all core.worktree")) << texts[i];
    EXPECT_EQ(values(got.includes), git("--get-regexp '^include(if\\..*)?\\.path$'")) << texts[i];
    // Every option git lists, "name\nvalue", whose value git runs.
    std::vector<std::string> programs;
    for (const auto& item : git("--list")) {
      auto newline = item.find('\n');
      if (newline != std::string::npos && lw::git_option(item.substr(0, newline)) == lw::GitOption::program) {
        programs.push_back(item.substr(newline + 1));
      }
    }
    EXPECT_EQ(values(got.programs), programs) << texts[i];
  }
  const lw::GitConfigNames last = lw::git_config_names(texts.back());
  EXPECT_EQ(values(last.programs), (std::vector<std::string>{".tools/fsmonitor", "vim -f", "tools/pdf2txt", "./clean %f",
                                                             "!./st.sh", "checkout", "~/bin/helper", "store", "d %A",
                                                             "e", "x"}));
  // Each with its option, as git's documentation spells it.
  std::vector<std::string> options;
  for (const auto& v : last.programs) options.push_back(v.option);
  EXPECT_EQ(options, (std::vector<std::string>{"core.fsmonitor", "core.editor", "diff.pdf.textconv", "filter.Lfs.clean",
                                               "alias.st", "alias.co", "credential.https://h.helper",
                                               "credential.helper", "merge.x.driver", "sequence.editor",
                                               "diff.external"}));
  EXPECT_EQ(lw::git_config_names(texts[1]).hooks, (std::vector<lw::GitValue>{{"core.hooksPath", "a b"}}));
  EXPECT_EQ(last.program_files, (std::vector<lw::GitValue>{{"gpg.program", "/opt/gpg"}}));
  fs::remove_all(dir);
  // Git refuses a file with a line it cannot read: what follows it is never used.
  EXPECT_EQ(lw::git_config_names("[core]\nhooksPath = a\n!bad\nhooksPath = b\n"),
            (lw::GitConfigNames{{{"core.hooksPath", "a"}}, {}, {}, {}}));
  EXPECT_EQ(lw::git_config_names("[core]\nhooksPath = \"open\n[include]\npath = x\n"), lw::GitConfigNames{});
  EXPECT_EQ(lw::git_config_names("[core]\nhooksPath = \\q\n"), lw::GitConfigNames{});
}

// The paths that path options name, in the order they stand; a value that names none there is
// left out.
TEST(GitConfigNames, ThePathsThatOptionsName) {
  const lw::GitConfigNames got = lw::git_config_names(
      "[core]\n\texcludesFile = ~/.gitignore_global\n\tattributesFile = .gitattributes-extra\n"
      "[commit]\n\ttemplate = .github/commit-template\n"
      "[http \"https://example.com/\"]\n\tsslCAInfo = certs/ca.pem\n\tpinnedPubkey = sha256//AAAA\n\tproxy = p:8080\n"
      "[http]\n\tcookieFile = /tmp/cookies\n"
      "[trace2]\n\teventTarget = 1\n\tnormalTarget = af_unix:stream:/run/trace.sock\n\tperfTarget = /var/log/perf\n"
      "[user]\n\tsigningKey = ABCDEF12\n\tsigningKey = ~/.ssh/id.pub\n"
      "[gpg \"ssh\"]\n\tallowedSignersFile = .allowed\n"
      "[mailmap]\n\tfile =\n"
      "[help]\n\thtmlPath = https://git-scm.com/docs\n"
      "[remote \"origin\"]\n\turl = ../upstream\n"
      "[init]\n\ttemplateDir = tmpl\n"
      "[core]\n\taskPass = tools/my pass\n\tgitProxy = tools/my proxy for example.com\n"
      "[gpg \"ssh\"]\n\tdefaultKeyCommand = '.tools/my key' -x\n"
      "[svn]\n\tauthorsProg = tools/authors --all\n");
  EXPECT_EQ(values(got.paths), (std::vector<std::string>{"certs/ca.pem", "/tmp/cookies", "/run/trace.sock",
                                                         "/var/log/perf", "~/.ssh/id.pub", ".allowed"}));
  EXPECT_EQ(got.paths.front().option, "http.https://example.com/.sslCAInfo");
  // What git only reads as data.
  EXPECT_EQ(got.data, (std::vector<lw::GitValue>{{"core.excludesFile", "~/.gitignore_global"},
                                                 {"core.attributesFile", ".gitattributes-extra"},
                                                 {"commit.template", ".github/commit-template"}}));
  EXPECT_EQ(got.templates, (std::vector<lw::GitValue>{{"init.templateDir", "tmpl"}}));
  // Programs run as they are named; git-svn's also as a shell command.
  EXPECT_EQ(got.program_files, (std::vector<lw::GitValue>{{"core.askPass", "tools/my pass"},
                                                          {"core.gitProxy", "tools/my proxy"},
                                                          {"gpg.ssh.defaultKeyCommand", ".tools/my key"},
                                                          {"svn.authorsProg", "tools/authors --all"}}));
  EXPECT_EQ(got.programs, (std::vector<lw::GitValue>{{"svn.authorsProg", "tools/authors --all"}}));
}

// The program a command's first word names, read as the shell reads it; a name looked up on PATH
// or a word the shell expands names none.
TEST(GitConfigNames, TheProgramOfACommand) {
  using Program = std::optional<std::string>;
  const std::vector<std::pair<std::string, Program>> cases = {
      {".tools/fsmonitor", ".tools/fsmonitor"},
      {"  ./clean %f", "./clean"},
      {"!./st.sh --all", "./st.sh"},
      {"'my tools/x' a", "my tools/x"},
      {"\"a\\\"b/c\" d", "a\"b/c"},
      {"dir\\ x/y;z", "dir x/y"},
      {"tools/x|less", "tools/x"},
      {"~/bin/helper get", "~/bin/helper"},
      // Quoted, "~" is a name the shell leaves alone.
      {"'~/bin/helper' get", "./~/bin/helper"},
      {"\"~\"/x", "./~/x"},
      {"/opt/gpg", "/opt/gpg"},
      {"less -R", std::nullopt},
      {"true", std::nullopt},
      {"!f() { ./x; }; f", std::nullopt},
      {"$HOME/bin/x", std::nullopt},
      {"\"$TOOLS/x\"", std::nullopt},
      {"", std::nullopt},
      // Assignments before the program set its environment.
      {"LESS=R ./pager", "./pager"},
      {"!GIT_DIR=\"a b\" _x1='c d' ./st.sh", "./st.sh"},
      {"A=1\tB=dir\\ x C= tools/run -v", "tools/run"},
      {"A=*.c ./x", "./x"},
      {"LESS=R less", std::nullopt},
      {"LESS=R", std::nullopt},
      {"A=1; ./x", std::nullopt},
      {"A=$(./y) ./x", std::nullopt},
      {"A=\"`./y`\" ./x", std::nullopt},
      // Not assignments: the word is the program, looked up on PATH.
      {"'A=1' ./x", std::nullopt},
      {"A\\=1 ./x", std::nullopt},
      {"1A=x ./x", std::nullopt},
      {"A-B=x ./x", std::nullopt},
      {"=x ./x", std::nullopt},
      {"./a=b", "./a=b"},
  };
  for (const auto& [command, program] : cases) EXPECT_EQ(lw::program_path(command), program) << command;
}

// Names as the reader gives them: section and key lower case, a subsection as written.
TEST(GitOptions, WhatGitDoesWithEachValue) {
  using enum lw::GitOption;
  const std::vector<std::pair<std::string, lw::GitOption>> cases = {
      {"core.editor", program},
      {"core.fsmonitor", program},
      {"core.sshcommand", program},
      {"core.alternaterefscommand", program},
      {"sequence.editor", program},
      {"diff.external", program},
      {"diff.pdf.textconv", program},
      {"diff.My Driver.textconv", program},
      {"filter.Lfs.process", program},
      {"merge.x.driver", program},
      {"credential.helper", program},
      {"credential.https://h.helper", program},
      {"alias.st", program},
      {"pager.log", program},
      {"difftool.Meld.cmd", program},
      {"merge.tool", program},
      {"remote.origin.uploadpack", program},
      {"remote.origin.vcs", program},
      {"submodule.lib/x.update", program},
      {"uploadpack.packobjectshook", program},
      {"guitool.Lint it.cmd", program},
      {"sendemail.tocmd", program},
      {"tar.tar.xz.command", program},  // a subsection with a dot
      {"trailer.sign.command", program},
      {"core.hookspath", path},
      {"core.worktree", path},
      {"include.path", path},
      {"includeif.gitdir:~/work.d/.path", path},
      {"init.templatedir", path},
      {"http.https://example.com/.sslcainfo", path},
      {"http.cookiefile", path},
      {"trace2.eventtarget", path},
      {"gitcvs.ext.dbname", path},
      {"gpg.ssh.allowedsignersfile", path},
      {"user.signingkey", path},
      {"http.sslcert", path},
      {"fsmonitor.socketdir", path},
      // Trust: the objects the person's checks skip, who receives their mail.
      {"fsck.skiplist", path},
      {"fetch.fsck.skiplist", path},
      {"receive.fsck.skiplist", path},
      {"sendemail.aliasesfile", path},
      {"sendemail.work.aliasesfile", path},
      // Read only as data.
      {"core.excludesfile", data},
      {"core.attributesfile", data},
      {"commit.template", data},
      {"mailmap.file", data},
      {"blame.ignorerevsfile", data},
      {"diff.orderfile", data},
      {"format.signaturefile", data},
      {"svn.authorsfile", data},
      // Programs that git runs as they are named, not through a shell.
      {"gpg.program", program_file},
      {"gpg.ssh.program", program_file},
      {"gpg.x509.program", program_file},
      {"mergetool.kdiff3.path", program_file},
      {"browser.firefox.path", program_file},
      {"sendemail.work.smtpserver", program_file},
      {"core.askpass", program_file},
      {"core.gitproxy", program_file},
      {"gpg.ssh.defaultkeycommand", program_file},
      {"instaweb.httpd", program_file},
      {"svn.authorsprog", program},
      {"user.name", neither},
      {"core.bare", neither},
      {"core.sub.editor", neither},
      {"core.sub.fsmonitor", neither},
      {"diff.textconv", neither},
      {"diff.x.external", neither},
      {"alias.x.st", neither},
      {"filter.clean", neither},
      {"remote.origin.url", neither},
      {"url.git@h:.insteadof", neither},
      {"http.https://example.com/.proxy", neither},
      {"fetch.fsck.baddate", neither},
      {"mergetool.meld.hasoutput", neither},
      {"mergetool.x.trustexitcode", neither},
      {"web.browser", neither},
      {"format.outputdirectory", neither},
      {"color.decorate.head", neither},
      {"nosuch.option", neither},
      {"core", neither},
      {"", neither},
  };
  for (const auto& [name, kind] : cases) EXPECT_EQ(lw::git_option(name), kind) << name;
}

TEST(GitOptions, ThePathAValueNames) {
  using Path = std::optional<std::string>;
  const std::vector<std::tuple<std::string, std::string, Path>> cases = {
      {"core.excludesfile", "~/.ignore", "~/.ignore"},
      {"blame.ignorerevsfile", "", std::nullopt},  // resets the list
      {"trace2.eventtarget", "/var/log/git", "/var/log/git"},
      {"trace2.normaltarget", "af_unix:/run/t.sock", "/run/t.sock"},
      {"trace2.perftarget", "af_unix:dgram:/run/t.sock", "/run/t.sock"},
      {"trace2.eventtarget", "true", std::nullopt},
      {"trace2.eventtarget", "3", std::nullopt},
      {"trace2.eventtarget", "log/git", std::nullopt},  // ignored by git: not absolute
      {"http.https://h/.pinnedpubkey", "sha256//YWJj", std::nullopt},
      {"http.pinnedpubkey", "keys/h.pem", "keys/h.pem"},
      {"user.signingkey", "3AA5C34371567BD2", std::nullopt},
      {"user.signingkey", "key::ssh-ed25519 AAAA", std::nullopt},
      {"user.signingkey", "ssh-ed25519 AAAA", std::nullopt},
      {"user.signingkey", "keys/id.pub", "keys/id.pub"},
      {"help.htmlpath", "https://git-scm.com/docs", std::nullopt},
      {"help.htmlpath", "/usr/share/doc/git/html", "/usr/share/doc/git/html"},
      {"gitcvs.dbname", "%Ggitcvs.%m.sqlite", std::nullopt},
      {"gitcvs.pserver.dbname", "cvs.sqlite", "cvs.sqlite"},
      {"gpg.program", "tools/my gpg", "tools/my gpg"},  // one name, blank and all
      {"gpg.ssh.program", "bin/$signer", "bin/$signer"},
      {"gpg.program", "~/bin/gpg", "./~/bin/gpg"},  // no "~" expanded: a folder "~" where git runs
      {"gpg.program", "gpg2", std::nullopt},  // found on PATH
      {"core.askpass", "tools/my pass", "tools/my pass"},
      {"core.askpass", "/usr/lib/ssh/askpass", "/usr/lib/ssh/askpass"},
      {"core.askpass", "ksshaskpass", std::nullopt},
      {"core.gitproxy", "tools/my proxy for example.com", "tools/my proxy"},
      {"core.gitproxy", "tools/proxy for a for b", "tools/proxy"},
      {"core.gitproxy", "tools/my proxy", "tools/my proxy"},
      {"core.gitproxy", "none for example.com", std::nullopt},
      {"gpg.ssh.defaultkeycommand", "'tools/my key' -x", "tools/my key"},
      {"gpg.ssh.defaultkeycommand", "$KEYS/key a;b", "$KEYS/key"},  // no shell: the "$" is part of the name
      {"gpg.ssh.defaultkeycommand", "tools/k\\ x \"y z\"", "tools/k x"},
      {"gpg.ssh.defaultkeycommand", "tools/key 'open", std::nullopt},  // refused by git
      {"gpg.ssh.defaultkeycommand", " tools/key", std::nullopt},  // an empty first word
      {"instaweb.httpd", "tools/my\\ httpd -f", "tools/my\\"},
      {"instaweb.httpd", "  /usr/sbin/apache2 -f", "/usr/sbin/apache2"},
      {"instaweb.httpd", "$HOME/httpd", "$HOME/httpd"},
      {"instaweb.httpd", "lighttpd -f", std::nullopt},
      {"svn.authorsprog", "authors", "authors"},  // made absolute where git-svn runs, not found on PATH
      {"svn.authorsprog", "tools/a b", "tools/a b"},
      {"sendemail.smtpserver", "smtp.example.com", std::nullopt},
      {"sendemail.smtpserver", "/usr/sbin/sendmail", "/usr/sbin/sendmail"},
      {"core.editor", "./edit", std::nullopt},  // no path option
      {"user.name", "a/b", std::nullopt},
  };
  for (const auto& [name, value, path] : cases) EXPECT_EQ(lw::path_value(name, value), path) << name << " = " << value;
}

// Names as git's documentation spells them, for the sentences that name an option.
TEST(GitOptions, NamesAsGitSpellsThem) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"core.hookspath", "core.hooksPath"},
      {"init.templatedir", "init.templateDir"},
      {"includeif.gitdir:~/Work/.path", "includeIf.gitdir:~/Work/.path"},
      {"diff.My Driver.textconv", "diff.My Driver.textconv"},
      {"http.https://example.com/.sslcainfo", "http.https://example.com/.sslCAInfo"},
      {"tar.tar.xz.command", "tar.tar.xz.command"},
      {"alias.st", "alias.st"},
      {"pager.log", "pager.log"},
      {"gpg.ssh.defaultkeycommand", "gpg.ssh.defaultKeyCommand"},
      {"nosuch.option", "nosuch.option"},
  };
  for (const auto& [name, spelled] : cases) EXPECT_EQ(lw::git_option_spelled(name), spelled) << name;
}

// Every option the installed git knows is in the table, so that a newer git's options are judged
// rather than taken for ones that name nothing.
TEST(GitOptions, TheTableHoldsEveryOptionGitLists) {
  std::string version = output_of("git --version 2>&1");
  while (version.ends_with('\n')) version.pop_back();
  const std::string listed = output_of("git help --config 2>/dev/null");
  std::size_t names = 0;
  for (std::size_t at = 0; at < listed.size();) {
    auto end = listed.find('\n', at);
    if (end == std::string::npos) end = listed.size();
    const std::string line = listed.substr(at, end - at);
    at = end + 1;
    // The list ends with a blank line and a hint ("'git help config' for more information").
    if (line.empty() || line.starts_with('\'')) continue;
    ++names;
    EXPECT_TRUE(lw::git_option_listed(line)) << line << " (" << version << "): not in the table of git's options";
  }
  EXPECT_GT(names, 800u) << version;
  EXPECT_TRUE(lw::git_option_listed("Diff.<driver>.TextConv"));
  EXPECT_FALSE(lw::git_option_listed("diff.<driver>.nosuch"));
  EXPECT_FALSE(lw::git_option_listed("pager.log"));  // matched by "pager.<cmd>", listed as that
}

}  // namespace
