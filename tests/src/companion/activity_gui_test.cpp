// The activity submenu in the real tray menu, as the desktop reads it over the session bus from a
// stand-in status-notifier watcher: a report shows up, a folder is revoked from it, the screen
// item follows the allowance, and a forgotten window's entries go.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "support/dbusmenu_node.hpp"
#include "config/context.hpp"
#include "framework/app.hpp"
#include "framework/tray.hpp"
#include "platform/runtime.hpp"
#include "src/companion/activity.hpp"
#include "src/commands.hpp"
#include "src/device/computer_access.hpp"
#include "src/device/routine_access.hpp"
#include "src/local_work/screen.hpp"
#include "src/settings/settings.hpp"
#include "src/companion/companions.hpp"
#include "src/shell/shell_menu.hpp"
#include "support/gio_test_helpers.hpp"
#include "support/temp_home.hpp"

using namespace test_support;
using namespace orvane_desktop;

namespace {

using Node = test_support::MenuNode;
using test_support::find_label;

std::vector<std::string> labels(const Node* n) {
  std::vector<std::string> out;
  if (n)
    for (const auto& c : n->children) out.push_back(c.label);
  return out;
}

const std::string kEntry = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
const std::string kConversation = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

class ActivityGui : public ::testing::Test {
 protected:
  void SetUp() override {
    gtk_init(nullptr, nullptr);
    platform::main_thread::adopt_current();
    watcher_ = std::make_unique<Mock>("org.kde.StatusNotifierWatcher",
                                      std::vector<std::string>{"--template", support_file("status_notifier_watcher.py")});
    ASSERT_TRUE(watcher_->ok()) << watcher_->error();
    app_ = std::make_unique<framework::App>(std::make_shared<const framework::Context>(config::build_context(config::ui_pages)));
    app_->manage(std::make_shared<activity::Activity>());
    app_->manage(std::make_shared<screen::ScreenState>());
    app_->manage(std::make_shared<computer_access::Access>());
    app_->manage(std::make_shared<routine_access::Access>());
    framework::App* app = app_.get();
    hooks_.activity_menu = [app] { return activity::menu(*app); };
    hooks_.activity = [this, app](const std::string& id) {
      chosen_.push_back(id);
      return activity::handle(*app, id);
    };
    hooks_.complain = [this](std::string_view label, std::string_view message) {
      complaints_.push_back(std::string(label) + ": " + std::string(message));
    };
  }
  void TearDown() override {
    framework::Tray::remove("tray");
    framework::set_menu_handler(nullptr);
  }

  void install() {
    ASSERT_TRUE(companions::install_tray(*app_, settings::current(app_->paths()), hooks_));
    std::string item;
    ASSERT_TRUE(pump_until([&] {
      item = first_registered_item();
      return !item.empty();
    }));
    if (item[0] != '/') item = item.substr(item.find('/'));
    GVariant* r = call(g_dbus_connection_get_unique_name(session_bus()), item, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
    ASSERT_NE(r, nullptr);
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    menu_path_ = g_variant_get_string(v, nullptr);
    g_variant_unref(v);
    g_variant_unref(r);
  }

  Node submenu() {
    Node n = test_support::read_layout(menu_path_);
    EXPECT_FALSE(n.children.empty());
    const Node* sub = find_label(n, activity::kMenuLabel);
    return sub ? *sub : Node{};
  }

  void click(const Node& n) {
    GVariant* r = call(g_dbus_connection_get_unique_name(session_bus()), menu_path_, "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", n.id, "clicked", g_variant_new_int32(0), 0u));
    if (r) g_variant_unref(r);
  }

  TempHome home_;
  std::unique_ptr<Mock> watcher_;
  std::unique_ptr<framework::App> app_;
  shell_menu::TrayHooks hooks_;
  std::vector<std::string> chosen_, complaints_;
  std::string menu_path_;
};

TEST_F(ActivityGui, TheSubmenuFollowsReportsGrantsAndTheScreen) {
  settings::Settings s;
  s.local_grants = {{"/home/u/site", local_work::Mode::WorkspaceWrite}, {"/home/u/notes", local_work::Mode::ReadOnly}};
  ASSERT_TRUE(settings::save(app_->paths(), s));
  install();

  Node sub = submenu();
  EXPECT_EQ(labels(&sub), (std::vector<std::string>{"Mức sẵn sàng của ứng dụng…", "Lấy lại quyền điều khiển màn hình",
                                                    "/home/u/site", "/home/u/notes"}));
  ASSERT_EQ(sub.children.size(), 4u);
  EXPECT_FALSE(sub.children[1].enabled) << "no screen allowance";

  // The console reports one entry through the page command (no server set, no origin): the tray
  // menu is rebuilt with it.
  commands::Services services;
  services.app = app_.get();
  services.paths = app_->paths();
  const commands::Command* command = commands::find("desktop_activity");
  ASSERT_NE(command, nullptr);
  auto payload = commands::Payload::of(platform::json::Value{
      {"entries",
       {{{"id", kEntry}, {"title", "Fix the\nbuild"}, {"path", "/chat/1"}, {"stop_conversation", kConversation},
         {"question", true}}}},
      {"conversationId", kConversation},
      {"origin", nullptr}});
  auto refused = commands::run(services, *command, payload, commands::Caller{"glimmet", "glimmet"});
  EXPECT_EQ(refused.value, platform::json::Value("This window cannot publish activity."));
  auto reply = commands::run(services, *command, payload, commands::Caller{"main", "main"});
  ASSERT_TRUE(reply.ok) << reply.value;
  EXPECT_TRUE(reply.value.is_null());
  EXPECT_EQ(activity::conversation_by_window(*app_->state<activity::Activity>(), "main"), kConversation);
  ASSERT_TRUE(pump_until([&] { return find_label(submenu(), "Fix thebuild") != nullptr; }));
  sub = submenu();
  const Node* entry = find_label(sub, "Fix thebuild");
  EXPECT_EQ(labels(entry), (std::vector<std::string>{"Mở", "Dừng"}));
  ASSERT_EQ(entry->children.size(), 2u);
  EXPECT_TRUE(entry->children[1].enabled);

  // A stop goes to the pages without touching the menu.
  click(entry->children[1]);
  ASSERT_TRUE(pump_until([&] { return chosen_.size() == 1; }));
  EXPECT_EQ(chosen_[0], "activity:stop:" + kEntry);

  // Revoking a folder from the tray takes it out of the settings and the submenu.
  const Node* site = find_label(sub, "/home/u/site");
  ASSERT_NE(site, nullptr);
  ASSERT_EQ(site->children.size(), 1u);
  click(site->children[0]);
  ASSERT_TRUE(pump_until([&] { return find_label(submenu(), "/home/u/site") == nullptr; }));
  EXPECT_EQ(chosen_.back(), "activity:folder:/home/u/site");
  EXPECT_EQ(settings::current(app_->paths()).local_grants,
            (std::vector<local_work::Grant>{{"/home/u/notes", local_work::Mode::ReadOnly}}));

  // The screen item follows the allowance; taking control back greys it out again.
  {
    auto screen = app_->state<screen::ScreenState>();
    std::lock_guard lock(screen->mutex);
    screen->allowed_until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  }
  ASSERT_TRUE(activity::refresh(*app_));
  ASSERT_TRUE(pump_until([&] { return submenu().children.at(1).enabled; }));
  click(submenu().children.at(1));
  ASSERT_TRUE(pump_until([&] { return !submenu().children.at(1).enabled; }));

  // The window goes: so do its entries.
  ASSERT_TRUE(activity::remove_source(*app_, "main"));
  ASSERT_TRUE(pump_until([&] { return find_label(submenu(), "Fix thebuild") == nullptr; }));
  EXPECT_TRUE(complaints_.empty()) << complaints_.front();
}

// An event the item cannot send (a consent id that is not UTF-8 cannot be written as JSON) is a
// failure of the item, which the tray's handler hands to complain.
TEST_F(ActivityGui, AnEventThatCannotBeSentFailsTheItem) {
  install();
  auto failed = activity::handle(*app_, "activity:revoke:c\xff");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), testing::StartsWith("The event desktop:access-changed cannot be sent: "));
  shell_menu::handle_menu_event(*app_, "activity:revoke:c\xff");
  ASSERT_EQ(complaints_.size(), 1u);
  EXPECT_EQ(complaints_[0], "menu action activity:revoke:c\xff failed: " + failed.error());
}

}  // namespace
