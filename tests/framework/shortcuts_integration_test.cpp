// Without a display (as on a desktop with no X11) registration fails with a sentence, at once.

#include <gtest/gtest.h>

#include <optional>

#include "framework/shortcuts.hpp"

TEST(GlobalShortcutsWithoutX11, RegistrationFailsWithASentence) {
  std::optional<platform::Status> r;
  framework::register_global_shortcut("CmdOrCtrl+Shift+O", [](framework::KeyState) {},
                                      [&](platform::Status s) { r = std::move(s); });
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error(), "Global shortcuts need an X11 display, and there is none.");
}
