// The switch with the real console window: once the new server has answered the Connect's check,
// the load of its page, however slow, holds no lock. A routine's Allow asked for meanwhile shows
// its question at once, while the page has not come.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "config/permissions.hpp"
#include "framework/acl.hpp"
#include "framework/app.hpp"
#include "platform/runtime.hpp"
#include "src/commands.hpp"
#include "src/device/device.hpp"
#include "src/device/routine_access.hpp"
#include "src/settings/settings.hpp"
#include "src/shell/console.hpp"
#include "src/shell/console_grants.hpp"
#include "src/shell/server_switch.hpp"
#include "support/console_server.hpp"
#include "support/device_server.hpp"
#include "support/gui_app.hpp"
#include "support/keyring.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace orvane_desktop;
using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kQuestion = "Allow this routine to work in this folder?";

// The question the application shows now, if it shows it.
GtkWindow* question_shown() {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    const char* title = gtk_window_get_title(w);
    if (GTK_IS_DIALOG(w) && gtk_widget_get_visible(GTK_WIDGET(w)) && title && std::string(title) == kQuestion) found = w;
  }
  g_list_free(all);
  return found;
}

// A command's reply, kept from the thread that gives it for the main loop that waits for it.
struct Replied {
  std::mutex m;
  std::optional<commands::Reply> reply;
  commands::Responder responder() {
    return [this](commands::Reply r) {
      std::lock_guard lock(m);
      reply = std::move(r);
    };
  }
  std::optional<commands::Reply> get() {
    std::lock_guard lock(m);
    return reply;
  }
};

TEST(SwitchGui, ARoutineAllowWhileTheNewServersPageIsSlowAsksAtOnce) {
  TempHome home;
  // It answers the Connect's check at once; the console's own request for the page waits 30 s.
  constexpr auto kSlowPage = 30s;
  orvane_test::ConsoleServer server;
  server.delay_repeats(kSlowPage);
  ASSERT_TRUE(server.start());
  // This computer was linked to the new server before; locked now, the credential store cannot
  // say whose link this is, and the question names the saved server all the same.
  constexpr const char* kUser = "11111111-1111-4111-8111-111111111111";
  constexpr const char* kDevice = "22222222-2222-4222-8222-222222222222";
  ASSERT_TRUE(device::store_refresh(*platform::url::parse(server.origin() + "/"),
                                    device::TokenPair{test_support::DeviceServer::access_token(kUser, kDevice), "refresh"}));
  ASSERT_TRUE(test_support::lock_keyring());
  gui_app::run_app([&](framework::App& app) {
    app.set_acl(std::make_shared<framework::Acl>(config::permission_manifests(), config::compiled_grant()));
    auto device = std::make_shared<device::Device>();
    app.manage(device);
    app.manage(std::make_shared<console::Granted>());
    app.manage(std::make_shared<routine_access::Access>());
    console::install_shell(console::shell_for(app));
    auto window = console::open_window(app, console::FirstPage{std::string(console::kFirstRunPage), true});
    ASSERT_TRUE(window) << window.error();
    ASSERT_TRUE(gui_app::loaded(*window->webview(), console::connect_page()));

    commands::Services services;
    services.app = &app;
    services.paths = app.paths();
    services.device = device;
    services.spawn = [](std::function<void()> job) { std::thread(std::move(job)).detach(); };
    services.blocking = services.spawn;
    const commands::Caller main{"main", "main", true};
    Replied connected, allowed;
    commands::handle(services, {"connect", commands::Payload::of(Json{{"url", server.origin()}}), main,
                                connected.responder()});
    ASSERT_TRUE(gui_app::spin_until([&] { return server.hits_for("/desktop/readiness").size() >= 2; }, 60))
        << "the console asked for the new server's page; the Connect answered "
        << (connected.get() ? connected.get()->value.dump() : "nothing");
    const auto page_due = server.hits_for("/desktop/readiness")[1].at + kSlowPage;

    const Json request = {{"name", "Nightly"},
                          {"root", home.root().string()},
                          {"device_id", kDevice},
                          {"user_id", kUser},
                          {"routine_id", "33333333-3333-4333-8333-333333333333"},
                          {"operations", {{"read", true}, {"write", false}, {"execute", false}}},
                          {"organization_id", "44444444-4444-4444-8444-444444444444"}};
    commands::handle(services, {"routine_allow", commands::Payload::of(Json{{"request", request}}), main,
                                allowed.responder()});
    GtkWindow* question = nullptr;
    ASSERT_TRUE(gui_app::spin_until([&] { return (question = question_shown()) != nullptr; }, 60))
        << "no question; the routine answered " << (allowed.get() ? allowed.get()->value.dump() : "nothing");
    EXPECT_LT(std::chrono::steady_clock::now(), page_due) << "the question waited for the page";
    EXPECT_FALSE(connected.get()) << "the switch still waits for its page";

    gtk_dialog_response(GTK_DIALOG(question), GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(gui_app::spin_until([&] { return allowed.get().has_value(); }, 30));
    EXPECT_TRUE(allowed.get()->ok) << allowed.get()->value;
    EXPECT_EQ(allowed.get()->value, nullptr) << "refused, nothing granted";

    // The person moves on: the load stops, the switch ends, and the slow server goes.
    console::first_run_page_acted_on(app, "main");
    ASSERT_TRUE(gui_app::spin_until([&] { return connected.get().has_value(); }, 30));
    EXPECT_TRUE(connected.get()->ok) << connected.get()->value;
    EXPECT_EQ(settings::load_or_quarantine(app.paths()).settings.server_url->href(), server.origin() + "/");
    server.stop();
    console::install_shell({});
  });
  EXPECT_TRUE(test_support::unlock_keyring());
}

}  // namespace
