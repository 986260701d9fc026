// Linking this computer end to end in the real application under Xvfb: the server's page asks
// for the link with a pairing code, the person answers the real linking dialog (with the pointer
// on "Allow", or with Escape), the session lands in gnome-keyring, and the device socket opens
// with the hello and the first ping while the page hears "device-status".
//
// The console's pages come from a loopback origin (driver pages, support/page_driver.hpp); its
// discovery answer names the loopback device server (support/device_server.hpp) for the API and
// the socket.

#include <gtest/gtest.h>
#include <unistd.h>

#include "e2e/device_console.hpp"
#include "support/loopback_listener.hpp"
#include "support/other_account.hpp"

namespace {

using namespace orvane_e2e;
using test_support::DeviceServer;
using test_support::run_loop_until;
namespace device = orvane_desktop::device;

constexpr const char* kCode = "LINK-4F7Q-2KDM";

bool dialog_gone(unsigned long id) {
  return run_loop_until([&] { return run_capture("xwininfo -id " + std::to_string(id)).find("IsViewable") == std::string::npos; }, 5s);
}

TEST(LinkGui, APairingCodeLinksThisComputerThroughTheDialog) {
  DeviceConsole c("0b3c5a4e-8f1d-4c2b-9a7e-5d6f7a8b9c0d");
  c.api.set_code(kCode, "ada@example.com");
  ASSERT_TRUE(c.start(20s)) << c.err();
  auto listening = c.driver.run(1, R"(window.__statuses = [];
    await window.__ORVANE__.listen('device-status', (e) => window.__statuses.push(e.payload));
    return null;)");
  ASSERT_TRUE(listening && listening->ok) << (listening ? listening->value : "no answer");

  c.ask_for_link(kCode);
  auto dialog = question_window(kLinkQuestion, 15s);
  ASSERT_TRUE(dialog) << c.err();
  // "Allow" is the right-hand button of the dialog's bottom row.
  press_grant(*dialog);
  ASSERT_TRUE(dialog_gone(*dialog));
  auto linked = c.link_outcome();
  ASSERT_EQ(linked["ok"], true) << platform::json::dump(linked) << "\n" << c.err();
  EXPECT_EQ(linked["v"]["linked"], true);
  EXPECT_EQ(linked["v"]["identity"]["origin"], c.pages.origin(1));
  EXPECT_EQ(linked["v"]["identity"]["user_id"], DeviceServer::kUser);

  // The link started: hello first, then a ping at once.
  // The link's discovery asks the console's origin, which this thread's loop serves.
  std::shared_ptr<DeviceServer::Peer> peer;
  run_loop_until([&] { return (peer = c.api.wait_peer(50ms)) != nullptr; }, 10s);
  ASSERT_TRUE(peer) << c.err();
  auto hello = peer->next(5s);
  ASSERT_TRUE(hello);
  auto parsed = platform::json::parse_value(*hello);
  ASSERT_TRUE(parsed) << *hello;
  EXPECT_EQ((*parsed)["type"], "hello");
  EXPECT_EQ((*parsed)["version"], "0.2.0");
  EXPECT_EQ((*parsed)["capabilities"]["screen"], true);
  EXPECT_EQ((*parsed)["capabilities"]["routine_grants"], true);
  EXPECT_EQ(peer->next(5s), R"({"type":"ping"})");
  // Calls reach the router: a file call that names no folder is refused by it.
  peer->send(R"({"type":"call","id":"c1","op":"fs.list","args":{}})");
  EXPECT_EQ(peer->next_not_ping(5s),
            R"({"type":"result","id":"c1","ok":false,"value":{},"error":"No root was named.","kind":"denied"})");

  // The session is in the keyring, as the last refresh left it.
  EXPECT_EQ(device::read_refresh(c.server).value_or(std::nullopt), c.api.current().refresh);
  auto bound = device::identity_keychain(c.server);
  ASSERT_TRUE(bound);
  auto identity = bound->get();
  ASSERT_TRUE(identity && identity->has_value());
  EXPECT_NE((*identity)->find(R"("origin":")" + c.pages.origin(1) + "\""), std::string::npos) << **identity;

  // The page heard the link come up.
  platform::json::Value statuses;
  run_loop_until([&] {
    auto got = c.driver.run(1, "return window.__statuses;");
    statuses = platform::json::Value();
    if (got && got->ok) {
      if (auto v = platform::json::parse_value(got->value)) statuses = *v;
    }
    for (const auto& s : statuses)
      if (s["connected"] == true && s["linked"] == true) return true;
    return false;
  }, 10s);
  bool connected = false;
  for (const auto& s : statuses) connected = connected || (s["connected"] == true && s["linked"] == true);
  EXPECT_TRUE(connected) << platform::json::dump(statuses);

  // Escape answers no: the link in place stays as it is.
  c.api.set_code(kCode, "ada@example.com");
  const std::string kept = c.api.current().refresh;
  c.ask_for_link(kCode);
  auto second = question_window(kLinkQuestion, 15s);
  ASSERT_TRUE(second);
  run_capture("xdotool windowfocus --sync " + std::to_string(*second) + " key Escape");
  ASSERT_TRUE(dialog_gone(*second));
  auto declined = c.link_outcome();
  EXPECT_EQ(declined["ok"], false);
  EXPECT_EQ(declined["e"], "Not linked.");
  EXPECT_EQ(c.api.current().refresh, kept);
  EXPECT_EQ(device::read_refresh(c.server).value_or(std::nullopt), kept);
  EXPECT_EQ(c.api.sockets_accepted(), 1u);
  EXPECT_FALSE(peer->gone(200ms)) << "the socket stays open";
  EXPECT_EQ(c.err().find(kCode), std::string::npos) << c.err();
}

// A port nothing listens at now.
int free_port() {
  auto held = test_support::listen_on_loopback();
  ::close(held.fd);
  return held.port;
}

// A linked computer whose server's API or socket port on this computer is another account's
// (uid 65534): the link sends it neither the session credential nor an access token, says why,
// keeps the credential, and connects once the person's server listens there again.
TEST(LinkGui, AnotherAccountsListenerWhereTheServerShouldAnswerGetsNoCredential) {
  struct Case {
    const char* name;
    bool socket_only;  // the API is the person's, the socket's address the other account's
  } cases[] = {{"the API port", false}, {"the socket's port on 127.0.0.2", true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    DeviceConsole c;
    c.link_before();
    const std::string held = std::string(k.socket_only ? "127.0.0.2" : "127.0.0.1") + ":" + std::to_string(c.api.port());
    c.pages.handle("/api/public/endpoints", [&](const test_support::OriginServer::Request&) {
      return test_support::OriginServer::Answer{200, "application/json",
                                                R"({"api_url":")" + (k.socket_only ? c.api.origin() : "http://" + held) +
                                                    R"(","ws_url":"ws://)" + held + R"("})"};
    });
    if (!k.socket_only) c.api.stop_listening();
    std::optional<test_support::OtherAccountInstance> other;
    other.emplace(k.socket_only ? "127.0.0.2" : "127.0.0.1", c.api.port(), free_port());
    ASSERT_TRUE(other->ok()) << other->log();
    ASSERT_TRUE(c.start(20s)) << c.err();

    const std::string why = "Another account on this computer (nobody) listens at " + held +
                            ", where your workspace should answer, so the device link sent nothing there.";
    EXPECT_TRUE(run_loop_until([&] { return c.err().find(why) != std::string::npos; }, 30s)) << c.err();
    const std::string received = other->received();
    EXPECT_EQ(received.find(c.api.current().refresh), std::string::npos) << received;
    EXPECT_EQ(received.find(c.api.current().access), std::string::npos) << received;
    EXPECT_EQ(received.find("access_token"), std::string::npos) << received;
    EXPECT_EQ(received.find("Authorization"), std::string::npos) << received;
    EXPECT_TRUE(device::read_refresh(c.server).value_or(std::nullopt)) << "the credential is kept";

    // The person's server answers there again: the link connects.
    other.reset();
    if (k.socket_only) {
      c.pages.handle("/api/public/endpoints", [&](const test_support::OriginServer::Request&) {
        return test_support::OriginServer::Answer{200, "application/json",
                                                  R"({"api_url":")" + c.api.origin() + R"(","ws_url":"ws://127.0.0.1:)" +
                                                      std::to_string(c.api.port()) + R"("})"};
      });
    } else {
      ASSERT_TRUE(c.api.listen_again());
    }
    EXPECT_EQ(c.socket_open(), "") << c.err();
  }
}

}  // namespace
