// The WHATWG basic URL parser, host parser and serializers.
//
// The parser runs over UTF-8 bytes. Every decision of the state machine is about an ASCII code
// point, and every percent-encode set contains all code points above U+007E, so percent-encoding
// byte by byte gives the same text as encoding code point by code point. Input that is not valid
// UTF-8 is first decoded with replacement characters, as a browser would hand it over.

#include "platform/url.hpp"

#include <idn2.h>

#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "platform/text.hpp"

namespace platform::url {

namespace {

constexpr int kEof = -1;

// Percent-encode sets as bits per byte.
enum : std::uint8_t {
  kC0Set = 1 << 0,
  kFragmentSet = 1 << 1,
  kQuerySet = 1 << 2,
  kSpecialQuerySet = 1 << 3,
  kPathSet = 1 << 4,
  kUserinfoSet = 1 << 5,
  kComponentSet = 1 << 6,
  kFormSet = 1 << 7,
};

constexpr std::array<std::uint8_t, 256> make_sets() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    bool c0 = c < 0x20 || c > 0x7E;
    bool fragment = c0 || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    bool query = c0 || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    bool special_query = query || c == '\'';
    bool path = query || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    bool userinfo = path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
                    (c >= '[' && c <= '^') || c == '|';
    bool component = userinfo || (c >= '$' && c <= '&') || c == '+' || c == ',';
    bool form = component || c == '!' || (c >= '\'' && c <= ')') || c == '~';
    std::uint8_t v = 0;
    if (c0) v |= kC0Set;
    if (fragment) v |= kFragmentSet;
    if (query) v |= kQuerySet;
    if (special_query) v |= kSpecialQuerySet;
    if (path) v |= kPathSet;
    if (userinfo) v |= kUserinfoSet;
    if (component) v |= kComponentSet;
    if (form) v |= kFormSet;
    t[c] = v;
  }
  return t;
}

constexpr std::array<std::uint8_t, 256> kSets = make_sets();
constexpr char kHexUpper[] = "0123456789ABCDEF";

inline void encode_byte(std::string& out, unsigned char c, std::uint8_t set) {
  if (kSets[c] & set) {
    char e[3] = {'%', kHexUpper[c >> 4], kHexUpper[c & 15]};
    out.append(e, 3);
  } else {
    out.push_back(static_cast<char>(c));
  }
}

// Appends runs of bytes outside the set in one piece.
inline void encode_all(std::string& out, std::string_view in, std::uint8_t set) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (kSets[c] & set) {
      out.append(in.data() + run, i - run);
      char e[3] = {'%', kHexUpper[c >> 4], kHexUpper[c & 15]};
      out.append(e, 3);
      run = i + 1;
    }
  }
  out.append(in.data() + run, in.size() - run);
}

inline bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_digit(int c) { return c >= '0' && c <= '9'; }
inline bool is_hex(int c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
inline char lower(int c) {
  return static_cast<char>((c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c);
}

bool is_forbidden_host(unsigned char c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain(unsigned char c) {
  return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

enum class Scheme { other, http, https, ws, wss, ftp, file };

Scheme classify(std::string_view s) {
  switch (s.size()) {
    case 2:
      if (s == "ws") return Scheme::ws;
      break;
    case 3:
      if (s == "wss") return Scheme::wss;
      if (s == "ftp") return Scheme::ftp;
      break;
    case 4:
      if (s == "http") return Scheme::http;
      if (s == "file") return Scheme::file;
      break;
    case 5:
      if (s == "https") return Scheme::https;
      break;
    default:
      break;
  }
  return Scheme::other;
}

std::optional<std::uint16_t> default_port(Scheme s) {
  switch (s) {
    case Scheme::http:
    case Scheme::ws:
      return 80;
    case Scheme::https:
    case Scheme::wss:
      return 443;
    case Scheme::ftp:
      return 21;
    default:
      return std::nullopt;
  }
}

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  return true;
}

bool is_single_dot(std::string_view s) { return s == "." || ieq(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || ieq(s, ".%2e") || ieq(s, "%2e.") || ieq(s, "%2e%2e");
}

bool is_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_drive_letter(std::string_view s) { return is_drive_letter(s) && s[1] == ':'; }
bool starts_with_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// ---- hosts ----

// The IPv4 number parser; values are capped above 2^40 so that nothing overflows.
std::optional<std::uint64_t> ipv4_number(std::string_view in) {
  if (in.empty()) return std::nullopt;
  int radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  if (in.empty()) return 0;
  std::uint64_t v = 0;
  for (unsigned char c : in) {
    int d;
    if (radix == 16) {
      if (!is_hex(c)) return std::nullopt;
      d = hex_value(c);
    } else if (radix == 10) {
      if (!is_digit(c)) return std::nullopt;
      d = c - '0';
    } else {
      if (c < '0' || c > '7') return std::nullopt;
      d = c - '0';
    }
    v = v * static_cast<unsigned>(radix) + static_cast<unsigned>(d);
    if (v > (std::uint64_t{1} << 40)) v = std::uint64_t{1} << 40;
  }
  return v;
}

bool ends_in_number(std::string_view s) {
  if (s.empty()) return false;
  if (s.back() == '.') s.remove_suffix(1);
  auto dot = s.rfind('.');
  std::string_view last = dot == std::string_view::npos ? s : s.substr(dot + 1);
  if (!last.empty()) {
    bool digits = true;
    for (unsigned char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  return ipv4_number(last).has_value();
}

std::optional<std::uint32_t> ipv4_parse(std::string_view s) {
  std::uint64_t numbers[4];
  std::size_t count = 0;
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  std::size_t start = 0;
  while (true) {
    auto dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (count == 4) return std::nullopt;
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers[count++] = *n;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (std::size_t i = 0; i + 1 < count; ++i)
    if (numbers[i] > 255) return std::nullopt;
  std::uint64_t last = numbers[count - 1];
  if (last >= (std::uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
  std::uint64_t v = last;
  for (std::size_t i = 0; i + 1 < count; ++i) v += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(v);
}

std::string ipv4_serialize(std::uint32_t a) {
  std::string out;
  out.reserve(15);
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((a >> (8 * i)) & 0xFF);
    if (i) out += '.';
  }
  return out;
}

std::optional<std::array<std::uint16_t, 8>> ipv6_parse(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  const std::size_t n = in.size();
  auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(in[i]) : kEof; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 0x10 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (at(p) != kEof) {
        int v4 = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4)
            ++p;
          else
            return std::nullopt;
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          int number = at(p) - '0';
          if (v4 == -1)
            v4 = number;
          else if (v4 == 0)
            return std::nullopt;
          else
            v4 = v4 * 10 + number;
          if (v4 > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string ipv6_serialize(const std::array<std::uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces is compressed.
  int compress = -1, best = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  std::string out;
  out.reserve(41);
  static constexpr char kHexLower[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (i == compress) {
      out += i == 0 ? "::" : ":";
      i += best - 1;
      continue;
    }
    unsigned v = a[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned d = (v >> shift) & 15;
      if (d || started || shift == 0) {
        out += kHexLower[d];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  return out;
}

bool has_deviation(std::string_view label) {
  for (std::size_t i = 0; i < label.size();) {
    char32_t c = text::next_scalar(label, i);
    if (c == 0xDF || c == 0x3C2 || c == 0x200C || c == 0x200D) return true;
  }
  return false;
}

bool has_right_to_left(std::string_view domain) {
  for (std::size_t i = 0; i < domain.size();) {
    char32_t c = text::next_scalar(domain, i);
    if ((c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFF) ||
        (c >= 0x10800 && c <= 0x10FFF) || (c >= 0x1E800 && c <= 0x1EFFF))
      return true;
  }
  return false;
}

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

bool starts_with_xn(std::string_view label) { return label.size() >= 4 && ieq(label.substr(0, 4), "xn--"); }

// One label through libidn2 (UTS 46 mapping, NFC, validation, Punycode).
std::optional<std::string> label_to_ascii_uncached(const std::string& label, bool right_to_left_domain);

// The same few hosts come back again and again (the saved server's above all), and libidn2 takes
// microseconds per label: the answers are kept, per thread, for a bounded number of labels.
std::optional<std::string> label_to_ascii(const std::string& label, bool right_to_left_domain) {
  thread_local std::unordered_map<std::string, std::optional<std::string>> known;
  std::string key;
  key.reserve(label.size() + 1);
  key += right_to_left_domain ? 'r' : 'l';
  key += label;
  if (auto hit = known.find(key); hit != known.end()) return hit->second;
  auto ascii = label_to_ascii_uncached(label, right_to_left_domain);
  if (known.size() >= 256) known.clear();
  known.emplace(std::move(key), ascii);
  return ascii;
}

std::optional<std::string> label_to_ascii_uncached(const std::string& label, bool right_to_left_domain) {
  std::string result;
  auto lookup = [&](int flags) -> int {
    uint8_t* out = nullptr;
    int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(label.c_str()), &out, flags);
    if (rc == IDN2_OK && !out) rc = IDN2_MALLOC;
    if (rc == IDN2_OK) result.assign(reinterpret_cast<const char*>(out));
    if (out) idn2_free(out);
    return rc;
  };
  int rc = lookup(IDN2_NONTRANSITIONAL);
  if (rc == IDN2_OK) return result;
  // The non-transitional mode of libidn2 also applies the IDNA2008 code point classes, which
  // refuse names that UTS 46 accepts (symbols, emoji). Its transitional mode checks the UTS 46
  // status instead, and the two modes differ only for the four deviation characters. It skips the
  // bidi rule, though, so names with right-to-left letters get no second try.
  if (rc != IDN2_DISALLOWED || right_to_left_domain || has_deviation(label)) return std::nullopt;
  if (lookup(IDN2_TRANSITIONAL) != IDN2_OK) return std::nullopt;
  return result;
}

// UTS 46 ToASCII as the URL Standard calls it: non-transitional, with CheckHyphens, the STD3
// rules and the DNS lengths off. Labels are split at the four full stops that the mapping turns
// into "."; ASCII labels other than "xn--" ones only need lower-casing, which also keeps
// libidn2's hyphen and length checks away from them.
std::optional<std::string> domain_to_ascii(std::string domain) {
  std::string result;
  if (is_ascii(domain)) {
    bool punycode_label = false;
    for (std::size_t i = 0; i < domain.size() && !punycode_label; ++i)
      if ((i == 0 || domain[i - 1] == '.') && starts_with_xn(std::string_view(domain).substr(i)))
        punycode_label = true;
    if (!punycode_label) {
      for (char& ch : domain) ch = lower(static_cast<unsigned char>(ch));
      result = std::move(domain);
    }
  }
  if (result.empty()) {
    if (domain.find('\0') != std::string::npos) return std::nullopt;
    const bool right_to_left = has_right_to_left(domain);
    std::string_view rest = domain;
    while (true) {
      std::size_t cut = std::string_view::npos, cut_len = 0;
      for (std::string_view stop : {std::string_view("."), std::string_view("\xe3\x80\x82"),
                                    std::string_view("\xef\xbc\x8e"), std::string_view("\xef\xbd\xa1")}) {
        std::size_t at = rest.find(stop);
        if (at < cut) {
          cut = at;
          cut_len = stop.size();
        }
      }
      std::string label(rest.substr(0, cut));
      if (is_ascii(label) && !starts_with_xn(label)) {
        for (char& ch : label) ch = lower(static_cast<unsigned char>(ch));
        result += label;
      } else {
        auto ascii = label_to_ascii(label, right_to_left);
        if (!ascii) return std::nullopt;
        result += *ascii;
      }
      if (cut == std::string_view::npos) break;
      result += '.';
      rest.remove_prefix(cut + cut_len);
    }
  }
  if (result.empty()) return std::nullopt;
  for (unsigned char c : result)
    if (is_forbidden_domain(c)) return std::nullopt;
  return result;
}

std::string decode_utf8_lossy(std::string bytes) {
  if (text::valid_utf8(bytes)) return bytes;
  return text::lossy_utf8(bytes);
}

// `in` may be moved from: the common plain domain is lower-cased in place.
std::optional<std::string> parse_host(std::string& in, bool opaque) {
  if (!in.empty() && in.front() == '[') {
    if (in.size() < 2 || in.back() != ']') return std::nullopt;
    auto a = ipv6_parse(std::string_view(in).substr(1, in.size() - 2));
    if (!a) return std::nullopt;
    return "[" + ipv6_serialize(*a) + "]";
  }
  if (opaque) {
    for (unsigned char c : in)
      if (is_forbidden_host(c)) return std::nullopt;
    std::string out;
    out.reserve(in.size());
    encode_all(out, std::string_view(in), kC0Set);
    return out;
  }
  std::string domain;
  if (in.find('%') == std::string_view::npos) {
    domain = std::move(in);
  } else {
    domain = decode_utf8_lossy(percent_decode(in));
  }
  auto ascii = domain_to_ascii(std::move(domain));
  if (!ascii) return std::nullopt;
  if (ends_in_number(*ascii)) {
    auto v4 = ipv4_parse(*ascii);
    if (!v4) return std::nullopt;
    return ipv4_serialize(*v4);
  }
  return ascii;
}

}  // namespace

// ---- components ----

// A URL in pieces, as the state machine builds and changes it.
struct Parts {
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;  // serialised host
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::vector<std::string> path_;    // segments; one element when opaque
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;

  explicit Parts() = default;
  explicit Parts(const Url& u);
  void into(Url& u) const;
};

// ---- the state machine ----

enum class State {
  none,
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  path_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

class Parser {
 public:
  // Runs the basic URL parser over input that is already trimmed, free of tabs and newlines,
  // and valid UTF-8. With a state override, `url` is changed in place.
  static bool run(std::string_view input, const Parts* base, Parts& url, State state_override);
  static void shorten(Parts& url);
};

void Parser::shorten(Parts& url) {
  if (url.scheme_ == "file" && url.path_.size() == 1 && is_normalized_drive_letter(url.path_[0]))
    return;
  if (!url.path_.empty()) url.path_.pop_back();
}

bool Parser::run(std::string_view input, const Parts* base, Parts& url, State state_override) {
  const bool has_override = state_override != State::none;
  State state = has_override ? state_override : State::scheme_start;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  Scheme scheme = classify(url.scheme_);
  bool special = scheme != Scheme::other;
  const auto n = static_cast<std::ptrdiff_t>(input.size());
  auto at = [&](std::ptrdiff_t i) -> int {
    return (i >= 0 && i < n) ? static_cast<unsigned char>(input[static_cast<std::size_t>(i)]) : kEof;
  };
  auto rest = [&](std::ptrdiff_t i) -> std::string_view {
    return i >= n ? std::string_view() : input.substr(static_cast<std::size_t>(i));
  };
  auto set_scheme = [&](std::string s) {
    url.scheme_ = std::move(s);
    scheme = classify(url.scheme_);
    special = scheme != Scheme::other;
  };

  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = at(p);
    switch (state) {
      case State::none:
        return false;

      case State::scheme_start:
        if (is_alpha(c)) {
          buffer += lower(c);
          state = State::scheme;
        } else if (!has_override) {
          state = State::no_scheme;
          --p;
        } else {
          return false;
        }
        break;

      case State::scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += lower(c);
        } else if (c == ':') {
          set_scheme(std::move(buffer));
          buffer.clear();
          if (scheme == Scheme::file) {
            state = State::file;
          } else if (special && base && base->scheme_ == url.scheme_) {
            state = State::special_relative_or_authority;
          } else if (special) {
            state = State::special_authority_slashes;
          } else if (at(p + 1) == '/') {
            state = State::path_or_authority;
            ++p;
          } else {
            url.opaque_path_ = true;
            url.path_.assign(1, std::string());
            state = State::opaque_path;
          }
        } else if (!has_override) {
          buffer.clear();
          state = State::no_scheme;
          p = -1;
        } else {
          return false;
        }
        break;

      case State::no_scheme:
        if (!base || (base->opaque_path_ && c != '#')) return false;
        if (base->opaque_path_ && c == '#') {
          set_scheme(base->scheme_);
          url.path_ = base->path_;
          url.opaque_path_ = true;
          url.query_ = base->query_;
          url.fragment_.emplace();
          state = State::fragment;
        } else if (base->scheme_ != "file") {
          state = State::relative;
          --p;
        } else {
          state = State::file;
          --p;
        }
        break;

      case State::special_relative_or_authority:
        if (c == '/' && at(p + 1) == '/') {
          state = State::special_authority_ignore_slashes;
          ++p;
        } else {
          state = State::relative;
          --p;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::relative:
        set_scheme(base->scheme_);
        if (c == '/' || (special && c == '\\')) {
          state = State::relative_slash;
        } else {
          url.username_ = base->username_;
          url.password_ = base->password_;
          url.host_ = base->host_;
          url.port_ = base->port_;
          url.path_ = base->path_;
          url.query_ = base->query_;
          if (c == '?') {
            url.query_.emplace();
            state = State::query;
          } else if (c == '#') {
            url.fragment_.emplace();
            state = State::fragment;
          } else if (c != kEof) {
            url.query_.reset();
            shorten(url);
            state = State::path;
            --p;
          }
        }
        break;

      case State::relative_slash:
        if (special && (c == '/' || c == '\\')) {
          state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          state = State::authority;
        } else {
          url.username_ = base->username_;
          url.password_ = base->password_;
          url.host_ = base->host_;
          url.port_ = base->port_;
          state = State::path;
          --p;
        }
        break;

      case State::special_authority_slashes:
        state = State::special_authority_ignore_slashes;
        if (c == '/' && at(p + 1) == '/')
          ++p;
        else
          --p;
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --p;
        }
        break;

      case State::authority:
        if (c == '@') {
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (unsigned char b : buffer) {
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            encode_byte(password_token_seen ? url.password_ : url.username_, b, kUserinfoSet);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return false;
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          std::ptrdiff_t end = p + 1;
          while (end < n) {
            char d = input[static_cast<std::size_t>(end)];
            if (d == '@' || d == '/' || d == '?' || d == '#' || (special && d == '\\')) break;
            ++end;
          }
          buffer.append(input.data() + p, static_cast<std::size_t>(end - p));
          p = end - 1;
        }
        break;

      case State::host:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return false;
          auto h = parse_host(buffer, !special);
          if (!h) return false;
          url.host_ = std::move(*h);
          buffer.clear();
          state = State::port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          --p;
          if (special && buffer.empty()) return false;
          auto h = parse_host(buffer, !special);
          if (!h) return false;
          url.host_ = std::move(*h);
          buffer.clear();
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          std::ptrdiff_t end = p + 1;
          while (end < n) {
            char d = input[static_cast<std::size_t>(end)];
            if (d == ':' || d == '[' || d == ']' || d == '/' || d == '?' || d == '#' || (special && d == '\\'))
              break;
            ++end;
          }
          buffer.append(input.data() + p, static_cast<std::size_t>(end - p));
          p = end - 1;
        }
        break;

      case State::port:
        if (is_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              if (port > 65535) return false;
            }
            auto def = default_port(scheme);
            if (def && *def == port)
              url.port_.reset();
            else
              url.port_ = static_cast<std::uint16_t>(port);
            buffer.clear();
          }
          state = State::path_start;
          --p;
        } else {
          return false;
        }
        break;

      case State::file:
        set_scheme("file");
        url.host_.emplace();
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else if (base && base->scheme_ == "file") {
          url.host_ = base->host_;
          url.path_ = base->path_;
          url.query_ = base->query_;
          if (c == '?') {
            url.query_.emplace();
            state = State::query;
          } else if (c == '#') {
            url.fragment_.emplace();
            state = State::fragment;
          } else if (c != kEof) {
            url.query_.reset();
            if (!starts_with_drive_letter(rest(p)))
              shorten(url);
            else
              url.path_.clear();
            state = State::path;
            --p;
          }
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          if (base && base->scheme_ == "file") {
            url.host_ = base->host_;
            if (!starts_with_drive_letter(rest(p)) && !base->path_.empty() &&
                is_normalized_drive_letter(base->path_[0]))
              url.path_.push_back(base->path_[0]);
          }
          state = State::path;
          --p;
        }
        break;

      case State::file_host:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (!has_override && is_drive_letter(buffer)) {
            // The buffer is kept: the path state takes it as the first segment.
            state = State::path;
          } else if (buffer.empty()) {
            url.host_.emplace();
            if (has_override) return true;
            state = State::path_start;
          } else {
            auto h = parse_host(buffer, false);
            if (!h) return false;
            if (*h == "localhost") h->clear();
            url.host_ = std::move(*h);
            if (has_override) return true;
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::path_start:
        if (special) {
          state = State::path;
          if (c != '/' && c != '\\') --p;
        } else if (!has_override && c == '?') {
          url.query_.emplace();
          state = State::query;
        } else if (!has_override && c == '#') {
          url.fragment_.emplace();
          state = State::fragment;
        } else if (c != kEof) {
          state = State::path;
          if (c != '/') --p;
        } else if (has_override && !url.host_) {
          url.path_.emplace_back();
        }
        break;

      case State::path: {
        const bool slash = c == '/' || (special && c == '\\');
        if (c == kEof || slash || (!has_override && (c == '?' || c == '#'))) {
          if (is_double_dot(buffer)) {
            shorten(url);
            if (!slash) url.path_.emplace_back();
          } else if (is_single_dot(buffer)) {
            if (!slash) url.path_.emplace_back();
          } else {
            if (scheme == Scheme::file && url.path_.empty() && is_drive_letter(buffer)) buffer[1] = ':';
            if (url.path_.capacity() == 0) url.path_.reserve(4);
            url.path_.push_back(std::move(buffer));
          }
          buffer.clear();
          if (c == '?') {
            url.query_.emplace();
            state = State::query;
          } else if (c == '#') {
            url.fragment_.emplace();
            state = State::fragment;
          }
        } else {
          // The whole run up to the next delimiter at once.
          std::ptrdiff_t end = p + 1;
          while (end < n) {
            char d = input[static_cast<std::size_t>(end)];
            if (d == '/' || (special && d == '\\') || (!has_override && (d == '?' || d == '#'))) break;
            ++end;
          }
          encode_all(buffer, input.substr(static_cast<std::size_t>(p), static_cast<std::size_t>(end - p)),
                     kPathSet);
          p = end - 1;
        }
        break;
      }

      case State::opaque_path:
        if (c == '?') {
          url.query_.emplace();
          state = State::query;
        } else if (c == '#') {
          url.fragment_.emplace();
          state = State::fragment;
        } else if (c == ' ') {
          // A space right before the query or fragment is encoded, so that removing them later
          // never leaves a path that ends in a space.
          int next = at(p + 1);
          if (next == '?' || next == '#')
            url.path_[0] += "%20";
          else
            url.path_[0] += ' ';
        } else if (c != kEof) {
          encode_byte(url.path_[0], static_cast<unsigned char>(c), kC0Set);
        }
        break;

      case State::query:
        if ((!has_override && c == '#') || c == kEof) {
          if (c == '#') {
            url.fragment_.emplace();
            state = State::fragment;
          }
        } else {
          std::size_t end = has_override ? input.size() : input.find('#', static_cast<std::size_t>(p));
          if (end == std::string_view::npos) end = input.size();
          encode_all(*url.query_, input.substr(static_cast<std::size_t>(p), end - static_cast<std::size_t>(p)),
                     special ? kSpecialQuerySet : kQuerySet);
          p = static_cast<std::ptrdiff_t>(end) - 1;
        }
        break;

      case State::fragment:
        if (c != kEof) {
          encode_all(*url.fragment_, input.substr(static_cast<std::size_t>(p)), kFragmentSet);
          p = n - 1;
        }
        break;
    }
    if (p >= n) break;
  }
  return true;
}

namespace {

// Tab and newline removal, and replacement of invalid UTF-8; `storage` holds the text when it
// had to change.
std::string_view clean_input(std::string_view in, std::string& storage) {
  // Control bytes and non-ASCII bytes are rare: one pass finds whether either occurs.
  unsigned char high = 0;
  bool has_control = false;
  for (char ch : in) {
    unsigned char c = static_cast<unsigned char>(ch);
    high |= c;
    has_control |= c < 0x20;
  }
  const bool ascii = high < 0x80;
  bool has_tab_or_newline = false;
  if (has_control)
    for (char c : in) has_tab_or_newline |= c == '\t' || c == '\n' || c == '\r';
  if (has_tab_or_newline) {
    storage.reserve(in.size());
    for (char c : in)
      if (c != '\t' && c != '\n' && c != '\r') storage += c;
    in = storage;
  }
  if (!ascii && !text::valid_utf8(in)) {
    storage = text::lossy_utf8(in);
    in = storage;
  }
  return in;
}

}  // namespace

// ---- the fast path ----

// The common case in one pass and one allocation: an http, https, ws or wss URL of printable
// ASCII whose host is a plain lower-case-able name or dotted-decimal address and whose path, query
// and fragment need no encoding and no dot-segment removal. Anything else goes to the parser.
struct Fast {
  static bool tail_is_plain(std::string_view in, std::size_t from, bool& has_query_or_fragment);
  static void set_tail(Url& url, std::size_t path_at);
  static bool absolute(std::string_view in, Url& url);
  static bool relative(std::string_view in, const Url& base, Url& url);
};

namespace {

// Printable ASCII without a backslash: nothing to trim, clean or treat as a separator.
inline bool plain_byte(unsigned char c) { return c > 0x20 && c < 0x7F && c != '\\'; }

int fast_scheme(std::string_view in, std::size_t& after) {
  // Returns the scheme's length (2 to 5) when the input starts with one of the four and "://".
  auto is = [&](std::string_view name) {
    if (in.size() < name.size() + 3) return false;
    for (std::size_t i = 0; i < name.size(); ++i)
      if (lower(static_cast<unsigned char>(in[i])) != name[i]) return false;
    return in.substr(name.size(), 3) == "://";
  };
  for (std::string_view name : {"https", "http", "wss", "ws"}) {
    if (is(name)) {
      after = name.size() + 3;
      return static_cast<int>(name.size());
    }
  }
  return 0;
}

}  // namespace

// The path from `from` on (with its query and fragment) copies as it stands: no byte to encode,
// no "." or ".." segment (spelled plainly or with %2e).
bool Fast::tail_is_plain(std::string_view in, std::size_t from, bool& has_query_or_fragment) {
  enum { path, query, fragment } part = path;
  std::size_t segment = from;
  has_query_or_fragment = false;
  auto dotty = [&](std::size_t begin, std::size_t end) {
    std::string_view s = in.substr(begin, end - begin);
    return is_single_dot(s) || is_double_dot(s);
  };
  for (std::size_t i = from; i < in.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (!plain_byte(c)) return false;
    switch (part) {
      case path:
        if (c == '/' || c == '?' || c == '#') {
          if (i > from && dotty(segment + 1, i)) return false;
          segment = i;
          if (c == '?') part = query, has_query_or_fragment = true;
          if (c == '#') part = fragment, has_query_or_fragment = true;
        } else if (kSets[c] & kPathSet) {
          return false;
        }
        break;
      case query:
        if (c == '#') part = fragment;
        else if (kSets[c] & kSpecialQuerySet) return false;
        break;
      case fragment:
        if (kSets[c] & kFragmentSet) return false;
        break;
    }
  }
  if (part == path && in.size() > from && dotty(segment + 1, in.size())) return false;
  return true;
}

// Finds the query and fragment marks of the serialisation from `path_at` on.
void Fast::set_tail(Url& url, std::size_t path_at) {
  url.path_start_ = static_cast<std::uint32_t>(path_at);
  url.query_start_ = url.fragment_start_ = Url::kNone;
  std::string_view h = url.href_;
  auto q = h.find_first_of("?#", path_at);
  if (q == std::string_view::npos) return;
  if (h[q] == '?') {
    url.query_start_ = static_cast<std::uint32_t>(q);
    q = h.find('#', q);
    if (q == std::string_view::npos) return;
  }
  url.fragment_start_ = static_cast<std::uint32_t>(q);
}

bool Fast::absolute(std::string_view in, Url& url) {
  std::size_t at = 0;
  int scheme_size = fast_scheme(in, at);
  if (!scheme_size) return false;
  // The authority runs to the path, query or fragment.
  std::size_t end = at;
  std::size_t colon = std::string_view::npos;
  bool upper = false, letters = false;
  std::size_t last_label = at;
  for (; end < in.size(); ++end) {
    unsigned char c = static_cast<unsigned char>(in[end]);
    if (c == '/' || c == '?' || c == '#') break;
    if (colon != std::string_view::npos) {
      if (!is_digit(c)) return false;
      continue;
    }
    if (c == ':') {
      colon = end;
    } else if (c >= 'a' && c <= 'z') {
      letters = true;
    } else if (c >= 'A' && c <= 'Z') {
      letters = upper = true;
    } else if (c == '.') {
      if (end == last_label) return false;  // an empty label
      last_label = end + 1;
    } else if (!is_digit(c) && c != '-') {
      return false;  // credentials, IPv6, percent-encoding, non-ASCII: the parser's
    }
  }
  std::size_t host_end = colon == std::string_view::npos ? end : colon;
  if (host_end == at || last_label == host_end) return false;  // empty host or trailing dot
  std::string_view host = in.substr(at, host_end - at);
  std::string_view label = in.substr(last_label, host_end - last_label);
  bool numeric_label = !label.empty();
  for (char c : label) numeric_label = numeric_label && is_digit(static_cast<unsigned char>(c));
  if (numeric_label) {
    // An address: only the canonical dotted decimal serialises as typed.
    if (letters || !parse_ipv4_text(host)) return false;
  } else if (label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X')) {
    return false;
  }
  // Punycode labels are checked by the host parser.
  for (std::size_t i = at; i + 4 <= host_end; ++i)
    if ((i == at || in[i - 1] == '.') && ieq(in.substr(i, 4), "xn--")) return false;
  std::optional<std::uint16_t> port;
  if (colon != std::string_view::npos && colon + 1 < end) {
    std::uint32_t value = 0;
    for (std::size_t i = colon + 1; i < end; ++i) {
      value = value * 10 + static_cast<std::uint32_t>(in[i] - '0');
      if (value > 65535) return false;
    }
    Scheme s = scheme_size == 5 ? Scheme::https : scheme_size == 4 ? Scheme::http : scheme_size == 3 ? Scheme::wss : Scheme::ws;
    if (default_port(s) != value) port = static_cast<std::uint16_t>(value);
  }
  bool marks = false;
  if (!tail_is_plain(in, end, marks)) return false;

  std::string& h = url.href_;
  h.clear();
  const bool empty_path = end == in.size() || in[end] != '/';
  h.reserve(in.size() + 1);
  for (int i = 0; i < scheme_size; ++i) h += lower(static_cast<unsigned char>(in[static_cast<std::size_t>(i)]));
  h += "://";
  if (upper) {
    for (char c : host) h += lower(static_cast<unsigned char>(c));
  } else {
    h += host;
  }
  std::size_t host_stop = h.size();
  if (port) {
    h += ':';
    char digits[8];
    int n = std::snprintf(digits, sizeof digits, "%u", static_cast<unsigned>(*port));
    h.append(digits, static_cast<std::size_t>(n));
  }
  std::size_t path_at = h.size();
  if (empty_path) h += '/';
  h.append(in.substr(end));
  url.scheme_end_ = static_cast<std::uint32_t>(scheme_size);
  url.username_end_ = url.host_start_ = static_cast<std::uint32_t>(scheme_size + 3);
  url.host_end_ = static_cast<std::uint32_t>(host_stop);
  url.port_ = port;
  url.has_host_ = true;
  url.opaque_path_ = false;
  if (marks || !empty_path) {
    set_tail(url, path_at);
  } else {
    url.path_start_ = static_cast<std::uint32_t>(path_at);
    url.query_start_ = url.fragment_start_ = Url::kNone;
  }
  return true;
}

// A path-absolute ("/chat?new=…") or path-relative ("runs", "desktop/glimmet") reference against
// a special base with a host.
bool Fast::relative(std::string_view in, const Url& base, Url& url) {
  if (in.empty() || !base.has_host_ || base.opaque_path_ || !base.is_special() || base.scheme() == "file") return false;
  unsigned char first = static_cast<unsigned char>(in[0]);
  std::size_t keep = 0;  // how much of the base's serialisation stays
  if (first == '/') {
    if (in.size() > 1 && (in[1] == '/' || in[1] == '\\')) return false;
    keep = base.path_start_;
  } else {
    if (first == '?' || first == '#' || first == '.') return false;
    // A scheme would make it absolute: the parser decides anything with a colon before the path.
    auto stop = in.find_first_of(":/?#");
    if (stop != std::string_view::npos && in[stop] == ':') return false;
    std::string_view path = base.span(base.path_start_, base.path_end());
    keep = base.path_start_ + path.rfind('/') + 1;  // a special URL's path starts with "/"
  }
  if (first != '/') {
    // The first segment has no "/" before it for the check below.
    std::string_view segment = in.substr(0, in.find_first_of("/?#"));
    if (is_single_dot(segment) || is_double_dot(segment)) return false;
  }
  bool marks = false;
  if (!tail_is_plain(in, 0, marks)) return false;
  url.href_.clear();
  url.href_.reserve(keep + in.size());
  url.href_.append(base.href_, 0, keep);
  url.href_.append(in);
  url.scheme_end_ = base.scheme_end_;
  url.username_end_ = base.username_end_;
  url.host_start_ = base.host_start_;
  url.host_end_ = base.host_end_;
  url.port_ = base.port_;
  url.has_host_ = true;
  url.opaque_path_ = false;
  set_tail(url, base.path_start_);
  return true;
}

std::optional<Url> parse(std::string_view input, const Url* base) {
  auto c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!input.empty() && c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && c0_or_space(input.back())) input.remove_suffix(1);
  {
    Url fast;
    if (Fast::absolute(input, fast)) return fast;
    if (base && Fast::relative(input, *base, fast)) return fast;
  }
  std::string storage;
  std::string_view view = clean_input(input, storage);
  Parts parts;
  // References are mostly resolved against the same base (the saved server): its pieces are kept
  // per thread for the next one.
  thread_local std::string base_href;
  thread_local Parts base_parts;
  if (base && base->href_ != base_href) {
    base_parts = Parts(*base);
    base_href = base->href_;
  }
  if (!Parser::run(view, base ? &base_parts : nullptr, parts, State::none)) return std::nullopt;
  Url url;
  parts.into(url);
  return url;
}

// ---- Url ----

Parts::Parts(const Url& u) {
  scheme_ = u.scheme();
  username_ = u.username();
  password_ = u.password();
  if (u.has_host_) host_ = std::string(u.span(u.host_start_, u.host_end_));
  port_ = u.port_;
  opaque_path_ = u.opaque_path_;
  if (opaque_path_) {
    path_.emplace_back(u.span(u.path_start_, u.path_end()));
  } else {
    path_ = u.path_segments();
  }
  query_ = u.query();
  fragment_ = u.fragment();
}

void Parts::into(Url& u) const {
  std::string& href = u.href_;
  href.clear();
  std::size_t size = scheme_.size() + 3 + username_.size() + password_.size() + 2 + (host_ ? host_->size() : 0) +
                     6 + (query_ ? query_->size() + 1 : 0) + (fragment_ ? fragment_->size() + 1 : 0) + 2;
  for (const auto& s : path_) size += s.size() + 1;
  href.reserve(size);
  href += scheme_;
  u.scheme_end_ = static_cast<std::uint32_t>(href.size());
  href += ':';
  if (host_) {
    href += "//";
    u.username_end_ = u.host_start_ = static_cast<std::uint32_t>(href.size());
    if (!username_.empty() || !password_.empty()) {
      href += username_;
      u.username_end_ = static_cast<std::uint32_t>(href.size());
      if (!password_.empty()) {
        href += ':';
        href += password_;
      }
      href += '@';
      u.host_start_ = static_cast<std::uint32_t>(href.size());
    }
    href += *host_;
    u.host_end_ = static_cast<std::uint32_t>(href.size());
    if (port_) {
      href += ':';
      href += std::to_string(*port_);
    }
  } else {
    u.username_end_ = u.host_start_ = u.host_end_ = static_cast<std::uint32_t>(href.size());
  }
  if (!host_ && !opaque_path_ && path_.size() > 1 && path_[0].empty()) href += "/.";
  u.path_start_ = static_cast<std::uint32_t>(href.size());
  if (opaque_path_) {
    if (!path_.empty()) href += path_[0];
  } else {
    for (const auto& segment : path_) {
      href += '/';
      href += segment;
    }
  }
  u.query_start_ = u.fragment_start_ = Url::kNone;
  if (query_) {
    u.query_start_ = static_cast<std::uint32_t>(href.size());
    href += '?';
    href += *query_;
  }
  if (fragment_) {
    u.fragment_start_ = static_cast<std::uint32_t>(href.size());
    href += '#';
    href += *fragment_;
  }
  u.port_ = port_;
  u.has_host_ = host_.has_value();
  u.opaque_path_ = opaque_path_;
}

std::uint32_t Url::path_end() const {
  if (query_start_ != kNone) return query_start_;
  if (fragment_start_ != kNone) return fragment_start_;
  return static_cast<std::uint32_t>(href_.size());
}

std::string Url::origin() const {
  Scheme s = classify(scheme());
  if (s != Scheme::other && s != Scheme::file) {
    std::string out = std::string(scheme()) + "://" + std::string(span(host_start_, host_end_));
    if (port_) out += ":" + std::to_string(*port_);
    return out;
  }
  if (scheme() == "blob") {
    auto inner = parse(pathname());
    if (inner && (inner->scheme() == "http" || inner->scheme() == "https")) return inner->origin();
  }
  return "null";
}

std::string Url::protocol() const { return std::string(span(0, scheme_end_ + 1)); }

std::string Url::username() const {
  if (!has_host_) return {};
  return std::string(span(scheme_end_ + 3, username_end_));
}

std::string Url::password() const {
  if (!has_host_ || host_start_ == username_end_ || href_[username_end_] != ':') return {};
  return std::string(span(username_end_ + 1, host_start_ - 1));
}

std::string Url::host() const {
  if (!has_host_) return "";
  std::string out(span(host_start_, host_end_));
  if (port_) out += ":" + std::to_string(*port_);
  return out;
}

std::string Url::hostname() const { return has_host_ ? std::string(span(host_start_, host_end_)) : std::string(); }
std::string Url::port() const { return port_ ? std::to_string(*port_) : std::string(); }

std::string Url::pathname() const { return std::string(span(path_start_, path_end())); }

std::string Url::search() const {
  if (query_start_ == kNone) return "";
  std::uint32_t end = fragment_start_ != kNone ? fragment_start_ : static_cast<std::uint32_t>(href_.size());
  if (end == query_start_ + 1) return "";
  return std::string(span(query_start_, end));
}

std::string Url::hash() const {
  if (fragment_start_ == kNone || fragment_start_ + 1 == href_.size()) return "";
  return href_.substr(fragment_start_);
}

std::string_view Url::scheme() const { return span(0, scheme_end_); }
bool Url::is_special() const { return classify(scheme()) != Scheme::other; }
bool Url::has_host() const { return has_host_; }
std::optional<std::uint16_t> Url::port_number() const { return port_; }
std::optional<std::uint16_t> Url::port_or_default() const {
  if (port_) return port_;
  return default_port(classify(scheme()));
}
bool Url::has_opaque_path() const { return opaque_path_; }

std::vector<std::string> Url::path_segments() const {
  std::string_view path = span(path_start_, path_end());
  if (opaque_path_) return {std::string(path)};
  std::vector<std::string> out;
  if (path.empty()) return out;
  path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

std::optional<std::string> Url::query() const {
  if (query_start_ == kNone) return std::nullopt;
  std::uint32_t end = fragment_start_ != kNone ? fragment_start_ : static_cast<std::uint32_t>(href_.size());
  return std::string(span(query_start_ + 1, end));
}

std::optional<std::string> Url::fragment() const {
  if (fragment_start_ == kNone) return std::nullopt;
  return href_.substr(fragment_start_ + 1);
}

bool Url::has_credentials() const { return has_host_ && host_start_ != scheme_end_ + 3; }

std::vector<std::pair<std::string, std::string>> Url::query_pairs() const {
  auto q = query();
  if (!q) return {};
  return form_decode(*q);
}

void Url::set_pathname(std::string_view path) {
  if (opaque_path_) return;
  Parts parts(*this);
  std::string storage;
  std::string_view view = clean_input(path, storage);
  parts.path_.clear();
  Parser::run(view, nullptr, parts, State::path_start);
  parts.into(*this);
}

void Url::set_query(std::optional<std::string_view> query) {
  Parts parts(*this);
  if (!query || query->empty()) {
    parts.query_.reset();
  } else {
    std::string storage;
    std::string_view view = clean_input(*query, storage);
    parts.query_.emplace();
    Parser::run(view, nullptr, parts, State::query);
  }
  parts.into(*this);
}

void Url::set_fragment(std::optional<std::string_view> fragment) {
  Parts parts(*this);
  if (!fragment || fragment->empty()) {
    parts.fragment_.reset();
  } else {
    std::string storage;
    std::string_view view = clean_input(*fragment, storage);
    parts.fragment_.emplace();
    Parser::run(view, nullptr, parts, State::fragment);
  }
  parts.into(*this);
}

void Url::append_query_pair(std::string_view name, std::string_view value) {
  auto pairs = query_pairs();
  pairs.emplace_back(std::string(name), std::string(value));
  set_query_pairs(pairs);
}

void Url::set_query_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  Parts parts(*this);
  std::string serialized = form_encode(pairs);
  if (serialized.empty())
    parts.query_.reset();
  else
    parts.query_ = std::move(serialized);
  parts.into(*this);
}

// ---- free functions ----

std::vector<std::pair<std::string, std::string>> form_decode(std::string_view input) {
  std::vector<std::pair<std::string, std::string>> out;
  auto decode = [](std::string_view s) {
    std::string plus(s);
    for (char& c : plus)
      if (c == '+') c = ' ';
    return decode_utf8_lossy(percent_decode(plus));
  };
  std::size_t start = 0;
  while (start <= input.size()) {
    auto amp = input.find('&', start);
    std::string_view seq = input.substr(start, amp == std::string_view::npos ? input.npos : amp - start);
    if (!seq.empty()) {
      auto eq = seq.find('=');
      std::string_view name = seq.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view() : seq.substr(eq + 1);
      out.emplace_back(decode(name), decode(value));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  auto encode = [&out](std::string_view s) {
    std::string storage;
    if (!text::valid_utf8(s)) {
      storage = text::lossy_utf8(s);
      s = storage;
    }
    for (unsigned char c : s) {
      if (c == ' ')
        out += '+';
      else
        encode_byte(out, c, kFormSet);
    }
  };
  bool first = true;
  for (const auto& [name, value] : pairs) {
    if (!first) out += '&';
    first = false;
    encode(name);
    out += '=';
    encode(value);
  }
  return out;
}

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(input[i]);
    if (c == '%' && i + 2 < input.size() && is_hex(static_cast<unsigned char>(input[i + 1])) &&
        is_hex(static_cast<unsigned char>(input[i + 2]))) {
      out += static_cast<char>(hex_value(static_cast<unsigned char>(input[i + 1])) * 16 +
                               hex_value(static_cast<unsigned char>(input[i + 2])));
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::optional<std::uint32_t> parse_ipv4_text(std::string_view s) {
  std::uint32_t v = 0;
  int parts = 0;
  std::size_t i = 0;
  while (parts < 4) {
    std::size_t start = i;
    unsigned octet = 0;
    while (i < s.size() && is_digit(static_cast<unsigned char>(s[i])) && i - start < 3) {
      octet = octet * 10 + static_cast<unsigned>(s[i] - '0');
      ++i;
    }
    std::size_t len = i - start;
    if (len == 0 || octet > 255 || (len > 1 && s[start] == '0')) return std::nullopt;
    v = (v << 8) | octet;
    ++parts;
    if (parts < 4) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != s.size()) return std::nullopt;
  return v;
}

std::optional<std::array<std::uint16_t, 8>> parse_ipv6_text(std::string_view text) {
  return ipv6_parse(text);
}

}  // namespace platform::url
