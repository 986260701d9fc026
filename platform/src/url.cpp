// The WHATWG basic URL parser, host parser and serializers.
//
// The parser runs over UTF-8 bytes. Every decision of the state machine is about an ASCII code
// point, and every percent-encode set contains all code points above U+007E, so percent-encoding
// byte by byte gives the same text as encoding code point by code point. Input that is not valid
// UTF-8 is first decoded with replacement characters, as a browser would hand it over.
//
// The parser writes the serialisation as it goes, into one string reserved up front, and records
// where each component lies: no component is held apart and joined later. Dot segments are
// removed by cutting the path back where it was written.

#include "platform/url.hpp"

#include <idn2.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <unordered_map>

#include "platform/text.hpp"

namespace platform::url {

namespace {

constexpr int kEof = -1;
constexpr std::size_t kNpos = std::string_view::npos;

// Percent-encode sets and byte classes as bits per byte.
enum : std::uint16_t {
  kC0Set = 1 << 0,
  kFragmentSet = 1 << 1,
  kQuerySet = 1 << 2,
  kSpecialQuerySet = 1 << 3,
  kPathSet = 1 << 4,
  kUserinfoSet = 1 << 5,
  kComponentSet = 1 << 6,
  kFormSet = 1 << 7,
  // Encoded to three bytes in a path, query or fragment: sizes the serialisation up front.
  kGrows = 1 << 8,
  // Ends a path segment: in every URL, and in special URLs only.
  kPathStop = 1 << 9,
  kSpecialPathStop = 1 << 10,
  // Not allowed in a domain once it is ASCII.
  kForbiddenDomain = 1 << 11,
  // Takes a domain off the plain lower-casing route: percent-decoding or IDNA follows.
  kDomainHard = 1 << 12,
  kSchemeByte = 1 << 13,
};

constexpr bool forbidden_host_byte(int c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

constexpr std::array<std::uint16_t, 256> make_sets() {
  std::array<std::uint16_t, 256> t{};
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
    std::uint16_t v = 0;
    if (c0) v |= kC0Set;
    if (fragment) v |= kFragmentSet;
    if (query) v |= kQuerySet;
    if (special_query) v |= kSpecialQuerySet;
    if (path) v |= kPathSet;
    if (userinfo) v |= kUserinfoSet;
    if (component) v |= kComponentSet;
    if (form) v |= kFormSet;
    if ((fragment || special_query || path) && c != '?' && c != '#') v |= kGrows;
    if (c == '/' || c == '?' || c == '#') v |= kPathStop | kSpecialPathStop;
    if (c == '\\') v |= kSpecialPathStop;
    bool forbidden_domain = forbidden_host_byte(c) || c <= 0x1F || c == '%' || c == 0x7F;
    if (forbidden_domain) v |= kForbiddenDomain;
    if (c == '%' || c >= 0x80) v |= kDomainHard;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
        c == '.')
      v |= kSchemeByte;
    t[c] = v;
  }
  return t;
}

constexpr std::array<std::uint16_t, 256> kSets = make_sets();
constexpr char kHexUpper[] = "0123456789ABCDEF";

inline std::uint16_t byte_class(char c) { return kSets[static_cast<unsigned char>(c)]; }

inline void encode_byte(std::string& out, unsigned char c, std::uint16_t set) {
  if (kSets[c] & set) {
    char e[3] = {'%', kHexUpper[c >> 4], kHexUpper[c & 15]};
    out.append(e, 3);
  } else {
    out.push_back(static_cast<char>(c));
  }
}

// Appends runs of bytes outside the set in one piece.
inline void encode_all(std::string& out, std::string_view in, std::uint16_t set) {
  const char* run = in.data();
  const char* end = in.data() + in.size();
  for (const char* p = run; p != end; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (kSets[c] & set) {
      out.append(run, static_cast<std::size_t>(p - run));
      char e[3] = {'%', kHexUpper[c >> 4], kHexUpper[c & 15]};
      out.append(e, 3);
      run = p + 1;
    }
  }
  out.append(run, static_cast<std::size_t>(end - run));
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

bool is_forbidden_host(unsigned char c) { return forbidden_host_byte(c); }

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

void append_decimal(std::string& out, unsigned v) {
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) out += digits[--n];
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
  if (last.empty()) return false;
  // The usual last label ("com", "example", "localhost") is no number of any kind.
  unsigned char first = static_cast<unsigned char>(last[0]);
  if (!is_digit(first)) return false;
  bool digits = true;
  for (unsigned char c : last) digits = digits && is_digit(c);
  if (digits) return true;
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

void ipv4_serialize(std::string& out, std::uint32_t a) {
  for (int i = 3; i >= 0; --i) {
    append_decimal(out, (a >> (8 * i)) & 0xFF);
    if (i) out += '.';
  }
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

void ipv6_serialize(std::string& out, const std::array<std::uint16_t, 8>& a) {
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
    // Right-to-left letters start at U+0590, in UTF-8 at lead byte 0xD6.
    if (static_cast<unsigned char>(domain[i]) < 0xD6) {
      ++i;
      continue;
    }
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

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The same few hosts come back again and again (the saved server's above all), and libidn2 takes
// microseconds per label: the answers are kept, per thread, for a bounded number of labels. A hit
// is looked up by the label's text in place.
bool append_label_ascii(std::string& out, std::string_view label, bool right_to_left_domain) {
  using Known = std::unordered_map<std::string, std::optional<std::string>, TextHash, std::equal_to<>>;
  thread_local Known known[2];
  Known& map = known[right_to_left_domain ? 1 : 0];
  auto hit = map.find(label);
  if (hit == map.end()) {
    std::string key(label);
    auto ascii = label_to_ascii_uncached(key, right_to_left_domain);
    if (map.size() >= 256) map.clear();
    hit = map.emplace(std::move(key), std::move(ascii)).first;
  }
  if (!hit->second) return false;
  out += *hit->second;
  return true;
}

// The length of the full stop (any of the four that UTS 46 maps to ".") at `i`, or 0.
inline std::size_t full_stop_at(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == '.') return 1;
  if (i + 2 >= s.size() || (c != 0xE3 && c != 0xEF)) return 0;
  unsigned char b = static_cast<unsigned char>(s[i + 1]), d = static_cast<unsigned char>(s[i + 2]);
  if ((c == 0xE3 && b == 0x80 && d == 0x82) || (c == 0xEF && b == 0xBC && d == 0x8E) ||
      (c == 0xEF && b == 0xBD && d == 0xA1))
    return 3;
  return 0;
}

// UTS 46 ToASCII as the URL Standard calls it (non-transitional, with CheckHyphens, the STD3
// rules and the DNS lengths off), appended to `out`. Labels are split at the four full stops that
// the mapping turns into "."; ASCII labels other than "xn--" ones only need lower-casing, which
// also keeps libidn2's hyphen and length checks away from them.
bool append_domain_to_ascii(std::string& out, std::string_view domain) {
  if (domain.find('\0') != kNpos) return false;
  const bool right_to_left = !is_ascii(domain) && has_right_to_left(domain);
  std::size_t label = 0;
  for (std::size_t i = 0;; ++i) {
    std::size_t stop = i < domain.size() ? full_stop_at(domain, i) : 0;
    if (i < domain.size() && !stop) continue;
    std::string_view text = domain.substr(label, i - label);
    if (is_ascii(text) && !starts_with_xn(text)) {
      for (char c : text) out += lower(static_cast<unsigned char>(c));
    } else if (!append_label_ascii(out, text, right_to_left)) {
      return false;
    }
    if (i >= domain.size()) break;
    out += '.';
    i += stop - 1;
    label = i + 1;
  }
  return true;
}

void append_percent_decoded(std::string& out, std::string_view input) {
  out.reserve(out.size() + input.size());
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
}

std::string decode_utf8_lossy(std::string bytes) {
  if (text::valid_utf8(bytes)) return bytes;
  return text::lossy_utf8(bytes);
}

// The domain of a special URL, appended to `out`: to ASCII, checked, and rewritten in dotted
// decimal when it is an IPv4 address.
bool append_domain(std::string& out, std::string_view in) {
  const std::size_t start = out.size();
  // Plain ASCII without percent signs or Punycode labels, the usual host, is only lower-cased.
  bool plain = true;
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    std::uint16_t k = byte_class(c);
    if (k & kDomainHard) {
      plain = false;
      break;
    }
    // A forbidden ASCII byte stays one whatever the mapping does to its neighbours.
    if (k & kForbiddenDomain) return false;
    if ((c == 'x' || c == 'X') && (i == 0 || in[i - 1] == '.') && starts_with_xn(in.substr(i))) {
      plain = false;
      break;
    }
    out += lower(static_cast<unsigned char>(c));
  }
  if (!plain) {
    out.resize(start);
    std::string_view domain = in;
    if (in.find('%') != kNpos) {
      // Decoded into a buffer the thread keeps, so that such a host costs no allocation.
      thread_local std::string decoded;
      decoded.clear();
      append_percent_decoded(decoded, in);
      if (!text::valid_utf8(decoded)) decoded = text::lossy_utf8(decoded);
      domain = decoded;
    }
    if (!append_domain_to_ascii(out, domain)) return false;
    for (std::size_t i = start; i < out.size(); ++i)
      if (byte_class(out[i]) & kForbiddenDomain) return false;
  }
  if (out.size() == start) return false;
  std::string_view ascii(out.data() + start, out.size() - start);
  if (ends_in_number(ascii)) {
    auto v4 = ipv4_parse(ascii);
    if (!v4) return false;
    out.resize(start);
    ipv4_serialize(out, *v4);
  }
  return true;
}

// The host parser, appending the serialised host to `out`; false on failure (what was appended
// is then left for the caller to drop).
bool append_host(std::string& out, std::string_view in, bool special) {
  if (!in.empty() && in.front() == '[') {
    if (in.size() < 2 || in.back() != ']') return false;
    auto a = ipv6_parse(in.substr(1, in.size() - 2));
    if (!a) return false;
    out += '[';
    ipv6_serialize(out, *a);
    out += ']';
    return true;
  }
  if (!special) {
    for (unsigned char c : in)
      if (is_forbidden_host(c)) return false;
    encode_all(out, in, kC0Set);
    return true;
  }
  return append_domain(out, in);
}

}  // namespace

// ---- the parser ----

// The basic URL parser over input that is already trimmed, free of tabs and newlines, and valid
// UTF-8. Each state writes its component at the end of `h`, the URL's serialisation, and sets the
// offsets of the URL; the states that read further on take the input from a position.
struct Builder {
  std::string_view in;
  const Url* base;
  Url& u;
  std::string& h;
  Scheme scheme = Scheme::other;
  bool special = false;
  // The path setter's state override: "?" and "#" are then path code points.
  bool override_path = false;

  Builder(std::string_view input, const Url* b, Url& url) : in(input), base(b), u(url), h(url.href_) {}

  int at(std::size_t i) const { return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof; }
  bool is_slash(int c) const { return c == '/' || (special && c == '\\'); }
  std::string_view rest(std::size_t i) const { return i < in.size() ? in.substr(i) : std::string_view(); }
  std::size_t skip_slashes(std::size_t p) const {
    while (p < in.size() && (in[p] == '/' || in[p] == '\\')) ++p;
    return p;
  }
  void set_scheme(std::string_view s) {
    scheme = classify(s);
    special = scheme != Scheme::other;
  }
  // No host yet: every authority offset sits right after the scheme's ":".
  void no_host() {
    u.username_end_ = u.host_start_ = u.host_end_ = u.path_start_ = static_cast<std::uint32_t>(h.size());
    u.has_host_ = false;
  }
  std::uint32_t mark() const { return static_cast<std::uint32_t>(h.size()); }

  bool run(std::size_t grows);
  bool authority(std::size_t p);
  void path_start(std::size_t p);
  bool relative(std::size_t p);
  bool file(std::size_t p);
  bool file_host(std::size_t p);
  void path(std::size_t p);
  void opaque_path(std::size_t p);
  void tail(std::size_t p);
  void query(std::size_t p);
  void fragment(std::size_t p);
  void shorten();
  void copy_base_authority();
  void copy_base_path();
  void copy_base_query();
  void finish();
  static void splice(Url& u, std::uint32_t from, std::uint32_t to, std::string_view text);
};

bool Builder::run(std::size_t grows) {
  const std::size_t n = in.size();
  std::size_t colon = kNpos;
  if (n && is_alpha(static_cast<unsigned char>(in[0]))) {
    std::size_t i = 1;
    while (i < n && (byte_class(in[i]) & kSchemeByte)) ++i;
    if (i < n && in[i] == ':') colon = i;
  }
  const std::size_t reserve = n + 2 * grows + 16;
  if (colon != kNpos) {
    for (std::size_t i = 0; i < colon; ++i) h += lower(static_cast<unsigned char>(in[i]));
    set_scheme(h);
    // A base of the same scheme may lend its authority and path.
    h.reserve(reserve + (base && base->scheme() == h ? base->href_.size() : 0));
    u.scheme_end_ = mark();
    h += ':';
    no_host();
    const std::size_t p = colon + 1;
    if (scheme == Scheme::file) return file(p);
    if (special) {
      if (base && base->scheme() == std::string_view(h).substr(0, colon)) {
        if (at(p) == '/' && at(p + 1) == '/') return authority(skip_slashes(p + 2));
        return relative(p);
      }
      return authority(skip_slashes(p));
    }
    if (at(p) == '/') {
      if (at(p + 1) == '/') return authority(p + 2);
      path(p + 1);
      return true;
    }
    opaque_path(p);
    return true;
  }
  if (!base) return false;
  if (base->opaque_path_) {
    if (at(0) != '#') return false;
    const std::uint32_t keep = base->fragment_start_ != Url::kNone ? base->fragment_start_
                                                                    : static_cast<std::uint32_t>(base->href_.size());
    h.reserve(reserve + keep);
    h.assign(base->href_, 0, keep);
    u.scheme_end_ = base->scheme_end_;
    u.username_end_ = base->username_end_;
    u.host_start_ = base->host_start_;
    u.host_end_ = base->host_end_;
    u.path_start_ = base->path_start_;
    u.query_start_ = base->query_start_;
    u.port_ = base->port_;
    u.has_host_ = base->has_host_;
    u.opaque_path_ = true;
    fragment(1);
    return true;
  }
  h.reserve(reserve + base->href_.size());
  h.assign(base->href_, 0, base->scheme_end_ + 1);
  set_scheme(base->scheme());
  u.scheme_end_ = base->scheme_end_;
  no_host();
  if (scheme == Scheme::file) return file(0);
  return relative(0);
}

// From the first code point after the slashes: credentials, host and port, then the path.
bool Builder::authority(std::size_t p) {
  const std::size_t n = in.size();
  std::size_t end = p, last_at = kNpos;
  for (; end < n; ++end) {
    char d = in[end];
    if (d == '/' || d == '?' || d == '#' || (special && d == '\\')) break;
    if (d == '@') last_at = end;
  }
  h += "//";
  u.username_end_ = u.host_start_ = mark();
  std::size_t host_from = p;
  if (last_at != kNpos) {
    // Everything before the last "@" is credentials; the first ":" in them starts the password.
    // Earlier "@" signs are encoded, as the userinfo set has it.
    if (last_at + 1 == end) return false;
    std::string_view info = in.substr(p, last_at - p);
    std::size_t colon = info.find(':');
    encode_all(h, info.substr(0, colon), kUserinfoSet);
    u.username_end_ = mark();
    if (colon != kNpos && colon + 1 < info.size()) {
      h += ':';
      encode_all(h, info.substr(colon + 1), kUserinfoSet);
    }
    if (h.size() != u.host_start_) h += '@';
    u.host_start_ = mark();
    host_from = last_at + 1;
  }
  std::size_t host_end = host_from;
  for (bool brackets = false; host_end < end; ++host_end) {
    char d = in[host_end];
    if (d == ':' && !brackets) break;
    if (d == '[') brackets = true;
    if (d == ']') brackets = false;
  }
  std::string_view host = in.substr(host_from, host_end - host_from);
  const bool has_port = host_end < end;
  if (host.empty() && (special || has_port)) return false;
  if (!append_host(h, host, special)) return false;
  u.host_end_ = mark();
  u.has_host_ = true;
  if (has_port && host_end + 1 < end) {
    std::uint32_t port = 0;
    for (std::size_t i = host_end + 1; i < end; ++i) {
      char d = in[i];
      if (!is_digit(d)) return false;
      port = port * 10 + static_cast<std::uint32_t>(d - '0');
      if (port > 65535) return false;
    }
    if (default_port(scheme) != port) {
      u.port_ = static_cast<std::uint16_t>(port);
      h += ':';
      append_decimal(h, port);
    }
  }
  path_start(end);
  return true;
}

// After a host: `p` is at the path's first code point, "?", "#" or the end.
void Builder::path_start(std::size_t p) {
  u.path_start_ = mark();
  int c = at(p);
  if (special) {
    path(is_slash(c) ? p + 1 : p);
  } else if (c == '/') {
    path(p + 1);
  } else {
    tail(p);
  }
}

// A reference without a scheme of its own (or with the base's special scheme) against the base.
bool Builder::relative(std::size_t p) {
  int c = at(p);
  if (is_slash(c)) {
    int c2 = at(p + 1);
    if (special && (c2 == '/' || c2 == '\\')) return authority(skip_slashes(p + 2));
    if (c2 == '/') return authority(p + 2);
    copy_base_authority();
    path(p + 1);
    return true;
  }
  copy_base_authority();
  copy_base_path();
  if (c == '?') {
    query(p + 1);
  } else if (c == '#' || c == kEof) {
    copy_base_query();
    if (c == '#') fragment(p + 1);
  } else {
    shorten();
    path(p);
  }
  return true;
}

void Builder::copy_base_authority() {
  const Url& b = *base;
  if (b.has_host_) {
    // The base has the same scheme, so its offsets hold for this serialisation too.
    h.append(b.href_, b.scheme_end_ + 1, b.path_start_ - (b.scheme_end_ + 1));
    u.username_end_ = b.username_end_;
    u.host_start_ = b.host_start_;
    u.host_end_ = b.host_end_;
    u.port_ = b.port_;
    u.has_host_ = true;
  }
  u.path_start_ = mark();
}

void Builder::copy_base_path() {
  const Url& b = *base;
  h.append(b.href_, b.path_start_, b.path_end() - b.path_start_);
}

void Builder::copy_base_query() {
  const Url& b = *base;
  if (b.query_start_ == Url::kNone) return;
  std::uint32_t end = b.fragment_start_ != Url::kNone ? b.fragment_start_ : static_cast<std::uint32_t>(b.href_.size());
  u.query_start_ = mark();
  h.append(b.href_, b.query_start_, end - b.query_start_);
}

// File URLs always have a host, the empty one when none is named.
bool Builder::file(std::size_t p) {
  set_scheme("file");
  const Url* file_base = base && base->scheme() == "file" ? base : nullptr;
  h += "//";
  u.username_end_ = u.host_start_ = u.host_end_ = u.path_start_ = mark();
  u.has_host_ = true;
  auto base_host = [&] {
    h.append(file_base->href_, file_base->host_start_, file_base->host_end_ - file_base->host_start_);
    u.host_end_ = u.path_start_ = mark();
  };
  int c = at(p);
  if (c == '/' || c == '\\') {
    int c2 = at(p + 1);
    if (c2 == '/' || c2 == '\\') return file_host(p + 2);
    if (file_base) {
      base_host();
      std::string_view base_path = file_base->span(file_base->path_start_, file_base->path_end());
      if (!starts_with_drive_letter(rest(p + 1)) && base_path.size() >= 3 &&
          is_normalized_drive_letter(base_path.substr(1, 2)) && (base_path.size() == 3 || base_path[3] == '/'))
        h.append(base_path.substr(0, 3));
    }
    path(p + 1);
    return true;
  }
  if (file_base) {
    base_host();
    copy_base_path();
    if (c == '?') {
      query(p + 1);
    } else if (c == '#' || c == kEof) {
      copy_base_query();
      if (c == '#') fragment(p + 1);
    } else {
      if (!starts_with_drive_letter(rest(p)))
        shorten();
      else
        h.resize(u.path_start_);
      path(p);
    }
    return true;
  }
  path(p);
  return true;
}

bool Builder::file_host(std::size_t p) {
  std::size_t e = p;
  while (e < in.size() && in[e] != '/' && in[e] != '\\' && in[e] != '?' && in[e] != '#') ++e;
  std::string_view host = in.substr(p, e - p);
  if (is_drive_letter(host)) {
    // No host after all: the drive letter is the path's first segment.
    path(p);
    return true;
  }
  if (!host.empty()) {
    const std::size_t start = h.size();
    if (!append_host(h, host, true)) return false;
    if (std::string_view(h).substr(start) == "localhost") h.resize(start);
    u.host_end_ = mark();
  }
  u.path_start_ = mark();
  path(is_slash(at(e)) ? e + 1 : e);
  return true;
}

// Removes the path's last segment, but not a file URL's lone drive letter.
void Builder::shorten() {
  std::string_view path(h.data() + u.path_start_, h.size() - u.path_start_);
  if (path.empty()) return;
  if (scheme == Scheme::file && path.size() == 3 && is_normalized_drive_letter(path.substr(1))) return;
  h.resize(u.path_start_ + path.rfind('/'));
}

// Path segments from `p`, the first code point after a "/", to the query, fragment or end. Each
// segment is written encoded after its "/" and taken back when it turns out to be a dot segment.
void Builder::path(std::size_t p) {
  const std::size_t n = in.size();
  const std::uint16_t stops = special ? kSpecialPathStop : kPathStop;
  for (;;) {
    h += '/';
    const std::size_t segment = h.size();
    const char* run = in.data() + p;
    const char* end = in.data() + n;
    const char* q = run;
    for (; q != end; ++q) {
      unsigned char c = static_cast<unsigned char>(*q);
      std::uint16_t k = kSets[c];
      if (k & stops) {
        if (!override_path || c == '/' || c == '\\') break;
      }
      if (k & kPathSet) {
        h.append(run, static_cast<std::size_t>(q - run));
        char e[3] = {'%', kHexUpper[c >> 4], kHexUpper[c & 15]};
        h.append(e, 3);
        run = q + 1;
      }
    }
    h.append(run, static_cast<std::size_t>(q - run));
    p = static_cast<std::size_t>(q - in.data());
    const bool more = p < n && (in[p] == '/' || (special && in[p] == '\\'));
    const std::size_t written = h.size() - segment;
    if (written && written <= 6 && (h[segment] == '.' || h[segment] == '%')) {
      std::string_view text(h.data() + segment, written);
      if (is_double_dot(text)) {
        h.resize(segment - 1);
        shorten();
        if (!more) h += '/';
      } else if (is_single_dot(text)) {
        h.resize(more ? segment - 1 : segment);
      }
    } else if (written == 2 && scheme == Scheme::file && segment - 1 == u.path_start_ &&
               is_drive_letter(std::string_view(h.data() + segment, 2))) {
      h[segment + 1] = ':';
    }
    if (!more) break;
    ++p;
  }
  tail(p);
}

// A path that is one opaque string ("mailto:…", "data:…"); a space right before the query or
// fragment is encoded, so that removing them later never leaves a path that ends in a space.
void Builder::opaque_path(std::size_t p) {
  u.opaque_path_ = true;
  u.path_start_ = mark();
  std::size_t e = in.find_first_of("?#", p);
  if (e == kNpos) e = in.size();
  std::string_view body = in.substr(p, e - p);
  if (e < in.size() && !body.empty() && body.back() == ' ') {
    encode_all(h, body.substr(0, body.size() - 1), kC0Set);
    h += "%20";
  } else {
    encode_all(h, body, kC0Set);
  }
  tail(e);
}

// `p` is at "?", "#" or the end.
void Builder::tail(std::size_t p) {
  int c = at(p);
  if (c == '?')
    query(p + 1);
  else if (c == '#')
    fragment(p + 1);
}

void Builder::query(std::size_t p) {
  u.query_start_ = mark();
  h += '?';
  std::size_t e = p < in.size() ? in.find('#', p) : kNpos;
  if (e == kNpos) e = in.size();
  if (p < e) encode_all(h, in.substr(p, e - p), special ? kSpecialQuerySet : kQuerySet);
  if (e < in.size()) fragment(e + 1);
}

void Builder::fragment(std::size_t p) {
  u.fragment_start_ = mark();
  h += '#';
  if (p < in.size()) encode_all(h, in.substr(p), kFragmentSet);
}

// A path of a URL without a host that starts with an empty segment gets "/." before it, so that
// the serialisation does not read as an authority.
void Builder::finish() {
  if (u.has_host_ || u.opaque_path_) return;
  std::size_t at = u.path_start_;
  if (h.size() < at + 2 || h[at] != '/' || h[at + 1] != '/') return;
  h.insert(at, "/.");
  u.path_start_ += 2;
  if (u.query_start_ != Url::kNone) u.query_start_ += 2;
  if (u.fragment_start_ != Url::kNone) u.fragment_start_ += 2;
}

namespace {

// Tab and newline removal, and replacement of invalid UTF-8; `storage` holds the text when it
// had to change. `grows` counts the bytes that percent-encoding may turn into three.
std::string_view clean_input(std::string_view in, std::string& storage, std::size_t& grows) {
  // One pass finds whether control or non-ASCII bytes occur (both are rare) and counts the bytes
  // that may be encoded.
  unsigned char high = 0;
  bool has_control = false;
  std::size_t count = 0;
  for (char ch : in) {
    unsigned char c = static_cast<unsigned char>(ch);
    high |= c;
    has_control |= c < 0x20;
    count += (kSets[c] & kGrows) != 0;
  }
  grows = count;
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
    // Each replacement character is three bytes, all of them encoded.
    storage = text::lossy_utf8(in);
    in = storage;
    grows = in.size();
  }
  return in;
}

std::string_view trim(std::string_view input) {
  auto c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!input.empty() && c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && c0_or_space(input.back())) input.remove_suffix(1);
  return input;
}

}  // namespace

std::optional<Url> parse(std::string_view input, const Url* base) {
  input = trim(input);
  std::optional<Url> out(std::in_place);
  std::string storage;
  std::size_t grows = 0;
  std::string_view view = clean_input(input, storage, grows);
  Builder builder(view, base, *out);
  if (!builder.run(grows)) return std::nullopt;
  builder.finish();
  return out;
}

// ---- Url ----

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

// Replaces href_[from, to) with `text`; the fragment after it moves along.
void Builder::splice(Url& u, std::uint32_t from, std::uint32_t to, std::string_view text) {
  u.href_.replace(from, to - from, text);
  if (u.fragment_start_ != Url::kNone && u.fragment_start_ >= to)
    u.fragment_start_ = static_cast<std::uint32_t>(u.fragment_start_ - (to - from) + text.size());
}

void Url::set_pathname(std::string_view path) {
  if (opaque_path_) return;
  std::string storage;
  std::size_t grows = 0;
  std::string_view view = clean_input(path, storage, grows);
  // The URL up to its path (without a "/." the old path put before itself), the new path, and
  // the old query and fragment.
  const std::uint32_t keep = has_host_ ? path_start_ : scheme_end_ + 1;
  const std::uint32_t tail = path_end();
  Url next;
  next.href_.reserve(keep + view.size() + 2 * grows + (href_.size() - tail) + 4);
  next.href_.assign(href_, 0, keep);
  next.scheme_end_ = scheme_end_;
  next.username_end_ = username_end_;
  next.host_start_ = host_start_;
  next.host_end_ = host_end_;
  next.path_start_ = keep;
  next.port_ = port_;
  next.has_host_ = has_host_;
  Builder builder(view, nullptr, next);
  builder.set_scheme(scheme());
  builder.override_path = true;
  if (builder.special)
    builder.path(builder.is_slash(builder.at(0)) ? 1 : 0);
  else if (!view.empty())
    builder.path(view[0] == '/' ? 1 : 0);
  else if (!has_host_)
    next.href_ += '/';
  builder.finish();
  const auto moved = [&](std::uint32_t offset) {
    return offset == kNone ? kNone : static_cast<std::uint32_t>(offset - tail + next.href_.size());
  };
  next.query_start_ = moved(query_start_);
  next.fragment_start_ = moved(fragment_start_);
  next.href_.append(href_, tail);
  *this = std::move(next);
}

void Url::set_query(std::optional<std::string_view> query) {
  std::string text;
  if (query && !query->empty()) {
    std::string storage;
    std::size_t grows = 0;
    std::string_view view = clean_input(*query, storage, grows);
    text.reserve(1 + view.size() + 2 * grows);
    text += '?';
    encode_all(text, view, is_special() ? kSpecialQuerySet : kQuerySet);
  }
  const std::uint32_t from = path_end();
  const std::uint32_t to = fragment_start_ != kNone ? fragment_start_ : static_cast<std::uint32_t>(href_.size());
  Builder::splice(*this, from, to, text);
  query_start_ = text.empty() ? kNone : from;
}

void Url::set_fragment(std::optional<std::string_view> fragment) {
  std::string text;
  if (fragment && !fragment->empty()) {
    std::string storage;
    std::size_t grows = 0;
    std::string_view view = clean_input(*fragment, storage, grows);
    text.reserve(1 + view.size() + 2 * grows);
    text += '#';
    encode_all(text, view, kFragmentSet);
  }
  const std::uint32_t from = fragment_start_ != kNone ? fragment_start_ : static_cast<std::uint32_t>(href_.size());
  Builder::splice(*this, from, static_cast<std::uint32_t>(href_.size()), text);
  fragment_start_ = text.empty() ? kNone : from;
}

void Url::append_query_pair(std::string_view name, std::string_view value) {
  auto pairs = query_pairs();
  pairs.emplace_back(std::string(name), std::string(value));
  set_query_pairs(pairs);
}

void Url::set_query_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string serialized = form_encode(pairs);
  if (!serialized.empty()) serialized.insert(0, 1, '?');
  const std::uint32_t from = path_end();
  const std::uint32_t to = fragment_start_ != kNone ? fragment_start_ : static_cast<std::uint32_t>(href_.size());
  Builder::splice(*this, from, to, serialized);
  query_start_ = serialized.empty() ? kNone : from;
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
  append_percent_decoded(out, input);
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

std::string without_user_info(std::string_view address) {
  auto url = parse(address);
  if (url && url->has_credentials()) {
    return url->protocol() + "//" + url->host() + url->pathname() + url->search() + url->hash();
  }
  // Otherwise by the text: the authority begins after the first ":" followed by a run of slashes
  // and backslashes (the whole text when there is none) and ends where the path, query or
  // fragment begins; its user info runs to its last "@". An authority with no "@" may have been
  // ended early by a password's unencoded "/", "?", "#" or "\\": the user info then runs to the
  // text's last "@".
  std::size_t start = 0;
  for (std::size_t colon = address.find(':'); colon != std::string_view::npos; colon = address.find(':', colon + 1)) {
    const std::size_t after = std::min(address.find_first_not_of("/\\", colon + 1), address.size());
    if (after > colon + 1) {
      start = after;
      break;
    }
  }
  const std::size_t end = std::min(address.find_first_of("/?#\\", start), address.size());
  // An address the parser reads without user info is quoted whole ("https://srv/@team"), unless
  // its authority has a port: "https://u:12/34@host" reads as host "u", port 12, and may be a
  // password cut short, so the text rule below holds for it.
  if (url) {
    const std::string_view authority = address.substr(start, end - start);
    const std::size_t bracket = authority.rfind(']');
    if (authority.find(':', bracket == std::string_view::npos ? 0 : bracket) == std::string_view::npos)
      return std::string(address);
  }
  std::size_t at = address.substr(start, end - start).rfind('@');
  if (at != std::string_view::npos) {
    at += start;
  } else {
    at = address.rfind('@');
    if (at == std::string_view::npos || at < start) return std::string(address);
  }
  return std::string(address.substr(0, start)) + std::string(address.substr(at + 1));
}

}  // namespace platform::url
