// Without a display (as on a desktop with no X11) registration fails with a sentence.

#include <gtest/gtest.h>

#include "framework/shortcuts.hpp"

TEST(GlobalShortcutsWithoutX11, RegistrationFailsWithASentence) {
  auto r = framework::register_global_shortcut("CmdOrCtrl+Shift+O", [](framework::KeyState) {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Global shortcuts need an X11 display, and there is none.");
}
