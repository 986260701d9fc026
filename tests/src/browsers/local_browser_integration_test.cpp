// Local browsers with the real chromium (headless): a whole browse on a loopback page, the
// navigation rule, the gate, a browser that dies, closing everything while a command runs and an
// open that loses to it; and the launch failures, with the fake browser of tests/support.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <future>

#include "src/browsers/local_browser.hpp"
#include "support/browser_world.hpp"
#include "support/plain_page_server.hpp"

namespace {

namespace lb = orvane_desktop::local_browser;
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using platform::async::block_on;
using test_support::BrowserWorld;

constexpr const char* kPage = R"(<!doctype html><html><head><title>Loopback page</title></head><body>
<p id="text">Hello from the loopback page.</p>
<button id="press" style="position:absolute;left:40px;top:80px;width:160px;height:48px"
  onclick="document.title='Pressed';document.getElementById('text').textContent='The button was pressed.'">Press</button>
</body></html>)";

constexpr const char* kNotAPage = "The local browser opens only http and https addresses and about:blank.";

class RealBrowser : public ::testing::Test {
 protected:
  void SetUp() override { world.real_chromium(); }
  void TearDown() override {
    block_on(lb::close_all(*world.browsers));
    EXPECT_TRUE(world.nothing_left());
  }

  std::string open() {
    auto opened = world.call("browser.open", {{"start_url", "https://ignored.example/"}});
    EXPECT_TRUE(opened) << opened.error();
    if (!opened) return {};
    return (*opened)["id"].get<std::string>();
  }

  BrowserWorld world;
  test_support::PlainPageServer pages{kPage};
};

TEST_F(RealBrowser, BrowsesALoopbackPageAndLeavesNothingBehind) {
  const std::string id = open();
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(world.asked, 1);
  const fs::path profile = world.profiles() / id;
  struct stat st {};
  ASSERT_EQ(::stat(profile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::exists(profile / "DevToolsActivePort"));

  auto navigated = world.command(id, "Page.navigate", {{"url", pages.url()}});
  ASSERT_TRUE(navigated) << navigated.error();
  EXPECT_TRUE(navigated->contains("frameId"));
  EXPECT_EQ(world.wait_for(id, "document.readyState", "complete"), "complete");
  EXPECT_EQ(world.evaluate(id, "location.href"), pages.url());
  EXPECT_EQ(world.evaluate(id, "document.title"), "Loopback page");
  EXPECT_EQ(world.evaluate(id, "document.getElementById('text').innerText"), "Hello from the loopback page.");

  // The page tells where its button is; the click goes there as a real mouse press.
  auto centre = world.evaluate(
      id, "(() => { const r = document.getElementById('press').getBoundingClientRect();"
          " return {x: r.x + r.width / 2, y: r.y + r.height / 2}; })()");
  ASSERT_TRUE(centre.is_object()) << centre.dump();
  for (const char* type : {"mousePressed", "mouseReleased"}) {
    auto pressed = world.command(id, "Input.dispatchMouseEvent",
                                 {{"type", type}, {"x", centre["x"]}, {"y", centre["y"]}, {"button", "left"},
                                  {"clickCount", 1}});
    ASSERT_TRUE(pressed) << pressed.error();
  }
  EXPECT_EQ(world.wait_for(id, "document.title", "Pressed", 5s), "Pressed");
  EXPECT_EQ(world.evaluate(id, "document.body.innerText.trim().split('\\n')[0]"), "The button was pressed.");

  const int leader = world.leader(id);
  ASSERT_GT(leader, 0);
  EXPECT_FALSE(BrowserWorld::mentioning(profile.string()).empty());
  auto closed = world.call("browser.close", {{"id", id}});
  ASSERT_TRUE(closed) << closed.error();
  EXPECT_EQ(*closed, json::object());
  EXPECT_FALSE(fs::exists(profile));
  EXPECT_TRUE(world.nothing_left());
  auto after = world.command(id, "Runtime.evaluate", {{"expression", "1"}});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "This browse has ended.");
  // Closing again is no failure.
  EXPECT_EQ(*world.call("browser.close", {{"id", id}}), json::object());
}

TEST_F(RealBrowser, FilesAndMethodsOutsideTheGateStayOutOfReach) {
  const std::string id = open();
  ASSERT_FALSE(id.empty());
  const std::string secret = (world.home.root() / "secret.txt").string();
  std::ofstream(secret) << "the person's own file";
  for (const std::string& url : {"file://" + secret, std::string("file:///etc/passwd"), std::string("chrome://version"),
                                 "view-source:file://" + secret}) {
    auto refused = world.command(id, "Page.navigate", {{"url", url}});
    ASSERT_FALSE(refused) << url;
    EXPECT_EQ(refused.error(), kNotAPage);
  }
  EXPECT_EQ(world.evaluate(id, "location.href"), "about:blank");

  for (const char* method : {"Browser.getVersion", "Target.createTarget", "Network.getAllCookies", "Page.setDownloadBehavior"}) {
    auto refused = world.command(id, method, {{"url", "about:blank"}});
    ASSERT_FALSE(refused) << method;
    EXPECT_EQ(refused.error(), "This browser operation is not allowed.");
  }
  // The page itself cannot get there either.
  ASSERT_TRUE(world.command(id, "Page.navigate", {{"url", pages.url()}}));
  EXPECT_EQ(world.wait_for(id, "document.readyState", "complete"), "complete");
  world.evaluate(id, "location.href = 'file://" + secret + "'; 0");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(world.evaluate(id, "location.href"), pages.url());
  // The history holds only what was allowed.
  auto history = world.command(id, "Page.getNavigationHistory");
  ASSERT_TRUE(history) << history.error();
  for (const auto& entry : (*history)["entries"]) {
    const auto url = entry["url"].get<std::string>();
    EXPECT_TRUE(url == "about:blank" || url.rfind("http://", 0) == 0) << url;
  }
  auto back = world.command(id, "Page.navigateToHistoryEntry", {{"entryId", (*history)["entries"][0]["id"]}});
  EXPECT_TRUE(back) << back.error();
}

TEST_F(RealBrowser, ABrowserThatDiesIsReportedAndANewOneCanBeOpened) {
  const std::string id = open();
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(world.evaluate(id, "1 + 1"), 2);
  const int leader = world.leader(id);
  ASSERT_GT(leader, 0);
  ASSERT_EQ(::kill(leader, SIGKILL), 0);  // not reaped: the record still holds it

  auto failed = world.command(id, "Runtime.evaluate", {{"expression", "1"}});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error() == "The local browser disconnected." || failed.error().find("127.0.0.1") != std::string::npos)
      << failed.error();
  // The connection is spent: later commands fail the same way until the browser is closed.
  auto again = world.command(id, "Runtime.evaluate", {{"expression", "1"}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), failed.error());
  auto closed = world.call("browser.close", {{"id", id}});
  ASSERT_TRUE(closed) << closed.error();
  EXPECT_FALSE(fs::exists(world.profiles() / id));
  EXPECT_TRUE(world.nothing_left());

  const std::string next = open();
  ASSERT_FALSE(next.empty());
  EXPECT_NE(next, id);
  EXPECT_EQ(world.evaluate(next, "6 * 7"), 42);
  EXPECT_EQ(world.asked, 2);
}

TEST_F(RealBrowser, AReplyOverEightMiBIsNotDelivered) {
  const std::string id = open();
  ASSERT_FALSE(id.empty());
  auto small = world.command(id, "Runtime.evaluate", {{"expression", "'x'.repeat(7 * 1024 * 1024).length"}});
  ASSERT_TRUE(small) << small.error();
  auto shot = world.command(id, "Page.captureScreenshot", {{"format", "png"}});
  ASSERT_TRUE(shot) << shot.error();
  EXPECT_FALSE((*shot)["data"].get<std::string>().empty());
  auto big = world.command(id, "Runtime.evaluate",
                           {{"expression", "'x'.repeat(9 * 1024 * 1024)"}, {"returnByValue", true}});
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().find("127.0.0.1"), std::string::npos) << big.error();
  EXPECT_EQ(*world.call("browser.close", {{"id", id}}), json::object());
}

TEST_F(RealBrowser, CloseAllDuringARunningCommandEndsEverything) {
  const std::string first = open();
  const std::string second = open();
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  auto running = std::async(std::launch::async, [&] {
    return world.command(first, "Runtime.evaluate",
                         {{"expression", "new Promise(r => setTimeout(() => r(1), 20000))"}, {"awaitPromise", true}});
  });
  std::this_thread::sleep_for(500ms);
  const auto began = std::chrono::steady_clock::now();
  block_on(lb::close_all(*world.browsers));
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_LT(took, 12s);
  auto answered = running.get();
  EXPECT_FALSE(answered);
  EXPECT_EQ(world.browsers->generation, 1u);
  EXPECT_TRUE(world.browsers->browsers.empty());
  EXPECT_TRUE(world.no_profiles());
  EXPECT_TRUE(world.nothing_left());
  auto gone = world.command(second, "Runtime.evaluate", {{"expression", "1"}});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "This browse has ended.");
}

TEST_F(RealBrowser, AnOpenThatOverlapsCloseAllDoesNotRegister) {
  auto browsers = world.browsers;
  world.browsers->launch.ask = [browsers]() -> platform::async::Task<bool> {
    // Everything is closed while the person is being asked (the device went away).
    auto closing = lb::close_all(*browsers);
    co_await std::move(closing);
    co_return true;
  };
  auto opened = world.call("browser.open", json::object());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "The device disconnected while opening the browser.");
  EXPECT_TRUE(world.browsers->browsers.empty());
  EXPECT_TRUE(world.no_profiles());
  EXPECT_TRUE(world.nothing_left());
}

// ---- launch failures ----

TEST(LaunchFailures, EachEndsWithItsSentenceAndLeavesNothing) {
  struct Case {
    std::string mode;
    std::string sentence;  // the whole sentence, or its start when `prefix`
    bool prefix = false;
  } cases[] = {
      {"exit", "The browser stopped before it was ready."},
      {"host", "The browser named an unexpected debugging address."},
      {"wss", "The browser named an unexpected debugging address."},
      {"port", "The browser named an unexpected debugging address."},
      {"refuse", "The server 127.0.0.1:", true},
      {"stall", "The local browser did not accept a connection."},
      {"not-json", "", true},
      {"silent", "The local browser did not become ready in time."},
  };
  for (const auto& k : cases) {
    BrowserWorld world;
    world.fake(k.mode, ORVANE_TEST_SUPPORT);
    const auto began = std::chrono::steady_clock::now();
    auto opened = world.call("browser.open", json::object());
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(opened) << k.mode;
    if (k.prefix) {
      EXPECT_EQ(opened.error().rfind(k.sentence, 0), 0u) << k.mode << ": " << opened.error();
      EXPECT_FALSE(opened.error().empty());
    } else {
      EXPECT_EQ(opened.error(), k.sentence) << k.mode;
    }
    if (k.mode == "silent") {
      EXPECT_GE(took, 10s);
    }
    if (k.mode == "stall") {
      EXPECT_GE(took, 5s);
    }
    EXPECT_TRUE(world.no_profiles()) << k.mode;
    EXPECT_TRUE(world.nothing_left()) << k.mode;
    EXPECT_TRUE(world.browsers->browsers.empty());

    // Started exactly as a browse is started, with a profile of its own under the cache folder.
    std::ifstream recorded(world.args_file());
    std::vector<std::string> args;
    for (std::string line; std::getline(recorded, line);) args.push_back(line);
    ASSERT_EQ(args.size(), 6u) << k.mode;
    EXPECT_EQ(args[0], "--remote-debugging-port=0");
    EXPECT_EQ(args[1], "--remote-debugging-address=127.0.0.1");
    EXPECT_EQ(args[2], "--no-first-run");
    EXPECT_EQ(args[3], "--no-default-browser-check");
    EXPECT_EQ(args[4].rfind("--user-data-dir=" + world.profiles().string() + "/", 0), 0u) << args[4];
    EXPECT_EQ(args[5], "about:blank");
  }
}

TEST(LaunchFailures, ACancelledOpenLeavesNoProcessAndNoProfile) {
  BrowserWorld world;
  world.fake("silent", ORVANE_TEST_SUPPORT);
  bool answered = false;
  auto opening = [](std::shared_ptr<lb::Browsers> browsers, bool& answered) -> platform::async::Task<void> {
    auto running = lb::run(std::move(browsers), "browser.open", json::object());
    (void)co_await std::move(running);
    answered = true;
  };
  auto task = platform::async::spawn_task(opening(world.browsers, answered));
  // The fake browser is up and the readiness poll waits for its port file.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (BrowserWorld::mentioning(world.profiles().string()).empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(BrowserWorld::mentioning(world.profiles().string()).empty());
  task.abort();
  block_on(task.stopped());
  EXPECT_FALSE(answered);
  EXPECT_TRUE(world.nothing_left());
  const auto removed_by = std::chrono::steady_clock::now() + 3s;
  while (!world.no_profiles() && std::chrono::steady_clock::now() < removed_by) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(world.no_profiles());
  EXPECT_TRUE(world.browsers->browsers.empty());
}

TEST(LaunchFailures, AProgramThatCannotRunIsReportedWithTheSystemsWords) {
  BrowserWorld world;
  world.program("exit 0\n", 0644);
  auto opened = world.call("browser.open", json::object());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().rfind("Could not open the local browser: Permission denied", 0), 0u) << opened.error();
  EXPECT_EQ(world.asked, 1);
  EXPECT_TRUE(world.no_profiles());
}

}  // namespace
