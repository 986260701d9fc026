// Local browsers without a real browser: finding the program, the method gate, the engine choice,
// and the DevTools exchange over the pipe against a stand-in browser end (the replies a real
// browser will not give on demand).

#include "src/browsers/local_browser.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "platform/async.hpp"
#include "platform/json.hpp"
#include "src/browsers/devtools.hpp"
#include "support/devtools_peer.hpp"
#include "support/temp_home.hpp"

namespace {

namespace lb = orvane_desktop::local_browser;
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using platform::async::block_on;

platform::Result<json> call(std::shared_ptr<lb::Browsers> browsers, std::string op, json args) {
  return block_on(lb::run(std::move(browsers), std::move(op), std::move(args)));
}

// ---- finding the browser ----

class Executables : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root); }
  void TearDown() override { fs::remove_all(root); }
  void file(const fs::path& p, bool exec = true) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), exec ? 0755 : 0644);
  }
  fs::path root = fs::temp_directory_path() / ("orvane-exe-" + std::to_string(::getpid()));
};

TEST_F(Executables, TheFirstDirectoryWinsThenTheCandidateOrder) {
  file(root / "a" / "google-chrome");
  file(root / "b" / "chromium");
  file(root / "c" / "brave-browser");
  file(root / "c" / "chromium-browser");
  const std::string a = (root / "a").string(), b = (root / "b").string(), c = (root / "c").string();
  struct Case {
    std::string path;
    std::string found;
  } cases[] = {
      {a + ":" + b, a + "/google-chrome"},
      {b + ":" + a, b + "/chromium"},
      {c, c + "/chromium-browser"},
      {"/nowhere:" + c + ":" + a, c + "/chromium-browser"},
  };
  for (const auto& k : cases) {
    auto got = lb::executable(k.path);
    ASSERT_TRUE(got) << k.path;
    EXPECT_EQ(*got, k.found) << k.path;
  }
  file(root / "a" / "chromium");
  EXPECT_EQ(*lb::executable(a), a + "/chromium");
}

TEST_F(Executables, DirectoriesAndDanglingLinksAreSkippedAFileWithoutExecuteIsChosen) {
  fs::create_directories(root / "d" / "chromium");
  fs::create_symlink(root / "gone", root / "d" / "chromium-browser");
  file(root / "d" / "brave-browser", false);
  auto got = lb::executable((root / "d").string());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (root / "d" / "brave-browser").string());

  auto none = lb::executable((root / "empty").string() + ":/nowhere");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Install Chrome, Chromium, Edge or Brave to browse on this computer.");
}

TEST_F(Executables, EmptyAndRelativeEntriesAreNotSearched) {
  file(root / "chromium");
  file(root / "bin" / "chromium");
  const auto before = fs::current_path();
  fs::current_path(root);
  for (const char* path : {"/nowhere:", ":/nowhere", "", ".", "bin", "./bin"}) {
    auto got = lb::executable(path);
    EXPECT_FALSE(got) << path << " found " << (got ? *got : "");
  }
  fs::current_path(before);
}

// ---- the gate and the engine choice ----

TEST(Gate, AllowsExactlyTheFourteenMethods) {
  for (auto m : {"Runtime.evaluate", "Input.dispatchMouseEvent", "Input.dispatchKeyEvent", "Input.insertText",
                 "Page.navigate", "Page.getNavigationHistory", "Page.navigateToHistoryEntry", "Page.reload",
                 "Page.addScriptToEvaluateOnNewDocument", "Page.captureScreenshot",
                 "Emulation.setDeviceMetricsOverride", "Emulation.setTimezoneOverride",
                 "Emulation.setUserAgentOverride", "Emulation.setLocaleOverride"}) {
    EXPECT_TRUE(lb::allowed(m)) << m;
  }
  for (auto m : {"Browser.close", "Target.createTarget", "runtime.evaluate", "Runtime.evaluate ", "Page.setDownloadBehavior",
                 "Network.getCookies", "Runtime.", ""}) {
    EXPECT_FALSE(lb::allowed(m)) << m;
  }
}

TEST(Operations, LocalAnswersWithoutABrowser) {
  TempHome home;
  auto browsers = std::make_shared<lb::Browsers>();
  struct Case {
    std::string op;
    json args;
    std::optional<std::string> refusal;  // none: answers {}
  } cases[] = {
      {"browser.close", {{"id", "8a0c0e55-0000-4000-8000-000000000000"}}, std::nullopt},
      {"browser.close", json::object(), "Name this browse's window."},
      {"browser.frobnicate", json::object(), "Name this browse's window."},
      {"browser.frobnicate", {{"id", "x"}}, "Unknown local browser operation."},
      {"browser.release", {{"id", "x"}}, "Unknown local browser operation."},
      {"browser.control", {{"id", "x"}}, "Unknown local browser operation."},
      {"browser.heartbeat", {{"id", "x"}}, "Unknown local browser operation."},
      {"browser.command", {{"id", "x"}}, "Name a browser operation."},
      {"browser.command", {{"id", "x"}, {"method", 3}}, "Name a browser operation."},
      {"browser.command", {{"id", "x"}, {"method", "Browser.getVersion"}}, "This browser operation is not allowed."},
      {"browser.command", {{"id", "x"}, {"method", "Runtime.evaluate"}}, "This browse has ended."},
      {"browser.command", {{"id", "native-browser"}, {"method", "Runtime.evaluate"}}, "This browse has ended."},
      {"browser.command", {{"id", 7}, {"method", "Runtime.evaluate"}}, "Name this browse's window."},
      {"browser.command", {{"id", "x"}, {"engine", "local"}, {"method", "Runtime.evaluate"}}, "This browse has ended."},
  };
  for (const auto& k : cases) {
    auto got = call(browsers, k.op, k.args);
    if (k.refusal) {
      ASSERT_FALSE(got) << k.op << " " << k.args.dump();
      EXPECT_EQ(got.error(), *k.refusal) << k.op << " " << k.args.dump();
    } else {
      ASSERT_TRUE(got) << k.op << " " << got.error();
      EXPECT_EQ(*got, json::object());
    }
  }
}

TEST(Operations, NativeCallsGoToTheInAppTabs) {
  auto browsers = std::make_shared<lb::Browsers>();
  const json calls[] = {
      {{"engine", "native"}},
      {{"engine", "native"}, {"id", "5d9b2d7e-0000-4000-8000-000000000000"}},
      {{"id", "native-browser-0123456789abcdef0123456789abcdef"}},
      {{"id", "native-browser-"}},
  };
  for (const auto& args : calls) {
    auto got = call(browsers, "browser.close", args);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "The console window is not open.");
  }
  std::vector<std::pair<std::string, json>> seen;
  browsers->native.run = [&seen](std::string op, json args) -> platform::async::Task<platform::Result<json>> {
    seen.emplace_back(op, args);
    co_return json{{"held", false}};
  };
  for (const auto& args : calls) EXPECT_EQ(*call(browsers, "browser.control", args), (json{{"held", false}}));
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].first, "browser.control");
  EXPECT_EQ(seen[2].second, calls[2]);
  // The open of the in-app engine is theirs too.
  EXPECT_TRUE(call(browsers, "browser.open", {{"engine", "native"}}));
  EXPECT_EQ(seen.size(), 5u);
}

TEST(Operations, OpeningAsksOnlyWhenABrowserIsInstalled) {
  TempHome home;
  auto browsers = std::make_shared<lb::Browsers>();
  int asked = 0;
  browsers->launch.paths = home.paths;
  browsers->launch.search_path = (home.root() / "nothing").string();
  browsers->launch.ask = [&asked]() -> platform::async::Task<bool> {
    ++asked;
    co_return false;
  };
  auto none = call(browsers, "browser.open", {{"start_url", "https://example.com/"}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Install Chrome, Chromium, Edge or Brave to browse on this computer.");
  EXPECT_EQ(asked, 0);

  fs::create_directories(home.root() / "bin");
  std::ofstream(home.root() / "bin" / "chromium") << "#!/bin/sh\nexit 0\n";
  browsers->launch.search_path = (home.root() / "bin").string();
  auto declined = call(browsers, "browser.open", json::object());
  ASSERT_FALSE(declined);
  EXPECT_EQ(declined.error(), "Local browsing was cancelled.");
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(fs::exists(home.root() / "cache" / framework::kAppIdentifier / "browsers"));
}

TEST(Operations, CloseAllRaisesTheGenerationAndClosesTheTabs) {
  auto browsers = std::make_shared<lb::Browsers>();
  int tabs_closed = 0;
  browsers->native.close_all = [&] { ++tabs_closed; };
  block_on(lb::close_all(*browsers));
  lb::close_all_now(*browsers);
  EXPECT_EQ(browsers->generation, 2u);
  EXPECT_EQ(tabs_closed, 2);
}

// ---- the DevTools exchange, through "browser.command" ----

class Exchange : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::process::Command stand_in;
    stand_in.program = "/bin/sleep";
    stand_in.args = {"600"};
    stand_in.in = stand_in.out = stand_in.err = platform::process::Stdio::null;
    auto child = platform::process::Child::start(std::move(stand_in), platform::process::Group::own);
    ASSERT_TRUE(child);
    // A profile as a launch makes it: its lock file held by the browser's side.
    profile = home.root() / "profile";
    fs::create_directories(profile);
    platform::process::Fd lock(::open((profile / lb::kProfileLock).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(lock && ::flock(lock.get(), LOCK_EX | LOCK_NB) == 0);
    auto browser = std::make_unique<lb::Browser>(std::move(*child), profile, std::move(lock));
    browser->connection = lb::CdpConnection::over(peer.commands(), peer.answers());
    connection = browser->connection;
    connection->attach("S1");
    browsers->command_limit = 1500ms;
    browsers->browsers.emplace("b1", std::move(browser));
  }

  // Runs one command on another thread; the test plays the browser meanwhile.
  std::future<platform::Result<json>> start(std::string method, std::optional<json> params = json::object()) {
    json args = {{"id", "b1"}, {"method", method}};
    if (params) args["params"] = *params;
    return std::async(std::launch::async, [b = browsers, args] { return call(b, "browser.command", args); });
  }
  json received() {
    auto text = peer.next(30s);
    EXPECT_TRUE(text);
    return text ? json::parse(*text) : json();
  }
  std::string received_text() { return peer.next(30s).value_or(""); }

  TempHome home;
  test_support::DevtoolsPeer peer;
  std::shared_ptr<lb::Browsers> browsers = std::make_shared<lb::Browsers>();
  std::shared_ptr<lb::CdpConnection> connection;
  fs::path profile;
};

TEST_F(Exchange, CommandsCarryGrowingIdsTheirParamsAsSentAndThePageSession) {
  auto first = start("Runtime.evaluate", json{{"expression", "1+1"}});
  EXPECT_EQ(received_text(), R"({"id":1,"method":"Runtime.evaluate","params":{"expression":"1+1"},"sessionId":"S1"})");
  peer.send(R"({"id":1,"result":{"result":{"type":"number","value":2}},"sessionId":"S1"})");
  EXPECT_EQ(*first.get(), (json{{"result", {{"type", "number"}, {"value", 2}}}}));

  auto absent = start("Page.reload", std::nullopt);
  EXPECT_EQ(received_text(), R"({"id":2,"method":"Page.reload","params":{},"sessionId":"S1"})");
  peer.send(R"({"id":2,"result":{}})");
  EXPECT_EQ(*absent.get(), json::object());

  auto null = start("Page.reload", json());
  EXPECT_EQ(received_text(), R"({"id":3,"method":"Page.reload","params":null,"sessionId":"S1"})");
  peer.send(R"({"id":3,"result":{}})");
  EXPECT_TRUE(null.get());

  // The application's own browser-level commands share the ids and go to no session.
  auto own = std::async(std::launch::async, [c = connection] {
    return block_on(c->browser_command("Target.getTargets", json::object()));
  });
  EXPECT_EQ(received_text(), R"({"id":4,"method":"Target.getTargets","params":{}})");
  peer.send(R"({"id":4,"result":{"targetInfos":[]}})");
  EXPECT_EQ(*own.get(), (json{{"targetInfos", json::array()}}));
}

TEST_F(Exchange, MessagesEndAtTheirNulWhereverTheBytesBreak) {
  auto first = start("Runtime.evaluate");
  const auto id = received()["id"].get<std::uint64_t>();
  const std::string reply = R"({"id":)" + std::to_string(id) + R"(,"result":{"piece":"wise"}})";
  // An event and the reply in one write, the reply cut in three.
  const std::string bytes = std::string(R"({"method":"Page.frameNavigated","params":{}})") + '\0' + reply + '\0';
  const auto half = bytes.size() - reply.size() / 2;
  peer.send_bytes(bytes.substr(0, half - 9));
  peer.send_bytes(bytes.substr(half - 9, 9));
  peer.send_bytes(bytes.substr(half));
  EXPECT_EQ(*first.get(), (json{{"piece", "wise"}}));

  // Two replies in one write: the late one is skipped, the next command's is taken.
  auto second = start("Runtime.evaluate");
  const auto next = received()["id"].get<std::uint64_t>();
  peer.send_bytes(R"({"id":)" + std::to_string(id) + R"(,"result":{"late":true}})" + '\0' + R"({"id":)" +
                  std::to_string(next) + R"(,"result":{"mine":true}})" + '\0');
  EXPECT_EQ(*second.get(), (json{{"mine", true}}));
}

TEST_F(Exchange, AMessageOverEightMiBEndsTheConnection) {
  // Sixteen MiB through a pipe on a loaded machine: the time limit is not what this checks.
  browsers->command_limit = 60s;
  // A reply of exactly 8 MiB is delivered.
  auto fits = start("Runtime.evaluate");
  auto id = received()["id"].dump();
  const std::string head = R"({"id":)" + id + R"(,"result":{"v":")", tail = "\"}}";
  peer.send(head + std::string(lb::kMaxMessage - head.size() - tail.size(), 'x') + tail);
  auto got = fits.get();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ((*got)["v"].get<std::string>().size(), lb::kMaxMessage - head.size() - tail.size());

  // One byte more is not, ended or not: the connection is spent.
  auto over = start("Runtime.evaluate");
  id = received()["id"].dump();
  const std::string head2 = R"({"id":)" + id + R"(,"result":{"v":")";
  peer.send_bytes(head2 + std::string(lb::kMaxMessage + 1 - head2.size(), 'x'));
  got = over.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), lb::kTooLarge);
  auto later = start("Runtime.evaluate").get();
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), lb::kTooLarge);
}

TEST_F(Exchange, WithoutAPageSessionAnAgentCommandGoesNowhere) {
  test_support::DevtoolsPeer other;
  auto unattached = lb::CdpConnection::over(other.commands(), other.answers());
  auto got = block_on(unattached->command("Runtime.evaluate", json::object()));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "The local browser has no connection.");
  EXPECT_FALSE(other.next(200ms));
}

TEST_F(Exchange, RepliesAreReadAsTheProtocolSays) {
  struct Case {
    std::string reply;  // "{id}" stands for the command's id
    std::optional<std::string> refusal;
  } cases[] = {
      {R"({"id":{id},"result":7})", "The browser returned an invalid answer."},
      {R"({"id":{id}})", "The browser returned an invalid answer."},
      {R"({"id":{id},"error":{"message":"Execution context was destroyed. Try again"}})",
       "Execution context was destroyed. Try again"},
      {R"({"id":{id},"error":{"message":"Cannot find context"}})", "The local browser refused this operation."},
      {R"({"id":{id},"error":{}})", "The local browser refused this operation."},
      {R"({"id":{id},"error":null,"result":{}})", "The local browser refused this operation."},
      {R"({"id":{id},"result":{"ok":true}})", std::nullopt},
  };
  for (const auto& k : cases) {
    auto pending = start("Runtime.evaluate");
    const auto id = received()["id"].get<std::uint64_t>();
    std::string reply = k.reply;
    reply.replace(reply.find("{id}"), 4, std::to_string(id));
    // Events and replies to other ids come first; none of them settles the command.
    peer.send(R"({"method":"Page.loadEventFired","params":{}})");
    peer.send(R"({"id":)" + std::to_string(id + 100) + R"(,"result":{}})");
    peer.send(reply);
    auto got = pending.get();
    if (k.refusal) {
      ASSERT_FALSE(got) << k.reply;
      EXPECT_EQ(got.error(), *k.refusal);
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, (json{{"ok", true}}));
    }
  }
}

TEST_F(Exchange, AnUnansweredCommandTimesOutAndItsLateReplyIsSkipped) {
  auto first = start("Runtime.evaluate");
  const auto id = received()["id"].get<std::uint64_t>();
  peer.send(R"({"id":)" + std::to_string(id) + R"(.0,"result":{}})");  // 1.0 is not the id 1
  auto got = first.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "The local browser timed out.");

  auto second = start("Runtime.evaluate");
  const auto next = received()["id"].get<std::uint64_t>();
  EXPECT_EQ(next, id + 1);
  peer.send(R"({"id":)" + std::to_string(id) + R"(,"result":{"late":true}})");
  peer.send(R"({"id":)" + std::to_string(next) + R"(,"result":{"mine":true}})");
  EXPECT_EQ(*second.get(), (json{{"mine", true}}));
}

TEST_F(Exchange, AnUnreadableFrameFailsTheCommandAndTheConnectionGoesOn) {
  auto first = start("Runtime.evaluate");
  received();
  peer.send("{not json");
  auto got = first.get();
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().empty());
  auto second = start("Runtime.evaluate");
  const auto id = received()["id"].get<std::uint64_t>();
  peer.send(R"({"id":)" + std::to_string(id) + R"(,"result":{}})");
  EXPECT_TRUE(second.get());
}

TEST_F(Exchange, ADroppedConnectionFailsThisCommandAndEveryLaterOne) {
  auto first = start("Runtime.evaluate");
  received();
  peer.drop();
  auto got = first.get();
  ASSERT_FALSE(got);
  const std::string why = got.error();
  EXPECT_FALSE(why.empty());
  auto later = start("Runtime.evaluate").get();
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), why);
}

TEST_F(Exchange, NavigationGoesOnlyToWebPagesAndAboutBlank) {
  struct Case {
    json params;
    bool sent;
  } cases[] = {
      {{{"url", "file:///etc/passwd"}}, false},
      {{{"url", "FILE:///home"}}, false},
      {{{"url", "javascript:alert(1)"}}, false},
      {{{"url", "data:text/html,<p>x</p>"}}, false},
      {{{"url", "chrome://settings"}}, false},
      {{{"url", "view-source:http://127.0.0.1/"}}, false},
      {{{"url", "about:config"}}, false},
      {{{"url", "/relative"}}, false},
      {{{"url", 3}}, false},
      {json::object(), false},
      {{{"url", "about:blank"}}, true},
      {{{"url", "http://127.0.0.1:9/"}}, true},
      {{{"url", "https://example.com/a?b#c"}}, true},
  };
  for (const auto& k : cases) {
    auto pending = start("Page.navigate", k.params);
    if (!k.sent) {
      auto got = pending.get();
      ASSERT_FALSE(got) << k.params.dump();
      EXPECT_EQ(got.error(), "The local browser opens only http and https addresses and about:blank.");
      continue;
    }
    auto sent = received();
    EXPECT_EQ(sent["params"], k.params);
    peer.send(R"({"id":)" + sent["id"].dump() + R"(,"result":{"frameId":"F"}})");
    EXPECT_TRUE(pending.get()) << k.params.dump();
  }
  // Nothing of the refused ones reached the browser.
  EXPECT_FALSE(peer.next(200ms));
}

TEST_F(Exchange, HistoryEntriesAreCheckedAgainstTheSameRule) {
  const std::string history =
      R"({"currentIndex":1,"entries":[{"id":4,"url":"file:///etc/passwd","title":""},)"
      R"({"id":5,"url":"http://127.0.0.1:9/","title":"page"}]})";
  auto refused = start("Page.navigateToHistoryEntry", json{{"entryId", 4}});
  auto asked = received();
  EXPECT_EQ(asked["method"], "Page.getNavigationHistory");
  peer.send(R"({"id":)" + asked["id"].dump() + R"(,"result":)" + history + "}");
  auto got = refused.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "The local browser opens only http and https addresses and about:blank.");
  EXPECT_FALSE(peer.next(200ms));

  auto allowed = start("Page.navigateToHistoryEntry", json{{"entryId", 5}});
  asked = received();
  peer.send(R"({"id":)" + asked["id"].dump() + R"(,"result":)" + history + "}");
  auto sent = received();
  EXPECT_EQ(sent["method"], "Page.navigateToHistoryEntry");
  EXPECT_EQ(sent["params"], (json{{"entryId", 5}}));
  peer.send(R"({"id":)" + sent["id"].dump() + R"(,"result":{}})");
  EXPECT_TRUE(allowed.get());
}

TEST_F(Exchange, ClosingSendsTheQuitMessageKillsWhatIsLeftAndRemovesTheProfile) {
  auto closing = std::async(std::launch::async, [b = browsers] { return call(b, "browser.close", {{"id", "b1"}}); });
  EXPECT_EQ(received_text(), R"({"id":0,"method":"Browser.close"})");
  // The stand-in ignores the quit request: it is killed after the wait.
  auto got = closing.get();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, json::object());
  EXPECT_FALSE(fs::exists(profile));
  EXPECT_TRUE(browsers->browsers.empty());
  auto again = call(browsers, "browser.command", {{"id", "b1"}, {"method", "Runtime.evaluate"}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "This browse has ended.");
}

TEST_F(Exchange, AProfileRemovedBySomeoneElseIsTheCloseFailure) {
  fs::remove_all(profile);
  auto closing = std::async(std::launch::async, [b = browsers] { return call(b, "browser.close", {{"id", "b1"}}); });
  received();
  auto got = closing.get();
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().find("No such file or directory"), std::string::npos) << got.error();
  EXPECT_TRUE(browsers->browsers.empty());
}

}  // namespace
