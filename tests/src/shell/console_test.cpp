// Server choice, connection targets, console paths and the console window's rules.

#include "src/shell/console.hpp"
#include "shell_core/managed.hpp"
#include "shell_core/sign_in.hpp"
#include "src/settings/settings.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

namespace {

using namespace orvane_desktop::console;
using platform::url::parse;

Url url(std::string_view text) {
  auto u = parse(text);
  EXPECT_TRUE(u) << text;
  return u ? *u : Url{};
}

TEST(ServerArgument, FirstServerOptionWins) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> value;
  };
  std::vector<Case> cases = {
      {{}, std::nullopt},
      {{"--server", "https://a.example"}, "https://a.example"},
      {{"--server=https://b.example"}, "https://b.example"},
      {{"--server="}, ""},
      {{"--server"}, std::nullopt},
      {{"x", "--server", "--server=2"}, "--server=2"},  // the next argument, whatever it is
      {{"--server=1", "--server", "2"}, "1"},
      {{"--servers", "a", "--server-url=b", "--server= spaced "}, " spaced "},
      {{"--serverx=1"}, std::nullopt},
      {{"-server", "a", "server=a"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(server_argument(c.args), c.value) << ::testing::PrintToString(c.args);
}

TEST(ConnectionTarget, InvitationLinksAndPlainAddresses) {
  struct Case {
    std::string typed;
    std::string server;                     // empty: refused
    std::optional<std::string> setup_path;  // or the refusal
  };
  std::string token512(512, 'a');
  std::vector<Case> cases = {
      {"https://s.example/team/console?x=1#top", "https://s.example/team/console?x=1#top", {}},
      {"https://s.example/", "https://s.example/", {}},
      {"https://s.example/invitations/Ab-9_x", "https://s.example/", "invitations/Ab-9_x"},
      {"https://s.example/en/invitations/tok", "https://s.example/", "en/invitations/tok"},
      {"https://s.example/pl/invitations/Ab-9_x", "https://s.example/", "pl/invitations/Ab-9_x"},
      {"https://s.example/de/invitations/tok", "https://s.example/", "de/invitations/tok"},
      {"https://s.example/tr/invitations/tok/", "https://s.example/", "tr/invitations/tok/"},
      {"https://s.example:8443//invitations/tok", "https://s.example:8443/", "invitations/tok"},
      {"https://s.example/invitations/" + token512, "https://s.example/", "invitations/" + token512},
      {"https://s.example/invitations/" + token512 + "a", "", std::string(kOriginalInvitation)},
      {"https://s.example/invitations/pending", "", std::string(kOriginalInvitation)},
      {"https://s.example/invitations/", "", std::string(kOriginalInvitation)},
      {"https://s.example/vi/invitations/tok", "", std::string(kOriginalInvitation)},
      {"https://s.example/EN/invitations/tok", "", std::string(kOriginalInvitation)},
      {"https://s.example/en/x/invitations/tok", "", std::string(kOriginalInvitation)},
      {"https://s.example/Invitations/tok", "https://s.example/Invitations/tok", {}},
      {"https://s.example/invitations/tok?x=1", "", std::string(kOriginalInvitation)},
      {"https://s.example/invitations/tok?", "", std::string(kOriginalInvitation)},
      {"https://s.example/invitations/tok#f", "", std::string(kOriginalInvitation)},
      {"https://s.example/invitations/to.k", "", std::string(kOriginalInvitation)},
      {"https://s.example/invitations/t%20k", "", std::string(kOriginalInvitation)},
      {"https://s.example/invitations//tok", "", std::string(kOriginalInvitation)},
      {"https://user@s.example/", "", std::string(kNoCredentials)},
      {"https://:pw@s.example/invitations/tok", "", std::string(kNoCredentials)},
  };
  for (const auto& c : cases) {
    auto r = connection_target_of(platform::Result<Url>(url(c.typed)));
    if (c.server.empty()) {
      ASSERT_FALSE(r) << c.typed;
      EXPECT_EQ(r.error(), c.setup_path.value()) << c.typed;
    } else {
      ASSERT_TRUE(r) << c.typed << ": " << r.error();
      EXPECT_EQ(r->server.href(), c.server) << c.typed;
      EXPECT_EQ(r->setup_path, c.setup_path) << c.typed;
    }
  }
  // An address that parse_server_url refused: our own sentence, not its.
  auto refused = connection_target_of(platform::fail("x is not a web address."));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Hãy nhập địa chỉ máy chủ HTTPS hoặc một liên kết mời hợp lệ.");
}

TEST(ConnectionTarget, TypedText) {
  auto r = connection_target("  s.example/pl/invitations/Ab-9_x ");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->server.href(), "https://s.example/");
  EXPECT_EQ(r->setup_path, "pl/invitations/Ab-9_x");
  EXPECT_EQ(connection_target("http://127.0.0.1:3000")->server.href(), "http://127.0.0.1:3000/");
  for (const char* bad : {"", "http://s.example", "ftp://s.example", "http://"}) {
    EXPECT_EQ(connection_target(bad).error(), std::string(kTypeAServer)) << bad;
  }
  EXPECT_EQ(connection_target("https://me:pw@s.example").error(), std::string(kNoCredentials));
}

TEST(ConnectionTarget, SetupPathPerLanguage) {
  EXPECT_EQ(connection_setup_path("de"), "de/desktop/readiness?connection=1");
  EXPECT_EQ(connection_setup_path("tr"), "tr/desktop/readiness?connection=1");
  EXPECT_EQ(connection_setup_path("vi"), "desktop/readiness?connection=1");
  EXPECT_EQ(connection_setup_path("EN"), "desktop/readiness?connection=1");
  EXPECT_EQ(connection_setup_path(std::nullopt), "desktop/readiness?connection=1");
}

TEST(ConsolePath, TextRulesAndOrigin) {
  Url server = url("https://s.example/base");
  for (const char* ok : {"/", "/chat", "/chat?new=1", "/runs#top", "/a/../b"}) {
    auto r = console_target(server, ok);
    ASSERT_TRUE(r) << ok;
    EXPECT_EQ(r->origin(), "https://s.example") << ok;
  }
  EXPECT_EQ(console_target(server, "/chat")->href(), "https://s.example/chat");
  for (const char* bad : {"", "chat", "//evil.example/x", "/a\\b", "/x?next=https://evil.example",
                          "/\t/evil.example", "/\n/evil.example/x", "/\r\n/evil.example"}) {
    auto r = console_target(server, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), std::string(bad) + " is not a page of the console.");
  }
  // The text rules alone let these through; the origin check does not.
  EXPECT_TRUE(is_console_path("/\t/evil.example"));
}

TEST(ConsolePath, Routes) {
  using Kind = ConsoleRoute::Kind;
  std::optional<Url> server = url("https://s.example/team/");
  auto on_dashboard = route_console(server, "/rag", std::optional<Url>(url("https://s.example/dashboard")));
  ASSERT_TRUE(on_dashboard);
  EXPECT_EQ(on_dashboard->kind, Kind::script);
  EXPECT_EQ(on_dashboard->script,
            R"(window.__orvaneNavigate ? window.__orvaneNavigate("/rag") : location.assign("/rag"))");
  auto on_embedded = route_console(server, "/rag", std::optional<Url>(url(connect_page())));
  EXPECT_EQ(on_embedded->kind, Kind::navigate);
  EXPECT_EQ(on_embedded->target.href(), "https://s.example/rag");
  auto unreadable = route_console(server, "/rag", std::optional<Url>());
  EXPECT_EQ(unreadable->kind, Kind::navigate);
  auto elsewhere = route_console(server, "/rag", std::optional<Url>(url("https://s.example:444/")));
  EXPECT_EQ(elsewhere->kind, Kind::navigate);
  auto no_window = route_console(server, "/chat?new=1", std::nullopt);
  EXPECT_EQ(no_window->kind, Kind::open_window);
  EXPECT_EQ(no_window->target.href(), "https://s.example/chat?new=1");

  EXPECT_EQ(route_console(std::nullopt, "/chat", std::nullopt).error(),
            "Chưa có máy chủ - hãy kết nối Mirevo tới một máy chủ trước.");
  EXPECT_EQ(route_console(std::nullopt, "chat", std::nullopt).error(), "chat is not a page of the console.");
  EXPECT_EQ(route_console(server, "/\t/evil.example", std::nullopt).error(),
            "/\t/evil.example is not a page of the console.");
}

TEST(PageSurface, SetupPagesAndConsolePages) {
  for (const char* setup :
       {"https://s.example/desktop/readiness", "https://s.example/de/desktop/readiness///?connection=1",
        "https://s.example/desktop/readiness#x", "orvane-app://localhost/index.html",
        "orvane-app://localhost/"}) {
    EXPECT_EQ(page_surface(url(setup)), Surface::setup) << setup;
  }
  for (const char* console :
       {"https://s.example/desktop/readiness-check", "https://s.example/dashboard",
        "https://s.example/Desktop/Readiness", "https://s.example/xdesktop/readiness",
        "https://s.example/?p=/desktop/readiness", "http://localhost:3000/"}) {
    EXPECT_EQ(page_surface(url(console)), Surface::console) << console;
  }
}

TEST(StartPages, HomeConnectAndScripts) {
  EXPECT_EQ(home(url("https://s.example/base")).href(), "https://s.example/dashboard");
  EXPECT_EQ(home(url("https://s.example/base/")).href(), "https://s.example/base/dashboard");
  EXPECT_EQ(home(url("https://s.example")).href(), "https://s.example/dashboard");
  EXPECT_EQ(connect_page(), "orvane-app://localhost/index.html");
  EXPECT_TRUE(parse(connect_page()));
  EXPECT_EQ(navigation_script("/rag"),
            R"(window.__orvaneNavigate ? window.__orvaneNavigate("/rag") : location.assign("/rag"))");
  EXPECT_EQ(navigation_script("/a\"b\\"),
            R"(window.__orvaneNavigate ? window.__orvaneNavigate("/a\"b\\") : location.assign("/a\"b\\"))");
  auto a = new_chat_path(), b = new_chat_path();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(a->starts_with("/chat?new="));
  EXPECT_EQ(a->size(), 10u + 36u);
}

TEST(ConsoleWindow, Titles) {
  std::optional<Url> server = url("https://s.example/team/");
  EXPECT_EQ(title_for(url("https://s.example/dashboard"), server), "Mirevo");
  EXPECT_EQ(title_for(url("https://docs.example.org/x"), server), "docs.example.org — Mirevo");
  EXPECT_EQ(title_for(url("https://s.example:8443/"), server), "s.example — Mirevo");
  EXPECT_EQ(title_for(url("orvane-app://localhost/index.html"), server), "Mirevo");
  EXPECT_EQ(title_for(url("about:blank"), server), "Mirevo");
  EXPECT_EQ(title_for(url("https://docs.example.org:99/x"), std::nullopt), "docs.example.org — Mirevo");
  EXPECT_EQ(title_for(url("orvane-app://localhost/index.html"), std::nullopt), "Mirevo");
  EXPECT_EQ(title_for(url("file:///tmp/x.html"), std::nullopt), "Mirevo");
}

TEST(ConsoleWindow, NavigationFilterSendsProviderSignInToTheBrowser) {
  std::optional<Url> server = url("https://s.example/team/");
  shell_core::SignInProof proof;
  shell_core::PendingSignIn pending;
  ASSERT_TRUE(proof.remember(url("https://s.example/auth/callback?code=old"), "v"));

  auto login = url("https://s.example/api/v1/oauth/github/login?next=/x");
  auto first = filter_navigation(server, login, proof, pending);
  EXPECT_FALSE(first.allow);
  ASSERT_TRUE(first.open_in_browser);
  EXPECT_TRUE(first.lines.empty());
  EXPECT_EQ(first.open_in_browser->origin(), "https://s.example");
  auto query = first.open_in_browser->query_pairs();
  EXPECT_NE(std::find(query.begin(), query.end(), std::pair<std::string, std::string>("client", "desktop")),
            query.end());
  EXPECT_FALSE(proof.take("old"));  // the earlier proof is gone
  auto nonce1 = pending.take();
  ASSERT_TRUE(nonce1 && *nonce1);
  EXPECT_EQ(first.open_in_browser->href().find(**nonce1), std::string::npos);  // only its challenge

  filter_navigation(server, login, proof, pending);
  auto second = filter_navigation(server, login, proof, pending);
  auto nonce2 = pending.take();
  ASSERT_TRUE(nonce2 && *nonce2);
  EXPECT_NE(**nonce1, **nonce2);
  EXPECT_NE(second.open_in_browser->href(), first.open_in_browser->href());

  for (const char* allowed : {"https://other.example/api/v1/oauth/github/login", "https://s.example/dashboard",
                              "orvane-app://localhost/index.html"}) {
    auto v = filter_navigation(server, url(allowed), proof, pending);
    EXPECT_TRUE(v.allow) << allowed;
    EXPECT_FALSE(v.open_in_browser) << allowed;
  }
  EXPECT_TRUE(filter_navigation(std::nullopt, login, proof, pending).allow);
}

TEST(ConsoleWindow, FirstSizeAndColours) {
  EXPECT_EQ(first_size(2560, 1440, 2), (Size{1024, 600}));
  EXPECT_EQ(first_size(2560, 1440, 1), (Size{2048, 1152}));
  EXPECT_EQ(first_size(1366, 768, 1), (Size{1093, 614}));
  EXPECT_EQ(first_size(1000, 700, 1), (Size{900, 600}));
  EXPECT_EQ(first_size(1920, 1080, 1.5), (Size{1024, 600}));
  EXPECT_EQ(creation_colour("dark"), (Rgba{0x1E, 0x1F, 0x21, 255}));
  EXPECT_EQ(creation_colour("system"), (Rgba{0xF7, 0xF7, 0xF8, 255}));
  EXPECT_EQ(colour_for("system", true), kDarkColour);
  EXPECT_EQ(colour_for("system", false), kLightColour);
  EXPECT_EQ(colour_for("light", true), kLightColour);
  EXPECT_EQ(colour_for("dark", false), kDarkColour);
}

TEST(StartupNoticeState, OneShot) {
  StartupNotice notice(std::string("set aside"));
  EXPECT_EQ(notice.take(1), "set aside");
  EXPECT_EQ(notice.take(1), std::nullopt);
  notice.replace("new");
  EXPECT_EQ(notice.take(2), "new");
}

// A page that asks while the first page's probe runs hears the outcome once it is known, and the
// notice is still taken only once.
TEST(StartupNoticeState, PendingAnswersWhenKnown) {
  StartupNotice notice;
  notice.set_pending();
  EXPECT_TRUE(notice.pending());
  std::vector<std::optional<std::string>> heard;
  notice.take_when_known(1, [&](std::optional<std::string> n) { heard.push_back(std::move(n)); });
  EXPECT_TRUE(heard.empty());
  notice.replace(std::string("unreachable"));
  EXPECT_FALSE(notice.pending());
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0], "unreachable");
  EXPECT_EQ(notice.take(1), std::nullopt);
  notice.take_when_known(1, [&](std::optional<std::string> n) { heard.push_back(std::move(n)); });
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[1], std::nullopt);
}

// The first-run page shown again over one still loading: the document going away asks last, as
// its scripts run late, and the notice waits for the page that takes its place.
TEST(StartupNoticeState, ADocumentBeingReplacedLeavesTheNoticeToTheNext) {
  StartupNotice notice;
  notice.replace_for_next(std::string("Starting your saved workspace."), 1);
  // Document 2, the first page, is shown again before its scripts asked.
  notice.replace_for_next(std::string("Starting your saved workspace."), 2);
  EXPECT_EQ(notice.take(2), std::nullopt) << "the page being replaced took it";
  EXPECT_EQ(notice.take(3), "Starting your saved workspace.");
  EXPECT_EQ(notice.take(3), std::nullopt);

  // One that asked while the probe ran and was replaced before the answer hears none of it.
  notice.set_pending();
  std::vector<std::optional<std::string>> heard;
  notice.take_when_known(3, [&](std::optional<std::string> n) { heard.push_back(std::move(n)); });
  notice.replace_for_next(std::string("unreachable"), 3);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0], std::nullopt);
  EXPECT_EQ(notice.take(4), "unreachable");
}

// The first page without the probe: decided only where no server answer is needed.
TEST(FirstPage, KnownWithoutTheProbe) {
  orvane_desktop::settings::Settings none;
  auto no_server = first_page_known(none, {});
  ASSERT_TRUE(no_server);
  EXPECT_EQ(no_server->page, (FirstPage{"index.html", true}));
  orvane_desktop::settings::Settings saved;
  saved.server_url = platform::url::parse("https://s.example/team/");
  EXPECT_FALSE(first_page_known(saved, {}));
  auto up = start_for(*saved.server_url, platform::ok());
  EXPECT_EQ(up.page, (FirstPage{"https://s.example/team/dashboard", false}));
  auto down = start_for(*saved.server_url, platform::fail(std::string("gone")));
  EXPECT_EQ(down.page, (FirstPage{"index.html", true}));
  EXPECT_EQ(down.notice, "gone");
}

// ---- the reachability probe against loopback listeners ----

struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
  std::vector<int> clients;
  explicit Listener(int backlog) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, backlog), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  // Fills the accept queue (nobody accepts) until a connection no longer completes.
  void fill() {
    for (int i = 0; i < 64; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(port);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      clients.push_back(c);
      pollfd p{c, POLLOUT, 0};
      if (::poll(&p, 1, 200) == 0) return;  // this one hangs: the queue is full
    }
    ADD_FAILURE() << "the accept queue never filled";
  }
  ~Listener() {
    for (int c : clients) ::close(c);
    if (fd >= 0) ::close(fd);
  }
};

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

TEST(Reachable, AcceptingListenerAnswers) {
  Listener l(16);
  auto t = std::chrono::steady_clock::now();
  std::string address = "http://127.0.0.1:" + std::to_string(l.port) + "/";
  EXPECT_TRUE(reachable(url(address)));
  EXPECT_LT(seconds_since(t), 1.0);
  // "localhost" may resolve to ::1 first, where nothing listens; the next address answers.
  EXPECT_TRUE(reachable(url("http://localhost:" + std::to_string(l.port))));
  auto start = console_start(url(address));
  EXPECT_EQ(start.page, (FirstPage{"http://127.0.0.1:" + std::to_string(l.port) + "/dashboard", false}));
  EXPECT_EQ(start.notice, std::nullopt);
}

TEST(Reachable, RefusedAndSilentServers) {
  int port;
  {
    Listener closed(1);
    port = closed.port;
  }
  std::string refused = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto r = reachable(url(refused));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Không kết nối được tới " + refused +
                           ". Hãy kiểm tra mạng rồi thử lại, hoặc đổi địa chỉ máy chủ.");
  auto start = console_start(url(refused));
  EXPECT_EQ(start.page, (FirstPage{"index.html", true}));
  EXPECT_EQ(start.notice, r.error());

  // A hand-edited settings file may hold a password in the address: the notice leaves it out.
  auto with_password = reachable(url("http://ana:s3cr3t@127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(with_password);
  EXPECT_EQ(with_password.error(), r.error());

  Listener full(0);
  full.fill();
  auto t = std::chrono::steady_clock::now();
  std::string silent = "http://127.0.0.1:" + std::to_string(full.port) + "/";
  auto s = reachable(url(silent));
  double took = seconds_since(t);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), unreachable_sentence(silent));
  EXPECT_GE(took, 0.9);
  EXPECT_LE(took, 2.3);
}

TEST(Reachable, AddressWithoutHostOrPort) {
  EXPECT_EQ(reachable(url("orvane://widget")).error(), "orvane://widget names no port.");
  EXPECT_EQ(reachable(url("orvane:opaque")).error(), "orvane:opaque names no host.");
  EXPECT_FALSE(answers("name.invalid", 80));
  auto start = console_start(std::nullopt);
  EXPECT_EQ(start.page, (FirstPage{"index.html", true}));
  EXPECT_EQ(start.notice, std::nullopt);
}

}  // namespace

// ---- the server settled at start ----

namespace start {

using orvane_desktop::settings::Deployment;
using orvane_desktop::settings::Settings;

// The administrator's policy, locked or not, naming a server or none.
PolicyServerFor policy(std::optional<std::string> server, bool locked) {
  auto made = shell_core::ManagedPolicy::make(server, locked, false);
  EXPECT_TRUE(made);
  return [p = *made](const std::optional<Url>& saved) { return p.server_for(saved); };
}

Settings saved(std::optional<std::string> server, std::optional<Deployment> deployment) {
  Settings s;
  if (server) s.server_url = parse(*server);
  s.deployment = deployment;
  s.connection_revision = "rev-0";
  s.local_grants.push_back({"/home/u/work", orvane_desktop::local_work::Mode::ReadOnly});
  return s;
}

TEST(StartServer, Choices) {
  struct Case {
    const char* name;
    Settings before;
    std::vector<std::string> args;
    std::string builtin;
    PolicyServerFor policy_for;
    std::optional<std::string> server;
    std::optional<Deployment> deployment;
    bool changed;
    std::vector<std::string> lines;
  };
  const std::string hosted = "https://hosted.example";
  std::vector<Case> cases = {
      {"first run takes the built-in server", saved({}, {}), {}, hosted, policy({}, false),
       "https://hosted.example/", Deployment::Server, true, {}},
      {"--server replaces the saved server, deployment kept",
       saved("https://a.example/", Deployment::Local), {"--server", " b.example/x "}, hosted,
       policy({}, false), "https://b.example/x", Deployment::Local, true, {}},
      {"--server naming the saved server changes nothing", saved("https://a.example/", Deployment::Server),
       {"--server=a.example"}, hosted, policy({}, false), "https://a.example/", Deployment::Server,
       false, {}},
      {"an empty --server= is refused and printed", saved("https://a.example/", {}), {"--server="},
       hosted, policy({}, false), "https://a.example/", {}, false,
       {"--server: Enter the address of your Mirevo server."}},
      {"--server without a value does nothing", saved({}, Deployment::Local), {"--server"}, hosted,
       policy({}, false), {}, Deployment::Local, false, {}},
      {"a refused --server falls back to the built-in server", saved({}, {}),
       {"--server", "http://s.example"}, hosted, policy({}, false), "https://hosted.example/",
       Deployment::Server, true,
       {"--server: http://s.example would send your sign-in in the clear. Use https for a server "
        "that is not on this machine."}},
      {"a locked policy wins over a local deployment", saved("http://127.0.0.1:3000/", Deployment::Local),
       {}, hosted, policy("https://corp.example", true), "https://corp.example/", Deployment::Server,
       true, {}},
      {"an unlocked policy keeps the built-in server", saved({}, {}), {}, hosted,
       policy("https://corp.example", false), "https://hosted.example/", Deployment::Server, true, {}},
      {"a policy naming the saved server writes nothing", saved("https://corp.example/", Deployment::Local),
       {}, hosted, policy("https://corp.example", true), "https://corp.example/", Deployment::Local,
       false, {}},
      {"an unusable built-in server is passed over silently", saved({}, {}), {}, "http://hosted.example",
       policy({}, false), {}, {}, false, {}},
  };
  for (auto& c : cases) {
    Settings s = c.before;
    auto out = choose_start_server(s, c.args, c.builtin, c.policy_for);
    EXPECT_EQ(s.server_url ? std::optional(s.server_url->href()) : std::nullopt, c.server) << c.name;
    EXPECT_EQ(s.deployment, c.deployment) << c.name;
    EXPECT_EQ(out.changed, c.changed) << c.name;
    EXPECT_EQ(out.lines, c.lines) << c.name;
    bool moved = (s.server_url ? s.server_url->href() : "") !=
                 (c.before.server_url ? c.before.server_url->href() : "");
    if (moved) {
      // The previous server's authority does not follow the move.
      EXPECT_TRUE(s.local_grants.empty()) << c.name;
      EXPECT_NE(s.connection_revision, "rev-0") << c.name;
      EXPECT_EQ(s.connection_revision.size(), 36u) << c.name;
    } else {
      EXPECT_EQ(s.local_grants, c.before.local_grants) << c.name;
      EXPECT_EQ(s.connection_revision, "rev-0") << c.name;
    }
  }
}

}  // namespace start

namespace start {

TEST(FirstPage, SavedLocalWorkspaceAndNotices) {
  Listener l(16);
  std::string address = "http://127.0.0.1:" + std::to_string(l.port) + "/";
  Settings local = saved(address, Deployment::Local);
  auto installed = [] { return platform::Result<std::optional<SavedInstance>>(SavedInstance{true}); };
  auto not_installed = [] { return platform::Result<std::optional<SavedInstance>>(SavedInstance{false}); };
  auto none = [] { return platform::Result<std::optional<SavedInstance>>(std::nullopt); };
  auto broken = [] { return platform::Result<std::optional<SavedInstance>>(platform::fail("Registry broken.")); };

  auto a = first_page(local, installed);
  EXPECT_EQ(a.page, (FirstPage{"index.html", true}));
  EXPECT_EQ(a.notice, "Starting your saved workspace.");
  auto b = first_page(local, broken);
  EXPECT_EQ(b.page, (FirstPage{"index.html", true}));
  EXPECT_EQ(b.notice, "Registry broken.");
  // What answers at an address that is no workspace of the person's is not opened, whoever it is.
  for (const auto& q : {SavedInstanceQuery(not_installed), SavedInstanceQuery(none)}) {
    auto c = first_page(local, q);
    EXPECT_EQ(c.page, (FirstPage{"index.html", true}));
    EXPECT_EQ(c.notice, address +
                            " is not a workspace that Mirevo finished setting up for you on this computer, so Mirevo "
                            "did not open it. Choose New instance to set one up, or connect to one of the instances "
                            "listed here.");
  }
  // Only the deployment "local" asks the registry.
  bool asked = false;
  auto d = first_page(saved(address, Deployment::Server), [&] {
    asked = true;
    return platform::Result<std::optional<SavedInstance>>(SavedInstance{true});
  });
  EXPECT_FALSE(asked);
  EXPECT_FALSE(d.page.embedded);

  // The first page's notice wins over the set-aside settings file's.
  EXPECT_EQ(startup_notice_for(a, "set aside"), "Starting your saved workspace.");
  EXPECT_EQ(startup_notice_for(d, "set aside"), "set aside");
  EXPECT_EQ(startup_notice_for(d, std::nullopt), std::nullopt);
}

}  // namespace start
