#include "platform/codec.hpp"

#include <gtest/gtest.h>

using namespace platform::codec;

TEST(Base64, StandardRoundTripsAndIsStrict) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  EXPECT_EQ(base64_encode("\xfb\xff"), "+/8=");
  EXPECT_EQ(*base64_decode("Zm9vYg=="), "foob");
  EXPECT_EQ(*base64_decode(""), "");
  for (const char* bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Zm 9v", "Zm9v\n", "Z===", "=Zm9", "Zm=v",
                          "-_8=", "Zm9vY", "Zg==Zg=="}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
}

TEST(Base64, UrlSafeHasNoPaddingAndIsStrict) {
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
  EXPECT_EQ(*base64url_decode("-_8"), "\xfb\xff");
  EXPECT_EQ(*base64url_decode("Zm9v"), "foo");
  for (const char* bad : {"-_8=", "+/8", "Z", "Zh", "Zm9vY"}) EXPECT_FALSE(base64url_decode(bad)) << bad;
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, PieceByPieceMatchesTheWholeAndStartsOver) {
  std::string whole;
  for (int i = 0; i < 5000; ++i) whole += static_cast<char>(i * 7);
  Sha256 digest;
  for (std::size_t at = 0; at < whole.size(); at += 333) digest.update(std::string_view(whole).substr(at, 333));
  EXPECT_EQ(digest.finish_hex(), sha256_hex(whole));
  digest.update("abc");
  EXPECT_EQ(digest.finish_hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Uuid, ReadsEveryStandardForm) {
  const std::string want = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  for (const char* form : {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
                           "67e5504410b1426f9247bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                           "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
                           "URN:UUID:67E55044-10B1-426F-9247-BB680E5FE0C8"}) {
    auto u = parse_uuid(form);
    ASSERT_TRUE(u) << form;
    EXPECT_EQ(u->to_string(), want);
  }
  for (const char* bad : {"", "67e55044-10b1-426f-9247-bb680e5fe0c", "67e55044_10b1-426f-9247-bb680e5fe0c8",
                          "{67e5504410b1426f9247bb680e5fe0c8}", "67e55044-10b1-426f-9247-bb680e5fe0cg",
                          " 67e55044-10b1-426f-9247-bb680e5fe0c8", "urn:uuid:67e5504410b1426f9247bb680e5fe0c8"}) {
    EXPECT_FALSE(parse_uuid(bad)) << bad;
  }
}

TEST(Uuid, Version4HasItsBits) {
  auto a = uuid_v4();
  auto b = uuid_v4();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  std::string s = a->to_string();
  EXPECT_EQ(s[14], '4');
  EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos);
}

TEST(Version, ParsesComparesAndFormats) {
  auto v = parse_version("1.2.3-rc.1+build.5");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->to_string(), "1.2.3-rc.1+build.5");
  for (const char* bad : {"1.2", "01.2.3", "1.2.3-", "1.2.3-01", "v1.2.3", "1.2.3+", "1.2.3-a..b", " 1.2.3"}) {
    EXPECT_FALSE(parse_version(bad)) << bad;
  }
  // The precedence chain from the Semantic Versioning text.
  const char* chain[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                         "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.10.0", "2.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
    EXPECT_TRUE(*parse_version(chain[i]) < *parse_version(chain[i + 1])) << chain[i] << " < " << chain[i + 1];
  }
  EXPECT_TRUE(*parse_version("1.0.0+a") == *parse_version("1.0.0+b"));
}
