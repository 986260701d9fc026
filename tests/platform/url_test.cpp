#include "platform/url.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <string>

using namespace platform::url;

namespace {
std::atomic<bool> counting_allocations{false};
std::atomic<long> allocations{0};
}  // namespace

// Counts the allocations of this test program while a test asks for it.
void* operator new(std::size_t size) {
  if (counting_allocations.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr const char* kFail = nullptr;

std::optional<Url> parse_with(const char* input, const char* base) {
  if (!base) return parse(input);
  auto b = parse(base);
  if (!b) return std::nullopt;
  return parse(input, &*b);
}

// ---- every getter ----

struct Full {
  const char* input;
  const char* base;
  const char* href;
  const char* origin;
  const char* protocol;
  const char* username;
  const char* password;
  const char* host;
  const char* hostname;
  const char* port;
  const char* pathname;
  const char* search;
  const char* hash;
};

class Getters : public ::testing::TestWithParam<Full> {};

TEST_P(Getters, MatchTheStandard) {
  const Full& c = GetParam();
  auto u = parse_with(c.input, c.base);
  ASSERT_TRUE(u) << c.input;
  EXPECT_EQ(u->href(), c.href) << c.input;
  EXPECT_EQ(u->origin(), c.origin) << c.input;
  EXPECT_EQ(u->protocol(), c.protocol) << c.input;
  EXPECT_EQ(u->username(), c.username) << c.input;
  EXPECT_EQ(u->password(), c.password) << c.input;
  EXPECT_EQ(u->host(), c.host) << c.input;
  EXPECT_EQ(u->hostname(), c.hostname) << c.input;
  EXPECT_EQ(u->port(), c.port) << c.input;
  EXPECT_EQ(u->pathname(), c.pathname) << c.input;
  EXPECT_EQ(u->search(), c.search) << c.input;
  EXPECT_EQ(u->hash(), c.hash) << c.input;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Getters,
    ::testing::Values(
        Full{"http://user:pass@foo:21/bar;par?b#c", nullptr, "http://user:pass@foo:21/bar;par?b#c",
             "http://foo:21", "http:", "user", "pass", "foo:21", "foo", "21", "/bar;par", "?b", "#c"},
        Full{"https://test:@test", nullptr, "https://test@test/", "https://test", "https:", "test", "",
             "test", "test", "", "/", "", ""},
        Full{"https://:@test", nullptr, "https://test/", "https://test", "https:", "", "", "test",
             "test", "", "/", "", ""},
        Full{"non-special://test:@test/x", nullptr, "non-special://test@test/x", "null", "non-special:",
             "test", "", "test", "test", "", "/x", "", ""},
        Full{"http://f:21/ b ? d # e ", nullptr, "http://f:21/%20b%20?%20d%20#%20e", "http://f:21",
             "http:", "", "", "f:21", "f", "21", "/%20b%20", "?%20d%20", "#%20e"},
        Full{"lolscheme:x x#x x", nullptr, "lolscheme:x x#x%20x", "null", "lolscheme:", "", "", "", "",
             "", "x x", "", "#x%20x"},
        Full{"http://f:0/c", nullptr, "http://f:0/c", "http://f:0", "http:", "", "", "f:0", "f", "0",
             "/c", "", ""},
        Full{"http://f:00000000000000000000080/c", nullptr, "http://f/c", "http://f", "http:", "", "",
             "f", "f", "", "/c", "", ""},
        Full{"foo://", nullptr, "foo://", "null", "foo:", "", "", "", "", "", "", "", ""},
        Full{"http://[2001::1]:80", nullptr, "http://[2001::1]/", "http://[2001::1]", "http:", "", "",
             "[2001::1]", "[2001::1]", "", "/", "", ""},
        Full{"http://[::1.2.3.4]:8080/x?", nullptr, "http://[::102:304]:8080/x?",
             "http://[::102:304]:8080", "http:", "", "", "[::102:304]:8080", "[::102:304]", "8080", "/x",
             "", ""},
        Full{"wss://example.com:443/sock", nullptr, "wss://example.com/sock", "wss://example.com", "wss:",
             "", "", "example.com", "example.com", "", "/sock", "", ""},
        Full{"file://localhost/etc/passwd", nullptr, "file:///etc/passwd", "null", "file:", "", "", "",
             "", "", "/etc/passwd", "", ""},
        Full{"file://server/share/x#f", nullptr, "file://server/share/x#f", "null", "file:", "", "",
             "server", "server", "", "/share/x", "", "#f"},
        Full{"orvane://auth/callback?code=abc&desktop_nonce=n1", nullptr,
             "orvane://auth/callback?code=abc&desktop_nonce=n1", "null", "orvane:", "", "", "auth", "auth",
             "", "/callback", "?code=abc&desktop_nonce=n1", ""},
        Full{"orvane-app://localhost/index.html", nullptr, "orvane-app://localhost/index.html", "null",
             "orvane-app:", "", "", "localhost", "localhost", "", "/index.html", "", ""},
        Full{"mailto:someone@example.org?subject=hi", nullptr, "mailto:someone@example.org?subject=hi",
             "null", "mailto:", "", "", "", "", "", "someone@example.org", "?subject=hi", ""},
        Full{"blob:https://example.org:8443/uuid", nullptr, "blob:https://example.org:8443/uuid",
             "https://example.org:8443", "blob:", "", "", "", "", "", "https://example.org:8443/uuid", "",
             ""},
        Full{"blob:ftp://example.org/uuid", nullptr, "blob:ftp://example.org/uuid", "null", "blob:", "",
             "", "", "", "", "ftp://example.org/uuid", "", ""},
        Full{"?x", "http://example.org/foo/bar?y#z", "http://example.org/foo/bar?x", "http://example.org",
             "http:", "", "", "example.org", "example.org", "", "/foo/bar", "?x", ""},
        Full{"http://example.com/?#", nullptr, "http://example.com/?#", "http://example.com", "http:", "",
             "", "example.com", "example.com", "", "/", "", ""}));

// ---- href by input and base, or failure ----

struct Case {
  const char* input;
  const char* base;
  const char* href;  // nullptr: the parser fails
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << "input \"" << c.input << "\" base " << (c.base ? c.base : "(none)");
}

class Href : public ::testing::TestWithParam<Case> {};

TEST_P(Href, MatchesTheStandard) {
  const Case& c = GetParam();
  auto u = parse_with(c.input, c.base);
  if (!c.href) {
    EXPECT_FALSE(u) << "parsed to " << u->href();
    return;
  }
  ASSERT_TRUE(u);
  EXPECT_EQ(u->href(), c.href);
}

constexpr const char* kHttpBase = "http://example.org/foo/bar";
constexpr const char* kFileBase = "file:///tmp/mock/path";

// Trimming, tabs and newlines, scheme, no scheme, relative states.
INSTANTIATE_TEST_SUITE_P(
    SchemeAndRelative, Href,
    ::testing::Values(
        Case{"http://example\t.\norg", kHttpBase, "http://example.org/"},
        Case{"\x01\x1f  http://example.org/ \x7f", nullptr, "http://example.org/%20%7F"},
        Case{"\x01\x1f  http://example.org/\x0b \x1f", nullptr, "http://example.org/"},
        Case{"h\ttt\np\r://x/", nullptr, "http://x/"},
        Case{"HTTPS://EXAMPLE.com", nullptr, "https://example.com/"},
        Case{"a+b-c.d:x", nullptr, "a+b-c.d:x"},
        Case{"1a:x", kHttpBase, "http://example.org/foo/1a:x"},
        Case{"http:foo.com", kHttpBase, "http://example.org/foo/foo.com"},
        Case{"\t   :foo.com   \n", kHttpBase, "http://example.org/foo/:foo.com"},
        Case{" foo.com  ", kHttpBase, "http://example.org/foo/foo.com"},
        Case{"a:\t foo.com", kHttpBase, "a: foo.com"},
        Case{"", kHttpBase, "http://example.org/foo/bar"},
        Case{"  \t", kHttpBase, "http://example.org/foo/bar"},
        Case{"", nullptr, kFail},
        Case{"foo", nullptr, kFail},
        Case{":", kHttpBase, "http://example.org/foo/:"},
        Case{":#", kHttpBase, "http://example.org/foo/:#"},
        Case{"#", kHttpBase, "http://example.org/foo/bar#"},
        Case{"#/", kHttpBase, "http://example.org/foo/bar#/"},
        Case{"#\\", kHttpBase, "http://example.org/foo/bar#\\"},
        Case{"#;?", kHttpBase, "http://example.org/foo/bar#;?"},
        Case{"?", kHttpBase, "http://example.org/foo/bar?"},
        Case{"/", kHttpBase, "http://example.org/"},
        Case{"/:23", kHttpBase, "http://example.org/:23"},
        Case{"\\x", kHttpBase, "http://example.org/x"},
        Case{"\\\\x\\hello", kHttpBase, "http://x/hello"},
        Case{"::23", kHttpBase, "http://example.org/foo/::23"},
        Case{"//foo/bar", kHttpBase, "http://foo/bar"},
        Case{"http:", kHttpBase, "http://example.org/foo/bar"},
        Case{"http:", nullptr, kFail},
        Case{"https:", kHttpBase, kFail},
        Case{"sc:", kHttpBase, "sc:"},
        Case{"http::@c:29", kHttpBase, "http://example.org/foo/:@c:29"},
        Case{"[61:24:74]:98", kHttpBase, "http://example.org/foo/[61:24:74]:98"},
        Case{"http:[61:27]/:foo", kHttpBase, "http://example.org/foo/[61:27]/:foo"},
        Case{"http:/example.com/", kHttpBase, "http://example.org/example.com/"},
        Case{"ftp:/example.com/", kHttpBase, "ftp://example.com/"},
        Case{"https:/example.com/", kHttpBase, "https://example.com/"},
        Case{"madeupscheme:/example.com/", kHttpBase, "madeupscheme:/example.com/"},
        Case{"file:/example.com/", kHttpBase, "file:///example.com/"},
        Case{"ws:/example.com/", kHttpBase, "ws://example.com/"},
        Case{"http:example.com/", kHttpBase, "http://example.org/foo/example.com/"},
        Case{"ftp:example.com/", kHttpBase, "ftp://example.com/"},
        Case{"/a/ /c", kHttpBase, "http://example.org/a/%20/c"},
        Case{"/a%2fc", kHttpBase, "http://example.org/a%2fc"},
        Case{"#\xce\xb2", kHttpBase, "http://example.org/foo/bar#%CE%B2"},
        Case{"ssh://example.com/foo/bar.git", "http://example.org/", "ssh://example.com/foo/bar.git"},
        Case{"http:\\\\www.google.com\\foo", nullptr, "http://www.google.com/foo"},
        Case{"http:\\\\a\\b:c\\d@foo.com\\", nullptr, "http://a/b:c/d@foo.com/"},
        Case{"http:///\\//\\\\example.com", nullptr, "http://example.com/"},
        Case{"x", "http://a/b/c?q#f", "http://a/b/x"},
        Case{"../../../g", "http://a/b/c/d;p?q", "http://a/g"},
        Case{"g;x?y#s", "http://a/b/c/d;p?q", "http://a/b/c/g;x?y#s"},
        Case{"./g/.", "http://a/b/c/d;p?q", "http://a/b/c/g/"},
        Case{"..", "http://a/b/c/d;p?q", "http://a/b/"},
        Case{"//g", "http://a/b/c/d;p?q", "http://g/"},
        Case{"wss://other/x", "ws://a/b", "wss://other/x"},
        Case{"ws:x", "ws://a/b/c", "ws://a/b/x"}));

// Authority, credentials, ports.
INSTANTIATE_TEST_SUITE_P(
    AuthorityAndPort, Href,
    ::testing::Values(
        Case{"http://a:b@c:29/d", nullptr, "http://a:b@c:29/d"},
        Case{"http://&a:foo(b]c@d:2/", nullptr, "http://&a:foo(b%5Dc@d:2/"},
        Case{"http://::@c@d:2", nullptr, "http://:%3A%40c@d:2/"},
        Case{"http://foo.com:b@d/", nullptr, "http://foo.com:b@d/"},
        Case{"http://foo.com/\\@", nullptr, "http://foo.com//@"},
        Case{"http://user:pa:ss@host", nullptr, "http://user:pa%3Ass@host/"},
        Case{"http://us er@host", nullptr, "http://us%20er@host/"},
        Case{"http://@@www.example.com", nullptr, "http://%40@www.example.com/"},
        Case{"http://%25DOMAIN:foobar@foodomain.com/", nullptr, "http://%25DOMAIN:foobar@foodomain.com/"},
        Case{"http://\xc3\xa4:\xc3\xb6@x/", nullptr, "http://%C3%A4:%C3%B6@x/"},
        Case{"http://:@www.example.com", nullptr, "http://www.example.com/"},
        Case{"http://user:pass@/", nullptr, kFail},
        Case{"http://user@/www.example.com", nullptr, kFail},
        Case{"http:@/www.example.com", nullptr, kFail},
        Case{"http://@:www.example.com", nullptr, kFail},
        Case{"http:/:@/www.example.com", nullptr, kFail},
        Case{"sc://@/", nullptr, kFail},
        Case{"sc://te@s:t@/", nullptr, kFail},
        Case{"http://f:/c", nullptr, "http://f/c"},
        Case{"http://f:00000000000000/c", nullptr, "http://f:0/c"},
        Case{"http://f:\n/c", nullptr, "http://f/c"},
        Case{"http://f:65535/c", nullptr, "http://f:65535/c"},
        Case{"http://f:65536/c", nullptr, kFail},
        Case{"http://f:b/c", nullptr, kFail},
        Case{"http://f: /c", nullptr, kFail},
        Case{"http://f:fifty-two/c", nullptr, kFail},
        Case{"http://f:999999/c", nullptr, kFail},
        Case{"non-special://f:999999/c", nullptr, kFail},
        Case{"http://f: 21 / b ? d # e ", nullptr, kFail},
        Case{"http://foo:-80/", nullptr, kFail},
        Case{"http://[1::2]:3:4", nullptr, kFail},
        Case{"http://foo:80/", nullptr, "http://foo/"},
        Case{"http://foo:81/", nullptr, "http://foo:81/"},
        Case{"httpa://foo:80/", nullptr, "httpa://foo:80/"},
        Case{"https://foo:443/", nullptr, "https://foo/"},
        Case{"https://foo:80/", nullptr, "https://foo:80/"},
        Case{"ftp://foo:21/", nullptr, "ftp://foo/"},
        Case{"ftp://foo:80/", nullptr, "ftp://foo:80/"},
        Case{"ws://foo:80/", nullptr, "ws://foo/"},
        Case{"ws://foo:443/", nullptr, "ws://foo:443/"},
        Case{"wss://foo:443/", nullptr, "wss://foo/"},
        Case{"file://foo:80/", nullptr, kFail},
        Case{"sc://:/", nullptr, kFail},
        Case{"sc://:12/", nullptr, kFail}));

// Hosts: domains, IDNA, IPv4 in every numeric form, IPv6, forbidden code points, opaque hosts.
INSTANTIATE_TEST_SUITE_P(
    Hosts, Href,
    ::testing::Values(
        Case{"http://ExAmPlE.CoM", nullptr, "http://example.com/"},
        Case{"http://example example.com", nullptr, kFail},
        Case{"http://Goo%20 goo%7C|.com", nullptr, kFail},
        Case{"http://[]", nullptr, kFail},
        Case{"http://[:]", nullptr, kFail},
        Case{"http://www.foo\xe3\x80\x82" "bar.com", nullptr, "http://www.foo.bar.com/"},
        Case{"http://\xef\xb7\x90zyx.com", nullptr, kFail},
        Case{"http://%ef%bc%85%ef%bc%94%ef%bc%91.com", nullptr, kFail},
        Case{"http://\xef\xbc\xa7\xef\xbd\x8f.com", nullptr, "http://go.com/"},
        Case{"http://\xe4\xbd\xa0\xe5\xa5\xbd\xe4\xbd\xa0\xe5\xa5\xbd", nullptr, "http://xn--6qqa088eba/"},
        Case{"https://fa\xc3\x9f.ExAmPlE/", nullptr, "https://xn--fa-hia.example/"},
        Case{"sc://fa\xc3\x9f.ExAmPlE/", nullptr, "sc://fa%C3%9F.ExAmPlE/"},
        Case{"http://m\xc3\xbcnchen.de/", nullptr, "http://xn--mnchen-3ya.de/"},
        Case{"http://mu\xcc\x88nchen.de/", nullptr, "http://xn--mnchen-3ya.de/"},
        Case{"http://M\xc3\x9cNCHEN.de/", nullptr, "http://xn--mnchen-3ya.de/"},
        Case{"http://xn--mnchen-3ya.de/", nullptr, "http://xn--mnchen-3ya.de/"},
        Case{"http://XN--MNCHEN-3YA.de/", nullptr, "http://xn--mnchen-3ya.de/"},
        Case{"http://m%C3%BCnchen.de/", nullptr, "http://xn--mnchen-3ya.de/"},
        Case{"http://\xe2\x98\x83.net/", nullptr, "http://xn--n3h.net/"},
        Case{"http://xn--ls8h=/", nullptr, kFail},
        Case{"http://xn--n3h.net/", nullptr, "http://xn--n3h.net/"},
        Case{"http://\xf0\x9f\x92\xa9.com/", nullptr, "http://xn--ls8h.com/"},
        Case{"http://GOO\xe2\x80\x8b\xe2\x81\xa0\xef\xbb\xbfgoo.com", nullptr, "http://googoo.com/"},
        Case{"http://\xc3\xa9.", nullptr, "http://xn--9ca./"},
        Case{"http://\xd9\xa1.com", nullptr, kFail},
        Case{"http://ab--c.-d-.\xc3\xbc", nullptr, "http://ab--c.-d-.xn--tda/"},
        Case{"http://A..\xc3\xbc\xef\xbc\x8e" "B", nullptr, "http://a..xn--tda.b/"},
        Case{"http://xn--zca.\xe2\x98\x83", nullptr, "http://xn--zca.xn--n3h/"},
        Case{"http://a\xe2\x80\x8d" "b.com", nullptr, kFail},
        Case{"http://\xe2\x98\x83.\xd7\x90", nullptr, kFail},
        Case{"http://%41.com", nullptr, "http://a.com/"},
        Case{"http://%30%78%63%30%2e%30%32%35%30.01", nullptr, "http://192.168.0.1/"},
        Case{"http://%30%78%63%30%2e%30%32%35%30.01%2e", nullptr, "http://192.168.0.1/"},
        Case{"http://%3g%78%63%30%2e%30%32%35%30%2E.01", nullptr, kFail},
        Case{"http://\xef\xbc\x90\xef\xbc\xb8\xef\xbd\x83\xef\xbc\x90\xef\xbc\x8e\xef\xbc\x90\xef\xbc\x92"
             "\xef\xbc\x95\xef\xbc\x90\xef\xbc\x8e\xef\xbc\x90\xef\xbc\x91",
             nullptr, "http://192.168.0.1/"},
        Case{"http://192.168.0.1 hello", nullptr, kFail},
        Case{"http://0Xc0.0250.01", nullptr, "http://192.168.0.1/"},
        Case{"http://192.0x00A80001", nullptr, "http://192.168.0.1/"},
        Case{"http://127.1", nullptr, "http://127.0.0.1/"},
        Case{"http://127.1:9000", nullptr, "http://127.0.0.1:9000/"},
        Case{"http://0x7f.1", nullptr, "http://127.0.0.1/"},
        Case{"http://0177.0.0.1", nullptr, "http://127.0.0.1/"},
        Case{"http://0x7f000001", nullptr, "http://127.0.0.1/"},
        Case{"http://2130706433", nullptr, "http://127.0.0.1/"},
        Case{"http://127.0.0.1.", nullptr, "http://127.0.0.1/"},
        Case{"http://0x", nullptr, "http://0.0.0.0/"},
        Case{"http://0x.0x.0", nullptr, "http://0.0.0.0/"},
        Case{"http://4294967295", nullptr, "http://255.255.255.255/"},
        Case{"http://4294967296", nullptr, kFail},
        Case{"http://0x100000000/", nullptr, kFail},
        Case{"http://256.256.256.256/", nullptr, kFail},
        Case{"http://1.2.3.256", nullptr, kFail},
        Case{"http://1.2.65535", nullptr, "http://1.2.255.255/"},
        Case{"http://1.2.65536", nullptr, kFail},
        Case{"http://192.168.0.257", nullptr, kFail},
        Case{"http://1.2.3.4.5", nullptr, kFail},
        Case{"http://0..0x300/", nullptr, kFail},
        Case{"http://1.2.3.09", nullptr, kFail},
        Case{"http://foo.09", nullptr, kFail},
        Case{"http://foo.0x4", nullptr, kFail},
        Case{"http://foo.09.", nullptr, kFail},
        Case{"http://0999999999999999999/", nullptr, kFail},
        Case{"http://foo.0XFfFfFfFfFfFfFfFfFfAcE123", nullptr, kFail},
        Case{"http://09.foo", nullptr, "http://09.foo/"},
        Case{"http://1.2.3.4x", nullptr, "http://1.2.3.4x/"},
        Case{"http://./", nullptr, "http://./"},
        Case{"http://../", nullptr, "http://../"},
        Case{"sc://1.2.3.4/", nullptr, "sc://1.2.3.4/"},
        Case{"sc://0x7f.1/", nullptr, "sc://0x7f.1/"},
        Case{"http://[2001::1]", nullptr, "http://[2001::1]/"},
        Case{"http://[::127.0.0.1]", nullptr, "http://[::7f00:1]/"},
        Case{"http://[::ffff:127.0.0.1]", nullptr, "http://[::ffff:7f00:1]/"},
        Case{"http://[0:0:0:0:0:0:13.1.68.3]", nullptr, "http://[::d01:4403]/"},
        Case{"http://[1:0::]", nullptr, "http://[1::]/"},
        Case{"http://[0::0]", nullptr, "http://[::]/"},
        Case{"http://[FFFF::1]", nullptr, "http://[ffff::1]/"},
        Case{"http://[0:0:1:0:0:0:0:1]", nullptr, "http://[0:0:1::1]/"},
        Case{"http://[1:0:0:2::3:0]", nullptr, "http://[1::2:0:0:3:0]/"},
        Case{"http://[1:2:3:4:5:6:7::]", nullptr, "http://[1:2:3:4:5:6:7:0]/"},
        Case{"http://[0001:0002:0003:0004:0005:0006:0007:0008]", nullptr, "http://[1:2:3:4:5:6:7:8]/"},
        Case{"non-special://[1:2:0:0:5:0:0:0]/", nullptr, "non-special://[1:2:0:0:5::]/"},
        Case{"http://[2001::1", nullptr, kFail},
        Case{"http://2001::1]", nullptr, kFail},
        Case{"http://[www.google.com]/", nullptr, kFail},
        Case{"http://[1::2::3]", nullptr, kFail},
        Case{"http://[12345::]", nullptr, kFail},
        Case{"http://[:1]", nullptr, kFail},
        Case{"http://[1:]", nullptr, kFail},
        Case{"http://[0:1:2:3:4:5:6:7:8]", nullptr, kFail},
        Case{"http://[::1.2.3.]", nullptr, kFail},
        Case{"http://[::1.2.]", nullptr, kFail},
        Case{"http://[::.1.2]", nullptr, kFail},
        Case{"http://[::1.2.3.4x]", nullptr, kFail},
        Case{"http://[::1.2.3.4.5]", nullptr, kFail},
        Case{"http://[::127.0.0.01]", nullptr, kFail},
        Case{"http://[::1.2.3.256]", nullptr, kFail},
        Case{"http://[0:0:0:0:0:0:0:1.2.3.4]", nullptr, kFail},
        Case{"http://a<b", nullptr, kFail},
        Case{"http://a>b", nullptr, kFail},
        Case{"http://a^b", nullptr, kFail},
        Case{"http://a|b/", nullptr, kFail},
        Case{"http://a%b/", nullptr, kFail},
        Case{"http://a\x7f" "b/", nullptr, kFail},
        Case{"http://a\x01" "b/", nullptr, kFail},
        Case{"http://ho%00st/", nullptr, kFail},
        Case{"http://ho%3Cst/", nullptr, kFail},
        Case{"http://%25", nullptr, kFail},
        Case{"http://!\"$&'()*+,-.;=_`{}~/", nullptr, "http://!\"$&'()*+,-.;=_`{}~/"},
        Case{"sc://\x1f!\"$&'()*+,-.;=_`{}~/", nullptr, "sc://%1F!\"$&'()*+,-.;=_`{}~/"},
        Case{"sc://\xc3\x91.test/", nullptr, "sc://%C3%91.test/"},
        Case{"foo://ho%00st/", nullptr, "foo://ho%00st/"},
        Case{"sc://a b/", nullptr, kFail},
        Case{"sc://a<b", nullptr, kFail},
        Case{"sc://a[b/", nullptr, kFail},
        Case{"sc://a\\b/", nullptr, kFail},
        Case{"sc://a]b/", nullptr, kFail},
        Case{"sc://a^b", nullptr, kFail},
        Case{"sc://a|b/", nullptr, kFail},
        Case{"sc://a@b@c/", nullptr, "sc://a%40b@c/"},
        Case{"sc://[/", nullptr, kFail},
        Case{"sc://]/", nullptr, kFail},
        Case{"sc:// /", nullptr, kFail}));

// Paths: dot segments, percent-encoding, opaque paths.
INSTANTIATE_TEST_SUITE_P(
    Paths, Href,
    ::testing::Values(
        Case{"http://example.com/././foo", nullptr, "http://example.com/foo"},
        Case{"http://example.com/./.foo", nullptr, "http://example.com/.foo"},
        Case{"http://example.com/foo/.", nullptr, "http://example.com/foo/"},
        Case{"http://example.com/foo/./", nullptr, "http://example.com/foo/"},
        Case{"http://example.com/foo/bar/..", nullptr, "http://example.com/foo/"},
        Case{"http://example.com/foo/bar/../", nullptr, "http://example.com/foo/"},
        Case{"http://example.com/foo/..bar", nullptr, "http://example.com/foo/..bar"},
        Case{"http://example.com/foo/bar/../ton/../../a", nullptr, "http://example.com/a"},
        Case{"http://example.com/foo/../../..", nullptr, "http://example.com/"},
        Case{"http://example.com/foo/../../../ton", nullptr, "http://example.com/ton"},
        Case{"http://example.com/foo/%2e", nullptr, "http://example.com/foo/"},
        Case{"http://example.com/foo/%2e%2", nullptr, "http://example.com/foo/%2e%2"},
        Case{"http://example.com/foo/%2e./%2e%2e/.%2e/%2e.bar", nullptr, "http://example.com/%2e.bar"},
        Case{"http://example.com/foo/%2E%2E/x", nullptr, "http://example.com/x"},
        Case{"http://example.com////../..", nullptr, "http://example.com//"},
        Case{"http://example.com/foo/bar//../..", nullptr, "http://example.com/foo/"},
        Case{"http://example.com/foo/bar//..", nullptr, "http://example.com/foo/bar/"},
        Case{"http://example.com/foo\\..\\bar", nullptr, "http://example.com/bar"},
        Case{"sc://x/foo\\..\\bar", nullptr, "sc://x/foo\\..\\bar"},
        Case{"http://example.com/foo%2Ehtml", nullptr, "http://example.com/foo%2Ehtml"},
        Case{"http://example.com/foo%", nullptr, "http://example.com/foo%"},
        Case{"http://example.com/foo%2zbar", nullptr, "http://example.com/foo%2zbar"},
        Case{"http://example.com/foo%2\xc3\x82\xc2\xa9zbar", nullptr,
             "http://example.com/foo%2%C3%82%C2%A9zbar"},
        Case{"http://example.com/foo%41%7a", nullptr, "http://example.com/foo%41%7a"},
        Case{"http://example.com/foo\t\xc2\x91%91", nullptr, "http://example.com/foo%C2%91%91"},
        Case{"http://example.com/foo\tbar", nullptr, "http://example.com/foobar"},
        Case{"http://example.com\\\\foo\\\\bar", nullptr, "http://example.com//foo//bar"},
        Case{"http://example.com/\xe4\xbd\xa0\xe5\xa5\xbd", nullptr, "http://example.com/%E4%BD%A0%E5%A5%BD"},
        Case{"http://example.com/\xef\xbb\xbf" "foo", nullptr, "http://example.com/%EF%BB%BFfoo"},
        Case{"http://example.com/\xff\xfe", nullptr, "http://example.com/%EF%BF%BD%EF%BF%BD"},
        Case{"http://x/\"<>`{}^|?", nullptr, "http://x/%22%3C%3E%60%7B%7D%5E|?"},
        Case{"http://x/a'b;c=d@e:f[g]", nullptr, "http://x/a'b;c=d@e:f[g]"},
        Case{"http://x/ \x01\x1f" "a", nullptr, "http://x/%20%01%1Fa"},
        Case{"foo:/", nullptr, "foo:/"},
        Case{"foo:/bar.com/", nullptr, "foo:/bar.com/"},
        Case{"foo://///////", nullptr, "foo://///////"},
        Case{"foo:////://///", nullptr, "foo:////://///"},
        Case{"c:/foo", nullptr, "c:/foo"},
        Case{"sc:/../", nullptr, "sc:/"},
        Case{"ns:/.//", nullptr, "ns:/.//"},
        Case{"ns:/..//", nullptr, "ns:/.//"},
        Case{"ns:/a/..//", nullptr, "ns:/.//"},
        Case{"ns:/.//path", nullptr, "ns:/.//path"},
        Case{"/.//path", "ns:/p", "ns:/.//path"},
        Case{"..//path", "ns:/p", "ns:/.//path"},
        Case{"a/..//path", "ns:/p", "ns:/.//path"},
        Case{"", "ns:/..//p", "ns:/.//p"},
        Case{"path", "ns:/..//p", "ns:/.//path"},
        Case{"x", "sc://\xc3\xb1", "sc://%C3%B1/x"},
        Case{"sc:\\../", nullptr, "sc:\\../"},
        Case{"sc::a@example.net", nullptr, "sc::a@example.net"},
        Case{"data:text/html,test#test", kHttpBase, "data:text/html,test#test"},
        Case{"data:\x01\x7f\xc3\xa9<>", nullptr, "data:%01%7F%C3%A9<>"},
        Case{"javascript:alert(1)", nullptr, "javascript:alert(1)"},
        Case{"data:space ?test", nullptr, "data:space%20?test"},
        Case{"data:space  #test", nullptr, "data:space %20#test"},
        Case{"data:test# \xc2\xbb", nullptr, "data:test#%20%C2%BB"},
        Case{"test", "sc:sd", kFail},
        Case{"?x", "sc:sd", kFail},
        Case{"#x", "sc:sd", "sc:sd#x"},
        Case{"#x", "about:blank", "about:blank#x"},
        Case{"#x", "mailto:x@x.com?q", "mailto:x@x.com?q#x"},
        Case{"?x", "sc://\xc3\xb1", "sc://%C3%B1?x"}));

// Queries and fragments: their percent-encode sets.
INSTANTIATE_TEST_SUITE_P(
    QueryAndFragment, Href,
    ::testing::Values(
        Case{"http://foo/path;a??e#f#g", nullptr, "http://foo/path;a??e#f#g"},
        Case{"http://foo/abcd#foo?bar", nullptr, "http://foo/abcd#foo?bar"},
        Case{"http://host/?'", nullptr, "http://host/?%27"},
        Case{"notspecial://host/?'", nullptr, "notspecial://host/?'"},
        Case{"http://x/?\"<>`{}|^ \x01" "a", nullptr, "http://x/?%22%3C%3E`{}|^%20%01a"},
        Case{"http://x/?\xc3\xa9", nullptr, "http://x/?%C3%A9"},
        Case{"http://x/#\"<>`{}|^ \x01" "a", nullptr, "http://x/#%22%3C%3E%60{}|^%20%01a"},
        Case{"http://x/##", nullptr, "http://x/##"},
        Case{"http://www.google.com/foo?bar=baz# \xc2\xbb", nullptr,
             "http://www.google.com/foo?bar=baz#%20%C2%BB"}));

// File URLs, drive letters and their quirks.
INSTANTIATE_TEST_SUITE_P(
    FileUrls, Href,
    ::testing::Values(
        Case{"file:c:\\foo\\bar.html", kFileBase, "file:///c:/foo/bar.html"},
        Case{"  File:c|////foo\\bar.html", kFileBase, "file:///c:////foo/bar.html"},
        Case{"C|/foo/bar", kFileBase, "file:///C:/foo/bar"},
        Case{"/C|\\foo\\bar", kFileBase, "file:///C:/foo/bar"},
        Case{"//C|/foo/bar", kFileBase, "file:///C:/foo/bar"},
        Case{"//server/file", kFileBase, "file://server/file"},
        Case{"\\\\server\\file", kFileBase, "file://server/file"},
        Case{"/\\server/file", kFileBase, "file://server/file"},
        Case{"file:///foo/bar.txt", kFileBase, "file:///foo/bar.txt"},
        Case{"//", kFileBase, "file:///"},
        Case{"///", kFileBase, "file:///"},
        Case{"///test", kFileBase, "file:///test"},
        Case{"file://test", kFileBase, "file://test/"},
        Case{"file://localhost", kFileBase, "file:///"},
        Case{"file://LOCALHOST/test", kFileBase, "file:///test"},
        Case{"test", kFileBase, "file:///tmp/mock/test"},
        Case{"file:test", kFileBase, "file:///tmp/mock/test"},
        Case{"?x", kFileBase, "file:///tmp/mock/path?x"},
        Case{"#x", kFileBase, "file:///tmp/mock/path#x"},
        Case{"file:..", "http://www.example.com/test", "file:///"},
        Case{"file:", nullptr, "file:///"},
        Case{"file:?q=v", nullptr, "file:///?q=v"},
        Case{"file:#frag", nullptr, "file:///#frag"},
        Case{"file:C|", nullptr, "file:///C:"},
        Case{"file://C|/foo", nullptr, "file:///C:/foo"},
        Case{"file:/C|/", nullptr, "file:///C:/"},
        Case{"file:///C:/../..", nullptr, "file:///C:/"},
        Case{"file:///C|/a/../../b", nullptr, "file:///C:/b"},
        Case{"file:///C:", nullptr, "file:///C:"},
        Case{"file:///C", nullptr, "file:///C"},
        Case{"file:///Ca:/", nullptr, "file:///Ca:/"},
        Case{"file:///x/C:/", nullptr, "file:///x/C:/"},
        Case{"file://spider///", nullptr, "file://spider///"},
        Case{"file:\\\\//", nullptr, "file:////"},
        Case{"file://localhost//a//../..//foo", nullptr, "file://///foo"},
        Case{"file://localhost////foo", nullptr, "file://////foo"},
        Case{"file:////foo", nullptr, "file:////foo"},
        Case{"file://example.net/C:/", nullptr, "file://example.net/C:/"},
        Case{"file://1.2.3.4/C:/", nullptr, "file://1.2.3.4/C:/"},
        Case{"file://0x7f.1/x", nullptr, "file://127.0.0.1/x"},
        Case{"file://[1::8]/C:/", nullptr, "file://[1::8]/C:/"},
        Case{"file://%43%7C", nullptr, kFail},
        Case{"file://C%7C/", nullptr, kFail},
        Case{"file://a b/", nullptr, kFail},
        Case{"C|", "file://host/dir/file", "file://host/C:"},
        Case{"C|#", "file://host/dir/file", "file://host/C:#"},
        Case{"C|/", "file://host/dir/file", "file://host/C:/"},
        Case{"C|\n/", "file://host/dir/file", "file://host/C:/"},
        Case{"C|\\", "file://host/dir/file", "file://host/C:/"},
        Case{"C", "file://host/dir/file", "file://host/dir/C"},
        Case{"C|a", "file://host/dir/file", "file://host/dir/C|a"},
        Case{"/c:/foo/bar", "file:///c:/baz/qux", "file:///c:/foo/bar"},
        Case{"/c|/foo/bar", "file:///c:/baz/qux", "file:///c:/foo/bar"},
        Case{"file:\\c:\\foo\\bar", "file:///c:/baz/qux", "file:///c:/foo/bar"},
        Case{"/c:/foo/bar", "file://host/path", "file://host/c:/foo/bar"},
        Case{"/rooted", "file:///C:/some/where", "file:///C:/rooted"},
        Case{"..", "file:///C:/", "file:///C:/"},
        Case{"../../x", "file:///C:/a/b", "file:///C:/x"}));

// ---- what callers use beside the getters ----

TEST(UrlExtras, SchemePortsSegmentsAndCredentials) {
  auto u = parse("HTTPS://u:p@Example.org:8443/a/b%20c/?x=1#f");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme(), "https");
  EXPECT_TRUE(u->is_special());
  EXPECT_TRUE(u->has_host());
  EXPECT_TRUE(u->has_credentials());
  EXPECT_EQ(u->port_number(), 8443);
  EXPECT_EQ(u->port_or_default(), 8443);
  EXPECT_EQ(u->path_segments(), (std::vector<std::string>{"a", "b%20c", ""}));
  EXPECT_EQ(u->query(), "x=1");
  EXPECT_EQ(u->fragment(), "f");

  auto plain = parse("wss://h/");
  EXPECT_EQ(plain->port_number(), std::nullopt);
  EXPECT_EQ(plain->port_or_default(), 443);
  EXPECT_EQ(parse("ftp://h")->port_or_default(), 21);
  EXPECT_EQ(parse("file:///x")->port_or_default(), std::nullopt);
  EXPECT_EQ(parse("sc://h/")->port_or_default(), std::nullopt);
  EXPECT_FALSE(plain->has_credentials());
  EXPECT_EQ(plain->query(), std::nullopt);
  EXPECT_EQ(parse("http://h/?")->query(), "");

  auto opaque = parse("mailto:a@b");
  EXPECT_TRUE(opaque->has_opaque_path());
  EXPECT_FALSE(opaque->has_host());
  EXPECT_FALSE(opaque->is_special());
  EXPECT_TRUE(parse("sc://")->has_host());  // the empty host
  EXPECT_FALSE(parse("sc:/x")->has_host());
}

TEST(UrlExtras, QueryPairsFollowTheFormRules) {
  auto u = parse("http://h/?a=1&b=x+y%20z&&c&=v&d=%E2%82%AC&e=%ff&a=2");
  ASSERT_TRUE(u);
  std::vector<std::pair<std::string, std::string>> want{
      {"a", "1"}, {"b", "x y z"}, {"c", ""}, {"", "v"}, {"d", "\xe2\x82\xac"}, {"e", "\xef\xbf\xbd"}, {"a", "2"}};
  EXPECT_EQ(u->query_pairs(), want);
  EXPECT_TRUE(parse("http://h/")->query_pairs().empty());
}

TEST(UrlExtras, FormEncodeAndDecode) {
  EXPECT_EQ(form_encode({{"a b", "c&d=e"}, {"*-._", "!'()~+,/:;?@"}, {"\xc3\xa9", ""}}),
            "a+b=c%26d%3De&*-._=%21%27%28%29%7E%2B%2C%2F%3A%3B%3F%40&%C3%A9=");
  EXPECT_EQ(form_encode({}), "");
  auto round = form_decode(form_encode({{"k 1", "v+%&="}, {"", ""}}));
  EXPECT_EQ(round, (std::vector<std::pair<std::string, std::string>>{{"k 1", "v+%&="}, {"", ""}}));
  EXPECT_EQ(percent_decode("%41%4a%zz%4"), "AJ%zz%4");
}

TEST(UrlSetters, QueryPairsAndQuery) {
  auto u = *parse("https://h/chat?x=a%20b#top");
  u.append_query_pair("new", "1 2&3");
  EXPECT_EQ(u.href(), "https://h/chat?x=a+b&new=1+2%263#top");
  u.set_query_pairs({});
  EXPECT_EQ(u.href(), "https://h/chat#top");
  u.set_query("a=b c'#");
  EXPECT_EQ(u.href(), "https://h/chat?a=b%20c%27%23#top");
  u.set_query(std::nullopt);
  EXPECT_EQ(u.href(), "https://h/chat#top");
  u.set_query("");
  EXPECT_EQ(u.href(), "https://h/chat#top");
  u.set_fragment("a b#c");
  EXPECT_EQ(u.href(), "https://h/chat#a%20b#c");
  u.set_fragment(std::nullopt);
  EXPECT_EQ(u.href(), "https://h/chat");
}

TEST(UrlSetters, Pathname) {
  auto u = *parse("https://h/old/path?q#f");
  u.set_pathname("runs/../chat/x y");
  EXPECT_EQ(u.href(), "https://h/chat/x%20y?q#f");
  u.set_pathname("/a?b#c");
  EXPECT_EQ(u.href(), "https://h/a%3Fb%23c?q#f");
  u.set_pathname("");
  EXPECT_EQ(u.href(), "https://h/?q#f");
  u.set_pathname("\\x\\y");
  EXPECT_EQ(u.pathname(), "/x/y");

  auto ns = *parse("sc:/a");
  ns.set_pathname("//b");
  EXPECT_EQ(ns.href(), "sc:/.//b");
  EXPECT_EQ(parse(ns.href())->href(), ns.href());

  auto opaque = *parse("mailto:x");
  opaque.set_pathname("/y");
  EXPECT_EQ(opaque.href(), "mailto:x");

  auto space = *parse("data:a ?q");
  space.set_query(std::nullopt);
  EXPECT_EQ(space.href(), "data:a%20");
}

TEST(UrlSetters, ComponentsAfterTheChangeKeepTheirPlaces) {
  auto u = *parse("https://h/p?old#frag");
  u.set_query("a much longer query");
  EXPECT_EQ(u.query(), "a%20much%20longer%20query");
  EXPECT_EQ(u.fragment(), "frag");
  u.set_query_pairs({{"a", "1"}});
  EXPECT_EQ(u.search(), "?a=1");
  EXPECT_EQ(u.hash(), "#frag");
  u.set_pathname("/a/much/longer/path");
  EXPECT_EQ(u.pathname(), "/a/much/longer/path");
  EXPECT_EQ(u.search(), "?a=1");
  EXPECT_EQ(u.hash(), "#frag");
  u.set_fragment("f2");
  u.set_query(std::nullopt);
  EXPECT_EQ(u.href(), "https://h/a/much/longer/path#f2");
  EXPECT_EQ(u.pathname(), "/a/much/longer/path");
  EXPECT_EQ(u.fragment(), "f2");

  // A path without a host that starts with an empty segment gets "/." before it, and loses it.
  auto ns = *parse("sc:/a?q#f");
  ns.set_pathname("//b");
  EXPECT_EQ(ns.href(), "sc:/.//b?q#f");
  EXPECT_EQ(ns.pathname(), "//b");
  EXPECT_EQ(ns.search(), "?q");
  EXPECT_EQ(ns.hash(), "#f");
  ns.set_pathname("c");
  EXPECT_EQ(ns.href(), "sc:/c?q#f");
  EXPECT_EQ(ns.pathname(), "/c");
  EXPECT_EQ(ns.query(), "q");
}

// The result is written into one string reserved up front: no component is built apart, no
// temporary host text, no second reservation for encoded bytes.
TEST(UrlAllocations, OneForTheResult) {
  struct Input {
    const char* base;
    const char* input;
  };
  const Input inputs[] = {
      {nullptr, "https://cloud.mirevo.app/"},
      {nullptr, "HTTPS://Orvane.Example.COM:443/Chat/./x/../runs"},
      {nullptr, "https://orvane.example.com/search?q=caf\xc3\xa9 au lait&x=\xe6\xa4\x9c#k\xe1\xba\xbft qu\xe1\xba\xa3"},
      {nullptr, "https://orvane.example.com/files/My%20Report.pdf?name=a%2Fb"},
      {nullptr, "http://[fe80::1ff:fe23:4567:890a]:8080/status"},
      {nullptr, "https://alice:s3cr%40t:x@git.example.com/team/repo.git"},
      {nullptr, "https://b\xc3\xbc" "cher.example/katalog?q=stra\xc3\x9f" "e"},
      {nullptr, "http://M%C3%BCnchen.example/"},
      {nullptr, "http://0x7f.1:3000/"},
      {nullptr, "file:///C:/Users/Public/My Report.pdf"},
      {nullptr, "file://LOCALHOST/etc/hosts"},
      {nullptr, "mailto:support@example.com?subject=Hello World"},
      {nullptr, "sc://opaque.host:99/p/../q"},
      {"https://orvane.example.com/team/projects/alpha/", "../../shared/./assets/logo.png"},
      {"https://orvane.example.com:8443/team/", "//cdn.example.net/lib/app.js"},
      {"https://orvane.example.com/team/chat?thread=1#m2", "?tab=settings&q=x y"},
      {"https://orvane.example.com/team/chat?thread=1#m2", "#section 2 \xe2\x80\x93 intro"},
      {"file:///home/user/projects/", "notes/../todo list.md"},
      {"ns:/p", "..//path?q"},
  };
  for (const auto& in : inputs) {
    std::optional<Url> base;
    if (in.base) base = parse(in.base);
    // Once first, so that the IDN labels are known.
    ASSERT_TRUE(parse(in.input, base ? &*base : nullptr)) << in.input;
    allocations = 0;
    counting_allocations = true;
    auto u = parse(in.input, base ? &*base : nullptr);
    counting_allocations = false;
    ASSERT_TRUE(u) << in.input;
    EXPECT_EQ(allocations.load(), 1) << in.input << " gave " << u->href();
  }
}

TEST(UrlText, StrictIpReaders) {
  EXPECT_EQ(parse_ipv4_text("127.0.0.1"), 0x7F000001u);
  EXPECT_EQ(parse_ipv4_text("0.0.0.0"), 0u);
  EXPECT_EQ(parse_ipv4_text("255.255.255.255"), 0xFFFFFFFFu);
  for (const char* bad : {"127.1", "0x7f.0.0.1", "127.0.0.01", "256.0.0.1", "1.2.3.4.", "1.2.3.4.5", "",
                          "1..2.3", " 1.2.3.4", "1.2.3.1234"})
    EXPECT_EQ(parse_ipv4_text(bad), std::nullopt) << bad;
  EXPECT_EQ(parse_ipv6_text("::1"), (std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(parse_ipv6_text("::ffff:127.0.0.1"),
            (std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0xffff, 0x7f00, 1}));
  for (const char* bad : {"[::1]", "1::2::3", ":1", "", "12345::", "::1%eth0"})
    EXPECT_EQ(parse_ipv6_text(bad), std::nullopt) << bad;
}

// ---- random input ----

std::string random_input(std::mt19937& rng) {
  static const std::vector<std::string> pieces = {
      "http:", "https:", "file:", "sc:", "ws:", "ftp:", "blob:", "//", "/", "\\", "?", "#", "@", ":",
      "[", "]", "::", "%", "%2e", "%2E%2e", ".", "..", "a", "B", "0", "1", "0x", "9", "255", "127",
      " ", "\t", "\n", "\x01", "\x7f", "\xc3\xa9", "\xe2\x98\x83", "\xff", "xn--", "C|", "c:", "|",
      "^", "<", "'", "\"", "`", "{", "=", "&", "+", "localhost", "example.org", "\xc3\x9f", "-", "8080"};
  std::uniform_int_distribution<int> count(0, 14), pick(0, static_cast<int>(pieces.size()) - 1),
      byte(0, 255), coin(0, 9);
  std::string s;
  int n = count(rng);
  for (int i = 0; i < n; ++i) {
    if (coin(rng) == 0)
      s += static_cast<char>(byte(rng));
    else
      s += pieces[static_cast<std::size_t>(pick(rng))];
  }
  return s;
}

// Two spellings of one URL must read the same through every getter (or both fail).
void expect_same(const std::string& in, const std::string& other, const Url* base) {
  auto a = parse(in, base);
  auto b = parse(other, base);
  ASSERT_EQ(a.has_value(), b.has_value()) << ::testing::PrintToString(in) << " and " << ::testing::PrintToString(other);
  if (!a) return;
  EXPECT_EQ(a->href(), b->href()) << ::testing::PrintToString(in) << " and " << ::testing::PrintToString(other);
  EXPECT_EQ(a->origin(), b->origin()) << in;
  EXPECT_EQ(a->protocol(), b->protocol()) << in;
  EXPECT_EQ(a->username(), b->username()) << in;
  EXPECT_EQ(a->password(), b->password()) << in;
  EXPECT_EQ(a->host(), b->host()) << in;
  EXPECT_EQ(a->hostname(), b->hostname()) << in;
  EXPECT_EQ(a->port_number(), b->port_number()) << in;
  EXPECT_EQ(a->pathname(), b->pathname()) << in;
  EXPECT_EQ(a->path_segments(), b->path_segments()) << in;
  EXPECT_EQ(a->query(), b->query()) << in;
  EXPECT_EQ(a->fragment(), b->fragment()) << in;
  EXPECT_EQ(a->has_credentials(), b->has_credentials()) << in;
}

// A tab is removed before parsing, so the text is parsed from a cleaned copy rather than where
// it lies.
void expect_same_with_tab(const std::string& in, const Url* base) {
  expect_same(in, in.empty() ? std::string("\t") : in.substr(0, 1) + "\t" + in.substr(1), base);
}

TEST(UrlRoutes, CleanedCopyAgreesWithTheTextInPlace) {
  const char* bases[] = {"https://orvane.example.com:8443/team/", "http://127.0.0.1:3000/", "https://u:p@h.example/a/b?q#f",
                         "wss://x.example/", "sc://h/p"};
  std::vector<Url> base_urls;
  for (const char* b : bases) base_urls.push_back(*parse(b));
  const char* fixed[] = {
      "https://cloud.mirevo.app/", "HTTPS://Orvane.Example.COM:443/Chat", "http://localhost:3000", "http://localhost:80/",
      "ws://a.b:65535/x", "ws://a.b:65536/x", "wss://a.b:0443/x?y#z", "http://127.0.0.1:8000/api/v1/ws/device",
      "http://127.1/", "http://0x7f.1/", "http://1.2.3.4.5/", "http://a.123/", "http://123/", "http://a..b/",
      "http://a.b./", "http://xn--bcher-kva.example/", "http://xn--a.example/", "https://host?x", "https://host#y",
      "https://host:/p", "https://-a-.example/", "https://a_b.example/", "http://h/a/./b", "http://h/a/../b",
      "http://h/%2e/b", "http://h/a/%2E%2e", "http://h/.hidden/..x", "http://h/a b", "http://h/a?b c", "http://h/#a b",
      "http://h/a^b", "http://h/?'", "wss://h/?a'b", "http://h/a`b", "http://h/#`", "http://h/{}", "http://h:12ab/",
      "http://h\\a", "http://h/a\\b", "/chat?new=1", "runs?filter=active#x", "desktop/glimmet", "../inbox",
      "./x", ".", "..", "//other.example/p", "/\\x", "?q", "#f", "x:y", "a/b:c", "a:b/c", "%2e/x", "%2E%2E/x",
      "/a/./b", "/a/..", "", "mailto:x", "https://h/a/b/../../..", "http://[::1]:9000/", "https://user@h/",
      "https://b\xc3\xbc" "cher.example/stra\xc3\x9f" "e?q=gr\xc3\xb6\xc3\x9f" "e#k\xe1\xba\xbft qu\xe1\xba\xa3", "file:///C:/Users/Public/x y.pdf", "sc:/.//p?q#f"};
  for (const char* in : fixed) {
    expect_same_with_tab(in, nullptr);
    for (const auto& b : base_urls) expect_same_with_tab(in, &b);
  }
  std::mt19937 rng(2812);
  const char* pieces[] = {"http://", "https://", "ws://", "WSS://", "h", "H", "example", ".", "..", "/", ":", "80",
                          "443", "8443", "?", "#", "%2e", "%", "a", "-", "0x", "1", "127.0.0.1", "xn--", "'", " ",
                          "^", "\\", "@", "[", "~", "&", "=", "\xc3\xbc", "file:", "C|"};
  std::uniform_int_distribution<int> pick(0, static_cast<int>(std::size(pieces)) - 1), count(1, 14);
  for (int i = 0; i < 20000; ++i) {
    std::string in = i % 3 ? pieces[i % 4] : "";
    for (int n = count(rng); n > 0; --n) in += pieces[pick(rng)];
    const Url* base = i % 2 ? &base_urls[static_cast<std::size_t>(i / 2 % base_urls.size())] : nullptr;
    expect_same_with_tab(in, base);
    if (::testing::Test::HasFailure()) return;
  }
}

// A special URL's host of plain ASCII is only lower-cased where it is written; a percent-encoded
// byte in it takes it through percent-decoding and the IDNA route instead, which must come to
// the same host (or the same failure) with every other component unchanged.
TEST(UrlRoutes, PlainHostsAgreeWithTheFullHostParser) {
  std::mt19937 rng(4711);
  const char* schemes[] = {"http://", "HTTPS://", "ws://", "wss://", "ftp://", "file://", "Http:/", "https:\\\\"};
  const char* userinfo[] = {"", "", "", "u@", "u:p@", "a b:c@", "@"};
  const char* labels[] = {"example", "EXAMPLE", "Orvane", "xn--mnchen-3ya", "xn--a", "xn--", "0x7f", "127", "1",
                          "09", "0", "a-b", "-a", "localhost", "LOCALHOST", "com", "", "m\xc3\xbcnchen", "a b", "a<b",
                          "a^b", "_x", "255", "4294967295", "0xffffffff", "1e", "x"};
  const char* ports[] = {"", "", ":", ":80", ":443", ":8443", ":65536", ":x"};
  const char* tails[] = {"", "/", "/a/../b", "/./%2e/x y", "?q=1#f", "/p?x=\xc3\xa9#\xc3\xa9 ", "#", "\\a\\b"};
  const char* bases[] = {"https://orvane.example.com/team/", "file:///C:/x/y", "wss://x.example/"};
  std::vector<Url> base_urls;
  for (const char* b : bases) base_urls.push_back(*parse(b));
  auto pick = [&](auto& list) { return std::string(list[rng() % std::size(list)]); };
  int parsed = 0;
  for (int i = 0; i < 20000; ++i) {
    const bool scheme_relative = i % 4 == 3;
    const std::string scheme = scheme_relative ? "//" : pick(schemes);
    const bool file = scheme == "file://" || (scheme_relative && i % 3 == 1);
    std::string host = pick(labels);
    for (int n = static_cast<int>(rng() % 4); n > 0; --n) host += "." + pick(labels);
    // A file URL's two-letter "host" may be a drive letter, which is read before any decoding.
    if (host.empty() || (file && host.size() == 2)) continue;
    // An ASCII byte: encoding one byte of a longer UTF-8 sequence would leave invalid UTF-8.
    std::size_t at = rng() % host.size();
    while (static_cast<unsigned char>(host[at]) >= 0x80) at = (at + 1) % host.size();
    char hex[4];
    std::snprintf(hex, sizeof hex, rng() % 2 ? "%%%02X" : "%%%02x", static_cast<unsigned char>(host[at]));
    const std::string encoded = host.substr(0, at) + hex + host.substr(at + 1);
    const std::string info = pick(userinfo), port = file ? std::string() : pick(ports), tail = pick(tails);
    const Url* base = scheme_relative ? &base_urls[static_cast<std::size_t>(i % 3)] : nullptr;
    expect_same(scheme + info + host + port + tail, scheme + info + encoded + port + tail, base);
    if (::testing::Test::HasFailure()) return;
    parsed += parse(scheme + info + host + port + tail, base).has_value();
  }
  EXPECT_GT(parsed, 5000);
}

TEST(UrlFuzz, RandomInputNeverCrashesAndHrefIsStable) {
  std::mt19937 rng(20261215);
  const char* bases[] = {"http://example.org/a/b?c#d", "file:///C:/x/y", "sc://h/p/q", "sc:opaque"};
  std::vector<Url> base_urls;
  for (const char* b : bases) base_urls.push_back(*parse(b));
  int parsed = 0;
  for (int i = 0; i < 60000; ++i) {
    std::string in = random_input(rng);
    const Url* base = (i % 5 == 4) ? nullptr : &base_urls[static_cast<std::size_t>(i % 4)];
    auto u = parse(in, base);
    if (!u) continue;
    ++parsed;
    // Every getter runs; the parts rebuild the whole.
    std::string rebuilt = u->protocol();
    if (u->has_host()) {
      rebuilt += "//";
      if (u->has_credentials())
        rebuilt += u->username() + (u->password().empty() ? "" : ":" + u->password()) + "@";
      rebuilt += u->host();
    } else if (!u->has_opaque_path() && u->pathname().rfind("//", 0) == 0) {
      rebuilt += "/.";
    }
    rebuilt += u->pathname();
    if (u->query()) rebuilt += "?" + *u->query();
    if (u->fragment()) rebuilt += "#" + *u->fragment();
    ASSERT_EQ(rebuilt, u->href()) << "input " << ::testing::PrintToString(in);
    (void)u->origin();
    (void)u->query_pairs();
    auto again = parse(u->href());
    ASSERT_TRUE(again) << "input " << ::testing::PrintToString(in) << " href " << u->href();
    ASSERT_EQ(again->href(), u->href()) << "input " << ::testing::PrintToString(in);
  }
  EXPECT_GT(parsed, 10000);
}

}  // namespace

// What a sentence quotes of an address: never its user info, also where a password holds an
// unencoded "/", "?", "#" or "\" and the parser reads the text another way or not at all.
TEST(UrlText, WithoutUserInfo) {
  const struct {
    const char* address;
    const char* quoted;
  } cases[] = {
      {"https://u:p@host/a@b?c@d#e@f", "https://host/a@b?c@d#e@f"},  // the parser finds them
      {"https://user@host:8443/", "https://host:8443/"},
      {"http://u:p@h\\x@y", "http://h/x@y"},
      {"https://host/team/", "https://host/team/"},
      {"x:", "x:"},
      {"u@host", "host"},
      {"a b:///u:p@c d", "a b:///c d"},
      {"https://u:pa/ss@host/", "https://host/"},
      {"https://u:pa?ss@host/", "https://host/"},
      {"https://u:pa#ss@host/", "https://host/"},
      {"https://u:pa\\ss@host/", "https://host/"},
      {"https://u:p/a?b#c\\d@host/team", "https://host/team"},
      {"https://u:12/34@host/", "https://host/"},  // read as a port and a path: still cut
      {"u:pa/ss@host", "host"},
      {"https://ana:s3c@r3t@exa mple.org/p@th", "https://exa mple.org/p@th"},  // the authority's last "@"
      {"https://u:pa/ss@host/p@th", "https://th"},  // none in it: the text's last, taking too much rather than too little
      {"https://srv/@team", "https://srv/@team"},  // no user info: whole, an "@" in the path included
      {"https://srv/a?b@c#d@e", "https://srv/a?b@c#d@e"},
      {"https://[::1]/@team", "https://[::1]/@team"},
      {"https://srv:8443/@team", "https://team"},  // a port may be a password's first digits: still cut
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const std::string quoted = without_user_info(c.address);
    EXPECT_EQ(quoted, c.quoted);
    for (const char* secret : {"u:", "pa", "ss@", "user@", "34@"}) EXPECT_EQ(quoted.find(secret), std::string::npos) << secret;
  }
}
