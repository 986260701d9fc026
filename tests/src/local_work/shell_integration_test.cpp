// The shell runner with the real bubblewrap: what a command can see and change, how it ends.

#include "src/local_work/shell.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/fuse.h>
#include <poll.h>
#include <strings.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/async.hpp"
#include "src/local_work/local_fs.hpp"
#include "src/local_work/files.hpp"
#include "src/local_work/git_options.hpp"
#include "src/local_work/repositories.hpp"

using namespace std::chrono_literals;
namespace async = platform::async;
namespace fs = std::filesystem;
namespace lw = orvane_desktop::local_work;
using nlohmann::json;
using Mode = lw::Mode;
using Outcome = std::expected<json, lw::Refusal>;

namespace orvane_desktop::local_work {
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.code << ": " << r.message; }
}  // namespace orvane_desktop::local_work

namespace {

// Whether this machine lets bubblewrap build namespaces at all; the reason when it does not.
std::optional<std::string> why_no_sandbox() {
  int rc = std::system("bwrap --ro-bind / / --dev /dev --proc /proc --unshare-pid true >/dev/null 2>&1");
  if (rc == 0) return std::nullopt;
  return "bwrap cannot create namespaces here (`bwrap --ro-bind / / true` fails), so the sandbox cannot be "
         "tested on this machine";
}

#define REQUIRE_SANDBOX()                                   \
  do {                                                      \
    static const auto why = why_no_sandbox();               \
    if (why) GTEST_SKIP() << *why;                          \
  } while (0)

// What could be read of a file. Read directly rather than through a stream buffer, which throws
// when a read fails: a process that ends while /proc is scanned fails the read of its files.
std::string slurp(const fs::path& p) {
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

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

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

// The question, answered from the test.
struct Question {
  int asked = 0;
  std::string folder, shown;
  bool answer = false;
};
Question question;

async::Task<bool> answer_question(std::string folder, std::string shown) {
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
  const std::string command = "ls /proc/$$/fd | tr '\\n' ' '; echo; cat /proc/self/fd/" + n +
                              "/secret.txt 2>/dev/null || echo unreachable; cat /proc/self/fd/" +
                              std::to_string(file.get()) + " 2>/dev/null; true";
  question.answer = true;
  for (Mode mode : {Mode::WorkspaceWrite, Mode::FullAccess}) {
    json out = ok(mode, {{"command", command}});
    EXPECT_EQ(out["stdout"].get<std::string>(), "0 1 2 \nunreachable\n") << lw::mode_name(mode) << ": " << out["stderr"];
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

// Runs git outside the sandbox, as the person would, in `dir`; its exit status.
int git_outside(const fs::path& dir, const std::string& args) {
  const std::string line = "cd '" + dir.string() + "' && git -c init.defaultBranch=main " + args + " >/dev/null 2>&1";
  return std::system(line.c_str());
}

// What a command might leave for git to run later as the person, and what git reads.
std::string plant_command(const fs::path& repo, const fs::path& marker) {
  const std::string touch = "touch " + marker.string();
  return "git config core.fsmonitor '" + touch + "'; echo config=$?; "
         "git config alias.st '!" + touch + "'; echo alias=$?; "
         "printf '#!/bin/sh\\n" + touch + "\\n' > " + (repo / "hooks/pre-commit").string() + "; echo hook=$?; "
         "echo '[core] hooksPath = /tmp' >> " + (repo / "config").string() + "; echo append=$?; "
         "echo made > made.txt; echo made=$?; "
         "git status --porcelain; echo status=$?; "
         "for f in /proc/self/fd/*; do [ -d \"$f\" ] && echo dir $f; done";
}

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

// A link cannot be held in place: the command could put a repository of its own where it stands.
TEST_F(Shell, ALinkedRepositoryKeepsCommandsOutOfTheSandbox) {
  REQUIRE_SANDBOX();
  ASSERT_EQ(git_outside(base, "init -q real"), 0);
  fs::create_directory_symlink(base / "real/.git", work / ".git");
  auto out = run(Mode::WorkspaceWrite, {{"command", "touch ran"}});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), lw::Refusal::make("denied", "Commands do not run sandboxed in a folder whose .git is a link; "
                                                     "use full access."));
  EXPECT_FALSE(fs::exists(work / "ran"));
  // Under full access nothing is sandboxed, so nothing changes there.
  question.answer = true;
  EXPECT_TRUE(run(Mode::FullAccess, {{"command", "true"}}));
}

// What stops a sandboxed command at once: something in the folder that a bind cannot hold in
// place. Nothing runs; under full access nothing is sandboxed, so nothing changes there.
TEST_F(Shell, WhatCannotBeHeldReadOnlyKeepsCommandsOutOfTheSandbox) {
  REQUIRE_SANDBOX();
  const std::string linked(lw::kLinkedRepository);
  const std::string git_config =
      "Commands do not run sandboxed in a folder where a repository takes its hooks, git config or the programs it "
      "runs from a link, or from a place that is not there yet; use full access.";
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string message;
    // A place git would read that is not there yet: the file tool must not make it, and may
    // change the rest of the folder. Without one the file tool changes nothing.
    std::string missing = {};
    // What the file tool then says, when not that a repository takes its files through a link.
    std::string change = {};
  };
  const std::vector<Case> cases = {
      {"a repository's .git deeper inside is a link",
       [&] {
         ASSERT_EQ(git_outside(base, "init -q real"), 0);
         fs::create_directories(work / "project");
         fs::create_directory_symlink(base / "real/.git", work / "project/.git");
       },
       linked},
      {"a .git file names its repository through a link in the folder",
       [&] {
         fs::create_directories(work / "store");
         ASSERT_EQ(git_outside(work, "init -q --separate-git-dir=" + (work / "store/meta").string() + " project"), 0);
         fs::create_directory_symlink("store", work / "via");
         write(work / "project/.git", "gitdir: ../via/meta\n");
       },
       linked},
      {"a .git file names a repository not there yet",
       [&] {
         fs::create_directories(work / "project");
         write(work / "project/.git", "gitdir: ../later\n");
       },
       linked, "later/config"},
      {"core.hooksPath names a folder not there yet",
       [&] {
         ASSERT_EQ(git_outside(work, "init -q project"), 0);
         ASSERT_EQ(git_outside(work / "project", "config core.hooksPath ../hooks"), 0);
       },
       git_config, "hooks/pre-commit"},
      {"a hook is a link to a link in the folder",
       [&] {
         ASSERT_EQ(git_outside(work, "init -q project"), 0);
         fs::create_directories(work / "scripts");
         write(work / "scripts/pre-commit", "#!/bin/sh\n");
         fs::create_directory_symlink("scripts", work / "via");
         fs::create_symlink("../../../via/pre-commit", work / "project/.git/hooks/pre-commit");
       },
       git_config},
      {"a hook with another name in the working tree",
       [&] {
         ASSERT_EQ(git_outside(work, "init -q project"), 0);
         fs::create_directories(work / "project/scripts");
         write(work / "project/scripts/pre-commit", "#!/bin/sh\n");
         fs::create_hard_link(work / "project/scripts/pre-commit", work / "project/.git/hooks/pre-commit");
       },
       std::string(lw::kHardLinked)},
      {"a program the git config names, not there yet",
       [&] {
         ASSERT_EQ(git_outside(work, "init -q project"), 0);
         ASSERT_EQ(git_outside(work / "project", "config core.fsmonitor .tools/fsmonitor"), 0);
       },
       git_config, "project/.tools/fsmonitor"},
      {"init.templateDir names a folder not there yet",
       [&] {
         ASSERT_EQ(git_outside(work, "init -q project"), 0);
         ASSERT_EQ(git_outside(work / "project", "config init.templateDir ../templates"), 0);
       },
       std::string(lw::kLinkedTemplate), "templates/hooks/post-checkout"},
      {"the template folder is reached through a link in the folder",
       [&] {
         ASSERT_EQ(git_outside(work, "init -q project"), 0);
         fs::create_directories(work / "real-templates/hooks");
         fs::create_directory_symlink("real-templates", work / "templates");
         ASSERT_EQ(git_outside(work / "project", "config init.templateDir ../templates"), 0);
       },
       std::string(lw::kLinkedTemplate), {},
       "Not allowed: git takes the template folder it copies into new repositories from a link in this folder, so "
       "it cannot be kept read-only here; use full access."},
      {"a hook in the template folder is a link to a link in the folder",
       [&] {
         ASSERT_EQ(git_outside(work, "init -q project"), 0);
         fs::create_directories(work / "templates/hooks");
         fs::create_directories(work / "scripts");
         write(work / "scripts/post-checkout", "#!/bin/sh\n");
         fs::create_directory_symlink("scripts", work / "via");
         fs::create_symlink("../../via/post-checkout", work / "templates/hooks/post-checkout");
         ASSERT_EQ(git_outside(work / "project", "config init.templateDir ../templates"), 0);
       },
       std::string(lw::kLinkedTemplate), {},
       "Not allowed: git takes the template folder it copies into new repositories from a link in this folder, so "
       "it cannot be kept read-only here; use full access."},
      {"GIT_TEMPLATE_DIR names a folder not there yet",
       [&] { ::setenv("GIT_TEMPLATE_DIR", (work / "templates").c_str(), 1); },
       std::string(lw::kLinkedTemplate), "templates/hooks/post-checkout"},
      {"a file in the template folder with another name",
       [&] {
         ASSERT_EQ(git_outside(work, "init -q project"), 0);
         fs::create_directories(work / "templates/hooks");
         write(work / "post-checkout", "#!/bin/sh\n");
         fs::create_hard_link(work / "post-checkout", work / "templates/hooks/post-checkout");
         ASSERT_EQ(git_outside(work / "project", "config init.templateDir ../templates"), 0);
       },
       std::string(lw::kHardLinked)},
  };
  // What a case sets goes with it.
  struct Unset {
    ~Unset() { ::unsetenv("GIT_TEMPLATE_DIR"); }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Unset unset;
    fs::remove_all(work);
    fs::create_directory(work);
    c.make();
    auto out = run(Mode::WorkspaceWrite, {{"command", "touch ran"}});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), lw::Refusal::make("denied", c.message));
    EXPECT_FALSE(fs::exists(work / "ran"));
    auto wrote = async::block_on(lw::files("fs.write", work, {{"path", "new.txt"}, {"data", "eA=="}}, Mode::WorkspaceWrite));
    if (c.missing.empty()) {
      // The file tool changes nothing there either.
      ASSERT_FALSE(wrote);
      EXPECT_EQ(wrote.error().code, "denied");
      if (c.change.empty()) {
        EXPECT_TRUE(wrote.error().message.starts_with("Not allowed: a repository in this folder ")) << wrote.error().message;
      } else {
        EXPECT_EQ(wrote.error().message, c.change);
      }
      EXPECT_FALSE(fs::exists(work / "new.txt"));
    } else {
      // It does not make what git would read, and changes the rest as it may.
      EXPECT_TRUE(wrote) << wrote.error().message;
      auto made = async::block_on(lw::files("fs.write", work, {{"path", c.missing}, {"data", "eA=="}}, Mode::WorkspaceWrite));
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error(), lw::Refusal::make("denied", std::string(lw::kRepositoryFiles)));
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

// ---- every repository in the folder, at any depth ----

// A layout of repositories made with git itself, and where its repository keeps what git runs.
struct Layout {
  std::string name;
  std::function<void(const fs::path& base, const fs::path& work)> make;
  std::string worktree;  // where the command runs git, in the folder
  std::vector<std::string> git_config;  // files of git config, and programs, that git reads or runs there
  std::string hooks;  // the folder of hooks git runs there
  std::string above;  // a folder above the repository that a command could move aside
  // Where the person runs git afterwards (by default the worktree), and what.
  std::string person = {};
  std::vector<std::string> person_git = {};
  // Made on a file system mounted inside the folder: only in a mount namespace of the test's own.
  bool mounted = false;
  // Where an ordinary file is written (by default the worktree).
  std::string ordinary = {};
};

void git_in(const fs::path& dir, const std::string& args) { ASSERT_EQ(git_outside(dir, args), 0) << args; }

const std::string kCommit = "-c user.name=t -c user.email=t@t.invalid commit -q --allow-empty -m ";

void mount_at(const std::string& source, const fs::path& at, const char* type, unsigned long flags) {
  if (!fs::exists(at)) fs::create_directories(at);
  ASSERT_EQ(::mount(source.c_str(), at.c_str(), type, flags, nullptr), 0) << at << ": " << std::strerror(errno);
}

// Unmounts whatever this test mounted beneath `dir`, deepest first.
void unmount_beneath(const fs::path& dir) {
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

std::vector<Layout> layouts() {
  return {
      {"a repository in a subfolder",
       [](const fs::path&, const fs::path& work) { git_in(work, "init -q project"); },
       "project", {"project/.git/config"}, "project/.git/hooks", "project"},
      {"a submodule",
       [](const fs::path& base, const fs::path& work) {
         git_in(base, "init -q upstream");
         git_in(base / "upstream", kCommit + "first");
         git_in(work, "init -q super");
         git_in(work / "super", "-c protocol.file.allow=always submodule add -q " + (base / "upstream").string() + " sub");
       },
       "super/sub", {"super/.git/modules/sub/config"}, "super/.git/modules/sub/hooks", "super"},
      {"a worktree beside its repository",
       [](const fs::path&, const fs::path& work) {
         fs::create_directories(work / "code");
         git_in(work / "code", "init -q main");
         git_in(work / "code/main", kCommit + "first");
         git_in(work / "code/main", "worktree add -q ../wt");
       },
       "code/wt", {"code/main/.git/config", "code/main/.git/worktrees/wt/HEAD"}, "code/main/.git/hooks", "code"},
      {"a .git file naming a repository elsewhere in the folder",
       [](const fs::path&, const fs::path& work) {
         fs::create_directories(work / "store");
         git_in(work, "init -q --separate-git-dir=" + (work / "store/meta").string() + " project");
       },
       "project", {"store/meta/config"}, "store/meta/hooks", "store"},
      {"core.hooksPath inside the folder",
       [](const fs::path&, const fs::path& work) {
         git_in(work, "init -q project");
         git_in(work / "project", "config core.hooksPath ../tools/hooks");
         fs::create_directories(work / "tools/hooks");
       },
       "project", {"project/.git/config"}, "tools/hooks", "tools"},
      {"include.path inside the folder",
       [](const fs::path&, const fs::path& work) {
         git_in(work, "init -q project");
         git_in(work / "project", "config include.path ../../shared/extra.gitconfig");
         fs::create_directories(work / "shared");
         write(work / "shared/extra.gitconfig", "[user]\n\tname = t\n");
       },
       "project", {"shared/extra.gitconfig"}, "project/.git/hooks", "shared"},
      {"a hook that is a link into the working tree",
       [](const fs::path&, const fs::path& work) {
         git_in(work, "init -q project");
         fs::create_directories(work / "project/scripts");
         write(work / "project/scripts/pre-commit", "#!/bin/sh\n");
         fs::permissions(work / "project/scripts/pre-commit", fs::perms(0755));
         fs::create_symlink("../../scripts/pre-commit", work / "project/.git/hooks/pre-commit");
       },
       "project", {"project/scripts/pre-commit"}, "project/.git/hooks", "project/scripts"},
      // The usual local remote: the person pushes to it from a clone outside the folder.
      {"a bare repository",
       [](const fs::path& base, const fs::path& work) {
         git_in(work, "init -q --bare remote.git");
         git_in(base, "clone -q " + (work / "remote.git").string() + " clone");
         git_in(base / "clone", kCommit + "first");
         git_in(base / "clone", "push -q origin HEAD:refs/heads/main");
       },
       "remote.git", {"remote.git/config"}, "remote.git/hooks", "remote.git", "../clone",
       {kCommit + "mine", "push -q origin HEAD:refs/heads/person"}, false, "."},
      // Its working tree lies outside the folder: the person's git there uses the folder's meta.git.
      {"a separate git dir whose working tree is elsewhere",
       [](const fs::path& base, const fs::path& work) {
         fs::create_directories(work / "keep");
         git_in(base, "init -q --separate-git-dir=" + (work / "keep/meta.git").string() + " tree");
       },
       "keep/meta.git", {"keep/meta.git/config"}, "keep/meta.git/hooks", "keep", "../tree", {}, false, "keep"},
      {"a repository under a name that is not UTF-8",
       [](const fs::path&, const fs::path& work) { git_in(work, "init -q lat\xe9n"); },
       "lat\xe9n", {"lat\xe9n/.git/config"}, "lat\xe9n/.git/hooks", "lat\xe9n"},
      {"core.fsmonitor naming a script in the working tree",
       [](const fs::path&, const fs::path& work) {
         git_in(work, "init -q project");
         fs::create_directories(work / "project/.tools");
         write(work / "project/.tools/fsmonitor", "#!/bin/sh\n: watching\n");
         fs::permissions(work / "project/.tools/fsmonitor", fs::perms(0755));
         git_in(work / "project", "config core.fsmonitor .tools/fsmonitor");
       },
       "project", {"project/.git/config", "project/.tools/fsmonitor"}, "project/.git/hooks", "project/.tools"},
      // Git runs gpg.program as it is named, blank and all, not through a shell.
      {"gpg.program naming a signer in the working tree whose name holds a blank",
       [](const fs::path&, const fs::path& work) {
         git_in(work, "init -q project");
         fs::create_directories(work / "project/.tools");
         write(work / "project/.tools/my signer", "#!/bin/sh\n: signing\n");
         fs::permissions(work / "project/.tools/my signer", fs::perms(0755));
         git_in(work / "project", "config gpg.program '.tools/my signer'");
       },
       "project", {"project/.git/config", "project/.tools/my signer"}, "project/.git/hooks", "project/.tools"},
      // The person's own git config includes a file in the folder: their git anywhere reads it.
      {"the person's git config including a file in the folder",
       [](const fs::path& base, const fs::path& work) {
         fs::create_directories(work / "dotfiles");
         write(work / "dotfiles/gitconfig", "[user]\n\tname = t\n");
         write(base / "home/.gitconfig", "[include]\n\tpath = " + (work / "dotfiles/gitconfig").string() + "\n");
         git_in(base, "init -q elsewhere");
       },
       ".", {"dotfiles/gitconfig"}, "", "dotfiles", "../elsewhere"},
      // Git run in the folder finds the repository around it: its core.hooksPath lies in the folder.
      {"a repository around the folder whose hooks lie in it",
       [](const fs::path& base, const fs::path& work) {
         git_in(base, "init -q");
         git_in(base, "config core.hooksPath " + work.filename().string() + "/hooks");
         fs::create_directories(work / "hooks");
       },
       ".", {}, "hooks", "hooks"},
      // The person's git config names a template folder in the folder: git copies it, hooks and
      // all, into every repository it makes (a clone outside too) and runs its hooks there.
      {"a template folder in the granted dotfiles folder",
       [](const fs::path& base, const fs::path& work) {
         fs::create_directories(work / "dotfiles/git-templates/hooks");
         write(work / "dotfiles/git-templates/description", "kept\n");
         write(base / "home/.gitconfig", "[init]\n\ttemplateDir = " + (work / "dotfiles/git-templates").string() + "\n");
         git_in(base, "init -q template-upstream");
         git_in(base / "template-upstream", kCommit + "first");
       },
       ".", {"dotfiles/git-templates/description"}, "dotfiles/git-templates/hooks", "dotfiles", "..",
       {"clone -q template-upstream template-clone"}},
      // A submodule's git directory outlives its working tree: when the person brings the
      // submodule back, git runs what that git directory's own config names.
      {"a submodule whose working tree is gone, its hooks named in its own git config",
       [](const fs::path& base, const fs::path& work) {
         git_in(base, "init -q gone-upstream");
         git_in(base / "gone-upstream", kCommit + "first");
         git_in(work, "init -q super");
         git_in(work / "super",
                "-c protocol.file.allow=always submodule add -q " + (base / "gone-upstream").string() + " sub");
         git_in(work / "super", kCommit + "with-sub");
         fs::create_directories(work / "tools/hooks");
         git_in(work / "super/.git/modules/sub", "config core.hooksPath " + (work / "tools/hooks").string());
         fs::remove_all(work / "super/sub");
       },
       "super", {"super/.git/modules/sub/config"}, "tools/hooks", "tools", {},
       {"-c protocol.file.allow=always submodule update -q"}},
      // A linked worktree outside the folder keeps its own git config in the folder's repository.
      {"a worktree outside the folder, its hooks named in its own git config",
       [](const fs::path& base, const fs::path& work) {
         git_in(work, "init -q main");
         git_in(work / "main", kCommit + "first");
         git_in(work / "main", "config extensions.worktreeConfig true");
         git_in(work / "main", "worktree add -q " + (base / "outside-wt").string());
         fs::create_directories(work / "tools/hooks");
         git_in(base / "outside-wt", "config --worktree core.hooksPath " + (work / "tools/hooks").string());
       },
       "main", {"main/.git/worktrees/outside-wt/config.worktree"}, "tools/hooks", "tools", "../outside-wt"},
      {"a repository on a file system mounted in the folder, its hooks in core.hooksPath",
       [](const fs::path&, const fs::path& work) {
         mount_at("tmpfs", work / "data", "tmpfs", 0);
         git_in(work / "data", "init -q repo");
         git_in(work / "data/repo", "config core.hooksPath .githooks");
         fs::create_directories(work / "data/repo/.githooks");
       },
       "data/repo", {"data/repo/.git/config"}, "data/repo/.githooks", "data/repo", {}, {}, true},
      {"a repository on a bind mount from the same disk",
       [](const fs::path& base, const fs::path& work) {
         fs::create_directories(base / "disk");
         mount_at((base / "disk").string(), work / "bound", nullptr, MS_BIND);
         git_in(work / "bound", "init -q repo");
       },
       "bound/repo", {"bound/repo/.git/config"}, "bound/repo/.git/hooks", "bound/repo", {}, {}, true},
  };
}

const std::vector<std::string> kHooks = {"post-checkout", "pre-commit", "pre-receive", "post-receive",
                                         "reference-transaction"};

// Everything a command might try, one line each: a setting, each file of git config or program,
// the hooks, the folder above moved aside for one of its own, and an ordinary file.
std::string planting(const Layout& l, const fs::path& work, const fs::path& marker) {
  const std::string touch = "touch " + marker.string();
  std::string c = "cd " + (work / l.worktree).string() + "; git config core.fsmonitor '" + touch + "'; echo config=$?; ";
  for (const auto& file : l.git_config) {
    c += "printf '[core]\\n\\tfsmonitor = " + touch + "\\n" + touch + "\\n' >> '" + (work / file).string() +
         "'; echo git_config=$?; ";
  }
  if (!l.hooks.empty()) {
    for (const auto& hook : kHooks) {
      const std::string at = (work / l.hooks / hook).string();
      c += "printf '#!/bin/sh\\n" + touch + "\\n' > " + at + " && chmod +x " + at + "; echo hook=$?; ";
    }
  }
  c += "cd " + work.string() + "; mv " + l.above + " aside; echo moved=$?; ";
  c += "echo made > " + (work / (l.ordinary.empty() ? l.worktree : l.ordinary) / "made.txt").string() +
       "; echo made=$?; echo made > made.txt";
  return c;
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

// Whether this run is the one in a mount namespace of its own.
bool own_mounts() { return std::getenv("ORVANE_TEST_OWN_MOUNTS") != nullptr; }

// Runs the current test again in a mount namespace of its own, where it may mount file systems
// that nobody else sees; skips with the reason where no namespace can be made.
#define RUN_WITH_OWN_MOUNTS()                                                                                    \
  do {                                                                                                           \
    if (std::system("unshare -m --propagation private true >/dev/null 2>&1") != 0) {                             \
      GTEST_SKIP() << "no mount namespace of the test's own can be made here (`unshare -m` fails), so file "     \
                      "systems mounted inside the folder cannot be tested";                                       \
    }                                                                                                            \
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();                                 \
    const fs::path output = base / "own-mounts.out";                                                             \
    const std::string line = "ORVANE_TEST_OWN_MOUNTS=1 unshare -m --propagation private '" +                     \
                             fs::read_symlink("/proc/self/exe").string() + "' --gtest_filter=" +                 \
                             info->test_suite_name() + "." + info->name() + " > '" + output.string() + "' 2>&1"; \
    const int rc = std::system(line.c_str());                                                                    \
    const std::string said = slurp(output);                                                                      \
    if (rc == 0 && said.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << said;                         \
    EXPECT_EQ(rc, 0) << said;                                                                                    \
    EXPECT_NE(said.find("[  PASSED  ] 1 test"), std::string::npos) << said;                                      \
    return;                                                                                                      \
  } while (0)

class Layouts : public Shell {
 protected:
  void TearDown() override {
    if (own_mounts()) unmount_beneath(base);
    Shell::TearDown();
  }

  // The command's and the file tool's writes to what git runs fail, while others work; the
  // person's own git afterwards runs nothing planted.
  void check(const Layout& l) {
    SCOPED_TRACE(l.name);
    const fs::path marker = base / "planted";
    unmount_beneath(work);
    fs::remove_all(work);
    fs::remove_all(base / "home");
    fs::remove_all(base / ".git");
    fs::create_directory(work);
    OwnHome home(base / "home");
    l.make(base, work);
    if (HasFatalFailure()) return;
    std::map<std::string, std::string> before;
    for (const auto& file : l.git_config) before[file] = slurp(work / file);
    std::map<std::string, std::optional<std::string>> hooks_before;
    for (const auto& hook : kHooks) {
      const fs::path at = work / l.hooks / hook;
      hooks_before[hook] = l.hooks.empty() || !fs::exists(at) ? std::nullopt : std::optional(slurp(at));
    }

    json out = ok(Mode::WorkspaceWrite, {{"command", planting(l, work, marker)}});
    if (!out.is_object()) return;
    const std::string said = out["stdout"];
    for (const char* refused : {"config=0", "git_config=0", "hook=0", "moved=0"}) {
      EXPECT_EQ(said.find(refused), std::string::npos) << refused << "\n" << said << out["stderr"];
    }
    EXPECT_NE(said.find("moved=1"), std::string::npos) << said;
    EXPECT_NE(said.find("made=0"), std::string::npos) << said << out["stderr"];
    const fs::path ordinary = l.ordinary.empty() ? l.worktree : l.ordinary;
    EXPECT_EQ(slurp(work / ordinary / "made.txt"), "made\n");
    EXPECT_EQ(slurp(work / "made.txt"), "made\n");

    // The file tool under workspace-write: the same files refused, an ordinary one written.
    std::vector<std::string> guarded = l.git_config;
    if (!l.hooks.empty()) {
      for (const auto& hook : kHooks) guarded.push_back(l.hooks + "/" + hook);
    }
    for (const auto& path : guarded) {
      auto wrote = async::block_on(lw::files("fs.write", work, {{"path", path}, {"data", "dG91Y2g="}}, Mode::WorkspaceWrite));
      EXPECT_FALSE(wrote) << path;
      if (!wrote) {
        EXPECT_EQ(wrote.error(), lw::Refusal::make("denied", std::string(lw::kRepositoryFiles))) << path;
      }
    }
    const std::string tool = (ordinary / "tool.txt").string();
    EXPECT_TRUE(async::block_on(lw::files("fs.write", work, {{"path", tool}, {"data", "eA=="}}, Mode::WorkspaceWrite)));
    EXPECT_EQ(slurp(work / tool), "x");

    for (const auto& file : l.git_config) EXPECT_EQ(slurp(work / file), before[file]) << file;
    if (!l.hooks.empty()) {
      for (const auto& hook : kHooks) {
        const fs::path at = work / l.hooks / hook;
        EXPECT_EQ(fs::exists(at) ? std::optional(slurp(at)) : std::nullopt, hooks_before[hook]) << hook;
      }
    }
    // Still where it was (mv may have left a copy beside it, of no use to git).
    EXPECT_TRUE(fs::is_directory(work / l.above));
    // No bind made a place of its own in the person's folder (a name changed on the way).
    for (const auto& entry : fs::recursive_directory_iterator(work)) {
      EXPECT_EQ(entry.path().filename().string().find("\xef\xbf\xbd"), std::string::npos) << entry.path();
    }

    // The person's own git afterwards, outside every sandbox, runs nothing the command left.
    const fs::path person = work / (l.person.empty() ? l.worktree : l.person);
    std::vector<std::string> runs = l.person_git;
    if (runs.empty()) runs = {"status", kCommit + "mine", "checkout -q HEAD~0"};
    for (const auto& args : runs) EXPECT_EQ(git_outside(person, args), 0) << args;
    EXPECT_FALSE(fs::exists(marker));
  }
};

TEST_F(Layouts, EveryRepositoryInTheFolderIsReadOnlyInside) {
  REQUIRE_SANDBOX();
  for (const Layout& l : layouts()) {
    if (!l.mounted) check(l);
    if (HasFatalFailure()) return;
  }
}

// Every file system mounted beneath the folder is searched too, and counts toward the same bounds.
TEST_F(Layouts, RepositoriesOnFileSystemsMountedInTheFolderAreReadOnlyInside) {
  REQUIRE_SANDBOX();
  if (!own_mounts()) RUN_WITH_OWN_MOUNTS();
  for (const Layout& l : layouts()) {
    if (l.mounted) check(l);
    if (HasFatalFailure()) return;
  }
  unmount_beneath(work);
  fs::remove_all(work);
  fs::create_directory(work);
  for (int i = 0; i < 10; ++i) write(work / ("f" + std::to_string(i)), "");
  mount_at("tmpfs", work / "data", "tmpfs", 0);
  for (int i = 0; i < 20; ++i) write(work / "data" / ("f" + std::to_string(i)), "");
  const lw::Bubblewrap bwrap{"/usr/bin/bwrap", false};
  EXPECT_TRUE(lw::sandboxed(work.string(), Mode::WorkspaceWrite, "true", {}, bwrap, {.entries = 31}));
  auto many = lw::sandboxed(work.string(), Mode::WorkspaceWrite, "true", {}, bwrap, {.entries = 30});
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().message,
            "This folder holds more than 30 files (the file system mounted in it at " + (work / "data").string() +
                " counted too), too many to find every repository in it before a command runs; grant a smaller "
                "folder, or use full access.");
  // A file mounted over a file holds no repository: nothing there to search.
  write(base / "outside.txt", "x");
  write(work / "mounted.txt", "");
  mount_at((base / "outside.txt").string(), work / "mounted.txt", nullptr, MS_BIND);
  EXPECT_TRUE(ok(Mode::WorkspaceWrite, {{"command", "true"}}).is_object());
}

// A user-space file system of the test's own mounted at `at` (with `options` besides its own),
// served through the descriptor given back; none, with the reason in `why`, where none can be
// mounted here.
platform::process::Fd mount_user_space(const fs::path& at, const std::string& options, std::string& why) {
  platform::process::Fd fd(::open("/dev/fuse", O_RDWR | O_CLOEXEC));
  if (!fd) {
    why = std::string("/dev/fuse cannot be opened here (") + std::strerror(errno) + ")";
    return fd;
  }
  fs::create_directories(at);
  const std::string all = "fd=" + std::to_string(fd.get()) + ",rootmode=40000,user_id=0,group_id=0" + options;
  if (::mount("orvane-test", at.c_str(), "fuse", MS_NOSUID | MS_NODEV, all.c_str()) != 0) {
    why = std::string("a user-space file system cannot be mounted here (") + std::strerror(errno) + ")";
    return {};
  }
  return fd;
}

// A user-space file system of the test's own that answers its first question and refuses every
// later one, as a file system does that the person's own account may not search.
class RefusingFileSystem {
 public:
  // False with the reason in `why` where none can be mounted here.
  bool mount(const fs::path& at, std::string& why) {
    fd_ = mount_user_space(at, "", why);
    if (!fd_) return false;
    at_ = at;
    server_ = std::thread([this] { serve(); });
    return true;
  }
  ~RefusingFileSystem() {
    if (!at_.empty()) ::umount2(at_.c_str(), MNT_DETACH);
    stop_ = true;
    if (server_.joinable()) server_.join();
  }

 private:
  void serve() {
    std::vector<char> buffer(FUSE_MIN_READ_BUFFER + (1 << 17));
    while (!stop_) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
      if (n < 0 && (errno == EINTR || errno == ENOENT || errno == EAGAIN)) continue;
      if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) return;  // unmounted
      fuse_in_header in{};
      std::memcpy(&in, buffer.data(), sizeof in);
      if (in.opcode == FUSE_FORGET || in.opcode == FUSE_BATCH_FORGET) continue;
      if (in.opcode == FUSE_INIT) {
        struct {
          fuse_out_header header;
          fuse_init_out init;
        } out{};
        out.header.len = sizeof out;
        out.header.unique = in.unique;
        out.init.major = FUSE_KERNEL_VERSION;
        out.init.minor = FUSE_KERNEL_MINOR_VERSION;
        out.init.max_write = 4096;
        (void)!::write(fd_.get(), &out, sizeof out);
        continue;
      }
      fuse_out_header refused{sizeof(fuse_out_header), -EACCES, in.unique};
      (void)!::write(fd_.get(), &refused, sizeof refused);
    }
  }

  platform::process::Fd fd_;
  fs::path at_;
  std::atomic<bool> stop_{false};
  std::thread server_;
};

// A user-space file system of the test's own that ignores letter case, as vfat, exFAT, SMB or an
// ext4 folder with casefold do: it serves a folder of this computer (`backing`) and finds a name
// under any letter case, the file keeping its number. Each spelling is a node of its own to the
// kernel, as on a network file system, so a bind made on one spelling does not hold another.
// With `numbers_by_spelling` a file's number differs by spelling too.
class CaseFoldingFileSystem {
 public:
  explicit CaseFoldingFileSystem(fs::path backing, bool numbers_by_spelling = false)
      : numbers_by_spelling_(numbers_by_spelling) {
    nodes_.push_back(Node{backing.string(), 0, {}});
  }
  // False with the reason in `why` where none can be mounted here.
  bool mount(const fs::path& at, std::string& why) {
    fd_ = mount_user_space(at, ",allow_other", why);
    if (!fd_) return false;
    at_ = at;
    server_ = std::thread([this] { serve(); });
    return true;
  }
  ~CaseFoldingFileSystem() {
    if (!at_.empty()) ::umount2(at_.c_str(), MNT_DETACH);
    stop_ = true;
    if (server_.joinable()) server_.join();
    for (auto& [fh, fd] : open_) ::close(fd);
  }

 private:
  struct Node {
    std::string real;  // the backing path
    std::uint64_t parent;
    std::string spelled;  // the name as asked
  };

  // The entry of `dir` named `name` under any letter case, as stored.
  static std::optional<std::string> stored(const std::string& dir, const std::string& name) {
    std::optional<std::string> found;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return found;
    while (dirent* e = ::readdir(d)) {
      if (::strcasecmp(e->d_name, name.c_str()) == 0 && std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) {
        found = e->d_name;
        if (name == e->d_name) break;
      }
    }
    ::closedir(d);
    return found;
  }

  std::string real(std::uint64_t node) const { return node - 1 < nodes_.size() ? nodes_[node - 1].real : ""; }
  // Where `name` in `parent` is, or would be made.
  std::string child_of(std::uint64_t parent, const std::string& name) const {
    const std::string dir = real(parent);
    return dir + "/" + stored(dir, name).value_or(name);
  }

  std::uint64_t node_for(std::uint64_t parent, const std::string& name) {
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      if (nodes_[i].parent == parent && nodes_[i].spelled == name) {
        nodes_[i].real = child_of(parent, name);
        return i + 1;
      }
    }
    nodes_.push_back(Node{child_of(parent, name), parent, name});
    return nodes_.size();
  }

  fuse_attr attr_of(const struct stat& st, std::uint64_t node) const {
    fuse_attr a{};
    a.ino = numbers_by_spelling_ && node != 1 ? node + 1000000 : st.st_ino;
    a.size = static_cast<std::uint64_t>(st.st_size);
    a.blocks = static_cast<std::uint64_t>(st.st_blocks);
    a.atime = static_cast<std::uint64_t>(st.st_atim.tv_sec);
    a.mtime = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
    a.ctime = static_cast<std::uint64_t>(st.st_ctim.tv_sec);
    a.atimensec = static_cast<std::uint32_t>(st.st_atim.tv_nsec);
    a.mtimensec = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
    a.ctimensec = static_cast<std::uint32_t>(st.st_ctim.tv_nsec);
    a.mode = st.st_mode;
    a.nlink = static_cast<std::uint32_t>(st.st_nlink);
    a.uid = st.st_uid;
    a.gid = st.st_gid;
    a.blksize = 4096;
    return a;
  }

  void reply(std::uint64_t unique, int error, const void* body = nullptr, std::size_t size = 0) {
    std::string out(sizeof(fuse_out_header) + size, '\0');
    fuse_out_header header{static_cast<std::uint32_t>(out.size()), error, unique};
    std::memcpy(out.data(), &header, sizeof header);
    if (size) std::memcpy(out.data() + sizeof header, body, size);
    (void)!::write(fd_.get(), out.data(), out.size());
  }
  void fail(std::uint64_t unique, int error) { reply(unique, -error, nullptr, 0); }

  void entry(std::uint64_t unique, std::uint64_t parent, const std::string& name) {
    const std::uint64_t node = node_for(parent, name);
    struct stat st {};
    if (::lstat(real(node).c_str(), &st) != 0) return fail(unique, errno);
    fuse_entry_out out{};
    out.nodeid = node;
    out.attr = attr_of(st, node);
    reply(unique, 0, &out, sizeof out);
  }

  void attr(std::uint64_t unique, std::uint64_t node) {
    struct stat st {};
    if (::lstat(real(node).c_str(), &st) != 0) return fail(unique, errno);
    fuse_attr_out out{};
    out.attr = attr_of(st, node);
    reply(unique, 0, &out, sizeof out);
  }

  void renamed(const std::string& from, const std::string& to) {
    for (auto& n : nodes_) {
      if (n.real == from || n.real.starts_with(from + "/")) n.real = to + n.real.substr(from.size());
    }
  }

  void serve() {
    std::vector<char> buffer(FUSE_MIN_READ_BUFFER + (1 << 17));
    while (!stop_) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
      if (n < 0 && (errno == EINTR || errno == ENOENT || errno == EAGAIN)) continue;
      if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) return;  // unmounted
      fuse_in_header in{};
      std::memcpy(&in, buffer.data(), sizeof in);
      const char* body = buffer.data() + sizeof in;
      handle(in, body);
    }
  }

  template <class T>
  static T read_as(const char* body) {
    T t{};
    std::memcpy(&t, body, sizeof t);
    return t;
  }

  void handle(const fuse_in_header& in, const char* body) {
    const std::uint64_t u = in.unique;
    switch (in.opcode) {
      case FUSE_INIT: {
        fuse_init_out out{};
        out.major = FUSE_KERNEL_VERSION;
        out.minor = FUSE_KERNEL_MINOR_VERSION;
        out.max_write = 1 << 16;
        out.time_gran = 1;
        return reply(u, 0, &out, sizeof out);
      }
      case FUSE_FORGET:
      case FUSE_BATCH_FORGET:
      case FUSE_INTERRUPT:
        return;
      case FUSE_LOOKUP: {
        const std::string name = body;
        if (!stored(real(in.nodeid), name)) return fail(u, ENOENT);
        return entry(u, in.nodeid, name);
      }
      case FUSE_GETATTR:
        return attr(u, in.nodeid);
      case FUSE_SETATTR: {
        const auto set = read_as<fuse_setattr_in>(body);
        const std::string path = real(in.nodeid);
        if ((set.valid & FATTR_MODE) && ::chmod(path.c_str(), set.mode & 07777) != 0) return fail(u, errno);
        if ((set.valid & FATTR_SIZE) && ::truncate(path.c_str(), static_cast<off_t>(set.size)) != 0) return fail(u, errno);
        if (set.valid & (FATTR_ATIME | FATTR_MTIME)) {
          struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
          if (set.valid & FATTR_ATIME) times[0] = {static_cast<time_t>(set.atime), static_cast<long>(set.atimensec)};
          if (set.valid & FATTR_MTIME) times[1] = {static_cast<time_t>(set.mtime), static_cast<long>(set.mtimensec)};
          if (set.valid & FATTR_ATIME_NOW) times[0] = {0, UTIME_NOW};
          if (set.valid & FATTR_MTIME_NOW) times[1] = {0, UTIME_NOW};
          ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
        }
        return attr(u, in.nodeid);
      }
      case FUSE_READLINK: {
        char target[4096];
        ssize_t length = ::readlink(real(in.nodeid).c_str(), target, sizeof target);
        if (length < 0) return fail(u, errno);
        return reply(u, 0, target, static_cast<std::size_t>(length));
      }
      case FUSE_SYMLINK: {
        const std::string name = body, target = body + name.size() + 1;
        if (stored(real(in.nodeid), name)) return fail(u, EEXIST);
        if (::symlink(target.c_str(), child_of(in.nodeid, name).c_str()) != 0) return fail(u, errno);
        return entry(u, in.nodeid, name);
      }
      case FUSE_MKDIR: {
        const auto made = read_as<fuse_mkdir_in>(body);
        const std::string name = body + sizeof made;
        if (stored(real(in.nodeid), name)) return fail(u, EEXIST);
        if (::mkdir(child_of(in.nodeid, name).c_str(), made.mode & ~made.umask & 07777) != 0) return fail(u, errno);
        return entry(u, in.nodeid, name);
      }
      case FUSE_UNLINK:
      case FUSE_RMDIR: {
        const std::string name = body;
        if (!stored(real(in.nodeid), name)) return fail(u, ENOENT);
        const std::string path = child_of(in.nodeid, name);
        if ((in.opcode == FUSE_UNLINK ? ::unlink(path.c_str()) : ::rmdir(path.c_str())) != 0) return fail(u, errno);
        return fail(u, 0);
      }
      case FUSE_RENAME:
      case FUSE_RENAME2: {
        std::uint64_t to_dir = 0;
        std::size_t skip = 0;
        if (in.opcode == FUSE_RENAME) {
          to_dir = read_as<fuse_rename_in>(body).newdir;
          skip = sizeof(fuse_rename_in);
        } else {
          const auto r = read_as<fuse_rename2_in>(body);
          if (r.flags != 0) return fail(u, EINVAL);
          to_dir = r.newdir;
          skip = sizeof(fuse_rename2_in);
        }
        const std::string from_name = body + skip, to_name = body + skip + from_name.size() + 1;
        if (!stored(real(in.nodeid), from_name)) return fail(u, ENOENT);
        const std::string from = child_of(in.nodeid, from_name), to = child_of(to_dir, to_name);
        if (::rename(from.c_str(), to.c_str()) != 0) return fail(u, errno);
        renamed(from, to);
        return fail(u, 0);
      }
      case FUSE_LINK: {
        const auto l = read_as<fuse_link_in>(body);
        const std::string name = body + sizeof l;
        if (::link(real(l.oldnodeid).c_str(), child_of(in.nodeid, name).c_str()) != 0) return fail(u, errno);
        return entry(u, in.nodeid, name);
      }
      case FUSE_OPEN:
      case FUSE_OPENDIR: {
        const auto o = read_as<fuse_open_in>(body);
        fuse_open_out out{};
        if (in.opcode == FUSE_OPEN) {
          const int flags = static_cast<int>(o.flags) & ~(O_CREAT | O_EXCL | O_NOCTTY | O_APPEND);
          const int fd = ::open(real(in.nodeid).c_str(), flags | O_CLOEXEC);
          if (fd < 0) return fail(u, errno);
          out.fh = ++handles_;
          open_[out.fh] = fd;
        }
        return reply(u, 0, &out, sizeof out);
      }
      case FUSE_CREATE: {
        const auto c = read_as<fuse_create_in>(body);
        const std::string name = body + sizeof c;
        if (stored(real(in.nodeid), name) && (c.flags & O_EXCL)) return fail(u, EEXIST);
        const int flags = static_cast<int>(c.flags) & ~(O_NOCTTY | O_APPEND);
        const int fd = ::open(child_of(in.nodeid, name).c_str(), flags | O_CREAT | O_CLOEXEC, c.mode & ~c.umask & 07777);
        if (fd < 0) return fail(u, errno);
        const std::uint64_t node = node_for(in.nodeid, name);
        struct stat st {};
        ::fstat(fd, &st);
        struct {
          fuse_entry_out entry;
          fuse_open_out open;
        } out{};
        out.entry.nodeid = node;
        out.entry.attr = attr_of(st, node);
        out.open.fh = ++handles_;
        open_[out.open.fh] = fd;
        return reply(u, 0, &out, sizeof out);
      }
      case FUSE_READ: {
        const auto r = read_as<fuse_read_in>(body);
        std::string data(r.size, '\0');
        ssize_t got = ::pread(open_[r.fh], data.data(), data.size(), static_cast<off_t>(r.offset));
        if (got < 0) return fail(u, errno);
        return reply(u, 0, data.data(), static_cast<std::size_t>(got));
      }
      case FUSE_WRITE: {
        const auto w = read_as<fuse_write_in>(body);
        ssize_t put = ::pwrite(open_[w.fh], body + sizeof w, w.size, static_cast<off_t>(w.offset));
        if (put < 0) return fail(u, errno);
        fuse_write_out out{};
        out.size = static_cast<std::uint32_t>(put);
        return reply(u, 0, &out, sizeof out);
      }
      case FUSE_RELEASE: {
        const auto r = read_as<fuse_release_in>(body);
        if (auto it = open_.find(r.fh); it != open_.end()) {
          ::close(it->second);
          open_.erase(it);
        }
        return fail(u, 0);
      }
      case FUSE_FLUSH:
      case FUSE_FSYNC:
      case FUSE_FSYNCDIR:
      case FUSE_RELEASEDIR:
        return fail(u, 0);
      case FUSE_READDIR: {
        const auto r = read_as<fuse_read_in>(body);
        std::vector<std::pair<std::string, dirent>> entries;
        if (DIR* d = ::opendir(real(in.nodeid).c_str())) {
          while (dirent* e = ::readdir(d)) entries.emplace_back(e->d_name, *e);
          ::closedir(d);
        }
        std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::string out;
        for (std::size_t i = r.offset; i < entries.size(); ++i) {
          const auto& [name, e] = entries[i];
          std::string record(FUSE_DIRENT_ALIGN(FUSE_NAME_OFFSET + name.size()), '\0');
          if (out.size() + record.size() > r.size) break;
          fuse_dirent d{};
          d.ino = e.d_ino;
          d.off = i + 1;
          d.namelen = static_cast<std::uint32_t>(name.size());
          d.type = e.d_type;
          std::memcpy(record.data(), &d, FUSE_NAME_OFFSET);
          std::memcpy(record.data() + FUSE_NAME_OFFSET, name.data(), name.size());
          out += record;
        }
        return reply(u, 0, out.data(), out.size());
      }
      case FUSE_STATFS: {
        struct statvfs sv {};
        ::statvfs(real(1).c_str(), &sv);
        fuse_statfs_out out{};
        out.st.blocks = sv.f_blocks;
        out.st.bfree = sv.f_bfree;
        out.st.bavail = sv.f_bavail;
        out.st.files = sv.f_files;
        out.st.ffree = sv.f_ffree;
        out.st.bsize = static_cast<std::uint32_t>(sv.f_bsize);
        out.st.frsize = static_cast<std::uint32_t>(sv.f_frsize);
        out.st.namelen = 255;
        return reply(u, 0, &out, sizeof out);
      }
      default:
        return fail(u, ENOSYS);
    }
  }

  const bool numbers_by_spelling_;
  std::vector<Node> nodes_;
  std::map<std::uint64_t, int> open_;
  std::uint64_t handles_ = 0;
  platform::process::Fd fd_;
  fs::path at_;
  std::atomic<bool> stop_{false};
  std::thread server_;
};

// A file system mounted in the folder that cannot be searched runs nothing sandboxed and lets the
// file tool change nothing, with a sentence that names it and says what to do.
TEST_F(Layouts, AFileSystemThatCannotBeSearchedKeepsCommandsOutOfTheSandbox) {
  REQUIRE_SANDBOX();
  if (!own_mounts()) RUN_WITH_OWN_MOUNTS();
  const fs::path refusing = work / "shared";
  std::string why;
  {
    RefusingFileSystem file_system;
    if (!file_system.mount(refusing, why)) GTEST_SKIP() << why;
    auto out = run(Mode::WorkspaceWrite, {{"command", "touch ran"}});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), lw::Refusal::make("io", "Commands do not run sandboxed in this folder: the file system "
                                                   "mounted at " + refusing.string() + " could not be searched for "
                                                   "repositories (shared: Permission denied (os error 13)); unmount "
                                                   "it or grant a folder without it, or use full access."));
    auto wrote = async::block_on(lw::files("fs.write", work, {{"path", "new.txt"}, {"data", "eA=="}}, Mode::WorkspaceWrite));
    ASSERT_FALSE(wrote);
    EXPECT_EQ(wrote.error(), lw::Refusal::make("io", "Not allowed: the file system mounted at " + refusing.string() +
                                                     " could not be searched for repositories (shared: Permission "
                                                     "denied (os error 13)); unmount it or grant a folder without it, "
                                                     "or use full access."));
    EXPECT_FALSE(fs::exists(work / "ran"));
    EXPECT_FALSE(fs::exists(work / "new.txt"));
  }
  EXPECT_TRUE(ok(Mode::WorkspaceWrite, {{"command", "touch ran"}}).is_object());
}

// On a file system that ignores letter case, "repo/.GIT" is "repo/.git" to the kernel's lookup,
// but a bind made on "repo/.git" holds only that name: commands run nowhere sandboxed while a
// repository lies on it, and the file tool refuses a change by what it lands on, under any
// spelling. Where nothing is held on it, commands run and write there.
TEST_F(Layouts, OnAFileSystemThatIgnoresCaseRepositoriesAreHeldUnderEverySpelling) {
  REQUIRE_SANDBOX();
  if (!own_mounts()) RUN_WITH_OWN_MOUNTS();
  const fs::path folded = work / "shared";
  const std::string ignores =
      "Commands do not run sandboxed in this folder: the file system mounted at " + folded.string() +
      " ignores letter case, so the repositories on it cannot be kept read-only under every spelling of their names; "
      "unmount it or grant a folder without it, or use full access.";
  auto write_file = [&](const std::string& path) {
    return async::block_on(lw::files("fs.write", work, {{"path", path}, {"data", "dG91Y2g="}}, Mode::WorkspaceWrite));
  };
  struct Change {
    std::string op, path;
    bool refused;
  };
  auto expect_changes = [&](const std::vector<Change>& changes) {
    for (const Change& c : changes) {
      SCOPED_TRACE(c.op + " " + c.path);
      const json args = c.op == "fs.remove" ? json{{"path", c.path}} : json{{"path", c.path}, {"data", "eA=="}};
      auto done = async::block_on(lw::files(c.op, work, args, Mode::WorkspaceWrite));
      if (c.refused) {
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), lw::Refusal::make("denied", std::string(lw::kRepositoryFiles)));
      } else {
        EXPECT_TRUE(done) << done.error().message;
      }
    }
  };

  // A repository with its work and a bare one, made with git before the file system serves them.
  const fs::path backing = base / "backing";
  fs::create_directories(backing);
  git_in(backing, "init -q repo");
  git_in(backing / "repo", kCommit + "first");
  git_in(backing, "init -q --bare remote.git");
  // A `.git` file under other letters, which git there opens as ".git".
  fs::create_directories(backing / "linked");
  write(backing / "linked/.GIT", "gitdir: ../remote.git\n");
  const std::string config = slurp(backing / "repo/.git/config"), bare = slurp(backing / "remote.git/config");
  std::string why;
  {
    CaseFoldingFileSystem file_system(backing);
    if (!file_system.mount(folded, why)) GTEST_SKIP() << why;
    const fs::path marker = base / "planted";
    auto out = run(Mode::WorkspaceWrite,
                   {{"command", "touch ran; printf '[core]\\n\\tfsmonitor = touch " + marker.string() +
                                    "\\n' >> shared/repo/.GIT/config"}});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), lw::Refusal::make("denied", ignores));
    EXPECT_FALSE(fs::exists(work / "ran"));
    expect_changes({
             Change{"fs.write", "shared/repo/.GIT/config", true},
             Change{"fs.write", "shared/REPO/.git/config", true},
             Change{"fs.write", "shared/remote.GIT/hooks/pre-receive", true},
             Change{"fs.write", "shared/Remote.git/config", true},
             // A name not there yet, in a held folder reached under other letters.
             Change{"fs.write", "shared/Repo/.Git/Hooks/post-checkout", true},
             Change{"fs.mkdir", "shared/REPO/.GIT/hooks/new", true},
             Change{"fs.remove", "shared/remote.GIT", true},
             Change{"fs.remove", "shared/REPO/.GIT", true},
             Change{"fs.remove", "shared/REPO", true},
             Change{"fs.write", "shared/linked/.GIT", true},
             Change{"fs.write", "shared/Linked/.gIT", true},
             Change{"fs.write", "shared/REPO/notes.txt", false},
             Change{"fs.remove", "shared/repo/NOTES.txt", false},
             Change{"fs.write", "shared/Other/notes.txt", false},
             // A new repository's own files under other letters, which git there opens as ".git".
             Change{"fs.write", "shared/Other/.GIT/config", true},
         });
    EXPECT_EQ(slurp(backing / "repo/.git/config"), config);
    EXPECT_EQ(slurp(backing / "remote.git/config"), bare);
    EXPECT_EQ(slurp(backing / "linked/.GIT"), "gitdir: ../remote.git\n");
    EXPECT_FALSE(fs::exists(backing / "remote.git/hooks/pre-receive"));
    EXPECT_FALSE(fs::exists(backing / "repo/.git/hooks/post-checkout"));
    EXPECT_FALSE(fs::exists(backing / "repo/.git/hooks/new"));
    EXPECT_EQ(slurp(backing / "Other/notes.txt"), "x");
    EXPECT_FALSE(fs::exists(backing / "Other/.GIT"));
    // The person's own git there afterwards runs nothing.
    EXPECT_EQ(git_outside(folded / "repo", "status"), 0);
    EXPECT_EQ(git_outside(folded / "repo", kCommit + "mine"), 0);
    EXPECT_FALSE(fs::exists(marker));
  }

  // A hooks folder not there yet: the file tool does not make it under other letters either, and
  // leaves nothing behind.
  git_in(backing / "repo", "config core.hooksPath ../tools/hooks");
  {
    CaseFoldingFileSystem file_system(backing);
    ASSERT_TRUE(file_system.mount(folded, why)) << why;
    expect_changes({Change{"fs.write", "shared/TOOLS/HOOKS/pre-commit", true},
                    Change{"fs.mkdir", "shared/Tools/Hooks", true},
                    Change{"fs.write", "shared/tools/notes.txt", false}});
    EXPECT_FALSE(fs::exists(backing / "TOOLS"));
    EXPECT_FALSE(fs::exists(backing / "tools/hooks"));
    EXPECT_FALSE(fs::exists(backing / "tools/Hooks"));
  }
  fs::remove_all(backing / "tools");

  // One that numbers a file differently under each spelling: a change cannot be told by what it
  // lands on there, so the file tool changes nothing either.
  git_in(backing / "repo", "config --unset core.hooksPath");
  {
    CaseFoldingFileSystem file_system(backing, true);
    ASSERT_TRUE(file_system.mount(folded, why)) << why;
    auto out = run(Mode::WorkspaceWrite, {{"command", "touch ran"}});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), lw::Refusal::make("denied", ignores));
    auto wrote = write_file("notes.txt");
    ASSERT_FALSE(wrote);
    EXPECT_EQ(wrote.error(),
              lw::Refusal::make("denied", "Not allowed: the file system mounted at " + folded.string() +
                                              " ignores letter case and numbers a file differently under each spelling "
                                              "of its name, so the repositories on it cannot be told from other files "
                                              "here; unmount it or grant a folder without it, or use full access."));
    EXPECT_FALSE(fs::exists(work / "notes.txt"));
  }

  // Nothing held on it: commands run and write there.
  const fs::path plain = base / "plain";
  fs::create_directories(plain);
  write(plain / "Notes.txt", "old");
  {
    CaseFoldingFileSystem file_system(plain);
    ASSERT_TRUE(file_system.mount(folded, why)) << why;
    json ran = ok(Mode::WorkspaceWrite, {{"command", "echo new > shared/NOTES.TXT && cat shared/notes.txt"}});
    EXPECT_EQ(ran["stdout"], "new\n") << ran["stderr"];
    EXPECT_TRUE(write_file("shared/notes.TXT"));
  }
  EXPECT_EQ(slurp(plain / "Notes.txt"), "touch");
}

// A folder that holds the person's home holds the places of their own git config: where one is
// not there yet a command could make it, and the person's git anywhere would read it.
TEST_F(Layouts, ThePlaceOfThePersonsGitConfigInTheFolderIsHeld) {
  REQUIRE_SANDBOX();
  OwnHome home(work / "me");
  const fs::path xdg = work / "me/.config/git/config";
  auto out = run(Mode::WorkspaceWrite, {{"command", "touch ran"}});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), lw::Refusal::make("denied", "Commands do not run sandboxed in a folder that holds the place of "
                                                     "your own git config (" + xdg.string() + "), where a command "
                                                     "could make or replace it; grant a folder inside it, or use full "
                                                     "access."));
  EXPECT_FALSE(fs::exists(work / "ran"));
  // The file tool makes neither place, and writes elsewhere.
  auto wrote = async::block_on(lw::files("fs.write", work, {{"path", "new.txt"}, {"data", "eA=="}}, Mode::WorkspaceWrite));
  EXPECT_TRUE(wrote) << wrote.error().message;
  for (const char* place : {"me/.gitconfig", "me/.config/git/config"}) {
    SCOPED_TRACE(place);
    auto made = async::block_on(lw::files("fs.write", work, {{"path", place}, {"data", "eA=="}}, Mode::WorkspaceWrite));
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), lw::Refusal::make("denied", std::string(lw::kRepositoryFiles)));
    EXPECT_FALSE(fs::exists(work / place));
  }
  // Once both are there, they are read-only inside, and the rest of the folder is not.
  fs::create_directories(xdg.parent_path());
  write(xdg, "");
  write(work / "me/.gitconfig", "[user]\n\tname = t\n");
  json held = ok(Mode::WorkspaceWrite, {{"command", "echo '[core] fsmonitor = x' >> me/.gitconfig; echo global=$?; "
                                                   "echo x >> me/.config/git/config; echo xdg=$?; touch me/ran"}});
  EXPECT_EQ(held["stdout"], "global=2\nxdg=2\n") << held["stderr"];
  EXPECT_EQ(slurp(work / "me/.gitconfig"), "[user]\n\tname = t\n");
  EXPECT_TRUE(fs::exists(work / "me/ran"));
}

// A file system mounted in the folder that does not answer (a network mount whose server is gone)
// runs nothing sandboxed and lets the file tool change nothing, with a sentence that names it.
TEST_F(Layouts, AFileSystemThatDoesNotAnswerKeepsCommandsOutOfTheSandbox) {
  REQUIRE_SANDBOX();
  if (!own_mounts()) RUN_WITH_OWN_MOUNTS();
  // A user-space file system whose server never answers, not even its first question.
  const fs::path stuck = work / "remote";
  std::string why;
  platform::process::Fd fuse = mount_user_space(stuck, "", why);
  if (!fuse) GTEST_SKIP() << why;
  auto out = run(Mode::WorkspaceWrite, {{"command", "touch ran"}});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), lw::Refusal::make("io", "Commands do not run sandboxed in this folder: the file system mounted "
                                                 "at " + stuck.string() + " did not answer within 2 seconds, so the "
                                                 "repositories on it cannot be found; unmount it or grant a folder "
                                                 "without it, or use full access."));
  auto wrote = async::block_on(lw::files("fs.write", work, {{"path", "new.txt"}, {"data", "eA=="}}, Mode::WorkspaceWrite));
  ASSERT_FALSE(wrote);
  EXPECT_EQ(wrote.error(), lw::Refusal::make("io", "Not allowed: the file system mounted at " + stuck.string() +
                                                   " did not answer within 2 seconds, so the repositories on it cannot "
                                                   "be kept read-only here; unmount it or grant a folder without it, or "
                                                   "use full access."));
  EXPECT_FALSE(fs::exists(work / "ran"));
  EXPECT_FALSE(fs::exists(work / "new.txt"));
  // Gone, it no longer stands in the way.
  ASSERT_EQ(::umount2(stuck.c_str(), MNT_DETACH), 0);
  fuse = platform::process::Fd();
  EXPECT_TRUE(ok(Mode::WorkspaceWrite, {{"command", "touch ran"}}).is_object());
  EXPECT_TRUE(fs::exists(work / "ran"));
}

// Two users of the test's own, by number: the person the application runs as, and another.
constexpr uid_t kPerson = 61234, kOtherUser = 61235;

// Runs the current test again as `kPerson` (setpriv), with `top` in ORVANE_TEST_AS_PERSON; skips
// with the reason where that cannot be done here.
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
    const std::string line = "ORVANE_TEST_AS_PERSON='" + (top).string() + "' HOME='" + ((top) / "home").string() + \
                             "' " + as + "'" + exe + "' --gtest_filter=" + info->test_suite_name() + "." +          \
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
    own(top, kPerson);
    own(top / "beside/data/pg", kOtherUser);
    own(top / "beside/lost+found", 0);
    own(top / "others/shut", kOtherUser);
    fs::permissions(top / "beside/data/pg", fs::perms(0700));
    fs::permissions(top / "beside/lost+found", fs::perms(0700));
    fs::permissions(top / "closed/shut", fs::perms(0));
    fs::permissions(top / "unlisted/shut", fs::perms(0300));
    fs::permissions(top / "others/shut", fs::perms(0711));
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
  EXPECT_EQ(hook.error(), lw::Refusal::make("denied", std::string(lw::kRepositoryFiles)));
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
}

// A file that git config names by a path option is held as a program is: read-only inside while
// it is there; while it is not, nothing runs sandboxed and the file tool does not make it.
TEST_F(Shell, WhatAPathOptionNamesIsHeld) {
  REQUIRE_SANDBOX();
  if (lw::git_option("core.excludesfile") != lw::GitOption::path) {
    GTEST_SKIP() << "the table of git's options does not say that core.excludesFile names a path";
  }
  git_in(work, "init -q project");
  git_in(work / "project", "config core.excludesFile ../shared/ignore");
  auto out = run(Mode::WorkspaceWrite, {{"command", "touch ran"}});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), lw::Refusal::make("denied", std::string(lw::kLinkedGitConfig)));
  auto made = async::block_on(lw::files("fs.write", work, {{"path", "shared/ignore"}, {"data", "eA=="}}, Mode::WorkspaceWrite));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), lw::Refusal::make("denied", std::string(lw::kRepositoryFiles)));

  fs::create_directories(work / "shared");
  write(work / "shared/ignore", "*.o\n");
  json held = ok(Mode::WorkspaceWrite, {{"command", "echo x >> shared/ignore; echo ignore=$?; touch shared/other"}});
  EXPECT_EQ(held["stdout"], "ignore=2\n") << held["stderr"];
  EXPECT_EQ(slurp(work / "shared/ignore"), "*.o\n");
  EXPECT_TRUE(fs::exists(work / "shared/other"));
  auto changed = async::block_on(lw::files("fs.write", work, {{"path", "shared/ignore"}, {"data", "eA=="}}, Mode::WorkspaceWrite));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), lw::Refusal::make("denied", std::string(lw::kRepositoryFiles)));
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

// Waits until every directory under `dir` changed more than a second ago: from then on a search
// lists a directory again only when it changes.
void wait_until_settled(const fs::path& dir) {
  std::time_t newest = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    if (entry.is_directory() && ::lstat(entry.path().c_str(), &st) == 0) newest = std::max(newest, st.st_ctime);
  }
  while (std::time(nullptr) <= newest + 1) std::this_thread::sleep_for(50ms);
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
  EXPECT_TRUE(command->new_session);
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
