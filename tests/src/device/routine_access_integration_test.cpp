// Routine access against a real Secret Service (gnome-keyring on a private session bus): the
// fingerprinted store, the checks the router runs, the bulk edits and the routine commands.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/async.hpp"
#include "platform/codec.hpp"
#include "src/commands.hpp"
#include "src/device/calls.hpp"
#include "src/device/device.hpp"
#include "src/device/routine_access.hpp"
#include "src/local_work/folders.hpp"
#include "src/local_work/local_work.hpp"
#include "src/settings/pending_revocations.hpp"
#include "src/settings/settings.hpp"
#include "support/deadline.hpp"
#include "support/own_mounts.hpp"
#include "support/temp_home.hpp"

namespace {

namespace device = orvane_desktop::device;
namespace ra = orvane_desktop::routine_access;
namespace settings = orvane_desktop::settings;
namespace pending_revocations = orvane_desktop::pending_revocations;
namespace commands = orvane_desktop::commands;
namespace fs = std::filesystem;
using nlohmann::json;
using platform::codec::Uuid;

const std::string kServer = "https://routines.example";
const std::string kUser = "11111111-1111-4111-8111-111111111111";
const std::string kOtherUser = "55555555-5555-4555-8555-555555555555";
const std::string kDevice = "22222222-2222-4222-8222-222222222222";
const std::string kOtherDevice = "66666666-6666-4666-8666-666666666666";
const std::string kOrg = "44444444-4444-4444-8444-444444444444";
const std::string kOtherOrg = "77777777-7777-4777-8777-777777777777";
const std::string kRoutine = "33333333-3333-4333-8333-333333333333";
const std::string kOtherRoutine = "88888888-8888-4888-8888-888888888888";

const std::string kMismatch =
    "Routine permissions are unverified or changed; unlink this computer, link it again and approve the routines again";

Uuid uuid(const std::string& text) { return *platform::codec::parse_uuid(text); }

std::string access_token(const std::string& user, const std::string& device_id) {
  const std::string claims = R"({"sub":")" + user + R"(","sid":")" + device_id + R"(","type":"access"})";
  return "eyJhbGciOiJIUzI1NiJ9." + platform::codec::base64url_encode(claims) + ".c2ln";
}

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

ra::DeviceIdentity identity(const std::string& origin = kServer, const std::string& user = kUser,
                            const std::string& device_id = kDevice) {
  return {origin, uuid(user), uuid(device_id)};
}

ra::RoutineGrant grant(const std::string& id, const std::string& root, std::optional<std::string> routine = kRoutine,
                       ra::Operations ops = {true, false, false}, ra::DeviceIdentity who = identity(),
                       const std::string& org = kOrg) {
  ra::RoutineGrant g;
  g.id = uuid(id);
  g.identity = std::move(who);
  g.organization_id = uuid(org);
  if (routine) g.routine_id = uuid(*routine);
  g.name = "Nightly";
  g.root = root;
  g.operations = ops;
  return g;
}

std::string id_of(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

ra::RoutineScope scope_of(const ra::RoutineGrant& g, ra::Operations ops = {true, false, false},
                          const std::string& routine = kRoutine) {
  return {g.id, g.organization_id, uuid(routine), uuid(kUser), uuid(kDevice), ops};
}

json work_context(const ra::RoutineScope& s) {
  json out = json::parse(s.dump());
  out["kind"] = "routine";
  return out;
}

struct Routines : ::testing::Test {
  TempHome home;
  ra::Access access;
  device::Device link_state;
  fs::path work = home.root() / "work";
  fs::path file = home.config() / "routine-access.json";

  Routines() {
    fs::create_directories(work / "inner");
    std::ofstream(work / "note.txt") << "hello";
    std::ofstream(work / "inner" / "deep.txt") << "deep";
    settings::Settings s;
    s.server_url = *platform::url::parse(kServer + "/console");
    EXPECT_TRUE(settings::save(home.paths, s));
    link(kDevice);
  }
  void link(const std::string& device_id, const std::string& user = kUser) {
    auto stored = device::store_refresh(*platform::url::parse(kServer),
                                        device::TokenPair{access_token(user, device_id), "refresh-" + device_id});
    ASSERT_TRUE(stored) << stored.error();
  }
  ra::Store opened() {
    auto s = ra::store(home.paths);
    EXPECT_TRUE(s) << s.error();
    return std::move(*s);
  }
  void save(const ra::Grants& grants) {
    auto saved = opened().save(grants);
    ASSERT_TRUE(saved) << saved.error();
  }
  ra::Grants load() {
    auto loaded = opened().load();
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded ? *loaded : ra::Grants{};
  }
  std::string load_error() {
    auto loaded = opened().load();
    return loaded ? "loaded" : loaded.error();
  }
  platform::Status set_fingerprint(const std::string& value) {
    return platform::secret::Entry::open("Mirevo", ra::authority_user(file))->set(value);
  }
  // What is still owed to the store, beside it.
  pending_revocations::Pending owed() {
    auto read = pending_revocations::read(home.config() / pending_revocations::kFileName);
    EXPECT_TRUE(read) << read.error();
    return read ? *read : pending_revocations::Pending{};
  }
  std::vector<std::string> pending_files() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(home.config()))
      if (e.path().extension() == ".pending") out.push_back(e.path().filename().string());
    return out;
  }
};

// ---- the store ----

TEST_F(Routines, SavedListsAreCompactBoundToTheirBytesAndPrivate) {
  // No file: empty, whatever the credential store holds.
  ASSERT_TRUE(set_fingerprint("left over"));
  EXPECT_TRUE(load().empty());

  save({});
  EXPECT_EQ(contents(file), "[]");
  auto stored = platform::secret::Entry::open("Mirevo", ra::authority_user(file))->get();
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, ra::fingerprint("[]"));
  EXPECT_TRUE(load().empty());

  const ra::Grants two = {grant(id_of(1), work.string()), grant(id_of(2), "/data", std::nullopt, {true, true, true})};
  save(two);
  EXPECT_EQ(contents(file), shell_core::routine_grants::dump_grants(two));
  EXPECT_EQ(contents(file).find_first_of(" \n"), std::string::npos);
  EXPECT_EQ(load(), two);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(pending_files().empty());
}

TEST_F(Routines, AFileThatIsNotWhatWasSavedIsRefused) {
  const ra::Grants one = {grant(id_of(1), work.string())};
  const std::string saved = shell_core::routine_grants::dump_grants(one);
  struct Case {
    std::string name;
    std::string bytes;            // the file's content
    std::optional<std::string> fingerprint;  // stored beside it; none: no entry
    std::string error;
  };
  std::string edited = saved;
  edited[edited.find("Nightly")] = 'M';
  std::string upper = ra::fingerprint(saved);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Case cases[] = {
      {"one character edited", edited, ra::fingerprint(saved), kMismatch},
      {"a newline added", saved + "\n", ra::fingerprint(saved), kMismatch},
      {"fingerprint in upper case", saved, upper, kMismatch},
      {"no fingerprint stored", saved, std::nullopt, kMismatch},
      {"matching but not a list of grants", "{}", ra::fingerprint("{}"),
       "Cannot read routine permissions; no routine access is allowed"},
      {"a grant with an extra key", R"([{"x":1}])", ra::fingerprint(R"([{"x":1}])"),
       "Cannot read routine permissions; no routine access is allowed"},
  };
  auto entry = platform::secret::Entry::open("Mirevo", ra::authority_user(file));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(file, c.bytes);
    if (c.fingerprint) {
      ASSERT_TRUE(entry->set(*c.fingerprint));
    } else {
      ASSERT_TRUE(entry->remove());
    }
    EXPECT_EQ(load_error(), c.error);
  }
  // Only a save without a load repairs it.
  EXPECT_EQ(ra::revoke_folder(access, home.paths, work.string()).error(), "Cannot read routine permissions; no routine access is allowed");
  ASSERT_TRUE(ra::clear(access, home.paths));
  EXPECT_EQ(contents(file), "[]");
  EXPECT_TRUE(load().empty());
}

// What is no regular file where the store's file belongs is refused at once, directly or through
// a link: the store's lock is never held waiting on a FIFO. A link to the saved list is read
// through, as a configuration kept by a dotfile manager is, and a save keeps the link.
TEST_F(Routines, WhatIsNoRegularFileIsRefusedAtOnce) {
  const ra::Grants one = {grant(id_of(1), work.string())};
  save(one);
  fs::rename(file, home.config() / "kept.json");
  struct Case {
    std::string name;
    std::function<bool()> make;  // false: this kind cannot be made here
    std::string answer;
  };
  const std::string refused = "Cannot read routine permissions";
  const Case cases[] = {
      {"a FIFO", [&] { return ::mkfifo(file.c_str(), 0600) == 0; }, refused},
      {"a link to a FIFO", [&] {
         fs::create_symlink("pipe", file);
         return ::mkfifo((home.config() / "pipe").c_str(), 0600) == 0;
       }, refused},
      {"a device", [&] { return ::mknod(file.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0; }, refused},
      {"a link to the saved list", [&] {
         fs::create_symlink("kept.json", file);
         return true;
       }, "loaded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file);
    fs::remove(home.config() / "pipe");
    if (!c.make()) {
      ASSERT_EQ(c.name, "a device") << "mkfifo or symlink failed";
      continue;  // making a device needs privileges this run may not have
    }
    for (int call = 0; call < 2; ++call) {  // the second finds the lock free again
      auto answered = test_support::answer_within(
          std::chrono::seconds(30), [&] { return load_error(); },
          [&] {
            test_support::release_fifo(file);
            test_support::release_fifo(home.config() / "pipe");
          });
      ASSERT_TRUE(answered) << "the store waited on it";
      EXPECT_EQ(*answered, c.answer);
    }
  }
  EXPECT_EQ(load(), one);
  const ra::Grants two = {grant(id_of(1), work.string()), grant(id_of(2), "/data")};
  save(two);
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file))) << "the save keeps the link";
  EXPECT_EQ(contents(home.config() / "kept.json"), shell_core::routine_grants::dump_grants(two));
  EXPECT_EQ(load(), two);
  EXPECT_TRUE(pending_files().empty());
}

TEST_F(Routines, SizeAndCountLimits) {
  // Exactly 4 MiB passes the size check (and is then refused as no list); one more byte is
  // refused before the credential store is asked.
  std::string big(ra::kMaxBytes, ' ');
  big.front() = '[';
  big[big.size() - 2] = ']';
  big.back() = 'x';
  write_file(file, big);
  ASSERT_TRUE(set_fingerprint(ra::fingerprint(big)));
  EXPECT_EQ(load_error(), "Cannot read routine permissions; no routine access is allowed");
  write_file(file, big + " ");
  ASSERT_TRUE(platform::secret::Entry::open("Mirevo", ra::authority_user(file))->remove());
  EXPECT_EQ(load_error(), "The routine permission store exceeds its size limit");

  ra::Grants many;
  for (int i = 1; i <= 256; ++i) many.push_back(grant(id_of(i), "/data/" + std::to_string(i)));
  save(many);
  EXPECT_EQ(load().size(), 256u);
  many.push_back(grant(id_of(257), "/data/257"));
  const std::string too_many = shell_core::routine_grants::dump_grants(many);
  write_file(file, too_many);
  ASSERT_TRUE(set_fingerprint(ra::fingerprint(too_many)));
  EXPECT_EQ(load_error(), "The routine permission store exceeds its grant limit");
}

TEST_F(Routines, AFailedRenameLeavesWhatWasThereAndNoPendingFile) {
  fs::create_directories(file);
  std::ofstream(file / "kept") << "kept";
  auto saved = opened().save({grant(id_of(1), work.string())});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Cannot replace routine permissions: Is a directory (os error 21)");
  EXPECT_EQ(contents(file / "kept"), "kept");
  EXPECT_TRUE(pending_files().empty());
  EXPECT_EQ(load_error(), "Cannot read routine permissions");

  // The fingerprint was written before the rename: the old bytes no longer match.
  fs::remove_all(file);
  save({grant(id_of(1), work.string())});
  const std::string before = contents(file);
  fs::rename(file, home.config() / "aside");
  fs::create_directories(file / "obstacle");
  ASSERT_FALSE(opened().save({}));
  fs::remove_all(file);
  fs::rename(home.config() / "aside", file);
  EXPECT_EQ(contents(file), before) << "the old file is whole";
  EXPECT_EQ(load_error(), kMismatch);
  ASSERT_TRUE(ra::clear(access, home.paths));
  EXPECT_TRUE(load().empty());
}

// The credential store written, then the process gone at once (killed, or the power cut): a save
// cut between its two steps.
class DiesAfterTheFingerprint final : public ra::StoreAuthority {
 public:
  explicit DiesAfterTheFingerprint(const fs::path& store)
      : entry_(*platform::secret::Entry::open("Mirevo", ra::authority_user(store))) {}
  platform::Result<std::optional<std::string>> read() const override { return entry_.get(); }
  platform::Status write(std::string_view value) const override {
    if (!entry_.set(value)) std::_Exit(3);
    ::raise(SIGKILL);
    return {};
  }

 private:
  platform::secret::Entry entry_;
};

constexpr const char* kCutStore = "ORVANE_TEST_CUT_STORE";

// Saves `grants` into the store at `target` in a child process that is killed with SIGKILL right
// after the fingerprint reached the credential store, before the rename. The child is this test
// run again up to here (with a home of its own, which it removes); one such save per test.
void save_and_die(TempHome& own_home, const fs::path& target, const ra::Grants& grants) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child keeps the parent's store.
  ::setenv(kCutStore, target.c_str(), 0);
  EXPECT_EXIT(
      {
        std::error_code ec;
        fs::remove_all(own_home.root(), ec);
        const fs::path store = std::getenv(kCutStore);
        ra::Store cut(store, std::make_unique<DiesAfterTheFingerprint>(store));
        (void)cut.save(grants);
        std::_Exit(4);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  ::unsetenv(kCutStore);
}

struct CutSave : Routines {
  const ra::Grants before = {grant(id_of(1), work.string())};
  // Made in the child too: nothing in it may depend on the home.
  const ra::Grants after = {grant(id_of(1), "/data/one"), grant(id_of(2), "/data", std::nullopt, {true, true, true})};

  // The save of `after` cut between its two steps is finished by the next load: the person's
  // routines go on with what they approved last.
  void cut_and_load() {
    save_and_die(home, file, after);
    ASSERT_EQ(pending_files().size(), 1u) << "the child died between the two steps";
    EXPECT_EQ(load(), after);
    EXPECT_EQ(contents(file), shell_core::routine_grants::dump_grants(after));
    EXPECT_TRUE(pending_files().empty());
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(load(), after);
  }
};

TEST_F(CutSave, ReplacingAListIsFinishedByTheNextLoad) {
  save(before);
  cut_and_load();
}

TEST_F(CutSave, TheFirstSaveIsFinishedByTheNextLoad) { cut_and_load(); }

TEST_F(Routines, APendingFileThatDoesNotMatchIsRemovedAndTrustsNothing) {
  const ra::Grants one = {grant(id_of(1), work.string())};
  const ra::Grants other = {grant(id_of(9), "/elsewhere", std::nullopt, {true, true, true})};
  const std::string other_bytes = shell_core::routine_grants::dump_grants(other);
  auto pending = [&] { return home.config() / ("routine-access." + platform::codec::uuid_v4()->to_string() + ".pending"); };

  // A save cut before its fingerprint: the store as it was, the pending file goes.
  save(one);
  write_file(pending(), other_bytes);
  EXPECT_EQ(load(), one);
  EXPECT_TRUE(pending_files().empty());

  // Neither the file nor the pending one matches the fingerprint: refused, and the pending goes.
  write_file(pending(), other_bytes);
  ASSERT_TRUE(set_fingerprint(ra::fingerprint("[]")));
  EXPECT_EQ(load_error(), kMismatch);
  EXPECT_TRUE(pending_files().empty());
  EXPECT_EQ(contents(file), shell_core::routine_grants::dump_grants(one)) << "the refused file stays as it was";

  // A link to bytes that match is not a pending file of ours.
  write_file(home.root() / "outside", other_bytes);
  const fs::path linked = pending();
  fs::create_symlink(home.root() / "outside", linked);
  ASSERT_TRUE(set_fingerprint(ra::fingerprint(other_bytes)));
  EXPECT_EQ(load_error(), kMismatch);
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(linked)));
  EXPECT_EQ(contents(home.root() / "outside"), other_bytes);

  // Without a store file, a pending one beside no matching fingerprint leaves nothing stored.
  fs::remove(file);
  write_file(pending(), other_bytes);
  ASSERT_TRUE(set_fingerprint(ra::fingerprint("[]")));
  EXPECT_TRUE(load().empty());
  EXPECT_TRUE(pending_files().empty());
}

// Unlinking clears the store also when all there is of it is a save cut short: what that save
// held never comes back.
TEST_F(Routines, ClearingWinsOverASaveCutShort) {
  const ra::Grants one = {grant(id_of(1), work.string())};
  save_and_die(home, file, one);
  ASSERT_FALSE(fs::exists(file));
  ASSERT_EQ(pending_files().size(), 1u);
  ASSERT_TRUE(ra::clear(access, home.paths));
  EXPECT_TRUE(load().empty());
  EXPECT_EQ(contents(file), "[]");
  EXPECT_TRUE(pending_files().empty());
}

TEST_F(Routines, EachConfigurationFolderHasItsOwnEntry) {
  save({grant(id_of(1), work.string())});
  const std::string first = ra::authority_user(file);
  ::setenv("XDG_CONFIG_HOME", (home.root() / "profile-two").c_str(), 1);
  auto second = ra::store(home.paths);
  ASSERT_TRUE(second);
  EXPECT_NE(ra::authority_user(second->path()), first);
  EXPECT_TRUE(second->load()->empty());
  ASSERT_TRUE(second->save({}));
  ::setenv("XDG_CONFIG_HOME", (home.root() / "config").c_str(), 1);
  EXPECT_EQ(load().size(), 1u) << "the other profile's save left this one trusted";
}

// ---- the checks ----

TEST_F(Routines, ChecksFollowTheGrantNamedByTheScope) {
  const auto single = grant(id_of(1), work.string(), kRoutine, {true, true, false});
  const auto shared = grant(id_of(2), work.string(), std::nullopt, {true, false, false}, identity(kServer, kUser, kOtherDevice));
  const auto duplicate = grant(id_of(1), "/elsewhere");
  fs::create_symlink(work / "inner", work / "link");
  save({single, shared, duplicate});

  const std::string root = work.string();
  const std::string inner = (work / "inner").string();
  struct Case {
    std::string name;
    ra::RoutineScope scope;
    std::string folder, op;
    std::string answer;  // the folder, or the sentence
  };
  const Case cases[] = {
      {"single grant in its root", scope_of(single, {true, true, false}), root, "fs.write", root},
      {"single grant, first of two with that id", scope_of(single), root, "fs.read", root},
      {"single grant below its root", scope_of(single), inner, "fs.read", shell_core::routine_grants::kNoConsent},
      {"single grant, trailing slash", scope_of(single), root + "/", "fs.read", shell_core::routine_grants::kNoConsent},
      {"single grant, another routine", scope_of(single, {true, false, false}, kOtherRoutine), root, "fs.read",
       shell_core::routine_grants::kNoConsent},
      {"single grant, an op not given", scope_of(single, {true, false, false}), root, "fs.write",
       shell_core::routine_grants::kNoConsent},
      {"single grant, execute not granted", scope_of(single, {true, true, true}), root, "fs.read",
       shell_core::routine_grants::kNoConsent},
      {"shared grant of an earlier session, inside", scope_of(shared), inner, "fs.list", inner},
      {"shared grant, write not granted", scope_of(shared, {true, true, false}), inner, "fs.read",
       shell_core::routine_grants::kNoConsent},
      {"shared grant, a sibling folder", scope_of(shared), root + "x", "fs.read",
       shell_core::routine_grants::kOutsideRoot},
      {"shared grant, through a symbolic link", scope_of(shared), (work / "link").string(), "fs.read",
       "The routine folder is unavailable or contains symbolic links"},
      {"shared grant, a folder that is gone", scope_of(shared), (work / "gone").string(), "fs.read",
       "The routine folder is unavailable or contains symbolic links"},
      {"no grant with that id", scope_of(grant(id_of(9), root)), root, "fs.read",
       "This routine's folder permission was revoked; review it on this computer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = ra::check(&access, home.paths, c.scope, c.folder, c.op);
    EXPECT_EQ(checked ? *checked : checked.error(), c.answer);
  }

  // The device identity comes first, and a store that no longer matches stops every check.
  write_file(file, contents(file) + " ");
  EXPECT_EQ(ra::check(&access, home.paths, scope_of(single), root, "fs.read").error(), kMismatch);
  settings::Settings none;
  ASSERT_TRUE(settings::save(home.paths, none));
  EXPECT_EQ(ra::check(&access, home.paths, scope_of(single), root, "fs.read").error(), "Connect this app to a server first");
}

TEST_F(Routines, RetainSharedRevokeFolderAndClear) {
  const auto mine = grant(id_of(1), work.string());
  const auto my_shared = grant(id_of(2), work.string(), std::nullopt);
  const auto old_session_shared = grant(id_of(3), "/data", std::nullopt, {true, false, false}, identity(kServer, kUser, kOtherDevice));
  const auto other_user_shared = grant(id_of(4), "/data", std::nullopt, {true, false, false}, identity(kServer, kOtherUser));
  const auto other_origin_shared = grant(id_of(5), "/data", std::nullopt, {true, false, false}, identity("https://else.example"));
  const ra::Grants all = {mine, my_shared, old_session_shared, other_user_shared, other_origin_shared};

  save(all);
  ASSERT_TRUE(ra::retain_shared(access, home.paths, std::nullopt));
  EXPECT_EQ(load(), (ra::Grants{my_shared, old_session_shared, other_user_shared, other_origin_shared}));
  save(all);
  ASSERT_TRUE(ra::retain_shared(access, home.paths, identity(kServer, kUser, kOtherDevice)));
  EXPECT_EQ(load(), (ra::Grants{my_shared, old_session_shared}));

  save(all);
  ASSERT_TRUE(ra::revoke_folder(access, home.paths, work.string() + "/"));
  EXPECT_EQ(load(), all) << "a trailing slash names another folder";
  ASSERT_TRUE(ra::revoke_folder(access, home.paths, "/data"));
  EXPECT_EQ(load(), (ra::Grants{mine, my_shared}));

  // The folder commands revoke a folder's routine grants first.
  commands::Services services;
  services.paths = home.paths;
  const commands::Command* revoke = commands::find("local_revoke");
  ASSERT_NE(revoke, nullptr);
  auto reply = commands::run(services, *revoke, commands::Payload::of(json{{"path", work.string()}}), commands::Caller{"main", "main"});
  ASSERT_TRUE(reply.ok) << reply.value;
  EXPECT_TRUE(load().empty());

  // A store edited by hand is refused by the edits that load, and repaired by clear. The folder
  // goes all the same; its routine grants wait, recorded (the notice says why), and clear leaves
  // none to wait for.
  save(all);
  write_file(file, contents(file) + "\n");
  EXPECT_EQ(ra::retain_shared(access, home.paths, std::nullopt).error(), kMismatch);
  auto refused = commands::run(services, *revoke, commands::Payload::of(json{{"path", "/data"}}), commands::Caller{"main", "main"});
  ASSERT_TRUE(refused.ok) << refused.value;
  ASSERT_TRUE(refused.value["notice"].is_string()) << refused.value;
  EXPECT_NE(refused.value["notice"].get<std::string>().find(kMismatch), std::string::npos) << refused.value;
  EXPECT_EQ(owed().prunes, std::vector<std::string>{"/data"});
  ASSERT_TRUE(ra::clear(access, home.paths));
  EXPECT_EQ(contents(file), "[]");
  EXPECT_TRUE(owed().empty());
}

// ---- the commands ----

ra::Request request_for(const std::string& root, std::optional<std::string> routine = kRoutine,
                        ra::Operations ops = {true, false, false}) {
  ra::Request r;
  r.organization_id = uuid(kOrg);
  r.routine_id = routine ? std::optional<Uuid>(uuid(*routine)) : std::nullopt;
  r.user_id = uuid(kUser);
  r.device_id = uuid(kDevice);
  r.name = "Nightly";
  r.root = root;
  r.operations = ops;
  return r;
}

struct Asked {
  int count = 0;
  std::string title, message, allow;
};

ra::Ask answering(bool yes, Asked& asked, std::function<void()> meanwhile = {}) {
  return [yes, &asked, meanwhile](const std::string& title, const std::string& message, const std::string& allow,
                                  std::function<void(bool)> answer) {
    ++asked.count;
    asked.title = title;
    asked.message = message;
    asked.allow = allow;
    if (meanwhile) meanwhile();
    answer(yes);
  };
}

constexpr std::string_view kOwnFolder =
    ", where it keeps your settings, grants and sign-in; agents never use it. Choose another folder.";

TEST_F(Routines, AllowRefusesBeforeAsking) {
  fs::create_symlink(work, home.root() / "link");
  fs::create_directories(home.config() / "inner");
  std::ofstream(home.root() / "plain-file") << "x";
  struct Case {
    std::string name;
    ra::Request request;
    std::string error;
  };
  auto with = [&](std::function<void(ra::Request&)> change) {
    ra::Request r = request_for(work.string());
    change(r);
    return r;
  };
  const Case cases[] = {
      {"another account", with([](ra::Request& r) { r.user_id = uuid(kOtherUser); }),
       "This computer is linked to another account or session"},
      {"another device session", with([](ra::Request& r) { r.device_id = uuid(kOtherDevice); }),
       "This computer is linked to another account or session"},
      {"no read", with([](ra::Request& r) { r.operations = {false, true, false}; }),
       shell_core::routine_grants::kUnusableOperations},
      {"execute without write", with([](ra::Request& r) { r.operations = {true, false, true}; }),
       shell_core::routine_grants::kUnusableOperations},
      {"a name of 201 characters", with([](ra::Request& r) { r.name = std::string(200, 'n') + "é"; }),
       "The routine name or folder exceeds its size limit"},
      {"a root of 4097 bytes", with([](ra::Request& r) { r.root = "/" + std::string(4096, 'r'); }),
       "The routine name or folder exceeds its size limit"},
      {"a root of 4096 bytes passes the size check", with([](ra::Request& r) { r.root = "/" + std::string(4095, 'r'); }),
       "Choose an available folder without symbolic links"},
      {"a relative root", with([](ra::Request& r) { r.root = "work"; }), shell_core::routine_grants::kNotLocalRoot},
      {"a root with ..", with([&](ra::Request& r) { r.root = work.string() + "/../work"; }),
       shell_core::routine_grants::kNotLocalRoot},
      {"a symbolic link", with([&](ra::Request& r) { r.root = (home.root() / "link").string(); }),
       "Choose an available folder without symbolic links"},
      {"a file", with([&](ra::Request& r) { r.root = (home.root() / "plain-file").string(); }),
       "Choose an available folder without symbolic links"},
      {"the application's own folder", with([&](ra::Request& r) { r.root = home.config().string(); }),
       home.config().string() + " is Mirevo's own folder" + std::string(kOwnFolder)},
      {"a folder inside it", with([&](ra::Request& r) { r.root = (home.config() / "inner").string(); }),
       (home.config() / "inner").string() + " is in Mirevo's own folder (" + home.config().string() + ")" + std::string(kOwnFolder)},
  };
  Asked asked;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto allowed = ra::routine_allow(access, link_state, home.paths, c.request, answering(true, asked));
    ASSERT_FALSE(allowed);
    EXPECT_EQ(allowed.error(), c.error);
  }
  EXPECT_EQ(asked.count, 0);
  EXPECT_FALSE(fs::exists(file));

  // Writes need the sandbox; without a usable bubblewrap on PATH only reading is offered.
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", (home.root() / "empty").c_str(), 1);
  auto no_sandbox =
      ra::routine_allow(access, link_state, home.paths, request_for(work.string(), kRoutine, {true, true, false}), answering(true, asked));
  auto reading = ra::routine_allow(access, link_state, home.paths, request_for(work.string()), answering(false, asked));
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_FALSE(no_sandbox);
  EXPECT_EQ(no_sandbox.error(), "This computer cannot sandbox routine writes and commands; choose read only");
  ASSERT_TRUE(reading);
  EXPECT_EQ(asked.count, 1);

  // A name of exactly 200 characters is asked about.
  ra::Request named = request_for(work.string());
  named.name = std::string(199, 'n') + "é";
  ASSERT_TRUE(ra::routine_allow(access, link_state, home.paths, named, answering(false, asked)));
  EXPECT_EQ(asked.count, 2);
}

TEST_F(Routines, AllowAsksUnderTheTransitionLockAndStoresOnlyOnYes) {
  Asked asked;
  bool transition_free = true;
  auto declined = ra::routine_allow(access, link_state, home.paths, request_for(work.string()),
                                    answering(false, asked, [&] { transition_free = link_state.transition.try_lock().has_value(); }));
  ASSERT_TRUE(declined) << declined.error();
  EXPECT_FALSE(*declined);
  EXPECT_FALSE(transition_free) << "linking and switches wait for the answer";
  EXPECT_EQ(asked.title, "Allow this routine to work in this folder?");
  EXPECT_EQ(asked.allow, "Allow routine");
  EXPECT_NE(asked.message.find("Server: " + kServer + "\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(file)) << "a declined question does not even rewrite the store";

  // A question dropped without an answer is a no.
  auto dropped = ra::routine_allow(access, link_state, home.paths, request_for(work.string()),
                                   [](const std::string&, const std::string&, const std::string&, std::function<void(bool)>) {});
  ASSERT_TRUE(dropped);
  EXPECT_FALSE(*dropped);

  auto first = ra::routine_allow(access, link_state, home.paths, request_for(work.string()), answering(true, asked));
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(*first);
  EXPECT_EQ((*first)->identity, identity());
  EXPECT_EQ((*first)->root, work.string());
  EXPECT_TRUE(link_state.transition.try_lock().has_value()) << "released at the end";

  // A shared grant for the same folder replaces nothing; the same routine again replaces its grant.
  auto shared = ra::routine_allow(access, link_state, home.paths, request_for(work.string(), std::nullopt), answering(true, asked));
  ASSERT_TRUE(shared && *shared);
  EXPECT_EQ(asked.title, "Allow your routines to work in this folder?");
  auto shared_again = ra::routine_allow(access, link_state, home.paths, request_for(work.string(), std::nullopt), answering(true, asked));
  ASSERT_TRUE(shared_again && *shared_again);
  auto again = ra::routine_allow(access, link_state, home.paths, request_for((work / "inner").string()), answering(true, asked));
  ASSERT_TRUE(again && *again);
  EXPECT_NE((*again)->id, (*first)->id);
  EXPECT_EQ(load(), (ra::Grants{**shared, **shared_again, **again}));

  // The identity changed while the question was open: nothing is stored.
  const std::string before = contents(file);
  auto changed = ra::routine_allow(access, link_state, home.paths, request_for(work.string(), kOtherRoutine),
                                   answering(true, asked, [&] { link(kOtherDevice); }));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), "The device connection changed; review the routine again");
  EXPECT_EQ(contents(file), before);
}

TEST_F(Routines, AllowKeepsTheCountWithinTheLimit) {
  ra::Grants many;
  for (int i = 1; i <= 255; ++i) many.push_back(grant(id_of(i), "/data/" + std::to_string(i), std::nullopt));
  many.push_back(grant(id_of(256), work.string(), kRoutine, {true, false, false}, identity(kServer, kUser, kOtherDevice)));
  save(many);
  Asked asked;
  auto replacing = ra::routine_allow(access, link_state, home.paths, request_for(work.string()), answering(true, asked));
  ASSERT_TRUE(replacing && *replacing) << (replacing ? "" : replacing.error());
  auto stored = load();
  ASSERT_EQ(stored.size(), 256u);
  EXPECT_EQ(stored.back(), **replacing);

  const std::string before = contents(file);
  auto full = ra::routine_allow(access, link_state, home.paths, request_for(work.string(), kOtherRoutine), answering(true, asked));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "Remove an unused routine permission before adding another");
  EXPECT_EQ(contents(file), before);
}

TEST_F(Routines, GrantsListThisComputersAndRevokeRemovesOnlyThose) {
  const auto mine = grant(id_of(1), work.string());
  const auto old_session = grant(id_of(2), work.string(), kRoutine, {true, false, false}, identity(kServer, kUser, kOtherDevice));
  const auto old_session_shared = grant(id_of(3), work.string(), std::nullopt, {true, false, false}, identity(kServer, kUser, kOtherDevice));
  const auto other_org = grant(id_of(4), work.string(), kRoutine, {true, false, false}, identity(), kOtherOrg);
  const auto other_user = grant(id_of(5), work.string(), std::nullopt, {true, false, false}, identity(kServer, kOtherUser));
  const auto other_origin = grant(id_of(6), work.string(), std::nullopt, {true, false, false}, identity("https://else.example"));
  const ra::Grants all = {mine, old_session, old_session_shared, other_org, other_user, other_origin};
  save(all);

  auto listed = ra::routine_grants(access, home.paths, uuid(kOrg), uuid(kUser));
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed, (ra::Grants{mine, old_session_shared}));
  EXPECT_TRUE(ra::routine_grants(access, home.paths, uuid(kOtherRoutine), uuid(kUser))->empty());
  EXPECT_EQ(ra::routine_grants(access, home.paths, uuid(kOrg), uuid(kOtherUser)).error(),
            "This computer is linked to another account");

  ASSERT_TRUE(ra::routine_revoke(access, home.paths, other_org.id, uuid(kOrg), uuid(kUser)));
  ASSERT_TRUE(ra::routine_revoke(access, home.paths, old_session.id, uuid(kOrg), uuid(kUser)));
  ASSERT_TRUE(ra::routine_revoke(access, home.paths, uuid(id_of(99)), uuid(kOrg), uuid(kUser)));
  EXPECT_EQ(load(), all) << "only grants the listing shows are revoked";
  EXPECT_EQ(ra::routine_revoke(access, home.paths, mine.id, uuid(kOrg), uuid(kOtherUser)).error(),
            "This computer is linked to another account");
  ASSERT_TRUE(ra::routine_revoke(access, home.paths, old_session_shared.id, uuid(kOrg), uuid(kUser)));
  ASSERT_TRUE(ra::routine_revoke(access, home.paths, mine.id, uuid(kOrg), uuid(kUser)));
  EXPECT_EQ(load(), (ra::Grants{old_session, other_org, other_user, other_origin}));
}

// A revoke that passed the identity check and then meets a store that cannot be loaded (here a
// FIFO in its place) or saved is kept beside the store and answered at once, as while locked;
// the grant goes at the store's next load, through the public load too.
TEST_F(Routines, ARevokeTheStoreCannotTakeIsKeptAndAnsweredAtOnce) {
  const auto mine = grant(id_of(1), work.string());
  const auto other = grant(id_of(2), "/data");
  save({mine, other});
  fs::rename(file, home.config() / "kept.json");
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  auto answered = test_support::answer_within(
      std::chrono::seconds(30), [&] { return ra::routine_revoke(access, home.paths, mine.id, uuid(kOrg), uuid(kUser)); },
      [&] { test_support::release_fifo(file); });
  ASSERT_TRUE(answered) << "the revoke waited on the store";
  ASSERT_TRUE(*answered) << answered->error();
  EXPECT_EQ(owed().revokes, std::vector<std::string>{mine.id.to_string()});

  fs::remove(file);
  fs::rename(home.config() / "kept.json", file);
  EXPECT_EQ(load(), ra::Grants{other});
  EXPECT_TRUE(owed().empty());
  EXPECT_EQ(load(), ra::Grants{other}) << "the pruned list was saved";
}

// A store of several pages on a disk with three pages free (its own tmpfs): a revoke that cannot
// be saved says so and why, and its grant stays; a folder's revocation, owed to the store since
// the pruned list cannot be saved, is served from memory, so the grants nobody took back keep
// working and the folder commands name what holds it up; with room again it is settled.
TEST_F(Routines, OnAFullDiskAFailedSaveSaysWhyAndTheGrantsNobodyTookBackKeepWorking) {
  RUN_IN_OWN_MOUNTS();
  test_support::SmallDisk disk(home.config(), 256 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  settings::Settings s;
  s.server_url = *platform::url::parse(kServer + "/console");
  ASSERT_TRUE(settings::save(home.paths, s));
  const fs::path elsewhere = home.root() / "elsewhere";
  fs::create_directories(elsewhere);
  const auto mine = grant(id_of(1), work.string());
  const auto other = grant(id_of(2), elsewhere.string(), kOtherRoutine);
  ra::Grants all = {mine, other};
  for (int i = 10; i < 110; ++i) all.push_back(grant(id_of(i), "/data/" + std::to_string(i), std::nullopt));
  save(all);
  ASSERT_GT(fs::file_size(file), 4 * test_support::SmallDisk::kPage);
  ASSERT_TRUE(disk.fill(3));
  const std::string full = "No space left on device (os error 28)";

  auto revoked = ra::routine_revoke(access, home.paths, mine.id, uuid(kOrg), uuid(kUser));
  ASSERT_FALSE(revoked) << "the revoke's save failed";
  EXPECT_EQ(revoked.error(), "Cannot save routine permissions: " + full);
  EXPECT_TRUE(owed().empty());
  EXPECT_TRUE(ra::check(&access, home.paths, scope_of(mine), work.string(), "fs.read")) << "the grant stays";
  EXPECT_TRUE(pending_files().empty());

  commands::Services services;
  services.paths = home.paths;
  auto run = [&](const char* name, json payload) {
    return commands::run(services, *commands::find(name), commands::Payload::of(std::move(payload)),
                         commands::Caller{"main", "main"});
  };
  auto folder = run("local_revoke", {{"path", work.string()}});
  ASSERT_TRUE(folder.ok) << folder.value;
  const std::string notice = folder.value["notice"].is_string() ? folder.value["notice"].get<std::string>() : "";
  EXPECT_NE(notice.find("Cannot save routine permissions: " + full), std::string::npos) << notice;
  EXPECT_EQ(notice.find("unlocked"), std::string::npos) << "the credential store was not locked: " << notice;
  EXPECT_EQ(owed().prunes, std::vector<std::string>{work.string()});
  auto listed = run("local_grants", json::object());
  ASSERT_TRUE(listed.ok) << listed.value;
  EXPECT_EQ(listed.value["notice"], json(notice));

  // The folder's routine grant goes; every other one keeps working, and the list shows them.
  EXPECT_EQ(ra::check(&access, home.paths, scope_of(mine), work.string(), "fs.read").error(),
            "This routine's folder permission was revoked; review it on this computer");
  auto kept = ra::check(&access, home.paths, scope_of(other, {true, false, false}, kOtherRoutine), elsewhere.string(),
                        "fs.read");
  EXPECT_TRUE(kept) << kept.error();
  auto mine_listed = ra::routine_grants(access, home.paths, uuid(kOrg), uuid(kUser));
  ASSERT_TRUE(mine_listed) << mine_listed.error();
  EXPECT_EQ(mine_listed->size(), all.size() - 1);
  EXPECT_EQ(owed().prunes, std::vector<std::string>{work.string()}) << "still owed to the file";

  disk.free();
  ra::Grants pruned(all.begin() + 1, all.end());
  EXPECT_EQ(load(), pruned);
  EXPECT_TRUE(owed().empty());
  EXPECT_EQ(contents(file), shell_core::routine_grants::dump_grants(pruned)) << "the pruned list was saved";
  auto settled = run("local_grants", json::object());
  ASSERT_TRUE(settled.ok) << settled.value;
  EXPECT_TRUE(settled.value["notice"].is_null()) << settled.value;
}

// While what is owed cannot be read, no list is trusted: checks, listings and edits that load are
// refused, and the person's unlink (clear) repairs it.
TEST_F(Routines, WhatIsOwedThatCannotBeReadRefusesTheList) {
  const auto mine = grant(id_of(1), work.string());
  save({mine});
  write_file(home.config() / pending_revocations::kFileName, R"({"revokes": [)");
  EXPECT_EQ(load_error(), "Cannot read routine permissions");
  EXPECT_EQ(ra::check(&access, home.paths, scope_of(mine), work.string(), "fs.read").error(),
            "Cannot read routine permissions");
  EXPECT_EQ(ra::routine_grants(access, home.paths, uuid(kOrg), uuid(kUser)).error(), "Cannot read routine permissions");
  ASSERT_TRUE(ra::clear(access, home.paths));
  EXPECT_TRUE(load().empty());
  EXPECT_TRUE(owed().empty());
}

TEST_F(Routines, ChoosingAFolder) {
  fs::create_symlink(work, home.root() / "link");
  std::ofstream(home.root() / "plain-file") << "x";
  std::string title;
  auto choosing = [&title](std::optional<std::string> answer) -> ra::ChooseFolder {
    return [answer, &title](const std::string& t, std::function<void(std::optional<std::string>)> done) {
      title = t;
      done(answer);
    };
  };
  auto linked = ra::routine_choose_folder(home.paths, choosing((home.root() / "link").string()));
  ASSERT_TRUE(linked) << linked.error();
  EXPECT_EQ(*linked, std::optional<std::string>(work.string()));
  EXPECT_EQ(title, "Choose the folder for this routine");
  EXPECT_EQ(*ra::routine_choose_folder(home.paths, choosing(std::nullopt)), std::nullopt);
  EXPECT_EQ(ra::routine_choose_folder(home.paths, choosing((home.root() / "plain-file").string())).error(), "Choose a folder");
  EXPECT_EQ(ra::routine_choose_folder(home.paths, choosing((home.root() / "gone").string())).error(), "That folder is not available");
  EXPECT_EQ(ra::routine_choose_folder(home.paths, choosing(home.config().string())).error(),
            home.config().string() + " is Mirevo's own folder" + std::string(kOwnFolder));
  std::filesystem::create_directories(home.root() / "lat\xe9n");
  EXPECT_EQ(ra::routine_choose_folder(home.paths, choosing((home.root() / "lat\xe9n").string())).error(),
            orvane_desktop::local_work::kFolderNameNotText);

  ASSERT_TRUE(settings::save(home.paths, settings::Settings{}));
  title.clear();
  EXPECT_EQ(ra::routine_choose_folder(home.paths, choosing(work.string())).error(), "Connect this app to a server first");
  EXPECT_TRUE(title.empty()) << "no chooser for a computer that is not linked";
}

TEST_F(Routines, TheCommandSurfaceWiresTheFourCommands) {
  commands::Services services;
  services.paths = home.paths;
  services.device = std::make_shared<device::Device>();
  int asked = 0;
  services.confirm = [&](const std::string&, const std::string&, const std::string& ok, std::function<void(bool)> answer) {
    ++asked;
    answer(ok == "Allow routine");
  };
  services.choose_folder = [&](const std::string&, std::function<void(std::optional<std::string>)> done) { done(work.string()); };
  auto run = [&](const char* name, json payload) {
    const commands::Command* command = commands::find(name);
    EXPECT_NE(command, nullptr) << name;
    return commands::run(services, *command, commands::Payload::of(std::move(payload)), commands::Caller{"main", "main"});
  };

  auto chosen = run("routine_choose_folder", json::object());
  ASSERT_TRUE(chosen.ok) << chosen.value;
  EXPECT_EQ(chosen.value, json(work.string()));

  json request = json::parse(request_for(work.string()).to_json().dump());
  request["extra"] = true;
  auto unknown = run("routine_allow", {{"request", request}});
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.value.get<std::string>().rfind("invalid args `request` for command `routine_allow`: unknown field `extra`", 0), 0u)
      << unknown.value;
  request.erase("extra");
  auto allowed = run("routine_allow", {{"request", request}});
  ASSERT_TRUE(allowed.ok) << allowed.value;
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(allowed.value["root"], work.string());
  EXPECT_EQ(allowed.value["routine_id"], kRoutine);

  auto listed = run("routine_grants", {{"organizationId", kOrg}, {"userId", kUser}});
  ASSERT_TRUE(listed.ok) << listed.value;
  ASSERT_EQ(listed.value.size(), 1u);
  EXPECT_EQ(listed.value[0], allowed.value);
  auto revoked = run("routine_revoke", {{"id", allowed.value["id"]}, {"organizationId", kOrg}, {"userId", kUser}});
  ASSERT_TRUE(revoked.ok) << revoked.value;
  EXPECT_TRUE(revoked.value.is_null());
  EXPECT_EQ(run("routine_grants", {{"organizationId", kOrg}, {"userId", kUser}}).value, json::array());
}

// ---- through the router ----

TEST_F(Routines, RoutineCallsThroughTheRouter) {
  auto tools = std::make_shared<device::Tools>();
  tools->paths = home.paths;
  tools->routines = std::make_shared<ra::Access>();
  auto call = [&](const std::string& op, json args) {
    return platform::async::block_on(device::run(tools, op, std::move(args), "call-1"));
  };
  Asked asked;
  auto single = ra::routine_allow(*tools->routines, link_state, home.paths, request_for(work.string()), answering(true, asked));
  auto shared = ra::routine_allow(*tools->routines, link_state, home.paths,
                                  request_for(work.string(), std::nullopt, {true, true, false}), answering(true, asked));
  ASSERT_TRUE(single && *single && shared && *shared);
  const json reading = work_context(scope_of(**single));
  const json writing = work_context(scope_of(**shared, {true, true, false}));
  auto args = [](const fs::path& root, const char* mode, const json& context, json extra = json::object()) {
    json a = {{"root", root.string()}, {"mode", mode}, {"work_context", context}};
    a.update(extra);
    return a;
  };

  auto check = call("routine.check", args(work, "read_only", reading));
  ASSERT_TRUE(check) << check.error().message;
  EXPECT_EQ(check->dump(), R"({"allowed":true})");

  auto read = call("fs.read", args(work, "read_only", reading, {{"path", "note.txt"}}));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ((*read)["data"], "aGVsbG8=");
  auto write = call("fs.write", args(work, "read_only", reading, {{"path", "new.txt"}, {"data", "eA=="}}));
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().message, shell_core::routine_grants::kNoConsent);
  auto below = call("fs.read", args(work / "inner", "read_only", reading, {{"path", "deep.txt"}}));
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error().message, shell_core::routine_grants::kNoConsent);
  auto command = call("shell.run", args(work, "read_only", reading, {{"command", "true"}}));
  ASSERT_FALSE(command);
  EXPECT_EQ(command.error().message, shell_core::routine_grants::kNoConsent);

  // The shared grant serves the folders inside its root, with the write it was given.
  auto inside = call("fs.write", args(work / "inner", "workspace_write", writing, {{"path", "made.txt"}, {"data", "eA=="}}));
  ASSERT_TRUE(inside) << inside.error().message;
  EXPECT_EQ(contents(work / "inner" / "made.txt"), "x");
  auto outside = call("fs.read", args(home.root(), "workspace_write", writing, {{"path", "work/note.txt"}}));
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message, shell_core::routine_grants::kOutsideRoot);
  EXPECT_FALSE(call("routine.check", args(home.root(), "workspace_write", writing)));

  // Revoked: the routine hears so, even though the shared grant covers the same folder.
  ASSERT_TRUE(ra::routine_revoke(*tools->routines, home.paths, (*single)->id, uuid(kOrg), uuid(kUser)));
  auto gone = call("fs.read", args(work, "read_only", reading, {{"path", "note.txt"}}));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "This routine's folder permission was revoked; review it on this computer");
  EXPECT_EQ(gone.error().code, "denied");
}

}  // namespace
