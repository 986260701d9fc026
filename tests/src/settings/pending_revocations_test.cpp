// What taking routine access back still owes the routine store, kept beside it: its file, and how
// an older settings file that held the records hands them over without losing one.

#include "src/settings/pending_revocations.hpp"

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "src/settings/settings.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace pr = orvane_desktop::pending_revocations;
namespace settings = orvane_desktop::settings;
using pr::Pending;
using testing::HasSubstr;
using testing::Not;

std::string slurp(const fs::path& p) { return *platform::files::read(p); }

void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// A settings file as the last version wrote it, owing the routine store a prune and a revoke.
constexpr std::string_view kOlderFile = R"({
  "server_url": "https://srv.example/",
  "local_grants": [{"path": "/home/u/kept", "mode": "read_only"}],
  "pending_routine_prunes": ["/home/u/old"],
  "pending_routine_revokes": ["9b2f4c1e-6d3a-4f5b-8c7d-0e1f2a3b4c5d"]
})";
const Pending kOwed{{"/home/u/old"}, {"9b2f4c1e-6d3a-4f5b-8c7d-0e1f2a3b4c5d"}};

struct PendingRevocations : testing::Test {
  TempHome home;
  fs::path file = home.config() / "routine-revocations.json";
};

TEST_F(PendingRevocations, FileForm) {
  EXPECT_EQ(pr::write(kOwed), R"({"prunes":["/home/u/old"],"revokes":["9b2f4c1e-6d3a-4f5b-8c7d-0e1f2a3b4c5d"]})");
  EXPECT_EQ(*pr::parse(pr::write(kOwed)), kOwed);
  EXPECT_EQ(*pr::parse(R"({"later": 1})"), Pending{});
  for (const char* broken : {"", "[]", R"({"prunes": "/a"})", R"({"prunes": [1]})", R"({"revokes": [], "revokes": []})"}) {
    SCOPED_TRACE(broken);
    EXPECT_FALSE(pr::parse(broken));
  }
  EXPECT_EQ(*pr::path(home.paths), file);
}

TEST_F(PendingRevocations, AddTakeOffAndReset) {
  EXPECT_EQ(*pr::read(file), Pending{});
  EXPECT_FALSE(fs::exists(file)) << "nothing is written for nothing";
  ASSERT_TRUE(pr::add(file, {{"/a"}, {}}));
  ASSERT_TRUE(pr::add(file, {{"/a", "/b"}, {"id-1"}}));
  EXPECT_EQ(*pr::read(file), (Pending{{"/a", "/b"}, {"id-1"}}));
  ASSERT_TRUE(pr::take_off(file, {{"/a"}, {"id-1"}}));
  EXPECT_EQ(*pr::read(file), (Pending{{"/b"}, {}}));
  ASSERT_TRUE(pr::reset(file));
  EXPECT_EQ(*pr::read(file), Pending{});
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// A record that cannot be read is never "nothing owed", nor written over by an addition; only
// emptying the store it prunes (reset) repairs it.
TEST_F(PendingRevocations, AnUnreadableRecordIsNeverNothing) {
  put(file, R"({"prunes": ["/a")");
  auto read = pr::read(file);
  ASSERT_FALSE(read);
  EXPECT_THAT(read.error(), HasSubstr("Cannot read " + file.string() + ": "));
  EXPECT_FALSE(pr::add(file, {{"/b"}, {}}));
  EXPECT_FALSE(pr::take_off(file, {{"/a"}, {}}));
  EXPECT_EQ(slurp(file), R"({"prunes": ["/a")");
  ASSERT_TRUE(pr::reset(file));
  EXPECT_EQ(*pr::read(file), Pending{});
}

// The settings store hands an older file's records over when it reads the file, and writes the
// file back without them, so that they are not handed over again once applied.
TEST_F(PendingRevocations, AnOlderSettingsFileHandsThemOverWhenRead) {
  put(home.settings_file(), kOlderFile);
  const auto loaded = settings::load_or_quarantine(home.paths);
  EXPECT_FALSE(loaded.notice);
  EXPECT_EQ(loaded.settings.local_grants.size(), 1u);
  EXPECT_TRUE(loaded.settings.pending_routine_prunes.empty());
  EXPECT_EQ(*pr::read(file), kOwed);
  EXPECT_THAT(slurp(home.settings_file()), Not(HasSubstr("pending_routine")));
  EXPECT_THAT(slurp(home.settings_file()), HasSubstr("/home/u/kept"));

  // Applied and taken off: a later read of the settings brings none back.
  ASSERT_TRUE(pr::take_off(file, kOwed));
  (void)settings::current(home.paths);
  EXPECT_EQ(*pr::read(file), Pending{});
}

// The routine store's first read here, before the settings were read since the upgrade, has the
// settings file read for them; one that cannot be read then fails this read too.
TEST_F(PendingRevocations, TheFirstReadAsksAnOlderSettingsFile) {
  put(home.settings_file(), kOlderFile);
  EXPECT_EQ(*pr::read(file), kOwed);
  EXPECT_THAT(slurp(home.settings_file()), Not(HasSubstr("pending_routine")));

  fs::remove(file);
  fs::remove(home.settings_file());
  fs::create_directories(home.settings_file());  // a settings file that cannot be read
  auto refused = pr::read(file);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Cannot read " + home.settings_file().string() + ": Is a directory (os error 21)");
  EXPECT_FALSE(pr::add(file, {{"/a"}, {}})) << "the older file may owe more";

  // Once the record exists, the settings no longer matter to it.
  fs::remove(home.settings_file());
  put(home.settings_file(), "{}");
  EXPECT_EQ(*pr::read(file), Pending{});
  ASSERT_TRUE(fs::exists(file));
  fs::remove(home.settings_file());
  fs::create_directories(home.settings_file());
  EXPECT_EQ(*pr::read(file), Pending{});
}

// A broken older file goes aside, but not with what it owes.
TEST_F(PendingRevocations, ABrokenOlderFileHandsThemOverBeforeGoingAside) {
  std::string broken(kOlderFile);
  broken.replace(broken.find("\"server_url\": \"https://srv.example/\""), 36, "\"onboarded\": \"yes\"");
  put(home.settings_file(), broken);
  testing::internal::CaptureStderr();
  const auto loaded = settings::load_or_quarantine(home.paths);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(loaded.notice);
  EXPECT_THAT(*loaded.notice, HasSubstr("It was set aside"));
  EXPECT_EQ(*pr::read(file), kOwed);
}

// While they cannot be handed over, the settings keep them: no write drops them.
TEST_F(PendingRevocations, WhatCannotBeHandedOverStaysInTheSettings) {
  put(home.settings_file(), kOlderFile);
  fs::create_directories(file / "in-the-way");
  testing::internal::CaptureStderr();
  auto updated = settings::update(home.paths, [](settings::Settings& s) { s.onboarded = true; });
  auto again = settings::load(home.paths);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_THAT(err, HasSubstr("Pending routine revocations stay in the settings for now"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->pending_routine_prunes, kOwed.prunes);
  EXPECT_EQ(again->pending_routine_revokes, kOwed.revokes);
  EXPECT_TRUE(again->onboarded);

  fs::remove_all(file);
  EXPECT_EQ(*pr::read(file), kOwed);
  EXPECT_THAT(slurp(home.settings_file()), Not(HasSubstr("pending_routine")));
}

}  // namespace
