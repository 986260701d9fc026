// Linking with a pairing code and unlinking, against the loopback device server and a real
// Secret Service: the question, the redeem, the registration, undo on failure, the withdrawal,
// redirects and what the texts never carry.

#include "link_world.hpp"

#include <sys/stat.h>

#include <fstream>

#include "platform/codec.hpp"
#include "src/browsers/local_browser.hpp"
#include "src/device/computer_access.hpp"
#include "support/browser_world.hpp"

namespace {

using namespace link_test;
using platform::async::block_on;

constexpr const char* kCode = "PAIR-7Q2X-93KD";

struct Question {
  std::string title, message, allow;
  int asked = 0;
};

// Answers the linking question with `allow` (after `meanwhile`, when given).
device::Ask answering(bool allow, Question& seen, std::function<void()> meanwhile = {}) {
  return [allow, &seen, meanwhile](const std::string& title, const std::string& message, const std::string& label,
                                   std::function<void(bool)> answer) {
    seen.title = title;
    seen.message = message;
    seen.allow = label;
    ++seen.asked;
    if (meanwhile) meanwhile();
    answer(allow);
  };
}

// A real chromium (headless; no sandbox, as these tests run as root) opened by the local browsers
// as an agent's browse opens it; its id, or empty.
std::string open_real_browser(const std::shared_ptr<orvane_desktop::local_browser::Browsers>& browsers,
                              const TempHome& home) {
  const auto bin = home.root() / "bin";
  std::filesystem::create_directories(bin);
  std::ofstream(bin / "chromium") << "#!/bin/sh\nexec /usr/bin/chromium --headless --no-sandbox --disable-gpu "
                                     "--disable-background-networking --disable-component-update --disable-sync \"$@\"\n";
  ::chmod((bin / "chromium").c_str(), 0755);
  browsers->launch.paths = home.paths;
  browsers->launch.search_path = bin.string();
  browsers->launch.ask = []() -> platform::async::Task<bool> { co_return true; };
  auto opened = block_on(orvane_desktop::local_browser::run(browsers, "browser.open", {{"start_url", "about:blank"}}));
  EXPECT_TRUE(opened) << opened.error();
  return opened ? (*opened)["id"].get<std::string>() : "";
}

platform::Result<device::DeviceStatus> link_with(World& w, const std::string& code, device::Ask ask) {
  return block_on(device::device_link(w.home.paths, *w.link, code, std::move(ask)));
}

TEST(Link, APairingCodeLinksThisComputer) {
  World w;
  w.server.set_code(kCode, "ada@example.com");
  Question q;
  auto linked = link_with(w, kCode, answering(true, q));
  ASSERT_TRUE(linked) << linked.error();
  EXPECT_EQ(q.title, "Let your agents work on this computer?");
  EXPECT_EQ(q.message, "Agents of ada@example.com on 127.0.0.1 will be able to work on this computer when you choose "
                       "\"This computer\" in a chat - in the folder you pick, as the mode you pick allows.");
  EXPECT_EQ(q.allow, "Allow");
  EXPECT_TRUE(linked->linked);
  ASSERT_TRUE(linked->identity);
  EXPECT_EQ(linked->identity->origin, w.server.origin());
  EXPECT_EQ(linked->identity->user_id.to_string(), DeviceServer::kUser);

  // The link started: its socket opens with the session the redeem gave, rotated once.
  auto peer = w.server.wait_peer(5s);
  ASSERT_TRUE(peer) << w.err.text();
  EXPECT_EQ(peer->next(5s).value_or("").rfind(R"({"type":"hello")", 0), 0u);
  EXPECT_EQ(w.stored(), w.server.current().refresh);
  EXPECT_TRUE(w.identity_stored());

  const std::string body = std::string(R"({"code":")") + kCode + R"("})";
  auto previews = w.server.requests_for("/api/v1/auth/pairing-codes/preview");
  auto redeems = w.server.requests_for("/api/v1/auth/pairing-codes/redeem");
  auto registered = w.server.requests_for("/api/v1/sessions/current/app");
  ASSERT_EQ(previews.size(), 1u);
  ASSERT_EQ(redeems.size(), 1u);
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(previews[0].body, body);
  EXPECT_EQ(redeems[0].body, body);
  EXPECT_EQ(redeems[0].user_agent, "Mirevo/0.2.0 (linux)");
  EXPECT_EQ(registered[0].method, "PUT");
  EXPECT_EQ(registered[0].body, R"({"platform":"linux","version":"0.2.0"})");
  EXPECT_TRUE(registered[0].authorization.starts_with("Bearer eyJ"));
  EXPECT_TRUE(w.server.requests_for("/api/v1/auth/logout").empty()) << "never linked before: nothing to end";
  EXPECT_EQ(w.grants(), 0u) << "a new link starts from no folder grants";
  EXPECT_EQ(w.in_flight(), "none") << "the link was kept: nothing is left in flight";
}

TEST(Link, RefusedOrFailedBeforeTheRedeemChangesNothing) {
  struct Case {
    std::string name;
    std::string code;
    bool allow;
    bool switch_meanwhile;
    std::string error;
    bool asked;
  };
  for (const Case& c : {Case{"cancel", kCode, false, false, "Not linked.", true},
                        Case{"expired code", "PAIR-OLD", true, false, "That code has expired or was already used. Try again.", false},
                        Case{"server switched", kCode, true, true, "The connection changed. Link this computer again.", true}}) {
    SCOPED_TRACE(c.name);
    World w;
    w.server.set_code(kCode);
    w.store_session();
    const std::string before = w.stored();
    Question q;
    auto switched = [&w] {
      auto saved = settings::update(w.home.paths, [](settings::Settings& s) { s.connection_revision = "rev-2"; });
      ASSERT_TRUE(saved);
    };
    auto linked = link_with(w, c.code, answering(c.allow, q, c.switch_meanwhile ? std::function<void()>(switched) : nullptr));
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error(), c.error);
    EXPECT_EQ(q.asked, c.asked ? 1 : 0);
    EXPECT_EQ(w.stored(), before) << "the previous link is untouched";
    EXPECT_EQ(w.grants(), 1u);
    EXPECT_TRUE(w.server.requests_for("/api/v1/auth/pairing-codes/redeem").empty());
    EXPECT_TRUE(w.server.requests_for("/api/v1/auth/logout").empty());
    EXPECT_EQ(w.server.sockets_accepted(), 0u);
  }
}

// The preview's and the redeem's answers: a failed request (an error status, or no answer at all)
// means the code was not taken; an answer that came but could not be read through is told by the
// HTTP client, since the code may well be good.
TEST(Link, ABrokenAnswerIsNotAnExpiredCode) {
  using Sending = DeviceServer::Sending;
  const std::string refused = "That code has expired or was already used. Try again.";
  struct Case {
    std::string name;
    std::function<void(DeviceServer::Answer&)> change;
    std::string error;  // with {host} for the server's host and port
  };
  const std::vector<Case> cases = {
      {"expired",
       [](DeviceServer::Answer& a) {
         a.status = 400;
         a.body = R"({"detail":"invalid code"})";
       },
       refused},
      {"no answer", [](DeviceServer::Answer& a) { a.sending = Sending::nothing; }, refused},
      {"head not in time", [](DeviceServer::Answer& a) { a.delay = 30s; }, "The server {host} did not answer in time."},
      {"body broken off", [](DeviceServer::Answer& a) { a.sending = Sending::cut; },
       "The answer of {host} could not be read: partial message."},
      {"body not in time",
       [](DeviceServer::Answer& a) {
         a.sending = Sending::body_later;
         a.delay = 30s;
       },
       "The server {host} did not answer in time."},
      {"too large", [](DeviceServer::Answer& a) { a.body = std::string(16 * 1024 * 1024 + 1, ' '); },
       "The answer of {host} is too large."},
  };
  for (const std::string route : {"/api/v1/auth/pairing-codes/preview", "/api/v1/auth/pairing-codes/redeem"}) {
    const bool preview = route.ends_with("/preview");
    for (const Case& c : cases) {
      SCOPED_TRACE(route + ": " + c.name);
      World w;
      w.link->timing.request = 1500ms;
      w.server.set_code(kCode);
      w.store_session();
      const std::string before = w.stored();
      w.server.route("POST", route, [&w, &c](const DeviceServer::Request& r) {
        auto a = w.server.standard(r);
        c.change(a);
        return a;
      });
      Question q;
      auto linked = link_with(w, kCode, answering(true, q));
      ASSERT_FALSE(linked);
      std::string error = c.error;
      if (auto at = error.find("{host}"); at != std::string::npos)
        error.replace(at, 6, "127.0.0.1:" + std::to_string(w.server.port()));
      EXPECT_EQ(linked.error(), error);
      EXPECT_EQ(linked.error().find(kCode), std::string::npos);
      EXPECT_TRUE(w.server.requests_for("/api/v1/sessions/current/app").empty());
      if (preview) {
        EXPECT_EQ(q.asked, 0);
        EXPECT_EQ(w.stored(), before) << "the previous link is untouched";
        EXPECT_TRUE(w.server.requests_for("/api/v1/auth/pairing-codes/redeem").empty());
      } else {
        EXPECT_EQ(q.asked, 1);
        EXPECT_EQ(w.stored(), "none") << "the previous link was replaced first";
      }
    }
  }
}

TEST(Link, AFailureAfterTheRedeemEndsTheNewSession) {
  struct Case {
    std::string name;
    std::function<void(World&)> script;
    std::string error;  // with {port} for the server's port
  };
  std::vector<Case> cases = {
      {"registration 403",
       [](World& w) { w.server.route("PUT", "/api/v1/sessions/current/app", [](const auto&) { return status(403); }); },
       "The server 127.0.0.1:{port} answered 403."},
      {"no identity in the token",
       [](World& w) {
         w.server.route("POST", "/api/v1/auth/pairing-codes/redeem", [&w](const DeviceServer::Request& r) {
           auto a = w.server.standard(r);
           auto pair = nlohmann::json::parse(a.body);
           // A well-formed token whose claims are not an access token's.
           pair["access_token"] = "eyJhbGciOiJIUzI1NiJ9." +
                                  platform::codec::base64url_encode(R"({"sub":"x","sid":"y","type":"refresh"})") + ".c2ln";
           a.body = pair.dump();
           return a;
         });
         w.server.route("PUT", "/api/v1/sessions/current/app", [](const auto&) { return status(200); });
       },
       "The device session has no identity"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.server.set_code(kCode);
    w.store_session();  // linked before: that link goes too
    c.script(w);
    Question q;
    auto linked = link_with(w, kCode, answering(true, q));
    ASSERT_FALSE(linked);
    std::string error = c.error;
    if (auto at = error.find("{port}"); at != std::string::npos) error.replace(at, 6, std::to_string(w.server.port()));
    EXPECT_EQ(linked.error(), error);
    EXPECT_EQ(w.stored(), "none");
    EXPECT_FALSE(w.identity_stored());
    EXPECT_EQ(w.grants(), 0u);
    // Two logouts: the earlier session (replaced first), then the one the redeem created.
    auto logouts = w.server.requests_for("/api/v1/auth/logout");
    ASSERT_EQ(logouts.size(), 2u);
    auto redeemed = w.server.requests_for("/api/v1/auth/pairing-codes/redeem");
    ASSERT_EQ(redeemed.size(), 1u);
    EXPECT_EQ(w.server.sockets_accepted(), 0u);
    EXPECT_EQ(linked.error().find(kCode), std::string::npos);
    EXPECT_EQ(w.err.text().find(kCode), std::string::npos);
    EXPECT_EQ(w.in_flight(), "none") << "the link was undone: nothing is left in flight";
  }
}

// A run cut while the registration is under way (a kill: none of the link's own clean-up runs)
// has kept the session the redeem gave; the next start ends it at the server and forgets it.
TEST(LinkInFlight, ALinkCutDuringItsRegistrationIsEndedAtTheNextStart) {
  World w;
  w.server.set_code(kCode);
  w.server.route("PUT", "/api/v1/sessions/current/app", [&w](const DeviceServer::Request& r) {
    auto a = w.server.standard(r);
    a.held = true;
    return a;
  });
  Question q;
  auto linking = [](World& w, device::Ask ask) -> platform::async::Task<void> {
    auto running = device::device_link(w.home.paths, *w.link, kCode, std::move(ask));
    (void)co_await std::move(running);
  };
  auto task = platform::async::spawn_task(linking(w, answering(true, q)));
  ASSERT_TRUE(w.server.wait_for("/api/v1/sessions/current/app", 1, 30s)) << w.err.text();
  const std::string redeemed = w.server.current().refresh;
  task.abort();
  block_on(task.stopped());
  auto left = device::InFlight::read(w.in_flight());
  ASSERT_TRUE(left) << left.error();
  EXPECT_EQ(left->server, w.url);
  EXPECT_EQ(left->refresh_token, redeemed);
  EXPECT_TRUE(w.logouts().empty());

  w.link = w.fresh_link();
  w.settle();
  EXPECT_EQ(w.logouts(), std::vector<std::string>{logout_of(redeemed)});
  EXPECT_TRUE(w.server.current().refresh.empty()) << "the server holds no session nobody has";
  EXPECT_EQ(w.in_flight(), "none");
  EXPECT_EQ(w.stored(), "none");
  EXPECT_EQ(w.err.text().find(redeemed), std::string::npos);
}

// Each way a cut run can leave a link in flight, settled at the next start. A link whose session
// was kept went through and stays; any other is ended at the server. A logout that got no answer
// is tried again at the start after.
TEST(LinkInFlight, EachWayALinkCanBeLeftIsSettled) {
  enum class Stored { nothing, its_session, rotated_since };
  struct Row {
    const char* name;
    Stored stored;
    std::function<DeviceServer::Answer(World&, const DeviceServer::Request&)> logout;  // unset: the server's own
    bool ended;  // a logout with its session was sent
    bool again;  // the entry stays for the next start
  };
  auto answered = [](int code) {
    return [code](World&, const DeviceServer::Request&) { return status(code); };
  };
  const Row rows[] = {
      {"cut before it was kept", Stored::nothing, {}, true, false},
      {"cut once it was kept", Stored::its_session, {}, false, false},
      {"kept, and its session renewed since", Stored::rotated_since, {}, false, false},
      {"a session the server does not know", Stored::nothing, answered(401), true, false},
      {"the server failing", Stored::nothing, answered(503), true, true},
      {"no answer",
       Stored::nothing,
       [](World& w, const DeviceServer::Request& r) {
         auto a = w.server.standard(r);
         a.sending = DeviceServer::Sending::nothing;
         return a;
       },
       true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    World w;
    const std::string session = w.server.issue().refresh;
    if (row.stored != Stored::nothing) w.store_session();
    const std::string kept = w.stored();
    const std::string in_flight = row.stored == Stored::rotated_since ? session : w.server.current().refresh;
    w.leave_in_flight(w.in_flight_record(in_flight));
    if (row.logout) w.server.route("POST", "/api/v1/auth/logout", [&w, &row](const auto& r) { return row.logout(w, r); });

    w.settle();
    EXPECT_EQ(w.logouts(), row.ended ? std::vector<std::string>{logout_of(in_flight)} : std::vector<std::string>{});
    EXPECT_EQ(w.stored(), kept) << "a link that went through stays";
    EXPECT_EQ(w.in_flight(), row.again ? w.in_flight_record(in_flight) : "none");
    EXPECT_EQ(w.err.text().find(in_flight), std::string::npos);
    if (!row.again) continue;
    w.server.route("POST", "/api/v1/auth/logout", nullptr);
    w.link = w.fresh_link();
    w.settle();
    EXPECT_EQ(w.logouts().size(), 2u);
    EXPECT_EQ(w.in_flight(), "none");
  }
}

// What is there is not a link in flight of ours: nothing can be ended with it, and it goes.
TEST(LinkInFlight, AnEntryThatIsNoLinkInFlightIsRemoved) {
  for (const std::string text : {"not json", R"({"server":"http://127.0.0.1:9/"})",
                                 R"({"server":"http://127.0.0.1:9/","refresh_token":"a","refresh_token":"b"})"}) {
    SCOPED_TRACE(text);
    World w;
    w.leave_in_flight(text);
    w.settle();
    EXPECT_EQ(w.in_flight(), "none");
    EXPECT_TRUE(w.server.requests().empty());
    EXPECT_NE(w.err.text().find("An unfinished link could not be read"), std::string::npos) << w.err.text();
  }
}

// A link left in flight before the store could be read at start is settled by the person's next
// link before that link keeps its own.
TEST(LinkInFlight, ANewLinkEndsTheOneLeftBeforeIt) {
  World w;
  const std::string earlier = w.server.issue().refresh;
  w.leave_in_flight(w.in_flight_record(earlier));
  w.server.set_code(kCode);
  Question q;
  auto linked = link_with(w, kCode, answering(true, q));
  ASSERT_TRUE(linked) << linked.error();
  EXPECT_TRUE(linked->linked);
  EXPECT_EQ(w.logouts(), std::vector<std::string>{logout_of(earlier)});
  std::vector<std::string> order;
  for (const auto& r : w.server.requests())
    if (r.path == "/api/v1/auth/logout" || r.path == "/api/v1/auth/pairing-codes/redeem") order.push_back(r.path);
  EXPECT_EQ(order, (std::vector<std::string>{"/api/v1/auth/logout", "/api/v1/auth/pairing-codes/redeem"}));
  EXPECT_EQ(w.in_flight(), "none");
}

TEST(Link, TheCodeIsNeverRedirectedToAnotherOrigin) {
  World w;
  DeviceServer elsewhere;
  w.server.set_code(kCode);
  const std::string away = elsewhere.origin() + "/api/v1/auth/pairing-codes/preview";
  w.server.route("POST", "/api/v1/auth/pairing-codes/preview", [away](const auto&) {
    return DeviceServer::Answer{307, "", {{"Location", away}}, {}};
  });
  Question q;
  auto linked = link_with(w, kCode, answering(true, q));
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().find(kCode), std::string::npos) << linked.error();
  EXPECT_TRUE(elsewhere.requests().empty()) << "the other origin never saw the code";
  EXPECT_EQ(q.asked, 0);

  // Within the origin the redirect is followed.
  w.server.route("POST", "/api/v1/auth/pairing-codes/preview", [](const auto&) {
    return DeviceServer::Answer{307, "", {{"Location", "/api/v1/auth/pairing-codes/preview-moved"}}, {}};
  });
  w.server.route("POST", "/api/v1/auth/pairing-codes/preview-moved", [&w](DeviceServer::Request r) {
    r.path = "/api/v1/auth/pairing-codes/preview";
    return w.server.standard(r);
  });
  auto moved = link_with(w, kCode, answering(false, q));
  EXPECT_EQ(moved.error(), "Not linked.");
  EXPECT_EQ(q.asked, 1);
}

TEST(Unlink, WithdrawsEverythingAndEndsTheSession) {
  World w;
  w.server.set_code(kCode);
  Question q;
  ASSERT_TRUE(link_with(w, kCode, answering(true, q)));
  auto peer = w.server.wait_peer(5s);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(eventually([&] { return w.last_event()["connected"] == true; }));
  ASSERT_TRUE(settings::update(w.home.paths, [&](settings::Settings& s) {
    s.local_grants.push_back({w.home.root().string(), orvane_desktop::local_work::Mode::ReadOnly});
  }));
  const auto session = w.server.current();
  const std::size_t events = w.events().size();

  auto unlinked = block_on(device::device_unlink(w.home.paths, *w.link));
  ASSERT_TRUE(unlinked) << unlinked.error();
  EXPECT_EQ(platform::json::dump(nlohmann::json(unlinked->to_json())), R"({"connected":false,"identity":null,"linked":false,"store_locked":false,"waiting":null})");
  EXPECT_EQ(w.stored(), "none");
  EXPECT_FALSE(w.identity_stored());
  EXPECT_EQ(w.grants(), 0u);
  EXPECT_TRUE(peer->gone(5s)) << "the socket was dropped";
  auto logouts = w.server.requests_for("/api/v1/auth/logout");
  ASSERT_EQ(logouts.size(), 1u);
  EXPECT_EQ(logouts[0].body, R"({"refresh_token":")" + session.refresh + R"("})");
  // Once during the withdrawal (still linked), once after the credentials went.
  auto all = w.events();
  ASSERT_GE(all.size(), events + 2);
  EXPECT_EQ(all[events]["connected"], false);
  EXPECT_EQ(all[events]["linked"], true);
  EXPECT_EQ(all.back()["linked"], false);
}

TEST(Unlink, WithoutAServerOrWhenTheServerIsGone) {
  {
    World w;
    ASSERT_TRUE(settings::update(w.home.paths, [](settings::Settings& s) { s.server_url.reset(); }));
    auto unlinked = block_on(device::device_unlink(w.home.paths, *w.link));
    ASSERT_TRUE(unlinked) << unlinked.error();
    EXPECT_EQ(platform::json::dump(nlohmann::json(unlinked->to_json())), R"({"connected":false,"identity":null,"linked":false,"store_locked":false,"waiting":null})");
    EXPECT_TRUE(w.server.requests().empty());
    EXPECT_EQ(w.grants(), 0u);
  }
  {
    World w;
    w.store_session();
    const auto session = w.server.current();
    // Discovery works, the logout cannot be delivered.
    w.server.route("POST", "/api/v1/auth/logout", [](const auto&) { return status(503); });
    auto unlinked = block_on(device::device_unlink(w.home.paths, *w.link));
    ASSERT_TRUE(unlinked) << unlinked.error();
    EXPECT_FALSE(unlinked->linked);
    EXPECT_EQ(w.stored(), "none");
    const std::string err = w.err.text();
    EXPECT_EQ(err, "Could not revoke the device session: The server 127.0.0.1:" + std::to_string(w.server.port()) +
                       " answered 503.\n");
    EXPECT_EQ(err.find(session.refresh), std::string::npos);
  }
}

// A store that cannot be written does not cut the withdrawal short: the real browser (with its
// debugging transport), the in-app tabs and the agent sessions end all the same, and the
// store's sentence is the answer. The credentials stay, so the next start links again.
TEST(Unlink, AStoreThatCannotBeSavedStillEndsEverythingElse) {
  World w;
  w.store_session();
  auto browsers = std::make_shared<orvane_desktop::local_browser::Browsers>();
  int tabs_closed = 0;
  int sessions_closed = 0;
  browsers->native.close_all = [&] { ++tabs_closed; };
  w.link->reach.browsers = browsers.get();
  w.link->reach.close_agent_sessions = [&]() -> platform::async::Task<void> {
    ++sessions_closed;
    co_return;
  };
  const std::string browser = open_real_browser(browsers, w.home);
  ASSERT_FALSE(browser.empty());
  ASSERT_FALSE(test_support::BrowserWorld::mentioning(w.home.root().string()).empty());
  w.link->connected = true;

  // The consent store cannot be written: a folder stands where its file would go.
  auto store = orvane_desktop::computer_access::store(w.home.paths);
  ASSERT_TRUE(store);
  std::filesystem::create_directories(store->parent_path());
  std::filesystem::create_directories(*store / "blocked");
  auto refused = orvane_desktop::computer_access::clear(w.computer, w.home.paths);
  ASSERT_FALSE(refused);

  auto unlinked = block_on(device::device_unlink(w.home.paths, *w.link));
  ASSERT_FALSE(unlinked);
  EXPECT_EQ(unlinked.error(), refused.error());
  // Closed before the answer, not on their own time later.
  EXPECT_TRUE(test_support::BrowserWorld::mentioning(w.home.root().string()).empty()) << "the browser outlived the link";
  EXPECT_TRUE(browsers->browsers.empty());
  EXPECT_EQ(tabs_closed, 1);
  EXPECT_EQ(sessions_closed, 1);
  EXPECT_EQ(w.grants(), 0u) << "the folder grants went too";
  EXPECT_FALSE(w.link->connected);
  EXPECT_EQ(w.last_event()["connected"], false);

  EXPECT_NE(w.stored(), "none") << "the credentials stay: the next start links again";
  EXPECT_TRUE(device::status(w.home.paths, *w.link).linked);
  EXPECT_TRUE(w.server.requests_for("/api/v1/auth/logout").empty());
}

// A step that throws is that step's failure, not the end of the withdrawal: every later step
// still runs, and the first failure, thrown or given, is the answer.
TEST(Unlink, AStepThatThrowsStillLetsEveryLaterStepRun) {
  struct Row {
    bool tabs_throw;
    bool agents_throw;
    bool consents_blocked;
    std::string answer;  // empty: the consent store's own sentence
  };
  const Row rows[] = {
      {true, false, false, "Closing the browsers failed: the tabs would not close."},
      {false, true, false, "Closing the coding agents failed: the agents would not stop."},
      {true, true, false, "Closing the browsers failed: the tabs would not close."},
      {true, false, true, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.answer.empty() ? "consents blocked" : row.answer);
    World w;
    w.store_session();
    auto browsers = std::make_shared<orvane_desktop::local_browser::Browsers>();
    int sessions_closed = 0;
    browsers->native.close_all = [&] {
      if (row.tabs_throw) throw std::runtime_error("the tabs would not close");
    };
    w.link->reach.browsers = browsers.get();
    w.link->reach.close_agent_sessions = [&]() -> platform::async::Task<void> {
      ++sessions_closed;
      if (row.agents_throw) throw std::runtime_error("the agents would not stop.");
      co_return;
    };
    w.link->connected = true;
    std::string answer = row.answer;
    if (row.consents_blocked) {
      auto store = orvane_desktop::computer_access::store(w.home.paths);
      ASSERT_TRUE(store);
      std::filesystem::create_directories(*store / "blocked");
      auto refused = orvane_desktop::computer_access::clear(w.computer, w.home.paths);
      ASSERT_FALSE(refused);
      answer = refused.error();
    }

    auto unlinked = block_on(device::device_unlink(w.home.paths, *w.link));
    ASSERT_FALSE(unlinked);
    EXPECT_EQ(unlinked.error(), answer);
    EXPECT_EQ(sessions_closed, 1) << "the agents were closed after the browsers";
    EXPECT_EQ(browsers->generation, 1u) << "the local browsers were taken down beside the tabs";
    EXPECT_EQ(w.grants(), 0u);
    EXPECT_FALSE(w.link->connected) << "the status step ran last";
    EXPECT_EQ(w.last_event()["connected"], false);
    EXPECT_NE(w.stored(), "none") << "a failed withdrawal keeps the credentials";
  }
}

}  // namespace
