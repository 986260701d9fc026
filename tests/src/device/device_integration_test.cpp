// The device session against a real Secret Service (gnome-keyring on a private session bus).

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/codec.hpp"
#include "platform/json.hpp"
#include "src/commands.hpp"
#include "src/device/device.hpp"
#include "src/settings/settings.hpp"
#include "support/temp_home.hpp"

namespace device = orvane_desktop::device;
namespace settings = orvane_desktop::settings;
using platform::url::Url;

namespace {

const char* kUser = "11111111-1111-4111-8111-111111111111";
const char* kDeviceId = "22222222-2222-4222-8222-222222222222";

std::string access_token(const char* device_id = kDeviceId) {
  std::string claims = std::string(R"({"sub":")") + kUser + R"(","sid":")" + device_id + R"(","type":"access"})";
  return "eyJhbGciOiJIUzI1NiJ9." + platform::codec::base64url_encode(claims) + ".c2ln";
}

Url url(const std::string& text) {
  auto u = platform::url::parse(text);
  EXPECT_TRUE(u) << text;
  return *u;
}

struct DeviceSession : ::testing::Test {
  TempHome home;

  void configure(const std::optional<std::string>& server, const std::string& revision = "rev-1") {
    settings::Settings s;
    if (server) s.server_url = url(*server);
    s.connection_revision = revision;
    ASSERT_TRUE(settings::save(home.paths, s));
  }
  void link(const std::string& server, const std::string& refresh) {
    auto stored = device::store_refresh(url(server), device::TokenPair{access_token(), refresh});
    ASSERT_TRUE(stored) << stored.error();
  }
  std::string identity_error() {
    auto id = device::identity(home.paths);
    return id ? std::string("accepted") : id.error();
  }
};

}  // namespace

TEST_F(DeviceSession, LinkedAndTrustedPerOrigin) {
  link("https://one.example:8443/console", "refresh-one");
  EXPECT_EQ(device::stored_refresh(url("https://one.example:8443/")).value_or(""), "refresh-one");

  // Path, query and fragment do not matter; the port does.
  struct Case {
    std::string server;
    bool linked;
  };
  for (const Case& c : {Case{"https://one.example:8443/console", true},
                        Case{"https://one.example:8443/other/page?q=1#x", true},
                        Case{"https://one.example/", false}, Case{"http://one.example:8443/", false},
                        Case{"https://two.example:8443/", false}}) {
    SCOPED_TRACE(c.server);
    configure(c.server);
    device::Device d;
    auto s = device::status(home.paths, d);
    EXPECT_EQ(s.linked, c.linked);
    EXPECT_FALSE(s.connected);
    if (c.linked) {
      ASSERT_TRUE(s.identity);
      EXPECT_EQ(s.identity->origin, "https://one.example:8443");
      EXPECT_EQ(s.identity->device_id.to_string(), kDeviceId);
      EXPECT_EQ(s.identity->user_id.to_string(), kUser);
    } else {
      EXPECT_FALSE(s.identity);
      EXPECT_EQ(identity_error(), "Link this computer before configuring a routine");
    }
  }

  // Another server's entries stay untouched by forgetting this one.
  link("https://two.example/", "refresh-two");
  device::forget(url("https://one.example:8443/x"));
  EXPECT_FALSE(device::stored_refresh(url("https://one.example:8443/")));
  EXPECT_FALSE(device::identity_keychain(url("https://one.example:8443/"))->get()->has_value());
  EXPECT_EQ(device::stored_refresh(url("https://two.example/")).value_or(""), "refresh-two");
  device::forget(url("https://one.example:8443/"));  // nothing left: quiet
}

TEST_F(DeviceSession, IdentityIsRefusedUnlessItMatchesTheStoredSession) {
  const std::string server = "https://checks.example/";
  const std::string other = "https://copied-from.example/";
  struct Case {
    std::string name;
    std::function<void(DeviceSession&)> arrange;
    bool linked;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no server configured", [](DeviceSession& t) { t.configure(std::nullopt); }, false,
       "Connect this app to a server first"},
      {"never linked", [](DeviceSession&) {}, false, "Link this computer before configuring a routine"},
      {"identity entry missing",
       [&](DeviceSession& t) {
         t.link(server, "r1");
         ASSERT_TRUE(device::identity_keychain(url(server))->remove());
       },
       true, "Link this computer before configuring a routine"},
      {"identity entry is not the record",
       [&](DeviceSession& t) {
         t.link(server, "r1");
         ASSERT_TRUE(device::identity_keychain(url(server))->set("{\"identity\":42}"));
       },
       true, "Reconnect this computer to review its routine permissions"},
      {"identity written for an earlier token",
       [&](DeviceSession& t) {
         t.link(server, "r1");
         ASSERT_TRUE(device::keychain(url(server))->set("r2"));
       },
       true, "The device connection changed; link this computer again"},
      {"entries copied from another origin",
       [&](DeviceSession& t) {
         t.link(other, "r-other");
         auto text = device::identity_keychain(url(other))->get();
         ASSERT_TRUE(text && text->has_value());
         ASSERT_TRUE(device::keychain(url(server))->set("r-other"));
         ASSERT_TRUE(device::identity_keychain(url(server))->set(**text));
       },
       true, "The device connection changed; link this computer again"},
      {"an item of another program under the same names",
       [&](DeviceSession& t) {
         t.link(server, "r1");
         ASSERT_TRUE(device::identity_keychain(url(server))->remove());
         auto stored = device::StoredDeviceIdentity::make("https://checks.example", access_token(), "r1");
         ASSERT_TRUE(stored);
         const std::string command = "printf '%s' '" + stored->dump() +
                                     "' | secret-tool store --label=x service Mirevo username "
                                     "device-identity:https://checks.example";
         ASSERT_EQ(std::system(command.c_str()), 0);
       },
       true, "Link this computer before configuring a routine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    device::forget(url(server));
    device::forget(url(other));
    configure(server);
    c.arrange(*this);
    EXPECT_EQ(identity_error(), c.error);
    device::Device d;
    auto s = device::status(home.paths, d);
    EXPECT_EQ(s.linked, c.linked);
    EXPECT_FALSE(s.identity);
  }
}

TEST_F(DeviceSession, AnAccessTokenWithoutIdentityWritesNothing) {
  const Url server = url("https://no-identity.example/");
  auto stored = device::store_refresh(server, device::TokenPair{"not.a-token", "refresh-x"});
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), "The device session has no identity");
  EXPECT_FALSE(device::stored_refresh(server));
  EXPECT_FALSE(device::identity_keychain(server)->get()->has_value());
}

TEST_F(DeviceSession, EveryConnectedChangeSendsTheStatus) {
  configure("https://status.example/");
  link("https://status.example/", "refresh-s");
  std::vector<std::pair<std::string, std::string>> sent;
  device::Device d([&](const std::string& event, const nlohmann::json& payload) {
    sent.emplace_back(event, payload.dump());
  });
  device::set_connected(home.paths, d, false);  // unchanged, still sent
  device::set_connected(home.paths, d, true);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].first, "device-status");
  const std::string identity = std::string(R"({"origin":"https://status.example","user_id":")") + kUser +
                               R"(","device_id":")" + kDeviceId + "\"}";
  // The page's JSON has its keys in byte order; the status record keeps its own order.
  EXPECT_EQ(sent[0].second, R"({"connected":false,"identity":)" +
                                platform::json::dump(nlohmann::json::parse(identity)) + R"(,"linked":true,"store_locked":false,"waiting":null})");
  EXPECT_EQ(platform::json::dump(device::status(home.paths, d).to_json()),
            R"({"linked":true,"connected":true,"identity":)" + identity + R"(,"store_locked":false,"waiting":null})");
  EXPECT_EQ(sent[1].second.find("refresh-s"), std::string::npos);
}

TEST_F(DeviceSession, EnsureConnectionSeesAServerSwitch) {
  configure("https://ensure.example/console", "rev-7");
  struct Case {
    std::string server, revision;
    bool ok;
  };
  for (const Case& c : {Case{"https://ensure.example/console", "rev-7", true},
                        Case{"https://ensure.example/console", "rev-8", false},
                        Case{"https://ensure.example/", "rev-7", false},
                        Case{"https://other.example/console", "rev-7", false}}) {
    SCOPED_TRACE(c.server + " " + c.revision);
    auto r = device::ensure_connection(home.paths, url(c.server), c.revision);
    EXPECT_EQ(bool(r), c.ok);
    if (!r) {
      EXPECT_EQ(r.error(), "The connection changed. Link this computer again.");
    }
  }
  configure(std::nullopt, "rev-7");
  EXPECT_FALSE(device::ensure_connection(home.paths, url("https://ensure.example/console"), "rev-7"));
}

TEST_F(DeviceSession, TheDeviceStatusCommandAnswersForTheConfiguredServer) {
  configure("https://command.example/");
  link("https://command.example/", "refresh-c");
  namespace commands = orvane_desktop::commands;
  commands::Services services;
  services.paths = home.paths;
  services.device = std::make_shared<device::Device>();
  std::optional<commands::Reply> reply;
  ASSERT_TRUE(commands::handle(services, {"device_status", commands::Payload::of(nlohmann::json::object()),
                                          commands::Caller{"main", "main", true},
                                          [&](commands::Reply r) { reply = std::move(r); }}));
  ASSERT_TRUE(reply && reply->ok);
  EXPECT_EQ(reply->value["linked"], true);
  EXPECT_EQ(reply->value["connected"], false);
  EXPECT_EQ(reply->value["identity"]["origin"], "https://command.example");
  EXPECT_EQ(reply->value.dump().find("refresh-c"), std::string::npos);
}
