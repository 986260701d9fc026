// Global shortcuts on a real KDE desktop: KWin on its virtual output with its global-shortcut
// service, xdg-desktop-portal and its KDE backend. The shortcuts are bound through the portal,
// keys pressed through KWin's fake input reach their handlers, and a changed set is bound anew. A
// request we stopped waiting for is closed and leaves the session's name free.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "framework/shortcuts.hpp"
#include "support/desktop_session.hpp"
#include "support/kwin_fake_input.hpp"
#include "support/scoped_env.hpp"
#include "support/shortcut_answers.hpp"

using namespace test_support;

namespace {

// Keys pressed in order and released in the reverse order, by their Linux codes.
void chord(KWinFakeInput& keys, const std::vector<std::uint32_t>& codes) {
  for (auto code : codes) keys.key(code, true);
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) keys.key(*it, false);
}

// KDE's shortcut service takes a key a moment after the portal answered: the chord is pressed
// again until it is heard, as a person would.
bool press_until(KWinFakeInput& keys, const std::vector<std::uint32_t>& codes, const std::function<bool()>& heard) {
  for (int i = 0; i < 40; ++i) {
    chord(keys, codes);
    if (pump_until(heard, 250)) return true;
  }
  return false;
}

constexpr std::uint32_t kAlt = 56, kShift = 42, kF7 = 65, kF8 = 66, kF9 = 67;  // linux/input-event-codes.h

// KWin with its shortcut service and the portal; the test's keyboard is KWin's fake input.
class KdeShortcuts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = desktop.start_kwin({.shortcuts = true}); !why.empty())
      GTEST_SKIP() << "no KWin with its shortcut service and the desktop portal here: " << why;
    ::setenv("XDG_SESSION_TYPE", "wayland", 1);
    keys_.emplace();
    ASSERT_TRUE(keys_->ok()) << "KWin offers no fake input";
    (void)framework::shortcut_reach();
    ASSERT_TRUE(pump_until([] { return framework::shortcut_reach() == framework::ShortcutReach::desktop; }, 10000));
  }
  void TearDown() override { keys_.reset(); }

  DesktopSession desktop;
  std::optional<KWinFakeInput> keys_;
};

// A request we stopped waiting for at once: it is closed, and the next session, made under the
// same name right after, is bound and heard.
TEST_F(KdeShortcuts, ARequestLeftUnansweredLeavesTheSessionsNameFree) {
  KWinFakeInput& keys = *keys_;
  {
    Env bound("ORVANE_TEST_PORTAL_ANSWER_MS", "1");
    auto first = registered("Alt+Shift+F9", [](framework::KeyState) {});
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), "The desktop did not answer in time about the shortcuts.");
  }
  int heard = 0;
  auto second = registered("Alt+Shift+F9", [&](framework::KeyState k) { heard += k == framework::KeyState::pressed; });
  ASSERT_TRUE(second) << second.error() << "\n" << desktop.tail("xdg-desktop-portal");
  EXPECT_TRUE(press_until(keys, {kAlt, kShift, kF9}, [&] { return heard > 0; })) << "the new session is not heard";
  ASSERT_TRUE(framework::unregister_global_shortcut("Alt+Shift+F9"));
}

TEST_F(KdeShortcuts, BoundThroughThePortalAndHeardWhenPressed) {
  KWinFakeInput& keys = *keys_;

  auto presses = [](const std::vector<framework::KeyState>& seen) {
    return std::count(seen.begin(), seen.end(), framework::KeyState::pressed);
  };

  std::vector<framework::KeyState> f7, f8;
  auto first = registered("Alt+Shift+F7", [&](framework::KeyState k) { f7.push_back(k); });
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(press_until(keys, {kAlt, kShift, kF7}, [&] { return presses(f7) > 0; })) << "the pressed shortcut was not heard";

  // The set changes (in one turn, so the answer covers both): the new shortcut is heard, the
  // one taken back no more.
  ASSERT_TRUE(framework::unregister_global_shortcut("Alt+Shift+F7"));
  auto second = registered("Alt+Shift+F8", [&](framework::KeyState k) { f8.push_back(k); });
  ASSERT_TRUE(second) << second.error();
  ASSERT_TRUE(press_until(keys, {kAlt, kShift, kF8}, [&] { return presses(f8) > 0; }))
      << "the shortcut added later was not heard\n" << desktop.tail("xdg-desktop-portal-kde");
  // The keys come in order: once the next F8 is heard, the F7 pressed before it was handled too.
  const auto before = presses(f7);
  const auto heard = presses(f8);
  chord(keys, {kAlt, kShift, kF7});
  chord(keys, {kAlt, kShift, kF8});
  ASSERT_TRUE(pump_until([&] { return presses(f8) > heard; }, 10000));
  EXPECT_EQ(presses(f7), before) << "a shortcut taken back is still heard";
}

}  // namespace
