// Whole-computer consents: the question, what is stored, and which calls a consent covers.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "src/device/computer_access.hpp"
#include "src/settings/settings.hpp"
#include "support/deadline.hpp"
#include "support/own_mounts.hpp"
#include "support/temp_home.hpp"

namespace ca = orvane_desktop::computer_access;
namespace settings = orvane_desktop::settings;
using Json = platform::json::Value;

namespace {

const char* const kConversation = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
const char* const kOther = "9b2c1a7e-5d4f-4e3a-8b1c-2d3e4f5a6b7c";
const char* const kAgent = "0e9a3b1c-2d4f-4a6b-8c9d-1e2f3a4b5c6d";

struct Server {
  TempHome home;
  ca::Access access;
  explicit Server(const char* address = "https://s.example:8443/team/") { use(address); }
  void use(const char* address) {
    settings::Settings s = settings::current(home.paths);
    s.server_url = platform::url::parse(address);
    ASSERT_TRUE(settings::save(home.paths, s));
  }
  platform::Result<std::optional<ca::Granted>> allow(std::optional<std::string> conversation,
                                                    std::optional<std::string> agent, bool yes,
                                                    std::function<void()> meanwhile = {}) {
    return ca::local_allow_computer(access, home.paths, conversation, agent, std::nullopt,
                                    [&](const std::string& title, const std::string&, const std::string& allow,
                                        std::function<void(bool)> answer) {
                                      asked = title + "|" + allow;
                                      if (meanwhile) meanwhile();
                                      answer(yes);
                                    });
  }
  platform::Status check(Json args) { return ca::check(access, home.paths, args); }
  std::string asked;
};

TEST(ComputerAccess, TheQuestionNamesTheAgentOrTheConversation) {
  auto agent = ca::consent_text("https://s.example", std::string("Builder"));
  EXPECT_EQ(agent.allow_label, "Allow for this agent");
  EXPECT_TRUE(agent.message.starts_with("Allow Builder on https://s.example to read and change files anywhere"));
  EXPECT_NE(agent.message.find("run commands as you?\n\nCommands will run without individual native prompts."),
            std::string::npos);
  EXPECT_NE(agent.message.find("Access is saved for Builder on this computer, in every conversation with it,"),
            std::string::npos);
  auto conversation = ca::consent_text("https://s.example", std::nullopt);
  EXPECT_EQ(conversation.allow_label, "Allow for this conversation");
  EXPECT_TRUE(conversation.message.starts_with("Allow the agent in this conversation on https://s.example to"));
}

TEST(ComputerAccess, AllowingStoresAConsentForThisServer) {
  Server server;
  auto declined = server.allow(std::string(kConversation), std::nullopt, false);
  ASSERT_TRUE(declined);
  EXPECT_FALSE(*declined);
  EXPECT_TRUE(ca::active(server.home.paths).value().empty());
  EXPECT_EQ(server.asked, "Allow whole-computer access?|Allow for this conversation");

  auto granted = server.allow(std::nullopt, std::string(kAgent), true);
  ASSERT_TRUE(granted && *granted) << (granted ? "" : granted.error());
  EXPECT_EQ(server.asked, "Allow whole-computer access?|Allow for this agent");
  EXPECT_EQ((*granted)->agent_id, std::optional<std::string>(kAgent));
  EXPECT_EQ((*granted)->path, server.home.root().string());
  auto stored = ca::active(server.home.paths).value();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].origin, "https://s.example:8443");
  EXPECT_FALSE(stored[0].conversation_id);

  EXPECT_EQ(server.allow(std::string("nope"), std::nullopt, true).error(), "Invalid conversation id.");
  EXPECT_EQ(server.allow(std::nullopt, std::string("nope"), true).error(), "Invalid agent id.");
  // Switched while the question was open.
  EXPECT_EQ(server.allow(std::nullopt, std::nullopt, true, [&] { server.use("https://other.example/"); }).error(),
            "The server changed. Choose access again.");
  EXPECT_TRUE(ca::active(server.home.paths).value().empty()) << "another server lists none of the first one's";
}

TEST(ComputerAccess, ACallMustMatchItsConsent) {
  Server server;
  auto per_conversation = server.allow(std::nullopt, std::nullopt, true).value().value();
  auto per_agent = server.allow(std::nullopt, std::string(kAgent), true).value().value();
  const std::string root = server.home.root().string();
  auto call = [&](const std::string& grant, const char* conversation, std::optional<std::string> agent = {},
                  const std::string& in = "") {
    Json args{{"computer_grant", grant}, {"root", root + in}, {"conversation_id", conversation}, {"mode", "full_access"}};
    if (agent) args["agent_id"] = *agent;
    auto s = server.check(args);
    return s ? std::string("ok") : s.error();
  };
  EXPECT_EQ(server.check(Json{{"root", root}}).error(), "Missing computer_grant.");
  EXPECT_EQ(server.check(Json{{"computer_grant", "x"}, {"root", root}, {"conversation_id", kConversation},
                              {"mode", "workspace_write"}})
                .error(),
            "Whole-computer access requires full access.");
  EXPECT_EQ(call("unknown", kConversation), "Whole-computer access was not granted or has been revoked.");
  // The first use binds an unbound consent; another conversation is refused afterwards.
  EXPECT_EQ(call(per_conversation.id, kConversation, std::nullopt, "/deep/inside"), "ok");
  EXPECT_EQ(call(per_conversation.id, kOther), "This consent belongs to another conversation.");
  EXPECT_EQ(call(per_conversation.id, "not-a-uuid"), "Invalid conversation id.");
  EXPECT_EQ(call(per_agent.id, kOther, std::string(kAgent)), "ok");
  EXPECT_EQ(call(per_agent.id, kOther, std::string(kConversation)), "This consent belongs to another agent.");
  EXPECT_EQ(call(per_agent.id, kOther), "This consent belongs to another agent.");
  EXPECT_EQ(server.check(Json{{"computer_grant", per_agent.id}, {"root", "/"}, {"conversation_id", kOther},
                              {"mode", "full_access"}, {"agent_id", kAgent}})
                .error(),
            "This consent belongs to another server or working directory.");

  ASSERT_TRUE(ca::clear(server.access, server.home.paths));
  std::ifstream file(ca::store(server.home.paths).value());
  std::string text((std::istreambuf_iterator<char>(file)), {});
  EXPECT_EQ(text, "[]");
  EXPECT_EQ(call(per_agent.id, kOther, std::string(kAgent)), "Whole-computer access was not granted or has been revoked.");
}

// A FIFO where the consents' file belongs is refused at once, never waited on while the store's
// lock is held: the check, the revoke and the list each answer with the store's failure.
TEST(ComputerAccess, AFifoInTheStoresPlaceIsRefusedAtOnce) {
  Server server;
  auto file = ca::store(server.home.paths);
  ASSERT_TRUE(file);
  std::filesystem::create_directories(file->parent_path());
  ASSERT_EQ(::mkfifo(file->c_str(), 0600), 0);
  const Json args = {
      {"computer_grant", "c1"}, {"root", "/"}, {"conversation_id", kConversation}, {"mode", "full_access"}};
  const std::function<platform::Status()> calls[] = {
      [&] { return server.check(args); },
      [&] { return ca::local_revoke_computer(server.access, server.home.paths, "c1"); },
      [&]() -> platform::Status {
        auto listed = ca::active(server.home.paths);
        if (!listed) return platform::fail(listed.error());
        return {};
      },
  };
  for (const auto& call : calls) {
    auto answered = test_support::answer_within(std::chrono::seconds(30), call,
                                                [&] { test_support::release_fifo(*file); });
    ASSERT_TRUE(answered) << "the consent store waited on the FIFO";
    ASSERT_FALSE(*answered);
    EXPECT_EQ(answered->error(), "Cannot read computer consents: Not a regular file");
  }
}

// The configuration folder full, then read-only (a tmpfs of the test's own): the person's Allow
// is answered with what could not be saved and why, and nothing is stored.
TEST(ComputerAccess, AConsentThatCannotBeSavedSaysWhatAndWhy) {
  RUN_IN_OWN_MOUNTS();
  Server server;
  test_support::SmallDisk disk(server.home.config(), 64 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  server.use("https://s.example/");
  auto file = ca::store(server.home.paths);
  ASSERT_TRUE(file);
  for (bool read_only : {false, true}) {
    SCOPED_TRACE(read_only ? "read-only" : "full");
    ASSERT_TRUE(read_only ? disk.read_only(true) : disk.fill());
    auto granted = server.allow(std::string(kConversation), std::nullopt, true);
    ASSERT_FALSE(granted);
    EXPECT_EQ(granted.error(), std::string("Cannot save computer consents: ") +
                                   (read_only ? "Read-only file system (os error 30)" : "No space left on device (os error 28)"));
    EXPECT_FALSE(std::filesystem::exists(*file));
    ASSERT_TRUE(read_only ? disk.read_only(false) : (disk.free(), true));
  }
}

// Kept by a dotfile manager: a link to the consents' file is read through, and a revoke's save
// keeps the link and replaces the file it leads to.
TEST(ComputerAccess, ALinkedStoreIsReadThroughAndStaysALink) {
  Server server;
  auto file = ca::store(server.home.paths);
  ASSERT_TRUE(file);
  const auto kept = server.home.root() / "dotfiles" / "computer-access.json";
  std::filesystem::create_directories(kept.parent_path());
  ASSERT_TRUE(ca::save(kept, {{"c1", "/", "https://s.example:8443", std::nullopt, std::nullopt, std::nullopt},
                              {"c2", "/", "https://s.example:8443", std::nullopt, std::nullopt, std::nullopt}}));
  std::filesystem::create_directories(file->parent_path());
  std::filesystem::create_symlink(kept, *file);
  auto listed = ca::load(*file);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->size(), 2u);
  ASSERT_TRUE(ca::local_revoke_computer(server.access, server.home.paths, "c1"));
  EXPECT_TRUE(std::filesystem::is_symlink(std::filesystem::symlink_status(*file)));
  auto left = ca::load(kept);
  ASSERT_TRUE(left) << left.error();
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front().id, "c2");
}

}  // namespace
