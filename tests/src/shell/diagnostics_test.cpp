#include "src/shell/diagnostics.hpp"

#include <chrono>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <source_location>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
namespace diagnostics = orvane_desktop::diagnostics;
using platform::json::Value;
using testing::HasSubstr;
using testing::Not;

namespace {

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void put(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

fs::path crash_log(const TempHome& home) {
  return home.root() / "data" / framework::kAppIdentifier / "crash.log";
}

// Numbered lines "entry 00001 …\n" up to about `size` bytes.
std::string numbered_lines(std::size_t size) {
  std::string text;
  for (int i = 0; text.size() < size; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "entry %05d of an older crash log\n", i);
    text += line;
  }
  text.resize(size);
  return text;
}

struct ChildEnd {
  bool signalled = false;
  int signal = 0;
  int status = 0;
};

// Runs the helper with the test's XDG folders; no core file is left behind.
ChildEnd run_child(const char* mode) {
  pid_t pid = ::fork();
  if (pid == 0) {
    struct rlimit none = {0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    // Keep the crash's own message off the test's output.
    int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0) ::dup2(devnull, STDERR_FILENO);
    ::execl(ORVANE_CRASH_CHILD, ORVANE_CRASH_CHILD, mode, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ChildEnd end;
  end.signalled = WIFSIGNALED(status);
  end.signal = end.signalled ? WTERMSIG(status) : 0;
  end.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return end;
}

const std::regex& line_shape() {
  static const std::regex shape(R"(\[(\d+)\] v0\.2\.0 panic at ([^\n]+)\n)");
  return shape;
}

}  // namespace

// ---- Crash log, through real crashing processes ----

struct CrashCase {
  const char* mode;
  int signal;
  const char* location;
};

class CrashChild : public testing::TestWithParam<CrashCase> {};

TEST_P(CrashChild, LeavesExactlyOneLineAndDiesOfItsSignal) {
  TempHome home;
  ASSERT_FALSE(fs::exists(crash_log(home).parent_path()));
  std::time_t before = std::time(nullptr);
  ChildEnd end = run_child(GetParam().mode);
  // time() reads a coarse clock that can lag the crash writer's clock by a tick.
  std::time_t after = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());

  ASSERT_TRUE(end.signalled) << "exit status " << end.status;
  EXPECT_EQ(end.signal, GetParam().signal);
  std::string log = slurp(crash_log(home));
  std::smatch m;
  ASSERT_TRUE(std::regex_match(log, m, line_shape())) << log;
  EXPECT_EQ(m[2].str(), GetParam().location);
  long secs = std::stol(m[1].str());
  EXPECT_GE(secs, before);
  EXPECT_LE(secs, after);
  EXPECT_THAT(log, Not(HasSubstr("secret")));
}

INSTANTIATE_TEST_SUITE_P(Modes, CrashChild,
                         testing::Values(CrashCase{"terminate", SIGABRT, "std::terminate"},
                                         CrashCase{"throw", SIGABRT, "std::terminate"},
                                         CrashCase{"segv", SIGSEGV, "signal SIGSEGV"},
                                         CrashCase{"fpe", SIGFPE, "signal SIGFPE"},
                                         CrashCase{"abort", SIGABRT, "signal SIGABRT"}),
                         [](const auto& info) { return std::string(info.param.mode); });

TEST(CrashLog, LinesAreAppendedInOrder) {
  TempHome home;
  ASSERT_TRUE(run_child("segv").signalled);
  ASSERT_TRUE(run_child("terminate").signalled);
  std::string log = slurp(crash_log(home));
  EXPECT_THAT(log, testing::MatchesRegex(R"(\[[0-9]+\] v0\.2\.0 panic at signal SIGSEGV
\[[0-9]+\] v0\.2\.0 panic at std::terminate
)"));
}

TEST(CrashLog, SignalHandlerCutsALargeLogToItsTail) {
  TempHome home;
  std::string old = numbered_lines(100000);
  put(crash_log(home), old);
  ASSERT_TRUE(run_child("segv").signalled);
  std::string log = slurp(crash_log(home));
  std::string kept = diagnostics::tail(old, diagnostics::kCrashLogKeep);
  ASSERT_LE(kept.size(), diagnostics::kCrashLogKeep);
  ASSERT_THAT(kept, testing::StartsWith("entry "));
  ASSERT_EQ(log.substr(0, kept.size()), kept);
  std::string added = log.substr(kept.size());
  EXPECT_TRUE(std::regex_match(added, line_shape())) << added;
}

TEST(CrashLog, TaskFailureWritesItsSourceLocationAndTheProcessGoesOn) {
  TempHome home;
  ChildEnd end = run_child("task");
  ASSERT_FALSE(end.signalled);
  EXPECT_EQ(end.status, 0);
  std::string log = slurp(crash_log(home));
  std::smatch m;
  ASSERT_TRUE(std::regex_match(log, m, line_shape())) << log;
  EXPECT_THAT(m[2].str(), testing::MatchesRegex(".*crash_child\\.cpp:[0-9]+"));
  EXPECT_THAT(log, Not(HasSubstr("secret")));
}

// Exceptions that escape work the runtime runs reach the crash log through its hook, with the
// place that caught them below the source tree and never their message.
struct EscapeCase {
  const char* mode;
  const char* location;  // a pattern
};

class EscapedFailure : public testing::TestWithParam<EscapeCase> {};

TEST_P(EscapedFailure, LeavesOneLineAndTheProcessGoesOn) {
  TempHome home;
  ChildEnd end = run_child(GetParam().mode);
  ASSERT_FALSE(end.signalled) << "signal " << end.signal;
  EXPECT_EQ(end.status, 0);
  std::string log = slurp(crash_log(home));
  std::smatch m;
  ASSERT_TRUE(std::regex_match(log, m, line_shape())) << log;
  EXPECT_THAT(m[2].str(), testing::MatchesRegex(GetParam().location));
  EXPECT_THAT(log, Not(HasSubstr("secret")));
}

INSTANTIATE_TEST_SUITE_P(
    Places, EscapedFailure,
    testing::Values(EscapeCase{"blocking-job", "platform/src/runtime\\.cpp:[0-9]+"},
                    EscapeCase{"runtime-task", "platform/src/runtime\\.cpp:[0-9]+"},
                    EscapeCase{"main-job", "platform/src/runtime\\.cpp:[0-9]+"},
                    EscapeCase{"framework-main-job", "framework/src/app\\.cpp:[0-9]+"}),
    [](const auto& info) {
      std::string name = info.param.mode;
      for (auto& c : name) c = c == '-' ? '_' : c;
      return name;
    });

TEST(CrashLog, PlacesAreNamedBelowTheSourceTree) {
  // Compiled the way the program is, so the prefix is the same (relative or absolute).
  EXPECT_EQ(diagnostics::source_path(std::source_location::current().file_name()), "tests/src/shell/diagnostics_test.cpp");
  EXPECT_EQ(diagnostics::source_path("elsewhere/x.cpp"), "elsewhere/x.cpp");
}

// The bound, through the in-process path (the same writer as the signal handlers).
struct BoundCase {
  const char* name;
  std::string before;
  std::string kept;  // what remains of it before the new line
};

BoundCase bound_case(const char* name, std::string before, bool valid = true) {
  std::string kept = before.size() <= diagnostics::kCrashLogLimit ? before
                     : valid ? diagnostics::tail(before, diagnostics::kCrashLogKeep)
                             : std::string();
  return BoundCase{name, std::move(before), std::move(kept)};
}

class CrashLogBound : public testing::TestWithParam<BoundCase> {};

TEST_P(CrashLogBound, AppliesBeforeTheNewLine) {
  TempHome home;
  put(crash_log(home), GetParam().before);
  diagnostics::install_panic_hook(home.paths);
  diagnostics::task_panicked(nullptr);
  std::string log = slurp(crash_log(home));
  const std::string& kept = GetParam().kept;
  if (GetParam().before.size() > diagnostics::kCrashLogLimit) {
    EXPECT_LE(kept.size(), diagnostics::kCrashLogKeep);
  }
  ASSERT_GE(log.size(), kept.size());
  EXPECT_EQ(log.substr(0, kept.size()), kept);
  EXPECT_TRUE(std::regex_match(log.substr(kept.size()), line_shape())) << log.substr(kept.size());
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, CrashLogBound,
    testing::Values(bound_case("small", "[1] v0.2.0 panic at a:1\n"),
                    bound_case("at_the_limit", numbered_lines(65536)),
                    bound_case("one_byte_over", numbered_lines(65537)),
                    bound_case("large", numbered_lines(100000)),
                    // Not UTF-8: started afresh, only the new line remains.
                    bound_case("invalid_byte", numbered_lines(50000) + "\xff" + numbered_lines(50000), false),
                    bound_case("overlong", numbered_lines(70000) + "\xc0\xaf\n", false),
                    bound_case("surrogate", numbered_lines(70000) + "\xed\xa0\x80\n", false),
                    bound_case("cut_character_at_end", numbered_lines(70000) + "\xe1\x88", false),
                    // Valid multi-byte text across read chunks.
                    bound_case("multibyte", [] {
                      std::string s;
                      while (s.size() < 140000) s += "l\xe1\xbb\x97i \xf0\x9f\x98\x80 d\xc3\xb2ng\n";
                      return s;
                    }())),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CrashLog, LineFormat) {
  EXPECT_EQ(diagnostics::crash_line(1700000000, "src/a.cpp:12"), "[1700000000] v0.2.0 panic at src/a.cpp:12");
  EXPECT_EQ(diagnostics::crash_line(-5, "x:1"), "[0] v0.2.0 panic at x:1");
}

// ---- tail ----

struct TailCase {
  std::string text;
  std::size_t bound;
  std::string expected;
};

class Tail : public testing::TestWithParam<TailCase> {};

TEST_P(Tail, KeepsWholeLinesOfTheWindow) {
  EXPECT_EQ(diagnostics::tail(GetParam().text, GetParam().bound), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Tail,
    testing::Values(TailCase{"short\n", 16, "short\n"}, TailCase{"exact", 5, "exact"},
                    TailCase{"aaa\nbbb\nccc\n", 6, "ccc\n"},     // window "b\nccc\n"
                    TailCase{"aaa\nbbb\nccc\n", 8, "ccc\n"},     // window "bbb\nccc\n": first LF skipped
                    TailCase{"abcdefgh", 3, "fgh"},             // no LF: the whole window
                    TailCase{"aaaa\n", 1, ""},                  // the LF is the window
                    // The cut falls inside "é" (2 bytes): it moves to the next character.
                    TailCase{"x\xc3\xa9yz", 4, "\xc3\xa9yz"}, TailCase{"x\xc3\xa9yz", 3, "yz"}));

// ---- Report ----

namespace {

diagnostics::ReportInputs secretive_inputs() {
  diagnostics::ReportInputs in;
  in.coding_agents = std::vector<Value>{
      Value{{"installed", true},
            {"name", "Claude Code"},
            {"signed_in", true},
            {"version", "1.2.3"},
            {"path", "/home/someone/.local/bin/claude"},
            {"token", "sk-agent-secret"}},
      Value{{"installed", false}, {"name", "Codex"}, {"signed_in", nullptr}, {"version", nullptr}}};
  in.permissions = Value{{"accessibility", "unsupported"},
                         {"connection_revision", "rev-7"},
                         {"microphone", "unsupported"},
                         {"notifications", "granted"},
                         {"screen_capture", "unsupported"},
                         {"refresh_token", "rt-secret"}};
  in.last_local_runtime_failure = diagnostics::LocalFailure{"start", "command", 17};
  in.server_url = platform::url::parse("https://user:hunter2@s.example:8443/app/home?token=q-secret#frag");
  in.crash_log = "[1] v0.2.0 panic at a.cpp:1\n";
  in.framework_version = "2.42.5";
  return in;
}

std::vector<std::string> keys_of(const Value& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

}  // namespace

TEST(Report, HoldsExactlyItsKeysInByteOrder) {
  std::string text = diagnostics::serialise(diagnostics::report(secretive_inputs()));
  Value parsed = Value::parse(text);
  EXPECT_EQ(keys_of(parsed), (std::vector<std::string>{"app", "coding_agents", "last_crashes",
                                                       "last_local_runtime_failure", "note",
                                                       "permissions", "server"}));
  // The file itself lists them in that order.
  std::size_t last = 0;
  for (const auto& key : keys_of(parsed)) {
    std::size_t at = text.find("\n  \"" + key + "\": ");
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GT(at, last);
    last = at;
  }
  EXPECT_EQ(text.substr(0, 4), "{\n  ");
  EXPECT_EQ(text.back(), '}');

  EXPECT_EQ(parsed["app"], (Value{{"arch", "x86_64"},
                                  {"name", "Mirevo"},
                                  {"os", "linux"},
                                  {"version", "0.2.0"},
                                  {diagnostics::kFrameworkKey, "2.42.5"}}));
  EXPECT_EQ(keys_of(parsed["app"]),
            (std::vector<std::string>{"arch", "name", "os", "version", diagnostics::kFrameworkKey}));
  EXPECT_EQ(parsed["coding_agents"],
            (Value::array({Value{{"installed", true}, {"name", "Claude Code"}, {"signed_in", true}, {"version", "1.2.3"}},
                           Value{{"installed", false}, {"name", "Codex"}, {"signed_in", nullptr}, {"version", nullptr}}})));
  EXPECT_EQ(parsed["last_crashes"], "[1] v0.2.0 panic at a.cpp:1\n");
  EXPECT_EQ(parsed["last_local_runtime_failure"],
            (Value{{"action", "start"}, {"category", "command"}, {"exit_code", 17}}));
  EXPECT_EQ(parsed["note"], "Holds no credentials, tokens, conversations or home-folder paths.");
  EXPECT_EQ(keys_of(parsed["permissions"]),
            (std::vector<std::string>{"accessibility", "connection_revision", "microphone", "notifications",
                                      "screen_capture"}));
  EXPECT_EQ(parsed["server"], "https://s.example:8443");
}

TEST(Report, CarriesNoSecretFromItsInputs) {
  std::string text = diagnostics::serialise(diagnostics::report(secretive_inputs()));
  for (const char* secret : {"secret", "hunter2", "user", "/home/", "\"token\"", "refresh_token", "/app", "frag"}) {
    EXPECT_THAT(text, Not(HasSubstr(secret))) << secret;
  }
}

TEST(Report, FailuresAndAbsences) {
  diagnostics::ReportInputs in;
  in.coding_agents = platform::fail("probe failed at /home/x");
  in.permissions = platform::fail("The readiness check failed.");
  Value report = diagnostics::report(in);
  EXPECT_EQ(report["coding_agents"], (Value{{"error", "Coding agent status could not be checked."}}));
  EXPECT_EQ(report["permissions"], (Value{{"error", "The readiness check failed."}}));
  EXPECT_TRUE(report["last_crashes"].is_null());
  EXPECT_TRUE(report["last_local_runtime_failure"].is_null());
  EXPECT_TRUE(report["server"].is_null());

  in.last_local_runtime_failure = diagnostics::LocalFailure{"update", "network", std::nullopt};
  EXPECT_TRUE(diagnostics::report(in)["last_local_runtime_failure"]["exit_code"].is_null());
}

TEST(Report, LastCrashesIsTheLogsTail) {
  diagnostics::ReportInputs in;
  std::string small = numbered_lines(16384);
  in.crash_log = small;
  EXPECT_EQ(diagnostics::report(in)["last_crashes"], small);
  std::string big = numbered_lines(40000);
  in.crash_log = big;
  std::string shown = diagnostics::report(in)["last_crashes"];
  EXPECT_LE(shown.size(), 16384u);
  EXPECT_THAT(shown, testing::StartsWith("entry "));
  EXPECT_TRUE(big.ends_with(shown));
}

TEST(Report, ReadsTheCrashLogOnlyAsUtf8) {
  TempHome home;
  EXPECT_EQ(diagnostics::read_crash_log(home.paths), std::nullopt);
  put(crash_log(home), "[1] v0.2.0 panic at a:1\n");
  EXPECT_EQ(diagnostics::read_crash_log(home.paths), "[1] v0.2.0 panic at a:1\n");
  put(crash_log(home), "bad \xff byte\n");
  EXPECT_EQ(diagnostics::read_crash_log(home.paths), std::nullopt);
}

TEST(Report, OriginOf) {
  auto origin = [](const char* text) { return diagnostics::origin_of(*platform::url::parse(text)); };
  EXPECT_EQ(origin("https://s.example:443/x?y#z"), "https://s.example");
  EXPECT_EQ(origin("http://127.0.0.1:8080/app"), "http://127.0.0.1:8080");
  EXPECT_EQ(origin("orvane://widget/chat"), "null");
}

// ---- Export ----

TEST(Export, SavesWhereChosenAndSaysSo) {
  TempHome home;
  fs::path target = home.root() / "my docs" / "report.json";
  fs::create_directories(target.parent_path());
  put(target, "old content that is longer than the report");
  std::string suggested;
  auto notice = diagnostics::export_report("{\n  \"note\": \"x\"\n}", [&](std::string_view name) {
    suggested = name;
    return std::optional<std::string>("file://" + (home.root() / "my%20docs" / "report.json").string());
  });
  EXPECT_EQ(suggested, "mirevo-diagnostics.json");
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->title, "Chẩn đoán");
  EXPECT_EQ(notice->message, "Đã lưu tại " + target.string() + ". Không có gì được gửi đi đâu cả.");
  EXPECT_EQ(slurp(target), "{\n  \"note\": \"x\"\n}");
}

TEST(Export, CancelledOrNotAFileWritesNothingAndShowsNothing) {
  TempHome home;
  int asked = 0;
  for (std::optional<std::string> answer :
       {std::optional<std::string>(), std::optional<std::string>("https://s.example/upload"),
        std::optional<std::string>("file://elsewhere.example/tmp/x.json"), std::optional<std::string>("")}) {
    auto notice = diagnostics::export_report("{}", [&](std::string_view) {
      ++asked;
      return answer;
    });
    EXPECT_FALSE(notice);
  }
  EXPECT_EQ(asked, 4);
  EXPECT_TRUE(fs::is_empty(home.root()));
}

TEST(Export, AFailedWriteIsTold) {
  TempHome home;
  fs::path target = home.root() / "missing-folder" / "r.json";
  auto notice = diagnostics::export_report("{}", [&](std::string_view) {
    return std::optional<std::string>(target.string());
  });
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->title, "Chẩn đoán");
  EXPECT_THAT(notice->message, testing::StartsWith("Could not save the diagnostics: "));
  EXPECT_GT(notice->message.size(), std::string("Could not save the diagnostics: ").size());
  EXPECT_FALSE(fs::exists(target));
}
