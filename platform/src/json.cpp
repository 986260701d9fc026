#include "platform/json.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>

namespace platform::json {

struct Document::Side {
  // object pointer -> its repeated keys, in the order they were met
  std::map<std::string, std::vector<std::string>, std::less<>> repeated;
  std::map<std::string, std::size_t, std::less<>> ends;      // value pointer -> end offset
  std::string text;                                          // kept only for positions
};

Document::Document() = default;
Document::~Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;

namespace {

Position position_at(std::string_view text, std::size_t offset) {
  Position p;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++p.line;
      line_start = i + 1;
    }
  }
  p.column = offset - line_start + 1;
  return p;
}

std::string at(std::string_view text, std::size_t offset) {
  Position p = position_at(text, offset);
  return " at line " + std::to_string(p.line) + " column " + std::to_string(p.column);
}

class Parser {
 public:
  Parser(std::string_view text, const Options& options, Document::Side* side)
      : s_(text), options_(options), side_(side) {}

  Status run(Value& out) {
    skip_ws();
    ORVANE_CHECK(value(out, 1));
    skip_ws();
    if (i_ != s_.size()) return error("trailing characters");
    return ok();
  }

  bool saw_repeat() const { return repeated_; }

 private:
  std::unexpected<std::string> error(std::string_view what) {
    return fail(std::string(what) + at(s_, i_));
  }

  void skip_ws() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++i_;
      } else {
        break;
      }
    }
  }

  bool track() const { return side_ != nullptr; }

  void mark_end() {
    if (track() && options_.positions) side_->ends.emplace(path_, i_);
  }

  Status value(Value& out, std::size_t depth) {
    if (i_ >= s_.size()) return error("EOF while parsing a value");
    char c = s_[i_];
    Status st;
    switch (c) {
      case '{':
        st = object(out, depth);
        break;
      case '[':
        st = array(out, depth);
        break;
      case '"': {
        std::string text;
        st = string(text);
        if (st) out = std::move(text);
        break;
      }
      case 't':
        st = literal("true");
        if (st) out = true;
        break;
      case 'f':
        st = literal("false");
        if (st) out = false;
        break;
      case 'n':
        st = literal("null");
        if (st) out = nullptr;
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          st = number(out);
        } else {
          return error("expected value");
        }
    }
    if (!st) return st;
    mark_end();
    return ok();
  }

  Status literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) {
      // Point at the first character that differs.
      std::size_t k = 0;
      while (i_ + k < s_.size() && k < word.size() && s_[i_ + k] == word[k]) ++k;
      i_ += k;
      if (i_ >= s_.size()) return error("EOF while parsing a value");
      return error("expected value");
    }
    i_ += word.size();
    return ok();
  }

  // Whether a well-formed JSON number that does not fit a double lies below its range rather than
  // above it: its first significant digit, shifted by the exponent, stands below the units place.
  static bool underflows(std::string_view text) {
    if (text.starts_with('-')) text.remove_prefix(1);
    const std::size_t mantissa_end = std::min(text.find_first_of("eE"), text.size());
    const std::string_view mantissa = text.substr(0, mantissa_end);
    const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    long long zeros = 0;  // digits before the first significant one
    for (char c : mantissa) {
      if (c == '.') continue;
      if (c != '0') break;
      ++zeros;
    }
    long long exponent = 0;
    if (mantissa_end < text.size()) {
      std::string_view digits = text.substr(mantissa_end + 1);
      const bool minus = digits.starts_with('-');
      if (digits.starts_with('-') || digits.starts_with('+')) digits.remove_prefix(1);
      for (char c : digits) exponent = std::min<long long>(exponent * 10 + (c - '0'), 1'000'000'000);
      if (minus) exponent = -exponent;
    }
    return static_cast<long long>(point) - zeros - 1 + exponent < 0;
  }

  Status number(Value& out) {
    std::size_t start = i_;
    bool negative = false;
    if (s_[i_] == '-') {
      negative = true;
      ++i_;
    }
    if (i_ >= s_.size()) return error("EOF while parsing a value");
    if (s_[i_] == '0') {
      ++i_;
      if (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') return error("invalid number");
    } else if (s_[i_] >= '1' && s_[i_] <= '9') {
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    } else {
      return error("invalid number");
    }
    bool is_float = false;
    if (i_ < s_.size() && s_[i_] == '.') {
      is_float = true;
      ++i_;
      if (i_ >= s_.size() || s_[i_] < '0' || s_[i_] > '9') return error("invalid number");
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= s_.size() || s_[i_] < '0' || s_[i_] > '9') return error("invalid number");
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + i_;
    if (!is_float) {
      if (negative) {
        std::int64_t v = 0;
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) {
          out = v;
          return ok();
        }
      } else {
        std::uint64_t v = 0;
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) {
          out = v;
          return ok();
        }
      }
      // Too large for 64 bits: read it as a floating-point number.
    }
    double d = 0;
    auto r = std::from_chars(first, last, d);
    // A number too small for a double is read as the nearest one, zero with its sign, as JSON
    // allows; one too large stays refused.
    if (r.ec == std::errc::result_out_of_range && r.ptr == last && underflows(std::string_view(first, last - first))) {
      out = negative ? -0.0 : 0.0;
      return ok();
    }
    if (r.ec == std::errc::result_out_of_range || !std::isfinite(d)) {
      i_ = start;
      return error("number out of range");
    }
    if (r.ec != std::errc() || r.ptr != last) {
      i_ = start;
      return error("invalid number");
    }
    out = d;
    return ok();
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  Result<std::uint32_t> hex4() {
    if (i_ + 4 > s_.size()) {
      i_ = s_.size();
      return error("EOF while parsing a string");
    }
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      int h = hex(s_[i_]);
      if (h < 0) return error("invalid escape");
      v = v * 16 + static_cast<std::uint32_t>(h);
      ++i_;
    }
    return v;
  }

  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Length of the valid UTF-8 sequence at i_, or 0.
  std::size_t utf8_length() const {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s_[i_ + k]); };
    unsigned char c = b(0);
    std::size_t left = s_.size() - i_;
    if (c >= 0xC2 && c <= 0xDF) {
      return (left >= 2 && (b(1) & 0xC0) == 0x80) ? 2 : 0;
    }
    if (c >= 0xE0 && c <= 0xEF) {
      if (left < 3 || (b(2) & 0xC0) != 0x80) return 0;
      unsigned char c1 = b(1);
      if (c == 0xE0 && (c1 < 0xA0 || c1 > 0xBF)) return 0;
      if (c == 0xED && (c1 < 0x80 || c1 > 0x9F)) return 0;
      if ((c1 & 0xC0) != 0x80) return 0;
      return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
      if (left < 4 || (b(2) & 0xC0) != 0x80 || (b(3) & 0xC0) != 0x80) return 0;
      unsigned char c1 = b(1);
      if (c == 0xF0 && (c1 < 0x90 || c1 > 0xBF)) return 0;
      if (c == 0xF4 && (c1 < 0x80 || c1 > 0x8F)) return 0;
      if ((c1 & 0xC0) != 0x80) return 0;
      return 4;
    }
    return 0;
  }

  // The bytes of `w` (little-endian) that end a plain run get their high bit set: '"', '\\', a
  // control character, or part of a multi-byte sequence. Above the first flagged byte there
  // may be false flags, so only the lowest one is trusted.
  static std::uint64_t look_mask(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL, high = 0x8080808080808080ULL;
    auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & high; };
    return (w & high) | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\')) |
           ((w - ones * 0x20) & ~w & high);
  }

  // The index of the lowest flagged byte of a non-zero look_mask in memory order.
  static std::size_t first_flagged(std::uint64_t m) {
    if constexpr (std::endian::native == std::endian::little) {
      return static_cast<std::size_t>(__builtin_ctzll(m)) >> 3;
    } else {
      return static_cast<std::size_t>(__builtin_clzll(m)) >> 3;
    }
  }

  Status string(std::string& out) {
    ++i_;  // opening quote
    const char* base = s_.data();
    const std::size_t n = s_.size();
    for (;;) {
      // One run of bytes copied as they are: ASCII without escapes and valid UTF-8 sequences,
      // scanned 8 bytes at a time where they are plain.
      std::size_t run = i_;
      for (;;) {
        while (i_ + 8 <= n) {
          std::uint64_t w;
          std::memcpy(&w, base + i_, 8);
          if (std::uint64_t m = look_mask(w)) {
            i_ += first_flagged(m);
            break;
          }
          i_ += 8;
        }
        if (i_ >= n) break;
        unsigned char c = static_cast<unsigned char>(base[i_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        if (c >= 0x80) {
          std::size_t len = utf8_length();
          if (len == 0) break;
          i_ += len;
        } else {
          ++i_;
        }
      }
      out.append(base + run, i_ - run);
      if (i_ >= n) return error("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return ok();
      }
      if (c < 0x20) return error("control character (\\u0000-\\u001F) found while parsing a string");
      if (c >= 0x80) return error("invalid UTF-8 in string");
      // Escape.
      ++i_;
      if (i_ >= s_.size()) return error("EOF while parsing a string");
      char e = s_[i_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          ORVANE_TRY(std::uint32_t cp, hex4());
          if (cp >= 0xDC00 && cp <= 0xDFFF) return error("lone trailing surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
              return error("lone leading surrogate in hex escape");
            }
            i_ += 2;
            ORVANE_TRY(std::uint32_t low, hex4());
            if (low < 0xDC00 || low > 0xDFFF) return error("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          --i_;
          return error("invalid escape");
      }
    }
  }

  void push_path(std::string_view key) {
    path_.push_back('/');
    path_ += pointer_key(key);
  }

  Status object(Value& out, std::size_t depth) {
    if (depth > options_.max_depth) return error("recursion limit exceeded");
    ++i_;
    out = Value::object();
    auto& members = out.get_ref<Value::object_t&>();
    skip_ws();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return ok();
    }
    for (;;) {
      skip_ws();
      if (i_ >= s_.size()) return error("EOF while parsing an object");
      if (s_[i_] != '"') return error("key must be a string");
      std::string key;
      ORVANE_CHECK(string(key));
      skip_ws();
      if (i_ >= s_.size()) return error("EOF while parsing an object");
      if (s_[i_] != ':') return error("expected `:`");
      ++i_;
      skip_ws();
      std::size_t mark = path_.size();
      if (track()) push_path(key);
      auto [it, inserted] = members.try_emplace(std::move(key));
      if (!inserted) {
        repeated_ = true;
        if (track()) {
          std::string object_path = path_.substr(0, mark);
          auto& keys = side_->repeated[std::move(object_path)];
          bool known = false;
          for (const auto& k : keys) known = known || k == it->first;
          if (!known) keys.push_back(it->first);
        }
        it->second = Value();
      }
      ORVANE_CHECK(value(it->second, depth + 1));
      if (track()) path_.resize(mark);
      skip_ws();
      if (i_ >= s_.size()) return error("EOF while parsing an object");
      if (s_[i_] == ',') {
        ++i_;
        skip_ws();
        if (i_ < s_.size() && s_[i_] == '}') return error("trailing comma");
        continue;
      }
      if (s_[i_] == '}') {
        ++i_;
        return ok();
      }
      return error("expected `,` or `}`");
    }
  }

  Status array(Value& out, std::size_t depth) {
    if (depth > options_.max_depth) return error("recursion limit exceeded");
    ++i_;
    out = Value::array();
    auto& elements = out.get_ref<Value::array_t&>();
    skip_ws();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return ok();
    }
    for (;;) {
      skip_ws();
      std::size_t mark = path_.size();
      if (track()) {
        path_.push_back('/');
        path_ += std::to_string(elements.size());
      }
      elements.emplace_back();
      ORVANE_CHECK(value(elements.back(), depth + 1));
      if (track()) path_.resize(mark);
      skip_ws();
      if (i_ >= s_.size()) return error("EOF while parsing a list");
      if (s_[i_] == ',') {
        ++i_;
        skip_ws();
        if (i_ < s_.size() && s_[i_] == ']') return error("trailing comma");
        continue;
      }
      if (s_[i_] == ']') {
        ++i_;
        return ok();
      }
      return error("expected `,` or `]`");
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
  const Options& options_;
  Document::Side* side_;
  std::string path_;
  bool repeated_ = false;
};

}  // namespace

std::optional<std::string> Document::repeated_key(const std::string& pointer) const {
  if (!side_) return std::nullopt;
  auto it = side_->repeated.find(pointer);
  if (it == side_->repeated.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

std::vector<std::string> Document::repeated_keys(const std::string& pointer) const {
  if (!side_) return {};
  auto it = side_->repeated.find(pointer);
  if (it == side_->repeated.end()) return {};
  return it->second;
}

std::optional<Position> Document::position(const std::string& pointer) const {
  if (!side_) return std::nullopt;
  auto it = side_->ends.find(pointer);
  if (it == side_->ends.end()) return std::nullopt;
  return position_at(side_->text, it->second);
}

bool Document::has_side_info() const { return side_ != nullptr; }

Result<Document> parse(std::string_view text, Options options) {
  Document doc;
  // Repeated keys are rare: parse without bookkeeping first and redo it only when one is seen
  // or when positions are wanted, so the common path builds no pointer strings.
  if (!options.positions) {
    Parser fast(text, options, nullptr);
    ORVANE_CHECK(fast.run(doc.root_));
    if (!fast.saw_repeat()) return doc;
  }
  auto side = std::make_unique<Document::Side>();
  if (options.positions) side->text.assign(text);
  Parser full(text, options, side.get());
  Value root;
  ORVANE_CHECK(full.run(root));
  doc.root_ = std::move(root);
  doc.side_ = std::move(side);
  return doc;
}

Result<Value> parse_value(std::string_view text, Options options) {
  Value out;
  Parser p(text, options, nullptr);
  ORVANE_CHECK(p.run(out));
  return out;
}

std::string dump(const Value& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump(const Ordered& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_pretty(const Ordered& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string pointer_key(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string describe(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Value::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Value::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Value::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case Value::value_t::string: {
      return "string " + dump(value);
    }
    case Value::value_t::array:
      return "sequence";
    case Value::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// ---- Node ----

Node::Node(const Document& document) : Node(&document, &document.root(), std::string()) {}
Node::Node(const Value& value) : Node(nullptr, &value, std::string()) {}
Node::Node(const Document* document, const Value* value, std::string pointer)
    : document_(document), value_(value), pointer_(std::move(pointer)) {}

Node Node::child(const std::string& key, const Value& value) const {
  std::string p;
  if (document_ && document_->has_side_info()) p = pointer_ + "/" + pointer_key(key);
  return Node(document_, &value, std::move(p));
}

Node Node::element(std::size_t index) const {
  std::string p;
  if (document_ && document_->has_side_info()) p = pointer_ + "/" + std::to_string(index);
  return Node(document_, &(*value_)[index], std::move(p));
}

std::string Node::fault(std::string_view what) const {
  std::string out(what);
  if (document_) {
    if (auto pos = document_->position(pointer_)) {
      out += " at line " + std::to_string(pos->line) + " column " + std::to_string(pos->column);
    }
  }
  return out;
}

std::string Node::type_fault(std::string_view expected) const {
  return fault("invalid type: " + describe(*value_) + ", expected " + std::string(expected));
}

Result<std::string> Node::string() const {
  if (!value_->is_string()) return fail(type_fault("a string"));
  return value_->get<std::string>();
}

Result<bool> Node::boolean() const {
  if (!value_->is_boolean()) return fail(type_fault("a boolean"));
  return value_->get<bool>();
}

Result<double> Node::number() const {
  if (!value_->is_number()) return fail(type_fault("a number"));
  return value_->get<double>();
}

Result<std::uint64_t> Node::unsigned_integer(std::uint64_t max) const {
  if (value_->is_number_unsigned()) {
    auto v = value_->get<std::uint64_t>();
    if (v > max) return fail(fault("invalid value: " + describe(*value_) + ", expected a smaller integer"));
    return v;
  }
  if (value_->is_number_integer()) {
    return fail(fault("invalid value: " + describe(*value_) + ", expected an unsigned integer"));
  }
  return fail(type_fault("an unsigned integer"));
}

Result<std::int64_t> Node::integer() const {
  if (value_->is_number_unsigned()) {
    auto v = value_->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(INT64_MAX)) {
      return fail(fault("invalid value: " + describe(*value_) + ", expected a smaller integer"));
    }
    return static_cast<std::int64_t>(v);
  }
  if (value_->is_number_integer()) return value_->get<std::int64_t>();
  return fail(type_fault("an integer"));
}

Result<std::optional<std::string>> Node::optional_string() const {
  if (value_->is_null()) return std::optional<std::string>();
  if (!value_->is_string()) return fail(type_fault("a string or null"));
  return std::optional<std::string>(value_->get<std::string>());
}

Result<std::vector<Node>> Node::array() const {
  if (!value_->is_array()) return fail(type_fault("a sequence"));
  std::vector<Node> out;
  out.reserve(value_->size());
  for (std::size_t i = 0; i < value_->size(); ++i) out.push_back(element(i));
  return out;
}

Result<Value> Node::object() const {
  if (!value_->is_object()) return fail(type_fault("a map"));
  return *value_;
}

Result<Record> Node::record(std::initializer_list<std::string_view> fields, Unknown unknown,
                            Positional positional) const {
  return record(std::span<const std::string_view>(fields.begin(), fields.size()), unknown,
                positional);
}

Result<Record> Node::record(std::span<const std::string_view> fields, Unknown unknown,
                            Positional positional) const {
  std::vector<std::string_view> names(fields.begin(), fields.end());
  std::vector<std::optional<Node>> values(names.size());
  if (value_->is_array() && positional == Positional::yes) {
    if (value_->size() > names.size()) {
      return fail(fault("invalid length " + std::to_string(value_->size()) + ", expected at most " +
                        std::to_string(names.size()) + " elements"));
    }
    for (std::size_t i = 0; i < value_->size(); ++i) values[i] = element(i);
    return Record(*this, std::move(values), std::move(names), true);
  }
  if (!value_->is_object()) {
    return fail(type_fault(positional == Positional::yes ? "a map or a sequence" : "a map"));
  }
  if (document_) {
    // A repeated key the record does not name is skipped with the other unknown keys.
    for (const auto& repeated : document_->repeated_keys(pointer_)) {
      bool named = false;
      for (auto n : names) named = named || n == repeated;
      if (named || unknown == Unknown::refuse) {
        return fail(fault("duplicate field `" + repeated + "`"));
      }
    }
  }
  for (auto it = value_->begin(); it != value_->end(); ++it) {
    bool found = false;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == it.key()) {
        values[i] = child(it.key(), it.value());
        found = true;
        break;
      }
    }
    if (!found && unknown == Unknown::refuse) {
      std::string expected;
      for (std::size_t i = 0; i < names.size(); ++i) {
        expected += (i ? ", `" : "`") + std::string(names[i]) + "`";
      }
      std::string choices = names.empty()       ? std::string("no fields")
                            : names.size() == 1 ? expected
                                                : "one of " + expected;
      return fail(fault("unknown field `" + it.key() + "`, expected " + choices));
    }
  }
  return Record(*this, std::move(values), std::move(names), false);
}

Result<std::size_t> Node::unit_enum(std::initializer_list<std::string_view> names) const {
  return unit_enum(std::span<const std::string_view>(names.begin(), names.size()));
}

Result<std::size_t> Node::unit_enum(std::span<const std::string_view> names) const {
  std::string name;
  if (value_->is_string()) {
    name = value_->get<std::string>();
  } else if (value_->is_object() && value_->size() == 1 && value_->begin().value().is_null()) {
    name = value_->begin().key();
  } else if (value_->is_object() && value_->size() == 1) {
    return fail(fault("invalid type: " + describe(value_->begin().value()) + ", expected unit variant"));
  } else {
    return fail(type_fault("a variant name"));
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  std::string expected;
  for (std::size_t i = 0; i < names.size(); ++i) {
    expected += (i ? ", `" : "`") + std::string(names[i]) + "`";
  }
  return fail(fault("unknown variant `" + name + "`, expected " +
                    (names.size() == 1 ? expected : "one of " + expected)));
}

// ---- Record ----

Record::Record(Node whole, std::vector<std::optional<Node>> values,
               std::vector<std::string_view> fields, bool positional)
    : whole_(std::move(whole)), values_(std::move(values)), fields_(std::move(fields)),
      positional_(positional) {}

std::optional<Node> Record::get(std::string_view field) const {
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i] == field) return values_[i];
  }
  return std::nullopt;
}

Result<Node> Record::require(std::string_view field) const {
  if (auto n = get(field)) return *n;
  return fail(whole_.fault("missing field `" + std::string(field) + "`"));
}

}  // namespace platform::json
