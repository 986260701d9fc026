// Command rights of the server's pages, the switch to another server, connect, and the console's
// own settings commands, with the window side replaced by recording hooks.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "src/browsers/local_browser.hpp"

#include <atomic>
#include <future>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "config/permissions.hpp"
#include "framework/acl.hpp"
#include "src/shell/tray.hpp"
#include "framework/autostart.hpp"
#include "platform/codec.hpp"
#include "platform/runtime.hpp"
#include "shell_core/managed.hpp"
#include "shell_core/sign_in.hpp"
#include "src/commands.hpp"
#include "src/shell/connect.hpp"
#include "src/shell/console_commands.hpp"
#include "src/shell/console_grants.hpp"
#include "src/device/computer_access.hpp"
#include "src/device/device.hpp"
#include "src/local_stack/runtime_installer.hpp"
#include "src/shell/server_switch.hpp"
#include "src/settings/settings.hpp"
#include "support/console_server.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace orvane_desktop;
using commands::Json;
using platform::url::Url;

Url url(std::string_view text) { return *platform::url::parse(text); }

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Fixture : ::testing::Test {
  TempHome home;
  framework::Acl acl{config::permission_manifests(), config::compiled_grant()};
  console::Granted granted;
  device::Device device;
  shell_core::managed::Managed managed;
  shell_core::SignInProof proof;
  shell_core::PendingSignIn pending;
  local_browser::Browsers browsers;
  std::vector<std::pair<std::string, std::string>> navigated;
  std::vector<std::pair<std::string, std::string>> told;  // the windows told which server is saved
  std::vector<std::string> tooltips;
  tray::Tooltip tooltip;
  int pinned_rebuilt = 0;

  console::Authority authority() {
    console::Authority a;
    a.paths = home.paths;
    a.device = &device;
    a.managed = &managed;
    a.proof = &proof;
    a.pending = &pending;
    a.acl = &acl;
    a.granted = &granted;
    a.browsers = &browsers;
    return a;
  }
  console::Shell hooks() {
    console::Shell s;
    s.authority = [this] { return authority(); };
    s.navigate = [this](std::string_view window, const Url& page, const console::Overtaken& overtaken) -> platform::Result<bool> {
      if (overtaken && overtaken()) return false;
      navigated.emplace_back(std::string(window), page.href());
      return true;
    };
    s.tell_saved = [this](std::string_view window, const Url& server) { told.emplace_back(std::string(window), server.href()); };
    s.has_window = [](std::string_view) { return false; };
    s.set_tray_badge = [this](std::optional<std::uint32_t> count) -> platform::Status {
      tooltips.push_back(tooltip.badge(count));
      return {};
    };
    s.reflect_pinned = [this]() -> platform::Status {
      ++pinned_rebuilt;
      return {};
    };
    s.reflect_glimmet = [](const settings::Settings&) -> platform::Status { return {}; };
    return s;
  }
  Fixture() { console::install_shell(hooks()); }
  ~Fixture() override { console::install_shell({}); }

  platform::Status arrive(const Url& server, std::optional<std::string> setup = std::nullopt,
                          settings::Deployment d = settings::Deployment::Server) {
    return console::arrive(authority(), hooks(), "main", server, setup, d);
  }
  bool allowed(std::string_view key, std::string_view label, std::string_view page) {
    return acl.judge(key, {label, label, page}).has_value();
  }

  commands::Services services;
  commands::Reply call(const std::string& name, Json payload = Json::object(),
                       std::string window = "main") {
    services.paths = home.paths;
    services.blocking = [](std::function<void()> f) { f(); };
    commands::Reply out;
    commands::Caller caller{window, window, true};
    commands::handle(services, {name, commands::Payload::of(std::move(payload)), caller,
                                [&](commands::Reply r) { out = std::move(r); }});
    return out;
  }
  settings::Settings saved() { return settings::load_or_quarantine(home.paths).settings; }
};

TEST(Grants, EachWebviewHasItsOwnList) {
  EXPECT_EQ(console::permissions_of("main").size(), 48u);
  EXPECT_EQ(console::permissions_of("glimmet").size(), 17u);
  EXPECT_EQ(console::permissions_of("quick-ask").size(), 14u);
  EXPECT_TRUE(console::permissions_of("quick-ask-0b7e3c1a-1d2e-4f5a-8b9c-0d1e2f3a4b5c").empty());
}

TEST(Grants, PatternIsTheOrigin) {
  struct Case {
    const char* server;
    const char* pattern;
  } cases[] = {
      {"https://s.example/team/", "https://s.example/*"},
      {"https://s.example:443/other", "https://s.example/*"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/*"},
      {"http://localhost:8080/", "http://localhost:8080/*"},
  };
  for (const auto& c : cases) EXPECT_EQ(console::remote_pattern(url(c.server)), c.pattern);
}

TEST_F(Fixture, GrantCoversTheThreeWebviewsOncePerOrigin) {
  ASSERT_TRUE(console::grant(acl, granted, url("https://s.example/team/")));
  // Same origin, other path: nothing more is added (adding again would be refused).
  ASSERT_TRUE(console::grant(acl, granted, url("https://s.example:443/x")));
  EXPECT_EQ(granted.patterns.size(), 1u);
  const std::string page = "https://s.example/team/chat";
  EXPECT_TRUE(allowed("set_appearance", "main", page));
  EXPECT_FALSE(allowed("open_in_console", "main", page));
  EXPECT_FALSE(allowed("connect", "main", page));
  EXPECT_TRUE(allowed("resize_glimmet", "glimmet", page));
  EXPECT_FALSE(allowed("set_appearance", "glimmet", page));
  EXPECT_TRUE(allowed("hide_quick_ask", "quick-ask", page));
  EXPECT_TRUE(allowed("window:start_dragging", "quick-ask", page));
  for (auto key : {"desktop_state", "open_in_console", "page_error", "event:listen"}) {
    EXPECT_FALSE(allowed(key, "quick-ask-0b7e3c1a-1d2e-4f5a-8b9c-0d1e2f3a4b5c", page)) << key;
  }
  EXPECT_FALSE(allowed("desktop_state", "main", "https://other.example/chat"));
}

TEST_F(Fixture, SwitchClosesEveryBrowserAndInAppTab) {
  int tabs_closed = 0;
  browsers.native.close_all = [&] { ++tabs_closed; };
  ASSERT_TRUE(arrive(url("http://127.0.0.1:4001/")));
  EXPECT_EQ(tabs_closed, 1);
  // An open still launching from before the switch does not register its browser.
  EXPECT_EQ(browsers.generation, 1u);
  ASSERT_TRUE(arrive(url("http://127.0.0.2:4001/")));
  EXPECT_EQ(tabs_closed, 2);
  EXPECT_EQ(browsers.generation, 2u);
}

TEST_F(Fixture, SwitchGivesANewRevisionAndWithdrawsTheOldServer) {
  auto a = url("http://127.0.0.1:4001/");
  auto b = url("http://127.0.0.2:4001/");
  ASSERT_TRUE(settings::update(home.paths, [](settings::Settings& s) {
    s.local_grants.push_back({});
    s.onboarding_language = "de";
  }));
  ASSERT_TRUE(arrive(a));
  auto first = saved();
  EXPECT_TRUE(first.local_grants.empty());
  EXPECT_EQ(first.server_url, a);
  EXPECT_EQ(first.deployment, settings::Deployment::Server);
  EXPECT_TRUE(platform::codec::parse_uuid(first.connection_revision));
  EXPECT_TRUE(allowed("desktop_state", "main", "http://127.0.0.1:4001/chat"));

  device.connected = true;
  ASSERT_TRUE(arrive(b, "invitations/tok"));
  auto second = saved();
  EXPECT_NE(second.connection_revision, first.connection_revision);
  EXPECT_FALSE(device.connected);
  EXPECT_FALSE(allowed("desktop_state", "main", "http://127.0.0.1:4001/chat"));
  EXPECT_TRUE(allowed("desktop_state", "main", "http://127.0.0.2:4001/chat"));

  // Back to the first server: its pages get their rights again.
  ASSERT_TRUE(arrive(a));
  EXPECT_TRUE(allowed("desktop_state", "main", "http://127.0.0.1:4001/chat"));

  ASSERT_EQ(navigated.size(), 3u);
  EXPECT_EQ(navigated[0], (std::pair<std::string, std::string>{
                              "main", "http://127.0.0.1:4001/de/desktop/readiness?connection=1"}));
  EXPECT_EQ(navigated[1].second, "http://127.0.0.2:4001/invitations/tok");
}

// Pages of the server being left keep loading while the switch runs (the console is still on
// them). However their loads fall between the switch's steps, once the switch has returned only
// the new server's pages may call commands.
TEST_F(Fixture, PagesOfTheOldServerLoadingDuringTheSwitchGetNothingBack) {
  const Url servers[] = {url("http://127.0.0.1:4001/"), url("http://127.0.0.2:4001/")};
  const std::string pages[] = {"http://127.0.0.1:4001/chat", "http://127.0.0.2:4001/chat"};
  ASSERT_TRUE(arrive(servers[0]));
  std::atomic<bool> done{false};
  std::atomic<int> loads{0};
  std::thread loading([&] {
    for (int i = 0; !done; ++i) {
      auto given = console::grant_for_page(acl, granted, home.paths, url(pages[i % 2]));
      if (!given) ADD_FAILURE() << given.error();
      ++loads;
    }
  });
  for (int n = 1; n <= 40; ++n) {
    const int to = n % 2;
    // Each switch overlaps page loads of both servers.
    const int before = loads;
    while (loads < before + 2) std::this_thread::yield();
    ASSERT_TRUE(arrive(servers[to]));
    EXPECT_TRUE(allowed("desktop_state", "main", pages[to])) << "switch " << n;
    EXPECT_FALSE(allowed("desktop_state", "main", pages[1 - to])) << "switch " << n << ": the old server's page kept its commands";
  }
  done = true;
  loading.join();
}

// A local workspace's address may be anyone's listener: its pages get commands from the switch or
// resume that proved the instance, never from a page load alone.
TEST_F(Fixture, ALocalWorkspacesPageLoadGivesNothingUntilTheInstanceIsProven) {
  const Url server = url("http://127.0.0.1:4001/");
  const std::string page = "http://127.0.0.1:4001/dashboard";
  for (auto deployment : {settings::Deployment::Local, settings::Deployment::Server}) {
    const bool local = deployment == settings::Deployment::Local;
    console::withdraw(acl, granted, server);
    ASSERT_TRUE(settings::update(home.paths, [&](settings::Settings& s) {
      s.server_url = server;
      s.deployment = deployment;
    }));
    auto given = console::grant_for_page(acl, granted, home.paths, url(page));
    ASSERT_TRUE(given) << given.error();
    EXPECT_EQ(*given, local ? console::PageGrant::unproven : console::PageGrant::added);
    EXPECT_EQ(allowed("local_grants", "main", page), !local);
    EXPECT_EQ(console::is_granted(granted, server), !local);
    if (!local) continue;
    // The proof's grant, then the loads that follow it.
    ASSERT_TRUE(console::grant(acl, granted, server));
    EXPECT_EQ(console::grant_for_page(acl, granted, home.paths, url(page)).value(), console::PageGrant::already);
    EXPECT_TRUE(allowed("local_grants", "main", page));
  }
}

TEST_F(Fixture, LockedPolicyRefusesAndChangesNothing) {
  managed.policy = *shell_core::ManagedPolicy::make("https://managed.example", true, false);
  ASSERT_TRUE(settings::update(home.paths, [](settings::Settings& s) {
    s.connection_revision = "before";
    s.local_grants.push_back({});
  }));
  auto data = *home.paths.data_dir();
  std::filesystem::create_directories(data);
  auto marker = runtime_installer::pending_path(data);
  std::ofstream(marker) << "";
  const auto before = read_file(home.settings_file());

  auto refused = arrive(url("http://127.0.0.2:4001/"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), shell_core::managed::kLockedRefusal);
  EXPECT_EQ(read_file(home.settings_file()), before);
  EXPECT_TRUE(std::filesystem::exists(marker));
  EXPECT_TRUE(navigated.empty());
  EXPECT_TRUE(granted.patterns.empty());

  // An allowed switch to a server removes the marker; a local one leaves it.
  managed.policy = {};
  ASSERT_TRUE(arrive(url("http://127.0.0.1:4001/"), std::nullopt, settings::Deployment::Local));
  EXPECT_TRUE(std::filesystem::exists(marker));
  ASSERT_TRUE(arrive(url("http://127.0.0.2:4001/")));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(Fixture, ConnectOpensTheReadinessPageInTheUsersLanguage) {
  orvane_test::ConsoleServer server;
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(settings::update(home.paths, [](settings::Settings& s) { s.onboarding_language = "de"; }));
  auto r = call("connect", {{"url", server.origin()}});
  ASSERT_TRUE(r.ok) << r.value;
  // The server was asked for that page before the console went there.
  ASSERT_EQ(server.hits_for("/de/desktop/readiness").size(), 1u);
  ASSERT_EQ(navigated.size(), 1u);
  EXPECT_EQ(navigated[0].second, server.origin() + "/de/desktop/readiness?connection=1");
  EXPECT_FALSE(saved().connection_revision.empty());
}

// A server that a locked policy refuses is not asked for a page: Connect answers the refusal.
TEST_F(Fixture, ConnectAsksARefusedServerForNothing) {
  orvane_test::ConsoleServer server;
  ASSERT_TRUE(server.start());
  managed.policy = *shell_core::ManagedPolicy::make("https://managed.example", true, false);
  auto r = call("connect", {{"url", server.origin()}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, Json(std::string(shell_core::managed::kLockedRefusal)));
  EXPECT_TRUE(server.hits().empty());
  EXPECT_TRUE(navigated.empty());
}

// A server that takes the connection and sends nothing: Connect waits for it within the answer
// bound (shortened here) and changes nothing; a Connect that the page drops, or that a later one
// of the same window replaces, ends at once and changes nothing either.
TEST_F(Fixture, ConnectToASilentServerChangesNothing) {
  struct BoundSetting {
    explicit BoundSetting(const char* ms) { ::setenv("ORVANE_TEST_ANSWER_BOUND_MS", ms, 1); }
    ~BoundSetting() { ::unsetenv("ORVANE_TEST_ANSWER_BOUND_MS"); }
  };
  enum class End { bound, dropped, replaced };
  struct Row {
    const char* name;
    End end;
    const char* bound_ms;
  } rows[] = {
      {"the bound passes", End::bound, "300"},
      // Long bounds: an answer within them can only be the drop's.
      {"the page drops it", End::dropped, "600000"},
      {"a later Connect of the window", End::replaced, "600000"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    BoundSetting bound(row.bound_ms);
    orvane_test::ConsoleServer server;
    ASSERT_TRUE(server.start());
    server.hold_answers();
    const auto before = read_file(home.settings_file());
    auto pending = std::async(std::launch::async, [&] { return call("connect", {{"url", server.origin()}}); });
    ASSERT_TRUE(server.wait_for("/desktop/readiness", std::chrono::seconds(30)));
    if (row.end == End::dropped) console::drop_connect("main");
    std::optional<std::future<commands::Reply>> later;
    if (row.end == End::replaced) {
      later = std::async(std::launch::async, [&] { return call("connect", {{"url", server.origin()}}); });
    }
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto r = pending.get();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, Json(row.end == End::bound ? console::unanswered_sentence(server.origin() + "/")
                                                  : std::string(console::kConnectDropped)));
    // The server saw its request given up.
    EXPECT_TRUE(server.wait_given_up(1, std::chrono::seconds(30)));
    if (later) {
      ASSERT_TRUE(server.wait_for("/desktop/readiness", std::chrono::seconds(30), 2));
      console::drop_connect("main");
      ASSERT_EQ(later->wait_for(std::chrono::seconds(30)), std::future_status::ready);
      EXPECT_EQ(later->get().value, Json(std::string(console::kConnectDropped)));
    }
    EXPECT_TRUE(navigated.empty());
    EXPECT_EQ(read_file(home.settings_file()), before);
  }
}

// What the person does on the page while a Connect runs. Acting before the switch began (the
// Connect's arrival is registered where the page's calls arrive, so an act that comes before its
// job ran counts too) changes nothing; acting once the withdrawal is under way lets the switch
// complete but leaves the window alone, and the page is told which server is saved.
TEST_F(Fixture, ThePersonActingOnThePageStopsOrKeepsTheSwitchByWhenItCame) {
  enum class When { before_the_job_ran, before_the_switch_began, during_the_withdrawal };
  struct Row {
    const char* name;
    When when;
  } rows[] = {
      {"before the job ran", When::before_the_job_ran},
      {"before the switch began", When::before_the_switch_began},
      {"during the withdrawal", When::during_the_withdrawal},
  };
  const Url old_server = url("http://127.0.0.1:4001/");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    navigated.clear();
    told.clear();
    ASSERT_TRUE(arrive(old_server));
    navigated.clear();
    ASSERT_TRUE(settings::update(home.paths, [](settings::Settings& s) { s.local_grants.push_back({}); }));
    device.connected = true;
    orvane_test::ConsoleServer server;
    ASSERT_TRUE(server.start());
    const Url new_server = url(server.origin() + "/");
    const auto before = read_file(home.settings_file());
    const auto patterns = granted.patterns;

    commands::Reply r;
    if (row.when == When::during_the_withdrawal) {
      // Back, pressed while the old server's agents are being closed.
      auto h = hooks();
      h.close_agent_sessions = []() -> platform::async::Task<void> {
        console::drop_connect("main");
        co_return;
      };
      console::install_shell(h);
      r = call("connect", {{"url", server.origin()}});
      console::install_shell(hooks());
    } else if (row.when == When::before_the_switch_began) {
      auto refused = console::arrive(authority(), hooks(), "main", new_server, std::nullopt,
                                     settings::Deployment::Server, [] { return true; });
      r = refused ? commands::Reply::success() : commands::Reply::failure(refused.error());
    } else {
      // The job is handed off but has not run when the page's next call arrives.
      std::vector<std::function<void()>> jobs;
      services.spawn = [&](std::function<void()> job) { jobs.push_back(std::move(job)); };
      commands::Caller caller{"main", "main", true};
      commands::handle(services, {"connect", commands::Payload::of(Json{{"url", server.origin()}}), caller,
                                  [&](commands::Reply reply) { r = std::move(reply); }});
      EXPECT_TRUE(call("acted_on_page").ok);
      ASSERT_EQ(jobs.size(), 1u);
      jobs.front()();
      services.spawn = {};
    }

    if (row.when == When::during_the_withdrawal) {
      EXPECT_TRUE(r.ok) << r.value;
      EXPECT_EQ(saved().server_url, new_server) << "the switch completed";
      EXPECT_TRUE(saved().local_grants.empty());
      EXPECT_FALSE(device.connected);
      EXPECT_FALSE(allowed("desktop_state", "main", "http://127.0.0.1:4001/chat")) << "the old server's pages lost their commands";
      EXPECT_TRUE(navigated.empty()) << "the window stays as the person has it";
      EXPECT_EQ(told, (std::vector<std::pair<std::string, std::string>>{{"main", new_server.href()}}));
      continue;
    }
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, Json(std::string(console::kConnectDropped)));
    EXPECT_EQ(read_file(home.settings_file()), before) << "nothing was saved or withdrawn";
    EXPECT_EQ(granted.patterns, patterns);
    EXPECT_TRUE(device.connected);
    EXPECT_TRUE(navigated.empty());
    EXPECT_TRUE(told.empty());
    if (row.when == When::before_the_job_ran) {
      EXPECT_TRUE(server.hits().empty()) << "the server was asked nothing";
    }
  }
}

// The page's load after the switch holds no lock: a link, an unlink or a routine's Allow asked
// for meanwhile goes ahead at once.
TEST_F(Fixture, TheNewServersPageLoadsWithoutTheTransitionLock) {
  auto h = hooks();
  h.navigate = [this](std::string_view, const Url&, const console::Overtaken&) -> platform::Result<bool> {
    auto done = std::make_shared<std::promise<void>>();
    auto taken = done->get_future();
    std::thread([this, done] {
      (void)device::transition_blocking(device);
      done->set_value();
    }).detach();
    // Bounds only a switch that went wrong, which would wait here for good.
    if (taken.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the lock was held across the page's load";
      return platform::fail("held");
    }
    return true;
  };
  ASSERT_TRUE(console::arrive(authority(), h, "main", url("http://127.0.0.1:4001/"), std::nullopt,
                              settings::Deployment::Server));
}

// A switch that begins while an earlier one's page is still on its way (the lock is free by
// then) has the last word: the earlier one leaves the window and the companions to it.
TEST_F(Fixture, ASwitchBegunDuringAnEarliersPageLoadHasTheLastWord) {
  const Url first = url("http://127.0.0.1:4001/"), later = url("http://127.0.0.2:4001/");
  int retargeted_to_first = 0;
  auto h = hooks();
  h.retarget_companions = [&](const Url& server) -> platform::Status {
    if (server == first) ++retargeted_to_first;
    return {};
  };
  auto plain = h;
  h.navigate = [&](std::string_view window, const Url& page, const console::Overtaken& overtaken) -> platform::Result<bool> {
    EXPECT_TRUE(console::arrive(authority(), plain, "main", later, std::nullopt, settings::Deployment::Server));
    if (overtaken && overtaken()) return false;
    navigated.emplace_back(std::string(window), page.href());
    return true;
  };
  ASSERT_TRUE(console::arrive(authority(), h, "main", first, std::nullopt, settings::Deployment::Server));
  ASSERT_EQ(navigated.size(), 1u);
  EXPECT_EQ(navigated[0].second, "http://127.0.0.2:4001/desktop/readiness?connection=1");
  EXPECT_EQ(saved().server_url, later);
  EXPECT_TRUE(told.empty()) << "the page is not told of a server that is no longer saved";
  EXPECT_EQ(retargeted_to_first, 0);
}

TEST_F(Fixture, NinthPinnedAgentIsRefused) {
  for (int i = 0; i < 8; ++i) {
    auto id = platform::codec::uuid_v4()->to_string();
    ASSERT_TRUE(call("pin_agent", {{"agent", {{"id", id}, {"name", "A"}}}}).ok);
  }
  EXPECT_EQ(pinned_rebuilt, 8);
  auto id = platform::codec::uuid_v4()->to_string();
  auto r = call("pin_agent", {{"agent", {{"id", id}, {"name", "A"}}}});
  EXPECT_EQ(r.value, Json("At most 8 agents can be pinned."));
  EXPECT_EQ(saved().pinned_agents.size(), 8u);
}

TEST_F(Fixture, BadgeReachesTheTrayTooltip) {
  ASSERT_TRUE(call("set_badge", {{"count", 3}}).ok);
  ASSERT_TRUE(call("set_badge", {{"count", 0}}).ok);
  ASSERT_TRUE(settings::update(home.paths, [](settings::Settings& s) { s.window.badge = false; }));
  ASSERT_TRUE(call("set_badge", {{"count", 5}}).ok);
  EXPECT_EQ(tooltips, (std::vector<std::string>{"Mirevo (3)", "Mirevo", "Mirevo"}));
}

TEST_F(Fixture, NotifyAnswersWhenTheDesktopHasAnswered) {
  std::function<void(const platform::Status&)> pending;
  auto s = hooks();
  s.notify = [&](const Json&, std::function<void(const platform::Status&)> done) { pending = std::move(done); };
  console::install_shell(s);
  std::vector<commands::Reply> replies;
  services.paths = home.paths;
  Json notice{{"kind", "inbox"}, {"title", "t"}, {"body", "b"}, {"path", "/inbox"}};
  commands::handle(services, {"notify", commands::Payload::of(Json{{"notice", notice}}), {"main", "main", true},
                              [&](commands::Reply r) { replies.push_back(std::move(r)); }});
  EXPECT_TRUE(replies.empty()) << "no answer before the notification server's";
  ASSERT_TRUE(pending);
  pending(platform::fail("The notification server is not running."));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_FALSE(replies[0].ok);
  EXPECT_EQ(replies[0].value, Json("The notification server is not running."));
}

TEST_F(Fixture, WindowPreferencesChangeLaunchAtLogin) {
  const auto entry = framework::autostart_entry_path();
  auto prefs = [](bool login) {
    return Json{{"preferences", {{"keep_running", false}, {"badge", true}, {"launch_at_login", login}}}};
  };
  ASSERT_TRUE(call("set_window_preferences", prefs(true)).ok);
  EXPECT_TRUE(std::filesystem::exists(entry));
  EXPECT_FALSE(saved().window.keep_running);
  EXPECT_EQ(call("desktop_state").value["window"],
            commands::Answer({{"keep_running", false}, {"badge", true}, {"launch_at_login", true}}));
  ASSERT_TRUE(call("set_window_preferences", prefs(false)).ok);
  EXPECT_FALSE(std::filesystem::exists(entry));

  // The settings cannot be written: launch at login stays as it was.
  std::filesystem::remove_all(home.config());
  std::ofstream(home.config()) << "not a folder";
  auto r = call("set_window_preferences", prefs(true));
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_EQ(read_file(home.config()), "not a folder");
}

// The commands that save the settings or the consents run off the calling thread, one at a time
// in the order they came, and each answers once its save is done.
TEST_F(Fixture, SavingCommandsAnswerFromThePoolOnceSaved) {
  auto s = hooks();
  s.glimmet_sync = [](const settings::Settings&) -> platform::Status { return {}; };
  console::install_shell(s);
  services.paths = home.paths;
  services.spawn = [](std::function<void()> job) { platform::runtime::post_blocking(std::move(job)); };
  ASSERT_TRUE(settings::update(home.paths, [](settings::Settings& kept) {
    kept.local_services = {{"svc", "Model", local_services::Kind::Model, "http://127.0.0.1:11434", std::string("m")}};
  }));
  auto consents = computer_access::store(home.paths);
  ASSERT_TRUE(consents);
  const computer_access::Consent consent{"c1", "/", "http://127.0.0.1:1", std::nullopt, std::nullopt, std::nullopt};
  ASSERT_TRUE(computer_access::save(*consents, {consent}));
  const std::string agent = platform::codec::uuid_v4()->to_string();
  using Saved = std::function<bool(const settings::Settings&)>;
  struct Row {
    std::string command;
    Json args;
    Saved saved;
  };
  const Row rows[] = {
      {"set_appearance", {{"appearance", {{"look", "glass"}, {"mode", "dark"}}}},
       [](const settings::Settings& now) { return now.appearance.mode == appearance::Mode::Dark; }},
      {"set_glimmet",
       {{"glimmet", {{"enabled", false}, {"character", {{"kind", "custom"}, {"seed", "moss"}}}, {"chatter", "quiet"},
                     {"activity", false}, {"roams", false}, {"size", 1.2}, {"position", nullptr}}}},
       [](const settings::Settings& now) { return now.glimmet.character.seed == "moss"; }},
      {"resize_glimmet", {{"size", 1.4}}, [](const settings::Settings& now) { return now.glimmet.size == 1.4; }},
      {"save_glimmet_position", {{"x", 10}, {"y", 20}},
       [](const settings::Settings& now) { return now.glimmet.position == glimmet::Position{10, 20}; }},
      {"pin_agent", {{"agent", {{"id", agent}, {"name", "A"}}}},
       [](const settings::Settings& now) { return now.pinned_agents.size() == 1; }},
      {"unpin_agent", {{"id", agent}}, [](const settings::Settings& now) { return now.pinned_agents.empty(); }},
      {"set_onboarding_language", {{"language", "de"}},
       [](const settings::Settings& now) { return now.onboarding_language == "de"; }},
      {"finish_onboarding", Json::object(), [](const settings::Settings& now) { return now.onboarded; }},
      {"set_window_preferences",
       {{"preferences", {{"keep_running", false}, {"badge", true}, {"launch_at_login", false}}}},
       [](const settings::Settings& now) { return !now.window.keep_running; }},
      {"local_remove_service", {{"id", "svc"}},
       [](const settings::Settings& now) { return now.local_services.empty(); }},
      {"local_revoke_computer", {{"id", "c1"}},
       [&](const settings::Settings&) { return read_file(*consents) == "[]"; }},
  };
  const auto caller = std::this_thread::get_id();
  std::mutex m;
  std::vector<std::string> answered;
  std::promise<void> all;
  auto done = all.get_future();
  for (const auto& row : rows) {
    commands::handle(services, {row.command, commands::Payload::of(row.args), {"main", "main", true},
                                [&](commands::Reply r) {
                                  EXPECT_TRUE(r.ok) << row.command << ": " << r.value.dump();
                                  EXPECT_NE(std::this_thread::get_id(), caller) << row.command;
                                  EXPECT_TRUE(row.saved(settings::load_or_quarantine(home.paths).settings))
                                      << row.command << " answered before its save";
                                  std::lock_guard lock(m);
                                  answered.push_back(row.command);
                                  if (answered.size() == std::size(rows)) all.set_value();
                                }});
  }
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  std::vector<std::string> asked;
  for (const auto& row : rows) asked.push_back(row.command);
  EXPECT_EQ(answered, asked) << "in the order they came";
}

TEST_F(Fixture, WindowViewNeedsThreeBooleans) {
  auto r = call("set_window_preferences", {{"preferences", {{"keep_running", true}, {"badge", true}}}});
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(call("set_window_preferences", {{"preferences", Json::array({true, true, false})}}).ok);
  EXPECT_FALSE(call("set_window_preferences", {{"preferences", Json::array({true, 1, false})}}).ok);
}

// Non-blank means something is left once Unicode white space is trimmed; the length counts the
// whole text's characters; the text is stored as given.
TEST_F(Fixture, GlimmetFacesNeedTextThatIsNotBlank) {
  const std::string own = "A face of your own needs a name of up to 64 characters.";
  const std::string agent = "That agent cannot be glimmet's face.";
  auto custom = [](const std::string& seed) {
    return Json{{"glimmet", {{"character", {{"kind", "custom"}, {"seed", seed}}}}}};
  };
  auto agent_face = [](const std::string& id, const std::string& slug, const std::string& name) {
    return Json{{"glimmet", {{"character", {{"kind", "agent"}, {"agent_id", id}, {"slug", slug}, {"name", name}}}}}};
  };
  struct Case {
    Json payload;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {custom(""), own},
      {custom("   "), own},
      {custom("\u3000"), own},                       // ideographic space
      {custom("\u00a0\u2003\n"), own},             // no-break space, em space, line feed
      {custom(std::string(65, 'x')), own},
      {custom(std::string(64, 'x')), ""},
      {custom("\u3000seed\u3000"), ""},
      {agent_face("\u3000", "scout", "Scout"), agent},
      {agent_face("a1", "\u2028", "Scout"), agent},
      {agent_face("a1", "scout", "\u00a0"), agent},
      {agent_face("a1", "scout", "Scout"), ""},
  };
  for (const auto& c : cases) {
    auto r = call("set_glimmet", c.payload);
    if (c.refusal.empty()) {
      EXPECT_TRUE(r.ok) << c.payload.dump() << ": " << r.value;
    } else {
      EXPECT_FALSE(r.ok) << c.payload.dump();
      EXPECT_EQ(r.value, Json(c.refusal)) << c.payload.dump();
    }
  }
  ASSERT_EQ(saved().glimmet.character.kind, glimmet::Character::Kind::Agent);
  ASSERT_TRUE(call("set_glimmet", custom("\u3000seed\u3000")).ok);
  EXPECT_EQ(saved().glimmet.character.seed, "\u3000seed\u3000");
}

TEST_F(Fixture, GlimmetSizeAndPositionRules) {
  EXPECT_EQ(console::ruled_size(2.5), 1.6);
  EXPECT_EQ(console::ruled_size(0.1), 0.6);
  EXPECT_EQ(console::ruled_size(std::nan("")), 1.0);
  EXPECT_EQ(call("save_glimmet_position", {{"x", 1e300}, {"y", -4}}).value, Json());
  EXPECT_EQ(saved().glimmet.position, (glimmet::Position{1e300, -4}));
}

// The companion page saves its place on its own; the record from the settings page carries none.
TEST_F(Fixture, SettingTheGlimmetKeepsItsSavedPosition) {
  ASSERT_TRUE(call("save_glimmet_position", {{"x", 812.5}, {"y", 40}}).ok);
  const Json record = {{"enabled", false}, {"character", {{"kind", "custom"}, {"seed", "moss"}, {"color_slot", 3u}}},
                       {"chatter", "quiet"}, {"activity", false}, {"roams", false}, {"size", 1.2}, {"position", nullptr}};
  auto first = call("set_glimmet", {{"glimmet", record}});
  ASSERT_TRUE(first.ok) << first.value.dump();
  // Another place in the record does not move it either.
  Json elsewhere = record;
  elsewhere["position"] = {{"x", 1}, {"y", 2}};
  elsewhere["chatter"] = "chatty";
  ASSERT_TRUE(call("set_glimmet", {{"glimmet", elsewhere}}).ok);

  auto read_back = Json::parse(call("desktop_state").value["glimmet"].dump());
  Json expected = elsewhere;
  expected["position"] = {{"x", 812.5}, {"y", 40}};
  EXPECT_EQ(read_back, expected);
  const auto kept = saved().glimmet;
  EXPECT_EQ(kept.position, (glimmet::Position{812.5, 40}));
  EXPECT_EQ(kept.chatter, glimmet::Chatter::Chatty);
  EXPECT_FALSE(kept.enabled);
}

}  // namespace
