// Local browsers with the real chromium (headless): a whole browse on a loopback page over the
// DevTools pipe, out of reach of a sandboxed command, the navigation rule, the gate, downloads
// denied, a browser that dies, closing everything while a command runs and an open that loses to
// it; the launch over the pipe and its failures, with the fake browser of tests/support; and the
// profiles that a run cut short leaves behind.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <map>

#include <set>
#include <sstream>

#include "src/browsers/devtools.hpp"
#include "src/browsers/local_browser.hpp"
#include "src/local_work/shell.hpp"
#include "support/browser_world.hpp"
#include "support/loopback_listener.hpp"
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
<a id="save" href="/download" download>Save</a> <a id="fetch" href="/download">Fetch</a>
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

  auto navigated = world.command(id, "Page.navigate", {{"url", pages.url()}});
  ASSERT_TRUE(navigated) << navigated.error();
  EXPECT_TRUE(navigated->contains("frameId"));
  ASSERT_EQ(world.wait_for_page(id, pages.url()), pages.url());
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

// Asks every TCP listener on loopback for "/json/version", as any local process could; prints
// "endpoint PORT" for each that answers as a DevTools endpoint.
constexpr const char* kProbe = R"PY(import socket
seen = set()
for table in ("/proc/net/tcp", "/proc/net/tcp6"):
    for row in open(table).read().splitlines()[1:]:
        fields = row.split()
        if fields[3] == "0A":
            seen.add(int(fields[1].split(":")[1], 16))
for port in sorted(seen):
    answer = b""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=3) as s:
            s.sendall(b"GET /json/version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            while b"webSocketDebuggerUrl" not in answer and len(answer) < 65536:
                data = s.recv(4096)
                if not data:
                    break
                answer += data
    except OSError:
        pass  # refused, or silent: what came before still counts
    if b"webSocketDebuggerUrl" in answer:
        print("endpoint", port)
print("probed", len(seen))
)PY";

// Listens on loopback and answers every request as a DevTools endpoint would: what the probe
// must be able to find.
class DecoyEndpoint {
 public:
  DecoyEndpoint() {
    auto listener = test_support::listen_on_loopback();
    fd_ = listener.fd;
    port_ = listener.port;
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        char buffer[4096];
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 2000) > 0) (void)::read(c, buffer, sizeof buffer);
        const std::string body = R"({"Browser":"Decoy/1.0","webSocketDebuggerUrl":"ws://127.0.0.1/devtools/browser/d"})";
        const std::string answer = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~DecoyEndpoint() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The loopback ports on which any of these processes listens.
std::set<int> listening_ports(const std::vector<int>& pids) {
  std::map<std::string, int> listeners;  // socket inode -> port
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string row;
    std::getline(in, row);
    while (std::getline(in, row)) {
      std::istringstream fields(row);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state == "0A") listeners[inode] = std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
    }
  }
  std::set<int> ports;
  for (int pid : pids) {
    // The process may end while its descriptors are listed: no step here throws.
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code link_ec;
      const auto target = fs::read_symlink(it->path(), link_ec).string();
      if (target.rfind("socket:[", 0) != 0) continue;
      auto listener = listeners.find(target.substr(8, target.size() - 9));
      if (listener != listeners.end()) ports.insert(listener->second);
    }
  }
  return ports;
}

TEST_F(RealBrowser, ASandboxedCommandFindsNoDebuggingEndpoint) {
  const std::string id = open();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(world.command(id, "Page.navigate", {{"url", pages.url()}}));
  ASSERT_EQ(world.wait_for_page(id, pages.url()), pages.url());

  DecoyEndpoint decoy;
  const fs::path work = world.home.root() / "work";
  fs::create_directories(work);
  std::ofstream(work / "probe.py") << kProbe;
  auto ran = block_on(orvane_desktop::local_work::shell(
      work.string(), orvane_desktop::local_work::Mode::WorkspaceWrite, {{"command", "python3 probe.py"}}, false,
      [](std::string, std::string) -> platform::async::Task<bool> { co_return false; }));
  ASSERT_TRUE(ran) << ran.error().message;
  ASSERT_EQ((*ran)["exit_code"], 0) << (*ran)["stderr"];
  const std::string out = (*ran)["stdout"];
  std::set<int> found;
  std::istringstream lines(out);
  for (std::string word; lines >> word;) {
    if (word == "endpoint") {
      int port = 0;
      lines >> port;
      found.insert(port);
    }
  }
  // The sandbox reaches loopback listeners (the decoy answers it) ...
  EXPECT_TRUE(found.count(decoy.port())) << out;
  // ... and none of them is this browse's: its processes listen nowhere.
  std::vector<int> ours = BrowserWorld::mentioning(world.home.root().string());
  const int leader = world.leader(id);
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (::getpgid(std::stoi(name)) == leader) ours.push_back(std::stoi(name));
  }
  ASSERT_FALSE(ours.empty());
  EXPECT_EQ(listening_ports(ours), std::set<int>{}) << "the browser listens on a port";
  for (int port : found) EXPECT_TRUE(port == decoy.port() || !listening_ports(ours).count(port)) << port;

  // The browse goes on.
  EXPECT_EQ(world.evaluate(id, "document.title"), "Loopback page");
  EXPECT_EQ(*world.call("browser.close", {{"id", id}}), json::object());
}

// Every file below `root` outside `profiles` that a download left: one with its name or the
// browser's partial-download suffix, or one that holds its bytes; and the download folder.
std::vector<std::string> downloads_below(const fs::path& root, const fs::path& profiles) {
  std::vector<std::string> left;
  if (fs::exists(root / "Downloads")) left.push_back((root / "Downloads").string());
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const auto path = it->path();
    if (path.string().rfind(profiles.string(), 0) == 0) continue;
    if (!it->is_regular_file(ec)) continue;
    const auto name = path.filename().string();
    std::ifstream in(path, std::ios::binary);
    std::string head(64, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    const bool holds = head.find(test_support::PlainPageServer::kDownloadMarker) != std::string::npos;
    if (name == test_support::PlainPageServer::kDownloadName || name.ends_with(".crdownload") || holds) {
      left.push_back(path.string());
    }
  }
  return left;
}

TEST_F(RealBrowser, DownloadsAreDeniedAndNothingLandsOutsideTheProfile) {
  const std::string id = open();
  ASSERT_FALSE(id.empty());
  const fs::path profile = world.profiles() / id;
  ASSERT_TRUE(world.command(id, "Page.navigate", {{"url", pages.url()}}));
  ASSERT_EQ(world.wait_for_page(id, pages.url()), pages.url());

  // The page starts two (a link marked "download", which is refused before it is asked for, and
  // a plain link to an attachment), and the agent a third (navigating to it).
  ASSERT_TRUE(world.evaluate(id, "document.getElementById('save').click(), true") == true);
  ASSERT_TRUE(world.evaluate(id, "document.getElementById('fetch').click(), true") == true);
  ASSERT_TRUE(pages.downloads_ended(1, 20s)) << "the page's download was not even asked for";
  auto navigated = world.command(id, "Page.navigate", {{"url", pages.url("/download")}});
  ASSERT_TRUE(navigated) << navigated.error();
  EXPECT_EQ(navigated->value("isDownload", false), true) << navigated->dump();
  ASSERT_TRUE(pages.downloads_ended(2, 20s));
  EXPECT_EQ(world.evaluate(id, "location.href"), pages.url());
  EXPECT_EQ(downloads_below(world.home.root(), world.profiles()), std::vector<std::string>{});

  // Once the browser has ended, nothing it might have been writing is left anywhere.
  EXPECT_EQ(*world.call("browser.close", {{"id", id}}), json::object());
  EXPECT_FALSE(fs::exists(profile));
  EXPECT_EQ(downloads_below(world.home.root(), world.profiles()), std::vector<std::string>{});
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
  ASSERT_EQ(world.wait_for_page(id, pages.url()), pages.url());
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
  // The pipe's end is read, or the write into it fails first.
  EXPECT_EQ(failed.error(), "The local browser disconnected.");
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

// The browser holds its profile's lock too, so the profile counts as in use for as long as the
// browser lives, also once the application that started it has let go (a kill, a crash).
TEST_F(RealBrowser, ItsProfileIsInUseForAsLongAsTheBrowserLives) {
  const std::string id = open();
  ASSERT_FALSE(id.empty());
  {
    std::lock_guard lock(world.browsers->mutex);
    world.browsers->browsers.at(id)->lock = platform::process::Fd();
  }
  lb::remove_unused_profiles(world.home.paths);
  EXPECT_TRUE(fs::exists(world.profiles() / id / lb::kProfileLock));
  EXPECT_EQ(world.evaluate(id, "6 * 7"), 42) << "the browse goes on";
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
  EXPECT_EQ(big.error(), lb::kTooLarge);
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

// ---- the launch over the pipe, with the fake browser ----

std::vector<std::string> lines_of(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Started exactly as a browse is started, with a profile of its own under the cache folder, and
// with its three standard streams on the null device, the two ends of its pipe and its profile's
// lock: nothing else.
void expect_started_as_a_browse(const BrowserWorld& world, const std::string& mode) {
  auto args = lines_of(world.args_file());
  ASSERT_EQ(args.size(), 5u) << mode;
  EXPECT_EQ(args[0], "--remote-debugging-pipe");
  EXPECT_EQ(args[1], "--no-first-run");
  EXPECT_EQ(args[2], "--no-default-browser-check");
  const std::string data_dir = "--user-data-dir=";
  EXPECT_EQ(args[3].rfind(data_dir + world.profiles().string() + "/", 0), 0u) << args[3];
  EXPECT_EQ(args[4], "about:blank");

  auto fds = lines_of(world.args_file().string() + ".fds");
  ASSERT_EQ(fds.size(), 6u) << mode;
  for (int n = 0; n < 3; ++n) EXPECT_EQ(fds[n], std::to_string(n) + " /dev/null") << mode;
  EXPECT_EQ(fds[3].rfind("3 pipe:[", 0), 0u) << fds[3];
  EXPECT_EQ(fds[4].rfind("4 pipe:[", 0), 0u) << fds[4];
  EXPECT_NE(fds[3].substr(2), fds[4].substr(2)) << "two pipes, one each way";
  EXPECT_EQ(fds[5], "5 " + args[3].substr(data_dir.size()) + "/" + std::string(lb::kProfileLock)) << mode;
}

TEST(PipeLaunch, WaitsForThePageDeniesDownloadsAttachesAndSendsTheAgentToItsSession) {
  BrowserWorld world;
  world.fake("works", ORVANE_TEST_SUPPORT);
  auto opened = world.call("browser.open", json::object());
  ASSERT_TRUE(opened) << opened.error();
  const std::string id = (*opened)["id"];
  expect_started_as_a_browse(world, "works");

  // The application's own commands, in order: the first answer and two more target lists until
  // the page is named, the download denial, the attachment to that page.
  auto said = lines_of(world.args_file().string() + ".messages");
  const std::vector<std::string> launch = {
      R"({"id":1,"method":"Target.getTargets","params":{}})",
      R"({"id":2,"method":"Target.getTargets","params":{}})",
      R"({"id":3,"method":"Target.getTargets","params":{}})",
      R"({"id":4,"method":"Browser.setDownloadBehavior","params":{"behavior":"deny"}})",
      R"({"id":5,"method":"Target.attachToTarget","params":{"flatten":true,"targetId":"PAGE-1"}})",
  };
  EXPECT_EQ(said, launch);

  auto echoed = world.command(id, "Runtime.evaluate", {{"expression", "1"}});
  ASSERT_TRUE(echoed) << echoed.error();
  EXPECT_EQ((*echoed)["received"], (json{{"id", 6}, {"method", "Runtime.evaluate"},
                                         {"params", {{"expression", "1"}}}, {"sessionId", "SESSION-1"}}));
  // The gate still stands before the pipe.
  EXPECT_EQ(world.command(id, "Browser.setDownloadBehavior", {{"behavior", "allow"}}).error(),
            "This browser operation is not allowed.");

  EXPECT_EQ(*world.call("browser.close", {{"id", id}}), json::object());
  said = lines_of(world.args_file().string() + ".messages");
  ASSERT_EQ(said.size(), 7u);
  EXPECT_EQ(said.back(), lb::kQuitMessage);
  EXPECT_TRUE(world.no_profiles());
  EXPECT_TRUE(world.nothing_left());
}

TEST(LaunchFailures, EachEndsWithItsSentenceAndLeavesNothing) {
  struct Case {
    std::string mode;
    std::string sentence;  // the whole sentence; empty: any sentence
  } cases[] = {
      {"exit", "The browser stopped before it was ready."},
      {"silent", "The local browser did not become ready in time."},
      {"hangup", "The local browser disconnected."},
      {"not-json", ""},
      {"huge", "The local browser sent a message over 8 MiB."},
      {"downloads", "The local browser did not turn off downloads."},
      {"refuse", "The local browser refused this operation."},
      {"stall", "The local browser did not accept a connection."},
      {"no-session", "The browser returned an invalid answer."},
  };
  for (const auto& k : cases) {
    BrowserWorld world;
    world.fake(k.mode, ORVANE_TEST_SUPPORT);
    const auto began = std::chrono::steady_clock::now();
    auto opened = world.call("browser.open", json::object());
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(opened) << k.mode;
    if (k.sentence.empty()) {
      EXPECT_FALSE(opened.error().empty()) << k.mode;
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
    expect_started_as_a_browse(world, k.mode);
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
  // The fake browser itself is up (it wrote its arguments; its launcher's shell has become it)
  // and the launch waits for its first answer.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!fs::exists(world.args_file()) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(world.args_file()));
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

// ---- profiles a cut run left behind ----

// What stands in the cache folder's "browsers" when the application starts: only a folder of ours
// (named as a browser id, made by this account, with our lock file) that no browser holds goes,
// whole, without a link inside it being followed out; everything else stays as it is.
TEST(ProfilesLeftBehind, OnlyOursThatNoBrowserHoldsGo) {
  const std::string lock_name(lb::kProfileLock);
  struct Row {
    const char* name;
    std::string folder;  // beneath "browsers"
    std::function<void(const fs::path& folder, const fs::path& outside)> make;
    bool goes;
  };
  auto ours = [lock_name](const fs::path& folder, const fs::path&) {
    fs::create_directories(folder / "Default" / "Cache");
    std::ofstream(folder / "Default" / "Cookies") << "cookies";
    std::ofstream(folder / lock_name) << "";
  };
  std::vector<platform::process::Fd> holders;
  const Row rows[] = {
      {"a profile of ours nobody holds", "0b6f4e1a-8c2d-4f3e-9a1b-7c5d3e2f1a09", ours, true},
      {"one with a link to a folder outside", "1c7a5f2b-9d3e-4a4f-8b2c-8d6e4f3a2b10",
       [&](const fs::path& folder, const fs::path& outside) {
         ours(folder, outside);
         fs::create_directory_symlink(outside, folder / "Default" / "elsewhere");
       },
       true},
      {"one a browser still holds", "2d8b6a3c-ae4f-4b5a-9c3d-9e7f5a4b3c21",
       [&](const fs::path& folder, const fs::path& outside) {
         ours(folder, outside);
         platform::process::Fd held(::open((folder / lock_name).c_str(), O_RDONLY | O_CLOEXEC));
         ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
         holders.push_back(std::move(held));
       },
       false},
      {"a folder without our lock file", "3e9c7b4d-bf5a-4c6b-8d4e-af8a6b5c4d32",
       [](const fs::path& folder, const fs::path&) { fs::create_directories(folder / "Default"); }, false},
      {"a lock file that is a link", "4fad8c5e-c06b-4d7c-9e5f-b09b7c6d5e43",
       [lock_name](const fs::path& folder, const fs::path& outside) {
         fs::create_directories(folder);
         fs::create_symlink(outside / "file", folder / lock_name);
       },
       false},
      {"a link named as a browser id", "5abe9d6f-d17c-4e8d-8f6a-c1ac8d7e6f54",
       [&](const fs::path& folder, const fs::path& outside) {
         ours(outside / "profile", outside);
         fs::create_directory_symlink(outside / "profile", folder);
       },
       false},
      {"a name that is no browser id", "Default", ours, false},
      {"an id not written as ours", "6BCFAE70-E28D-4F9E-9A7B-D2BD9E8F7A65", ours, false},
      {"another account's", "7cd0bf81-f39e-4aaf-8b8c-e3ceaf9a8b76",
       [&](const fs::path& folder, const fs::path& outside) {
         ours(folder, outside);
         ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
         ASSERT_EQ(::chown((folder / lock_name).c_str(), 65534, 65534), 0);
       },
       false},
  };
  BrowserWorld world;
  const fs::path outside = world.home.root() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "file") << "the person's";
  for (const auto& row : rows) row.make(world.profiles() / row.folder, outside);

  lb::remove_unused_profiles(world.home.paths);
  for (const auto& row : rows) {
    std::error_code ec;
    EXPECT_EQ(!fs::exists(fs::symlink_status(world.profiles() / row.folder, ec)), row.goes) << row.name;
  }
  EXPECT_EQ(platform::files::read(outside / "file").value_or(""), "the person's");
  EXPECT_TRUE(fs::exists(outside / "profile" / "Default" / "Cookies")) << "a link's target is not followed";
  EXPECT_TRUE(fs::exists(outside / "profile" / lock_name));
}

// A profile of a browse under way is in use: the removal at a start leaves it and the browse.
TEST(ProfilesLeftBehind, ABrowseUnderWayKeepsItsProfile) {
  BrowserWorld world;
  world.fake("works", ORVANE_TEST_SUPPORT);
  auto opened = world.call("browser.open", json::object());
  ASSERT_TRUE(opened) << opened.error();
  const std::string id = (*opened)["id"];
  lb::remove_unused_profiles(world.home.paths);
  EXPECT_TRUE(fs::exists(world.profiles() / id / lb::kProfileLock));
  EXPECT_TRUE(world.command(id, "Runtime.evaluate", {{"expression", "1"}})) << "the browse goes on";
  EXPECT_EQ(*world.call("browser.close", {{"id", id}}), json::object());
  EXPECT_TRUE(world.no_profiles());
}

}  // namespace
