#include "framework/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "platform/codec.hpp"

namespace framework {
namespace {

// Replaces every invalid UTF-8 sequence with U+FFFD, as a lossy decoder does.
std::string to_valid_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  std::size_t n = in.size(), i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    std::size_t good = 0;
    if (len != 0) {
      good = 1;
      while (good < len && i + good < n) {
        unsigned char b = s[i + good];
        unsigned char l = good == 1 ? lo : 0x80, h = good == 1 ? hi : 0xBF;
        if (b < l || b > h) break;
        ++good;
      }
    }
    if (len != 0 && good == len) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      i += good == 0 ? 1 : good;  // a maximal bad prefix is one replacement
    }
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size()) {
      int h = hex_value(in[i + 1]), l = hex_value(in[i + 2]);
      if (h >= 0 && l >= 0) {
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return to_valid_utf8(out);
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

// An HTML document type or one of the tags by which content is sniffed as HTML.
bool looks_like_html(std::string_view content) {
  std::size_t i = 0;
  while (i < content.size() && (content[i] == ' ' || content[i] == '\t' || content[i] == '\n' ||
                                content[i] == '\r' || content[i] == '\f'))
    ++i;
  std::string_view rest = content.substr(i);
  static constexpr std::array<std::string_view, 17> tags = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
      "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  for (std::string_view tag : tags) {
    if (!starts_with_nocase(rest, tag)) continue;
    if (rest.size() == tag.size()) continue;
    char after = rest[tag.size()];
    if (after == ' ' || after == '>') return true;
  }
  return false;
}

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

std::vector<Directive> parse_policy(std::string_view text) {
  std::vector<Directive> map;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(';', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(start, end - start);
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.front()))) part.remove_prefix(1);
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.back()))) part.remove_suffix(1);
    if (!part.empty()) {
      Directive d;
      std::size_t w = 0;
      while (w <= part.size()) {
        std::size_t sp = part.find(' ', w);
        if (sp == std::string_view::npos) sp = part.size();
        std::string_view word = part.substr(w, sp - w);
        if (!word.empty()) {
          if (d.name.empty()) d.name = word;
          else d.sources.emplace_back(word);
        }
        w = sp + 1;
      }
      map.push_back(std::move(d));
    }
    start = end + 1;
  }
  return map;
}

// Replaces each placeholder with a fresh number of its own, left to right.
bool fill_nonces(std::string& page, std::string_view placeholder, NonceSource nonce,
                 std::vector<std::string>& made) {
  std::size_t at = 0;
  while ((at = page.find(placeholder, at)) != std::string::npos) {
    std::optional<std::uint64_t> n = nonce();
    if (!n) return false;
    std::string digits = std::to_string(*n);
    page.replace(at, placeholder.size(), digits);
    at += digits.size();
    made.push_back(std::move(digits));
  }
  return true;
}

void add_sources(std::vector<Directive>& map, std::string_view directive, const std::vector<std::string>& nonces,
                 const std::vector<std::string_view>& hashes) {
  if (nonces.empty() && hashes.empty()) return;
  auto it = std::find_if(map.begin(), map.end(), [&](const Directive& d) { return d.name == directive; });
  if (it == map.end()) {
    map.push_back(Directive{std::string(directive), {}});
    it = map.end() - 1;
  }
  if (std::find(it->sources.begin(), it->sources.end(), "'self'") == it->sources.end())
    it->sources.emplace_back("'self'");
  for (const auto& n : nonces) it->sources.push_back("'nonce-" + n + "'");
  for (auto h : hashes) it->sources.emplace_back(h);
}

}  // namespace

const AssetEntry* AssetProvider::find(std::string_view key) const {
  const AssetEntry* begin = table_.entries;
  const AssetEntry* end = table_.entries + table_.count;
  const AssetEntry* it =
      std::lower_bound(begin, end, key, [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  if (it == end || it->key != key) return nullptr;
  return it;
}

std::optional<std::string> AssetProvider::get(std::string_view key) const {
  const AssetEntry* e = find(key);
  if (!e) return std::nullopt;
  std::string out(e->decoded_size, '\0');
  std::size_t decoded = out.size();
  if (BrotliDecoderDecompress(e->size, e->data, &decoded, reinterpret_cast<std::uint8_t*>(out.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != e->decoded_size)
    return std::nullopt;
  return out;
}

std::vector<HashSource> AssetProvider::hashes(std::string_view key) const {
  std::vector<HashSource> out(table_.global_hashes, table_.global_hashes + table_.global_hash_count);
  if (const AssetEntry* e = find(key)) out.insert(out.end(), e->page_hashes, e->page_hashes + e->page_hash_count);
  return out;
}

std::optional<std::uint64_t> system_nonce() {
  std::uint64_t n = 0;
  if (!platform::codec::random_bytes(&n, sizeof n)) return std::nullopt;
  return n;
}

std::string_view content_type_for(std::string_view content, std::string_view path) {
  static constexpr std::string_view png_signature("\x89PNG\r\n\x1a\n", 8);
  if (content.substr(0, png_signature.size()) == png_signature) return "image/png";
  if (looks_like_html(content)) return "text/html";
  struct Ext {
    std::string_view ext, type;
  };
  static constexpr std::array<Ext, 11> by_extension = {{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain"},
      {".wasm", "application/wasm"},
  }};
  for (const auto& e : by_extension)
    if (ends_with(path, e.ext)) return e.type;
  return "application/octet-stream";
}

bool complete_policy(std::string_view base_csp, const std::vector<HashSource>& hashes, std::string& page,
                     std::string& policy_out, NonceSource nonce) {
  std::vector<Directive> map = parse_policy(base_csp);
  std::vector<std::string_view> script_hashes, style_hashes;
  for (const auto& h : hashes) (h.kind == HashKind::script ? script_hashes : style_hashes).push_back(h.value);

  std::vector<std::string> script_nonces, style_nonces;
  if (!fill_nonces(page, script_nonce_placeholder, nonce, script_nonces)) return false;
  add_sources(map, "script-src", script_nonces, script_hashes);
  if (!fill_nonces(page, style_nonce_placeholder, nonce, style_nonces)) return false;
  add_sources(map, "style-src", style_nonces, style_hashes);

  policy_out.clear();
  for (const auto& d : map) {
    if (!policy_out.empty()) policy_out += "; ";
    policy_out += d.name;
    for (const auto& s : d.sources) {
      policy_out += ' ';
      policy_out += s;
    }
  }
  return true;
}

AssetAnswer serve_asset(const AssetProvider& assets, std::string_view uri, std::string_view base_csp,
                        NonceSource nonce) {
  // Query and fragment never take part in the lookup.
  std::size_t cut = uri.find_first_of("?#");
  if (cut != std::string_view::npos) uri = uri.substr(0, cut);

  std::string_view rest;
  if (uri.substr(0, app_origin.size()) == app_origin) rest = uri.substr(app_origin.size());
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::string path = percent_decode(rest);
  if (path.empty()) path = "index.html";
  else if (path.front() == '/') path.erase(0, 1);

  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
  for (const std::string& key : candidates) {
    std::optional<std::string> content = assets.get(key);
    if (!content) continue;

    AssetAnswer answer;
    answer.content_type = std::string(content_type_for(*content, path));
    if (ends_with(key, ".html")) {
      std::string page = to_valid_utf8(*content);
      std::string policy;
      if (!complete_policy(base_csp, assets.hashes(key), page, policy, nonce)) {
        return AssetAnswer{500, "text/plain", std::nullopt,
                           "The page could not be served: no random number was available for its nonce."};
      }
      answer.csp = std::move(policy);
      answer.body = std::move(page);
    } else {
      answer.body = std::move(*content);
    }
    return answer;
  }
  return AssetAnswer{500, "text/plain", std::nullopt, "asset not found: " + path};
}

}  // namespace framework
