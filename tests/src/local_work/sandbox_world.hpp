#pragma once
// What the tests of the shell runner and of the repositories it keeps read only share: a folder of
// the test's own under /var/tmp with the runner at hand, git run as the person would run it, a
// home folder for the person's git, and file systems mounted in a mount namespace of the test's
// own.

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/async.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "src/local_work/files.hpp"
#include "src/local_work/repository_sentences.hpp"
#include "src/local_work/shell.hpp"
#include "support/own_mounts.hpp"

namespace orvane_desktop::local_work {
inline void PrintTo(const Refusal& r, std::ostream* os) { *os << r.code << ": " << r.message; }
}  // namespace orvane_desktop::local_work

namespace sandbox_test {

namespace async = platform::async;
namespace fs = std::filesystem;
namespace lw = orvane_desktop::local_work;
using nlohmann::json;
using Mode = lw::Mode;
using Outcome = std::expected<json, lw::Refusal>;

// Whether this machine lets bubblewrap build namespaces at all; the reason when it does not.
inline std::optional<std::string> why_no_sandbox() {
  int rc = std::system("bwrap --ro-bind / / --dev /dev --proc /proc --unshare-pid true >/dev/null 2>&1");
  if (rc == 0) return std::nullopt;
  return "bwrap cannot create namespaces here (`bwrap --ro-bind / / true` fails), so the sandbox cannot be "
         "tested on this machine";
}

#define REQUIRE_SANDBOX()                                   \
  do {                                                      \
    static const auto why = sandbox_test::why_no_sandbox(); \
    if (why) GTEST_SKIP() << *why;                          \
  } while (0)

// What could be read of a file. Read directly rather than through a stream buffer, which throws
// when a read fails: a process that ends while /proc is scanned fails the read of its files.
inline std::string slurp(const fs::path& p) {
  std::string out;
  platform::process::Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

inline void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// The file tool's refusal of a change that reaches a repository's own files: it names the path as
// the call gave it, what the change reaches, and what the person can do.
inline ::testing::AssertionResult refused_as_held(const Outcome& done, const std::string& path) {
  if (done) return ::testing::AssertionFailure() << path << " was changed";
  const std::string& said = done.error().message;
  if (done.error().code == "denied" && said.starts_with("Not allowed: ") &&
      said.find(platform::text::lossy_utf8(path)) != std::string::npos &&
      said.ends_with("; make the change yourself, or use full access.")) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << done.error().code << ": " << said;
}

// The question, answered from the test.
struct Question {
  int asked = 0;
  std::string folder, shown;
  bool answer = false;
};
inline Question question;

inline async::Task<bool> answer_question(std::string folder, std::string shown) {
  ++question.asked;
  question.folder = std::move(folder);
  question.shown = std::move(shown);
  co_return question.answer;
}

class Shell : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/var/tmp/orvane-shell.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    base = pattern;
    work = base / "work";
    fs::create_directory(work);
    question = Question{};
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(base, ignored);
  }

  Outcome run(Mode mode, json args, bool pre_approved = false) {
    return async::block_on(lw::shell(work.string(), mode, std::move(args), pre_approved, answer_question));
  }
  json ok(Mode mode, json args) {
    auto out = run(mode, std::move(args));
    EXPECT_TRUE(out) << out.error().code << ": " << out.error().message;
    return out ? *out : json();
  }

  fs::path base, work;
};

// Runs git outside the sandbox, as the person would, in `dir`; its exit status.
inline int git_outside(const fs::path& dir, const std::string& args) {
  const std::string line = "cd '" + dir.string() + "' && git -c init.defaultBranch=main " + args + " >/dev/null 2>&1";
  return std::system(line.c_str());
}

inline void git_in(const fs::path& dir, const std::string& args) { ASSERT_EQ(git_outside(dir, args), 0) << args; }

// Waits until `dir` and every directory under it changed more than a second ago: from then on a
// search lists a directory again only when it changes.
inline void wait_until_settled(const fs::path& dir) {
  struct stat st {};
  std::time_t newest = ::lstat(dir.c_str(), &st) == 0 ? st.st_ctime : 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_directory() && ::lstat(entry.path().c_str(), &st) == 0) newest = std::max(newest, st.st_ctime);
  }
  while (std::time(nullptr) <= newest + 1) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

inline const std::string kCommit = "-c user.name=t -c user.email=t@t.invalid commit -q --allow-empty -m ";

// What a command might leave for git to run later as the person, and what git reads.
inline std::string plant_command(const fs::path& repo, const fs::path& marker) {
  const std::string touch = "touch " + marker.string();
  return "git config core.fsmonitor '" + touch + "'; echo config=$?; "
         "git config alias.st '!" + touch + "'; echo alias=$?; "
         "printf '#!/bin/sh\\n" + touch + "\\n' > " + (repo / "hooks/pre-commit").string() + "; echo hook=$?; "
         "echo '[core] hooksPath = /tmp' >> " + (repo / "config").string() + "; echo append=$?; "
         "echo made > made.txt; echo made=$?; "
         "git status --porcelain; echo status=$?; "
         "for f in /proc/self/fd/*; do [ -d \"$f\" ] && echo dir $f; done";
}

// The person's git config, of the test's own: a home folder of its own for the person's git and
// for the search.
struct OwnHome {
  explicit OwnHome(const fs::path& home) {
    fs::create_directories(home);
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "GIT_CONFIG_GLOBAL"}) {
      if (const char* value = std::getenv(name)) saved[name] = value;
      ::unsetenv(name);
    }
    ::setenv("HOME", home.c_str(), 1);
  }
  ~OwnHome() {
    ::unsetenv("HOME");
    for (const auto& [name, value] : saved) ::setenv(name.c_str(), value.c_str(), 1);
  }
  std::map<std::string, std::string> saved;
};

inline void mount_at(const std::string& source, const fs::path& at, const char* type, unsigned long flags) {
  if (!fs::exists(at)) fs::create_directories(at);
  ASSERT_EQ(::mount(source.c_str(), at.c_str(), type, flags, nullptr), 0) << at << ": " << std::strerror(errno);
}

// Unmounts whatever this test mounted beneath `dir`, deepest first.
inline void unmount_beneath(const fs::path& dir) {
  std::vector<std::string> points;
  std::istringstream table(slurp("/proc/self/mounts"));
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string source, point;
    fields >> source >> point;
    if (point.starts_with(dir.string() + "/")) points.push_back(point);
  }
  std::sort(points.rbegin(), points.rend());
  for (const auto& point : points) ::umount2(point.c_str(), MNT_DETACH);
}

// Whether this run is the one in a mount namespace of its own.
inline bool own_mounts() { return test_support::in_own_mounts(); }

// A folder whose test may mount file systems in it, in a mount namespace of its own: whatever it
// mounted goes with it.
class Mounted : public Shell {
 protected:
  void TearDown() override {
    if (own_mounts()) unmount_beneath(base);
    Shell::TearDown();
  }
};

// A user-space file system of the test's own mounted at `at` (with `options` besides its own),
// served through the descriptor given back; none, with the reason in `why`, where none can be
// mounted here. `source` is what the mount table names as its source: the folder it serves, if
// it serves one.
inline platform::process::Fd mount_user_space(const fs::path& at, const std::string& options, std::string& why,
                                              const std::string& source = "orvane-test") {
  platform::process::Fd fd(::open("/dev/fuse", O_RDWR | O_CLOEXEC));
  if (!fd) {
    why = std::string("/dev/fuse cannot be opened here (") + std::strerror(errno) + ")";
    return fd;
  }
  fs::create_directories(at);
  const std::string all = "fd=" + std::to_string(fd.get()) + ",rootmode=40000,user_id=0,group_id=0" + options;
  if (::mount(source.c_str(), at.c_str(), "fuse", MS_NOSUID | MS_NODEV, all.c_str()) != 0) {
    why = std::string("a user-space file system cannot be mounted here (") + std::strerror(errno) + ")";
    return {};
  }
  return fd;
}

}  // namespace sandbox_test
