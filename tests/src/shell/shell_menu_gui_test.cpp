// The tray as the desktop sees it (a stand-in status-notifier watcher, the item's dbusmenu read
// over the private session bus), the menu handler reaching its hooks, the tooltip and the
// diagnostics export.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "support/dbusmenu_node.hpp"
#include "config/context.hpp"
#include "framework/app.hpp"
#include "framework/tray.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"
#include "shell_core/managed.hpp"
#include "src/local_stack/local_instances.hpp"
#include "src/shell/shell_menu.hpp"
#include "support/gio_test_helpers.hpp"
#include "support/temp_home.hpp"

using namespace test_support;
namespace sm = orvane_desktop::shell_menu;

namespace {

using Node = test_support::MenuNode;
using test_support::find_label;

std::shared_ptr<const framework::Context> context() {
  static auto made = std::make_shared<const framework::Context>(config::build_context(config::ui_pages));
  return made;
}

class ShellMenuGui : public ::testing::Test {
 protected:
  void SetUp() override {
    gtk_init(nullptr, nullptr);
    platform::main_thread::adopt_current();
    watcher_ = std::make_unique<Mock>("org.kde.StatusNotifierWatcher",
                                      std::vector<std::string>{"--template", support_file("status_notifier_watcher.py")});
    ASSERT_TRUE(watcher_->ok()) << watcher_->error();
    app_ = std::make_unique<framework::App>(context());
    hooks_.bring_console = [this] { return record("bring_console"); };
    hooks_.open_in_console_at = [this](const std::string& path, sm::TrayHooks::Done done) {
      record("open_in_console_at " + path);
      // The page's router answers later than the click.
      if (path == "/settings/profile") {
        g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer p) -> gboolean {
          (*static_cast<sm::TrayHooks::Done*>(p))(std::unexpected(std::string("The console is closed.")));
          return G_SOURCE_REMOVE;
        }, new sm::TrayHooks::Done(std::move(done)), [](gpointer p) { delete static_cast<sm::TrayHooks::Done*>(p); });
        return;
      }
      done({});
    };
    hooks_.change_server = [this] { return record("change_server"); };
  }
  void TearDown() override {
    framework::Tray::remove("tray");
    framework::set_menu_handler(nullptr);
  }

  platform::Status record(std::string what) {
    calls_.push_back(std::move(what));
    return {};
  }

  void install(bool locked) {
    if (locked) {
      auto policy = shell_core::ManagedPolicy::make("https://agents.example.org", true, false);
      ASSERT_TRUE(policy) << policy.error();
      app_->manage(std::make_shared<shell_core::managed::Managed>(shell_core::managed::Managed{*policy}));
    }
    auto installed = sm::install_menu(*app_, orvane_desktop::settings::Settings{}, hooks_);
    ASSERT_TRUE(installed) << installed.error();
    item_ = registered_item();
    ASSERT_FALSE(item_.empty());
    menu_path_ = property("Menu");
    ASSERT_FALSE(menu_path_.empty());
  }

  std::string registered_item() {
    std::string item;
    pump_until([&] {
      item = first_registered_item();
      return !item.empty();
    });
    return item[0] == '/' || item.empty() ? item : item.substr(item.find('/'));
  }

  std::string property(const char* name) {
    GVariant* r = call(g_dbus_connection_get_unique_name(session_bus()), item_, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    if (!r) return {};
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    std::string out = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)
                          ? g_variant_get_string(v, nullptr)
                          : "";
    g_variant_unref(v);
    g_variant_unref(r);
    return out;
  }

  Node layout() {
    Node n = test_support::read_layout(menu_path_);
    EXPECT_FALSE(n.children.empty());
    return n;
  }

  void click(const std::string& label) {
    Node root = layout();
    const Node* n = find_label(root, label);
    ASSERT_NE(n, nullptr) << label;
    GVariant* r = call(g_dbus_connection_get_unique_name(session_bus()), menu_path_, "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", n->id, "clicked", g_variant_new_int32(0), 0u));
    if (r) g_variant_unref(r);
  }

  TempHome home_;
  std::unique_ptr<Mock> watcher_;
  std::unique_ptr<framework::App> app_;
  sm::TrayHooks hooks_;
  std::vector<std::string> calls_;
  std::string item_;
  std::string menu_path_;
};

TEST_F(ShellMenuGui, TheTrayShowsTheWholeMenu) {
  install(false);
  EXPECT_EQ(property("Title"), "Mirevo");
  Node root = layout();
  std::vector<std::string> top;
  for (const auto& n : root.children) top.push_back(n.type == "separator" ? "-" : n.label);
  EXPECT_EQ(top, (std::vector<std::string>{"Mở Mirevo", "Cuộc trò chuyện mới", "Hỏi nhanh",
                                           "Chụp màn hình vào cuộc trò chuyện mới", "-", "Glimmet",
                                           "Hoạt động và quyền truy cập", "Mirevo trên máy này", "-", "Cài đặt…",
                                           "Đổi máy chủ…", "Kiểm tra bản cập nhật…", "Xuất báo cáo chẩn đoán…", "-",
                                           "Thoát Mirevo"}))
      << "labels as the tray shows them";
  const Node* local = find_label(root, "Mirevo trên máy này");
  ASSERT_NE(local, nullptr);
  ASSERT_EQ(local->children.size(), 3u);
  // No registered local instance: the local workspace items are greyed out.
  for (const auto& n : local->children) EXPECT_FALSE(n.enabled) << n.label;
  EXPECT_TRUE(find_label(root, "Đổi máy chủ…")->enabled);
  EXPECT_TRUE(local->enabled);

  // The server switch arriving at a local instance enables start and stop in place; update
  // stays greyed out while no registered instance is installed.
  auto state = app_->state<sm::ShellMenu>();
  ASSERT_TRUE(state);
  ASSERT_TRUE(state->reflect_local_instance(*app_, true));
  ASSERT_TRUE(pump_until([&] { return find_label(layout(), "Bật")->enabled; }));
  EXPECT_TRUE(find_label(layout(), "Tắt")->enabled);
  EXPECT_FALSE(find_label(layout(), "Cập nhật không gian làm việc cục bộ…")->enabled);
}

TEST_F(ShellMenuGui, ALockedPolicyGreysOutChangeServer) {
  install(true);
  Node root = layout();
  ASSERT_NE(find_label(root, "Đổi máy chủ…"), nullptr);
  EXPECT_FALSE(find_label(root, "Đổi máy chủ…")->enabled);
  EXPECT_TRUE(find_label(root, "Mở Mirevo")->enabled);
}

TEST_F(ShellMenuGui, ChosenItemsReachTheirActionsAndFailuresArePrinted) {
  install(false);
  click("Mở Mirevo");
  ASSERT_TRUE(pump_until([&] { return calls_.size() == 1; }));
  click("Đổi máy chủ…");
  ASSERT_TRUE(pump_until([&] { return calls_.size() == 2; }));
  testing::internal::CaptureStderr();
  click("Cài đặt…");
  ASSERT_TRUE(pump_until([&] { return calls_.size() == 3; }));
  pump_for(200);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(calls_, (std::vector<std::string>{"bring_console", "change_server", "open_in_console_at /settings/profile"}));
  EXPECT_EQ(err, "menu action settings failed: The console is closed.\n");

  // An action start-up has not wired answers with a failure line instead of doing nothing silently.
  testing::internal::CaptureStderr();
  sm::handle_menu_event(*app_, "new-chat");
  EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::StartsWith("menu action new-chat failed: "));
}

// "local-update" leads to the local workspace's update screen; until that screen is wired the
// item is greyed out, even with an installed local instance.
TEST_F(ShellMenuGui, LocalUpdateIsGreyedOutUntilItsScreenIsWired) {
  auto registry = app_->paths().config_dir();
  ASSERT_TRUE(registry);
  std::filesystem::create_directories(*registry);
  std::ofstream(*registry / "local-instances.json") << orvane_desktop::local_instances::write(
      {orvane_desktop::local_instances::Instance{"a1b2c3d4-0000-4000-8000-000000000001", "Home", 3000, 8000, true}});
  for (bool wired : {false, true}) {
    SCOPED_TRACE(wired ? "wired" : "not wired");
    if (wired) hooks_.show_local_updates = [this] { return record("show_local_updates"); };
    install(false);
    const Node* update = find_label(layout(), "Cập nhật không gian làm việc cục bộ…");
    ASSERT_NE(update, nullptr);
    EXPECT_EQ(update->enabled, wired);
    auto state = app_->state<sm::ShellMenu>();
    ASSERT_TRUE(state->reflect_local_instance(*app_, false));
    pump_for(200);
    EXPECT_EQ(find_label(layout(), "Cập nhật không gian làm việc cục bộ…")->enabled, wired);
    framework::Tray::remove("tray");
    app_ = std::make_unique<framework::App>(context());
  }
}

TEST_F(ShellMenuGui, TheTooltipHoldsWhateverWasSetLast) {
  install(false);
  ASSERT_TRUE(sm::tray_badge(*app_, 3));
  EXPECT_TRUE(pump_until([&] { return property("Title") == "Mirevo (3)"; }));
  std::thread([&] { sm::tray_working(*app_, true); }).join();
  EXPECT_TRUE(pump_until([&] { return property("Title") == "Mirevo - an agent is working on this computer"; }));
  sm::tray_working(*app_, false);
  EXPECT_TRUE(pump_until([&] { return property("Title") == "Mirevo"; }));
  // The link's wait stays beside a badge set after it, until it ends.
  const std::string wait = "the device link waits until the credential store can save again";
  std::thread([&] { sm::tray_link_waiting(*app_, true); }).join();
  ASSERT_TRUE(sm::tray_badge(*app_, 4));
  EXPECT_TRUE(pump_until([&] { return property("Title") == "Mirevo (4) - " + wait; })) << property("Title");
  sm::tray_link_waiting(*app_, false);
  EXPECT_TRUE(pump_until([&] { return property("Title") == "Mirevo (4)"; })) << property("Title");
}

TEST_F(ShellMenuGui, TheExportedReportParsesAndHoldsItsKeys) {
  std::string target = (std::filesystem::temp_directory_path() / ("orvane-report-" + std::to_string(getpid()) + ".json"));
  std::filesystem::remove(target);
  hooks_.choose_save_path = [target](std::function<void(std::optional<std::string>)> done) { done(target); };
  install(false);
  click("Xuất báo cáo chẩn đoán…");
  ASSERT_TRUE(pump_until([&] { return std::filesystem::exists(target) && std::filesystem::file_size(target) > 0; }, 10000));
  pump_for(200);
  std::ifstream in(target);
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = platform::json::parse_value(text.str());
  ASSERT_TRUE(parsed) << parsed.error();
  std::vector<std::string> keys;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"app", "coding_agents", "last_crashes", "last_local_runtime_failure", "note",
                                            "permissions", "server"}));
  EXPECT_TRUE((*parsed)["server"].is_null());
  EXPECT_EQ((*parsed)["app"]["version"], "0.2.0");
  // Every part says what it found: the web engine's version, the readiness record, and both
  // coding agents as detected (neither is installed for the test's account).
  EXPECT_THAT((*parsed)["app"]["webkitgtk"].get<std::string>(), testing::MatchesRegex("[0-9]+\\.[0-9]+\\.[0-9]+"));
  EXPECT_EQ((*parsed)["coding_agents"],
            platform::json::parse_value(R"([{"installed":false,"name":"Claude Code","signed_in":null,"version":null},)"
                                        R"({"installed":false,"name":"Codex","signed_in":null,"version":null}])")
                .value());
  EXPECT_EQ((*parsed)["permissions"], (platform::json::Value{{"accessibility", "unsupported"},
                                                             {"connection_revision", ""},
                                                             {"microphone", "unsupported"},
                                                             {"notifications", "unsupported"},
                                                             {"screen_capture", "unsupported"}}));
  std::filesystem::remove(target);
}

// Without a test's chooser the real save dialog opens, titled and with the suggested name;
// cancelling it writes nothing.
TEST_F(ShellMenuGui, TheSaveDialogHasItsTitleAndSuggestedName) {
  install(false);
  auto open_dialog = []() -> GtkWindow* {
    GList* all = gtk_window_list_toplevels();
    GtkWindow* found = nullptr;
    for (GList* l = all; l; l = l->next)
      if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_WINDOW(l->data);
    g_list_free(all);
    return found;
  };
  auto visible_messages = [] {
    std::set<void*> out;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next)
      if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) out.insert(l->data);
    g_list_free(all);
    return out;
  };
  const auto before = visible_messages();
  click("Xuất báo cáo chẩn đoán…");
  GtkWindow* dialog = nullptr;
  ASSERT_TRUE(pump_until([&] { return (dialog = open_dialog()) != nullptr; }, 10000));
  EXPECT_STREQ(gtk_window_get_title(dialog), "Chẩn đoán");
  gchar* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(dialog));
  EXPECT_STREQ(name, "mirevo-diagnostics.json");
  g_free(name);
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  EXPECT_TRUE(pump_until([&] { return open_dialog() == nullptr; }));
  pump_for(300);
  EXPECT_EQ(visible_messages(), before) << "a cancelled export shows nothing";
}

}  // namespace
