// Global shortcuts on a real KDE desktop: KWin on its virtual output with its global-shortcut
// service, xdg-desktop-portal and its KDE backend. The shortcuts are bound through the portal,
// keys pressed through KWin's fake input reach their handlers, and a changed set is bound anew.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string_view>
#include <vector>

#include "framework/shortcuts.hpp"
#include "support/desktop_session.hpp"
#include "support/kwin_fake_input.hpp"
#include "support/shortcut_answers.hpp"

using namespace test_support;

namespace {

// Keys pressed in order and released in the reverse order, by their Linux codes.
void chord(KWinFakeInput& keys, const std::vector<std::uint32_t>& codes) {
  for (auto code : codes) keys.key(code, true);
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) keys.key(*it, false);
}

constexpr std::uint32_t kAlt = 56, kShift = 42, kF7 = 65, kF8 = 66;  // linux/input-event-codes.h

TEST(KdeShortcuts, BoundThroughThePortalAndHeardWhenPressed) {
  DesktopSession desktop;
  if (auto why = desktop.start_kwin({.shortcuts = true}); !why.empty())
    GTEST_SKIP() << "no KWin with its shortcut service and the desktop portal here: " << why;
  ::setenv("XDG_SESSION_TYPE", "wayland", 1);
  KWinFakeInput keys;
  ASSERT_TRUE(keys.ok()) << "KWin offers no fake input";
  (void)framework::shortcut_reach();
  ASSERT_TRUE(pump_until([] { return framework::shortcut_reach() == framework::ShortcutReach::desktop; }, 10000));

  // KDE's shortcut service takes a key a moment after the portal answered: the chord is pressed
  // again until it is heard, as a person would.
  auto press_until = [&](const std::vector<std::uint32_t>& codes, const std::function<bool()>& heard) {
    for (int i = 0; i < 40; ++i) {
      chord(keys, codes);
      if (pump_until(heard, 250)) return true;
    }
    return false;
  };
  auto presses = [](const std::vector<framework::KeyState>& seen) {
    return std::count(seen.begin(), seen.end(), framework::KeyState::pressed);
  };

  std::vector<framework::KeyState> f7, f8;
  auto first = registered("Alt+Shift+F7", [&](framework::KeyState k) { f7.push_back(k); });
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(press_until({kAlt, kShift, kF7}, [&] { return presses(f7) > 0; })) << "the pressed shortcut was not heard";

  // The set changes (in one turn, so the answer covers both): the new shortcut is heard, the
  // one taken back no more.
  ASSERT_TRUE(framework::unregister_global_shortcut("Alt+Shift+F7"));
  auto second = registered("Alt+Shift+F8", [&](framework::KeyState k) { f8.push_back(k); });
  ASSERT_TRUE(second) << second.error();
  ASSERT_TRUE(press_until({kAlt, kShift, kF8}, [&] { return presses(f8) > 0; }))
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
