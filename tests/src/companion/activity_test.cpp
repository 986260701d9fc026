// The activity menu's model: the command's checks, the stored lists and new questions, the merged
// entries, labels, the submenu, its signature, the refresh rule and the "activity:" items; and
// the consent store and folder revocation the items call.

#include "src/companion/activity.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/files.hpp"
#include "platform/text.hpp"
#include "src/settings/settings.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace orvane_desktop;
namespace json = platform::json;
using activity::Entry;
using activity::Report;

const std::string kA = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
const std::string kB = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const std::string kC = "a8098c1a-f86e-11da-bd1a-00112444be1e";
const std::string kOrigin = "https://agents.example.org";

Entry entry(std::string id, std::string title = "t", std::string path = "/chat",
            std::optional<std::string> stop = std::nullopt, bool question = false) {
  return Entry{std::move(id), std::move(title), std::move(path), std::move(stop), question};
}

Report report_of(std::vector<Entry> entries) {
  Report r;
  r.entries = std::move(entries);
  r.origin = kOrigin;
  return r;
}

std::string outcome(const platform::Status& s) { return s ? "ok" : s.error(); }

// ---- the command's checks ----

TEST(ActivityCheck, RefusesInOrderWithItsSentences) {
  struct Case {
    std::string name;
    std::function<void(Report&, std::optional<std::string>&, std::string&)> change;
    std::string want;
  };
  std::vector<Case> cases = {
      {"a plain report", [](auto&, auto&, auto&) {}, "ok"},
      {"30 entries", [](Report& r, auto&, auto&) { r.entries.assign(30, entry(kA)); }, "ok"},
      {"31 entries", [](Report& r, auto&, auto&) { r.entries.assign(31, entry(kA)); }, "Too many activity entries."},
      {"31 entries of which one is bad",
       [](Report& r, auto&, auto&) {
         r.entries.assign(31, entry(kA));
         r.entries[0].id = "x";
       },
       "Too many activity entries."},
      {"braced id", [](Report& r, auto&, auto&) { r.entries[0].id = "{" + kA + "}"; }, "ok"},
      {"id without hyphens", [](Report& r, auto&, auto&) { r.entries[0].id = "3F2504E04F8941D39A0C0305E82C3301"; }, "ok"},
      {"URN id", [](Report& r, auto&, auto&) { r.entries[0].id = "urn:uuid:" + kA; }, "ok"},
      {"id not a UUID", [](Report& r, auto&, auto&) { r.entries[0].id = "nope"; }, "Invalid activity id."},
      {"path /", [](Report& r, auto&, auto&) { r.entries[0].path = "/"; }, "ok"},
      {"path with query", [](Report& r, auto&, auto&) { r.entries[0].path = "/chat?c=1&x=y"; }, "ok"},
      {"path of 512 bytes", [](Report& r, auto&, auto&) { r.entries[0].path = "/" + std::string(511, 'a'); }, "ok"},
      {"path of 513 bytes", [](Report& r, auto&, auto&) { r.entries[0].path = "/" + std::string(512, 'a'); },
       "Invalid activity entry."},
      {"empty path", [](Report& r, auto&, auto&) { r.entries[0].path = ""; }, "Invalid activity entry."},
      {"relative path", [](Report& r, auto&, auto&) { r.entries[0].path = "chat"; }, "Invalid activity entry."},
      {"path //", [](Report& r, auto&, auto&) { r.entries[0].path = "//evil.example/x"; }, "Invalid activity entry."},
      {"path with backslash", [](Report& r, auto&, auto&) { r.entries[0].path = "/a\\b"; }, "Invalid activity entry."},
      {"path with ://", [](Report& r, auto&, auto&) { r.entries[0].path = "/go?to=https://x"; },
       "Invalid activity entry."},
      {"title of 1024 bytes", [](Report& r, auto&, auto&) { r.entries[0].title = std::string(1024, 'a'); }, "ok"},
      {"title of 1025 bytes", [](Report& r, auto&, auto&) { r.entries[0].title = std::string(1025, 'a'); },
       "Invalid activity entry."},
      {"bad id before bad path",
       [](Report& r, auto&, auto&) {
         r.entries.push_back(entry("x", "t", ""));
       },
       "Invalid activity id."},
      {"stop conversation not a UUID", [](Report& r, auto&, auto&) { r.entries[0].stop_conversation = "c1"; },
       "Invalid conversation id."},
      {"conversation id not a UUID", [](Report& r, auto&, auto&) { r.conversation_id = "c1"; },
       "Invalid conversation id."},
      {"conversation before origin",
       [](Report& r, auto&, auto&) {
         r.conversation_id = "c1";
         r.origin = "https://other.example";
       },
       "Invalid conversation id."},
      {"another origin", [](Report& r, auto&, auto&) { r.origin = "https://other.example"; },
       "Activity belongs to another server."},
      {"no origin with a server", [](Report& r, auto&, auto&) { r.origin.reset(); },
       "Activity belongs to another server."},
      {"no origin and no server",
       [](Report& r, std::optional<std::string>& server, auto&) {
         r.origin.reset();
         server.reset();
       },
       "ok"},
      {"an origin and no server", [](Report&, std::optional<std::string>& server, auto&) { server.reset(); },
       "Activity belongs to another server."},
      {"account not a UUID", [](Report& r, auto&, auto&) { r.account_id = "me"; }, "Invalid account context."},
      {"organization not a UUID", [](Report& r, auto&, auto&) { r.organization_id = "org"; },
       "Invalid account context."},
      {"account context before window",
       [](Report& r, auto&, std::string& w) {
         r.account_id = "me";
         w = "glimmet";
       },
       "Invalid account context."},
      {"quick-ask window", [](auto&, auto&, std::string& w) { w = "quick-ask"; }, "ok"},
      {"companion window", [](auto&, auto&, std::string& w) { w = "glimmet"; }, "This window cannot publish activity."},
      {"extra panel", [](auto&, auto&, std::string& w) { w = "quick-ask-" + kA; },
       "This window cannot publish activity."},
  };
  for (const auto& c : cases) {
    Report r = report_of({entry(kA)});
    r.account_id = kB;
    r.organization_id = kC;
    std::optional<std::string> server = kOrigin;
    std::string window = "main";
    c.change(r, server, window);
    EXPECT_EQ(outcome(activity::check(r, server, window)), c.want) << c.name;
  }
}

// ---- publish: stored lists and new questions ----

struct Sent {
  std::string window, event;
  json::Ordered payload;
};

class Publish : public ::testing::Test {
 protected:
  Publish() {
    sides_.server_origin = kOrigin;
    sides_.emit_to = [this](const std::string& w, const std::string& e, const json::Ordered& p) -> platform::Status {
      sent_.push_back({w, e, p});
      if (fail_emit_) return platform::fail("The window main is closed.");
      return platform::ok();
    };
    sides_.refresh = [this] {
      ++refreshes_;
      return platform::ok();
    };
  }
  platform::Status publish(const std::string& window, std::vector<Entry> entries, bool with_account = true) {
    Report r = report_of(std::move(entries));
    if (with_account) {
      r.account_id = kB;
      r.organization_id = kC;
    }
    return activity::publish(state_, sides_, window, r);
  }
  std::vector<std::string> question_titles() {
    std::vector<std::string> out;
    for (const auto& s : sent_) out.push_back(s.payload["title"].get<std::string>());
    sent_.clear();
    return out;
  }

  activity::Activity state_;
  activity::CommandSides sides_;
  std::vector<Sent> sent_;
  bool fail_emit_ = false;
  int refreshes_ = 0;
};

TEST_F(Publish, ANewQuestionReachesTheConsoleOnce) {
  ASSERT_TRUE(publish("main", {entry(kA, "Deploy?", "/c/1", std::nullopt, true), entry(kB, "plain")}));
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].window, "main");
  EXPECT_EQ(sent_[0].event, "desktop:question");
  EXPECT_EQ(json::dump(sent_[0].payload),
            R"({"account":")" + kB + R"(","organization":")" + kC + R"(","title":"Deploy?","path":"/c/1"})");
  sent_.clear();

  // The same list again: nothing new.
  ASSERT_TRUE(publish("main", {entry(kA, "Deploy?", "/c/1", std::nullopt, true), entry(kB, "plain")}));
  EXPECT_TRUE(question_titles().empty());
  // A plain entry that turns into a question is new.
  ASSERT_TRUE(publish("main", {entry(kA, "Deploy?", "/c/1", std::nullopt, true), entry(kB, "plain", "/", {}, true)}));
  EXPECT_EQ(question_titles(), (std::vector<std::string>{"plain"}));
  // A question dropped and reported again is new again.
  ASSERT_TRUE(publish("main", {entry(kB, "plain", "/", {}, true)}));
  ASSERT_TRUE(publish("main", {entry(kA, "Deploy?", "/c/1", std::nullopt, true), entry(kB, "plain", "/", {}, true)}));
  EXPECT_EQ(question_titles(), (std::vector<std::string>{"Deploy?"}));
  // Another window's list is its own.
  ASSERT_TRUE(publish("quick-ask", {entry(kA, "Deploy?", "/c/1", std::nullopt, true)}));
  EXPECT_EQ(question_titles(), (std::vector<std::string>{"Deploy?"}));
  EXPECT_EQ(refreshes_, 6);
}

TEST_F(Publish, WithoutTheAccountContextNothingIsSentButTheEntriesAreKept) {
  ASSERT_TRUE(publish("main", {entry(kA, "q", "/", std::nullopt, true)}, false));
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(activity::entries(state_).size(), 1u);
  // Newness is judged against the stored list alone: it already held this question.
  ASSERT_TRUE(publish("main", {entry(kA, "q", "/", std::nullopt, true)}));
  EXPECT_TRUE(sent_.empty());
}

TEST_F(Publish, ARefusedReportChangesNothing) {
  ASSERT_TRUE(publish("main", {entry(kA)}));
  std::vector<Entry> many(31, entry(kB));
  EXPECT_EQ(outcome(publish("main", many)), "Too many activity entries.");
  auto listed = activity::entries(state_);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, kA);
  EXPECT_EQ(outcome(publish("glimmet", {entry(kB)})), "This window cannot publish activity.");
  EXPECT_EQ(activity::entries(state_).size(), 1u);
  EXPECT_EQ(refreshes_, 1);
}

TEST_F(Publish, AFailedQuestionEndsTheCommandWithTheStateKept) {
  fail_emit_ = true;
  Report r = report_of({entry(kA, "one", "/", {}, true), entry(kB, "two", "/", {}, true)});
  r.account_id = kB;
  r.organization_id = kC;
  r.conversation_id = kC;
  EXPECT_EQ(outcome(activity::publish(state_, sides_, "main", r)), "The window main is closed.");
  EXPECT_EQ(sent_.size(), 1u) << "the first failure ends the sending";
  EXPECT_EQ(refreshes_, 0);
  EXPECT_EQ(activity::entries(state_).size(), 2u);
  EXPECT_EQ(activity::conversation_by_window(state_, "main"), kC);
}

TEST_F(Publish, TheConversationIsReplacedAndForgottenWithTheWindow) {
  Report r = report_of({entry(kA)});
  r.conversation_id = kB;
  ASSERT_TRUE(activity::publish(state_, sides_, "quick-ask", r));
  EXPECT_EQ(activity::conversation_by_window(state_, "quick-ask"), kB);
  r.conversation_id.reset();
  ASSERT_TRUE(activity::publish(state_, sides_, "quick-ask", r));
  EXPECT_EQ(activity::conversation_by_window(state_, "quick-ask"), std::nullopt);
  r.conversation_id = kC;
  ASSERT_TRUE(activity::publish(state_, sides_, "quick-ask", r));
  ASSERT_TRUE(publish("main", {entry(kB)}));

  int refreshed = 0;
  auto refresh = [&] {
    ++refreshed;
    return platform::ok();
  };
  ASSERT_TRUE(activity::remove_source_with(state_, "quick-ask", refresh));
  EXPECT_EQ(activity::conversation_by_window(state_, "quick-ask"), std::nullopt);
  auto listed = activity::entries(state_);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, kB);
  // A label that never reported still refreshes.
  ASSERT_TRUE(activity::remove_source_with(state_, "quick-ask-" + kA, refresh));
  EXPECT_EQ(refreshed, 2);
}

TEST_F(Publish, PoisonedLocksAreReported) {
  try {
    auto held = state_.entries_by_window.lock();
    throw std::runtime_error("inside");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(outcome(publish("main", {entry(kA)})), "poisoned lock: another task failed inside");
  EXPECT_EQ(outcome(activity::remove_source_with(state_, "main", [] { return platform::ok(); })),
            "poisoned lock: another task failed inside");
  // Listing reads on regardless.
  EXPECT_TRUE(activity::entries(state_).empty());
}

// ---- merged entries and labels ----

TEST(ActivityEntries, MergedByIdInByteOrderAtMostThirty) {
  activity::Activity state;
  {
    auto by_window = state.entries_by_window.lock();
    ASSERT_TRUE(by_window);
    (**by_window)["main"] = {entry(kB, "from main"), entry(kA, "a")};
    (**by_window)["quick-ask"] = {entry(kB, "from panel", "/other", kC)};
  }
  auto listed = activity::entries(state);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, kA);
  EXPECT_EQ(listed[1].title, "from main") << "the first seen is kept whole";
  EXPECT_EQ(listed[1].path, "/chat");
  EXPECT_EQ(listed[1].stop_conversation, kC) << "a later one lends its stop conversation";

  {
    auto by_window = state.entries_by_window.lock();
    std::vector<Entry> many;
    for (int i = 0; i < 30; ++i) many.push_back(entry("id-" + std::to_string(100 + i)));
    (**by_window)["quick-ask"] = many;
  }
  listed = activity::entries(state);
  ASSERT_EQ(listed.size(), 30u);
  // 32 ids: the two of "main" sort first (digits before letters), then 28 of the panel's.
  EXPECT_EQ(listed[0].id, kA);
  EXPECT_EQ(listed[1].id, kB);
  EXPECT_EQ(listed.back().id, "id-127");
}

TEST(ActivityLabel, DropsControlsAndKeepsEightyCharacters) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {std::string(100, 'x'), std::string(80, 'x')},
      {"\x01\n\t\x7f", ""},
      {"a\nb\tc", "abc"},
      {"\xc2\x85" "next line", "next line"},  // U+0085 is a control too
      {std::string(79, 'x') + "\n" + "ếế", std::string(79, 'x') + "ế"},
      {"Toàn bộ", "Toàn bộ"},
  };
  for (const auto& c : cases) EXPECT_EQ(activity::label(c.in), c.want) << c.in;
  std::string vietnamese;
  for (int i = 0; i < 100; ++i) vietnamese += "ộ";
  EXPECT_EQ(platform::text::count_scalars(activity::label(vietnamese)), 80u) << "cut by characters, not bytes";
}

// ---- the submenu ----

std::vector<std::string> labels(const tray::Entry& menu) {
  std::vector<std::string> out;
  for (const auto& c : menu.children) out.push_back(c.label);
  return out;
}

computer_access::Consent consent(std::string id, std::optional<std::string> conversation,
                                 std::optional<std::string> agent, std::optional<std::string> name) {
  return computer_access::Consent{std::move(id), "/home/u", kOrigin, std::move(conversation), std::move(agent),
                                  std::move(name)};
}

TEST(ActivityMenu, EmptyHoldsReadinessAndScreen) {
  auto menu = activity::menu_of({}, {}, {}, false);
  EXPECT_EQ(menu.kind, tray::Kind::Submenu);
  EXPECT_EQ(menu.label, "Hoạt động và quyền truy cập");
  ASSERT_EQ(menu.children.size(), 2u);
  EXPECT_EQ(menu.children[0], tray::item("activity:readiness", "Mức sẵn sàng của ứng dụng…"));
  EXPECT_EQ(menu.children[1], tray::item("activity:screen", "Lấy lại quyền điều khiển màn hình", false));
  EXPECT_TRUE(activity::menu_of({}, {}, {}, true).children[1].enabled);
}

TEST(ActivityMenu, EntriesConsentsAndFolders) {
  std::vector<local_work::Grant> grants;
  for (int i = 0; i < 11; ++i) grants.push_back({"/home/u/p" + std::to_string(i), local_work::Mode::ReadOnly});
  auto menu = activity::menu_of(
      {entry(kA, "Build\nthe site", "/c/1", kB, true), entry(kB, "Plain", "/c/2")},
      {consent("c1", std::nullopt, kA, "Rivet"), consent("c2", std::nullopt, kA, std::nullopt),
       consent("c3", kC, std::nullopt, std::nullopt), consent("c4", std::nullopt, std::nullopt, std::nullopt)},
      grants, false);
  std::vector<std::string> want = {"Mức sẵn sàng của ứng dụng…",
                                   "Lấy lại quyền điều khiển màn hình",
                                   "Buildthe site",
                                   "Plain",
                                   "Toàn bộ máy tính · Rivet",
                                   "Toàn bộ máy tính · " + kA,
                                   "Toàn bộ máy tính · a8098c1a",
                                   "Toàn bộ máy tính · cuộc trò chuyện mới"};
  for (int i = 0; i < 10; ++i) want.push_back("/home/u/p" + std::to_string(i));
  EXPECT_EQ(labels(menu), want);

  const auto& first = menu.children[2];
  EXPECT_EQ(first.kind, tray::Kind::Submenu);
  EXPECT_TRUE(first.enabled);
  EXPECT_EQ(first.children, (std::vector<tray::Entry>{tray::item("activity:open:" + kA, "Mở"),
                                                      tray::item("activity:stop:" + kA, "Dừng", true)}));
  EXPECT_FALSE(menu.children[3].children[1].enabled) << "no stop conversation: Dừng is greyed out";
  EXPECT_EQ(menu.children[4].children,
            (std::vector<tray::Entry>{tray::item("activity:revoke:c1", "Thu hồi quyền truy cập")}));
  EXPECT_EQ(menu.children[8].children,
            (std::vector<tray::Entry>{tray::item("activity:folder:/home/u/p0", "Thu hồi quyền truy cập thư mục")}));
  for (const auto& child : menu.children)
    for (const auto& item : child.children) EXPECT_FALSE(item.accelerator) << item.id;

  // Revoking one of the ten brings the eleventh in.
  grants.erase(grants.begin() + 3);
  auto after = activity::menu_of({}, {}, grants, false);
  EXPECT_EQ(after.children.back().label, "/home/u/p10");
  EXPECT_EQ(after.children.size(), 12u);
}

TEST(ActivityMenu, TheSignatureCoversEverythingShownAndEveryGrant) {
  std::vector<local_work::Grant> grants;
  for (int i = 0; i < 11; ++i) grants.push_back({"/p" + std::to_string(i), local_work::Mode::ReadOnly});
  std::vector<Entry> listed = {entry(kA, "t", "/c", std::nullopt, false)};
  std::vector<computer_access::Consent> consents = {consent("c1", kC, std::nullopt, std::nullopt)};
  auto base = activity::signature(listed, consents, {grants[0]}, true);
  ASSERT_TRUE(base);
  EXPECT_EQ(*base, R"([[{"id":")" + kA +
                       R"(","title":"t","path":"/c","stop_conversation":null,"question":false}],)"
                       R"([{"id":"c1","root":"/home/u","origin":"https://agents.example.org","conversation_id":")" +
                       kC + R"(","agent_id":null,"agent_name":null}],[{"path":"/p0","mode":"read_only"}],true])");
  EXPECT_EQ(*activity::signature(listed, consents, {grants[0]}, true), *base);

  auto full = *activity::signature(listed, consents, grants, true);
  grants[10].mode = local_work::Mode::FullAccess;
  EXPECT_NE(*activity::signature(listed, consents, grants, true), full) << "the eleventh grant counts too";
  EXPECT_NE(*activity::signature(listed, consents, {grants[0]}, false), *base);
  listed[0].question = true;
  EXPECT_NE(*activity::signature(listed, consents, {grants[0]}, true), *base);
}

// ---- refresh ----

class Refresh : public ::testing::Test {
 protected:
  Refresh() {
    sides_.consents = [this]() -> platform::Result<std::vector<computer_access::Consent>> {
      if (consents_failure_) return platform::fail(*consents_failure_);
      return consents_;
    };
    sides_.grants = [this] { return grants_; };
    sides_.screen_allowed = [this] { return allowed_; };
    sides_.tray_exists = [this] { return tray_; };
    sides_.rebuild = [this]() -> platform::Status {
      ++rebuilds_;
      if (rebuild_failure_) return platform::fail(*rebuild_failure_);
      return platform::ok();
    };
  }
  platform::Status refresh() { return activity::refresh_with(state_, sides_); }

  activity::Activity state_;
  activity::RefreshSides sides_;
  std::vector<computer_access::Consent> consents_;
  std::vector<local_work::Grant> grants_;
  bool allowed_ = false;
  bool tray_ = true;
  std::optional<std::string> consents_failure_, rebuild_failure_;
  int rebuilds_ = 0;
};

TEST_F(Refresh, OnlyAChangeRebuildsTheTray) {
  ASSERT_TRUE(refresh());
  EXPECT_EQ(rebuilds_, 1) << "the first refresh builds";
  ASSERT_TRUE(refresh());
  EXPECT_EQ(rebuilds_, 1) << "unchanged content leaves the tray alone";
  allowed_ = true;
  ASSERT_TRUE(refresh());
  EXPECT_EQ(rebuilds_, 2);
  grants_.push_back({"/p", local_work::Mode::ReadOnly});
  ASSERT_TRUE(refresh());
  consents_.push_back(consent("c1", std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(refresh());
  {
    auto by_window = state_.entries_by_window.lock();
    (**by_window)["main"] = {entry(kA)};
  }
  ASSERT_TRUE(refresh());
  ASSERT_TRUE(refresh());
  EXPECT_EQ(rebuilds_, 5);
}

TEST_F(Refresh, AFailedRebuildIsTriedAgain) {
  rebuild_failure_ = "The menu could not be made.";
  EXPECT_EQ(outcome(refresh()), "The menu could not be made.");
  rebuild_failure_.reset();
  ASSERT_TRUE(refresh());
  EXPECT_EQ(rebuilds_, 2) << "nothing changed, but the last build failed";
  ASSERT_TRUE(refresh());
  EXPECT_EQ(rebuilds_, 2);
}

TEST_F(Refresh, WithoutATrayTheSignatureIsStillKept) {
  tray_ = false;
  ASSERT_TRUE(refresh());
  tray_ = true;
  ASSERT_TRUE(refresh());
  EXPECT_EQ(rebuilds_, 0);
  auto stored = state_.menu_signature.lock();
  EXPECT_EQ(**stored, "[[],[],[],false]");
}

TEST_F(Refresh, AnUnreadableConsentStoreAndAPoisonedSignatureFail) {
  consents_failure_ = "Cannot read computer consents: EOF while parsing";
  EXPECT_EQ(outcome(refresh()), *consents_failure_);
  consents_failure_.reset();
  try {
    auto held = state_.menu_signature.lock();
    throw std::runtime_error("inside");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(outcome(refresh()), "poisoned lock: another task failed inside");
  EXPECT_EQ(rebuilds_, 0);
}

// ---- the items ----

TEST(ActivityHandle, EachIdDoesItsOneThing) {
  activity::Activity state;
  {
    auto by_window = state.entries_by_window.lock();
    (**by_window)["main"] = {entry(kA, "a", "/c/a", kC), entry(kB, "b", "/c/b")};
  }
  std::vector<std::string> log;
  std::optional<std::string> revoke_failure;
  activity::HandleSides sides;
  sides.open_in_console_at = [&](const std::string& path) {
    log.push_back("open " + path);
    return platform::ok();
  };
  sides.stop_screen = [&] { log.push_back("stop screen"); };
  sides.revoke_computer = [&](const std::string& id) -> platform::Status {
    log.push_back("revoke computer " + id);
    if (revoke_failure) return platform::fail(*revoke_failure);
    return platform::ok();
  };
  sides.revoke_folder = [&](const std::string& path) -> platform::Status {
    log.push_back("revoke folder " + path);
    if (revoke_failure) return platform::fail(*revoke_failure);
    return platform::ok();
  };
  sides.emit = [&](const std::string& event, const json::Ordered& payload) {
    log.push_back("emit " + event + " " + json::dump(payload));
    return platform::ok();
  };
  sides.refresh = [&] {
    log.push_back("refresh");
    return platform::ok();
  };

  struct Case {
    std::string id;
    std::vector<std::string> want;
  } cases[] = {
      {"activity:readiness", {"open /desktop/readiness"}},
      {"activity:screen", {"stop screen", "refresh"}},
      {"activity:open:" + kA, {"open /c/a"}},
      {"activity:open:" + kB, {"open /c/b"}},
      {"activity:stop:" + kA, {"emit desktop:stop-conversation \"" + kC + "\""}},
      {"activity:stop:" + kB, {}},                 // no stop conversation
      {"activity:open:" + kC, {}},                 // not listed
      {"activity:open:", {}},
      {"activity:unknown", {}},
      {"activity:revoke:c-1", {"revoke computer c-1", R"(emit desktop:access-changed {"kind":"computer","id":"c-1"})",
                               "refresh"}},
      {"activity:folder:/home/u/a:b", {"revoke folder /home/u/a:b",
                                       R"(emit desktop:access-changed {"kind":"folder","path":"/home/u/a:b"})",
                                       "refresh"}},
  };
  for (const auto& c : cases) {
    log.clear();
    EXPECT_TRUE(activity::handle_with(state, sides, c.id)) << c.id;
    EXPECT_EQ(log, c.want) << c.id;
  }

  // A failed revocation is the answer, unchanged, and nothing is announced.
  revoke_failure = "Cannot read computer consents: Permission denied (os error 13)";
  for (std::string id : {"activity:revoke:c-1", "activity:folder:/p"}) {
    log.clear();
    EXPECT_EQ(outcome(activity::handle_with(state, sides, id)), *revoke_failure);
    EXPECT_EQ(log.size(), 1u) << id;
  }
}

// ---- what the items call ----

TEST(ComputerAccessStore, ActiveListsTheServersConsentsAndRevokeDropsOne) {
  TempHome home;
  framework::Paths paths;
  settings::Settings s;
  s.server_url = platform::url::parse(kOrigin + "/app/");
  ASSERT_TRUE(settings::save(paths, s));

  auto none = computer_access::active(paths);
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty()) << "a missing store is an empty list";

  auto store = computer_access::store(paths);
  ASSERT_TRUE(store);
  ASSERT_TRUE(platform::files::atomic_write(
      *store, R"([{"id":"c1","root":"/home/u","origin":"https://agents.example.org","agent_id":")" + kA +
                  R"(","agent_name":"Rivet","extra":1},)"
                  R"({"id":"c2","root":"/home/u","origin":"https://other.example","conversation_id":null},)"
                  R"({"id":"c3","root":"/home/u","origin":"https://agents.example.org","conversation_id":")" +
                  kB + R"("}])"));
  auto active = computer_access::active(paths);
  ASSERT_TRUE(active) << active.error();
  ASSERT_EQ(active->size(), 2u);
  EXPECT_EQ((*active)[0].agent_name, "Rivet");
  EXPECT_EQ((*active)[1].id, "c3");

  computer_access::Access access;
  ASSERT_TRUE(computer_access::local_revoke_computer(access, paths, "c1"));
  ASSERT_TRUE(computer_access::local_revoke_computer(access, paths, "no-such-id"));
  auto left = computer_access::load(*store);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 2u);
  EXPECT_EQ(platform::files::read(*store).value(),
            R"([{"id":"c2","root":"/home/u","origin":"https://other.example","conversation_id":null,"agent_id":null,)"
            R"("agent_name":null},{"id":"c3","root":"/home/u","origin":"https://agents.example.org",)"
            R"("conversation_id":")" + kB + R"(","agent_id":null,"agent_name":null}])");

  ASSERT_TRUE(platform::files::atomic_write(*store, R"([{"id":"c1"}])"));
  auto broken = computer_access::active(paths);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "Cannot read computer consents: missing field `root`");
  EXPECT_FALSE(computer_access::local_revoke_computer(access, paths, "c1"));
}

TEST(LocalRevoke, DropsTheFolderAndTheCodingConsentsBelowIt) {
  TempHome home;
  framework::Paths paths;
  settings::Settings s;
  s.local_grants = {{"/home/u/a", local_work::Mode::ReadOnly},
                    {"/home/u/ab", local_work::Mode::FullAccess},
                    {"/home/u/a/b", local_work::Mode::WorkspaceWrite}};
  agent_session::Consent inside;
  inside.root = "/home/u/a/b";
  agent_session::Consent same = inside;
  same.root = "/home/u/a";
  agent_session::Consent sibling = inside;
  sibling.root = "/home/u/ab";
  s.coding_consents = {inside, same, sibling};
  ASSERT_TRUE(settings::save(paths, s));

  const local_work::RevokeRoutines routines = [](const std::string&) -> platform::Status { return {}; };
  auto kept = local_work::local_revoke(paths, "/home/u/a", routines);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(*kept, (std::vector<local_work::Grant>{{"/home/u/ab", local_work::Mode::FullAccess},
                                                   {"/home/u/a/b", local_work::Mode::WorkspaceWrite}}))
      << "only the exact path goes from the grants";
  auto saved = settings::current(paths);
  EXPECT_EQ(saved.local_grants, *kept);
  EXPECT_EQ(saved.coding_consents, (std::vector<agent_session::Consent>{sibling}));

  auto again = local_work::local_revoke(paths, "/not/granted", routines);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *kept);
}

}  // namespace
