#include <gtest/gtest.h>

#include <string>

#include "shell_core/device.hpp"

using namespace shell_core::device;

namespace {

platform::url::Url url(const char* text) { return *platform::url::parse(text); }

}  // namespace

TEST(EndpointsAnswer, Reads) {
  auto a = EndpointsAnswer::read(R"({"api_url":"https://a.example/api","ws_url":"wss://w.example","version":3})");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->api_url, "https://a.example/api");
  EXPECT_EQ(a->ws_url, "wss://w.example");

  const char* refused[] = {
      R"({"api_url":"https://a.example"})",
      R"({"ws_url":"wss://a.example"})",
      R"({"api_url":1,"ws_url":"wss://a.example"})",
      R"({"api_url":"https://a","ws_url":"wss://a","api_url":"https://b"})",
      R"({"api_url":"https://a","ws_url":"wss://a","x":1,"x":2})",
      R"({"api_url":"https://a","ws_url":"wss://a"} trailing)",
      "<html>Not here</html>",
      "",
      "null",
  };
  for (const char* body : refused) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(EndpointsAnswer::read(body));
  }
}

TEST(Endpoints, FromAnswer) {
  const std::string api = "The server named no valid API address.",
                    socket = "The server named no valid socket address.",
                    api_plain = "The server's API is not on an encrypted address.",
                    socket_plain = "The server's sockets are not on an encrypted address.";
  struct Case {
    const char* api_url;
    const char* ws_url;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"https://host", "wss://host", ""},
      {"http://127.0.0.1:8080", "ws://localhost:8080", ""},
      {"http://[::1]:8080", "wss://host", ""},
      {"http://app.localhost", "ws://127.9.9.9", ""},
      {"HTTPS://Host", "WSS://Host", ""},
      {"http://10.0.0.5", "wss://host", api_plain},
      {"http://192.168.1.2", "wss://host", api_plain},
      {"http://host", "wss://host", api_plain},
      {"http://[::ffff:127.0.0.1]", "wss://host", api_plain},
      {"wss://host", "wss://host", api_plain},
      {"ftp://host", "wss://host", api_plain},
      {"https://host", "https://host", socket_plain},
      {"https://host", "ws://10.0.0.5", socket_plain},
      {"https://host", "ws://host", socket_plain},
      {"/api", "wss://host", api},
      {"", "wss://host", api},
      {"not a url", "also not", api},
      {"https://host", "/ws", socket},
      {"https://host", "wss://exa mple", socket},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.api_url) + " " + c.ws_url);
    auto e = Endpoints::from_answer(EndpointsAnswer{c.api_url, c.ws_url});
    if (c.error.empty()) {
      ASSERT_TRUE(e) << e.error();
    } else {
      ASSERT_FALSE(e);
      EXPECT_EQ(e.error(), c.error);
    }
  }
}

TEST(Endpoints, Addresses) {
  EXPECT_EQ(Endpoints::discovery_url(url("https://s.example:8443/app/x?y=1#z")).href(),
            "https://s.example:8443/api/public/endpoints");
  EXPECT_EQ(Endpoints::discovery_url(url("https://s.example")).href(),
            Endpoints::discovery_url(url("https://s.example/some/path")).href());
  EXPECT_EQ(Endpoints::discovery_url(url("http://user:pw@127.0.0.1:3000/")).href(),
            "http://user:pw@127.0.0.1:3000/api/public/endpoints");

  auto e = Endpoints::from_answer(EndpointsAnswer{"https://api.example/base?k=1", "wss://host/ws?x=1"});
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->device_socket().href(), "wss://host/api/v1/ws/device");
  EXPECT_EQ(e->api_route("/api/v1/auth/refresh").href(), "https://api.example/api/v1/auth/refresh");
  EXPECT_EQ(e->api_route("/api/v1/sessions/current/app").href(),
            "https://api.example/api/v1/sessions/current/app");
  // The bases themselves stay as parsed.
  EXPECT_EQ(e->api().href(), "https://api.example/base?k=1");
}
