#include "framework/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

namespace test_fixtures {
extern const framework::AssetTable pages;
}

namespace {

using framework::AssetAnswer;
using framework::AssetProvider;
using framework::serve_asset;

constexpr std::string_view base_csp = "default-src 'self'; style-src 'self'; script-src 'self'";

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(ORVANE_SOURCE_DIR) + "/tests/framework/fixtures/pages/" + name, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string sha256_source(std::string_view text) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), d, &n, EVP_sha256(), nullptr);
  unsigned char b64[64];
  EVP_EncodeBlock(b64, d, 32);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

// The policy as a map from directive to its sources (the header has no fixed directive order).
std::map<std::string, std::vector<std::string>> directives(const std::string& csp) {
  std::map<std::string, std::vector<std::string>> out;
  std::stringstream all(csp);
  std::string part;
  while (std::getline(all, part, ';')) {
    std::stringstream words(part);
    std::string name, word;
    words >> name;
    while (words >> word) out[name].push_back(word);
  }
  return out;
}

const AssetProvider provider{test_fixtures::pages};

AssetAnswer get(std::string_view uri) { return serve_asset(provider, uri, base_csp); }

TEST(Assets, LookupRulesFallBackToTheConnectionPage) {
  const std::string index = fixture("index.html");
  const char* to_index[] = {
      "orvane-app://localhost",           "orvane-app://localhost/",
      "orvane-app://localhost/index.html", "orvane-app://localhost/index.html?local=update",
      "orvane-app://localhost/index.html#x", "orvane-app://localhost/index.html/",
      "orvane-app://localhost/index%2Ehtml", "orvane-app://localhost/index",
      "orvane-app://localhost/nothing-here.js", "orvane-app://elsewhere/main.js",
      "orvane-app://localhost/%ff%fe",     "orvane-app://localhost/INDEX.HTML",
  };
  for (const char* uri : to_index) {
    AssetAnswer a = get(uri);
    EXPECT_EQ(a.status, 200) << uri;
    EXPECT_EQ(a.content_type, "text/html") << uri;
    EXPECT_EQ(a.body, index) << uri;
    ASSERT_TRUE(a.csp) << uri;
  }
}

TEST(Assets, FilesAreServedAsStoredWithTheirTypesAndNoPolicy) {
  struct Case {
    const char* uri;
    const char* file;
    const char* type;
  } cases[] = {
      {"orvane-app://localhost/main.js", "main.js", "text/javascript"},
      {"orvane-app://localhost/dep.js?v=2", "dep.js", "text/javascript"},
      {"orvane-app://localhost/style.css", "style.css", "text/css"},
      {"orvane-app://localhost/icon.png", "icon.png", "image/png"},
  };
  for (const auto& c : cases) {
    AssetAnswer a = get(c.uri);
    EXPECT_EQ(a.status, 200) << c.uri;
    EXPECT_EQ(a.content_type, c.type) << c.uri;
    EXPECT_FALSE(a.csp) << c.uri;
    EXPECT_EQ(a.body, fixture(c.file)) << c.uri;
  }
}

TEST(Assets, PolicyOfAPageWithoutInlineContentHasTheGlobalScriptHashes) {
  AssetAnswer a = get("orvane-app://localhost/index.html");
  auto d = directives(*a.csp);
  EXPECT_EQ(d.size(), 3u);
  EXPECT_EQ(d["default-src"], std::vector<std::string>{"'self'"});
  EXPECT_EQ(d["style-src"], std::vector<std::string>{"'self'"});
  // Global hashes: one per .js file, in byte order of the names.
  std::vector<std::string> want{"'self'", sha256_source(fixture("click.js")), sha256_source(fixture("dep.js")),
                                sha256_source(fixture("main.js"))};
  EXPECT_EQ(d["script-src"], want);
}

TEST(Assets, InlineStyleGetsAFreshNonceNamedInThePolicy) {
  AssetAnswer first = get("orvane-app://localhost/overlay");  // through the ".html" step
  AssetAnswer second = get("orvane-app://localhost/overlay.html");
  std::string numbers[2];
  int i = 0;
  for (const AssetAnswer* a : {&first, &second}) {
    ASSERT_EQ(a->status, 200);
    EXPECT_EQ(a->content_type, "text/html");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(a->body, m, std::regex("<style nonce=\"([0-9]{1,20})\">"))) << a->body;
    EXPECT_EQ(a->body.find("__ORVANE_STYLE_NONCE__"), std::string::npos);
    numbers[i] = m[1];
    EXPECT_TRUE(numbers[i] == "0" || numbers[i][0] != '0');
    auto d = directives(*a->csp);
    EXPECT_EQ(d["style-src"], (std::vector<std::string>{"'self'", "'nonce-" + numbers[i] + "'"}));
    ++i;
  }
  EXPECT_NE(numbers[0], numbers[1]);

  // The inline script is admitted by the hash of its text exactly as stored.
  std::string page = fixture("overlay.html");
  std::size_t open = page.find("<script>") + 8, close = page.find("</script>");
  auto scripts = directives(*first.csp)["script-src"];
  ASSERT_EQ(scripts.size(), 5u);  // 'self', the three modules, the inline script
  EXPECT_EQ(scripts[4], sha256_source(page.substr(open, close - open)));
}

TEST(Assets, FailsClosedWhenNoRandomNumberCanBeHad) {
  auto none = []() -> std::optional<std::uint64_t> { return std::nullopt; };
  AssetAnswer overlay = serve_asset(provider, "orvane-app://localhost/overlay.html", base_csp, none);
  EXPECT_EQ(overlay.status, 500);
  EXPECT_EQ(overlay.content_type, "text/plain");
  EXPECT_FALSE(overlay.csp);
  EXPECT_EQ(overlay.body.find("<p"), std::string::npos);
  // A page that needs no nonce is still served.
  EXPECT_EQ(serve_asset(provider, "orvane-app://localhost/", base_csp, none).status, 200);
}

std::string brotli(const std::string& in) {
  std::size_t size = BrotliEncoderMaxCompressedSize(in.size()) + 64;
  std::string out(size, '\0');
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                        reinterpret_cast<const uint8_t*>(in.data()), &size, reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

TEST(Assets, UndecodableEntriesCountAsAbsent) {
  static const std::string good = brotli("<!doctype html><p>fallback</p>");
  static const unsigned char junk[] = {0xff, 0x00, 0x12, 0x34};
  const framework::AssetEntry entries[] = {
      {"/broken.html", junk, sizeof junk, 10, nullptr, 0, true},
      {"/index.html", reinterpret_cast<const unsigned char*>(good.data()), good.size(), 30, nullptr, 0, true},
  };
  AssetProvider p{framework::AssetTable{entries, 2, nullptr, 0}};
  AssetAnswer a = serve_asset(p, "orvane-app://localhost/broken.html", base_csp);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "<!doctype html><p>fallback</p>");

  const framework::AssetEntry only_broken[] = {{"/index.html", junk, sizeof junk, 10, nullptr, 0, true}};
  AssetAnswer none = serve_asset(AssetProvider{framework::AssetTable{only_broken, 1, nullptr, 0}},
                                 "orvane-app://localhost/some%20where/", base_csp);
  EXPECT_EQ(none.status, 500);
  EXPECT_EQ(none.content_type, "text/plain");
  EXPECT_EQ(none.body, "asset not found: some where");
  EXPECT_EQ(serve_asset(AssetProvider{}, "orvane-app://localhost/", base_csp).body, "asset not found: index.html");
}

TEST(Assets, PolicyCompletion) {
  using framework::HashKind;
  struct Case {
    std::string policy, page;
    std::vector<framework::HashSource> hashes;
    std::map<std::string, std::vector<std::string>> want;  // "N" stands for each nonce made
  } cases[] = {
      {"default-src 'self'", "<script nonce=\"__ORVANE_SCRIPT_NONCE__\"></script>", {},
       {{"default-src", {"'self'"}}, {"script-src", {"'self'", "N"}}}},
      {"script-src 'none'  ;  style-src https://x.test", "",
       {{HashKind::style, "'sha256-a'"}, {HashKind::script, "'sha256-b'"}},
       {{"script-src", {"'none'", "'self'", "'sha256-b'"}}, {"style-src", {"https://x.test", "'self'", "'sha256-a'"}}}},
      {"style-src 'self'", "__ORVANE_STYLE_NONCE__ __ORVANE_STYLE_NONCE__", {},
       {{"style-src", {"'self'", "N", "N"}}}},
  };
  for (auto& c : cases) {
    std::string page = c.page, policy;
    ASSERT_TRUE(framework::complete_policy(c.policy, c.hashes, page, policy));
    auto got = directives(policy);
    for (auto& [name, sources] : got)
      for (auto& s : sources)
        if (s.rfind("'nonce-", 0) == 0) {
          EXPECT_NE(page.find(s.substr(7, s.size() - 8)), std::string::npos) << "nonce not in page";
          s = "N";
        }
    EXPECT_EQ(got, c.want) << c.policy;
    EXPECT_EQ(page.find("__ORVANE_"), std::string::npos);
  }
}

TEST(Assets, ContentTypeByContentThenExtension) {
  struct Case {
    std::string content, path, type;
  } cases[] = {
      {std::string("\x89PNG\r\n\x1a\nrest", 12), "a.js", "image/png"},
      {"  \n<!DOCTYPE html><p>", "x.css", "text/html"},
      {"<html>", "x", "text/html"},
      {"<htmlx>", "x", "application/octet-stream"},
      {"body{}", "a.css", "text/css"},
      {"export {}", "m.js", "text/javascript"},
      {"{}", "d.json", "application/json"},
  };
  for (const auto& c : cases) EXPECT_EQ(framework::content_type_for(c.content, c.path), c.type) << c.path;
}

}  // namespace
