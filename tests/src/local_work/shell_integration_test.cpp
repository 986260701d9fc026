// The shell runner with the real bubblewrap: what a command can see and change, how it ends.

#include "src/local_work/shell.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <poll.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/async.hpp"
#include "sandbox_world.hpp"
#include "src/local_work/local_fs.hpp"
#include "src/local_work/files.hpp"
#include "src/local_work/repositories.hpp"

using namespace std::chrono_literals;
using namespace sandbox_test;

namespace {

struct Seen {
  int session = 0;
  int tty = 0;
};
// Live processes (not zombies) whose command line holds `marker`.
int live_with(const std::string& marker, std::vector<Seen>* seen = nullptr) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = slurp(entry.path() / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(marker) == std::string::npos) continue;
    std::string stat = slurp(entry.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
    ++count;
    if (seen) {
      std::istringstream fields(stat.substr(close + 2));
      std::string state;
      int ppid = 0, pgrp = 0;
      Seen one;
      fields >> state >> ppid >> pgrp >> one.session >> one.tty;
      seen->push_back(one);
    }
  }
  return count;
}

template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 3000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

TEST_F(Shell, ReadOnlyRefusesEveryCommandBeforeLookingAtIt) {
  for (json args : {json::object(), json{{"command", "touch made"}}, json{{"command", 7}}}) {
    auto out = run(Mode::ReadOnly, args);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), lw::Refusal::make("read_only", "Commands do not run in a read-only folder."));
  }
  EXPECT_FALSE(fs::exists(work / "made"));
}

TEST_F(Shell, ACommandMustBeNamed) {
  for (Mode mode : {Mode::WorkspaceWrite, Mode::FullAccess}) {
    for (json args : {json::object(), json{{"command", 7}}, json{{"command", json::object()}},
                      json{{"command", nullptr}}}) {
      auto out = run(mode, args);
      ASSERT_FALSE(out) << args;
      EXPECT_EQ(out.error(), lw::Refusal::make("denied", "No command was named.")) << args;
    }
  }
  EXPECT_EQ(question.asked, 0);
}

TEST(CommandLine, WordsAreQuotedAndJoined) {
  EXPECT_EQ(lw::command_line(json{{"command", json::array({"printf", "two words", 5, "it's"})}}),
            "printf 'two words' 'it'\\''s'");
  EXPECT_EQ(lw::command_line(json{{"command", "a  |b"}}), "a  |b");
  EXPECT_EQ(lw::command_line(json{{"command", json::array({1, true})}}), "");
  EXPECT_EQ(lw::timeout_seconds(json{{"timeout", "5"}}), 600);
  EXPECT_EQ(lw::timeout_seconds(json{{"timeout", 0.2}}), 0.2);
  EXPECT_EQ(lw::timeout_seconds(json{{"timeout", 3}}), 3);
  EXPECT_EQ(lw::variables(json{{"env", {{"B", "2"}, {"A", "1"}, {"N", 5}}}}),
            (lw::Variables{{"A", "1"}, {"B", "2"}}));
  EXPECT_EQ(lw::variables(json{{"env", "A=1"}}), lw::Variables{});
}

TEST_F(Shell, FullAccessAsksFirstUnlessPreApproved) {
  json args = {{"command", "touch made"}, {"env", {{"LD_PRELOAD", "/x y.so"}}}};
  question.answer = false;
  auto out = run(Mode::FullAccess, args);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), lw::Refusal::make("denied", "You did not allow that command."));
  EXPECT_EQ(question.asked, 1);
  EXPECT_EQ(question.folder, work.string());
  // The person sees the variables too: they change what the command does.
  EXPECT_EQ(question.shown, "LD_PRELOAD='/x y.so' touch made");
  EXPECT_FALSE(fs::exists(work / "made"));

  question.answer = true;
  json ran = ok(Mode::FullAccess, {{"command", "touch made; pwd"}});
  EXPECT_EQ(ran["stdout"], work.string() + "\n");
  EXPECT_EQ(question.asked, 2);
  EXPECT_TRUE(fs::exists(work / "made"));

  auto pre = run(Mode::FullAccess, {{"command", "echo $ORVANE_SHELL_TEST_A"}, {"env", {{"ORVANE_SHELL_TEST_A", "x"}}}},
                 true);
  ASSERT_TRUE(pre);
  EXPECT_EQ((*pre)["stdout"], "x\n");
  EXPECT_EQ(question.asked, 2);
}

TEST_F(Shell, TheSandboxSeesTheFolderAndReadOnlySystemPathsOnly) {
  REQUIRE_SANDBOX();
  ::setenv("ORVANE_SHELL_TEST_SECRET", "kept outside", 1);
  const std::string scratch = "orvane-shell-scratch-" + std::to_string(::getpid());
  json out = ok(Mode::WorkspaceWrite,
                {{"command", "echo made > inside.txt; pwd; echo \"$HOME|$TMPDIR|$PATH\"; env | cut -d= -f1 | sort | "
                             "tr '\\n' ' '; echo; ls /; touch /tmp/" + scratch + " && echo tmp-writable"},
                 {"env", {{"EXTRA", "1"}, {"SKIPPED", 2}}}});
  ::unsetenv("ORVANE_SHELL_TEST_SECRET");
  EXPECT_EQ(out["exit_code"], 0) << out["stderr"];
  EXPECT_EQ(slurp(work / "inside.txt"), "made\n");
  std::istringstream lines(out["stdout"].get<std::string>());
  std::string pwd, vars, names, rest;
  std::getline(lines, pwd);
  std::getline(lines, vars);
  std::getline(lines, names);
  EXPECT_EQ(pwd, work.string());
  EXPECT_EQ(vars, work.string() + "|/tmp|/usr/bin:/bin:/usr/sbin:/sbin:/usr/local/bin");
  EXPECT_EQ(names, "EXTRA HOME PATH PWD TMPDIR ");  // nothing of this program's environment
  std::set<std::string> top;
  while (std::getline(lines, rest)) top.insert(rest);
  EXPECT_TRUE(top.count("tmp-writable"));
  for (const char* name : {"root", "home", "run", "srv", "opt", "mnt", "boot"}) EXPECT_FALSE(top.count(name)) << name;
  EXPECT_FALSE(fs::exists("/tmp/" + scratch));  // its /tmp is its own
}

TEST_F(Shell, WritesOutsideTheFolderDoNotReachTheComputer) {
  REQUIRE_SANDBOX();
  write(base / "outside.txt", "untouched");
  fs::create_symlink(base / "outside.txt", work / "link");
  fs::create_directory(base / "other");
  struct Case {
    std::string command;
    bool fails;  // fails inside as well (read-only or absent), not only invisible outside
  };
  const std::string outside = (base / "outside.txt").string();
  for (const Case& c : {Case{"echo changed > " + outside, false}, Case{"echo changed > ../outside.txt", false},
                        Case{"echo changed > link", false}, Case{"echo x > " + (base / "other/new").string(), false},
                        Case{"echo x > /usr/orvane-shell-test", true}, Case{"touch /etc/hosts", true},
                        Case{"touch /usr/bin/orvane-shell-test", true}}) {
    json out = ok(Mode::WorkspaceWrite, {{"command", c.command}});
    if (c.fails) {
      EXPECT_NE(out["exit_code"], 0) << c.command;
    }
  }
  EXPECT_EQ(slurp(base / "outside.txt"), "untouched");
  EXPECT_FALSE(fs::exists(base / "other/new"));
  EXPECT_FALSE(fs::exists("/usr/orvane-shell-test"));
  EXPECT_FALSE(fs::exists("/usr/bin/orvane-shell-test"));
}

TEST_F(Shell, TheSandboxHoldsNoPowersAndNoWayBack) {
  REQUIRE_SANDBOX();
  // No capability, even when this program runs as root; no descriptor of a folder outside; the
  // kernel's settings readable but not writable (opened for appending, so nothing is written
  // even where that would be allowed); no user namespace of its own where bubblewrap can refuse it.
  json out = ok(Mode::WorkspaceWrite,
                {{"command",
                  "grep CapEff /proc/self/status; for f in /proc/self/fd/*; do [ -d \"$f\" ] && echo dir $f; done; "
                  "mount -t tmpfs none /usr 2>/dev/null && echo mounted; "
                  "for f in /proc/sys/kernel/core_pattern /proc/sys/vm/drop_caches /proc/sys/kernel/hostname; do "
                  "(: >> $f) 2>/dev/null && echo writable $f; done; "
                  "cat /proc/sys/kernel/pid_max >/dev/null && echo readable; "
                  "unshare -U true 2>/dev/null && echo user-namespace; "
                  "unshare -Ur true 2>/dev/null && echo user-namespace-as-root"}});
  std::string stdout_text = out["stdout"];
  EXPECT_NE(stdout_text.find("CapEff:\t0000000000000000\n"), std::string::npos) << stdout_text;
  EXPECT_EQ(stdout_text.find("dir "), std::string::npos) << stdout_text;
  EXPECT_EQ(stdout_text.find("mounted"), std::string::npos) << stdout_text;
  EXPECT_EQ(stdout_text.find("writable"), std::string::npos) << stdout_text;
  EXPECT_NE(stdout_text.find("readable"), std::string::npos) << stdout_text;
  auto bwrap = lw::usable_bwrap();
  ASSERT_TRUE(bwrap);
  if (bwrap->disables_userns) {
    EXPECT_EQ(stdout_text.find("user-namespace"), std::string::npos) << stdout_text;
  }
}

TEST_F(Shell, DescriptorsLeftOpenHereStayOutside) {
  REQUIRE_SANDBOX();
  // Open without close-on-exec, as whatever started this program may leave them: a folder outside
  // the granted one (a way out of the sandbox) and a file in it.
  fs::create_directory(base / "other");
  write(base / "other" / "secret.txt", "kept outside");
  platform::process::Fd dir(::open((base / "other").c_str(), O_RDONLY | O_DIRECTORY));
  platform::process::Fd file(::open((base / "other" / "secret.txt").c_str(), O_RDONLY));
  ASSERT_TRUE(dir && file);
  const std::string n = std::to_string(dir.get());
  // A plain command: with a pipe or a redirection the shell itself would hold more while ls runs.
  const std::string command = "ls /proc/$$/fd; echo; cat /proc/self/fd/" + n +
                              "/secret.txt 2>/dev/null || echo unreachable; cat /proc/self/fd/" +
                              std::to_string(file.get()) + " 2>/dev/null; true";
  question.answer = true;
  for (Mode mode : {Mode::WorkspaceWrite, Mode::FullAccess}) {
    json out = ok(mode, {{"command", command}});
    EXPECT_EQ(out["stdout"].get<std::string>(), "0\n1\n2\n\nunreachable\n") << lw::mode_name(mode) << ": " << out["stderr"];
  }
}

// A socket of this test process; its port for an internet one.
struct Listener {
  platform::process::Fd fd;
  int port = 0;
};
Listener listening(int family, int type, const std::string& abstract_name = {}) {
  Listener l{platform::process::Fd(::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0))};
  EXPECT_TRUE(l.fd);
  if (family == AF_UNIX) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, abstract_name.data(), abstract_name.size());  // sun_path[0] = 0: abstract
    EXPECT_EQ(::bind(l.fd.get(), reinterpret_cast<sockaddr*>(&addr),
                     static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstract_name.size())),
              0);
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(l.fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(l.fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    l.port = ntohs(addr.sin_port);
  }
  if (type == SOCK_STREAM) {
    EXPECT_EQ(::listen(l.fd.get(), 8), 0);
  }
  return l;
}

// Whether something reached the socket: a connection waiting or a datagram.
bool reached(const Listener& l, int type) {
  if (type == SOCK_STREAM) {
    platform::process::Fd accepted(::accept4(l.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    return bool(accepted);
  }
  char byte;
  return ::recv(l.fd.get(), &byte, 1, 0) == 1;
}

// Each way out tried from inside, one line each: its name, then "ok" or the error's name.
constexpr const char* kSocketProbe = R"(import ctypes, errno, os, socket
def stream():
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(5)
    s.connect("\0" + os.environ["STREAM"])
def dgram():
    socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM).sendto(b"x", "\0" + os.environ["DGRAM"])
def dgram_pair():
    a, b = socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM)
    a.sendto(b"x", "\0" + os.environ["DGRAM"])
def stream_pair():
    a, b = socket.socketpair()
    a.sendall(b"x")
    assert b.recv(1) == b"x"
def tcp():
    socket.create_connection(("127.0.0.1", int(os.environ["TCP"])), timeout=5).close()
def udp():
    socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b"x", ("127.0.0.1", int(os.environ["UDP"])))
def uring():
    libc = ctypes.CDLL(None, use_errno=True)
    params = ctypes.create_string_buffer(120)
    fd = libc.syscall(425, 8, params)
    if fd < 0:
        raise OSError(ctypes.get_errno(), "io_uring_setup")
    os.close(fd)
for name, f in [("stream", stream), ("dgram", dgram), ("dgram-pair", dgram_pair), ("stream-pair", stream_pair),
                ("tcp", tcp), ("udp", udp), ("io_uring", uring)]:
    try:
        f()
        print(name, "ok")
    except OSError as e:
        print(name, errno.errorcode.get(e.errno, e.errno))
)";

TEST_F(Shell, TheSessionsUnixSocketsAreOutOfReachButTheNetworkIsNot) {
  REQUIRE_SANDBOX();
  // Abstract sockets as an X server or a session bus listens on, and loopback internet ones.
  const std::string stream_name = "orvane-shell-test-stream-" + std::to_string(::getpid());
  const std::string dgram_name = "orvane-shell-test-dgram-" + std::to_string(::getpid());
  Listener stream = listening(AF_UNIX, SOCK_STREAM, stream_name);
  Listener dgram = listening(AF_UNIX, SOCK_DGRAM, dgram_name);
  Listener tcp = listening(AF_INET, SOCK_STREAM);
  Listener udp = listening(AF_INET, SOCK_DGRAM);
  json args = {{"command", json::array({"python3", "-c", kSocketProbe})},
               {"env",
                {{"STREAM", stream_name},
                 {"DGRAM", dgram_name},
                 {"TCP", std::to_string(tcp.port)},
                 {"UDP", std::to_string(udp.port)}}}};

  json out = ok(Mode::WorkspaceWrite, args);
  EXPECT_EQ(out["stdout"].get<std::string>(),
            "stream EAFNOSUPPORT\n"
            "dgram EAFNOSUPPORT\n"
            "dgram-pair EAFNOSUPPORT\n"
            "stream-pair ok\n"
            "tcp ok\n"
            "udp ok\n"
            "io_uring ENOSYS\n")
      << out["stderr"];
  EXPECT_FALSE(reached(stream, SOCK_STREAM));
  EXPECT_FALSE(reached(dgram, SOCK_DGRAM));
  EXPECT_TRUE(reached(tcp, SOCK_STREAM));
  EXPECT_TRUE(reached(udp, SOCK_DGRAM));

  // Unsandboxed, the same command does reach them: the listeners answer.
  question.answer = true;
  json outside = ok(Mode::FullAccess, args);
  std::string text = outside["stdout"];
  EXPECT_NE(text.find("stream ok\ndgram ok\ndgram-pair ok\n"), std::string::npos) << text << outside["stderr"];
  EXPECT_TRUE(reached(stream, SOCK_STREAM));
  EXPECT_TRUE(reached(dgram, SOCK_DGRAM));
}

TEST_F(Shell, VariablesReachTheSandboxThroughItsArguments) {
  REQUIRE_SANDBOX();
  json out = ok(Mode::WorkspaceWrite, {{"command", "echo \"$A$B|$HOME\""},
                                       {"env", {{"B", "2"}, {"A", "--bind / /"}, {"HOME", "/elsewhere"}}}});
  EXPECT_EQ(out["stdout"], "--bind / /2|/elsewhere\n");

  auto nul = run(Mode::WorkspaceWrite, {{"command", "true"}, {"env", {{"A", std::string("x\0y", 3)}}}});
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error(), lw::Refusal::make("denied", "Sandbox arguments cannot contain NUL bytes."));

  question.answer = true;
  for (json args : {json{{"command", "true"}, {"env", {{"A", std::string("x\0y", 3)}}}},
                    json{{"command", std::string("echo a\0rm -rf .", 15)}}}) {
    auto start = run(Mode::FullAccess, args);
    ASSERT_FALSE(start);
    EXPECT_EQ(start.error(),
              lw::Refusal::make("io", "The command could not start: Invalid argument (os error 22)"));
  }
}

TEST_F(Shell, ExitCodesAndCappedOutputInTheSandbox) {
  REQUIRE_SANDBOX();
  json out = ok(Mode::WorkspaceWrite,
                {{"command", "head -c 1048577 /dev/zero | tr '\\0' a; printf oops >&2; exit 3"}});
  EXPECT_EQ(out["exit_code"], 3);
  EXPECT_EQ(out["stderr"], "oops");
  std::string kept = out["stdout"];
  EXPECT_EQ(kept.size(), 1048576u + 22u);
  EXPECT_TRUE(kept.ends_with("a\n[output cut at 1 MiB]"));

  json empty = ok(Mode::WorkspaceWrite, {{"command", json::array()}});
  EXPECT_EQ(empty.dump(), R"({"exit_code":0,"stderr":"","stdout":""})");
  // The started program is bubblewrap, which reports a command's death by a signal as 128 + it.
  json killed = ok(Mode::WorkspaceWrite, {{"command", "kill -9 $$"}});
  EXPECT_EQ(killed["exit_code"], 128 + 9);
}

TEST_F(Shell, ATimeoutKillsTheWholeTree) {
  REQUIRE_SANDBOX();
  struct Case {
    Mode mode;
    std::string command;
  };
  // Background children, a grandchild, and under the sandbox one that left for a session of its own.
  for (const Case& c :
       {Case{Mode::WorkspaceWrite, "sleep 987.101 & sh -c 'sleep 987.101 & wait' & setsid sleep 987.101 & "
                                   "sleep 987.101"},
        Case{Mode::FullAccess, "sleep 987.102 & sh -c 'sleep 987.102 & wait' & sleep 987.102"}}) {
    question.answer = true;
    auto start = std::chrono::steady_clock::now();
    auto out = run(c.mode, {{"command", c.command}, {"timeout", 0.4}});
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), lw::Refusal::make("timeout", "The command ran past 0 seconds and was stopped."));
    EXPECT_GE(took, 1000ms);
    EXPECT_LT(took, 2500ms);
    const std::string marker = c.mode == Mode::WorkspaceWrite ? "987.101" : "987.102";
    EXPECT_TRUE(eventually([&] { return live_with(marker) == 0; })) << live_with(marker) << " left: " << c.command;
  }
}

// At the limit of open files, wherever it strikes on the way (the folder's opening, the search of
// its repositories and of the application's own files, the bubblewrap probe, the sandbox's
// descriptors, the start), a sandboxed command is refused as that, never for the folder or for
// bubblewrap.
TEST_F(Shell, AtTheLimitOfOpenFilesACommandIsRefusedAsThat) {
  REQUIRE_SANDBOX();
  git_in(work, "init -q");
  fs::create_directories(work / "lib");
  git_in(work / "lib", "init -q");
  const auto refusal = lw::open_files_refusal(EMFILE);
  ASSERT_TRUE(refusal);
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  int refused = 0;
  bool ran = false;
  for (int room = 0; room < 2000 && !ran; ++room) {
    // The limit `room` above the lowest free number leaves at least `room` descriptors to open.
    const int lowest = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(lowest, 0);
    ::close(lowest);
    struct rlimit low = before;
    low.rlim_cur = static_cast<rlim_t>(lowest + room);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    auto out = run(Mode::WorkspaceWrite, {{"command", "true"}});
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
    if (out) {
      ran = true;
      EXPECT_EQ((*out)["exit_code"], 0) << room << ": " << (*out)["stderr"];
      continue;
    }
    ++refused;
    EXPECT_EQ(out.error(), *refusal) << room << " descriptors to open: " << out.error().message;
  }
  EXPECT_TRUE(ran);
  EXPECT_GT(refused, 10);
}

async::TaskHandle start_sleeping(std::string folder, std::string marker) {
  return async::spawn_task([](std::string folder, std::string marker) -> async::Task<void> {
    auto running = lw::shell(folder, Mode::WorkspaceWrite, {{"command", "sleep " + marker + " & sleep " + marker}},
                             false, answer_question);
    co_await std::move(running);
    ADD_FAILURE() << "the call should have been cancelled";
  }(std::move(folder), std::move(marker)));
}

TEST_F(Shell, CancellingTheCallKillsTheSandbox) {
  REQUIRE_SANDBOX();
  // bubblewrap, its init, the shell and the two sleeps
  auto task = start_sleeping(work.string(), "987.103");
  ASSERT_TRUE(eventually([] { return live_with("987.103") >= 5; }));
  // A session of its own without a terminal: nothing inside can push input into one outside.
  std::vector<Seen> seen;
  live_with("987.103", &seen);
  for (const auto& one : seen) {
    EXPECT_NE(one.session, ::getsid(0));
    EXPECT_EQ(one.tty, 0);
  }
  task.abort();
  async::block_on(task.stopped());
  EXPECT_TRUE(eventually([] { return live_with("987.103") == 0; }));

  // Also while bubblewrap is still building the sandbox.
  for (int i = 0; i < 10; ++i) {
    auto early = start_sleeping(work.string(), "987.104");
    ASSERT_TRUE(eventually([] { return live_with("987.104") >= 1; }));
    early.abort();
    async::block_on(early.stopped());
    ASSERT_TRUE(eventually([] { return live_with("987.104") == 0; })) << "round " << i;
  }
}

TEST_F(Shell, TheFolderIsOpenedWithoutFollowingLinks) {
  REQUIRE_SANDBOX();
  fs::create_directory_symlink(work, base / "via-link");
  struct Case {
    std::string folder;
    std::string message;
  };
  for (const Case& c : {Case{(base / "via-link").string(),
                             "The approved folder could not be opened: Not a directory (os error 20)"},
                        Case{(base / "missing").string(),
                             "The approved folder could not be opened: No such file or directory (os error 2)"},
                        Case{(work / ".." / "work").string(),
                             "The approved folder could not be opened: The path is outside the approved folder."}}) {
    auto out = async::block_on(lw::shell(c.folder, Mode::WorkspaceWrite, {{"command", "true"}}, false,
                                         answer_question));
    ASSERT_FALSE(out) << c.folder;
    EXPECT_EQ(out.error(), lw::Refusal::make("denied", c.message)) << c.folder;
  }
}

// ---- the folder's own repository ----

void expect_nothing_planted(const json& out, const fs::path& repo, const fs::path& work, const fs::path& marker,
                            const std::string& config_before) {
  const std::string text = out["stdout"];
  for (const char* refused : {"config=0", "alias=0", "hook=0", "append=0"})
    EXPECT_EQ(text.find(refused), std::string::npos) << refused << "\n" << text;
  EXPECT_NE(text.find("made=0"), std::string::npos) << text;
  // Git that only reads works inside.
  EXPECT_NE(text.find("?? made.txt\n"), std::string::npos) << text << out["stderr"];
  EXPECT_NE(text.find("status=0"), std::string::npos) << text << out["stderr"];
  EXPECT_NE(out["stderr"].get<std::string>().find("Read-only file system"), std::string::npos) << out["stderr"];
  EXPECT_EQ(text.find("dir "), std::string::npos) << "no descriptor of the repository inside\n" << text;
  EXPECT_EQ(slurp(work / "made.txt"), "made\n");
  EXPECT_EQ(slurp(repo / "config"), config_before);
  EXPECT_FALSE(fs::exists(repo / "hooks/pre-commit"));
  // The person's own git afterwards runs nothing the command left.
  EXPECT_EQ(git_outside(work, "status"), 0);
  EXPECT_EQ(git_outside(work, "st"), 256) << "no alias was planted";
  EXPECT_FALSE(fs::exists(marker));
}

// Nor can the command take the repository away to put one of its own there.
void expect_held_in_place(const json& out, const fs::path& work) {
  EXPECT_EQ(out["stdout"], "moved=1\nremoved=1\n") << out["stderr"];
  EXPECT_NE(out["stderr"].get<std::string>().find("Device or resource busy"), std::string::npos) << out["stderr"];
  EXPECT_TRUE(fs::exists(work / ".git"));
  EXPECT_FALSE(fs::exists(work / "moved"));
}
constexpr const char* kTakeAway = "mv .git moved; echo moved=$?; rm -rf .git 2>/dev/null; echo removed=$?";

TEST_F(Shell, TheFoldersRepositoryIsReadOnlyInside) {
  REQUIRE_SANDBOX();
  ASSERT_EQ(git_outside(work, "init -q"), 0);
  const fs::path marker = base / "planted";
  const std::string config = slurp(work / ".git/config");
  json out = ok(Mode::WorkspaceWrite, {{"command", plant_command(work / ".git", marker)}});
  expect_nothing_planted(out, work / ".git", work, marker, config);
  expect_held_in_place(ok(Mode::WorkspaceWrite, {{"command", kTakeAway}}), work);
}

// A ".git" file names the repository: the pointer is held in place, and the repository it names
// is read only too when it lies in the folder (one outside is not in the sandbox at all).
TEST_F(Shell, ARepositoryNamedByAGitFileIsReadOnlyInside) {
  REQUIRE_SANDBOX();
  const fs::path marker = base / "planted";
  ASSERT_EQ(git_outside(base, "init -q --separate-git-dir=" + (work / "meta").string() + " work"), 0);
  const std::string pointer = slurp(work / ".git");
  ASSERT_EQ(pointer.rfind("gitdir: ", 0), 0u) << pointer;
  const std::string config = slurp(work / "meta/config");
  json out = ok(Mode::WorkspaceWrite,
                {{"command", "echo 'gitdir: ./evil' > .git; echo pointer=$?; " + plant_command(work / "meta", marker)}});
  EXPECT_EQ(out["stdout"].get<std::string>().find("pointer=0"), std::string::npos) << out["stdout"];
  EXPECT_EQ(slurp(work / ".git"), pointer);
  expect_nothing_planted(out, work / "meta", work, marker, config);
  expect_held_in_place(ok(Mode::WorkspaceWrite, {{"command", kTakeAway}}), work);

  // A worktree's pointer names a repository outside the folder: the sandbox holds the pointer.
  fs::remove_all(work);
  ASSERT_EQ(git_outside(base, "init -q main && cd main && git -c user.name=t -c user.email=t@t.invalid commit -q "
                              "--allow-empty -m first && git worktree add -q ../work"),
            0);
  const std::string worktree = slurp(work / ".git");
  json moved = ok(Mode::WorkspaceWrite,
                  {{"command", "echo 'gitdir: ./evil' > .git; echo pointer=$?; mv .git x; echo moved=$?; echo ok > f"}});
  EXPECT_EQ(moved["stdout"], "pointer=2\nmoved=1\n") << moved["stderr"];
  EXPECT_EQ(slurp(work / ".git"), worktree);
  EXPECT_EQ(slurp(work / "f"), "ok\n");
}

// A repository the command makes where there was none is its own work: it may change it.
TEST_F(Shell, ARepositoryMadeByTheCommandIsItsOwn) {
  REQUIRE_SANDBOX();
  ASSERT_EQ(git_outside(work, "init -q project"), 0);
  json out = ok(Mode::WorkspaceWrite,
                {{"command", "git init -q fresh && git -C fresh config core.editor true && echo hook > "
                             "fresh/.git/hooks/pre-commit && echo ok"}});
  EXPECT_EQ(out["stdout"], "ok\n") << out["stderr"];
  EXPECT_EQ(slurp(work / "fresh/.git/hooks/pre-commit"), "hook\n");
}

std::vector<lw::RepositoryPlace> places(const fs::path& folder) {
  auto dir = orvane_desktop::local_fs::open(folder);
  EXPECT_TRUE(dir);
  if (!dir) return {};
  auto found = lw::find_repositories(dir->get(), folder.string());
  EXPECT_TRUE(found);
  return found ? found->places : std::vector<lw::RepositoryPlace>{};
}

// A search looks again only into directories that changed since the last one: whatever changed,
// deep inside or high up, it still finds every repository.
TEST_F(Shell, ASearchAgainFindsWhatChangedSinceTheLast) {
  for (int i = 0; i < 3000; ++i) fs::create_directories(work / "deps" / ("p" + std::to_string(i)) / "lib");
  fs::create_directories(work / "a/b/c");
  EXPECT_EQ(places(work), std::vector<lw::RepositoryPlace>{});
  wait_until_settled(work);
  EXPECT_EQ(places(work), std::vector<lw::RepositoryPlace>{});

  ASSERT_EQ(git_outside(work / "a/b/c", "init -q"), 0);
  ASSERT_EQ(git_outside(work / "deps/p2999/lib", "init -q"), 0);
  using Place = lw::RepositoryPlace;
  EXPECT_EQ(places(work), (std::vector<Place>{{"a", false},
                                              {"a/b", false},
                                              {"a/b/c", false},
                                              {"a/b/c/.git", true},
                                              {"deps", false},
                                              {"deps/p2999", false},
                                              {"deps/p2999/lib", false},
                                              {"deps/p2999/lib/.git", true}}));
  wait_until_settled(work);
  // Moved elsewhere with a link where it stood, and one made beside the first.
  fs::rename(work / "a/b", work / "moved");
  fs::create_directory_symlink("../moved", work / "a/b");
  ASSERT_EQ(git_outside(work / "deps/p17", "init -q"), 0);
  EXPECT_EQ(places(work), (std::vector<Place>{{"deps", false},
                                              {"deps/p17", false},
                                              {"deps/p17/.git", true},
                                              {"deps/p2999", false},
                                              {"deps/p2999/lib", false},
                                              {"deps/p2999/lib/.git", true},
                                              {"moved", false},
                                              {"moved/c", false},
                                              {"moved/c/.git", true}}));
}

// A search that stopped partway (here at its bound) leaves nothing that a later one trusts: the
// directories it did not list whole are listed again.
TEST_F(Shell, ASearchThatStoppedPartwayIsNotTrustedLater) {
  for (int i = 0; i < 40; ++i) write(work / ("f" + std::to_string(i)), "");
  ASSERT_EQ(git_outside(work, "init -q project"), 0);
  wait_until_settled(work);
  auto dir = orvane_desktop::local_fs::open(work);
  ASSERT_TRUE(dir);
  auto stopped = lw::find_repositories(dir->get(), work.string(), {.entries = 20});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().why, lw::Unheld::too_many_files);
  EXPECT_EQ(places(work), (std::vector<lw::RepositoryPlace>{{"project", false}, {"project/.git", true}}));
}

// The search has bounds: past them nothing runs sandboxed, with a sentence that says why and
// what to do.
TEST_F(Shell, PastTheSearchsBoundsNothingRunsSandboxed) {
  for (int i = 0; i < 30; ++i) write(work / ("f" + std::to_string(i)), "");
  const lw::Bubblewrap bwrap{"/usr/bin/bwrap", false};
  EXPECT_TRUE(lw::sandboxed(work.string(), Mode::WorkspaceWrite, "true", {}, bwrap, {.entries = 30, .binds = 10}));
  auto many_files = lw::sandboxed(work.string(), Mode::WorkspaceWrite, "true", {}, bwrap, {.entries = 29, .binds = 10});
  ASSERT_FALSE(many_files);
  EXPECT_EQ(many_files.error(),
            lw::Refusal::make("denied", "This folder holds more than 29 files, too many to find every repository in it "
                                        "before a command runs; grant a smaller folder, or use full access."));

  // Each repository deeper inside takes two binds: its .git, and the folder above it held in place.
  ASSERT_EQ(git_outside(work, "init -q a"), 0);
  ASSERT_EQ(git_outside(work, "init -q b"), 0);
  EXPECT_TRUE(lw::sandboxed(work.string(), Mode::WorkspaceWrite, "true", {}, bwrap, {.entries = 1000, .binds = 4}));
  auto many = lw::sandboxed(work.string(), Mode::WorkspaceWrite, "true", {}, bwrap, {.entries = 1000, .binds = 3});
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error(), lw::Refusal::make("denied", std::string(lw::kTooManyRepositories)));
}

TEST_F(Shell, TheSandboxIsBuiltFromTheseArgumentsOnly) {
 for (bool disables_userns : {true, false}) {
  SCOPED_TRACE(disables_userns ? "with --disable-userns" : "without --disable-userns");
  auto command = lw::sandboxed(work.string(), Mode::WorkspaceWrite, "echo hi", {{"A", "1"}, {"--bind", "/ /"}},
                               lw::Bubblewrap{"/usr/bin/bwrap", disables_userns});
  ASSERT_TRUE(command) << command.error().message;
  ASSERT_EQ(command->inherited.size(), 3u);
  const int folder_fd = command->inherited[0].get();
  const int filter_fd = command->inherited[1].get();
  const int args_fd = command->inherited[2].get();
  EXPECT_EQ(command->program, "/usr/bin/bwrap");
  EXPECT_EQ(command->cwd, "/");
  EXPECT_EQ(command->args, (std::vector<std::string>{"--args", std::to_string(args_fd), "--", "/bin/sh", "-c",
                                                     "echo hi"}));
  EXPECT_TRUE(command->clear_env);
  using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;
  EXPECT_EQ(command->env, (Env{{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin:/usr/local/bin"},
                               {"HOME", work.string()},
                               {"TMPDIR", "/tmp"}}));

  // The filter is a program of whole BPF instructions.
  struct stat filter {};
  ASSERT_EQ(::fstat(filter_fd, &filter), 0);
  EXPECT_GT(filter.st_size, 0);
  EXPECT_EQ(filter.st_size % 8, 0);
  EXPECT_EQ(::lseek(filter_fd, 0, SEEK_CUR), 0);

  // The descriptor is the folder itself.
  struct stat by_fd {}, by_path {};
  ASSERT_EQ(::fstat(folder_fd, &by_fd), 0);
  ASSERT_EQ(::stat(work.c_str(), &by_path), 0);
  EXPECT_EQ(by_fd.st_ino, by_path.st_ino);

  std::string bytes(65536, '\0');
  ssize_t n = ::pread(args_fd, bytes.data(), bytes.size(), 0);
  ASSERT_GT(n, 0);
  bytes.resize(static_cast<std::size_t>(n));
  ASSERT_TRUE(bytes.ends_with('\0'));
  std::vector<std::string> got;
  for (std::size_t at = 0; at < bytes.size();) {
    auto end = bytes.find('\0', at);
    got.push_back(bytes.substr(at, end - at));
    at = end + 1;
  }
  std::vector<std::string> expected = {"--unshare-pid"};
  if (disables_userns) expected.insert(expected.end(), {"--unshare-user", "--disable-userns"});
  expected.insert(expected.end(), {"--dev", "/dev", "--proc", "/proc", "--ro-bind", "/proc/sys", "/proc/sys",
                                   "--tmpfs", "/tmp", "--die-with-parent", "--cap-drop", "ALL", "--seccomp",
                                   std::to_string(filter_fd)});
  for (const char* p : {"/usr", "/bin", "/sbin", "/lib", "/lib64", "/etc/ld.so.cache", "/etc/ld.so.conf",
                        "/etc/ld.so.conf.d", "/etc/resolv.conf", "/etc/hosts", "/etc/nsswitch.conf", "/etc/ssl/certs",
                        "/etc/pki"}) {
    if (fs::exists(p)) expected.insert(expected.end(), {"--ro-bind", p, p});
  }
  expected.insert(expected.end(), {"--bind-fd", std::to_string(folder_fd), work.string(), "--chdir", work.string(),
                                   "--setenv", "A", "1", "--setenv", "--bind", "/ /"});
  EXPECT_EQ(got, expected);
 }

  // The folder's repository is bound read only on top of the folder, by its own descriptor.
  fs::create_directory(work / ".git");
  auto command = lw::sandboxed(work.string(), Mode::WorkspaceWrite, "true", {}, lw::Bubblewrap{"/usr/bin/bwrap", false});
  ASSERT_TRUE(command) << command.error().message;
  ASSERT_EQ(command->inherited.size(), 4u);
  const int git_fd = command->inherited[2].get();
  struct stat by_fd {}, by_path {};
  ASSERT_EQ(::fstat(git_fd, &by_fd), 0);
  ASSERT_EQ(::stat((work / ".git").c_str(), &by_path), 0);
  EXPECT_EQ(by_fd.st_ino, by_path.st_ino);
  std::string bytes(65536, '\0');
  bytes.resize(static_cast<std::size_t>(::pread(command->inherited[3].get(), bytes.data(), bytes.size(), 0)));
  const std::string folder_bind = std::string("--bind-fd") + '\0' + std::to_string(command->inherited[0].get()) + '\0' +
                                  work.string() + '\0' + "--ro-bind-fd" + '\0' + std::to_string(git_fd) + '\0' +
                                  (work / ".git").string() + '\0' + "--chdir" + '\0';
  EXPECT_NE(bytes.find(folder_bind), std::string::npos);

  // A repository deeper inside: the folder above it is held in place first, then its .git bound
  // read only, each by its own descriptor.
  fs::remove(work / ".git");
  fs::create_directories(work / "project/.git");
  auto nested = lw::sandboxed(work.string(), Mode::WorkspaceWrite, "true", {}, lw::Bubblewrap{"/usr/bin/bwrap", false});
  ASSERT_TRUE(nested) << nested.error().message;
  ASSERT_EQ(nested->inherited.size(), 5u);
  const int held_fd = nested->inherited[2].get(), nested_fd = nested->inherited[3].get();
  ASSERT_EQ(::fstat(held_fd, &by_fd), 0);
  ASSERT_EQ(::stat((work / "project").c_str(), &by_path), 0);
  EXPECT_EQ(by_fd.st_ino, by_path.st_ino);
  ASSERT_EQ(::fstat(nested_fd, &by_fd), 0);
  ASSERT_EQ(::stat((work / "project/.git").c_str(), &by_path), 0);
  EXPECT_EQ(by_fd.st_ino, by_path.st_ino);
  bytes.assign(65536, '\0');
  bytes.resize(static_cast<std::size_t>(::pread(nested->inherited[4].get(), bytes.data(), bytes.size(), 0)));
  const std::string nested_binds = std::string("--bind-fd") + '\0' + std::to_string(held_fd) + '\0' +
                                   (work / "project").string() + '\0' + "--ro-bind-fd" + '\0' +
                                   std::to_string(nested_fd) + '\0' + (work / "project/.git").string() + '\0' +
                                   "--chdir" + '\0';
  EXPECT_NE(bytes.find(nested_binds), std::string::npos);

  // In a mount namespace of its own, the program that makes it runs bubblewrap with these.
  auto private_mounts = lw::sandboxed(work.string(), Mode::WorkspaceWrite, "true", {},
                                      lw::Bubblewrap{"/usr/bin/bwrap", false, {"/usr/bin/unshare", "--mount", "--"}});
  ASSERT_TRUE(private_mounts) << private_mounts.error().message;
  EXPECT_EQ(private_mounts->program, "/usr/bin/unshare");
  EXPECT_EQ(private_mounts->args,
            (std::vector<std::string>{"--mount", "--", "/usr/bin/bwrap", "--args",
                                      std::to_string(private_mounts->inherited.back().get()), "--", "/bin/sh", "-c", "true"}));
}

// A folder mounted in the granted folder while a command runs there, on a mount that passes its
// later mounts on (as a desktop's is): the command still sees the folder as it was when it started.
TEST_F(Mounted, AMountMadeInTheFolderWhileACommandRunsDoesNotReachIt) {
  REQUIRE_SANDBOX();
  RUN_IN_OWN_MOUNTS();
  mount_at(base.string(), base, nullptr, MS_BIND);
  ASSERT_EQ(::mount(nullptr, base.c_str(), nullptr, MS_SHARED, nullptr), 0) << std::strerror(errno);
  fs::create_directories(work / "watch");
  fs::create_directories(base / "elsewhere");
  write(base / "elsewhere/shown.txt", "mounted later");
  std::optional<Outcome> ran;
  std::thread command([&] {
    ran = run(Mode::WorkspaceWrite,
              {{"command", "touch started; i=0; while [ ! -e mounted ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); "
                           "done; ls -A watch; cat watch/shown.txt"}});
  });
  const bool started = eventually([&] { return fs::exists(work / "started"); }, 30s);
  if (started) {
    mount_at((base / "elsewhere").string(), work / "watch", nullptr, MS_BIND);
    write(work / "mounted", "");
  }
  command.join();
  ASSERT_TRUE(started);
  ASSERT_TRUE(ran && *ran) << (ran ? ran->error().message : "no answer");
  EXPECT_EQ((**ran)["stdout"], "") << (**ran).dump();
  EXPECT_EQ(slurp(work / "watch/shown.txt"), "mounted later") << "the mount is there outside";
}

// The runner with PATH naming only a folder of stand-in bubblewraps (tests/support/fake-bwrap),
// or one without any.
class OtherPath : public Shell {
 protected:
  void SetUp() override {
    Shell::SetUp();
    saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  }
  void TearDown() override {
    ::setenv("PATH", saved.c_str(), 1);
    Shell::TearDown();
  }
  std::string saved;
};

TEST_F(OtherPath, WithoutABubblewrapThatBindsDescriptorsNothingRunsSandboxed) {
  const auto refusal = lw::Refusal::make(
      "denied", "Writing in a folder needs bubblewrap with --bind-fd support on Linux; upgrade it, or use full access.");
  const fs::path fakes = ORVANE_FAKE_BWRAP;
  for (const fs::path& dir : {base, fakes / "no-binds", fakes / "fails"}) {
    ::setenv("PATH", dir.c_str(), 1);
    auto out = run(Mode::WorkspaceWrite, {{"command", "touch made"}});
    ASSERT_FALSE(out) << dir;
    EXPECT_EQ(out.error(), refusal) << dir;
  }
  EXPECT_FALSE(fs::exists(work / "made"));
}

}  // namespace
