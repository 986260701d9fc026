// Every question of the application that grants something, shown in the real GTK dialog as the
// commands and the shell runner show it: the refusal is its default response and holds the
// focus, so Enter typed into it (as a stray Enter would be) refuses.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/async.hpp"
#include "platform/runtime.hpp"
#include "src/commands.hpp"
#include "src/local_work/screen.hpp"
#include "src/local_work/shell.hpp"
#include "src/settings/settings.hpp"
#include "support/gio_test_helpers.hpp"
#include "support/gtk_test_helpers.hpp"
#include "support/temp_home.hpp"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <gdk/gdkx.h>

namespace {

using namespace test_support;
namespace commands = orvane_desktop::commands;
namespace settings = orvane_desktop::settings;
namespace lw = orvane_desktop::local_work;
using Json = nlohmann::json;

void buttons_of(GtkWidget* w, std::vector<GtkWidget*>& out) {
  if (GTK_IS_BUTTON(w)) out.push_back(w);
  if (GTK_IS_CONTAINER(w)) {
    GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
    for (GList* l = kids; l; l = l->next) buttons_of(GTK_WIDGET(l->data), out);
    g_list_free(kids);
  }
}

std::string label_of(GtkWidget* w) {
  const char* label = w && GTK_IS_BUTTON(w) ? gtk_button_get_label(GTK_BUTTON(w)) : nullptr;
  return label ? label : "";
}

// What the dialog holds: the labels of its buttons, its default and its focus.
struct Shown {
  std::vector<std::string> buttons;
  std::string default_button, focused;
  int default_response = 0;
};

Shown shown(GtkWindow* d) {
  Shown s;
  std::vector<GtkWidget*> all;
  buttons_of(GTK_WIDGET(d), all);
  for (auto* b : all) s.buttons.push_back(label_of(b));
  GtkWidget* def = gtk_window_get_default_widget(d);
  s.default_button = label_of(def);
  s.default_response = def ? gtk_dialog_get_response_for_widget(GTK_DIALOG(d), def) : 0;
  s.focused = label_of(gtk_window_get_focus(d));
  return s;
}

// Enter typed into the dialog: the X server delivers it to the focused dialog.
void press_enter(GtkWindow* d) {
  pump_for(100);
  std::string id = std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(d))));
  xdotool({"windowfocus", "--sync", id});
  pump_for(100);
  xdotool({"key", "Return"});
}

class GrantingQuestions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gtk_init(nullptr, nullptr);
    platform::main_thread::adopt_current();
  }
  void SetUp() override {
    services.paths = framework::Paths("app.mirevo.desktop");
    settings::Settings s;
    s.server_url = platform::url::parse("https://agents.example.org/");
    ASSERT_TRUE(settings::save(services.paths, s));
    // Task commands wait for the answer on a thread of their own; the dialog is on this one.
    services.spawn = [](std::function<void()> job) { std::thread(std::move(job)).detach(); };
    services.blocking = services.spawn;
  }

  // Starts a command whose reply arrives later, from its worker.
  void start(const std::string& name, Json payload) {
    commands::handle(services, {name, commands::Payload::of(std::move(payload)), commands::Caller{"main", "main", true},
                                [this](commands::Reply r) {
                                  std::lock_guard lock(mutex);
                                  reply = std::move(r);
                                }});
  }
  std::optional<commands::Reply> answered() {
    std::lock_guard lock(mutex);
    return reply;
  }

  TempHome home;
  commands::Services services;
  std::mutex mutex;
  std::optional<commands::Reply> reply;
};

TEST_F(GrantingQuestions, WholeComputerAccessRefusesOnEnter) {
  start("local_allow_computer", Json::object());
  GtkWindow* d = open_dialog();
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(gtk_window_get_title(d), "Allow whole-computer access?");
  auto s = shown(d);
  EXPECT_EQ(s.buttons, (std::vector<std::string>{"Cancel", "Allow for this conversation"}));
  EXPECT_EQ(s.default_button, "Cancel");
  EXPECT_EQ(s.default_response, GTK_RESPONSE_CANCEL);
  EXPECT_EQ(s.focused, "Cancel");
  press_enter(d);
  ASSERT_TRUE(pump_until([&] { return answered().has_value(); }));
  EXPECT_TRUE(answered()->ok);
  EXPECT_TRUE(answered()->value.is_null()) << "declined: nothing granted";
}

TEST_F(GrantingQuestions, ALocalServiceRefusesOnEnter) {
  start("local_save_service", Json{{"service", {{"id", "ollama"}, {"name", "Ollama"}, {"kind", "model"},
                                                {"endpoint", "http://127.0.0.1:11434/v1"}, {"model", "llama3"}}}});
  GtkWindow* d = open_dialog();
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(gtk_window_get_title(d), "Connect a local service?");
  auto s = shown(d);
  EXPECT_EQ(s.buttons, (std::vector<std::string>{"Cancel", "Connect"}));
  EXPECT_EQ(s.default_button, "Cancel");
  EXPECT_EQ(s.focused, "Cancel");
  press_enter(d);
  ASSERT_TRUE(pump_until([&] { return answered().has_value(); }));
  EXPECT_FALSE(answered()->ok);
  EXPECT_EQ(answered()->value, "Connection cancelled.");
  EXPECT_TRUE(settings::current(services.paths).local_services.empty());
}

TEST_F(GrantingQuestions, AnUnsandboxedCommandRefusesOnEnter) {
  char pattern[] = "/var/tmp/orvane-granting.XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  std::filesystem::path work = pattern;
  auto outcome = std::make_shared<std::optional<std::expected<Json, lw::Refusal>>>();
  auto done = std::make_shared<std::mutex>();
  auto task = platform::async::spawn_task(
      [](std::string folder, std::shared_ptr<std::optional<std::expected<Json, lw::Refusal>>> outcome,
         std::shared_ptr<std::mutex> done) -> platform::async::Task<void> {
        auto running = lw::shell(folder, lw::Mode::FullAccess, Json{{"command", "touch made"}}, false);
        auto result = co_await std::move(running);
        std::lock_guard lock(*done);
        *outcome = std::move(result);
      }(work.string(), outcome, done));
  GtkWindow* d = open_dialog();
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(gtk_window_get_title(d), "Allow this command?");
  auto s = shown(d);
  EXPECT_EQ(s.buttons, (std::vector<std::string>{"Don't run", "Run"}));
  EXPECT_EQ(s.default_button, "Don't run");
  EXPECT_EQ(s.focused, "Don't run");
  press_enter(d);
  ASSERT_TRUE(pump_until([&] {
    std::lock_guard lock(*done);
    return outcome->has_value();
  }));
  ASSERT_FALSE(**outcome);
  EXPECT_EQ((*outcome)->error(), lw::Refusal::make("denied", "You did not allow that command."));
  EXPECT_FALSE(std::filesystem::exists(work / "made"));
  std::filesystem::remove_all(work);
}

}  // namespace

TEST(GrantingQuestionsScreen, TheScreenQuestionRefusesOnEnter) {
  namespace screen = orvane_desktop::screen;
  auto outcome = std::make_shared<std::optional<bool>>();
  auto done = std::make_shared<std::mutex>();
  auto task = platform::async::spawn_task(
      [](std::shared_ptr<std::optional<bool>> outcome, std::shared_ptr<std::mutex> done) -> platform::async::Task<void> {
        auto asking = screen::ask();
        bool allowed = co_await std::move(asking);
        std::lock_guard lock(*done);
        *outcome = allowed;
      }(outcome, done));
  GtkWindow* d = open_dialog();
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(gtk_window_get_title(d), "Cho phép agent dùng màn hình này?");
  auto s = shown(d);
  EXPECT_EQ(s.buttons, (std::vector<std::string>{"Không cho phép", "Cho phép trong 1 giờ"}));
  EXPECT_EQ(s.default_button, "Không cho phép");
  EXPECT_EQ(s.focused, "Không cho phép");
  press_enter(d);
  ASSERT_TRUE(pump_until([&] {
    std::lock_guard lock(*done);
    return outcome->has_value();
  }));
  EXPECT_FALSE(**outcome);
}
