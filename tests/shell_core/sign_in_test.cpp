#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>

#include "platform/codec.hpp"
#include "shell_core/sign_in.hpp"

using namespace shell_core;
using platform::url::Url;

namespace {

Url url(const char* text) {
  auto u = platform::url::parse(text);
  EXPECT_TRUE(u) << text;
  return *u;
}

std::string link(const std::string& challenge, const std::string& code) {
  return "orvane://auth/callback?desktop_nonce=" + challenge + "&code=" + code;
}

// A holder that failed while holding the lock leaves it poisoned.
template <class Guarded>
void poison(Guarded& slot) {
  try {
    auto guard = slot.lock();
    throw std::runtime_error("failed inside");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(slot.poisoned());
}

}  // namespace

TEST(SignIn, NonceAndChallengeForms) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto nonce = mint_nonce();
    ASSERT_TRUE(nonce) << nonce.error();
    ASSERT_EQ(nonce->size(), 96u);
    EXPECT_EQ(nonce->find_first_not_of("0123456789abcdef"), std::string::npos);
    // Three version-4 UUIDs: the version and variant digits sit where they belong.
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ((*nonce)[k * 32 + 12], '4');
      EXPECT_NE(std::string("89ab").find((*nonce)[k * 32 + 16]), std::string::npos);
    }
    std::string challenge = sign_in_challenge(*nonce);
    ASSERT_EQ(challenge.size(), 43u);
    EXPECT_EQ(challenge.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    seen.insert(*nonce);
  }
  EXPECT_EQ(seen.size(), 50u);
  // SHA-256("abc") in URL-safe Base64 without padding.
  EXPECT_EQ(sign_in_challenge("abc"), "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0");
}

TEST(SignIn, IsOauthStart) {
  std::optional<Url> server = url("https://s.example/app");
  struct Case {
    const char* url;
    bool start;
  };
  const Case cases[] = {
      {"https://s.example/api/v1/oauth/github/login?next=%2Fchat", true},
      {"https://s.example/api/v1/oauth/login", true},
      {"https://s.example:443/api/v1/oauth/google/login#x", true},
      {"https://s.example:8443/api/v1/oauth/github/login", false},
      {"http://s.example/api/v1/oauth/github/login", false},
      {"https://t.example/api/v1/oauth/github/login", false},
      {"https://s.example/api/v1/oauth/github/login/", false},
      {"https://s.example/api/v1/oauth/", false},
      {"https://s.example/api/v1/oauthx/login", false},
      {"https://s.example/app/api/v1/oauth/github/login", false},
      {"https://s.example/api/v1/oauth/github/login2", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_oauth_start(server, url(c.url)), c.start) << c.url;
  EXPECT_FALSE(is_oauth_start(std::nullopt, url("https://s.example/api/v1/oauth/github/login")));
  // Opaque origins never match, not even each other.
  EXPECT_FALSE(is_oauth_start(url("orvane://auth/api/v1/oauth/x/login"),
                              url("orvane://auth/api/v1/oauth/x/login")));
}

TEST(SignIn, ExternalSignInUrl) {
  const std::string nonce(96, 'a');
  const std::string challenge = sign_in_challenge(nonce);
  EXPECT_EQ(external_sign_in_url(
                url("https://s.example/api/v1/oauth/github/login?next=%2Fchat&client=web&desktop_nonce=old&a=b%20c#frag"),
                nonce)
                .href(),
            "https://s.example/api/v1/oauth/github/login?next=%2Fchat&a=b+c&client=desktop&desktop_nonce=" +
                challenge + "#frag");
  EXPECT_EQ(external_sign_in_url(url("https://s.example:8443/api/v1/oauth/login"), nonce).href(),
            "https://s.example:8443/api/v1/oauth/login?client=desktop&desktop_nonce=" + challenge);
  // Only exact keys are dropped.
  EXPECT_EQ(external_sign_in_url(url("https://s.example/login?Client=x&client_id=y"), nonce).href(),
            "https://s.example/login?Client=x&client_id=y&client=desktop&desktop_nonce=" + challenge);
}

TEST(SignIn, DeepLinkReturn) {
  const std::string nonce(96, 'b');
  const std::string challenge = sign_in_challenge(nonce);
  std::optional<Url> server = url("https://s.example/app?x=1");
  std::optional<std::string> pending = nonce;

  auto back = deep_link_return(server, pending, link(challenge, "a+b"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->href(), "https://s.example/auth/callback?code=a+b");
  // The first "code" counts; other pairs are ignored.
  back = deep_link_return(server, pending, link(challenge, "one&code=two&x=y#f"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->href(), "https://s.example/auth/callback?code=one");
  // The server's fragment stays.
  back = deep_link_return(url("https://s.example:8443/a#top"), pending, link(challenge, "c%26d"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->href(), "https://s.example:8443/auth/callback?code=c%26d#top");

  const std::string refused[] = {
      "other://auth/callback?desktop_nonce=" + challenge + "&code=c",
      "orvane://AUTH/callback?desktop_nonce=" + challenge + "&code=c",
      "orvane://auth/callback/?desktop_nonce=" + challenge + "&code=c",
      "orvane://auth/callbackx?desktop_nonce=" + challenge + "&code=c",
      "orvane://auth/callback?code=c",
      "orvane://auth/callback?desktop_nonce=" + nonce + "&code=c",
      "orvane://auth/callback?desktop_nonce=" + challenge.substr(1) + "&code=c",
      "orvane://auth/callback?desktop_nonce=" + challenge + "&code=",
      "orvane://auth/callback?desktop_nonce=" + challenge,
      "orvane://auth/callback?desktop_nonce=x&desktop_nonce=" + challenge + "&code=c",
      "not a link",
  };
  for (const auto& l : refused) EXPECT_FALSE(deep_link_return(server, pending, l)) << l;
  EXPECT_FALSE(deep_link_return(std::nullopt, pending, link(challenge, "c")));
  EXPECT_FALSE(deep_link_return(server, std::nullopt, link(challenge, "c")));
}

TEST(SignIn, PendingSignInCompletesOnce) {
  PendingSignIn pending;
  std::optional<Url> server = url("https://s.example");
  auto first = *mint_nonce();
  auto second = *mint_nonce();

  EXPECT_FALSE(pending.finish(server, link(sign_in_challenge(first), "c")));  // nothing pending
  ASSERT_TRUE(pending.begin(first));
  ASSERT_TRUE(pending.begin(second));  // a new sign-in replaces the earlier one
  EXPECT_FALSE(pending.finish(server, link(sign_in_challenge(first), "c")));
  EXPECT_FALSE(pending.finish(server, link(sign_in_challenge(second), "")));  // a failure keeps it

  auto done = pending.finish(server, link(sign_in_challenge(second), "code-1"));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->first.href(), "https://s.example/auth/callback?code=code-1");
  EXPECT_EQ(done->second, second);
  // The same link delivered again finds nothing pending.
  EXPECT_FALSE(pending.finish(server, link(sign_in_challenge(second), "code-1")));

  ASSERT_TRUE(pending.begin(first));
  auto taken = pending.take();
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, first);
  EXPECT_FALSE(pending.finish(server, link(sign_in_challenge(first), "c")));
}

TEST(SignIn, PoisonedLocks) {
  PendingSignIn pending;
  std::optional<Url> server = url("https://s.example");
  std::string nonce = *mint_nonce();
  ASSERT_TRUE(pending.begin(nonce));
  poison(pending.slot());
  EXPECT_FALSE(pending.finish(server, link(sign_in_challenge(nonce), "c")));
  EXPECT_EQ(pending.begin(nonce).error(), "poisoned lock: another task failed inside");
  EXPECT_EQ(pending.take().error(), "poisoned lock: another task failed inside");

  SignInProof proof;
  poison(proof.slot());
  // A callback without a code is answered before the lock is looked at.
  EXPECT_EQ(proof.remember(url("https://s.example/auth/callback"), "v").error(),
            "Missing sign-in code");
  EXPECT_EQ(proof.remember(url("https://s.example/auth/callback?code=c"), "v").error(),
            "poisoned lock: another task failed inside");
  EXPECT_EQ(proof.take("c").error(), "poisoned lock: another task failed inside");
  EXPECT_EQ(proof.clear().error(), "poisoned lock: another task failed inside");
}

TEST(SignIn, VerifierIsHandedOutOnce) {
  SignInProof proof;
  const std::string none = "No app sign-in is waiting for that code.";
  EXPECT_EQ(proof.take("a b").error(), none);

  ASSERT_TRUE(proof.remember(url("https://s.example/auth/callback?code=a+b"), "verifier-1"));
  EXPECT_EQ(proof.take("a+b").error(), none);  // the code is compared decoded
  EXPECT_EQ(proof.take("a b c").error(), none);
  EXPECT_EQ(proof.take("").error(), none);
  auto v = proof.take("a b");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "verifier-1");
  EXPECT_EQ(proof.take("a b").error(), none);

  // Remembering again replaces; clearing forgets.
  ASSERT_TRUE(proof.remember(url("https://s.example/auth/callback?code=x"), "v-x"));
  ASSERT_TRUE(proof.remember(url("https://s.example/auth/callback?code=y&code=z"), "v-y"));
  EXPECT_EQ(proof.take("x").error(), none);
  EXPECT_EQ(*proof.take("y"), "v-y");
  ASSERT_TRUE(proof.remember(url("https://s.example/auth/callback?code=x"), "v-x"));
  ASSERT_TRUE(proof.clear());
  EXPECT_EQ(proof.take("x").error(), none);
}

TEST(SignIn, ConstantTimeComparison) {
  EXPECT_TRUE(equal_in_constant_time("", ""));
  EXPECT_TRUE(equal_in_constant_time("abc", "abc"));
  EXPECT_FALSE(equal_in_constant_time("abc", "abd"));
  EXPECT_FALSE(equal_in_constant_time("abc", "ab"));
  EXPECT_FALSE(equal_in_constant_time(std::string("a\0b", 3), std::string("a\0c", 3)));
}
