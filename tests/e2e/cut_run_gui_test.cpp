// The real application killed (SIGKILL, as an out-of-memory kill or a crash ends it) in the middle
// of its work, then started again in the same desktop session (the same bus and keyring): the
// start after settles what the killed run left. An agent's browse leaves its profile in the cache
// folder, which goes, while a profile a browser still holds stays; a link cut between its redeem
// and its registration leaves its session, which is ended at the server, and nothing of it stays
// in the keyring.

#include <gtest/gtest.h>
#include <sys/file.h>

#include "e2e/device_console.hpp"
#include "platform/secret.hpp"
#include "src/browsers/local_browser.hpp"
#include "support/browser_world.hpp"

namespace {

using namespace orvane_e2e;
using test_support::run_loop_until;

std::vector<fs::path> folders_in(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path());
  return out;
}

TEST(CutRun, ABrowsesProfileGoesAtTheNextStartWhileOneInUseStays) {
  DeviceConsole c;
  c.link_before();
  c.fake_browser("works", ORVANE_TEST_SUPPORT);
  ASSERT_TRUE(c.start()) << c.err();
  ASSERT_EQ(c.socket_open(), "") << c.err();
  ASSERT_EQ(c.open_browser(), "") << c.err();
  const auto made = folders_in(c.profiles());
  ASSERT_EQ(made.size(), 1u);
  const fs::path browsed = made[0];

  // Another browse's profile that its browser, still going, holds: the lock it inherited is held
  // here.
  const fs::path held = c.profiles() / "3f0c9a52-7d1e-4b6a-9c8f-2e5d4a1b0c97";
  fs::create_directories(held / "Default");
  std::ofstream(held / "Default" / "Cookies") << "cookies";
  platform::process::Fd lock(
      ::open((held / orvane_desktop::local_browser::kProfileLock).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(lock);
  ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);

  c.kill();
  // Its browser goes with its pipe; what it leaves is the profile.
  EXPECT_TRUE(run_loop_until([&] { return test_support::BrowserWorld::mentioning(browsed.string()).empty(); }, 30s));
  ASSERT_TRUE(fs::exists(browsed / orvane_desktop::local_browser::kProfileLock));

  ASSERT_TRUE(c.start()) << c.err();
  EXPECT_TRUE(run_loop_until([&] { return !fs::exists(browsed); }, 30s)) << "the profile no browser uses went\n" << c.err();
  EXPECT_TRUE(fs::exists(held / "Default" / "Cookies")) << "the one in use stays";
  EXPECT_TRUE(c.app->running());
}

TEST(CutRun, ALinkCutBeforeItsRegistrationIsEndedAtTheNextStart) {
  constexpr const char* kCode = "LINK-9R3T-6WQP";
  DeviceConsole c;
  c.api.set_code(kCode);
  // The registration is taken and never answered: the run is killed while it waits.
  c.api.route("PUT", "/api/v1/sessions/current/app", [&c](const test_support::DeviceServer::Request& r) {
    auto a = c.api.standard(r);
    a.held = true;
    return a;
  });
  ASSERT_TRUE(c.start()) << c.err();
  c.ask_for_link(kCode);
  auto dialog = question_window(kLinkQuestion);
  ASSERT_TRUE(dialog) << c.err();
  press_grant(*dialog);
  ASSERT_TRUE(run_loop_until([&] { return !c.api.requests_for("/api/v1/sessions/current/app").empty(); }, 30s))
      << c.err();
  const std::string redeemed = c.api.current().refresh;
  c.kill();
  ASSERT_TRUE(c.api.requests_for("/api/v1/auth/logout").empty());

  ASSERT_TRUE(c.start()) << c.err();
  // The logout's discovery asks the console's origin, which this thread's loop serves.
  ASSERT_TRUE(run_loop_until([&] { return !c.api.requests_for("/api/v1/auth/logout").empty(); }, 30s)) << c.err();
  const auto logouts = c.api.requests_for("/api/v1/auth/logout");
  ASSERT_EQ(logouts.size(), 1u);
  EXPECT_EQ(logouts[0].body, R"({"refresh_token":")" + redeemed + R"("})");
  EXPECT_TRUE(c.api.current().refresh.empty()) << "the server holds no session nobody has";
  // Nothing of the link is left in the keyring.
  namespace device = orvane_desktop::device;
  auto none = [](const platform::Result<platform::secret::Entry>& entry) {
    if (!entry) return false;
    auto found = entry->get();
    return found && !found->has_value();
  };
  EXPECT_TRUE(run_loop_until([&] { return none(device::in_flight_keychain()); }, 30s));
  EXPECT_TRUE(none(device::keychain(c.server)));
  EXPECT_TRUE(none(device::identity_keychain(c.server)));
  auto status = c.driver.run(1, "return await invoke('device_status');");
  ASSERT_TRUE(status && status->ok) << (status ? status->value : "no answer");
  auto read = platform::json::parse_value(status->value);
  ASSERT_TRUE(read) << status->value;
  EXPECT_EQ((*read)["linked"], false);
  EXPECT_EQ(c.err().find(redeemed), std::string::npos);
  EXPECT_EQ(c.err().find(kCode), std::string::npos);
}

}  // namespace
