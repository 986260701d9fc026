#include "shell_core/server_address.hpp"

#include <gtest/gtest.h>

using namespace shell_core;

namespace {

const std::string kCredentials =
    "A server address cannot carry a user name or password; sign in on the server's own page.";
const std::string kClear =
    " would send your sign-in in the clear. Use https for a server that is not on this machine.";

struct Address {
  const char* input;
  bool allow_private;
  const char* href;   // accepted as this, or
  std::string error;  // refused with this
};

void PrintTo(const Address& a, std::ostream* os) {
  *os << "\"" << a.input << "\"" << (a.allow_private ? " (private allowed)" : "");
}

class ServerUrl : public ::testing::TestWithParam<Address> {};

TEST_P(ServerUrl, AcceptsOrRefuses) {
  const Address& a = GetParam();
  auto r = parse_server_url_with(a.input, a.allow_private);
  if (a.href) {
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->href(), a.href);
  } else {
    ASSERT_FALSE(r) << r->href();
    EXPECT_EQ(r.error(), a.error);
  }
  if (!a.allow_private) {
    auto plain = parse_server_url(a.input);
    EXPECT_EQ(plain.has_value(), r.has_value());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ServerUrl,
    ::testing::Values(
        Address{"  example.org \t", false, "https://example.org/", ""},
        Address{"\xe2\x80\x83" "example.org\xc2\xa0", false, "https://example.org/", ""},
        Address{"example.org/app?x=1#top", false, "https://example.org/app?x=1#top", ""},
        Address{"localhost:3000", false, "https://localhost:3000/", ""},
        Address{"http://localhost:3000", false, "http://localhost:3000/", ""},
        Address{"http://127.0.0.2", false, "http://127.0.0.2/", ""},
        Address{"http://127.1:9000", false, "http://127.0.0.1:9000/", ""},
        Address{"http://0x7f.1", false, "http://127.0.0.1/", ""},
        Address{"http://[::1]:8080", false, "http://[::1]:8080/", ""},
        Address{"http://app.localhost", false, "http://app.localhost/", ""},
        Address{"HTTP://LOCALHOST", false, "http://localhost/", ""},
        Address{"https://Example.ORG:443/x", false, "https://example.org/x", ""},
        Address{"https://bücher.example", false, "https://xn--bcher-kva.example/", ""},
        Address{"http://localhost.", false, nullptr, "http://localhost." + kClear},
        Address{"http://[::ffff:127.0.0.1]", false, nullptr, "http://[::ffff:127.0.0.1]" + kClear},
        Address{"http://0.0.0.0", false, nullptr, "http://0.0.0.0" + kClear},
        Address{"http://example.org", false, nullptr, "http://example.org" + kClear},
        Address{"http://192.168.1.20", false, nullptr, "http://192.168.1.20" + kClear},
        Address{"http://192.168.1.20", true, "http://192.168.1.20/", ""},
        Address{"http://10.1.2.3:8080", true, "http://10.1.2.3:8080/", ""},
        Address{"http://172.16.0.1", true, "http://172.16.0.1/", ""},
        Address{"http://172.31.255.255", true, "http://172.31.255.255/", ""},
        Address{"http://169.254.10.10", true, "http://169.254.10.10/", ""},
        Address{"http://172.32.0.1", true, nullptr, "http://172.32.0.1" + kClear},
        Address{"http://172.15.0.1", true, nullptr, "http://172.15.0.1" + kClear},
        Address{"http://100.64.0.1", true, nullptr, "http://100.64.0.1" + kClear},
        Address{"http://[fd00::1]", true, nullptr, "http://[fd00::1]" + kClear},
        Address{"http://intranet.example", true, nullptr, "http://intranet.example" + kClear},
        Address{"ftp://example.org", false, nullptr,
                "ftp://example.org is not a web address: the shell opens http and https servers."},
        Address{"file:///etc/passwd", false, nullptr,
                "file:///etc/passwd is not a web address: the shell opens http and https servers."},
        Address{"orvane://x", false, nullptr,
                "orvane://x is not a web address: the shell opens http and https servers."},
        Address{"", false, nullptr, "Enter the address of your Mirevo server."},
        Address{" \t\n\xe3\x80\x80", false, nullptr, "Enter the address of your Mirevo server."},
        Address{"http://", false, nullptr, "http:// is not a web address."},
        Address{"  example.org:99999  ", false, nullptr, "example.org:99999 is not a web address."},
        Address{"exa mple.org", false, nullptr, "exa mple.org is not a web address."},
        Address{"https://user:pw@example.org", false, nullptr, kCredentials},
        Address{"http://admin@127.0.0.1:3000", false, nullptr, kCredentials},
        Address{"https://:secret@example.org", false, nullptr, kCredentials}));

TEST(Loopback, HostTexts) {
  for (const char* yes : {"[::1]", "::1", "127.0.0.1", "127.255.0.9", "localhost", "a.localhost",
                          "[[localhost]]", "0:0:0:0:0:0:0:1"})
    EXPECT_TRUE(is_loopback(yes)) << yes;
  for (const char* no : {"localhost.", "0.0.0.0", "[::ffff:127.0.0.1]", "::ffff:7f00:1", "LOCALHOST",
                         "localhost.example", "notlocalhost", "128.0.0.1", "127.1", "", "[::2]",
                         "::"})
    EXPECT_FALSE(is_loopback(no)) << no;
}

TEST(Private, HostTexts) {
  for (const char* yes : {"10.0.0.1", "10.255.255.255", "172.16.0.1", "172.31.0.1", "192.168.0.1",
                          "169.254.1.1"})
    EXPECT_TRUE(is_private(yes)) << yes;
  for (const char* no : {"[fd00::1]", "fd00::1", "127.0.0.1", "172.32.0.1", "172.15.0.1",
                         "100.64.0.1", "192.169.0.1", "169.253.0.1", "8.8.8.8", "intranet", "10.1",
                         "[10.0.0.1]"})
    EXPECT_FALSE(is_private(no)) << no;
}

TEST(ConsentUrl, AcceptsProviderPages) {
  auto a = browser_consent_url("https://accounts.example/authorize?x=1");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->href(), "https://accounts.example/authorize?x=1");
  auto b = browser_consent_url("http://localhost:1455/callback");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->href(), "http://localhost:1455/callback");
  EXPECT_TRUE(browser_consent_url("http://127.0.0.1:8/cb"));
}

TEST(ConsentUrl, RefusesEverythingElse) {
  const std::string refusal = "Only a provider's https sign-in page opens in your browser.";
  for (const char* bad : {"https://user@accounts.example/authorize?x=1",
                          "https://:secret@accounts.example/authorize?x=1",
                          "https://user:secret@accounts.example/authorize?x=1",
                          "http://accounts.example/", "http://user@localhost:1455/", "file:///etc/passwd",
                          "javascript:alert(1)", "orvane://auth/callback", "sc://", "http://[::ffff:127.0.0.1]/"}) {
    auto r = browser_consent_url(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), refusal) << bad;
  }
  for (const char* bad : {"not a url", "", "https://", "accounts.example/authorize"}) {
    auto r = browser_consent_url(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "That is not a web address.") << bad;
  }
}

}  // namespace

// Every refusal that quotes an address quotes it without the user name and password typed into it.
TEST(ServerUrl, RefusalsNeverQuoteAPassword) {
  const std::string kScheme = " is not a web address: the shell opens http and https servers.";
  struct Case {
    const char* input;
    std::string error;
  };
  const Case cases[] = {
      {"aa://:aaa@;", "aa://;" + kScheme},
      {"ftp://ana:s3cr3t@example.org/x", "ftp://example.org/x" + kScheme},
      {"orvane://ana:s3cr3t@x", "orvane://x" + kScheme},
      {"https://ana:s3cr3t@exa mple.org", "https://exa mple.org is not a web address."},
      {"ana:s3cr3t@example.org:99999", "example.org:99999 is not a web address."},
      {"https://ana:s3c@r3t@exa mple.org/p@th", "https://exa mple.org/p@th is not a web address."},
      {"http://ana:s3cr3t@", "http:// is not a web address."},
      {"https://ana:s3cr3t@example.org", kCredentials},
      {"http://ana:s3cr3t@192.168.1.20", kCredentials},
      // Where the text parses, the parser's own view of the user info: after any number of
      // slashes and backslashes, with "\\" inside it, the scheme in capitals.
      {"Ftp:///:a@a", "ftp://a/" + kScheme},
      {"ftp://\\/ana:s3cr3t@example.org", "ftp://example.org/" + kScheme},
      {"aa://ana:s3\\cr3t@b/x", "aa://b/x" + kScheme},
      {"aa:///ana:s3cr3t@b", "aa:///b" + kScheme},
      // Where it does not, by the text: any run of slashes and backslashes after the scheme.
      {"https:///ana:s3cr3t@exa mple.org", "https:///exa mple.org is not a web address."},
      {"https://\\ana:s3cr3t@exa mple.org", "https://\\exa mple.org is not a web address."},
  };
  for (const auto& c : cases) {
    auto r = parse_server_url(c.input);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error(), c.error) << c.input;
    EXPECT_EQ(r.error().find("s3c"), std::string::npos) << c.input;
    EXPECT_EQ(r.error().find("aaa"), std::string::npos) << c.input;
  }
}

TEST(ServerUrl, WithoutCredentials) {
  EXPECT_EQ(without_credentials("https://u:p@host/a@b?c@d#e@f"), "https://host/a@b?c@d#e@f");
  EXPECT_EQ(without_credentials("u@host"), "host");
  EXPECT_EQ(without_credentials("https://host/"), "https://host/");
  EXPECT_EQ(without_credentials("http://u:p@h\\x@y"), "http://h/x@y");
  EXPECT_EQ(without_credentials("x:"), "x:");
  EXPECT_EQ(without_credentials("a b:///u:p@c d"), "a b:///c d");
}
