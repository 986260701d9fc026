// What the device link sends to an address on this computer: nothing where another account
// (uid 65534, support/other_account.hpp) listens, so neither a credential nor a discovery answer
// of theirs decides anything; the person's own listeners and addresses elsewhere are unchanged.

#include <gtest/gtest.h>
#include <netdb.h>
#include <unistd.h>

#include <optional>

#include "platform/async.hpp"
#include "src/device/device.hpp"
#include "support/device_server.hpp"
#include "support/loopback_listener.hpp"
#include "support/other_account.hpp"

namespace device = orvane_desktop::device;
using test_support::OtherAccountInstance;

namespace {

platform::Status admit(const std::string& address) {
  return platform::async::block_on(device::admit(*platform::url::parse(address)));
}

std::string taken(const std::string& where) {
  return "Another account on this computer (nobody) listens at " + where +
         ", where your workspace should answer, so the device link sent nothing there. It connects once your "
         "workspace answers there again; stop what that account runs there, or start your workspace.";
}

bool localhost_is_ipv6() {
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo("localhost", nullptr, &hints, &found) != 0) return false;
  ::freeaddrinfo(found);
  return true;
}

std::uint16_t free_port() {
  auto held = test_support::listen_on_loopback();
  ::close(held.fd);
  return held.port;
}

TEST(PeerAdmission, OnlyThePersonsListenersAreSentTo) {
  auto mine = test_support::listen_on_loopback();
  ASSERT_GE(mine.fd, 0);
  const std::string p = std::to_string(free_port()), q = std::to_string(free_port());
  OtherAccountInstance four("127.0.0.1", std::stoi(p), free_port());
  ASSERT_TRUE(four.ok()) << four.log();
  OtherAccountInstance two("127.0.0.2", std::stoi(q), free_port());
  ASSERT_TRUE(two.ok()) << two.log();
  OtherAccountInstance six("::1", std::stoi(q), free_port());
  ASSERT_TRUE(six.ok()) << six.log();
  const std::string nothing = std::to_string(free_port());

  struct Case {
    std::string address;
    std::optional<std::string> refusal;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(mine.port) + "/", std::nullopt},
      {"ws://127.0.0.1:" + std::to_string(mine.port) + "/api/v1/ws/device", std::nullopt},
      {"http://127.0.0.1:" + nothing + "/", std::nullopt},
      {"https://server.example/", std::nullopt},
      {"http://127.0.0.1:" + p + "/api/v1/auth/refresh", taken("127.0.0.1:" + p)},
      {"ws://127.0.0.1:" + p + "/api/v1/ws/device", taken("127.0.0.1:" + p)},
      {"http://127.0.0.2:" + q + "/", taken("127.0.0.2:" + q)},
      {"http://[::1]:" + q + "/", taken("[::1]:" + q)},
      {"http://localhost:" + p + "/", taken("127.0.0.1:" + p)},
      // Where the hosts file names [::1] for localhost too, the name leads there as well as to
      // 127.0.0.1, where nothing listens.
      {"http://localhost:" + q + "/", localhost_is_ipv6() ? std::optional(taken("[::1]:" + q)) : std::nullopt},
  };
  for (const auto& c : cases) {
    auto admitted = admit(c.address);
    if (!c.refusal) {
      EXPECT_TRUE(admitted) << c.address << ": " << admitted.error();
    } else {
      ASSERT_FALSE(admitted) << c.address;
      EXPECT_EQ(admitted.error(), *c.refusal) << c.address;
    }
  }
  ::close(mine.fd);
}

// Through the link's own requests: the refusal is the attempt's reason, and nothing reaches the
// other account, also where the person's server sends the request there by a redirect.
TEST(PeerAdmission, TheLinksRequestsSendNothingToAnotherAccount) {
  const std::uint16_t port = free_port();
  OtherAccountInstance other("127.0.0.1", port, free_port());
  ASSERT_TRUE(other.ok()) << other.log();
  const std::string there = "http://127.0.0.1:" + std::to_string(port);
  const std::string why = taken("127.0.0.1:" + std::to_string(port));

  auto found = platform::async::block_on(device::endpoints(*platform::url::parse(there + "/")));
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), why);

  auto ends = shell_core::device::Endpoints::from_answer({there, "ws://127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(ends);
  auto renewed = platform::async::block_on(device::refresh(*ends, "the-refresh-token"));
  ASSERT_TRUE(std::holds_alternative<device::Failed>(renewed)) << "not a revocation";
  EXPECT_EQ(std::get<device::Failed>(renewed).reason, why);
  EXPECT_FALSE(platform::async::block_on(device::revoke_session(*ends, "the-refresh-token")));

  test_support::DeviceServer mine;
  mine.route("GET", "/api/public/endpoints", [&](const test_support::DeviceServer::Request&) {
    return test_support::DeviceServer::Answer{302, "", {{"Location", there + "/api/public/endpoints"}}};
  });
  auto redirected = platform::async::block_on(device::endpoints(*platform::url::parse(mine.origin() + "/")));
  ASSERT_FALSE(redirected);
  EXPECT_EQ(redirected.error(), why);

  EXPECT_EQ(other.received(), "");
}

}  // namespace
