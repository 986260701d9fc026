#include "src/settings/settings.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "support/deadline.hpp"
#include "support/own_mounts.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
namespace settings = orvane_desktop::settings;
using settings::Settings;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

namespace {

constexpr std::string_view kDefaultFile = R"({
  "onboarding_language": null,
  "server_url": null,
  "appearance": {
    "look": "glass",
    "mode": "system"
  },
  "glimmet": {
    "enabled": true,
    "character": {
      "kind": "cast",
      "id": "tumblet"
    },
    "chatter": "normal",
    "activity": true,
    "roams": true,
    "size": 1.0,
    "position": null
  },
  "shortcuts": {
    "open_console": "CmdOrCtrl+Shift+O",
    "screenshot_chat": "CmdOrCtrl+Shift+A",
    "quick_ask": "Alt+Space",
    "dictate": "Alt+Shift+Space",
    "voice_call": null
  },
  "window": {
    "keep_running": true,
    "badge": true
  },
  "deployment": null,
  "onboarded": false,
  "connection_revision": "",
  "pinned_agents": [],
  "local_grants": [],
  "local_services": [],
  "coding_sessions": [],
  "coding_consents": []
})";

std::string slurp(const fs::path& p) { return *platform::files::read(p); }

std::size_t entries_of(const fs::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

Settings full_record() {
  namespace g = orvane_desktop::glimmet;
  Settings s;
  s.onboarding_language = "vi";
  s.server_url = platform::url::parse("https://console.example.com/team");
  s.appearance = {orvane_desktop::appearance::Look::Midnight, orvane_desktop::appearance::Mode::Dark};
  s.glimmet.character = g::Character::agent("a1", "helper", "Trợ lý \"A\"", 3);
  s.glimmet.chatter = g::Chatter::Chatty;
  s.glimmet.size = 1.35;
  s.glimmet.position = g::Position{12.5, -3};
  s.shortcuts.quick_ask = std::nullopt;
  s.shortcuts.voice_call = "Alt+V";
  s.window.badge = false;
  s.deployment = settings::Deployment::Local;
  s.onboarded = true;
  s.connection_revision = "5f0c4c1e-7f6b-4a8e-9a51-0c2a7d8b1e33";
  s.pinned_agents = {{"0d9c5a3e-6b1f-4c2d-8e7a-1f2b3c4d5e6f", "Writer"}};
  s.local_grants = {{"/home/u/work", orvane_desktop::local_work::Mode::WorkspaceWrite}};
  s.local_services = {{"svc", "Llama", orvane_desktop::local_services::Kind::Model,
                       "http://127.0.0.1:11434", "llama3"},
                      {"mcp1", "Tools", orvane_desktop::local_services::Kind::Mcp,
                       "http://127.0.0.1:9000", std::nullopt}};
  s.coding_sessions = {{{"scope-1", "/home/u/work", s.connection_revision,
                         orvane_desktop::agent_session::AgentId::Codex},
                        "session-9"}};
  s.coding_consents = {{"/home/u/work", s.connection_revision,
                        orvane_desktop::agent_session::AgentId::ClaudeCode,
                        "@agentclientprotocol/claude-agent-acp@0.99.1"}};
  s.pending_routine_prunes = {"/home/u/old"};
  s.pending_routine_revokes = {"9b2f4c1e-6d3a-4f5b-8c7d-0e1f2a3b4c5d"};
  return s;
}

}  // namespace

// ---- The record ----

TEST(SettingsRecord, DefaultRecordIsTheGoldenFile) {
  EXPECT_EQ(settings::write(Settings{}), kDefaultFile);
  auto back = settings::read(kDefaultFile);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, Settings{});
  auto empty = settings::read("{}");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, Settings{});
}

TEST(SettingsRecord, FullRecordRoundTrips) {
  Settings s = full_record();
  ASSERT_TRUE(s.server_url);
  std::string text = settings::write(s);
  EXPECT_THAT(text, HasSubstr("\"server_url\": \"https://console.example.com/team\""));
  EXPECT_THAT(text, HasSubstr("\"name\": \"Trợ lý \\\"A\\\"\""));  // UTF-8 unchanged, quotes escaped
  EXPECT_THAT(text, HasSubstr("\"pinned_agents\": [\n    {\n      \"id\""));
  auto back = settings::read(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, s);
  EXPECT_EQ(settings::write(*back), text);
}

struct ReadCase {
  const char* name;
  const char* text;
  const char* fault;  // nullptr: reads; else a part of the fault description
  std::function<void(const Settings&)> check = nullptr;
};

class SettingsReader : public testing::TestWithParam<ReadCase> {};

TEST_P(SettingsReader, Reads) {
  const ReadCase& c = GetParam();
  auto r = settings::read(c.text);
  if (c.fault) {
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error(), HasSubstr(c.fault)) << c.name;
    EXPECT_THAT(r.error(), HasSubstr(" at line ")) << c.name;
  } else {
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    if (c.check) c.check(*r);
  }
}

using settings::Action;

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsReader,
    testing::Values(
        ReadCase{"empty shortcuts", R"({"shortcuts": {}})", nullptr,
                 [](const Settings& s) { EXPECT_EQ(s.shortcuts, settings::Shortcuts{}); }},
        ReadCase{"null shortcut", R"({"shortcuts": {"quick_ask": null}})", nullptr,
                 [](const Settings& s) {
                   EXPECT_FALSE(s.shortcuts.quick_ask);
                   EXPECT_EQ(s.shortcuts.dictate, "Alt+Shift+Space");
                   EXPECT_THAT(settings::write(s), HasSubstr("\"quick_ask\": null"));
                 }},
        ReadCase{"positional shortcuts", R"({"shortcuts": ["A", null]})", nullptr,
                 [](const Settings& s) {
                   EXPECT_EQ(s.shortcuts.open_console, "A");
                   EXPECT_FALSE(s.shortcuts.screenshot_chat);
                   EXPECT_EQ(s.shortcuts.quick_ask, "Alt+Space");
                 }},
        ReadCase{"window badge only", R"({"window": {"badge": false}})", nullptr,
                 [](const Settings& s) {
                   EXPECT_TRUE(s.window.keep_running);
                   EXPECT_FALSE(s.window.badge);
                 }},
        ReadCase{"unknown keys at every level",
                 R"({"extra": [1, {"x": 2}], "extra": 3, "shortcuts": {"zoom": "F1"},
                     "window": {"tint": true}, "onboarded": true})",
                 nullptr,
                 [](const Settings& s) {
                   EXPECT_TRUE(s.onboarded);
                   EXPECT_THAT(settings::write(s), testing::Not(HasSubstr("extra")));
                 }},
        ReadCase{"null deployment and language",
                 R"({"deployment": null, "onboarding_language": null})", nullptr,
                 [](const Settings& s) {
                   EXPECT_FALSE(s.deployment);
                   EXPECT_FALSE(s.onboarding_language);
                 }},
        ReadCase{"deployment as a one-key object", R"({"deployment": {"server": null}})", nullptr,
                 [](const Settings& s) { EXPECT_EQ(s.deployment, settings::Deployment::Server); }},
        ReadCase{"any language text", R"({"onboarding_language": "xx-YY"})", nullptr,
                 [](const Settings& s) { EXPECT_EQ(s.onboarding_language, "xx-YY"); }},
        ReadCase{"remote http server", R"({"server_url": "http://remote.example.org:8080"})", nullptr,
                 [](const Settings& s) {
                   ASSERT_TRUE(s.server_url);
                   EXPECT_EQ(s.server_url->href(), "http://remote.example.org:8080/");
                 }},
        ReadCase{"a local workspace stored by the name localhost",
                 R"({"server_url": "http://localhost:3000/dashboard?x=1", "deployment": "local"})", nullptr,
                 [](const Settings& s) {
                   ASSERT_TRUE(s.server_url);
                   EXPECT_EQ(s.server_url->href(), "http://127.0.0.1:3000/dashboard?x=1");
                 }},
        ReadCase{"a server by the name localhost stays as given",
                 R"({"server_url": "http://localhost:3000/", "deployment": "server"})", nullptr,
                 [](const Settings& s) {
                   ASSERT_TRUE(s.server_url);
                   EXPECT_EQ(s.server_url->href(), "http://localhost:3000/");
                 }},
        ReadCase{"positional top level", R"([null, null, {"look": "paper"}, {}, {}, {}, "local"])",
                 nullptr,
                 [](const Settings& s) {
                   EXPECT_EQ(s.appearance.look, orvane_desktop::appearance::Look::Paper);
                   EXPECT_EQ(s.deployment, settings::Deployment::Local);
                   EXPECT_TRUE(s.pinned_agents.empty());
                 }},
        ReadCase{"ten pinned agents read unchanged",
                 R"({"pinned_agents": [["1","a"],["2","b"],["3","c"],["4","d"],["5","e"],
                     ["6","f"],["7","g"],["8","h"],["9","i"],{"id":"not a uuid","name":" x\n"}]})",
                 nullptr,
                 [](const Settings& s) {
                   ASSERT_EQ(s.pinned_agents.size(), 10u);
                   EXPECT_EQ(s.pinned_agents[9].name, " x\n");
                 }},
        ReadCase{"fifteen positional elements",
                 "[null,null,{},{},{},{},null,false,\"\",[],[],[],[],[],null]",
                 "invalid length 15, expected at most 14 elements"},
        ReadCase{"repeated top-level key", R"({"onboarded": true, "onboarded": true})",
                 "duplicate field `onboarded`"},
        ReadCase{"repeated key after a repeated unknown key",
                 R"({"x": 1, "x": 2, "onboarded": true, "onboarded": false})",
                 "duplicate field `onboarded`"},
        ReadCase{"repeated key in window", R"({"window": {"badge": true, "badge": false}})",
                 "duplicate field `badge`"},
        ReadCase{"repeated key in shortcuts", R"({"shortcuts": {"dictate": null, "dictate": null}})",
                 "duplicate field `dictate`"},
        ReadCase{"trailing characters", "{} x", "trailing characters"},
        ReadCase{"two values", "{}{}", "trailing characters"},
        ReadCase{"empty text", "", "EOF while parsing a value"},
        ReadCase{"top-level string", R"("settings")", "expected a map or a sequence"},
        ReadCase{"capitalised deployment", R"({"deployment": "Local"})", "unknown variant `Local`"},
        ReadCase{"null onboarded", R"({"onboarded": null})", "invalid type: null, expected a boolean"},
        ReadCase{"number onboarded", R"({"onboarded": 1})", "invalid type: integer `1`, expected a boolean"},
        ReadCase{"string pinned list", R"({"pinned_agents": "none"})", "expected a sequence"},
        ReadCase{"null appearance", R"({"appearance": null})", "invalid type: null"},
        ReadCase{"null glimmet", R"({"glimmet": null})", "invalid type: null"},
        ReadCase{"bare host server", R"({"server_url": "example.com"})", "expected an absolute URL"},
        ReadCase{"number revision", R"({"connection_revision": 7})", "expected a string"},
        ReadCase{"window value not a boolean", R"({"window": {"keep_running": "yes"}})",
                 "expected a boolean"},
        ReadCase{"number shortcut", R"({"shortcuts": {"voice_call": 5}})", "expected a string or null"},
        ReadCase{"bad element deep inside",
                 R"({"coding_sessions": [{"key": {"scope": "s", "root": "/w", "connection": ""}, "session_id": "x"}]})",
                 "missing field `agent`"},
        ReadCase{"bad mode deep inside", R"({"local_grants": [{"path": "/w", "mode": "write"}]})",
                 "unknown variant `write`, expected one of `read_only`, `workspace_write`, `full_access`"}),
    [](const testing::TestParamInfo<ReadCase>& info) {
      std::string n = info.param.name;
      for (char& ch : n) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return n;
    });

// A hand-edited server address that the parser refuses is quoted without the password in it.
TEST(SettingsRecord, AnInvalidServerAddressIsQuotedWithoutItsUserInfo) {
  for (const char* address : {"https://admin:se/cret@host/", "https://admin:se?cret@host/", "https://admin:se#cret@host/",
                              "https://admin:se\\\\cret@host/"}) {
    SCOPED_TRACE(address);
    auto r = settings::read(std::string(R"({"server_url": ")") + address + "\"}");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), HasSubstr("expected an absolute URL"));
    EXPECT_THAT(r.error(), HasSubstr("host/"));
    EXPECT_THAT(r.error(), Not(HasSubstr("cret")));
    EXPECT_THAT(r.error(), Not(HasSubstr("admin")));
  }
}

TEST(SettingsRecord, FaultNamesLineAndColumn) {
  auto r = settings::read("{\n  \"window\": {},\n  \"onboarded\": null\n}");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("invalid type: null, expected a boolean at line 3 column "));
}

TEST(SettingsRecord, ClearLocalAuthorityKeepsEverythingElse) {
  Settings s = full_record();
  Settings expected = s;
  settings::clear_local_authority(s);
  EXPECT_TRUE(s.local_grants.empty());
  EXPECT_TRUE(s.local_services.empty());
  EXPECT_TRUE(s.coding_sessions.empty());
  EXPECT_TRUE(s.coding_consents.empty());
  expected.local_grants.clear();
  expected.local_services.clear();
  expected.coding_sessions.clear();
  expected.coding_consents.clear();
  EXPECT_EQ(s, expected);  // pinned agents, server, revision, shortcuts, appearance, companion kept
  EXPECT_EQ(s.pinned_agents.size(), 1u);
}

// ---- The store ----

class SettingsStore : public testing::Test {
 protected:
  TempHome home;
  const framework::Paths& app = home.paths;
};

TEST_F(SettingsStore, NoFileGivesDefaultsAndCreatesNothing) {
  auto loaded = settings::load_or_quarantine(app);
  EXPECT_EQ(loaded.settings, Settings{});
  EXPECT_FALSE(loaded.notice);
  EXPECT_FALSE(fs::exists(home.config()));
  EXPECT_EQ(*settings::path(app), home.settings_file());
}

TEST_F(SettingsStore, FirstUpdateCreatesFolderAndFile) {
  auto r = settings::update(app, [](Settings& s) {
    s.onboarded = true;
    return 42;
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->value, 42);
  EXPECT_TRUE(r->settings.onboarded);
  Settings expected;
  expected.onboarded = true;
  EXPECT_EQ(slurp(home.settings_file()), settings::write(expected));
  EXPECT_EQ(*settings::load(app), expected);
}

TEST_F(SettingsStore, UpdateThatChangesNothingStillRewrites) {
  put(home.settings_file(), R"({"extra": 1, "onboarded": true})");
  auto r = settings::update(app, [](Settings&) {});
  ASSERT_TRUE(r) << r.error();
  Settings expected;
  expected.onboarded = true;
  EXPECT_EQ(slurp(home.settings_file()), settings::write(expected));
}

TEST_F(SettingsStore, SaveThenLoad) {
  Settings s;
  s.connection_revision = "rev";
  ASSERT_TRUE(settings::save(app, s));
  EXPECT_EQ(settings::current(app), s);
}

TEST_F(SettingsStore, BrokenFileIsSetAsideWithItsNotice) {
  put(home.settings_file(), "");
  fs::path aside = home.config() / "server.json.invalid";
  put(aside, "an older broken file");
  std::string file = home.settings_file().string();
  testing::internal::CaptureStderr();
  auto loaded = settings::load_or_quarantine(app);
  std::string err = testing::internal::GetCapturedStderr();
  std::string message =
      file + " is not a saved shell configuration: EOF while parsing a value at line 1 column 1";
  EXPECT_EQ(err, message + "\n");
  ASSERT_TRUE(loaded.notice);
  EXPECT_EQ(*loaded.notice, message + ". It was set aside as " + aside.string() + ".");
  EXPECT_EQ(loaded.settings, Settings{});
  EXPECT_FALSE(fs::exists(home.settings_file()));
  EXPECT_EQ(slurp(aside), "");  // the newer broken file took the older one's place
  // Until the next write every read gives the defaults, with no further notice.
  EXPECT_FALSE(settings::load_or_quarantine(app).notice);
}

TEST_F(SettingsStore, StrictLoadReportsAndLeavesTheFile) {
  put(home.settings_file(), R"({"onboarded": "yes"})");
  auto r = settings::load(app);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), home.settings_file().string() +
                           " is not a saved shell configuration: invalid type: string \"yes\", "
                           "expected a boolean at line 1 column 20");
  EXPECT_TRUE(fs::exists(home.settings_file()));
  testing::internal::CaptureStderr();
  EXPECT_EQ(settings::current(app), Settings{});
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fs::exists(home.settings_file()));
  EXPECT_TRUE(fs::exists(home.config() / "server.json.invalid"));
}

// Only a file read whole that is no saved configuration goes aside. One that could not be read
// stays where it is, the defaults are used, nothing is saved over it and every save says why; a
// FIFO or a device answers at once, directly or through a link, and is never waited on while the
// settings lock is held. A link to a regular file is read through.
TEST_F(SettingsStore, WhatLiesAtTheSettingsPath) {
  enum class Outcome { set_aside, left };
  struct Case {
    const char* name;
    std::function<bool(const fs::path&)> make;  // false: this kind cannot be made here
    Outcome outcome;
    const char* error;
  };
  auto fifo_at = [](const fs::path& p) {
    fs::create_directories(p.parent_path());
    return ::mkfifo(p.c_str(), 0600) == 0;
  };
  const Case cases[] = {
      {"not UTF-8", [](const fs::path& p) { put(p, "{\"onboarding_language\": \"\xff\"}"); return true; },
       Outcome::set_aside, ": stream did not contain valid UTF-8"},
      {"a folder in its place", [](const fs::path& p) { return fs::create_directories(p); }, Outcome::left,
       ": Is a directory (os error 21)"},
      {"a FIFO in its place", fifo_at, Outcome::left, ": Not a regular file"},
      {"a link to a FIFO",
       [&](const fs::path& p) {
         if (!fifo_at(p.parent_path() / "pipe")) return false;
         fs::create_symlink("pipe", p);
         return true;
       },
       Outcome::left, ": Not a regular file"},
      {"a link to a device",
       [](const fs::path& p) {
         fs::create_directories(p.parent_path());
         fs::create_symlink("/dev/zero", p);
         return true;
       },
       Outcome::left, ": Not a regular file"},
      {"a link to itself",
       [](const fs::path& p) {
         fs::create_directories(p.parent_path());
         fs::create_symlink(p.filename(), p);
         return true;
       },
       Outcome::left, ": Too many levels of symbolic links (os error 40)"},
      // Root reads what it may not; the row runs for other users.
      {"no permission to read it",
       [](const fs::path& p) {
         put(p, R"({"onboarded": true})");
         return ::geteuid() != 0 && ::chmod(p.c_str(), 0200) == 0;
       },
       Outcome::left, ": Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home.config());
    (void)settings::current(app);  // a file that reads (here: none) ends the last one's telling
    if (!c.make(home.settings_file())) {
      ASSERT_STREQ(c.name, "no permission to read it") << "could not be made";
      continue;
    }
    const auto kind = fs::symlink_status(home.settings_file()).type();
    const std::string file = home.settings_file().string();
    testing::internal::CaptureStderr();
    auto answered = test_support::answer_within(
        std::chrono::seconds(30), [&] { return settings::load_or_quarantine(app); },
        [&] {
          test_support::release_fifo(home.config() / "pipe");
          test_support::release_fifo(home.settings_file());
        });
    auto again = settings::load_or_quarantine(app);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(answered) << "kept the settings waiting";
    const auto& loaded = *answered;
    EXPECT_EQ(loaded.settings, Settings{});
    ASSERT_TRUE(loaded.notice);
    const std::string message = "Cannot read " + file + c.error;
    EXPECT_EQ(err, message + "\n") << "told once";
    if (c.outcome == Outcome::set_aside) {
      EXPECT_EQ(*loaded.notice, message + ". It was set aside as " + file + ".invalid.");
      EXPECT_FALSE(fs::exists(fs::symlink_status(home.settings_file())));
      EXPECT_FALSE(loaded.unwritable);
      continue;
    }
    EXPECT_EQ(*loaded.notice, message + ". It was left where it is, and the default settings are in use for now "
                                        "without being saved over it.");
    EXPECT_EQ(again.notice, loaded.notice);
    const std::string refused = "Cannot write " + file + ": the file there could not be read (" +
                                std::string(c.error + 2) + "), so it is left as it is.";
    EXPECT_EQ(loaded.unwritable, refused);
    auto updated = settings::update(app, [](Settings& s) { s.onboarded = true; });
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error(), refused);
    auto saved = settings::save(app, Settings{});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), refused);
    EXPECT_EQ(fs::symlink_status(home.settings_file()).type(), kind) << "not written over";
    EXPECT_FALSE(fs::exists(home.config() / "server.json.invalid"));
  }
}

// Too many open files is a passing fault: the file stays. In a child, whose descriptor limit is
// lowered to what it has open.
TEST_F(SettingsStore, TooManyOpenFilesLeavesTheFile) {
  put(home.settings_file(), R"({"onboarded": true})");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int next = ::dup(0);
    if (next < 0) ::_exit(2);
    ::close(next);
    const rlimit limit{static_cast<rlim_t>(next), static_cast<rlim_t>(next)};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(3);
    const auto loaded = settings::load_or_quarantine(app);
    const bool said = loaded.notice && loaded.notice->find("Too many open files") != std::string::npos &&
                      loaded.notice->find("left where it is") != std::string::npos;
    ::_exit(said && loaded.unwritable ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(slurp(home.settings_file()), R"({"onboarded": true})");
  EXPECT_TRUE(settings::current(app).onboarded);
}

// A configuration kept by a dotfile manager: "server.json" is a link into another folder. It is
// read through, and a save keeps the link and replaces the file it leads to, in its own folder.
TEST_F(SettingsStore, ALinkedFileIsReadAndStaysALink) {
  const fs::path dotfiles = home.root() / "dotfiles" / "mirevo";
  Settings kept;
  kept.local_grants = {{"/home/u/work", orvane_desktop::local_work::Mode::ReadOnly}};
  put(dotfiles / "server.json", settings::write(kept));
  fs::create_directories(home.config());
  fs::create_symlink(fs::relative(dotfiles / "server.json", home.config()), home.settings_file());

  auto loaded = settings::load_or_quarantine(app);
  EXPECT_FALSE(loaded.notice);
  EXPECT_EQ(loaded.settings.local_grants, kept.local_grants);
  auto updated = settings::update(app, [](Settings& s) { s.onboarded = true; });
  ASSERT_TRUE(updated) << updated.error();
  ASSERT_TRUE(fs::is_symlink(fs::symlink_status(home.settings_file())));
  kept.onboarded = true;
  EXPECT_EQ(slurp(dotfiles / "server.json"), settings::write(kept));
  EXPECT_EQ(entries_of(dotfiles), 1u) << "no temporary file left";
  EXPECT_EQ(entries_of(home.config()), 1u);
}

TEST_F(SettingsStore, SetAsideThatFailsLeavesTheFile) {
  put(home.settings_file(), "[");
  put(home.config() / "server.json.invalid" / "occupied", "x");  // a non-empty folder is in the way
  testing::internal::CaptureStderr();
  auto loaded = settings::load_or_quarantine(app);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(loaded.notice);
  EXPECT_THAT(*loaded.notice, HasSubstr(" is not a saved shell configuration: "));
  EXPECT_THAT(*loaded.notice, testing::EndsWith(". It could not be set aside: Is a directory (os error 21)"));
  EXPECT_EQ(slurp(home.settings_file()), "[");
}

TEST_F(SettingsStore, UpdateOnBrokenFileStartsFromDefaults) {
  put(home.settings_file(), R"({"onboarded": true, "pinned_agents": 3})");
  testing::internal::CaptureStderr();
  auto r = settings::update(app, [](Settings& s) { s.connection_revision = "new"; });
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error();
  EXPECT_THAT(err, HasSubstr("is not a saved shell configuration"));
  Settings expected;
  expected.connection_revision = "new";
  EXPECT_EQ(slurp(home.settings_file()), settings::write(expected));
  EXPECT_EQ(slurp(home.config() / "server.json.invalid"), R"({"onboarded": true, "pinned_agents": 3})");
}

TEST_F(SettingsStore, NoConfigurationFolder) {
  ::unsetenv("HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  testing::internal::CaptureStderr();
  auto loaded = settings::load_or_quarantine(app);
  std::string err = testing::internal::GetCapturedStderr();
  const std::string message =
      "No configuration directory for this account: HOME is not set and XDG_CONFIG_HOME names no "
      "absolute folder.";
  EXPECT_EQ(err, message + "\n");
  ASSERT_TRUE(loaded.notice);
  EXPECT_THAT(*loaded.notice, StartsWith(message));
  EXPECT_EQ(loaded.notice->find('\n'), std::string::npos);
  EXPECT_EQ(loaded.settings, Settings{});
  auto r = settings::update(app, [](Settings& s) { s.onboarded = true; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), message);
  EXPECT_EQ(settings::load(app).error(), message);
  EXPECT_EQ(settings::save(app, Settings{}).error(), message);
}

TEST_F(SettingsStore, FolderThatCannotBeCreated) {
  put(home.root() / "config", "a file where the folder should be");
  auto r = settings::update(app, [](Settings&) {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Cannot create " + home.config().string() + ": Not a directory (os error 20)");
}

TEST_F(SettingsStore, TwoThreadsUpdatingLoseNoChange) {
  constexpr int kEach = 60;
  auto worker = [&](std::string tag) {
    for (int i = 0; i < kEach; ++i) {
      auto r = settings::update(app, [&](Settings& s) {
        s.pinned_agents.push_back({tag, std::to_string(i)});
      });
      ASSERT_TRUE(r) << r.error();
    }
  };
  std::thread a(worker, "a");
  std::thread b(worker, "b");
  a.join();
  b.join();
  Settings s = *settings::load(app);
  ASSERT_EQ(s.pinned_agents.size(), 2u * kEach);
  int next_a = 0, next_b = 0;
  for (const auto& p : s.pinned_agents) {
    int& next = p.id == "a" ? next_a : next_b;
    EXPECT_EQ(p.name, std::to_string(next++));  // each thread's changes in its own order
  }
}

TEST_F(SettingsStore, LockLeftPoisonedIsTakenOver) {
  EXPECT_THROW(settings::update(app, [](Settings&) -> int { throw std::runtime_error("boom"); }),
               std::runtime_error);
  EXPECT_TRUE(settings::SETTINGS_IO.poisoned());
  auto r = settings::update(app, [](Settings& s) { s.onboarded = true; });
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(settings::current(app).onboarded);
  settings::SETTINGS_IO.clear_poison();
}

// Start-up's choice that the folder cannot take (read-only, then full: a tmpfs of the test's
// own) stays in use: every read answers it, a change that cannot be saved changes nothing, and
// the first change that can be saved writes it with the change.
TEST_F(SettingsStore, SettingsThatCannotBeSavedAtStartStayInUseUntilTheyCanBe) {
  RUN_IN_OWN_MOUNTS();
  test_support::SmallDisk disk(home.config(), 64 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  Settings before;
  before.server_url = platform::url::parse("https://before.example/");
  ASSERT_TRUE(settings::save(app, before));
  const std::string file = slurp(home.settings_file());
  Settings chosen = before;
  chosen.server_url = platform::url::parse("https://chosen.example/");
  for (bool read_only : {true, false}) {
    SCOPED_TRACE(read_only ? "read-only" : "full");
    ASSERT_TRUE(read_only ? disk.read_only(true) : disk.fill());
    auto kept = settings::save_or_keep(app, chosen);
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error(), "Cannot write " + home.settings_file().string() + ": " +
                                (read_only ? "Read-only file system (os error 30)" : "No space left on device (os error 28)"));
    EXPECT_EQ(settings::current(app), chosen);
    EXPECT_EQ(settings::load(app).value_or(Settings{}), chosen);
    auto refused = settings::update(app, [](Settings& s) { s.onboarded = true; });
    EXPECT_FALSE(refused);
    EXPECT_EQ(settings::current(app), chosen) << "a change that was not saved is not in use either";
    EXPECT_EQ(slurp(home.settings_file()), file);
    ASSERT_TRUE(read_only ? disk.read_only(false) : (disk.free(), true));
  }
  auto saved = settings::update(app, [](Settings& s) { s.onboarded = true; });
  ASSERT_TRUE(saved) << saved.error();
  Settings expected = chosen;
  expected.onboarded = true;
  EXPECT_EQ(settings::read(slurp(home.settings_file())).value_or(Settings{}), expected);
  // Saved: the file is what is read again.
  ASSERT_TRUE(platform::files::atomic_write(home.settings_file(), settings::write(before)));
  EXPECT_EQ(settings::current(app), before);
}

// A small tmpfs of our own under the configuration folder, so that read-only is real (needs root).
TEST_F(SettingsStore, FailedSaveLeavesTheOldFileWhole) {
  fs::create_directories(home.config());
  bool mounted = ::geteuid() == 0 &&
                 ::system(("mount -t tmpfs -o size=64k tmpfs " + home.config().string() +
                           " 2>/dev/null").c_str()) == 0;
  if (!mounted) GTEST_SKIP() << "cannot mount a small tmpfs here";
  Settings old;
  old.connection_revision = "old";
  ASSERT_TRUE(settings::save(app, old));
  const std::string before = slurp(home.settings_file());
  ASSERT_EQ(::system(("mount -o remount,ro " + home.config().string()).c_str()), 0);
  auto r = settings::update(app, [](Settings& s) { s.connection_revision = "new"; });
  auto direct = settings::save(app, Settings{});
  [[maybe_unused]] int rw = ::system(("mount -o remount,rw " + home.config().string()).c_str());
  const std::string after = slurp(home.settings_file());
  std::size_t entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(home.config())) ++entries;
  [[maybe_unused]] int um = ::system(("umount " + home.config().string()).c_str());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Cannot write " + home.settings_file().string() +
                           ": Read-only file system (os error 30)");
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error(), r.error());
  EXPECT_EQ(after, before);
  EXPECT_EQ(entries, 1u);  // no temporary file left behind
}
