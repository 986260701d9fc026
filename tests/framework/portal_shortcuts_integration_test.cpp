// Global shortcuts in a Wayland session whose desktop portal offers GlobalShortcuts (KDE Plasma):
// they are bound through the portal as one set, heard everywhere, pressed and released; the main
// loop goes on while the desktop asks the person; a shortcut taken back is bound no more; the
// person's refusal, or a key they left unassigned, is said. The portal is a stand-in
// (tests/support/global_shortcuts_portal.py): the real one needs a whole Plasma session. A fresh
// start makes one round for the set, also where the set's request starts the portal; a portal
// that goes and comes back gets the set again; a desktop that answers after the wait has its
// request and the session it made closed.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "framework/shortcuts.hpp"
#include "support/gio_test_helpers.hpp"
#include "support/portal_stand_in.hpp"
#include "support/scoped_env.hpp"
#include "support/shortcut_answers.hpp"

using namespace test_support;

namespace {

const char* kShortcuts = "org.freedesktop.portal.GlobalShortcuts";

GVariant* property(const char* name) { return portal_property(kShortcuts, name); }

std::vector<std::string> bound() {
  std::vector<std::string> out;
  GVariant* v = property("Bound");
  if (!v) return out;
  for (gsize i = 0; i < g_variant_n_children(v); ++i) {
    GVariant* s = g_variant_get_child_value(v, i);
    out.emplace_back(g_variant_get_string(s, nullptr));
    g_variant_unref(s);
  }
  g_variant_unref(v);
  return out;
}

unsigned count(const char* name) { return portal_count(kShortcuts, name); }
unsigned binds() { return count("Binds"); }

void mock_call(const char* method, GVariant* args = nullptr) {
  if (GVariant* r = portal_mock_call(method, args)) g_variant_unref(r);
}

void press(const char* method, const std::string& id) { mock_call(method, g_variant_new("(s)", id.c_str())); }

Mock portal(const std::string& parameters = "{}") {
  return Mock(kPortalName, portal_arguments("global_shortcuts_portal.py", parameters));
}

bool answered(const ShortcutOutcome& o) { return o->has_value(); }
std::string why(const ShortcutOutcome& o) {
  if (!o->has_value()) return "no answer";
  return **o ? "ok" : (*o)->error();
}

class PortalShortcuts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::setenv("XDG_SESSION_TYPE", "wayland", 1); }
  void TearDown() override { ASSERT_TRUE(pump_until([] { return !has_owner(kPortalName); }, 10000)); }
};

// One process learns once whether the portal is there: every test starts its stand-in first.

TEST_F(PortalShortcuts, BoundAsOneSetHeardEverywhereAndTakenBack) {
  std::vector<framework::KeyState> heard;
  auto desktop = portal(R"({"hold": true})");
  ASSERT_TRUE(desktop.ok()) << desktop.error();
  (void)framework::shortcut_reach();  // asks the portal; never waits for it
  ASSERT_TRUE(pump_until([] { return framework::shortcut_reach() == framework::ShortcutReach::desktop; }));

  // Start-up registers every shortcut in one turn: one request, and the loop runs while the
  // desktop asks the person.
  const std::vector<std::string> all{"CmdOrCtrl+Shift+O", "Alt+Space", "Alt+Shift+Space", "Ctrl+Shift+S"};
  std::vector<ShortcutOutcome> outcomes;
  for (const auto& a : all)
    outcomes.push_back(registering(a, [&, a](framework::KeyState k) {
      if (a == "Alt+Space") heard.push_back(k);
    }));
  for (const auto& o : outcomes) EXPECT_FALSE(answered(o)) << "nothing waits for the desktop";
  EXPECT_TRUE(framework::global_shortcut_registered("Alt+Space")) << "counted until refused";
  ASSERT_TRUE(pump_until([] { return binds() == 1; }));
  bool ticked = false;
  g_timeout_add(50, [](gpointer t) { *static_cast<bool*>(t) = true; return G_SOURCE_REMOVE; }, &ticked);
  ASSERT_TRUE(pump_until([&] { return ticked; })) << "the main loop runs while the desktop asks";
  for (const auto& o : outcomes) EXPECT_FALSE(answered(o));

  // A change made while the request is out goes in the next one.
  auto later = registering("Alt+Q", [](framework::KeyState) {});
  mock_call("Answer");
  ASSERT_TRUE(pump_until([&] { return answered(outcomes.back()); }));
  for (const auto& o : outcomes) EXPECT_EQ(why(o), "ok");
  ASSERT_TRUE(pump_until([] { return binds() == 2; }));
  mock_call("Answer");
  ASSERT_TRUE(pump_until([&] { return answered(later); }));
  EXPECT_TRUE(**later);
  EXPECT_EQ(binds(), 2u);
  EXPECT_EQ(bound(), (std::vector<std::string>{"Alt+Q=ALT+q", "Alt+Shift+Space=ALT+SHIFT+space", "Alt+Space=ALT+space",
                                               "CmdOrCtrl+Shift+O=CTRL+SHIFT+o", "Ctrl+Shift+S=CTRL+SHIFT+s"}));

  auto twice = registered("Alt+Space", [](framework::KeyState) {});
  ASSERT_FALSE(twice);
  EXPECT_TRUE(framework::shortcut_taken(twice.error()));

  press("Press", "Alt+Space");
  press("Release", "Alt+Space");
  ASSERT_TRUE(pump_until([&] { return heard.size() == 2; }));
  EXPECT_EQ(heard, (std::vector<framework::KeyState>{framework::KeyState::pressed, framework::KeyState::released}));

  // Taken back at once; the desktop is told without the key.
  ASSERT_TRUE(framework::unregister_global_shortcut("Alt+Space"));
  EXPECT_FALSE(framework::global_shortcut_registered("Alt+Space"));
  press("Press", "Alt+Space");
  ASSERT_TRUE(pump_until([] { return binds() == 3; }));
  mock_call("Answer");
  EXPECT_EQ(bound().size(), 4u);
  EXPECT_EQ(heard.size(), 2u) << "a shortcut taken back is heard no more";
  EXPECT_FALSE(framework::unregister_global_shortcut("Alt+Space"));
  for (const auto& a : std::vector<std::string>{"CmdOrCtrl+Shift+O", "Alt+Shift+Space", "Ctrl+Shift+S", "Alt+Q"})
    ASSERT_TRUE(framework::unregister_global_shortcut(a));
  ASSERT_TRUE(pump_until([] { return binds() == 4; }));
  mock_call("Answer");
}

TEST_F(PortalShortcuts, TheDesktopsRefusalAndAKeyLeftUnassignedAreSaid) {
  {
    auto refusing = portal(R"({"refuse": true})");
    ASSERT_TRUE(refusing.ok()) << refusing.error();
    auto refused = registered("Alt+Q", [](framework::KeyState) {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "The person did not confirm the shortcuts the desktop asked about.");
    EXPECT_FALSE(framework::shortcut_taken(refused.error()));
    EXPECT_FALSE(framework::global_shortcut_registered("Alt+Q"));
  }
  ASSERT_TRUE(pump_until([] { return !has_owner(kPortalName); }, 10000));

  auto dropping = portal(R"({"drop": ["Alt+W"]})");
  ASSERT_TRUE(dropping.ok()) << dropping.error();
  auto kept = registering("Alt+E", [](framework::KeyState) {});
  auto left = registering("Alt+W", [](framework::KeyState) {});
  ASSERT_TRUE(pump_until([&] { return answered(kept) && answered(left); }));
  EXPECT_TRUE(**kept);
  ASSERT_FALSE(**left);
  EXPECT_EQ(left->value().error(),
            "The desktop left this key combination without a key (one of its own shortcuts may hold it). Pick another "
            "combination, or give it a key in the desktop's shortcut settings.");
  EXPECT_TRUE(framework::global_shortcut_registered("Alt+E"));
  EXPECT_FALSE(framework::global_shortcut_registered("Alt+W"));

  // Released before the desktop answered: told so, and not kept.
  auto withdrawn = registering("Alt+R", [](framework::KeyState) {});
  ASSERT_TRUE(framework::unregister_global_shortcut("Alt+R"));
  ASSERT_TRUE(pump_until([&] { return answered(withdrawn); }));
  ASSERT_FALSE(**withdrawn);
  EXPECT_EQ(withdrawn->value().error(), "This key combination was released before the desktop answered.");
  EXPECT_FALSE(framework::global_shortcut_registered("Alt+R"));
  ASSERT_TRUE(framework::unregister_global_shortcut("Alt+E"));
}

// KDE Plasma 5.27 binds the shortcuts given when the session is made, and its BindShortcuts only
// opens its settings: the set goes with the session, a change makes a new one, and its settings
// never open.
TEST_F(PortalShortcuts, ADesktopThatBindsWhenTheSessionIsMadeGetsTheSetThere) {
  auto plasma = portal(R"({"bind_on_create": true})");
  ASSERT_TRUE(plasma.ok()) << plasma.error();
  auto first = registering("Alt+A", [](framework::KeyState) {});
  auto second = registering("Alt+B", [](framework::KeyState) {});
  ASSERT_TRUE(pump_until([&] { return answered(first) && answered(second); }));
  EXPECT_EQ(why(first), "ok");
  EXPECT_EQ(why(second), "ok");
  EXPECT_EQ(bound(), (std::vector<std::string>{"Alt+A=ALT+a", "Alt+B=ALT+b"}));

  ASSERT_TRUE(framework::unregister_global_shortcut("Alt+A"));
  auto third = registering("Alt+C", [](framework::KeyState) {});
  ASSERT_TRUE(pump_until([&] { return answered(third); }));
  EXPECT_EQ(why(third), "ok");
  EXPECT_EQ(bound(), (std::vector<std::string>{"Alt+B=ALT+b", "Alt+C=ALT+c"}));
  EXPECT_EQ(count("Closed"), 1u) << "the old session was closed first";

  // Heard on the new session.
  bool heard = false;
  ASSERT_TRUE(framework::unregister_global_shortcut("Alt+B"));
  auto fourth = registering("Alt+B", [&](framework::KeyState) { heard = true; });
  ASSERT_TRUE(pump_until([&] { return answered(fourth); }));
  press("Press", "Alt+B");
  ASSERT_TRUE(pump_until([&] { return heard; }));
  EXPECT_EQ(count("SettingsOpened"), 0u) << "the desktop's settings opened";
  EXPECT_EQ(count("Binds"), 0u);
  for (const char* a : {"Alt+B", "Alt+C"}) ASSERT_TRUE(framework::unregister_global_shortcut(a));
  ASSERT_TRUE(pump_until([] { return count("Closed") == 3; })) << "nothing left to bind: the session is closed";
  EXPECT_EQ(count("SettingsOpened"), 0u);
}

// A fresh start, in a process of its own (run by PortalShortcuts.AFreshStartBindsTheSetInOneRound):
// the set is registered in one turn before anything is known of the portal, as start-up does.
TEST(PortalShortcutsStart, Run) {
  if (!std::getenv("ORVANE_PORTAL_START")) GTEST_SKIP() << "run by PortalShortcuts.AFreshStartBindsTheSetInOneRound";
  ::setenv("XDG_SESSION_TYPE", "wayland", 1);
  std::vector<ShortcutOutcome> outcomes;
  for (const char* a : {"CmdOrCtrl+Shift+O", "CmdOrCtrl+Shift+A", "Alt+Space", "Alt+Shift+Space"})
    outcomes.push_back(registering(a, [](framework::KeyState) {}));
  ASSERT_TRUE(pump_until([&] { return std::all_of(outcomes.begin(), outcomes.end(), answered); }, 10000));
  for (const auto& o : outcomes) EXPECT_EQ(why(o), "ok");
  // What the answers set going is sent before this question, which the portal answers after it.
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  (void)count("Sessions");
}

TEST_F(PortalShortcuts, AFreshStartBindsTheSetInOneRound) {
  struct Case {
    const char* parameters;
    unsigned sessions, binds, closed;
  };
  const Case cases[] = {
      {"{}", 1, 1, 0},
      {R"({"bind_on_create": true})", 1, 0, 0},  // KDE: a second round closes the session and makes it again
  };
  const auto log = std::filesystem::path(std::getenv("HOME")) / "start.log";
  const std::string run = "ORVANE_PORTAL_START=1 '" + std::filesystem::read_symlink("/proc/self/exe").string() +
                          "' --gtest_filter=PortalShortcutsStart.Run >'" + log.string() + "' 2>&1";
  for (const auto& c : cases) {
    {
      auto desktop = portal(c.parameters);
      ASSERT_TRUE(desktop.ok()) << desktop.error();
      ASSERT_EQ(std::system(run.c_str()), 0) << "see " << log;
      EXPECT_EQ(count("Sessions"), c.sessions) << c.parameters;
      EXPECT_EQ(count("Binds"), c.binds) << c.parameters;
      EXPECT_EQ(count("Closed"), c.closed) << c.parameters;
    }
    ASSERT_TRUE(pump_until([] { return !has_owner(kPortalName); }, 10000));
  }
}

// Ends the portal the bus started (this child's bus of its own, where it is activatable), and
// waits until it is gone.
bool stop_portal() {
  GVariant* r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                     "GetConnectionUnixProcessID", g_variant_new("(s)", kPortalName));
  if (!r) return false;
  guint32 pid = 0;
  g_variant_get(r, "(u)", &pid);
  g_variant_unref(r);
  if (pid == 0 || ::kill(static_cast<pid_t>(pid), SIGTERM) != 0) return false;
  return pump_until([] { return !has_owner(kPortalName); }, 10000);
}

// A fresh start on a bus that starts the portal when it is asked for, in a process of its own
// (run by PortalShortcuts.APortalThatGoesAndComesBackGetsTheSetAgain): the portal answers
// whether it offers shortcuts and goes; the set then starts it again, and is bound there in one
// round; it goes again and comes back, and the set is bound on it.
TEST(PortalShortcutsReturn, Run) {
  if (!std::getenv("ORVANE_PORTAL_RETURN")) GTEST_SKIP() << "run by PortalShortcuts.APortalThatGoesAndComesBackGetsTheSetAgain";
  ::setenv("XDG_SESSION_TYPE", "wayland", 1);
  (void)framework::shortcut_reach();
  ASSERT_TRUE(pump_until([] { return framework::shortcut_reach() == framework::ShortcutReach::desktop; }));
  ASSERT_TRUE(stop_portal());

  const std::vector<std::string> all{"CmdOrCtrl+Shift+O", "Alt+Space"};
  std::vector<ShortcutOutcome> outcomes;
  for (const auto& a : all) outcomes.push_back(registering(a, [](framework::KeyState) {}));
  ASSERT_TRUE(pump_until([&] { return std::all_of(outcomes.begin(), outcomes.end(), answered); }, 10000));
  for (const auto& o : outcomes) EXPECT_EQ(why(o), "ok");
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(count("Sessions"), 1u) << "the portal the set started";
  EXPECT_EQ(count("Binds"), 1u) << "the portal the set started";

  ASSERT_TRUE(stop_portal());
  // Asked for, the bus starts it again.
  EXPECT_EQ(count("Sessions"), 0u);
  EXPECT_TRUE(pump_until([] { return count("Binds") == 1 && bound().size() == 2; }, 10000))
      << "the set was not bound on the portal that came back";
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(count("Sessions"), 1u);
  EXPECT_EQ(count("Binds"), 1u);
}

TEST_F(PortalShortcuts, APortalThatGoesAndComesBackGetsTheSetAgain) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(std::getenv("HOME")) / "own-bus";
  fs::create_directories(dir / "services");
  std::ofstream(dir / "services" / "org.freedesktop.portal.Desktop.service")
      << "[D-BUS Service]\nName=org.freedesktop.portal.Desktop\nExec=/usr/bin/python3 -m dbusmock --template "
      << support_file("global_shortcuts_portal.py") << " --parameters {}\n";
  std::ofstream(dir / "bus.conf")
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>session</type><listen>unix:dir=" << dir.string() << "</listen>"
      << "<servicedir>" << (dir / "services").string() << "</servicedir>"
      << "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
         "<allow own=\"*\"/></policy></busconfig>\n";
  const fs::path log = dir / "child.log";
  const std::string run = "ORVANE_PORTAL_RETURN=1 dbus-run-session --config-file='" + (dir / "bus.conf").string() +
                          "' -- '" + fs::read_symlink("/proc/self/exe").string() +
                          "' --gtest_filter=PortalShortcutsReturn.Run >'" + log.string() + "' 2>&1";
  EXPECT_EQ(std::system(run.c_str()), 0) << [&] {
    std::ifstream in(log);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
}

// A desktop that does not answer in time: the request is closed, which ends a question it may
// still show, and the session it made, or makes when it answers after all (a portal that had
// not made the request yet when the Close came), is closed before the next one takes its name.
TEST_F(PortalShortcuts, ARequestLeftUnansweredIsClosedAndItsSessionBeforeTheNext) {
  struct Case {
    const char* parameters;
    bool closed;  // the portal closes the request; else its answer comes after all
  };
  const Case cases[] = {
      {R"({"hold_sessions": true, "bind_on_create": true})", true},
      {R"({"hold_sessions": true, "bind_on_create": true, "requests_late": true})", false},
  };
  for (const auto& c : cases) {
    {
      auto desktop = portal(c.parameters);
      ASSERT_TRUE(desktop.ok()) << desktop.error();
      ShortcutOutcome first;
      {
        Env bound("ORVANE_TEST_PORTAL_ANSWER_MS", "300");
        first = registering("Alt+T", [](framework::KeyState) {});
        ASSERT_TRUE(pump_until([&] { return answered(first); }));
      }
      EXPECT_EQ(why(first), "The desktop did not answer in time about the shortcuts.") << c.parameters;
      EXPECT_FALSE(framework::global_shortcut_registered("Alt+T"));
      // Asked again at once, as a change made meanwhile is.
      bool heard = false;
      auto again = registering("Alt+T", [&](framework::KeyState) { heard = true; });
      if (c.closed) {
        EXPECT_TRUE(pump_until([] { return count("RequestsClosed") == 1; })) << "the question was left open";
      }
      mock_call("Answer");
      EXPECT_TRUE(pump_until([] { return count("Closed") == 1 && count("Sessions") == 2; }))
          << c.parameters << ": the first session was left open, or the next one not asked for";
      mock_call("Answer");
      ASSERT_TRUE(pump_until([&] { return answered(again); }));
      EXPECT_EQ(why(again), "ok") << c.parameters;
      press("Press", "Alt+T");
      EXPECT_TRUE(pump_until([&] { return heard; })) << c.parameters;
      ASSERT_TRUE(framework::unregister_global_shortcut("Alt+T"));
      ASSERT_TRUE(pump_until([] { return count("Closed") == 2; }));
    }
    ASSERT_TRUE(pump_until([] { return !has_owner(kPortalName); }, 10000));
  }
}

}  // namespace
