// Global shortcuts against a fake shortcut service: what the views say, the order of a change's
// steps and what is left when it fails, what a fired shortcut runs and the lines it prints.

#include "src/companion/shortcuts.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include "src/shell/tray.hpp"
#include "support/fake_shortcut_service.hpp"

namespace {

using namespace orvane_desktop;
using settings::Action;
using Strings = std::vector<std::string>;

constexpr const char* kTaken = "Another application already holds this key combination.";

std::string problem_of(const std::string& accelerator) {
  return accelerator + " could not be bound - another application holds it. Pick another combination.";
}

TEST(ShortcutView, ProblemOnlyWhenTheHeldAcceleratorIsNotTheRegisteredOne) {
  using Opt = std::optional<std::string>;
  struct Case {
    Opt held, registered;
    Opt problem;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, "Alt+Q", std::nullopt},  // cleared in the settings: nothing to complain about
      {"Alt+Space", "Alt+Space", std::nullopt},
      {"Alt+Space", std::nullopt, problem_of("Alt+Space")},
      {"Alt+Space", "Alt+Q", problem_of("Alt+Space")},
      {"alt+space", "Alt+Space", problem_of("alt+space")},  // compared exactly
  };
  for (const auto& c : cases) {
    auto b = shortcuts::view(c.held, c.registered, Action::QuickAsk);
    EXPECT_EQ(b.accelerator, c.held);
    EXPECT_EQ(b.problem, c.problem) << c.held.value_or("none") << " / " << c.registered.value_or("none");
  }
  EXPECT_EQ(platform::json::dump(shortcuts::view(std::nullopt, std::nullopt, Action::VoiceCall).to_json()),
            R"({"action":"voice_call","accelerator":null,"problem":null})");
  EXPECT_EQ(platform::json::dump(shortcuts::view("Alt+Space", "Alt+Space", Action::QuickAsk).to_json()),
            R"({"action":"quick_ask","accelerator":"Alt+Space","problem":null})");
}

TEST(ShortcutView, TheProblemCarriesTheTrueReason) {
  using shortcuts::Reach;
  using Opt = std::optional<std::string>;
  const shortcuts::Failure taken{"Alt+Space", "Cannot bind Alt+Space: " + std::string(kTaken), true};
  const shortcuts::Failure refused{"Alt+Space", "Cannot bind Alt+Space: The X server refused the key grab (error 2).", false};
  const shortcuts::Failure other_key{"Alt+Q", "Cannot bind Alt+Q: The X server refused the key grab (error 2).", false};
  const std::string only_inside =
      "Alt+Space works only inside Mirevo's windows: this Wayland desktop gives Mirevo the keys only while one of "
      "its windows has the focus.";
  const std::string unavailable =
      "Alt+Space is not available: this Wayland desktop lets no application take a shortcut of its own (shortcuts "
      "work in an X11 session).";
  struct Case {
    const char* name;
    Opt registered;
    Reach reach;
    const shortcuts::Failure* failure;
    Opt problem;
  } cases[] = {
      {"bound on X11", "Alt+Space", Reach::desktop, nullptr, std::nullopt},
      {"bound on Xwayland", "Alt+Space", Reach::own_windows, nullptr, only_inside},
      {"Wayland without a way", std::nullopt, Reach::none, nullptr, unavailable},
      {"Wayland, whatever failed", std::nullopt, Reach::none, &refused, unavailable},
      {"taken", std::nullopt, Reach::desktop, &taken, problem_of("Alt+Space")},
      {"refused for another reason", std::nullopt, Reach::desktop, &refused, refused.sentence},
      {"a failure of another accelerator", std::nullopt, Reach::desktop, &other_key, problem_of("Alt+Space")},
  };
  for (const auto& c : cases) {
    auto b = shortcuts::view(Opt("Alt+Space"), c.registered, Action::QuickAsk, c.reach, c.failure);
    EXPECT_EQ(b.problem, c.problem) << c.name;
  }
  EXPECT_EQ(shortcuts::view(std::nullopt, std::nullopt, Action::VoiceCall, Reach::none).problem, std::nullopt)
      << "nothing bound, nothing to complain about";
}

// A settings file of its own, the fake service and a menu that writes down each update.
struct ShortcutsFixture : ::testing::Test {
  std::filesystem::path dir;
  test_support::FakeShortcutService fake;
  std::shared_ptr<shortcuts::Env> env = std::make_shared<shortcuts::Env>();
  std::optional<std::string> menu_failure;
  Strings performed;

  ShortcutsFixture() {
    static int n = 0;
    dir = std::filesystem::temp_directory_path() / ("shortcuts-test-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    ::setenv("HOME", dir.c_str(), 1);
    env->bindings = std::make_shared<shortcuts::Bindings>();
    env->service = fake.service();
    env->reflect_menu = [this]() -> platform::Status {
      fake.calls.push_back("menu");
      if (menu_failure) return platform::fail(*menu_failure);
      return platform::ok();
    };
    env->listen = [](std::function<void()> job) { job(); };
  }
  ~ShortcutsFixture() override { std::filesystem::remove_all(dir); }

  settings::Shortcuts stored() { return settings::load_or_quarantine(env->paths).settings.shortcuts; }
  void store(const settings::Shortcuts& s) {
    auto all = settings::load_or_quarantine(env->paths).settings;
    all.shortcuts = s;
    ASSERT_TRUE(settings::save(env->paths, all));
  }
  // Registers the stored bindings as start-up does, then forgets the calls it made.
  void start() {
    shortcuts::register_all(env, stored());
    fake.calls.clear();
  }
  std::optional<std::string> problem(Action action) {
    auto v = shortcuts::views(stored(), *env->bindings);
    const auto& p = v[static_cast<std::size_t>(action)]["problem"];
    return p.is_null() ? std::nullopt : std::optional<std::string>(p.get<std::string>());
  }
};

TEST_F(ShortcutsFixture, StartUpRegistersInOrderAndKeepsFailedBindingsInTheSettings) {
  settings::Shortcuts s;  // the defaults: voice_call has none
  s.screenshot_chat = "Ctrl+Banana";
  store(s);
  fake.taken.insert("Alt+Space");

  testing::internal::CaptureStderr();
  shortcuts::register_all(env, stored());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Ctrl+Banana is not a shortcut: \"Banana\" is not a key this computer knows.\n"
            "Cannot bind Alt+Space: Another application already holds this key combination.\n");
  EXPECT_EQ(fake.calls, (Strings{"parse CmdOrCtrl+Shift+O", "grab CmdOrCtrl+Shift+O", "parse Ctrl+Banana",
                                 "parse Alt+Space", "grab Alt+Space", "parse Alt+Shift+Space",
                                 "grab Alt+Shift+Space", "menu"}));

  auto v = shortcuts::views(stored(), *env->bindings);
  ASSERT_EQ(v.size(), 5u);
  EXPECT_TRUE(v[0]["problem"].is_null());
  EXPECT_EQ(v[1]["problem"], "Ctrl+Banana is not a shortcut: \"Banana\" is not a key this computer knows.")
      << "the view carries the true reason";
  EXPECT_EQ(platform::json::dump(v[2]),
            R"({"action":"quick_ask","accelerator":"Alt+Space","problem":")" + problem_of("Alt+Space") + R"("})");
  EXPECT_TRUE(v[3]["problem"].is_null());
  EXPECT_EQ(platform::json::dump(v[4]), R"({"action":"voice_call","accelerator":null,"problem":null})");
  EXPECT_EQ(shortcuts::bound(*env->bindings, Action::Dictate), "Alt+Shift+Space");

  // The tray shows only what works.
  auto keys = tray::accelerators_from_views(v);
  EXPECT_EQ(keys.open_console, "CmdOrCtrl+Shift+O");
  EXPECT_EQ(keys.quick_ask, std::nullopt);
  EXPECT_EQ(keys.screenshot_chat, std::nullopt);

  // A failing menu at start-up is printed after its label.
  menu_failure = "The menu is gone.";
  env->bindings->registered.clear();
  fake.grabs.clear();
  testing::internal::CaptureStderr();
  shortcuts::register_all(env, settings::Shortcuts{.open_console = std::nullopt, .screenshot_chat = std::nullopt,
                                                   .quick_ask = std::nullopt, .dictate = std::nullopt, .voice_call = std::nullopt});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "shortcut menu: The menu is gone.\n");
}

TEST_F(ShortcutsFixture, ADesktopThatAnswersLateIsNotWaitedForAtStartAndItsRefusalShows) {
  fake.asking = true;
  store(settings::Shortcuts{});
  testing::internal::CaptureStderr();
  shortcuts::register_all(env, stored());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(fake.calls.back(), "menu") << "start-up went on";
  EXPECT_EQ(problem(Action::QuickAsk), std::nullopt) << "counted until the desktop says otherwise";
  EXPECT_EQ(tray::accelerators_from_views(shortcuts::views(stored(), *env->bindings)).quick_ask, "Alt+Space");

  fake.calls.clear();
  testing::internal::CaptureStderr();
  fake.answer({"Alt+Space"});
  const std::string refusal = "Cannot bind Alt+Space: The person did not confirm the shortcuts the desktop asked about.";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), refusal + "\n");
  EXPECT_EQ(problem(Action::QuickAsk), refusal) << "the view carries the desktop's answer";
  EXPECT_EQ(problem(Action::OpenConsole), std::nullopt);
  EXPECT_EQ(shortcuts::bound(*env->bindings, Action::QuickAsk), std::nullopt);
  EXPECT_EQ(fake.calls, (Strings{"menu"})) << "the menu shows the answer";
  EXPECT_EQ(tray::accelerators_from_views(shortcuts::views(stored(), *env->bindings)).quick_ask, std::nullopt);

  // A change asked off the main thread waits for the person's answer, and a refusal puts the
  // old binding back.
  auto change = [&](const std::string& wanted, const std::set<std::string>& refused) {
    platform::Result<std::optional<std::string>> r = std::nullopt;
    std::thread asking([&] { r = shortcuts::set_shortcut(env, Action::OpenConsole, wanted); });
    fake.wait_until_asked(1);
    fake.answer(refused);
    if (!refused.empty()) {
      fake.wait_until_asked(1);  // the old one, asked again
      fake.answer();
    }
    asking.join();
    return r;
  };
  auto refused = change("Ctrl+Alt+O", {"Ctrl+Alt+O"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Cannot bind Ctrl+Alt+O: The person did not confirm the shortcuts the desktop asked about.");
  EXPECT_EQ(stored().open_console, "CmdOrCtrl+Shift+O");
  EXPECT_EQ(shortcuts::bound(*env->bindings, Action::OpenConsole), "CmdOrCtrl+Shift+O");
  auto confirmed = change("Ctrl+Alt+O", {});
  ASSERT_TRUE(confirmed) << confirmed.error();
  EXPECT_EQ(stored().open_console, "Ctrl+Alt+O");
  EXPECT_EQ(problem(Action::OpenConsole), std::nullopt);
}

TEST_F(ShortcutsFixture, ATrimmedAcceleratorReplacesTheOldOne) {
  start();
  auto r = shortcuts::set_shortcut(env, Action::QuickAsk, "  Alt+Q \t");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "Alt+Q");
  EXPECT_EQ(fake.calls, (Strings{"release Alt+Space", "parse Alt+Q", "grab Alt+Q", "menu"}));
  EXPECT_EQ(stored().quick_ask, "Alt+Q");
  EXPECT_EQ(shortcuts::bound(*env->bindings, Action::QuickAsk), "Alt+Q");
  EXPECT_EQ(problem(Action::QuickAsk), std::nullopt);

  // The same combination again is released and taken anew.
  fake.calls.clear();
  r = shortcuts::set_shortcut(env, Action::QuickAsk, " Alt+Q ");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(fake.calls, (Strings{"release Alt+Q", "parse Alt+Q", "grab Alt+Q", "menu"}));
  EXPECT_EQ(fake.grabs.count("Alt+Q"), 1u);
}

TEST_F(ShortcutsFixture, NothingOrBlankClearsTheBinding) {
  for (std::optional<std::string> input : {std::optional<std::string>(""), std::optional<std::string>("   "),
                                           std::optional<std::string>()}) {
    store(settings::Shortcuts{});
    env->bindings->registered.clear();
    fake.grabs.clear();
    start();
    auto r = shortcuts::set_shortcut(env, Action::QuickAsk, input);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, std::nullopt);
    EXPECT_EQ(fake.calls, (Strings{"release Alt+Space", "menu"}));
    EXPECT_EQ(stored().quick_ask, std::nullopt);
    EXPECT_EQ(fake.grabs.count("Alt+Space"), 0u);
    EXPECT_EQ(problem(Action::QuickAsk), std::nullopt);
  }
  // An unbound action only saves none.
  fake.calls.clear();
  auto r = shortcuts::set_shortcut(env, Action::VoiceCall, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::nullopt);
  EXPECT_EQ(fake.calls, (Strings{"menu"}));
  EXPECT_TRUE(std::filesystem::exists(*settings::path(env->paths)));
}

TEST_F(ShortcutsFixture, AFailedChangePutsTheOldBindingBack) {
  struct Case {
    std::string wanted;
    std::string error;
    Strings calls;
  } cases[] = {
      {"Ctrl+Banana", "Ctrl+Banana is not a shortcut: \"Banana\" is not a key this computer knows.",
       {"release Alt+Space", "parse Ctrl+Banana", "parse Alt+Space", "grab Alt+Space", "menu"}},
      {"Ctrl+Alt+J", std::string("Cannot bind Ctrl+Alt+J: ") + kTaken,
       {"release Alt+Space", "parse Ctrl+Alt+J", "grab Ctrl+Alt+J", "parse Alt+Space", "grab Alt+Space", "menu"}},
  };
  fake.taken.insert("Ctrl+Alt+J");
  start();
  for (const auto& c : cases) {
    fake.calls.clear();
    auto r = shortcuts::set_shortcut(env, Action::QuickAsk, c.wanted);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(fake.calls, c.calls);
    EXPECT_EQ(stored().quick_ask, "Alt+Space");
    EXPECT_EQ(shortcuts::bound(*env->bindings, Action::QuickAsk), "Alt+Space");
    EXPECT_EQ(fake.grabs.count("Alt+Space"), 1u);
  }
}

TEST_F(ShortcutsFixture, AnOldBindingThatCannotBePutBackShowsItsProblem) {
  start();
  // Another program takes the old combination the moment it is let go, and the new one is held.
  fake.taken = {"Alt+Space", "Ctrl+Alt+J"};
  menu_failure = "The menu is gone.";
  testing::internal::CaptureStderr();
  auto r = shortcuts::set_shortcut(env, Action::QuickAsk, "Ctrl+Alt+J");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            std::string("could not put Alt+Space back: Cannot bind Alt+Space: ") + kTaken +
                "\nshortcut menu: The menu is gone.\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::string("Cannot bind Ctrl+Alt+J: ") + kTaken);
  EXPECT_EQ(stored().quick_ask, "Alt+Space");
  EXPECT_EQ(shortcuts::bound(*env->bindings, Action::QuickAsk), std::nullopt);
  EXPECT_EQ(problem(Action::QuickAsk), problem_of("Alt+Space"));
}

TEST_F(ShortcutsFixture, AReleaseFailureIsPrintedAndTheChangeGoesOn) {
  start();
  fake.stuck.insert("Alt+Space");
  testing::internal::CaptureStderr();
  auto r = shortcuts::set_shortcut(env, Action::QuickAsk, "Alt+Q");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "could not release Alt+Space: The X server is gone.\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "Alt+Q");
  EXPECT_EQ(stored().quick_ask, "Alt+Q");
}

TEST_F(ShortcutsFixture, AMenuFailureAfterASavedChangeIsTheAnswer) {
  start();
  menu_failure = "The menu is gone.";
  auto r = shortcuts::set_shortcut(env, Action::VoiceCall, "Ctrl+Shift+V");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The menu is gone.");
  EXPECT_EQ(stored().voice_call, "Ctrl+Shift+V");
  EXPECT_EQ(shortcuts::bound(*env->bindings, Action::VoiceCall), "Ctrl+Shift+V");
}

TEST_F(ShortcutsFixture, AFiredShortcutRunsItsActionAndPrintsItsFailure) {
  auto s = settings::load_or_quarantine(env->paths).settings;
  s.server_url = platform::url::parse("https://s.example/");
  s.appearance.mode = appearance::Mode::Dark;
  ASSERT_TRUE(settings::save(env->paths, s));
  auto from = [](const settings::Settings& seen) {
    return (seen.server_url ? seen.server_url->href() : "none") +
           (seen.appearance.mode == appearance::Mode::Dark ? " dark" : " other");
  };
  env->actions.bring_console = [this] { performed.push_back("bring_console"); return platform::fail("It failed."); };
  env->actions.screenshot_to_chat = [this] { performed.push_back("screenshot_to_chat"); };
  env->actions.toggle_quick_ask = [this, from](const settings::Settings& seen) -> platform::Status {
    performed.push_back("toggle " + from(seen));
    return platform::fail("It failed.");
  };
  env->actions.dictate = [this, from](const settings::Settings& seen, bool pressed) -> platform::Status {
    performed.push_back(std::string("dictate ") + (pressed ? "start " : "stop ") + from(seen));
    return pressed ? platform::fail("It failed.") : platform::ok();
  };
  env->actions.start_in_chat = [this](std::string_view mode) -> platform::Status {
    performed.push_back("start_in_chat " + std::string(mode));
    return platform::fail("There is no server.");
  };

  using K = framework::KeyState;
  struct Case {
    Action action;
    K state;
    std::string performed;  // empty: nothing
    std::string line;
  } cases[] = {
      {Action::OpenConsole, K::pressed, "bring_console", "OpenConsole: It failed.\n"},
      {Action::OpenConsole, K::released, "", ""},
      {Action::ScreenshotChat, K::pressed, "screenshot_to_chat", ""},
      {Action::ScreenshotChat, K::released, "", ""},
      {Action::QuickAsk, K::pressed, "toggle https://s.example/ dark", "QuickAsk: It failed.\n"},
      {Action::QuickAsk, K::released, "", ""},
      {Action::Dictate, K::pressed, "dictate start https://s.example/ dark", "Dictate: It failed.\n"},
      {Action::Dictate, K::released, "dictate stop https://s.example/ dark", ""},
      {Action::VoiceCall, K::pressed, "start_in_chat call", "VoiceCall: There is no server.\n"},
      {Action::VoiceCall, K::released, "", ""},
  };
  for (const auto& c : cases) {
    performed.clear();
    testing::internal::CaptureStderr();
    shortcuts::perform(*env, c.action, c.state);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line) << c.performed;
    EXPECT_EQ(performed, c.performed.empty() ? Strings{} : Strings{c.performed});
  }

  // A registered shortcut's handler is perform for its own action.
  std::optional<platform::Status> registered;
  shortcuts::register_shortcut(env, Action::VoiceCall, "Ctrl+Shift+V", [&](platform::Status s) { registered = s; });
  ASSERT_TRUE(registered && *registered);
  performed.clear();
  testing::internal::CaptureStderr();
  fake.grabs.at("Ctrl+Shift+V")(K::pressed);
  fake.grabs.at("Ctrl+Shift+V")(K::released);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "VoiceCall: There is no server.\n");
  EXPECT_EQ(performed, (Strings{"start_in_chat call"}));
}

}  // namespace
