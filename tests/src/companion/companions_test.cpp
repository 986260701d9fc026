// The companion's geometry and tray items, the quick-ask panel's rules and the order in which
// the companions start.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "framework/window.hpp"
#include "src/companion/companions.hpp"
#include "src/companion/glimmet.hpp"
#include "src/companion/quick_ask.hpp"
#include "src/settings/settings.hpp"

namespace g = orvane_desktop::glimmet;
namespace qa = orvane_desktop::quick_ask;
namespace companions = orvane_desktop::companions;

namespace {

TEST(Glimmet, ScaleIsHeldToItsRange) {
  struct Case {
    double size, scale;
  } cases[] = {{1.0, 1.0}, {3, 1.6}, {0.1, 0.6}, {0.6, 0.6}, {1.35, 1.35},
               {std::numeric_limits<double>::quiet_NaN(), 1.0}, {std::numeric_limits<double>::infinity(), 1.0}};
  for (auto c : cases) EXPECT_DOUBLE_EQ(g::scale_of(c.size), c.scale) << c.size;
  EXPECT_DOUBLE_EQ(g::kBaseWidth * g::scale_of(3), 320);
  EXPECT_DOUBLE_EQ(g::kBaseHeight * g::scale_of(0.1), 139.2);
}

TEST(Glimmet, DefaultPlacementIsInLogicalPixelsFromTheMonitorsCorner) {
  auto at = g::default_placement(framework::Monitor{0, 0, 1920, 1080, 1.0}, 1.0);
  EXPECT_DOUBLE_EQ(at.x, 1672);
  EXPECT_DOUBLE_EQ(at.y, 752);
  auto doubled = g::default_placement(framework::Monitor{0, 0, 3840, 2160, 2.0}, 1.0);
  EXPECT_EQ(doubled, at);
  // A second monitor to the right: its own corner.
  auto right = g::default_placement(framework::Monitor{1920, 0, 1280, 1024, 1.0}, 1.0);
  EXPECT_DOUBLE_EQ(right.x, 1920 + 1280 - 200 - 48);
  EXPECT_DOUBLE_EQ(right.y, 1024 - 232 - 96);
}

TEST(Glimmet, ResizingKeepsTheBottomCentre) {
  auto grown = g::resized_frame({1672, 752, 200, 232}, 1.35);
  ASSERT_TRUE(grown);
  EXPECT_DOUBLE_EQ(grown->width, 270);
  EXPECT_DOUBLE_EQ(grown->height, 313.2);
  EXPECT_DOUBLE_EQ(grown->x, 1637);
  EXPECT_NEAR(grown->y, 670.8, 1e-9);
  EXPECT_DOUBLE_EQ(grown->x + grown->width / 2, 1672 + 100);
  EXPECT_DOUBLE_EQ(grown->y + grown->height, 752 + 232);
  // Within half a pixel: no change at all.
  EXPECT_FALSE(g::resized_frame({10, 10, 200.4, 231.6}, 1.0));
  EXPECT_TRUE(g::resized_frame({10, 10, 200.5, 232}, 1.0));
}

TEST(GlimmetMenu, NearestScaleChecksExactlyOneSize) {
  struct Case {
    double size, nearest;
  } cases[] = {{0.1, 0.75}, {0.75, 0.75}, {0.875, 0.75}, {0.876, 1.0}, {1.0, 1.0},
               {1.175, 1.0}, {1.18, 1.35}, {9, 1.35}, {-3, 0.75}};
  for (auto c : cases) EXPECT_DOUBLE_EQ(g::nearest_scale(c.size), c.nearest) << c.size;
}

TEST(GlimmetMenu, ItemsFollowTheSettings) {
  g::GlimmetSettings settings;
  settings.enabled = false;
  settings.size = 1.3;
  settings.character = g::Character::cast_face(g::cast()[1].id);
  auto menu = g::GlimmetMenu::build(settings);
  ASSERT_TRUE(menu) << menu.error();
  EXPECT_EQ(menu->show.id(), "show-glimmet");
  EXPECT_EQ(menu->show.accelerator(), std::optional<std::string>("CmdOrCtrl+Shift+B"));
  EXPECT_FALSE(menu->show.checked());
  ASSERT_EQ(menu->cast_items.size(), g::cast().size());
  for (std::size_t i = 0; i < menu->cast_items.size(); ++i) {
    EXPECT_EQ(menu->cast_items[i].second.id(), "glimmet-cast-" + g::cast()[i].id);
    EXPECT_EQ(menu->cast_items[i].second.checked(), i == 1);
  }
  std::vector<bool> sizes;
  for (auto& [scale, item] : menu->size_items) sizes.push_back(item.checked());
  EXPECT_EQ(sizes, (std::vector<bool>{false, false, true}));

  // An agent's face unchecks every cast member; the marks are all rewritten.
  settings.enabled = true;
  settings.size = 0.7;
  settings.character = g::Character::agent("a1", "helper", "Helper");
  ASSERT_TRUE(menu->reflect(settings));
  EXPECT_TRUE(menu->show.checked());
  for (auto& [id, item] : menu->cast_items) EXPECT_FALSE(item.checked()) << id;
  sizes.clear();
  for (auto& [scale, item] : menu->size_items) sizes.push_back(item.checked());
  EXPECT_EQ(sizes, (std::vector<bool>{true, false, false}));
}

TEST(GlimmetMenu, SubmenuLayout) {
  auto menu = g::GlimmetMenu::build({});
  ASSERT_TRUE(menu);
  auto sub = menu->submenu();
  EXPECT_EQ(sub.label, "Glimmet");
  EXPECT_TRUE(sub.enabled);
  const auto& c = sub.children;
  ASSERT_EQ(c.size(), 3 + g::cast().size() + 2);
  EXPECT_EQ(c[0].id, "show-glimmet");
  EXPECT_EQ(c[1].label, "Kích thước");
  ASSERT_EQ(c[1].children.size(), 3u);
  EXPECT_EQ(c[1].children[0].label, "Nhỏ");
  EXPECT_EQ(c[1].children[1].label, "Vừa");
  EXPECT_EQ(c[1].children[2].label, "Lớn");
  EXPECT_EQ(c[2].kind, orvane_desktop::tray::Kind::Separator);
  EXPECT_EQ(c[3].id, "glimmet-cast-" + g::cast()[0].id);
  EXPECT_EQ(c[c.size() - 2].kind, orvane_desktop::tray::Kind::Separator);
  EXPECT_EQ(c.back().id, "customize-glimmet");
  EXPECT_EQ(c.back().label, "Tuỳ chỉnh glimmet…");
  // The tray finds our live handles by id.
  EXPECT_EQ(menu->find("glimmet-size-large"), &menu->size_items[2].second);
  EXPECT_EQ(menu->find("open-console"), nullptr);
}

TEST(QuickAsk, ExtraPanelsAreQuickAskFollowedByAUuid) {
  struct Case {
    const char* label;
    bool extra;
  } cases[] = {{"quick-ask", false},
               {"quick-ask-3f2504e0-4f89-41d3-9a0c-0305e82c3301", true},
               {"quick-ask-3F2504E0-4F89-41D3-9A0C-0305E82C3301", true},
               {"quick-ask-3f2504e04f8941d39a0c0305e82c3301", true},
               {"quick-ask-notes", false},
               {"quick-ask-", false},
               {"glimmet", false}};
  for (auto c : cases) EXPECT_EQ(qa::is_extra_panel(c.label), c.extra) << c.label;
}

TEST(QuickAsk, PanelHeightIsHeld) {
  struct Case {
    double asked;
    int height;
  } cases[] = {{10, 64}, {300, 300}, {900, 560}, {std::numeric_limits<double>::quiet_NaN(), 64}};
  for (auto c : cases) EXPECT_EQ(qa::panel_height(c.asked), c.height) << c.asked;
}

TEST(QuickAsk, FlagsBelongToThePanelWindow) {
  qa::Panels panels;
  EXPECT_EQ(qa::panel_state(panels, "quick-ask").error(), "Quick Ask panel is unavailable");
  (*panels.by_label.lock())->emplace("quick-ask", std::make_shared<qa::PanelState>());
  ASSERT_TRUE(qa::set_quick_ask_pinned(panels, "quick-ask", true));
  EXPECT_EQ(qa::quick_ask_pinned(panels, "quick-ask"), platform::Result<bool>(true));
  EXPECT_EQ(qa::set_quick_ask_picker_open(panels, "glimmet", true).error(), "Quick Ask window required");
  EXPECT_FALSE(qa::panel_state(panels, "quick-ask").value()->picker_open.load());
}

struct Recorder {
  std::vector<std::string> calls, lines;
  bool grant_fails = false, sync_fails = false, panel_exists = false;
  companions::Steps steps() {
    companions::Steps s;
    s.grant = [this](const platform::url::Url&) -> platform::Status {
      calls.push_back("grant");
      if (grant_fails) return platform::fail("refused");
      return {};
    };
    s.sync_glimmet = [this](const platform::url::Url&, const orvane_desktop::settings::Settings&) -> platform::Status {
      calls.push_back("sync");
      if (sync_fails) return platform::fail("no window");
      return {};
    };
    s.has_quick_ask = [this] { return panel_exists; };
    s.prepare_quick_ask = [this](const platform::url::Url&, const orvane_desktop::settings::Settings&) -> platform::Status {
      calls.push_back("prepare");
      panel_exists = true;
      return {};
    };
    s.complain = [this](const std::string& line) { lines.push_back(line); };
    return s;
  }
};

TEST(StartCompanions, AFailedGrantStartsNothing) {
  auto server = *platform::url::parse("https://s.example/team/");
  Recorder r;
  r.grant_fails = true;
  companions::start_companions(r.steps(), server, {});
  EXPECT_EQ(r.calls, std::vector<std::string>{"grant"});
  EXPECT_EQ(r.lines, std::vector<std::string>{"console: refused"});
}

TEST(StartCompanions, ACompanionFailureStillPreparesThePanelOnce) {
  auto server = *platform::url::parse("https://s.example/team/");
  Recorder r;
  r.sync_fails = true;
  companions::start_companions(r.steps(), server, {});
  companions::start_companions(r.steps(), server, {});
  EXPECT_EQ(r.calls, (std::vector<std::string>{"grant", "sync", "prepare", "grant", "sync"}));
  EXPECT_EQ(r.lines, (std::vector<std::string>{"glimmet: no window", "glimmet: no window"}));
}

}  // namespace

namespace {

TEST(QuickAsk, PanelIsCentredAFifthDown) {
  struct Case {
    framework::Monitor monitor;
    int width;
    std::pair<int, int> at;
  } cases[] = {{{0, 0, 1920, 1080, 1}, 680, {620, 216}},
               {{1920, 0, 1280, 1024, 1}, 680, {1920 + 300, 204}},
               {{0, 0, 600, 400, 1}, 680, {-40, 80}}};  // wider than the monitor: left of its edge
  for (const auto& c : cases) EXPECT_EQ(qa::panel_position(c.monitor, c.width), c.at) << c.monitor.width;
}

}  // namespace
