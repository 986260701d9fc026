// Global shortcuts under Xvfb: keys typed with xdotool reach the handler as press and release.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "support/gtk_test_helpers.hpp"
#include "framework/shortcuts.hpp"
#include "support/gio_test_helpers.hpp"
#include "support/shortcut_answers.hpp"

// After gtest: Xlib's macros ("None", "Status") clash with its names.
#include <X11/Xlib.h>
#include <X11/keysym.h>

using namespace test_support;

namespace {


class GlobalShortcuts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gtk_init(nullptr, nullptr); }
};

TEST_F(GlobalShortcuts, PressAndReleaseReachTheHandler) {
  std::vector<framework::KeyState> seen;
  ASSERT_TRUE(registered("CmdOrCtrl+Shift+K", [&](framework::KeyState s) { seen.push_back(s); }));
  EXPECT_TRUE(framework::global_shortcut_registered("Control+Shift+K"));

  xdotool({"keydown", "ctrl+shift+k"});
  ASSERT_TRUE(pump_until([&] { return seen.size() == 1; }));
  EXPECT_EQ(seen[0], framework::KeyState::pressed);
  xdotool({"keyup", "ctrl+shift+k"});
  ASSERT_TRUE(pump_until([&] { return seen.size() == 2; }));
  EXPECT_EQ(seen[1], framework::KeyState::released);

  // NumLock on does not break the shortcut.
  xdotool({"key", "Num_Lock"});
  xdotool({"key", "ctrl+shift+k"});
  ASSERT_TRUE(pump_until([&] { return seen.size() == 4; }));
  xdotool({"key", "Num_Lock"});

  ASSERT_TRUE(framework::unregister_global_shortcut("CmdOrCtrl+Shift+K"));
  xdotool({"key", "ctrl+shift+k"});
  pump_for(300);
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_FALSE(framework::unregister_global_shortcut("CmdOrCtrl+Shift+K"));
}

TEST_F(GlobalShortcuts, ATakenCombinationIsReportedAsASentence) {
  // Another X client holds Ctrl+Alt+J.
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  XGrabKey(other, XKeysymToKeycode(other, XK_j), ControlMask | Mod1Mask, DefaultRootWindow(other), False,
           GrabModeAsync, GrabModeAsync);
  XSync(other, False);

  auto taken = registered("Ctrl+Alt+J", [](framework::KeyState) {});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "Another application already holds this key combination.");
  EXPECT_FALSE(framework::global_shortcut_registered("Ctrl+Alt+J"));
  XCloseDisplay(other);

  // Once it is free it can be had; a second registration of ours is refused.
  ASSERT_TRUE(registered("Ctrl+Alt+J", [](framework::KeyState) {}));
  auto twice = registered("CmdOrCtrl+Alt+J", [](framework::KeyState) {});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "This key combination is already registered (as Ctrl+Alt+J).");
  ASSERT_TRUE(framework::unregister_global_shortcut("Ctrl+Alt+J"));
}

TEST_F(GlobalShortcuts, TextsThatAreNotShortcutsAreRefusedWithTheReason) {
  auto r = registered("Ctrl+Banana", [](framework::KeyState) {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "\"Banana\" is not a key this computer knows.");
}

}  // namespace
