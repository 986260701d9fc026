// No state of the credential store costs the person a grant or the link, and none, nor any state
// of the settings file, makes a routine grant taken back count again: the store late at start,
// without a default collection, locked at a folder revocation, a routine's revocation (before it
// or partway), a routine's Allow or a relink, and an unlink with a rotated credential; revocations
// owed while it was locked outlive a settings file set aside, unreadable or replaced. Each row
// runs against a gnome-keyring of the test's own, started in that state on a bus that starts none
// by itself; its prompts are gcr's real prompter under Xvfb, answered with xdotool as the person
// would.

#include "link_world.hpp"

#include <thread>

#include <fstream>

#include <gmock/gmock.h>

#include "platform/codec.hpp"
#include "src/local_work/folders.hpp"
#include "src/local_work/grants.hpp"
#include "src/settings/pending_revocations.hpp"
#include "support/keyring.hpp"

namespace {

using namespace link_test;
using platform::async::block_on;
using test_support::KeyringDaemon;
using test_support::PromptAnswer;
namespace ra = orvane_desktop::routine_access;
namespace lw = orvane_desktop::local_work;
namespace ca = orvane_desktop::computer_access;
namespace pr = orvane_desktop::pending_revocations;

constexpr const char* kCode = "PAIR-KEYR-42ST";
constexpr const char* kOrg = "44444444-4444-4444-8444-444444444444";
constexpr const char* kRoutine = "55555555-5555-4555-8555-555555555555";
constexpr const char* kRevoked = "This routine's folder permission was revoked; review it on this computer";

enum class Start { absent, login, no_collections };

// One row's world: the link with its folder grant, a whole-computer consent, the keyring.
struct Scene {
  World w;
  std::unique_ptr<KeyringDaemon> keyring;
  test_support::PromptCounter prompts;
  std::filesystem::path folder = w.home.root();
  int runs = 0;  // keyrings started, each with its own folder

  void start_keyring(KeyringDaemon::Start how) {
    keyring = std::make_unique<KeyringDaemon>(w.home.root() / ("keyrings-" + std::to_string(runs++)), how);
    ASSERT_TRUE(keyring->answering());
  }
  void consent() {
    auto file = ca::store(w.home.paths);
    ASSERT_TRUE(file);
    ASSERT_TRUE(ca::save(*file, {{"c1", "/", w.server.origin(), std::nullopt, std::nullopt, std::nullopt}}));
  }
  std::size_t consents() const {
    auto file = ca::store(w.home.paths);
    auto all = file ? ca::load(*file) : platform::Result<std::vector<ca::Consent>>{};
    return all ? all->size() : 0;
  }
  // Links as the person would, answering the keyring's prompt (if one shows) with `answer`.
  platform::Result<device::DeviceStatus> link(std::optional<PromptAnswer> answer) {
    w.server.set_code(kCode, "ada@example.com");
    std::thread person;
    device::Ask allow = [&](const std::string&, const std::string&, const std::string&, std::function<void(bool)> said) {
      if (answer) person = std::thread([a = *answer] { EXPECT_TRUE(test_support::answer_prompt(a)) << "no prompt"; });
      said(true);
    };
    auto linked = block_on(device::device_link(w.home.paths, *w.link, kCode, allow));
    if (person.joinable()) person.join();
    return linked;
  }
  // Routine grants shared by the organisation's routines, one in each folder (the granted one
  // first), stored in place of any before.
  std::vector<ra::RoutineGrant> routine_grants_in(const std::vector<std::filesystem::path>& roots) {
    auto me = device::identity(w.home.paths);
    EXPECT_TRUE(me) << me.error();
    std::vector<ra::RoutineGrant> all;
    for (const auto& root : roots) {
      std::filesystem::create_directories(root);
      ra::RoutineGrant g;
      g.id = *platform::codec::uuid_v4();
      if (me) g.identity = *me;
      g.organization_id = *platform::codec::parse_uuid(kOrg);
      g.name = "Nightly";
      g.root = root.string();
      g.operations = {true, false, false};
      all.push_back(g);
    }
    auto store = ra::store(w.home.paths);
    EXPECT_TRUE(store && store->save(all));
    return all;
  }
  ra::RoutineGrant routine_grant() { return routine_grants_in({folder}).front(); }
  platform::Result<std::string> routine_check(const ra::RoutineGrant& g) {
    ra::RoutineScope scope{g.id, g.organization_id, *platform::codec::parse_uuid(kRoutine), g.identity.user_id,
                           g.identity.device_id, g.operations};
    return ra::check(&w.routines, w.home.paths, scope, g.root, "fs.read");
  }
  // What is still owed to the routine store, beside it.
  pr::Pending owed() const {
    auto read = pr::read(*pr::path(w.home.paths));
    EXPECT_TRUE(read) << read.error();
    return read ? *read : pr::Pending{};
  }
  // The settings as the test's world first saved them: the server, its revision, the folder.
  void put_settings_back() const {
    settings::Settings s;
    s.server_url = w.url;
    s.connection_revision = "rev-1";
    s.local_grants.push_back({w.home.root().string(), orvane_desktop::local_work::Mode::ReadOnly});
    EXPECT_TRUE(settings::save(w.home.paths, s));
  }
  // With the store locked, the granted folder is revoked and a routine grant elsewhere taken back;
  // `meanwhile` does what it does to the settings file, which names the server again afterwards.
  // Once the store opens, neither routine grant counts, and nothing is owed any more.
  void owe_then(const std::function<void(Scene&)>& meanwhile) {
    const auto grants = routine_grants_in({folder, w.home.root() / "elsewhere"});
    ASSERT_TRUE(routine_check(grants[0]));
    ASSERT_TRUE(routine_check(grants[1]));
    ASSERT_TRUE(test_support::lock_keyring());
    const lw::RevokeRoutines routines = [this](const std::string& path) {
      return ra::revoke_folder(w.routines, w.home.paths, path);
    };
    const lw::ComputerGrants none = [] { return platform::Result<std::vector<std::string>>{}; };
    auto revoked = lw::revoke_folder(w.home.paths, folder.string(), routines, none);
    ASSERT_TRUE(revoked) << revoked.error();
    ASSERT_TRUE(ra::routine_revoke(w.routines, w.home.paths, grants[1].id, grants[1].organization_id,
                                   grants[1].identity.user_id));
    EXPECT_EQ(owed(), (pr::Pending{{folder.string()}, {grants[1].id.to_string()}}));

    meanwhile(*this);

    ASSERT_TRUE(test_support::unlock_keyring());
    for (const auto& g : grants) EXPECT_EQ(routine_check(g).error(), kRevoked) << g.root << " was honoured again";
    auto listed = ra::store(w.home.paths)->load();
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_TRUE(listed->empty());
    EXPECT_TRUE(owed().empty());
  }
  // The server rotated the session and the stopped attempt holds the new credential; the store
  // has the older one. Gives both.
  std::pair<DeviceServer::Tokens, DeviceServer::Tokens> rotate() {
    const auto stored = w.server.current();
    const auto rotated = w.server.issue();
    w.link->rotated = device::Rotated{w.server.origin(), {rotated.access, rotated.refresh}};
    return {stored, rotated};
  }
  // Each session this computer held was ended at the server, the stored one first.
  void expect_logged_out(const std::pair<DeviceServer::Tokens, DeviceServer::Tokens>& sessions) const {
    auto logouts = w.server.requests_for("/api/v1/auth/logout");
    ASSERT_EQ(logouts.size(), 2u);
    EXPECT_EQ(logouts[0].body, R"({"refresh_token":")" + sessions.first.refresh + R"("})");
    EXPECT_EQ(logouts[1].body, R"({"refresh_token":")" + sessions.second.refresh + R"("})");
  }
  // routine_allow for the granted folder, by the page of `as` (read now when none is given);
  // `meanwhile` runs while its dialog is open, before the person presses Allow.
  platform::Result<std::optional<ra::RoutineGrant>> allow_routine(int& asked, std::function<void()> meanwhile,
                                                                  std::optional<device::DeviceIdentity> as = {}) {
    ra::Request request;
    request.organization_id = *platform::codec::parse_uuid(kOrg);
    request.routine_id = platform::codec::parse_uuid(kRoutine);
    if (!as) {
      auto me = device::identity(w.home.paths);
      EXPECT_TRUE(me) << me.error();
      if (me) as = *me;
    }
    request.user_id = as ? as->user_id : *platform::codec::uuid_v4();
    request.device_id = as ? as->device_id : *platform::codec::uuid_v4();
    request.name = "Nightly";
    request.root = folder.string();
    request.operations = {true, false, false};
    const ra::Ask ask = [&](const std::string&, const std::string&, const std::string&, std::function<void(bool)> said) {
      ++asked;
      if (meanwhile) meanwhile();
      said(true);
    };
    return ra::routine_allow(w.routines, *w.link, w.home.paths, request, ask);
  }
  bool folder_granted() const { return lw::granted_folder(w.home.paths, folder.string(), lw::Mode::ReadOnly).has_value(); }
};

struct Row {
  const char* name;
  Start keyring;          // the store when the row begins
  bool linked;            // a session of this computer is stored (in a store that starts with a login collection)
  std::function<void(Scene&)> act;  // the person's or the link's steps, with the row's own checks
  int prompts;            // keyring prompts the person saw
  bool folder_kept;       // the folder grant is there afterwards
  bool consent_kept;      // the whole-computer consent is there afterwards
};

class KeyringStates : public testing::TestWithParam<Row> {};

TEST_P(KeyringStates, NoStateOfTheStoreCostsAGrantOrKeepsOneTakenBack) {
  const Row& row = GetParam();
  Scene s;
  ASSERT_TRUE(s.prompts.watching());
  if (row.keyring == Start::login) s.start_keyring(KeyringDaemon::Start::login);
  if (row.keyring == Start::no_collections) s.start_keyring(KeyringDaemon::Start::no_collections);
  if (row.linked) s.w.store_session();
  s.consent();

  row.act(s);

  EXPECT_EQ(s.prompts.count(), row.prompts);
  EXPECT_EQ(s.folder_granted(), row.folder_kept);
  EXPECT_EQ(s.consents(), row.consent_kept ? 1u : 0u);
  EXPECT_EQ(s.w.err.text().find("Could not clear"), std::string::npos) << s.w.err.text();
}

const Row kRows[] = {
    {"StoreLateThenEmpty", Start::absent, false,
     [](Scene& s) {
       s.w.start();
       ASSERT_TRUE(eventually([&] {
         return s.w.err.text().find("The device connection ended: The credential store cannot be reached") !=
                std::string::npos;
       })) << s.w.err.text();
       // Until it answers, nobody is told to link: the link may well be there.
       EXPECT_EQ(device::identity(s.w.home.paths).error(), device::kStoreUnreachable);
       // Taking a routine grant back does not wait for it either.
       const auto id = *platform::codec::uuid_v4();
       ASSERT_TRUE(ra::routine_revoke(s.w.routines, s.w.home.paths, id, id, id));
       EXPECT_EQ(s.owed().revokes, std::vector<std::string>{id.to_string()});
       // The keyring comes up, holding nothing: this computer was never linked, not revoked.
       s.start_keyring(KeyringDaemon::Start::login);
       ASSERT_TRUE(eventually([&] { return s.w.link.use_count() == 1; })) << "the supervisor ended\n" << s.w.err.text();
       EXPECT_TRUE(s.w.server.requests().empty());
       EXPECT_EQ(s.w.last_event()["linked"], false);
       EXPECT_EQ(s.w.last_event()["store_locked"], false);
       EXPECT_EQ(device::identity(s.w.home.paths).error(), "Link this computer before configuring a routine");
     },
     0, true, true},

    {"NoDefaultCollectionLinkMakesIt", Start::no_collections, false,
     [](Scene& s) {
       ASSERT_FALSE(KeyringDaemon::has_default());
       auto linked = s.link(PromptAnswer::new_password);
       ASSERT_TRUE(linked) << linked.error();
       EXPECT_TRUE(linked->linked);
       EXPECT_TRUE(KeyringDaemon::has_default());
       EXPECT_EQ(s.w.server.requests_for("/api/v1/auth/pairing-codes/redeem").size(), 1u);
       EXPECT_TRUE(s.w.server.requests_for("/api/v1/auth/logout").empty());
       auto peer = s.w.server.wait_peer(10s);
       ASSERT_TRUE(peer) << s.w.err.text();
       EXPECT_EQ(s.w.stored(), s.w.server.current().refresh);
     },
     // A new link starts from no folder grants and no consents, as every link does.
     1, false, false},

    {"NoDefaultCollectionDeclinedChangesNothing", Start::no_collections, false,
     [](Scene& s) {
       auto linked = s.link(PromptAnswer::dismiss);
       ASSERT_FALSE(linked);
       EXPECT_EQ(linked.error(), device::kStoreNoDefault);
       EXPECT_TRUE(s.w.server.requests_for("/api/v1/auth/pairing-codes/redeem").empty()) << "the code is still unused";
       EXPECT_FALSE(KeyringDaemon::has_default());
     },
     1, true, true},

    {"LockedAtFolderRevoke", Start::login, true,
     [](Scene& s) {
       const auto grant = s.routine_grant();
       ASSERT_TRUE(s.routine_check(grant));
       ASSERT_TRUE(test_support::lock_keyring());

       const lw::RevokeRoutines routines = [&s](const std::string& path) {
         return ra::revoke_folder(s.w.routines, s.w.home.paths, path);
       };
       const lw::ComputerGrants none = [] { return platform::Result<std::vector<std::string>>{}; };
       auto revoked = lw::revoke_folder(s.w.home.paths, s.folder.string(), routines, none);
       ASSERT_TRUE(revoked) << revoked.error();
       EXPECT_TRUE(revoked->grants.empty()) << "the folder's grant went at once";
       EXPECT_EQ(revoked->notice, std::string(lw::kRoutinePrunePending));
       EXPECT_FALSE(s.folder_granted()) << "agents are refused the folder";
       EXPECT_EQ(s.routine_check(grant).error(), device::kStoreLocked) << "routines are refused while locked";

       // Once the store opens, the folder's routine grant is gone before the list is trusted.
       ASSERT_TRUE(test_support::unlock_keyring());
       EXPECT_EQ(s.routine_check(grant).error(), kRevoked);
       auto listed = ra::store(s.w.home.paths)->load();
       ASSERT_TRUE(listed) << listed.error();
       EXPECT_TRUE(listed->empty());
       EXPECT_TRUE(s.owed().prunes.empty());
       auto state = lw::local_grants(s.w.home.paths, none);
       ASSERT_TRUE(state);
       EXPECT_EQ(state->notice, std::nullopt);
     },
     0, false, true},

    {"LockedAtRoutineRevoke", Start::login, true,
     [](Scene& s) {
       const auto grant = s.routine_grant();
       ASSERT_TRUE(s.routine_check(grant));
       ASSERT_TRUE(test_support::lock_keyring());

       auto revoked = ra::routine_revoke(s.w.routines, s.w.home.paths, grant.id, grant.organization_id,
                                         grant.identity.user_id);
       ASSERT_TRUE(revoked) << "taking the grant back does not wait for the store: " << revoked.error();
       EXPECT_EQ(s.routine_check(grant).error(), device::kStoreLocked) << "routines are refused while locked";

       // Once the store opens, the grant is gone before the list is trusted.
       ASSERT_TRUE(test_support::unlock_keyring());
       EXPECT_FALSE(s.routine_check(grant)) << "the revoked grant was honoured again";
       auto listed = ra::store(s.w.home.paths)->load();
       ASSERT_TRUE(listed) << listed.error();
       EXPECT_TRUE(listed->empty());
       EXPECT_TRUE(s.owed().revokes.empty());
     },
     0, true, true},

    {"LocksPartwayThroughARoutineRevoke", Start::login, true,
     [](Scene& s) {
       const auto grant = s.routine_grant();
       ASSERT_TRUE(s.routine_check(grant));
       // The routine store is busy, so the revoke waits for it once its identity check has read
       // the session's two entries; the store locks just then.
       test_support::CallCounter reads("org.freedesktop.Secret.Service", "GetSecrets");
       ASSERT_TRUE(reads.watching());
       std::optional<platform::Status> revoked;
       std::thread page;
       {
         auto busy = s.w.routines.lock.lock();
         ASSERT_TRUE(busy);
         const int before = reads.count();
         page = std::thread([&] {
           revoked = ra::routine_revoke(s.w.routines, s.w.home.paths, grant.id, grant.organization_id,
                                        grant.identity.user_id);
         });
         EXPECT_TRUE(reads.wait_for(before + 2, 30s)) << "the identity was not read";
         EXPECT_TRUE(test_support::lock_keyring());
       }
       page.join();
       ASSERT_TRUE(revoked);
       ASSERT_TRUE(*revoked) << "answered as while locked: " << revoked->error();
       EXPECT_EQ(s.owed().revokes, std::vector<std::string>{grant.id.to_string()});

       ASSERT_TRUE(test_support::unlock_keyring());
       EXPECT_EQ(s.routine_check(grant).error(), kRevoked) << "the revoked grant was honoured again";
       EXPECT_TRUE(s.owed().empty());
     },
     0, true, true},

    // What was owed while the store was locked outlives whatever the settings file went through.
    {"OwedRevocationsOutliveASettingsFileSetAside", Start::login, true,
     [](Scene& s) {
       s.owe_then([](Scene& s) {
         std::ofstream(s.w.home.settings_file(), std::ios::trunc) << R"({"onboarded": "yes"})";
         EXPECT_THAT(settings::load_or_quarantine(s.w.home.paths).notice.value_or(""), testing::HasSubstr("It was set aside"));
         s.put_settings_back();
       });
     },
     0, true, true},

    {"OwedRevocationsOutliveASettingsFileThatCannotBeRead", Start::login, true,
     [](Scene& s) {
       s.owe_then([](Scene& s) {
         const auto file = s.w.home.settings_file();
         std::filesystem::rename(file, file.string() + ".kept");
         std::filesystem::create_directories(file);
         EXPECT_THAT(settings::load_or_quarantine(s.w.home.paths).notice.value_or(""), testing::HasSubstr("left where it is"));
         EXPECT_FALSE(settings::update(s.w.home.paths, [](settings::Settings&) {}));
         std::filesystem::remove(file);
         std::filesystem::rename(file.string() + ".kept", file);
       });
     },
     0, false, true},

    {"OwedRevocationsOutliveASettingsFileReplaced", Start::login, true,
     [](Scene& s) { s.owe_then([](Scene& s) { s.put_settings_back(); }); },
     0, true, true},

    {"RoutineAllowFromALockedStoreAsksThenUnlocks", Start::login, true,
     [](Scene& s) {
       const auto me = device::identity(s.w.home.paths);
       ASSERT_TRUE(me) << me.error();
       ASSERT_TRUE(test_support::lock_keyring());
       int asked = 0;
       std::thread person;
       // The dialog comes first, for the configured server; the store's prompt only after Allow.
       auto allowed = s.allow_routine(
           asked,
           [&] {
             EXPECT_EQ(s.prompts.count(), 0);
             person = std::thread([] { EXPECT_TRUE(test_support::answer_prompt(PromptAnswer::password)) << "no prompt"; });
           },
           *me);
       if (person.joinable()) person.join();
       ASSERT_TRUE(allowed) << allowed.error();
       ASSERT_TRUE(*allowed);
       EXPECT_EQ(asked, 1);
       EXPECT_EQ((*allowed)->identity, *me);
       auto listed = ra::store(s.w.home.paths)->load();
       ASSERT_TRUE(listed) << listed.error();
       ASSERT_EQ(listed->size(), 1u);
       EXPECT_EQ(listed->front().root, s.folder.string());
     },
     1, true, true},

    {"RoutineAllowFromALockedStoreWhosePromptIsDismissed", Start::login, true,
     [](Scene& s) {
       const auto me = device::identity(s.w.home.paths);
       ASSERT_TRUE(me) << me.error();
       ASSERT_TRUE(test_support::lock_keyring());
       int asked = 0;
       std::thread person;
       auto allowed = s.allow_routine(
           asked, [&] { person = std::thread([] { EXPECT_TRUE(test_support::answer_prompt(PromptAnswer::dismiss)); }); },
           *me);
       if (person.joinable()) person.join();
       ASSERT_FALSE(allowed);
       EXPECT_EQ(allowed.error(), device::kStoreStayedLocked);
       EXPECT_EQ(asked, 1);
       ASSERT_TRUE(test_support::unlock_keyring());
       auto listed = ra::store(s.w.home.paths)->load();
       ASSERT_TRUE(listed) << listed.error();
       EXPECT_TRUE(listed->empty()) << "nothing was stored";
     },
     1, true, true},

    {"RoutineAllowUnlocksOnlyAfterAllow", Start::login, true,
     [](Scene& s) {
       int asked = 0;
       std::thread person;
       // Locked while the dialog is open: the unlock prompt comes once Allow was pressed.
       auto allowed = s.allow_routine(asked, [&] {
         EXPECT_TRUE(test_support::lock_keyring());
         EXPECT_EQ(s.prompts.count(), 0);
         person = std::thread([] { EXPECT_TRUE(test_support::answer_prompt(PromptAnswer::password)) << "no prompt"; });
       });
       if (person.joinable()) person.join();
       ASSERT_TRUE(allowed) << allowed.error();
       ASSERT_TRUE(*allowed);
       EXPECT_EQ(asked, 1);
       auto listed = ra::store(s.w.home.paths)->load();
       ASSERT_TRUE(listed) << listed.error();
       ASSERT_EQ(listed->size(), 1u);
       EXPECT_EQ(listed->front().root, s.folder.string());
     },
     1, true, true},

    {"LockedAtRelinkChangesNothing", Start::login, true,
     [](Scene& s) {
       const auto session = s.w.server.current();
       ASSERT_TRUE(test_support::lock_keyring());
       auto status = device::status(s.w.home.paths, *s.w.link);
       EXPECT_FALSE(status.linked);
       EXPECT_TRUE(status.store_locked) << "locked is said as locked";
       EXPECT_EQ(device::identity(s.w.home.paths).error(), device::kStoreLocked);

       auto linked = s.link(PromptAnswer::dismiss);
       ASSERT_FALSE(linked);
       EXPECT_EQ(linked.error(), device::kStoreStayedLocked);
       EXPECT_TRUE(s.w.server.requests_for("/api/v1/auth/pairing-codes/redeem").empty());
       EXPECT_TRUE(s.w.server.requests_for("/api/v1/auth/logout").empty());
       ASSERT_TRUE(test_support::unlock_keyring());
       EXPECT_EQ(s.w.stored(), session.refresh) << "the link is as it was";
     },
     1, true, true},

    {"UnlinkWithARotatedCredential", Start::login, true,
     [](Scene& s) {
       const auto sessions = s.rotate();
       auto unlinked = block_on(device::device_unlink(s.w.home.paths, *s.w.link));
       ASSERT_TRUE(unlinked) << unlinked.error();
       s.expect_logged_out(sessions);
       EXPECT_EQ(s.w.stored(), "none");
       EXPECT_FALSE(s.w.link->rotated);
     },
     0, false, false},

    {"UnlinkWhoseRemovalFailsKeepsTheRotatedCredential", Start::login, true,
     [](Scene& s) {
       const auto sessions = s.rotate();
       // The store locks during the withdrawal, after the credential was read.
       s.w.link->reach.close_agent_sessions = []() -> platform::async::Task<void> {
         EXPECT_TRUE(test_support::lock_keyring());
         co_return;
       };
       auto refused = block_on(device::device_unlink(s.w.home.paths, *s.w.link));
       ASSERT_FALSE(refused);
       EXPECT_EQ(refused.error(), device::kStillLinked);
       EXPECT_TRUE(s.w.server.requests_for("/api/v1/auth/logout").empty());
       ASSERT_TRUE(s.w.link->rotated) << "the rotated credential stays for the next attempt";
       EXPECT_EQ(s.w.link->rotated->tokens.refresh_token, sessions.second.refresh);

       s.w.link->reach.close_agent_sessions = nullptr;
       ASSERT_TRUE(test_support::unlock_keyring());
       auto unlinked = block_on(device::device_unlink(s.w.home.paths, *s.w.link));
       ASSERT_TRUE(unlinked) << unlinked.error();
       s.expect_logged_out(sessions);
     },
     0, false, false},
};

INSTANTIATE_TEST_SUITE_P(Rows, KeyringStates, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
