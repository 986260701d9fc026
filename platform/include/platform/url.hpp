#pragma once
// URLs by the WHATWG URL Standard: the basic URL parser and the serializer.
//
// Special schemes are http, https, ws, wss, ftp and file; others (our "orvane:" deep links and the
// "orvane-app:" embedded pages) are parsed as non-special URLs, with opaque paths where the
// standard says so.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::url {

class Url {
 public:
  // The standard's getters.
  const std::string& href() const { return href_; }
  std::string origin() const;     // serialised origin; "null" for opaque origins
  std::string protocol() const;   // scheme followed by ":"
  std::string username() const;
  std::string password() const;
  std::string host() const;       // host with ":port" when a port is set
  std::string hostname() const;   // host without port; IPv6 in brackets
  std::string port() const;       // "" when none (default ports are never stored)
  std::string pathname() const;
  std::string search() const;     // "" or "?…"
  std::string hash() const;       // "" or "#…"

  // What callers need beside the getters.
  std::string_view scheme() const;                 // lower case, without ":"
  bool is_special() const;
  bool has_host() const;                           // host is non-null (may be the empty host)
  std::optional<std::uint16_t> port_number() const;  // the explicit port
  std::optional<std::uint16_t> port_or_default() const;  // explicit port, else the scheme's
  bool has_opaque_path() const;
  // Path segments as serialised (percent-encoded), without the separating "/".
  std::vector<std::string> path_segments() const;
  std::optional<std::string> query() const;        // without "?"; nullopt when null
  std::optional<std::string> fragment() const;     // without "#"; nullopt when null
  bool has_credentials() const;                    // username or password non-empty
  // Name/value pairs of the query by the application/x-www-form-urlencoded rules (decoded).
  std::vector<std::pair<std::string, std::string>> query_pairs() const;

  // Setters where callers change a URL; each re-serialises href().
  // Replaces the path as the pathname setter does (ignored for opaque paths).
  void set_pathname(std::string_view path);
  // Replaces the query ("" or nullopt-like empty clears it); input without leading "?".
  void set_query(std::optional<std::string_view> query);
  void set_fragment(std::optional<std::string_view> fragment);
  // Appends name=value to the query, form-urlencoded as URLSearchParams.append does.
  void append_query_pair(std::string_view name, std::string_view value);
  // Replaces the whole query with these pairs (empty list: null query), as URLSearchParams does.
  void set_query_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);

  friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

 private:
  friend std::optional<Url> parse(std::string_view input, const Url* base);
  friend struct Builder;

  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  // The serialisation holds every component; the offsets say where each one lies, so a parse
  // allocates only the serialisation:
  //   scheme ":" ["//" [username [":" password] "@"] host [":" port]] ["/."] path ["?" query] ["#" fragment]
  std::string href_;
  std::uint32_t scheme_end_ = 0;       // the ":" after the scheme
  std::uint32_t username_end_ = 0;     // a ":" (password follows) or "@" when credentials are set
  std::uint32_t host_start_ = 0;
  std::uint32_t host_end_ = 0;
  std::uint32_t path_start_ = 0;
  std::uint32_t query_start_ = kNone;     // the "?"
  std::uint32_t fragment_start_ = kNone;  // the "#"
  std::optional<std::uint16_t> port_;
  bool has_host_ = false;
  bool opaque_path_ = false;

  std::uint32_t path_end() const;
  std::string_view span(std::uint32_t from, std::uint32_t to) const {
    return std::string_view(href_).substr(from, to - from);
  }
};

// The basic URL parser with no state override; nullopt on failure.
std::optional<Url> parse(std::string_view input, const Url* base = nullptr);

// The application/x-www-form-urlencoded parser and serializer.
std::vector<std::pair<std::string, std::string>> form_decode(std::string_view input);
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);

// Percent-decoding of bytes (no UTF-8 check).
std::string percent_decode(std::string_view input);

// The text of an address without the user name and password of its authority, for every sentence
// that quotes one. An address in which the parser finds them is given as the parser reads it
// without them; any other text loses everything from its authority's start to the authority's
// last "@", or, when the authority holds none (a password's unencoded "/", "?", "#" or "\\" ends
// it early), to the text's last "@".
std::string without_user_info(std::string_view address);

// The host parser's IPv4 and IPv6 readers, for callers that test host texts.
std::optional<std::uint32_t> parse_ipv4_text(std::string_view dotted_decimal);  // strict dotted decimal
std::optional<std::array<std::uint16_t, 8>> parse_ipv6_text(std::string_view text);  // without brackets

}  // namespace platform::url
