// Screenshots through the desktop portal where it does what the real one does not on demand
// (tests/support/screenshot_portal.py): an answer that comes after we stopped waiting has its
// request closed and its picture removed; KDE's "cancelled" is the person's refusal unless the
// Pictures folder, where KDE saves the picture first, is missing.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/src/screen_desktop.hpp"
#include "support/gio_test_helpers.hpp"
#include "support/portal_stand_in.hpp"
#include "support/scoped_env.hpp"

using namespace test_support;
namespace desktop = platform::screen::desktop;
namespace fs = std::filesystem;

namespace {

Mock portal(const std::string& parameters) {
  return Mock(kPortalName, portal_arguments("screenshot_portal.py", parameters));
}

// On a thread of its own, as the blocking pool runs it.
platform::Result<platform::screen::Image> shot() {
  std::optional<platform::Result<platform::screen::Image>> out;
  std::thread([&] { out = desktop::take(); }).join();
  return *out;
}

// A home of its own for a test.
class Home {
 public:
  Home() : dir_(made()), home_("HOME", dir_.c_str()), config_("XDG_CONFIG_HOME", (dir_ / ".config").c_str()) {}
  ~Home() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  Home(const Home&) = delete;
  Home& operator=(const Home&) = delete;
  const fs::path& dir() const { return dir_; }

 private:
  static fs::path made() {
    char templ[] = "/tmp/orvane-portal-home-XXXXXX";
    fs::path dir = ::mkdtemp(templ);
    fs::create_directories(dir / ".config");
    return dir;
  }
  fs::path dir_;
  Env home_, config_;
};

// The held answers, given now; the files they saved.
std::vector<std::string> answer_held() {
  std::vector<std::string> saved;
  GVariant* r = portal_mock_call("Answer");
  if (!r) return saved;
  GVariantIter* files = nullptr;
  g_variant_get(r, "(as)", &files);
  const char* file = nullptr;
  while (g_variant_iter_next(files, "&s", &file)) saved.emplace_back(file);
  g_variant_iter_free(files);
  g_variant_unref(r);
  return saved;
}

// How many Request answers this process still listens for: the match rules the bus keeps for
// its connection (the bus's own statistics).
std::size_t answers_listened_for() {
  GVariant* r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Debug.Stats",
                     "GetAllMatchRules", nullptr);
  if (!r) return static_cast<std::size_t>(-1);
  const std::string own = g_dbus_connection_get_unique_name(session_bus());
  std::size_t n = 0;
  GVariantIter* connections = nullptr;
  g_variant_get(r, "(a{sas})", &connections);
  const char* name = nullptr;
  GVariantIter* rules = nullptr;
  while (g_variant_iter_next(connections, "{&sas}", &name, &rules)) {
    const char* rule = nullptr;
    while (g_variant_iter_next(rules, "&s", &rule))
      n += own == name && std::string_view(rule).find("member='Response'") != std::string_view::npos;
    g_variant_iter_free(rules);
  }
  g_variant_iter_free(connections);
  g_variant_unref(r);
  return n;
}

// The desktop does not answer in time: the request is closed, which ends a question it may still
// show; where the portal had not made the request yet, its answer may still come, and the picture
// it saved goes, for as long again as we waited: GNOME Shell, busy with another client's
// screenshot, never answers. Either way nothing is listened for once no answer can come.
TEST(ScreenPortal, ARequestLeftUnansweredIsClosedAndALatePictureRemoved) {
  enum class Then { closed, answered, silent };  // the portal closes it; answers after all; never answers
  struct Case {
    const char* parameters;
    Then then;
    const char* bound_ms;  // the wait, and the wait for an answer after a Close that found no request
  };
  const Case cases[] = {
      {R"("hold": true)", Then::closed, "300"},
      // Answered at once after the wait, well within the second one.
      {R"("hold": true, "requests_late": true)", Then::answered, "2000"},
      {R"("hold": true, "requests_late": true)", Then::silent, "300"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(pump_until([] { return !has_owner(kPortalName); }, 10000)) << "the last stand-in is still there";
    Home home;
    fs::create_directories(home.dir() / "Pictures");
    auto stand_in = portal("{" + std::string(c.parameters) + R"(, "folder": ")" + (home.dir() / "Pictures").string() +
                           R"("})");
    ASSERT_TRUE(stand_in.ok()) << stand_in.error();
    std::optional<platform::Result<platform::screen::Image>> taken;
    {
      Env bound("ORVANE_TEST_PORTAL_ANSWER_MS", c.bound_ms);
      taken = shot();
    }
    ASSERT_FALSE(*taken) << c.parameters;
    EXPECT_EQ(taken->error(), "the desktop did not answer the screenshot request in time");
    if (c.then == Then::closed) {
      EXPECT_TRUE(pump_until([] { return portal_count("org.freedesktop.portal.Screenshot", "RequestsClosed") == 1; }))
          << "the question was left open";
      EXPECT_TRUE(answer_held().empty());
    } else if (c.then == Then::answered) {
      auto saved = answer_held();
      ASSERT_EQ(saved.size(), 1u);
      EXPECT_TRUE(pump_until([&] { return !fs::exists(saved[0]); })) << "the late picture was left in " << saved[0];
    }
    EXPECT_TRUE(pump_until([] { return answers_listened_for() == 0; }))
        << c.parameters << ": " << answers_listened_for() << " answers still listened for";
  }
}

TEST(ScreenPortal, KdesCancelIsThePersonsRefusalWhereThePicturesFolderIsThere) {
  ASSERT_TRUE(pump_until([] { return !has_owner(kPortalName); }, 10000)) << "the last stand-in is still there";
  auto stand_in = portal(R"({"cancel": true})");
  ASSERT_TRUE(stand_in.ok()) << stand_in.error();
  struct Case {
    const char* desktop;
    std::vector<const char*> folders;  // made in the home
    const char* user_dirs;             // the XDG_PICTURES_DIR line, or none
    const char* said;
  };
  const Case cases[] = {
      {"KDE", {"Pictures"}, nullptr, desktop::kPersonDeclined},
      {"KDE", {}, nullptr, desktop::kKdeNotSaved},
      {"KDE", {"Pictures"}, R"(XDG_PICTURES_DIR="$HOME/Bilder")", desktop::kKdeNotSaved},
      {"KDE", {"Bilder"}, R"(XDG_PICTURES_DIR="$HOME/Bilder")", desktop::kPersonDeclined},
      {"KDE", {"elsewhere/Pics"}, "XDG_PICTURES_DIR=\"{home}/elsewhere/Pics\"", desktop::kPersonDeclined},
      {"ubuntu:GNOME", {}, nullptr, desktop::kPersonDeclined},
  };
  for (const auto& c : cases) {
    Home home;
    for (const char* folder : c.folders) fs::create_directories(home.dir() / folder);
    if (c.user_dirs) {
      std::string line = c.user_dirs;
      if (auto at = line.find("{home}"); at != std::string::npos) line.replace(at, 6, home.dir().string());
      std::ofstream(home.dir() / ".config" / "user-dirs.dirs") << "# written by xdg-user-dirs-update\n" << line << "\n";
    }
    Env session("XDG_CURRENT_DESKTOP", c.desktop);
    auto taken = shot();
    ASSERT_FALSE(taken) << c.desktop;
    EXPECT_EQ(taken.error(), c.said) << c.desktop << " with " << (c.user_dirs ? c.user_dirs : "no user-dirs.dirs")
                                     << " and " << c.folders.size() << " folders";
  }
}

}  // namespace
