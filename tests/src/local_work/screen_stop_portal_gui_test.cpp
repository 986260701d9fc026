// The stop key of screen use on a Wayland desktop whose portal binds shortcuts and asks the
// person first (tests/support/global_shortcuts_portal.py stands in for KDE's): nothing waits for
// the answer, the outline comes once the key is had and names it, and where the person refuses
// it the outline names the way to stop that exists.

#include <gtest/gtest.h>

#include "framework/shortcuts.hpp"
#include "support/gio_test_helpers.hpp"
#include "support/gui_app.hpp"
#include "support/portal_stand_in.hpp"
#include "src/local_work/screen.hpp"

using namespace orvane_desktop;

namespace {

const char* kPortal = test_support::kPortalName;

std::size_t overlays(framework::App& app) {
  std::size_t n = 0;
  for (auto& w : app.windows()) n += w.alive() && w.label() == screen::kOverlayLabel;
  return n;
}

unsigned binds() { return test_support::portal_count("org.freedesktop.portal.GlobalShortcuts", "Binds"); }

void answer() {
  if (GVariant* r = test_support::portal_mock_call("Answer")) g_variant_unref(r);
}

std::vector<std::string> portal(const std::string& parameters) {
  return test_support::portal_arguments("global_shortcuts_portal.py", parameters);
}

TEST(ScreenStopThroughThePortal, TheOutlineComesWithTheDesktopsAnswer) {
  ::setenv("XDG_SESSION_TYPE", "wayland", 1);
  auto asking = std::make_unique<test_support::Mock>(kPortal, portal(R"({"hold": true})"));
  ASSERT_TRUE(asking->ok()) << asking->error();
  gui_app::run_app([&](framework::App& app) {
    app.manage(std::make_shared<screen::ScreenState>());
    (void)framework::shortcut_reach();
    ASSERT_TRUE(gui_app::spin_until([] { return framework::shortcut_reach() == framework::ShortcutReach::desktop; }, 10));

    bool shown = false;
    screen::hold_on_main(app, screen::Offer{}, [&] { shown = true; });
    ASSERT_TRUE(gui_app::spin_until([] { return binds() == 1; }, 10));
    EXPECT_FALSE(shown);
    EXPECT_EQ(overlays(app), 0u) << "no outline promises the key before the desktop has it";
    answer();
    ASSERT_TRUE(gui_app::spin_until([&] { return shown; }, 10));
    EXPECT_EQ(overlays(app), 1u);
    EXPECT_TRUE(framework::global_shortcut_registered(std::string(screen::kStopShortcut)));
    EXPECT_TRUE(gui_app::spin_until(
        [&] { return gui_app::url_of(app, screen::kOverlayLabel).ends_with("/screen-overlay.html"); }))
        << gui_app::url_of(app, screen::kOverlayLabel);
    screen::release(app);
    EXPECT_TRUE(gui_app::spin_until([&] { return overlays(app) == 0; }, 5));
    EXPECT_FALSE(framework::global_shortcut_registered(std::string(screen::kStopShortcut)));

    ASSERT_TRUE(gui_app::spin_until([] { return binds() == 2; }, 10));  // the set without the key
    answer();

    // Released while the desktop is still asking: no outline comes afterwards.
    shown = false;
    screen::hold_on_main(app, screen::Offer{}, [&] { shown = true; });
    screen::release(app);
    ASSERT_TRUE(gui_app::spin_until([] { return binds() == 3; }, 10));
    answer();
    ASSERT_TRUE(gui_app::spin_until([&] { return shown; }, 10));
    EXPECT_EQ(overlays(app), 0u);

    // The person refuses the key: the outline names the way that exists (no tray, no companion:
    // closing the console).
    asking.reset();
    ASSERT_TRUE(gui_app::spin_until([] { return !test_support::has_owner(kPortal); }, 10));
    test_support::Mock refusing(kPortal, portal(R"({"refuse": true})"));
    ASSERT_TRUE(refusing.ok()) << refusing.error();
    shown = false;
    screen::hold_on_main(app, screen::Offer{}, [&] { shown = true; });
    ASSERT_TRUE(gui_app::spin_until([&] { return shown; }, 10));
    EXPECT_EQ(overlays(app), 1u);
    EXPECT_FALSE(framework::global_shortcut_registered(std::string(screen::kStopShortcut)));
    EXPECT_TRUE(gui_app::spin_until(
        [&] { return gui_app::url_of(app, screen::kOverlayLabel).ends_with("/screen-overlay.html?stop=window"); }))
        << gui_app::url_of(app, screen::kOverlayLabel);
    screen::release(app);
    EXPECT_TRUE(gui_app::spin_until([&] { return overlays(app) == 0; }, 5));
  });
}

}  // namespace
