// The real application under Xvfb against a loopback stand-in for the server: the first page,
// the saved server, a second launch, closing the console, and the first-size rule.

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "e2e/launch.hpp"
#include "src/settings/settings.hpp"
#include "src/shell/console.hpp"
#include "src/shell/tray.hpp"
#include "support/console_server.hpp"
#include "support/gio_test_helpers.hpp"
#include "support/line_child.hpp"
#include "support/page_a11y.hpp"

namespace {

using namespace orvane_e2e;
using orvane_test::ConsoleServer;

void write_settings(const Home& home, const orvane_desktop::settings::Settings& s) {
  fs::create_directories(home.config_dir());
  std::ofstream(home.settings_file()) << orvane_desktop::settings::write(s);
}

orvane_desktop::settings::Settings read_settings(const Home& home) {
  auto s = orvane_desktop::settings::read(read_file(home.settings_file()));
  EXPECT_TRUE(s) << (s ? "" : s.error());
  return s ? *s : orvane_desktop::settings::Settings{};
}

TEST(Startup, OpensTheDashboardOfTheServerGivenAndSavesIt) {
  ConsoleServer server;
  ASSERT_TRUE(server.start());
  Home home;
  Process app({"--server", server.origin()}, home.env(), home.root / "stderr");
  ASSERT_TRUE(server.wait_for("/loaded", 60s)) << read_file(home.root / "stderr");
  // The companion and the hidden quick-ask panel follow the server the console opened.
  EXPECT_TRUE(server.wait_for("/dashboard", 1s)) << "the dashboard came before its load";
  EXPECT_TRUE(server.wait_for("/desktop/glimmet", 60s)) << read_file(home.root / "stderr");
  EXPECT_TRUE(server.wait_for("/desktop/quick-ask", 60s)) << read_file(home.root / "stderr");

  auto id = find_window("Mirevo");
  ASSERT_TRUE(id) << "no window titled Mirevo";
  EXPECT_TRUE(window_info(*id).viewable);

  auto saved = read_settings(home);
  ASSERT_TRUE(saved.server_url);
  EXPECT_EQ(saved.server_url->href(), server.origin() + "/");
  EXPECT_FALSE(saved.deployment) << "--server leaves the deployment as it was";
  EXPECT_FALSE(saved.connection_revision.empty()) << "a new server gets a new connection revision";
  EXPECT_TRUE(app.running());
}

// The configuration, data and cache folders hold the settings and the web data (the server's
// session cookies): they are created 0700, and an older folder open to others is closed.
TEST(Startup, TheApplicationsFoldersAreItsUsersAlone) {
  ConsoleServer server;
  ASSERT_TRUE(server.start());
  Home home;
  write_settings(home, {});
  fs::permissions(home.config_dir(), fs::perms(0755));
  Process app({"--server", server.origin()}, home.env(), home.root / "stderr");
  ASSERT_TRUE(server.wait_for("/loaded", 60s)) << read_file(home.root / "stderr");
  const fs::path data = home.root / "data" / "app.mirevo.desktop";
  for (const fs::path& dir : {home.config_dir(), data, home.root / "cache" / "app.mirevo.desktop"}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
  EXPECT_TRUE(fs::is_directory(data / "console-webview")) << "the web data lives inside the private folder";
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::vector<std::string> icon_files(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A SIGTERM ends the process without its clean-up and leaves its tray icon image behind; the
// next start removes the images of processes that no longer run and keeps those of running ones.
TEST(Startup, TrayIconsLeftByEndedProcessesAreRemovedAtStart) {
  ConsoleServer server;
  ASSERT_TRUE(server.start());
  Home home;
  auto env = home.env();
  const fs::path runtime = home.root / "runtime";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms(0700));
  env["XDG_RUNTIME_DIR"] = runtime.string();
  const fs::path icons = runtime / "app.mirevo.desktop" / "tray-icons";

  std::vector<std::string> left;
  {
    Process first({"--server", server.origin()}, env, home.root / "stderr");
    ASSERT_TRUE(server.wait_for("/loaded", 60s)) << read_file(home.root / "stderr");
    ASSERT_TRUE(wait_until([&] { return !icon_files(icons).empty(); }, 30s)) << "no tray icon was written";
    ::kill(first.pid(), SIGTERM);
    ASSERT_TRUE(first.wait_exit(30s));
    left = icon_files(icons);
    ASSERT_FALSE(left.empty()) << "the ended process left no image";
  }
  // An image of a process that runs (this test) and one of a process that has ended.
  pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ::waitpid(ended, nullptr, 0);
  const std::string alive = "tray-tray-" + std::to_string(::getpid()) + "-1.png";
  const std::string dead = "tray-tray-" + std::to_string(ended) + "-4.png";
  std::ofstream(icons / alive) << "png";
  std::ofstream(icons / dead) << "png";

  ConsoleServer again;
  ASSERT_TRUE(again.start());
  Process second({"--server", again.origin()}, env, home.root / "stderr");
  ASSERT_TRUE(again.wait_for("/loaded", 60s)) << read_file(home.root / "stderr");
  ASSERT_TRUE(wait_until([&] {
    auto now = icon_files(icons);
    return now.size() == 2 && std::find(now.begin(), now.end(), alive) != now.end();
  }, 30s)) << testing::PrintToString(icon_files(icons));
  auto now = icon_files(icons);
  for (const auto& old : left) EXPECT_EQ(std::count(now.begin(), now.end(), old), 0) << old;
  EXPECT_EQ(std::count(now.begin(), now.end(), dead), 0);
  EXPECT_TRUE(second.running());
}

TEST(Startup, OpensTheFirstRunPageWhenTheServerDoesNotAnswer) {
  // Down now, and back on the same port later.
  ReservedPort reserved;
  const std::uint16_t port = reserved.port();
  ASSERT_NE(port, 0);
  Home home;
  std::string origin = "http://127.0.0.1:" + std::to_string(port);
  Process app({"--server=" + origin}, home.env(), home.root / "stderr");
  auto id = find_window("Mirevo");
  ASSERT_TRUE(id) << read_file(home.root / "stderr");
  EXPECT_TRUE(window_info(*id).viewable);
  auto saved = read_settings(home);
  ASSERT_TRUE(saved.server_url);
  EXPECT_EQ(saved.server_url->href(), origin + "/") << "the server is kept for a later try";

  // The server coming back later does not move the first-run page to the dashboard by itself.
  // It comes back once the page shows its server screen with the field focused: the probe's
  // answer is in, and the page has done everything it does at start.
  std::vector<test_support::a11y::Node> page;
  ASSERT_TRUE(test_support::a11y::wait_for(
      app.pid(), [](const auto& n) { return n.role == ATSPI_ROLE_ENTRY && n.focused; }, 60s, {}, &page))
      << test_support::a11y::dump(page) << read_file(home.root / "stderr");
  // The refused connection was the probe's answer: the page says why, beside the field.
  EXPECT_TRUE(std::any_of(page.begin(), page.end(), [&](const auto& n) {
    return n.text.find(orvane_desktop::console::unreachable_sentence(origin + "/")) != std::string::npos;
  })) << test_support::a11y::dump(page);
  ConsoleServer again;
  ASSERT_TRUE(again.start(port));
  EXPECT_FALSE(wait_until([&] { return !again.hits().empty(); }, 1500ms)) << again.hits().front().path;
  EXPECT_TRUE(app.running());
}

// A saved server that takes the connection and never answers: once the bound (shortened here)
// passes, the console's blank wait gives way to the first-run page with the reason in red, and
// when the server answers after all its dashboard takes the page's place.
TEST(Startup, AServerThatNeverAnswersGivesWayToTheFirstRunPageUntilItDoes) {
  ConsoleServer server;
  ASSERT_TRUE(server.start());
  server.hold_answers();
  Home home;
  orvane_desktop::settings::Settings s;
  s.server_url = platform::url::parse(server.origin());
  s.deployment = orvane_desktop::settings::Deployment::Server;
  s.onboarding_language = "de";  // the first-run page stores its own when it shows
  write_settings(home, s);
  auto env = home.env();
  env["LANG"] = "C.UTF-8";
  env["ORVANE_TEST_ANSWER_BOUND_MS"] = "1500";
  Process app({}, env, home.root / "stderr");
  ASSERT_TRUE(server.wait_for("/dashboard", 20s)) << "the server answers the probe: the console asks for its page\n"
                                                  << read_file(home.root / "stderr");
  ASSERT_TRUE(wait_until([&] {
    auto saved = settings_of(home);
    return saved && saved->onboarding_language == "vi";
  }, 20s)) << "the first-run page shows although the server never answered\n" << read_file(home.root / "stderr");
  auto id = find_window("Mirevo");
  ASSERT_TRUE(id);
  EXPECT_TRUE(wait_until([&] { return strongly_red_pixels(*id) > 50; }, 10s)) << "the reason is on the page";
  EXPECT_FALSE(server.wait_for("/loaded", 0ms));

  server.answer_held();
  EXPECT_TRUE(server.wait_for("/loaded", 20s)) << "the dashboard replaced the first-run page\n"
                                               << read_file(home.root / "stderr");
  EXPECT_TRUE(app.running());
}

TEST(Startup, ASecondLaunchBringsTheHiddenConsoleBackAndExits) {
  // A desktop that shows tray icons: the tray keeps the hidden console within reach.
  test_support::Mock watcher("org.kde.StatusNotifierWatcher",
                             {"--template", test_support::support_file("status_notifier_watcher.py")});
  ASSERT_TRUE(watcher.ok()) << watcher.error();
  ConsoleServer server;
  ASSERT_TRUE(server.start());
  Home home;
  Process app({"--server", server.origin()}, home.env(), home.root / "stderr");
  ASSERT_TRUE(server.wait_for("/loaded", 60s));
  auto id = find_window("Mirevo");
  ASSERT_TRUE(id);

  // keep_running is on by default: closing hides the window and the application stays (it is
  // the one that shows the console again below).
  ASSERT_TRUE(request_close(*id));
  ASSERT_TRUE(wait_viewable(*id, false)) << "closing hides the console";
  EXPECT_TRUE(app.running());

  Process second({}, home.env(), home.root / "stderr-second");
  auto status = second.wait_exit(60s);
  ASSERT_TRUE(status) << "the second launch ends";
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(wait_viewable(*id, true)) << "the running instance shows its console again";
  EXPECT_EQ(find_window("Mirevo", {}, 1s), id) << "no second console window";
  EXPECT_TRUE(app.running());
  // The second launch's --server has no effect: it is not even read.
  EXPECT_EQ(read_settings(home).server_url->href(), server.origin() + "/");
}

// A first instance that hangs (stopped) and is then killed: the launch made meanwhile, which waited
// on it, becomes the one instance, and a third launch hands its arguments to that one and ends.
TEST(Startup, ALaunchMadeWhileTheFirstHangsIsTheOneInstanceOnceTheFirstIsKilled) {
  ConsoleServer server;
  ASSERT_TRUE(server.start());
  Home home;
  Process first({"--server", server.origin()}, home.env(), home.root / "stderr");
  ASSERT_TRUE(server.wait_for("/loaded", 60s)) << read_file(home.root / "stderr");
  ASSERT_TRUE(find_window("Mirevo"));
  ASSERT_EQ(::kill(first.pid(), SIGSTOP), 0);
  // Watches for the later launch asking the first for its actions: it then waits on the first.
  test_support::LineChild monitor("/usr/bin/dbus-monitor", {"--session", "type='method_call',member='DescribeAll'"});
  ASSERT_FALSE(monitor.line().empty()) << "the monitor is not watching";
  Process second({}, home.env(), home.root / "stderr-second");
  bool asked = false;
  for (std::string l = monitor.line(60); !asked && !l.empty(); l = asked ? l : monitor.line(60))
    asked = l.find("member=DescribeAll") != std::string::npos;
  ASSERT_TRUE(asked) << "the later launch never asked the first";
  ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
  ASSERT_TRUE(first.wait_exit(10s));

  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (name_owner_pid() != static_cast<unsigned long>(second.pid()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(name_owner_pid(), static_cast<unsigned long>(second.pid())) << read_file(home.root / "stderr-second");
  auto id = find_window("Mirevo");
  ASSERT_TRUE(id) << read_file(home.root / "stderr-second");

  Process third({}, home.env(), home.root / "stderr-third");
  auto status = third.wait_exit(60s);
  ASSERT_TRUE(status) << "the third launch runs beside the second";
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(second.running());
  EXPECT_EQ(find_window("Mirevo", {}, 1s), id) << "one console window";
}

// Whether another process holds the lock on the configuration folder.
bool config_locked(const Home& home) {
  const int fd = ::open(home.config_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

// A runtime folder that is gone (a session left behind in the environment): the application still
// starts, its instance lock on the configuration folder, and a second launch still hands over and
// ends.
TEST(Startup, ARuntimeFolderThatIsGoneStillLetsOneInstanceStart) {
  ConsoleServer server;
  ASSERT_TRUE(server.start());
  Home home;
  auto env = home.env();
  env["XDG_RUNTIME_DIR"] = (home.root / "runtime-gone").string();
  Process first({"--server", server.origin()}, env, home.root / "stderr");
  ASSERT_TRUE(server.wait_for("/loaded", 60s)) << read_file(home.root / "stderr");
  EXPECT_TRUE(config_locked(home)) << "the instance lock is on the configuration folder";
  Process second({}, env, home.root / "stderr-second");
  auto status = second.wait_exit(60s);
  ASSERT_TRUE(status) << "the second launch ends";
  EXPECT_EQ(*status, 0) << read_file(home.root / "stderr-second");
  EXPECT_TRUE(first.running());
}

// A launch from a shell without the first one's runtime folder and session bus (su, ssh -X, cron)
// finds the folders held, whatever its environment says, and ends with the sentence that names
// the lock, leaving the first alone.
TEST(Startup, ALaunchWithoutTheRuntimeFolderAndTheBusDoesNotRunBesideTheFirst) {
  ConsoleServer server;
  ASSERT_TRUE(server.start());
  Home home;
  Process first({"--server", server.origin()}, home.env(), home.root / "stderr");
  ASSERT_TRUE(server.wait_for("/loaded", 60s)) << read_file(home.root / "stderr");
  auto env = home.env();
  env["XDG_RUNTIME_DIR"] = (home.root / "runtime-gone").string();
  env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (home.root / "no-bus").string();
  Process second({}, env, home.root / "stderr-second");
  auto status = second.wait_exit(60s);
  ASSERT_TRUE(status) << "the second launch runs beside the first\n" << read_file(home.root / "stderr-second");
  EXPECT_EQ(*status, 1);
  const std::string said = read_file(home.root / "stderr-second");
  EXPECT_NE(said.find("Mirevo is already running for these folders (it holds " + home.config_dir().string() +
                      ") and does not answer. Close it, then start Mirevo again."),
            std::string::npos)
      << said;
  EXPECT_TRUE(first.running());
  EXPECT_TRUE(config_locked(home));
}

TEST(Startup, ClosingEndsTheApplicationWhenKeepRunningIsOff) {
  ConsoleServer server;
  ASSERT_TRUE(server.start());
  Home home;
  orvane_desktop::settings::Settings s;
  s.server_url = platform::url::parse(server.origin());
  s.window.keep_running = false;
  write_settings(home, s);
  Process app({}, home.env(), home.root / "stderr");
  ASSERT_TRUE(server.wait_for("/loaded", 60s));
  auto id = find_window("Mirevo");
  ASSERT_TRUE(id);
  ASSERT_TRUE(request_close(*id));
  auto status = app.wait_exit(30s);
  ASSERT_TRUE(status) << "the application ends";
  EXPECT_EQ(*status, 0);
}

// A desktop without a tray (no status-notifier watcher on the bus): nothing would show a hidden
// console's process, so closing quits. Start says so on standard error; the first close says why
// in a dialog and quits once it is answered; a later run's close quits at once.
TEST(Startup, WithoutATrayClosingQuitsAndTheFirstCloseSaysWhy) {
  ConsoleServer server;
  ASSERT_TRUE(server.start());
  Home home;
  const std::string no_tray = std::string("tray icon: ") + orvane_desktop::tray::kNoTrayHost;
  {
    Process app({"--server", server.origin()}, home.env(), home.root / "stderr");
    ASSERT_TRUE(server.wait_for("/loaded", 20s)) << read_file(home.root / "stderr");
    EXPECT_NE(read_file(home.root / "stderr").find(no_tray), std::string::npos) << read_file(home.root / "stderr");
    auto id = find_window("Mirevo");
    ASSERT_TRUE(id);
    ASSERT_TRUE(request_close(*id));
    std::optional<unsigned long> dialog;
    ASSERT_TRUE(wait_until([&] {
      std::string ids = run_capture(std::string("xdotool search --onlyvisible --name '^") +
                                    orvane_desktop::tray::kNoTrayTitle + "$'");
      if (!ids.empty()) dialog = std::stoul(ids);
      return dialog.has_value();
    }, 10s)) << "the dialog says why\n" << read_file(home.root / "stderr");
    EXPECT_TRUE(wait_viewable(*id, false)) << "the console is gone meanwhile";
    EXPECT_TRUE(app.running()) << "until the dialog is answered";
    key(*dialog, "Return");
    auto status = app.wait_exit(10s);
    ASSERT_TRUE(status) << "the application ends";
    EXPECT_EQ(*status, 0);
  }
  wait_name_released();
  Process again({}, home.env(), home.root / "stderr-again");
  auto loaded = [&] {
    int n = 0;
    for (const auto& hit : server.hits()) n += hit.path == "/loaded";
    return n;
  };
  ASSERT_TRUE(wait_until([&] { return loaded() == 2; }, 20s)) << read_file(home.root / "stderr-again");
  auto id = find_window("Mirevo");
  ASSERT_TRUE(id);
  ASSERT_TRUE(request_close(*id));
  auto status = again.wait_exit(10s);
  ASSERT_TRUE(status) << "the second run's close quits without a word";
  EXPECT_EQ(*status, 0);
}

// The console's inner size on a 2560 × 1440 screen, in X pixels (logical size × scale).
TEST(Startup, FirstSizeFollowsTheMonitorAndItsScale) {
  struct Case {
    const char* scale;
    bool window_state_saved;
    int width, height;
  } cases[] = {
      {"2", false, 1024 * 2, 600 * 2},  // 0.8 × 1280 × 720 logical, height raised to 600
      {"1", false, 2048, 1152},
      {"1", true, 1280, 800},  // a saved window state decides instead
  };
  Xvfb screen(2560, 1440);
  ASSERT_FALSE(screen.display().empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("GDK_SCALE=") + c.scale + (c.window_state_saved ? " with window state" : ""));
    Home home;
    if (c.window_state_saved) {
      fs::create_directories(home.config_dir());
      std::ofstream(home.config_dir() / ".window-state.json") << "{}";
    }
    auto env = home.env();
    env["DISPLAY"] = screen.display();
    env["GDK_SCALE"] = c.scale;
    Process app({}, env, home.root / "stderr");
    auto id = find_window("Mirevo", screen.display());
    ASSERT_TRUE(id) << read_file(home.root / "stderr");
    // The size is settled before the window is first mapped.
    EXPECT_TRUE(wait_viewable(*id, true, 30s, screen.display()));
    auto info = window_info(*id, screen.display());
    EXPECT_EQ(info.width, c.width);
    EXPECT_EQ(info.height, c.height);
  }
}

}  // namespace
