// The browser sign-in and widget links with the real application under Xvfb: the console's
// sign-in start goes to the desktop's browser (a recording stand-in registered for http and https
// links), and links given to a second launch reach the running console.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "e2e/launch.hpp"
#include "platform/url.hpp"
#include "support/console_server.hpp"

namespace {

using namespace orvane_e2e;
using orvane_test::ConsoleServer;

// Per-user folders in which the desktop's default web browser is a script that appends every
// address it is given to a file.
struct BrowserHome {
  Home home;
  fs::path opened = home.root / "opened";

  BrowserHome() {
    fs::path script = home.root / "fake-browser";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
    ::chmod(script.c_str(), 0755);
    fs::path apps = home.root / "data" / "applications";
    fs::create_directories(apps);
    std::ofstream(apps / "fake-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Fake Browser\nExec=" << script.string()
        << " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\nNoDisplay=true\n";
    const char* defaults =
        "[Default Applications]\nx-scheme-handler/https=fake-browser.desktop\n"
        "x-scheme-handler/http=fake-browser.desktop\n";
    std::ofstream(home.root / "config" / "mimeapps.list") << defaults;
    std::ofstream(apps / "mimeapps.list") << defaults;
  }

  // The addresses the browser was given, once at least `count` arrived (or the time is up).
  std::vector<std::string> wait_opened(std::size_t count, std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<std::string> lines;
    do {
      lines.clear();
      std::istringstream in(read_file(opened));
      for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
      if (lines.size() >= count) break;
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return lines;
  }
};

std::optional<std::string> query_value(const platform::url::Url& url, const std::string& key) {
  for (const auto& [k, v] : url.query_pairs())
    if (k == key) return v;
  return std::nullopt;
}

// A second launch with `link`: it hands the link to the running instance and ends.
void send_link(const BrowserHome& b, const std::string& link, const std::string& log_name) {
  Process second({link}, b.home.env(), b.home.root / log_name);
  auto status = second.wait_exit(15s);
  ASSERT_TRUE(status) << "the second launch ends";
  EXPECT_EQ(*status, 0) << read_file(b.home.root / log_name);
}

TEST(SignIn, TheSignInStartGoesToTheBrowserAndTheCallbackLinkCompletesItOnce) {
  ConsoleServer server(ConsoleServer::Dashboard::signs_in);
  ASSERT_TRUE(server.start());
  BrowserHome b;
  Process app({"--server", server.origin()}, b.home.env(), b.home.root / "stderr");
  ASSERT_TRUE(server.wait_for("/loaded", 20s)) << read_file(b.home.root / "stderr");

  auto opened = b.wait_opened(1, 15s);
  ASSERT_EQ(opened.size(), 1u) << "the browser is given the sign-in once\n" << read_file(b.home.root / "stderr");
  auto login = platform::url::parse(opened.front());
  ASSERT_TRUE(login) << opened.front();
  EXPECT_EQ(login->origin(), server.origin());
  EXPECT_EQ(login->pathname(), "/api/v1/oauth/github/login");
  EXPECT_EQ(query_value(*login, "next"), "/chat") << "the page's own query is kept";
  EXPECT_EQ(query_value(*login, "client"), "desktop");
  auto challenge = query_value(*login, "desktop_nonce");
  ASSERT_TRUE(challenge);
  EXPECT_EQ(challenge->size(), 43u) << "the browser sees the challenge, not the nonce";
  EXPECT_TRUE(server.hits_for("/api/v1/oauth/github/login").empty()) << "the console itself does not load it";

  // A return that carries another challenge leads nowhere and leaves the sign-in waiting.
  send_link(b, "orvane://auth/callback?code=abc&desktop_nonce=" + std::string(43, 'A'), "stderr-wrong");
  EXPECT_FALSE(server.wait_for("/auth/callback", 1500ms));

  send_link(b, "orvane://auth/callback?code=abc&desktop_nonce=" + *challenge, "stderr-callback");
  ASSERT_TRUE(server.wait_for("/auth/callback", 15s)) << read_file(b.home.root / "stderr");
  auto callbacks = server.hits_for("/auth/callback");
  ASSERT_EQ(callbacks.size(), 1u);
  EXPECT_EQ(callbacks.front().target, "/auth/callback?code=abc") << "the nonce stays in the application";

  // The nonce was used up: the same link again completes nothing.
  send_link(b, "orvane://auth/callback?code=abc&desktop_nonce=" + *challenge, "stderr-again");
  EXPECT_FALSE(server.wait_for("/auth/callback", 2s, 2));
  EXPECT_TRUE(app.running());
}

TEST(SignIn, AWidgetLinkToARunningInstanceOpensTheConsoleAtItsPath) {
  ConsoleServer server(ConsoleServer::Dashboard::signs_in);
  ASSERT_TRUE(server.start());
  BrowserHome b;
  Process app({"--server", server.origin()}, b.home.env(), b.home.root / "stderr");
  ASSERT_TRUE(server.wait_for("/loaded", 20s)) << read_file(b.home.root / "stderr");
  EXPECT_TRUE(server.hits_for("/chat").empty());

  send_link(b, "orvane://widget/chat", "stderr-second");
  ASSERT_TRUE(server.wait_for("/chat", 15s)) << read_file(b.home.root / "stderr");
  EXPECT_EQ(server.hits_for("/chat").front().target, "/chat");
  EXPECT_TRUE(app.running());
}

}  // namespace
