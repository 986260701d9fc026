// The real application under Xvfb with a linked computer whose login keyring (the test's own
// gnome-keyring) is locked at start: the console paints and answers its page commands while the
// keyring stays locked, no unlock prompt comes from the link's retries, and the link comes up
// once the keyring is unlocked. The person's unlink then raises the real prompt once, and
// answering it lets the unlink finish.

#include <gtest/gtest.h>

#include "e2e/launch.hpp"
#include "platform/json.hpp"
#include "src/device/device.hpp"
#include "src/settings/settings.hpp"
#include "support/device_server.hpp"
#include "support/keyring.hpp"
#include "support/page_driver.hpp"

namespace {

using namespace orvane_e2e;
using test_support::DeviceServer;
using test_support::OriginServer;
using test_support::PageDriver;
using test_support::run_loop_until;
namespace settings = orvane_desktop::settings;
namespace device = orvane_desktop::device;

constexpr const char* kDashboard = "/dashboard";
constexpr const char* kPrompt = "Unlock Login Keyring";

// gnome-keyring's own prompt window, once it is shown.
std::optional<unsigned long> prompt_window(std::chrono::milliseconds limit) {
  std::optional<unsigned long> found;
  run_loop_until([&] {
    std::string ids = run_capture(std::string("xdotool search --onlyvisible --name '^") + kPrompt + "$'");
    if (!ids.empty()) found = std::stoul(ids);
    return found.has_value();
  }, limit);
  return found;
}

TEST(KeyringGui, ALockedKeyringHoldsNothingAndOnlyThePersonsUnlinkAsks) {
  test_support::PromptCounter prompts;
  ASSERT_TRUE(prompts.watching());
  OriginServer pages;
  PageDriver driver{pages};
  DeviceServer api;
  Home home;
  driver.serve(kDashboard);
  const std::string socket = "ws://127.0.0.1:" + std::to_string(api.port());
  pages.handle("/api/public/endpoints", [&api, socket](const OriginServer::Request&) {
    return OriginServer::Answer{200, "application/json",
                                R"({"api_url":")" + api.origin() + R"(","ws_url":")" + socket + R"("})"};
  });
  const auto server = *platform::url::parse(pages.origin(1) + "/");
  settings::Settings s;
  s.server_url = server;
  s.deployment = settings::Deployment::Server;
  s.connection_revision = "5d1c7e2a-3b4f-4a6d-8e9f-0a1b2c3d4e5f";
  fs::create_directories(home.config_dir());
  ASSERT_TRUE(settings::save_path(home.settings_file(), s));
  // This computer was linked before; its keyring is locked when the application starts.
  const auto issued = api.issue();
  ASSERT_TRUE(device::store_refresh(server, device::TokenPair{issued.access, issued.refresh}));
  ASSERT_TRUE(test_support::lock_keyring());

  auto env = home.env();
  env["LANG"] = "C.UTF-8";
  Process app({}, env, home.root / "stderr");
  auto err = [&] { return read_file(home.root / "stderr"); };
  ASSERT_TRUE(driver.wait_page(1, kDashboard, 20s)) << "the console shows its page while the keyring is locked\n"
                                                    << err();
  ASSERT_TRUE(run_loop_until([&] { return err().find("The device connection ended: The credential store is locked.") !=
                                          std::string::npos; }, 15s))
      << err();
  auto status = driver.run(1, "return await invoke('device_status');");
  ASSERT_TRUE(status && status->ok) << (status ? status->value : "no answer");
  auto read = platform::json::parse_value(status->value);
  ASSERT_TRUE(read) << status->value;
  EXPECT_EQ((*read)["linked"], false) << "the credential cannot be read now";
  EXPECT_EQ((*read)["store_locked"], true) << "and the page is told why";
  EXPECT_EQ((*read)["connected"], false);
  // A command that runs on the main thread answers too.
  auto services = driver.run(1, "return await invoke('local_services');");
  ASSERT_TRUE(services && services->ok) << (services ? services->value : "no answer");
  EXPECT_EQ(services->value, "[]");
  EXPECT_EQ(prompts.count(), 0) << "the link's attempts never ask the person";
  EXPECT_FALSE(prompt_window(0ms));

  // Unlocked by the person elsewhere: the link comes up without another word.
  ASSERT_TRUE(test_support::unlock_keyring());
  // The console's pages (discovery among them) are served from this thread's loop.
  ASSERT_TRUE(run_loop_until([&] { return api.sockets_accepted() == 1; }, 20s)) << err();
  auto peer = api.wait_peer(5s);
  ASSERT_TRUE(peer) << err();
  EXPECT_EQ(device::read_refresh(server).value_or(std::nullopt), api.current().refresh);
  EXPECT_EQ(prompts.count(), 0);

  // Locked again while linked: the person's unlink asks once, and the answer lets it finish.
  ASSERT_TRUE(test_support::lock_keyring());
  const auto session = api.current();
  auto started = driver.run(1, "window.__unlink = invoke('device_unlink').then((v) => ({ ok: true, v }), "
                               "(e) => ({ ok: false, e })); return null;");
  ASSERT_TRUE(started && started->ok);
  auto prompt = prompt_window(20s);
  ASSERT_TRUE(prompt) << err();
  run_capture("xdotool windowfocus --sync " + std::to_string(*prompt) + " type pw");
  run_capture("xdotool key --window " + std::to_string(*prompt) + " Return");
  auto unlinked = driver.run(1, "return await window.__unlink;", 30s);
  ASSERT_TRUE(unlinked && unlinked->ok) << err();
  auto answer = platform::json::parse_value(unlinked->value);
  ASSERT_TRUE(answer) << unlinked->value;
  EXPECT_EQ((*answer)["ok"], true) << unlinked->value;
  EXPECT_EQ((*answer)["v"]["linked"], false) << unlinked->value;
  auto logouts = api.requests_for("/api/v1/auth/logout");
  ASSERT_EQ(logouts.size(), 1u);
  EXPECT_EQ(logouts[0].body, R"({"refresh_token":")" + session.refresh + R"("})");
  EXPECT_EQ(device::read_refresh(server).value_or(std::optional<std::string>("failed")), std::nullopt);
  EXPECT_EQ(prompts.count(), 1) << "one prompt for the person's unlink";
  EXPECT_TRUE(peer->gone(5s));
  EXPECT_EQ(err().find(platform::secret::kOnMainThread), std::string::npos) << err();
}

}  // namespace
