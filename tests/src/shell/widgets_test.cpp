#include "src/shell/widgets.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace widgets = orvane_desktop::widgets;
namespace settings = orvane_desktop::settings;
using platform::url::Url;
using widgets::Widget;

namespace {

Url url(const char* text) { return *platform::url::parse(text); }

constexpr const char* kSignInReturn = "orvane://auth/callback?code=abc&desktop_nonce=CHALLENGE";

// Hooks that record what the handler did, with a sign-in that a given link completes once.
struct Recorder {
  settings::Settings current;
  std::vector<std::string> acted;  // "bring", "open /chat", "quick-ask https://…"
  std::optional<std::string> act_failure;
  std::optional<Url> saved = url("https://s.example/");
  std::string completing_link = kSignInReturn;
  bool pending = true;
  std::vector<std::string> offered;  // links offered to the sign-in check
  std::optional<std::pair<std::string, std::string>> remembered;
  std::optional<std::string> remember_failure;
  bool console = true;
  std::vector<std::string> opened;
  std::optional<std::string> open_failure;
  std::vector<std::string> complaints;
  // Actions that finish later (a console page runs its script): their `done`, in order.
  bool late = false;
  std::vector<std::function<void(platform::Status)>> later;

  widgets::Hooks hooks() {
    widgets::Hooks h;
    h.current_settings = [this] { return current; };
    h.act = [this](const widgets::WidgetAction& action, std::function<void(platform::Status)> done) {
      if (std::holds_alternative<widgets::BringConsole>(action)) acted.push_back("bring");
      if (auto* open = std::get_if<widgets::OpenConsoleAt>(&action)) acted.push_back("open " + open->path);
      if (auto* ask = std::get_if<widgets::ShowQuickAsk>(&action)) acted.push_back("quick-ask " + ask->server_url.href());
      if (late) {
        later.push_back(std::move(done));
        return;
      }
      done(act_failure ? platform::Status(platform::fail(*act_failure)) : platform::ok());
    };
    h.saved_server = [this] { return saved; };
    h.finish_sign_in = [this](const std::optional<Url>& server, std::string_view link)
        -> std::optional<std::pair<Url, std::string>> {
      offered.emplace_back(link);
      if (!pending || !server || link != completing_link) return std::nullopt;
      pending = false;
      Url callback = *server;
      callback.set_pathname("/auth/callback");
      callback.set_query_pairs({{"code", "abc"}});
      return std::pair{callback, std::string("the-nonce")};
    };
    h.remember_proof = [this](const Url& callback, std::string verifier) -> platform::Status {
      if (remember_failure) return platform::fail(*remember_failure);
      remembered = {callback.href(), verifier};
      return platform::ok();
    };
    h.console_exists = [this] { return console; };
    h.open_callback = [this](const Url& callback) -> platform::Status {
      opened.push_back(callback.href());
      if (open_failure) return platform::fail(*open_failure);
      return platform::ok();
    };
    h.complain = [this](std::string_view line) { complaints.emplace_back(line); };
    return h;
  }

  void deliver(const std::string& payload) { widgets::handle_links(hooks(), payload); }
};

std::string payload(std::initializer_list<const char*> links) {
  platform::json::Value array = platform::json::Value::array();
  for (const char* link : links) array.push_back(link);
  return array.dump();
}

}  // namespace

TEST(WidgetLink, OnlyTheExactShapes) {
  struct Case {
    const char* link;
    std::optional<Widget> widget;
  };
  const Case cases[] = {
      {"orvane://widget/chat", Widget::Chat},
      {"orvane://widget/inbox", Widget::Inbox},
      {"orvane://widget/activity", Widget::Activity},
      {"orvane://widget/quick-ask", Widget::QuickAsk},
      {"orvane://widget/chat/", std::nullopt},
      {"orvane://widget/chat?x=1", std::nullopt},
      {"orvane://widget/chat?", std::nullopt},
      {"orvane://widget/chat#top", std::nullopt},
      {"orvane://widget:8080/chat", std::nullopt},
      {"orvane://user:pw@widget/chat", std::nullopt},
      {"orvane://WIDGET/chat", std::nullopt},
      {"orvane://other/chat", std::nullopt},
      {"orvane://widget/runs", std::nullopt},
      {"orvane://widget/Chat", std::nullopt},
      {"orvane:widget/chat", std::nullopt},
      {"https://widget/chat", std::nullopt},
      {"orvane://auth/callback?code=a&desktop_nonce=b", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(widgets::widget_link(std::string_view(c.link)), c.widget) << c.link;
}

TEST(WidgetAction, PathsPanelAndNoServer) {
  settings::Settings s;
  EXPECT_TRUE(std::holds_alternative<widgets::BringConsole>(widgets::widget_action(Widget::Chat, s)));
  EXPECT_TRUE(std::holds_alternative<widgets::BringConsole>(widgets::widget_action(Widget::QuickAsk, s)));
  s.server_url = url("https://s.example/app");
  s.appearance.look = orvane_desktop::appearance::Look::Paper;
  auto path = [&](Widget w) { return std::get<widgets::OpenConsoleAt>(widgets::widget_action(w, s)).path; };
  EXPECT_EQ(path(Widget::Chat), "/chat");
  EXPECT_EQ(path(Widget::Inbox), "/inbox");
  EXPECT_EQ(path(Widget::Activity), "/runs");
  auto ask = std::get<widgets::ShowQuickAsk>(widgets::widget_action(Widget::QuickAsk, s));
  EXPECT_EQ(ask.server_url.href(), "https://s.example/app");
  EXPECT_EQ(ask.appearance.look, orvane_desktop::appearance::Look::Paper);
}

TEST(DeepLinks, WidgetLinkWinsOverASignInReturn) {
  Recorder r;
  r.current.server_url = url("https://s.example/");
  r.deliver(payload({"orvane://widget/chat", kSignInReturn}));
  EXPECT_EQ(r.acted, std::vector<std::string>{"open /chat"});
  EXPECT_TRUE(r.offered.empty());
  EXPECT_TRUE(r.pending);
}

TEST(DeepLinks, OtherShapesArePassedOver) {
  Recorder r;
  r.current.server_url = url("https://s.example/");
  r.deliver(payload({"orvane://widget/chat/", "https://s.example/inbox", "orvane://widget/inbox"}));
  EXPECT_EQ(r.acted, std::vector<std::string>{"open /inbox"});
  EXPECT_TRUE(r.complaints.empty());
}

TEST(DeepLinks, NoServerSavedBringsTheConsole) {
  Recorder r;
  r.deliver(payload({"orvane://widget/activity"}));
  EXPECT_EQ(r.acted, std::vector<std::string>{"bring"});
}

TEST(DeepLinks, AFailedWidgetIsToldAndEndsTheDelivery) {
  Recorder r;
  r.current.server_url = url("https://s.example/");
  r.act_failure = "The console window is gone.";
  r.deliver(payload({"orvane://widget/quick-ask", "orvane://widget/chat", kSignInReturn}));
  EXPECT_EQ(r.acted, std::vector<std::string>{"quick-ask https://s.example/"});
  EXPECT_EQ(r.complaints, std::vector<std::string>{"widget: The console window is gone."});
  EXPECT_TRUE(r.offered.empty());
}

TEST(DeepLinks, SignInReturnSendsTheConsoleToTheCallbackOnce) {
  Recorder r;
  std::string links = payload({"orvane://auth/callback?code=x&desktop_nonce=WRONG", kSignInReturn}) + " \n";
  r.deliver(links);
  EXPECT_EQ(r.offered, (std::vector<std::string>{"orvane://auth/callback?code=x&desktop_nonce=WRONG", kSignInReturn}));
  ASSERT_TRUE(r.remembered);
  EXPECT_EQ(r.remembered->first, "https://s.example/auth/callback?code=abc");
  EXPECT_EQ(r.remembered->second, "the-nonce");
  EXPECT_EQ(r.opened, std::vector<std::string>{"https://s.example/auth/callback?code=abc"});
  EXPECT_TRUE(r.complaints.empty());

  // The same link again: the nonce was taken, nothing happens and nothing is said.
  r.opened.clear();
  r.deliver(links);
  EXPECT_TRUE(r.opened.empty());
  EXPECT_TRUE(r.complaints.empty());
}

TEST(DeepLinks, SignInWithoutConsoleOnlyRemembers) {
  Recorder r;
  r.console = false;
  r.deliver(payload({kSignInReturn}));
  EXPECT_TRUE(r.remembered);
  EXPECT_TRUE(r.opened.empty());
}

TEST(DeepLinks, SignInWithoutSavedServerIsDropped) {
  Recorder r;
  r.saved.reset();
  r.deliver(payload({kSignInReturn}));
  EXPECT_FALSE(r.remembered);
  EXPECT_TRUE(r.complaints.empty());
}

TEST(DeepLinks, SignInFailuresAreTold) {
  Recorder r;
  r.remember_failure = "Missing sign-in code";
  r.deliver(payload({kSignInReturn}));
  EXPECT_TRUE(r.opened.empty());
  EXPECT_EQ(r.complaints, std::vector<std::string>{"Could not finish signing in: Missing sign-in code"});

  Recorder s;
  s.open_failure = "The page could not be loaded.";
  s.deliver(payload({kSignInReturn}));
  EXPECT_EQ(s.complaints, std::vector<std::string>{"Could not finish signing in: The page could not be loaded."});
}

TEST(DeepLinks, UnreadablePayloadsAreIgnored) {
  for (const char* bad : {"", "not json", "{}", "[1]", "[\"orvane://widget/chat\", 2]", "[\"no url\"]",
                          "[\"orvane://widget/chat\"] trailing"}) {
    Recorder r;
    r.current.server_url = url("https://s.example/");
    r.deliver(bad);
    EXPECT_TRUE(r.acted.empty()) << bad;
    EXPECT_TRUE(r.offered.empty()) << bad;
    EXPECT_TRUE(r.complaints.empty()) << bad;
  }
}

TEST(DeepLinks, LaunchLinksAreWidgetsOnlyAndAFailureMovesOn) {
  Recorder r;
  r.current.server_url = url("https://s.example/");
  r.act_failure = "No window.";
  widgets::handle_launch_links(r.hooks(), {"orvane://widget/chat", kSignInReturn, "garbage", "orvane://widget/inbox"});
  EXPECT_EQ(r.acted, (std::vector<std::string>{"open /chat", "open /inbox"}));
  EXPECT_EQ(r.complaints, (std::vector<std::string>{"widget launch: No window.", "widget launch: No window."}));
  EXPECT_TRUE(r.offered.empty());
}

// The console's page runs its navigation script after the action was asked for: the failure is
// told when it comes, and the next launch link waits for the previous one.
TEST(DeepLinks, AFailureKnownOnlyLaterIsToldAndLaunchLinksGoInTurn) {
  Recorder r;
  r.current.server_url = url("https://s.example/");
  r.late = true;
  widgets::handle_launch_links(r.hooks(), {"orvane://widget/chat", "orvane://widget/inbox"});
  EXPECT_EQ(r.acted, (std::vector<std::string>{"open /chat"})) << "the second waits for the first";
  ASSERT_EQ(r.later.size(), 1u);
  r.later[0](platform::fail("about:blank:1:40: SyntaxError: Invalid URL"));
  EXPECT_EQ(r.complaints, (std::vector<std::string>{"widget launch: about:blank:1:40: SyntaxError: Invalid URL"}));
  EXPECT_EQ(r.acted, (std::vector<std::string>{"open /chat", "open /inbox"}));

  Recorder delivered;
  delivered.current.server_url = url("https://s.example/");
  delivered.late = true;
  delivered.deliver(payload({"orvane://widget/activity", kSignInReturn}));
  EXPECT_TRUE(delivered.complaints.empty());
  EXPECT_TRUE(delivered.offered.empty()) << "a widget link ends the delivery";
  ASSERT_EQ(delivered.later.size(), 1u);
  delivered.later[0](platform::fail("The window main is closed."));
  EXPECT_EQ(delivered.complaints, (std::vector<std::string>{"widget: The window main is closed."}));
}

TEST(DeepLinks, TheRealSignInStateCompletesTheProofOnce) {
  shell_core::PendingSignIn pending;
  shell_core::SignInProof proof;
  auto nonce = shell_core::mint_nonce();
  ASSERT_TRUE(nonce);
  ASSERT_TRUE(pending.begin(*nonce));

  Recorder r;
  r.saved = url("https://s.example/app?x=1");
  widgets::Hooks hooks = r.hooks();
  widgets::use_sign_in_state(hooks, pending, proof);
  std::string link = "orvane://auth/callback?code=a%20b&desktop_nonce=" + shell_core::sign_in_challenge(*nonce);
  std::string wrong = "orvane://auth/callback?code=a%20b&desktop_nonce=" + *nonce;  // the nonce, not its challenge

  widgets::handle_links(hooks, payload({wrong.c_str(), link.c_str()}));
  EXPECT_EQ(r.opened, std::vector<std::string>{"https://s.example/auth/callback?code=a+b"});
  EXPECT_TRUE(r.complaints.empty());
  EXPECT_FALSE(proof.take("a  b"));
  EXPECT_EQ(proof.take("a b"), *nonce);
  EXPECT_FALSE(proof.take("a b"));

  widgets::handle_links(hooks, payload({link.c_str()}));
  EXPECT_EQ(r.opened.size(), 1u);
  EXPECT_TRUE(r.complaints.empty());
}
