// Global shortcuts on a real KDE desktop: KWin on its virtual output with its global-shortcut
// service, xdg-desktop-portal and its KDE backend. The shortcuts are bound through the portal,
// keys pressed through KWin's fake input reach their handlers, and a changed set is bound anew.

#include <gtest/gtest.h>
#include <wayland-client.h>

#include <algorithm>
#include <functional>
#include <string_view>
#include <vector>

#include "fake-input-client-protocol.h"
#include "framework/shortcuts.hpp"
#include "support/desktop_session.hpp"
#include "support/shortcut_answers.hpp"

using namespace test_support;

namespace {

// A keyboard of the test's own, through KWin's fake input.
class FakeKeys {
 public:
  FakeKeys() {
    display_ = wl_display_connect(nullptr);
    if (!display_) return;
    registry_ = wl_display_get_registry(display_);
    wl_registry_add_listener(registry_, &kListener, this);
    wl_display_roundtrip(display_);
    if (input_) {
      org_kde_kwin_fake_input_authenticate(input_, "Mirevo's tests", "keys of the shortcut tests");
      wl_display_roundtrip(display_);
    }
  }
  ~FakeKeys() {
    if (input_) org_kde_kwin_fake_input_destroy(input_);
    if (registry_) wl_registry_destroy(registry_);
    if (display_) wl_display_disconnect(display_);
  }
  bool ok() const { return input_ != nullptr; }
  // Linux key codes, pressed in order and released in the reverse order.
  void chord(const std::vector<std::uint32_t>& keys) {
    for (auto key : keys) send(key, WL_KEYBOARD_KEY_STATE_PRESSED);
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) send(*it, WL_KEYBOARD_KEY_STATE_RELEASED);
  }

 private:
  void send(std::uint32_t key, std::uint32_t state) {
    org_kde_kwin_fake_input_keyboard_key(input_, key, state);
    wl_display_roundtrip(display_);
  }
  static void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                        std::uint32_t version) {
    auto* self = static_cast<FakeKeys*>(data);
    if (std::string_view(interface) == org_kde_kwin_fake_input_interface.name && version >= 4)
      self->input_ = static_cast<org_kde_kwin_fake_input*>(wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, 4));
  }
  static void on_global_remove(void*, wl_registry*, std::uint32_t) {}
  static constexpr wl_registry_listener kListener = {on_global, on_global_remove};

  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  org_kde_kwin_fake_input* input_ = nullptr;
};

constexpr std::uint32_t kAlt = 56, kShift = 42, kF7 = 65, kF8 = 66;  // linux/input-event-codes.h

TEST(KdeShortcuts, BoundThroughThePortalAndHeardWhenPressed) {
  DesktopSession desktop;
  if (auto why = desktop.start_kwin({.shortcuts = true}); !why.empty())
    GTEST_SKIP() << "no KWin with its shortcut service and the desktop portal here: " << why;
  ::setenv("XDG_SESSION_TYPE", "wayland", 1);
  FakeKeys keys;
  ASSERT_TRUE(keys.ok()) << "KWin offers no fake input";
  (void)framework::shortcut_reach();
  ASSERT_TRUE(pump_until([] { return framework::shortcut_reach() == framework::ShortcutReach::desktop; }, 10000));

  // KDE's shortcut service takes a key a moment after the portal answered: the chord is pressed
  // again until it is heard, as a person would.
  auto press_until = [&](const std::vector<std::uint32_t>& chord, const std::function<bool()>& heard) {
    for (int i = 0; i < 40; ++i) {
      keys.chord(chord);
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
  keys.chord({kAlt, kShift, kF7});
  keys.chord({kAlt, kShift, kF8});
  ASSERT_TRUE(pump_until([&] { return presses(f8) > heard; }, 10000));
  EXPECT_EQ(presses(f7), before) << "a shortcut taken back is still heard";
}

}  // namespace
