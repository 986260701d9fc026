#pragma once
// The embedded pages and their page server.
//
// The build turns a folder of page files into an AssetTable (cmake/embed_assets.cmake): every
// file Brotli-compressed in static data, with the SHA-256 hash sources of its scripts. At run time
// `serve_asset` answers one request of the app-local scheme from that table, completing the content
// security policy of HTML pages with the script hashes and a fresh style nonce per answer.
//
// Nothing here touches GTK or WebKit; the webview side lives in framework/src.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace framework {

// Scheme and host of the embedded pages: orvane-app://localhost/index.html
inline constexpr std::string_view app_scheme = "orvane-app";
inline constexpr std::string_view app_origin = "orvane-app://localhost";

// Placeholders that the page server replaces with a fresh nonce in every answer.
inline constexpr std::string_view style_nonce_placeholder = "__ORVANE_STYLE_NONCE__";
inline constexpr std::string_view script_nonce_placeholder = "__ORVANE_SCRIPT_NONCE__";

enum class HashKind : std::uint8_t { script, style };

// One CSP hash source, e.g. 'sha256-…=' (53 characters, quotes included).
struct HashSource {
  HashKind kind;
  std::string_view value;
};

// One embedded file, as the build wrote it into static data.
struct AssetEntry {
  std::string_view key;            // "/" + file name; entries are sorted by key, byte order
  const unsigned char* data;       // one Brotli stream
  std::size_t size;                // stored bytes
  std::size_t decoded_size;        // bytes after decoding
  const HashSource* page_hashes;   // hashes of the inline scripts of an HTML page
  std::size_t page_hash_count;
  bool is_page;                    // an HTML page (has an entry in the page-hash map)
};

// The whole table; a small descriptor pointing at static data.
struct AssetTable {
  const AssetEntry* entries = nullptr;
  std::size_t count = 0;
  const HashSource* global_hashes = nullptr;  // one per JavaScript file, whole content
  std::size_t global_hash_count = 0;
};

// Read access to the table: lookups are binary searches over the sorted keys.
class AssetProvider {
 public:
  AssetProvider() = default;
  explicit AssetProvider(const AssetTable& table) : table_(table) {}

  // The decoded content of `key`, or nothing when the key is absent or its stream does not decode.
  std::optional<std::string> get(std::string_view key) const;
  // Global script hashes in order, then the page's own hashes (none when `key` is no page).
  std::vector<HashSource> hashes(std::string_view key) const;
  // The stored entry of `key`, or null.
  const AssetEntry* find(std::string_view key) const;
  const AssetTable& table() const { return table_; }

 private:
  AssetTable table_{};
};

// One answer of the page server.
struct AssetAnswer {
  int status = 200;
  std::string content_type;
  std::optional<std::string> csp;  // "Content-Security-Policy", for HTML pages only
  std::string body;
};

// A fresh 64-bit number from the operating system, or nothing when none can be had.
using NonceSource = std::optional<std::uint64_t> (*)();
std::optional<std::uint64_t> system_nonce();

// Answers a request for `uri` (any address of the app-local scheme). `base_csp` is the configured
// policy. When a nonce is needed and `nonce` gives none, the answer is a 500 and no page is sent:
// a page without its nonce would either lose its styles or need a weaker policy.
AssetAnswer serve_asset(const AssetProvider& assets, std::string_view uri, std::string_view base_csp,
                        NonceSource nonce = system_nonce);

// The policy-map steps, exposed for tests: completes `base_csp` for a page with `hashes`, replacing
// the placeholders in `page` with fresh nonces. Returns false when a nonce could not be had.
bool complete_policy(std::string_view base_csp, const std::vector<HashSource>& hashes, std::string& page,
                     std::string& policy_out, NonceSource nonce = system_nonce);

// Content type by the content first (PNG signature, HTML), then by the extension of `path`.
std::string_view content_type_for(std::string_view content, std::string_view path);

}  // namespace framework
