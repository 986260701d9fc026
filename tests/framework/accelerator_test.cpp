// Accelerator texts, as the settings, the tray and the shortcut service give them.

#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>

#include "framework/accelerator.hpp"

namespace {

TEST(Accelerator, ReadsModifiersAndKeys) {
  struct Case {
    const char* text;
    bool control, alt, shift, super;
    unsigned keysym;
  } cases[] = {
      {"CmdOrCtrl+Shift+O", true, false, true, false, GDK_KEY_o},
      {"CommandOrControl+,", true, false, false, false, GDK_KEY_comma},
      {"Alt+Space", false, true, false, false, GDK_KEY_space},
      {"Alt+Shift+Space", false, true, true, false, GDK_KEY_space},
      {"Ctrl++", true, false, false, false, GDK_KEY_plus},
      {"Super+1", false, false, false, true, GDK_KEY_1},
      {"cmdorctrl+shift+b", true, false, true, false, GDK_KEY_b},
      {"F12", false, false, false, false, GDK_KEY_F12},
      {"Option+ArrowUp", false, true, false, false, GDK_KEY_Up},
      {"Ctrl+Enter", true, false, false, false, GDK_KEY_Return},
  };
  for (auto& c : cases) {
    auto a = framework::parse_accelerator(c.text);
    ASSERT_TRUE(a) << c.text << ": " << a.error();
    EXPECT_EQ(a->control, c.control) << c.text;
    EXPECT_EQ(a->alt, c.alt) << c.text;
    EXPECT_EQ(a->shift, c.shift) << c.text;
    EXPECT_EQ(a->super, c.super) << c.text;
    EXPECT_EQ(a->keysym, c.keysym) << c.text;
    EXPECT_EQ(a->text, c.text);
  }
}

TEST(Accelerator, RefusesWithTheReason) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "The shortcut is empty."},
      {"Ctrl+", "The shortcut names no key."},
      {"Ctrl++Shift", "The shortcut has an empty part."},
      {"Ctrl+F25", "\"F25\" is not a key this computer knows."},
      {"Hyper+K", "\"Hyper\" is not a modifier key."},
  };
  for (auto& c : cases) {
    auto a = framework::parse_accelerator(c.text);
    ASSERT_FALSE(a) << c.text;
    EXPECT_EQ(a.error(), c.error) << c.text;
  }
}

}  // namespace
