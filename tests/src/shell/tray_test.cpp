#include "src/shell/tray.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tray = orvane_desktop::tray;
using tray::Kind;

namespace {

// One line per entry: "kind id|label|enabled|accelerator", children indented.
void describe(const std::vector<tray::Entry>& menu, std::vector<std::string>& out, const std::string& indent = "") {
  for (const auto& e : menu) {
    const char* kind = e.kind == Kind::Item ? "item" : e.kind == Kind::Check ? "check"
                     : e.kind == Kind::Submenu ? "submenu" : e.kind == Kind::Separator ? "separator" : "quit";
    std::string line = indent + kind;
    if (e.kind != Kind::Separator) {
      line += " " + e.id + "|" + e.label + "|" + (e.enabled ? "on" : "off");
      if (e.accelerator) line += "|" + *e.accelerator;
      if (e.kind == Kind::Check) line += e.checked ? "|checked" : "|unchecked";
    }
    out.push_back(line);
    describe(e.children, out, indent + "  ");
  }
}

std::vector<std::string> describe(const std::vector<tray::Entry>& menu) {
  std::vector<std::string> out;
  describe(menu, out);
  return out;
}

}  // namespace

TEST(TrayMenu, LayoutWithoutPinnedAgents) {
  tray::MenuFacts facts;
  facts.glimmet_menu = tray::submenu("Glimmet", {tray::check("show-glimmet", "Hiện glimmet", true, true, "CmdOrCtrl+Shift+B")});
  facts.activity_menu = tray::submenu("Hoạt động và quyền truy cập", {tray::item("activity:none", "Không có hoạt động", false)});
  facts.glimmet_menu.enabled = false;  // every submenu of the tray is enabled all the same
  EXPECT_EQ(describe(tray::tray_menu(facts)),
            (std::vector<std::string>{
                "item open-console|Mở Mirevo|on",
                "item new-chat|Cuộc trò chuyện mới|on|CmdOrCtrl+N",
                "item quick-ask|Hỏi nhanh|on",
                "item screenshot-chat|Chụp màn hình vào cuộc trò chuyện mới|on",
                "separator",
                "submenu |Glimmet|on",
                "  check show-glimmet|Hiện glimmet|on|CmdOrCtrl+Shift+B|checked",
                "submenu |Hoạt động và quyền truy cập|on",
                "  item activity:none|Không có hoạt động|off",
                "submenu |Mirevo trên máy này|on",
                "  item local-start|Bật|off",
                "  item local-stop|Tắt|off",
                "  item local-update|Cập nhật không gian làm việc cục bộ…|off",
                "separator",
                "item settings|Cài đặt…|on|CmdOrCtrl+,",
                "item change-server|Đổi máy chủ…|on",
                "item check-updates|Kiểm tra bản cập nhật…|on",
                "item export-diagnostics|Xuất báo cáo chẩn đoán…|on",
                "separator",
                "quit |Thoát Mirevo|on",
            }));
}

TEST(TrayMenu, PinnedAgentsSitBetweenNewChatAndQuickAsk) {
  tray::MenuFacts facts;
  facts.pinned_agents = {{"6f1c2d3e-0000-4000-8000-000000000001", "Trợ lý viết"},
                         {"6f1c2d3e-0000-4000-8000-000000000002", "Research"}};
  auto lines = describe(tray::tray_menu(facts));
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[1], "item new-chat|Cuộc trò chuyện mới|on|CmdOrCtrl+N");
  EXPECT_EQ(lines[2], "submenu |Trò chuyện mới với|on");
  EXPECT_EQ(lines[3], "  item pinned-agent-6f1c2d3e-0000-4000-8000-000000000001|Trợ lý viết|on");
  EXPECT_EQ(lines[4], "  item pinned-agent-6f1c2d3e-0000-4000-8000-000000000002|Research|on");
  EXPECT_EQ(lines[5], "item quick-ask|Hỏi nhanh|on");
}

TEST(TrayMenu, EnabledStatesFollowPolicyAndLocalInstances) {
  struct Case {
    bool locked, selected, installed;
  };
  for (Case c : {Case{false, false, false}, Case{true, false, false}, Case{false, true, false},
                 Case{false, false, true}, Case{true, true, true}}) {
    tray::MenuFacts facts;
    facts.server_locked = c.locked;
    facts.local_selected = c.selected;
    facts.local_installed = c.installed;
    facts.local_updates = true;
    auto menu = tray::tray_menu(facts);
    EXPECT_EQ(tray::find(menu, "change-server")->enabled, !c.locked);
    EXPECT_EQ(tray::find(menu, "local-start")->enabled, c.selected);
    EXPECT_EQ(tray::find(menu, "local-stop")->enabled, c.selected);
    EXPECT_EQ(tray::find(menu, "local-update")->enabled, c.installed);
    for (const char* always : {"open-console", "new-chat", "quick-ask", "screenshot-chat", "settings",
                               "check-updates", "export-diagnostics"}) {
      EXPECT_TRUE(tray::find(menu, always)->enabled) << always;
    }
    // Without the update screen wired, "local-update" stays greyed out.
    facts.local_updates = false;
    EXPECT_FALSE(tray::find(tray::tray_menu(facts), "local-update")->enabled);
  }
}

TEST(TrayMenu, ShortcutsShowBesideTheirItems) {
  tray::MenuFacts facts;
  facts.accelerators.open_console = "CmdOrCtrl+Shift+O";
  facts.accelerators.quick_ask = "Alt+Space";
  auto menu = tray::tray_menu(facts);
  EXPECT_EQ(tray::find(menu, "open-console")->accelerator, "CmdOrCtrl+Shift+O");
  EXPECT_EQ(tray::find(menu, "quick-ask")->accelerator, "Alt+Space");
  EXPECT_EQ(tray::find(menu, "screenshot-chat")->accelerator, std::nullopt);
}

TEST(Tooltip, WhicheverWasSetLast) {
  tray::Tooltip tip;
  EXPECT_EQ(tip.text(), "Mirevo");
  EXPECT_EQ(tip.badge(3), "Mirevo (3)");
  EXPECT_EQ(tip.working(false), "Mirevo");
  EXPECT_EQ(tip.working(true), "Mirevo - an agent is working on this computer");
  EXPECT_EQ(tip.badge(0), "Mirevo (0)");
  EXPECT_EQ(tip.badge(std::nullopt), "Mirevo");
  EXPECT_EQ(tip.text(), "Mirevo");
}

// The link's wait for the credential store is said for as long as it lasts, set once: a badge or
// the working state set meanwhile shows beside it, and once it ends, what was set last stays.
TEST(Tooltip, TheLinksWaitStaysBesideWhateverIsSetMeanwhile) {
  const std::string wait = "the device link waits until the credential store can save again";
  tray::Tooltip tip;
  EXPECT_EQ(tip.link_waiting(true), "Mirevo - " + wait);
  EXPECT_EQ(tip.badge(2), "Mirevo (2) - " + wait);
  EXPECT_EQ(tip.working(true), "Mirevo - an agent is working on this computer; " + wait);
  EXPECT_EQ(tip.working(false), "Mirevo - " + wait);
  EXPECT_EQ(tip.badge(std::nullopt), "Mirevo - " + wait);
  EXPECT_EQ(tip.badge(5), "Mirevo (5) - " + wait);
  EXPECT_EQ(tip.text(), "Mirevo (5) - " + wait);
  EXPECT_EQ(tip.link_waiting(false), "Mirevo (5)");
  EXPECT_EQ(tip.working(true), "Mirevo - an agent is working on this computer");
  EXPECT_EQ(tip.link_waiting(true), "Mirevo - an agent is working on this computer; " + wait);
  EXPECT_EQ(tip.link_waiting(false), "Mirevo - an agent is working on this computer");
}

TEST(MenuDispatch, EveryIdReachesItsAction) {
  using tray::Command;
  auto cast = [](std::string_view id) { return id == "pip" || id == "activity:x"; };
  struct Case {
    const char* id;
    tray::MenuAction action;
  };
  const Case cases[] = {
      {"open-console", {Command::BringConsole, "", 0, true}},
      {"new-chat", {Command::OpenChat, "", 0, true}},
      {"quick-ask", {Command::ToggleQuickAsk, "", 0, true}},
      {"screenshot-chat", {Command::ScreenshotToChat, "", 0, false}},
      {"settings", {Command::OpenConsoleAt, "/settings/profile", 0, true}},
      {"change-server", {Command::ChangeServer, "", 0, true}},
      {"local-start", {Command::LocalStart, "", 0, false}},
      {"local-stop", {Command::LocalStop, "", 0, false}},
      {"local-update", {Command::ShowLocalUpdates, "", 0, true}},
      {"check-updates", {Command::CheckUpdates, "", 0, false}},
      {"export-diagnostics", {Command::ExportDiagnostics, "", 0, false}},
      {"show-glimmet", {Command::ToggleGlimmet, "", 0, true}},
      {"glimmet-size-small", {Command::GlimmetSize, "", 0.75, true}},
      {"glimmet-size-medium", {Command::GlimmetSize, "", 1.0, true}},
      {"glimmet-size-large", {Command::GlimmetSize, "", 1.35, true}},
      {"customize-glimmet", {Command::OpenConsoleAt, "/settings/desktop/glimmet", 0, true}},
      {"glimmet-cast-pip", {Command::GlimmetCast, "pip", 0, true}},
      {"glimmet-cast-nobody", {}},
      {"glimmet-cast-", {}},
      {"activity:consent:42", {Command::Activity, "activity:consent:42", 0, false}},
      {"pinned-agent-abc&x=1", {Command::OpenConsoleAt, "/chat?with=abc&x=1", 0, true}},
      {"pinned-agent-", {Command::OpenConsoleAt, "/chat?with=", 0, true}},
      {"quit", {}},
      {"", {}},
      {"Open-Console", {}},
      {"glimmet-size-huge", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(tray::dispatch(c.id, cast), c.action) << c.id;
  EXPECT_EQ(tray::dispatch("glimmet-cast-pip", nullptr), tray::MenuAction{});
}

TEST(MenuDispatch, FailureLine) {
  EXPECT_EQ(tray::menu_failure("pinned-agent-7", "No window."), "menu action pinned-agent-7 failed: No window.");
}

TEST(TrayMenu, AcceleratorsFromShortcutViews) {
  auto views = platform::json::Ordered::parse(R"([
    {"action": "open_console", "accelerator": "CmdOrCtrl+Shift+O", "problem": null},
    {"action": "screenshot_chat", "accelerator": "CmdOrCtrl+Shift+A", "problem": "Taken by another program."},
    {"action": "quick_ask", "accelerator": null, "problem": null},
    {"action": "dictate", "accelerator": "Alt+Shift+Space", "problem": null}
  ])");
  tray::Accelerators keys = tray::accelerators_from_views(views);
  EXPECT_EQ(keys.open_console, "CmdOrCtrl+Shift+O");
  EXPECT_EQ(keys.screenshot_chat, std::nullopt);
  EXPECT_EQ(keys.quick_ask, std::nullopt);
}
