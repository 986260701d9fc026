#include "platform/process.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/async.hpp"
#include "platform/files.hpp"
#include "support/line_child.hpp"

using namespace std::chrono_literals;
namespace async = platform::async;
namespace proc = platform::process;
using async::Task;

namespace {

// The state letter of a process ('R', 'S', 'Z', …), or nothing when it is gone.
std::optional<char> state_of(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return std::nullopt;
  return line[close + 2];
}

bool alive(int pid) {
  auto s = state_of(pid);
  return s && *s != 'Z' && *s != 'X';
}

// Seconds for the sleeps of one case, `case_number` and this test process in them: no other
// test's sleep sleeps as long.
std::string own_tag(int case_number) { return std::to_string(case_number) + std::to_string(100000 + ::getpid()); }

// The live `sleep SECONDS` processes (zombies aside).
std::vector<int> sleeping(const std::string& seconds) {
  std::vector<int> out;
  const std::string wanted = "sleep" + std::string(1, '\0') + seconds + std::string(1, '\0');
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end while it is read: its line then reads as nothing.
    if (platform::files::read(e.path() / "cmdline").value_or("") == wanted && alive(std::stoi(name))) out.push_back(std::stoi(name));
  }
  return out;
}

template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 5000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

proc::Command sh(std::string script) {
  proc::Command c;
  c.program = "/bin/sh";
  c.args = {"-c", std::move(script)};
  return c;
}

Task<std::string> read_all(proc::Pipe& pipe) {
  auto head = co_await proc::read_head(pipe, 1 << 20);
  co_return head.bytes;
}

TEST(Process, PipesEnvironmentAndWorkingFolderReachTheChild) {
  setenv("ORVANE_TEST_DROPPED", "x", 1);
  auto cmd = sh("printf '%s|%s|%s|' \"$FOO\" \"${ORVANE_TEST_DROPPED-unset}\" \"$(pwd)\"; cat");
  cmd.set_env("FOO", "bar").remove_env("ORVANE_TEST_DROPPED");
  cmd.cwd = "/tmp";
  cmd.in = cmd.out = proc::Stdio::pipe;
  auto child = proc::Child::start(std::move(cmd), proc::Group::none);
  ASSERT_TRUE(child) << child.error();
  auto in = child->take_stdin();
  auto out = child->take_stdout();
  ASSERT_TRUE(in && out);
  EXPECT_FALSE(child->take_stdin());  // present once
  EXPECT_FALSE(child->take_stderr());  // never piped
  auto text = async::block_on([](proc::Pipe& in, proc::Pipe& out) -> Task<std::string> {
    auto wrote = co_await in.write_all("typed");
    EXPECT_TRUE(wrote);
    in.close();
    co_return co_await read_all(out);
  }(*in, *out));
  EXPECT_EQ(text, "bar|unset|/tmp|typed");
  auto status = async::block_on(child->wait());
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
}

TEST(Process, ExitCodeAndSignal) {
  struct Case {
    const char* script;
    std::optional<int> code;
    int signal;
  };
  // A signal that would dump a core (ABRT) comes back as itself too.
  for (auto c : {Case{"exit 3", 3, 0}, Case{"kill -9 $$", std::nullopt, 9}, Case{"true", 0, 0},
                 Case{"exit 255", 255, 0}, Case{"kill -ABRT $$", std::nullopt, SIGABRT},
                 Case{"kill -TERM $$", std::nullopt, SIGTERM}}) {
    for (auto group : {proc::Group::none, proc::Group::own}) {
      auto child = proc::Child::start(sh(c.script), group);
      ASSERT_TRUE(child);
      auto status = async::block_on(child->wait());
      ASSERT_TRUE(status) << status.error();
      EXPECT_EQ(status->code, c.code) << c.script;
      EXPECT_EQ(status->signal, c.signal) << c.script;
      EXPECT_EQ(status->code_or_minus_one(), c.code ? *c.code : -1);
      EXPECT_EQ(child->try_wait().value_or(std::nullopt).has_value(), true) << c.script;
    }
  }
}

TEST(Process, TryWaitSaysNothingWhileTheCommandRunsAndTheStatusOnceItEnded) {
  for (auto group : {proc::Group::none, proc::Group::own}) {
    auto cmd = sh("read line; exit 5");
    cmd.in = proc::Stdio::pipe;
    auto child = proc::Child::start(std::move(cmd), group);
    ASSERT_TRUE(child) << child.error();
    auto running = child->try_wait();
    ASSERT_TRUE(running) << running.error();
    EXPECT_FALSE(running->has_value());
    child->take_stdin()->close();
    EXPECT_TRUE(eventually([&] { return child->try_wait().value_or(std::nullopt).has_value(); }));
    EXPECT_EQ(child->try_wait().value()->code, std::optional<int>(5));
  }
}

TEST(Process, MissingProgramGivesTheSystemsText) {
  for (const char* program : {"/nonexistent/program", "no-such-program-anywhere"}) {
    proc::Command cmd;
    cmd.program = program;
    auto child = proc::Child::start(std::move(cmd), proc::Group::own);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error(), "No such file or directory (os error 2)");
  }
}

TEST(Process, BareNameIsFoundInTheChildsPath) {
  auto dir = std::filesystem::temp_directory_path() / ("orvane-path-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream script(dir / "orvane-hello");
    script << "#!/bin/sh\necho hello from path\n";
  }
  std::filesystem::permissions(dir / "orvane-hello", std::filesystem::perms::owner_all);
  proc::Command cmd;
  cmd.program = "orvane-hello";
  cmd.set_env("PATH", dir.string());
  cmd.out = proc::Stdio::pipe;
  auto child = proc::Child::start(std::move(cmd), proc::Group::none);
  ASSERT_TRUE(child) << child.error();
  auto out = child->take_stdout();
  EXPECT_EQ(async::block_on(read_all(*out)), "hello from path\n");
  std::filesystem::remove_all(dir);
}

TEST(Process, OnlyAbsolutePathEntriesAreSearched) {
  struct Case {
    const char* value;
    std::vector<std::string> folders;
  } cases[] = {
      {"/a:/b", {"/a", "/b"}},
      {"", {}},
      {":", {}},
      {"/a::/b:", {"/a", "/b"}},
      {".:bin:./x:/c", {"/c"}},
      {"/a:/a", {"/a", "/a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(proc::search_path(c.value), c.folders) << c.value;

  // A program of that name in the working folder is not what an empty or relative entry finds.
  auto dir = std::filesystem::temp_directory_path() / ("orvane-cwd-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "bin");
  for (const auto& at : {dir / "orvane-here", dir / "bin" / "orvane-here"}) {
    std::ofstream(at) << "#!/bin/sh\necho ran\n";
    std::filesystem::permissions(at, std::filesystem::perms::owner_all);
  }
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  for (const char* path : {"", ":", "/nowhere:", ".", "bin", "./bin:/nowhere"}) {
    proc::Command cmd;
    cmd.program = "orvane-here";
    cmd.set_env("PATH", path);
    cmd.cwd = dir.string();
    auto child = proc::Child::start(std::move(cmd), proc::Group::none);
    EXPECT_FALSE(child) << "PATH=" << path;
  }
  std::filesystem::current_path(before);
  std::filesystem::remove_all(dir);
}

TEST(Process, InheritedDescriptorPassesUnderItsNumberOnly) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  proc::Fd read_end(p[0]);
  proc::Command cmd = sh("");
  auto number = cmd.inherit(proc::Fd(p[1]));
  ASSERT_TRUE(number) << number.error();
  EXPECT_GE(*number, 3);
  // The child writes through the inherited number and lists the open descriptors of its shell.
  // Through /proc rather than ">&N": the POSIX shell here takes one digit there, and the number
  // is 10 or more whenever this test itself was started with descriptors open.
  const std::string through = "/proc/self/fd/" + std::to_string(*number);
  cmd.args[1] = "echo through >>" + through + "; ls /proc/$$/fd >>" + through;
  auto child = proc::Child::start(std::move(cmd), proc::Group::none);
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(async::block_on(child->wait()));
  std::string got(4096, '\0');
  auto n = read(read_end.get(), got.data(), got.size());
  ASSERT_GT(n, 0);
  got.resize(static_cast<std::size_t>(n));
  EXPECT_TRUE(got.starts_with("through\n")) << got;
  // The inherited number is open in the child; our own end of the pipe (close-on-exec) is not.
  std::istringstream fds(got.substr(8));
  std::set<int> open;
  for (int fd; fds >> fd;) open.insert(fd);
  EXPECT_TRUE(open.contains(*number)) << got;
  EXPECT_FALSE(open.contains(read_end.get())) << got;
}

// The descriptors open in the child's shell, by their numbers.
std::set<int> open_in_child(proc::Command cmd, proc::Group group) {
  cmd.args = {"-c", "ls /proc/$$/fd"};
  cmd.out = proc::Stdio::pipe;
  auto child = proc::Child::start(std::move(cmd), group);
  EXPECT_TRUE(child) << child.error();
  if (!child) return {};
  auto out = child->take_stdout();
  std::istringstream listed(async::block_on(read_all(*out)));
  EXPECT_TRUE(async::block_on(child->wait()));
  std::set<int> open;
  for (int fd; listed >> fd;) open.insert(fd);
  return open;
}

TEST(Process, OnlyTheStandardStreamsAndInheritedDescriptorsReachTheChild) {
  // Left open across exec, as a careless library or whatever started this program may leave them:
  // a file, a directory (a way out of any folder the child is kept in) and a pipe.
  proc::Fd file(::open("/dev/null", O_RDONLY));
  proc::Fd dir(::open("/", O_RDONLY | O_DIRECTORY));
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  proc::Fd read_end(p[0]), write_end(p[1]);
  ASSERT_TRUE(file && dir);
  for (int fd : {file.get(), dir.get(), read_end.get()}) ASSERT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);

  for (auto group : {proc::Group::none, proc::Group::own}) {
    EXPECT_EQ(open_in_child(sh(""), group), (std::set<int>{0, 1, 2}));

    proc::Command cmd = sh("");
    proc::Fd handed(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto first = cmd.inherit(std::move(handed));
    auto second = cmd.inherit(proc::Fd(::fcntl(write_end.get(), F_DUPFD_CLOEXEC, 0)));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(open_in_child(std::move(cmd), group), (std::set<int>{0, 1, 2, *first, *second}));
  }
}

TEST(Process, DescriptorsPlacedAtFixedNumbersArriveThereCrosswiseToo) {
  // Each source sits at the other's target number: placing one must not overwrite the other.
  constexpr int kFirst = 40, kSecond = 41;
  for (int n : {kFirst, kSecond}) ASSERT_EQ(::fcntl(n, F_GETFD), -1) << n << " is in use here";
  int a[2], b[2];
  ASSERT_EQ(pipe2(a, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(b, O_CLOEXEC), 0);
  proc::Fd a_read(a[0]), b_read(b[0]);
  ASSERT_EQ(::dup3(a[1], kSecond, O_CLOEXEC), kSecond);
  ASSERT_EQ(::dup3(b[1], kFirst, O_CLOEXEC), kFirst);
  ::close(a[1]);
  ::close(b[1]);
  proc::Command cmd = sh("echo a >>/proc/self/fd/40; echo b >>/proc/self/fd/41");
  ASSERT_TRUE(cmd.inherit_as(proc::Fd(kSecond), kFirst));  // pipe a at 40
  ASSERT_TRUE(cmd.inherit_as(proc::Fd(kFirst), kSecond));  // pipe b at 41
  auto child = proc::Child::start(std::move(cmd), proc::Group::none);
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(async::block_on(child->wait()));
  { auto dropped = std::move(*child); }  // the command's copies are gone with it
  auto all = [](int fd) {
    std::string got(64, '\0');
    auto n = ::read(fd, got.data(), got.size());
    got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return got;
  };
  EXPECT_EQ(all(a_read.get()), "a\n");
  EXPECT_EQ(all(b_read.get()), "b\n");

  proc::Command listed = sh("");
  int c[2];
  ASSERT_EQ(pipe2(c, O_CLOEXEC), 0);
  proc::Fd c_read(c[0]);
  ASSERT_TRUE(listed.inherit_as(proc::Fd(c[1]), 3));
  EXPECT_EQ(open_in_child(std::move(listed), proc::Group::own), (std::set<int>{0, 1, 2, 3}));
  EXPECT_FALSE(proc::Command().inherit_as(proc::Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC)), 2));
}

TEST(Process, WaitingDoesNotReapUntilTheChildIsDropped) {
  auto child = proc::Child::start(sh("exit 0"), proc::Group::own);
  ASSERT_TRUE(child);
  int pid = child->pid();
  ASSERT_TRUE(async::block_on(child->wait()));
  // Still a zombie: its id (and its group's id) cannot be handed to another process yet.
  EXPECT_EQ(state_of(pid), std::optional<char>('Z'));
  EXPECT_TRUE(child->kill());  // the group may still be signalled safely
  { auto dropped = std::move(*child); }
  EXPECT_TRUE(eventually([&] { return !state_of(pid).has_value(); }));
}

// A caller that waited for the command and dropped the child may take it as gone from then on.
TEST(Process, ACommandThatEndedIsGoneOnceItsChildIsDropped) {
  for (auto group : {proc::Group::none, proc::Group::own}) {
    for (bool killed : {false, true}) {
      auto cmd = sh(killed ? "exec sleep 100" : "exit 0");
      cmd.out = cmd.err = proc::Stdio::null;
      auto child = proc::Child::start(std::move(cmd), group);
      ASSERT_TRUE(child);
      int pid = child->pid();
      if (killed) {
        EXPECT_TRUE(child->kill());
      }
      ASSERT_TRUE(async::block_on(child->wait()));
      { auto dropped = std::move(*child); }
      EXPECT_EQ(state_of(pid), std::nullopt) << (killed ? "killed" : "exited");
    }
  }
}

// What kill() signals is signalled when it returns, also while the program that guards the
// command is not scheduled (here: stopped): callers go on as if the group had its SIGKILL.
TEST(Process, KillSignalsAtOnceWhateverTheGuardDoes) {
  for (auto group : {proc::Group::none, proc::Group::own}) {
    // A session's background, one in a group of its own among it.
    const std::string tag = own_tag(43);
    auto cmd = sh(group == proc::Group::own ? "sleep " + tag + ".1 & timeout 100 sleep " + tag + ".2 & exec sleep 100"
                                            : "exec sleep 100");
    cmd.out = cmd.err = proc::Stdio::null;
    auto child = proc::Child::start(std::move(cmd), group);
    ASSERT_TRUE(child);
    const int pid = child->pid();
    if (group == proc::Group::own) {
      ASSERT_TRUE(eventually([&] { return !sleeping(tag + ".1").empty() && !sleeping(tag + ".2").empty(); }));
    }
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    int guard = 0;
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("PPid:")) guard = std::stoi(line.substr(5));
    ASSERT_GT(guard, 1);
    ASSERT_EQ(::kill(guard, SIGSTOP), 0);
    EXPECT_TRUE(child->kill());
    EXPECT_TRUE(eventually([&] { return !alive(pid); })) << "the command is still running";
    if (group == proc::Group::own) {
      EXPECT_TRUE(eventually([&] { return sleeping(tag + ".1").empty(); })) << "the command's group is still running";
      EXPECT_TRUE(eventually([&] { return sleeping(tag + ".2").empty(); })) << "a group of its own is still running";
    }
    ::kill(guard, SIGCONT);
  }
}

TEST(Process, AChildOfItsOwnLeadsASessionAndAGroup) {
  auto cmd = sh("sleep 100 & sleep 100");
  cmd.out = cmd.err = proc::Stdio::null;
  auto child = proc::Child::start(std::move(cmd), proc::Group::own);
  ASSERT_TRUE(child);
  int pid = child->pid();
  EXPECT_EQ(::getpgid(pid), pid);
  EXPECT_EQ(::getsid(pid), pid);
  { auto dropped = std::move(*child); }
  EXPECT_TRUE(eventually([&] { return ::kill(-pid, 0) < 0; })) << "the group is gone, background included";
}

TEST(Process, DroppingARunningPlainChildKillsIt) {
  // The child alone is killed, so it must be the sleep itself (exec) rather than its parent.
  auto cmd = sh("exec sleep 100");
  cmd.out = cmd.err = proc::Stdio::null;
  auto child = proc::Child::start(std::move(cmd), proc::Group::none);
  ASSERT_TRUE(child);
  int pid = child->pid();
  ASSERT_TRUE(alive(pid));
  { auto dropped = std::move(*child); }
  EXPECT_TRUE(eventually([&] { return !state_of(pid).has_value(); }));
}

TEST(Process, DroppingAChildWhoseWaitWasCancelledStillReapsIt) {
  // Waiting leaves the process descriptor non-blocking; the reaping after the drop must not
  // give up on that and leave a zombie.
  auto cmd = sh("exec sleep 100");
  cmd.out = cmd.err = proc::Stdio::null;
  auto child = proc::Child::start(std::move(cmd), proc::Group::own);
  ASSERT_TRUE(child);
  int pid = child->pid();
  auto waited = async::block_on(async::with_timeout(50ms, child->wait()));
  EXPECT_FALSE(waited);
  { auto dropped = std::move(*child); }
  EXPECT_TRUE(eventually([&] { return !state_of(pid).has_value(); })) << "state " << state_of(pid).value_or('?');
}

TEST(Process, ProbeAnswersOutputAndStatus) {
  auto out = async::block_on(proc::probe(sh("echo out; echo err >&2; exit 4")));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, std::optional<std::string>("out\n"));
  EXPECT_EQ(out->err, std::optional<std::string>("err\n"));
  EXPECT_EQ(out->status.code, std::optional<int>(4));

  proc::Command missing;
  missing.program = "/nonexistent/program";
  EXPECT_FALSE(async::block_on(proc::probe(std::move(missing))));
}

TEST(Process, ProbePastItsLimitKillsTheChildAndGivesNothing) {
  // The child prints its pid first so that the test can look for it afterwards.
  auto pid_file = std::filesystem::temp_directory_path() / ("orvane-probe-" + std::to_string(getpid()));
  auto start = std::chrono::steady_clock::now();
  auto out = async::block_on(proc::probe(sh("echo $$ > " + pid_file.string() + "; exec sleep 100"), 1s));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(out);
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 3s);
  std::ifstream f(pid_file);
  int pid = 0;
  f >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(eventually([&] { return !alive(pid); }));
  std::filesystem::remove(pid_file);
}

// ---- nothing outlives the program that started it ----

// A folder of the test's own, gone afterwards.
struct Scratch {
  std::filesystem::path dir;
  Scratch() {
    char pattern[] = "/tmp/orvane-process.XXXXXX";
    dir = ::mkdtemp(pattern);
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// The process ids the command wrote into `file`, once there are `count` of them.
std::vector<int> pids_in(const std::filesystem::path& file, std::size_t count) {
  std::vector<int> pids;
  eventually([&] {
    pids.clear();
    std::ifstream in(file);
    for (int pid; in >> pid;) pids.push_back(pid);
    return pids.size() >= count;
  });
  return pids;
}

// The program that plays the application, with the command it starts.
std::unique_ptr<test_support::LineChild> holder(std::vector<std::string> args) {
  return std::make_unique<test_support::LineChild>(ORVANE_PROCESS_HOLDER, std::move(args));
}

TEST(Process, WhatTheCommandRunsEndsWithTheProgramThatStartedItWhenThatIsKilled) {
  struct Case {
    const char* group;
    std::string script;  // writes the ids: those that must end first, a session of its own last
    std::size_t ending;
  };
  Scratch scratch;
  const std::string pids = (scratch.dir / "pids").string();
  for (const Case& c :
       {Case{"own", "sleep 300 & echo $! >>" + pids + "; echo $$ >>" + pids + "; setsid sleep 301 & echo $! >>" + pids + "; wait", 2},
        Case{"none", "echo $$ >>" + pids + "; exec sleep 300", 1}}) {
    std::filesystem::remove(pids);
    auto app = holder({c.group, "--", "/bin/sh", "-c", c.script});
    ASSERT_EQ(app->line().rfind("started ", 0), 0u) << c.group;
    const bool with_session = c.ending == 2;
    auto ids = pids_in(pids, c.ending + (with_session ? 1 : 0));
    ASSERT_EQ(ids.size(), c.ending + (with_session ? 1 : 0)) << c.group;
    const int own_session = with_session ? ids.back() : 0;
    if (with_session) {
      ASSERT_TRUE(eventually([&] { return ::getsid(own_session) == own_session; }));
    }
    for (std::size_t i = 0; i < c.ending; ++i) ASSERT_TRUE(alive(ids[i])) << c.group;

    app.reset();  // SIGKILL, as an out-of-memory kill or a crash ends it
    for (std::size_t i = 0; i < c.ending; ++i)
      EXPECT_TRUE(eventually([&] { return !alive(ids[i]); })) << c.group << " " << i << " is still running";
    if (with_session) {
      EXPECT_TRUE(alive(own_session)) << "a session of its own is the command's to end";
      ::kill(own_session, SIGKILL);
    }
  }
}

// ---- a command's whole session ----

// A command that starts processes in groups of their own, as `timeout`, a shell's job control and
// a program calling setpgid() make them without meaning to leave, and one that leaves its session
// (setsid). Each sleep's number ends in its own digit; the one in a session of its own writes
// nowhere the command's output goes.
std::string grouping_script(const std::string& tag) {
  return "timeout 900 sleep " + tag + ".1 & bash -c 'set -m; sleep " + tag +
         ".2 & wait' & python3 -c 'import os; os.setpgid(0, 0); os.execvp(\"sleep\", [\"sleep\", \"" + tag +
         ".3\"])' & setsid sleep " + tag + ".4 >/dev/null 2>&1 & wait";
}

// Waits until the command's four sleeps run, each in a group other than the command's, the last
// in a session of its own; their ids.
std::vector<int> grouped_sleeps(const std::string& tag, int command) {
  std::vector<int> pids;
  for (int i = 1; i <= 4; ++i) {
    const std::string seconds = tag + "." + std::to_string(i);
    std::vector<int> found;
    EXPECT_TRUE(eventually([&] { return !(found = sleeping(seconds)).empty(); }, 10000ms)) << seconds;
    if (found.empty()) return {};
    EXPECT_NE(::getpgid(found[0]), command) << seconds << " runs in a group of its own";
    if (i == 4) {
      EXPECT_TRUE(eventually([&] { return ::getsid(found[0]) == found[0]; })) << seconds;
    } else {
      EXPECT_EQ(::getsid(found[0]), command) << seconds << " stays in the command's session";
    }
    pids.push_back(found[0]);
  }
  return pids;
}

int parent_of(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("PPid:")) return std::stoi(line.substr(5));
  return 0;
}

// However the program that started the command ends, or the command's guard alone: what the
// command started in groups of its own ends too; only a session of its own is left.
TEST(Process, WhatACommandStartsInGroupsOfItsOwnEndsWithIt) {
  enum class Ending { killed, quit, guard_killed };
  const std::pair<Ending, const char*> endings[] = {
      {Ending::killed, "the program is killed"}, {Ending::quit, "the program quits"}, {Ending::guard_killed, "the guard is killed"}};
  int n = 0;
  for (const auto& [ending, what] : endings) {
    SCOPED_TRACE(what);
    const std::string tag = own_tag(41 + n++);
    auto app = holder({"own", "--", "/bin/sh", "-c", grouping_script(tag)});
    std::istringstream started(app->line());
    std::string word;
    int command = 0;
    ASSERT_TRUE(started >> word >> command && word == "started");
    auto sleeps = grouped_sleeps(tag, command);
    ASSERT_EQ(sleeps.size(), 4u);
    switch (ending) {
      case Ending::killed:
        app.reset();  // SIGKILL
        break;
      case Ending::quit:
        ASSERT_EQ(::kill(app->pid(), SIGUSR1), 0);
        EXPECT_EQ(app->wait(30), 0);
        break;
      case Ending::guard_killed:
        ASSERT_EQ(::kill(parent_of(command), SIGKILL), 0);
        break;
    }
    for (int i = 0; i < 3; ++i)
      EXPECT_TRUE(eventually([&] { return !alive(sleeps[i]); })) << tag << "." << i + 1 << " is still running";
    EXPECT_TRUE(alive(sleeps[3])) << "a session of its own is the command's to end";
    ::kill(sleeps[3], SIGKILL);
    if (app && ending == Ending::guard_killed) {
      EXPECT_LT(app->wait(0), 0) << "the program runs on";
    }
  }
}

// A command whose guard is killed: the whole session ends at once, so the output's end comes and
// the command's end is told, as for a command that ended by itself.
TEST(Process, ACommandWhoseGuardIsKilledEndsWholeAndIsAnswered) {
  const std::string tag = own_tag(42);
  auto cmd = sh(grouping_script(tag));
  cmd.out = proc::Stdio::pipe;
  auto child = proc::Child::start(std::move(cmd), proc::Group::own);
  ASSERT_TRUE(child) << child.error();
  auto sleeps = grouped_sleeps(tag, child->pid());
  ASSERT_EQ(sleeps.size(), 4u);
  auto out = child->take_stdout();
  ASSERT_EQ(::kill(parent_of(child->pid()), SIGKILL), 0);
  auto read = async::block_on(async::with_timeout(30s, read_all(*out)));
  EXPECT_TRUE(read) << "the output never ends";
  auto ended = async::block_on(async::with_timeout(30s, child->wait()));
  EXPECT_TRUE(ended) << "the end is never told";
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(alive(sleeps[i])) << tag << "." << i + 1 << " is still running";
  EXPECT_TRUE(alive(sleeps[3]));
  ::kill(sleeps[3], SIGKILL);
}

// The soft limit of open files this process had before raising its own is the commands'.
TEST(Process, CommandsGetTheSoftLimitOfOpenFilesBackFromARaisedOne) {
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max <= 1024) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  struct rlimit low = before;
  low.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  proc::raise_open_file_limit();
  struct rlimit raised {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0);
  EXPECT_EQ(raised.rlim_cur, before.rlim_max);
  for (auto group : {proc::Group::none, proc::Group::own}) {
    auto cmd = sh("ulimit -Sn; ulimit -Hn");
    cmd.out = proc::Stdio::pipe;
    auto child = proc::Child::start(std::move(cmd), group);
    ASSERT_TRUE(child) << child.error();
    auto out = child->take_stdout();
    EXPECT_EQ(async::block_on(read_all(*out)), "1024\n" + std::to_string(before.rlim_max) + "\n");
    EXPECT_TRUE(async::block_on(child->wait()));
  }
}

TEST(Process, ACommandStartedOnAThreadThatEndedRunsUntilTheProgramEnds) {
  Scratch scratch;
  const std::string pids = (scratch.dir / "pids").string();
  for (const char* group : {"own", "none"}) {
    std::filesystem::remove(pids);
    auto app = holder({group, "thread", "--", "/bin/sh", "-c", "echo $$ >>" + pids + "; exec sleep 300"});
    std::istringstream started(app->line());
    std::string word;
    int child = 0, self = 0;
    long thread = 0;
    ASSERT_TRUE(started >> word >> child >> self >> thread && word == "started") << group;
    auto ids = pids_in(pids, 1);
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(ids[0], child);
    // The starting thread is gone for good, its own end and all.
    ASSERT_TRUE(eventually([&] {
      return !std::filesystem::exists("/proc/" + std::to_string(self) + "/task/" + std::to_string(thread));
    }));
    EXPECT_TRUE(alive(ids[0])) << group;
    app.reset();
    EXPECT_TRUE(eventually([&] { return !alive(ids[0]); })) << group;
  }
}

}  // namespace
