// The container runtime's set-up from the first-run page of the real application under Xvfb:
// with the set-up marker left by an earlier start, the page opens its local-computer screen and
// runs the preparation by itself. Where the runtime is installed (a private mount namespace gives
// the application a /opt/docker-desktop and a /dev/kvm of the test's own) the engine is started
// through the fake systemctl and the marker goes; where it is not, the build's empty download
// setting answers its sentence, which the page shows and reports, and nothing is downloaded.

#include <gtest/gtest.h>

#include <fstream>

#include "e2e/launch.hpp"
#include "src/local_stack/runtime_installer.hpp"
#include "support/console_server.hpp"
#include "support/fake_docker.hpp"

namespace {

using namespace orvane_e2e;
namespace ri = orvane_desktop::runtime_installer;

std::string down_origin() {
  orvane_test::ConsoleServer probe;
  if (!probe.start()) return {};
  std::string origin = probe.origin();
  probe.stop();
  return origin;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

fs::path screenshot(unsigned long id, const std::string& name) { return orvane_e2e::screenshot(std::to_string(id), name); }

struct Preparing {
  Home home;
  test_support::FakeDocker docker{home.root / "fake"};
  std::optional<Process> app;

  Preparing() {
    fs::create_symlink(fs::path(ORVANE_TEST_SUPPORT) / "fake-systemctl", docker.bin() / "systemctl");
    fs::create_directories(marker().parent_path());
    std::ofstream(marker()) << "setup";
  }
  fs::path marker() const { return home.root / "data" / "app.mirevo.desktop" / ri::kPendingMarker; }
  fs::path systemctl_log() const { return home.root / "systemctl.log"; }
  void launch(const std::vector<std::string>& wrapper = {}) {
    auto env = home.env();
    for (const auto& [k, v] : docker.env()) env[k] = v;
    env["FAKE_SYSTEMCTL_LOG"] = systemctl_log().string();
    env["LANG"] = "C.UTF-8";
    app.emplace(std::vector<std::string>{"--server", down_origin()}, env, home.root / "stderr", wrapper);
  }
  std::string err() const { return read_file(home.root / "stderr"); }
};

// The application in a mount namespace of its own whose /opt holds an installed desktop runtime
// and whose /dev (a fresh one) holds a virtualization device the person may open. Empty when
// bwrap cannot make it here.
std::vector<std::string> with_installed_runtime(const fs::path& kvm) {
  std::ofstream(kvm) << "";
  const std::vector<std::string> w{"bwrap", "--die-with-parent", "--dev-bind", "/", "/", "--dev", "/dev",
                                   "--tmpfs", "/opt", "--dir", "/opt/docker-desktop", "--bind", kvm.string(),
                                   "/dev/kvm"};
  std::string probe;
  for (const auto& part : w) probe += "'" + part + "' ";
  if (std::system((probe + "test -d /opt/docker-desktop >/dev/null 2>&1").c_str()) != 0) return {};
  return w;
}

TEST(RuntimeSetup, TheMarkerMakesThePagePrepareAndTheRunningEngineEndsIt) {
  Preparing s;
  auto wrapper = with_installed_runtime(s.home.root / "kvm");
  if (wrapper.empty()) GTEST_SKIP() << "bwrap cannot make a private mount namespace here";
  s.docker.engine_down();
  s.launch(wrapper);
  auto window = find_window("Mirevo");
  ASSERT_TRUE(window) << s.err();

  // The page ran "download_docker": the runtime is installed and the device opens, so the engine
  // is started, the marker removed.
  ASSERT_TRUE(wait_until([&] { return !fs::exists(s.marker()); }, 60s)) << s.err();
  EXPECT_EQ(read_file(s.systemctl_log()), "--user start docker-desktop\n");
  EXPECT_TRUE(s.docker.wait_for_call("info", 60s));
  auto shot = screenshot(*window, "runtime-setup-done.png");
  EXPECT_TRUE(fs::exists(shot));
}

TEST(RuntimeSetup, WithoutTheBuildsDownloadThePageSaysSoAndKeepsTheMarker) {
  if (fs::exists("/opt/docker-desktop")) GTEST_SKIP() << "the desktop runtime is installed on this computer";
  Preparing s;
  s.launch();
  auto window = find_window("Mirevo");
  ASSERT_TRUE(window) << s.err();
  // The page reports the command's rejection as its own error line.
  const std::string offered = "main: " + std::string(ri::kNotOffered);
  const std::string unsupported = "main: " + std::string(ri::kUnsupported);
  ASSERT_TRUE(wait_until(
      [&] {
        const std::string e = s.err();
        return e.find(offered) != std::string::npos || e.find(unsupported) != std::string::npos;
      },
      30s))
      << s.err();
  EXPECT_EQ(s.err().find("not available in this build"), std::string::npos) << s.err();
  EXPECT_TRUE(fs::is_regular_file(s.marker())) << "nothing was installed";
  EXPECT_FALSE(fs::exists(s.home.root / "cache" / "app.mirevo.desktop" / "installers")) << "nothing was downloaded";
  auto shot = screenshot(*window, "runtime-setup-not-offered.png");
  EXPECT_TRUE(fs::exists(shot));
}

}  // namespace
