#pragma once
// The real application with a console whose server can link this computer: the console's pages
// come from a loopback origin (driver pages, support/page_driver.hpp, served on the test's loop),
// whose discovery answer names the loopback device server (support/device_server.hpp) for the API
// and the socket. The computer may be linked before the start, and the agent's browser may be the
// fake one (support/fake-browser), found first on PATH.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "e2e/launch.hpp"
#include "framework/paths.hpp"
#include "platform/json.hpp"
#include "src/device/device.hpp"
#include "src/settings/settings.hpp"
#include "support/device_server.hpp"
#include "support/page_driver.hpp"

namespace orvane_e2e {

// The first viewable window whose whole name matches `name` (a pattern for xdotool), within `limit`.
inline std::optional<unsigned long> question_window(const std::string& name, std::chrono::milliseconds limit = 30s) {
  std::optional<unsigned long> found;
  test_support::run_loop_until([&] {
    std::istringstream ids(run_capture("xdotool search --onlyvisible --name '^" + name + "$'"));
    std::string line;
    while (std::getline(ids, line))
      if (!line.empty()) found = std::stoul(line);
    return found.has_value();
  }, limit);
  return found;
}

// Clicks the right-hand button of a question's bottom row: the one that grants.
inline void press_grant(unsigned long dialog) {
  WindowInfo g = window_info(dialog);
  run_capture("xdotool mousemove " + std::to_string(g.x + g.width - 40) + " " + std::to_string(g.y + g.height - 26) +
              " click 1");
}

inline constexpr const char* kLinkQuestion = "Let your agents work on this computer.";

struct DeviceConsole {
  test_support::OriginServer pages;
  test_support::PageDriver driver{pages};
  test_support::DeviceServer api;
  Home home;
  platform::url::Url server;
  std::optional<Process> app;
  std::shared_ptr<test_support::DeviceServer::Peer> peer;

  explicit DeviceConsole(const std::string& revision = "5d1c7e2a-3b4f-4a6d-8e9f-0a1b2c3d4e5f") {
    driver.serve("/dashboard");
    const std::string socket = "ws://127.0.0.1:" + std::to_string(api.port());
    pages.handle("/api/public/endpoints", [this, socket](const test_support::OriginServer::Request&) {
      return test_support::OriginServer::Answer{200, "application/json",
                                                R"({"api_url":")" + api.origin() + R"(","ws_url":")" + socket + R"("})"};
    });
    server = *platform::url::parse(pages.origin(1) + "/");
    orvane_desktop::settings::Settings s;
    s.server_url = server;
    s.deployment = orvane_desktop::settings::Deployment::Server;
    s.connection_revision = revision;
    fs::create_directories(home.config_dir());
    EXPECT_TRUE(orvane_desktop::settings::save_path(home.settings_file(), s));
  }

  // Linked before the start: the server's current session is in the keyring.
  void link_before() {
    const auto issued = api.issue();
    EXPECT_TRUE(orvane_desktop::device::store_refresh(server, orvane_desktop::device::TokenPair{issued.access, issued.refresh}));
  }
  // The agent's browser is the fake one in `mode`, from the support folder `support`.
  void fake_browser(const std::string& mode, const std::string& support) {
    fs::create_directories(bin());
    std::ofstream(bin() / "chromium") << "#!/bin/sh\nexec /usr/bin/python3 " << support << "/fake-browser " << mode << " '"
                                      << browser_record().string() << "' \"$@\"\n";
    ::chmod((bin() / "chromium").c_str(), 0755);
  }
  fs::path bin() const { return home.root / "bin"; }
  fs::path browser_record() const { return home.root / "browser"; }
  fs::path profiles() const { return home.root / "cache" / framework::kAppIdentifier / "browsers"; }
  std::string err() const { return read_file(home.root / "stderr"); }

  // Started and showing the dashboard within `limit`.
  bool start(std::chrono::milliseconds limit = 60s) {
    auto env = home.env();
    env["LANG"] = "C.UTF-8";
    env["PATH"] = bin().string() + ":" + std::getenv("PATH");
    app.emplace(std::vector<std::string>{}, env, home.root / "stderr");
    return driver.wait_page(1, "/dashboard", limit);
  }
  // The link's socket opened with its hello; "" or what did not come.
  std::string socket_open() {
    test_support::run_loop_until([&] { return (peer = api.wait_peer(50ms)) != nullptr; }, 30s);
    if (!peer) return "no device socket";
    auto hello = peer->next_not_ping(10s);
    if (!hello || hello->find("\"hello\"") == std::string::npos) return "no hello";
    return "";
  }
  // Ended as an out-of-memory kill or a crash ends it; gone from the bus, so the next start is
  // the one instance.
  void kill() {
    ::kill(app->pid(), SIGKILL);
    EXPECT_TRUE(app->wait_exit(30s));
    app.reset();
  }

  // The agent's browser, allowed in its question; "" or what went wrong.
  std::string open_browser(const std::string& call = "b1") {
    peer->send(R"({"type":"call","id":")" + call + R"(","op":"browser.open","args":{}})");
    auto dialog = question_window("Browse on this computer.");
    if (!dialog) return "no browsing question";
    press_grant(*dialog);
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      auto frame = peer->next_not_ping(1s);
      if (frame && frame->find("\"" + call + "\"") != std::string::npos)
        return frame->find("\"ok\":true") != std::string::npos ? "" : *frame;
    }
    return "no answer to browser.open";
  }

  // Asks for the link from the page; the outcome is kept in the page for `link_outcome`.
  void ask_for_link(const std::string& code) {
    auto started = driver.run(1, "window.__link = invoke('device_link', { code: '" + code +
                                     "' }).then((v) => ({ ok: true, v }), (e) => ({ ok: false, e })); return null;");
    ASSERT_TRUE(started && started->ok);
  }
  platform::json::Value link_outcome() {
    auto got = driver.run(1, "return await window.__link;", 30s);
    if (!got || !got->ok) return {};
    auto v = platform::json::parse_value(got->value);
    return v ? *v : platform::json::Value();
  }
};

}  // namespace orvane_e2e
