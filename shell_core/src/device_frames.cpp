// Device-socket frames: the server's reader and our writer. Both sit on the link's hot path, so
// the reader moves values out of the parsed document and the writer builds text directly.

#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "platform/json.hpp"
#include "shell_core/device.hpp"

namespace shell_core::device {

namespace json = platform::json;
using platform::fail;
using platform::Result;

namespace {

std::string missing(std::string_view key) { return "missing field `" + std::string(key) + "`"; }
std::string duplicate(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }

bool repeated(const json::Document& doc, std::string_view key) {
  for (const std::string& k : doc.repeated_keys("")) {
    if (k == key) return true;
  }
  return false;
}

// The string under `key`, moved out of the frame object.
Result<std::string> take_string(Value& object, const json::Document& doc, std::string_view key) {
  if (repeated(doc, key)) return fail(duplicate(key));
  auto it = object.find(key);
  if (it == object.end()) return fail(missing(key));
  if (!it->is_string()) return fail(json::Node(*it).type_fault("a string"));
  return std::move(it->get_ref<std::string&>());
}

// ---- writing ----

// What a byte needs in a JSON string: 0 copy, 1 escape, 2 part of a multi-byte sequence.
constexpr std::array<unsigned char, 256> kClass = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

void escape_byte(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: {
      static constexpr char digits[] = "0123456789abcdef";
      char buf[6] = {'\\', 'u', '0', '0', digits[c >> 4], digits[c & 0xF]};
      out.append(buf, 6);
    }
  }
}

// The bytes of `w` (little-endian) that end a plain run get their high bit set: '"', '\\', a
// control character, or part of a multi-byte sequence. Above the first flagged byte there
// may be false flags, so only the lowest one is trusted.
std::uint64_t look_mask(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL, high = 0x8080808080808080ULL;
  auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & high; };
  return (w & high) | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\')) |
         ((w - ones * 0x20) & ~w & high);
}

// The index of the lowest flagged byte of a non-zero look_mask in memory order.
std::size_t first_flagged(std::uint64_t m) {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<std::size_t>(__builtin_ctzll(m)) >> 3;
  } else {
    return static_cast<std::size_t>(__builtin_clzll(m)) >> 3;
  }
}

// Length of the valid UTF-8 sequence at p[0] (a byte >= 0x80) with `left` bytes left, or 0.
std::size_t utf8_length(const unsigned char* p, std::size_t left) {
  unsigned char c = p[0];
  auto cont = [&](std::size_t k) { return (p[k] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;
    if (c == 0xED && p[1] > 0x9F) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;
    if (c == 0xF4 && p[1] > 0x8F) return 0;
    return 4;
  }
  return 0;
}

// A JSON string as nlohmann's compact dump writes it (UTF-8 unchanged, control characters
// escaped). Text that is not valid UTF-8 goes to nlohmann, whose replacement rule is the program's.
void write_string(std::string& out, std::string_view s) {
  const std::size_t start = out.size();
  out.reserve(start + s.size() + 2);
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t run = i;
    for (;;) {
      while (i + 8 <= n) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (std::uint64_t m = look_mask(w)) {
          i += first_flagged(m);
          break;
        }
        i += 8;
      }
      if (i >= n || kClass[p[i]] == 1) break;
      if (kClass[p[i]] == 0) {
        ++i;
        continue;
      }
      std::size_t len = utf8_length(p + i, n - i);
      if (len == 0) {
        out.resize(start);
        out += json::dump(Value(std::string(s)));
        return;
      }
      i += len;
    }
    out.append(s.data() + run, i - run);
    if (i >= n) break;
    escape_byte(out, p[i]);
    ++i;
  }
  out.push_back('"');
}

template <class T>
void write_integer(std::string& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_value(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      out += "null";
      return;
    case Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Value::value_t::string:
      write_string(out, v.get_ref<const std::string&>());
      return;
    case Value::value_t::number_integer:
      write_integer(out, v.get<std::int64_t>());
      return;
    case Value::value_t::number_unsigned:
      write_integer(out, v.get<std::uint64_t>());
      return;
    case Value::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : v.get_ref<const Value::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, key);
        out.push_back(':');
        write_value(out, item);
      }
      out.push_back('}');
      return;
    }
    case Value::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v.get_ref<const Value::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        write_value(out, item);
      }
      out.push_back(']');
      return;
    }
    default:
      // Floating-point numbers (and anything rarer) keep nlohmann's exact form.
      out += json::dump(v);
      return;
  }
}

}  // namespace

// ---- ServerFrame ----

Result<ServerFrame> ServerFrame::read(std::string_view text) {
  json::Options options;
  options.max_depth = kFrameDepth;
  ORVANE_TRY(json::Document doc, json::parse(text, options));
  Value& root = doc.root();
  if (!root.is_object()) return fail(json::Node(root).type_fault("a frame object"));

  if (repeated(doc, "type")) return fail(duplicate("type"));
  auto tag = root.find("type");
  if (tag == root.end()) return fail(missing("type"));
  if (!tag->is_string()) return fail(json::Node(*tag).type_fault("a frame type"));
  const std::string& type = tag->get_ref<const std::string&>();

  if (type == "call") {
    // Every named key is checked for repetition before any value is taken.
    for (std::string_view key : {"id", "op", "args"}) {
      if (repeated(doc, key)) return fail(duplicate(key));
    }
    Call call;
    ORVANE_TRY(call.id, take_string(root, doc, "id"));
    ORVANE_TRY(call.op, take_string(root, doc, "op"));
    auto args = root.find("args");
    if (args != root.end()) {
      if (!args->is_object()) return fail(json::Node(*args).type_fault("a map"));
      call.args = std::move(*args);
    }
    return ServerFrame{std::move(call)};
  }
  if (type == "cancel") {
    Cancel cancel;
    ORVANE_TRY(cancel.id, take_string(root, doc, "id"));
    return ServerFrame{std::move(cancel)};
  }
  return fail("unknown variant `" + type + "`, expected `call` or `cancel`");
}

// ---- AppFrame ----

AppFrame AppFrame::answer(std::string id, Value value) {
  CallResult r;
  r.id = std::move(id);
  r.ok = true;
  r.value = std::move(value);
  return AppFrame{std::move(r)};
}

AppFrame AppFrame::answer(std::string id, const Refusal& refusal) {
  CallResult r;
  r.id = std::move(id);
  r.ok = false;
  r.value = Value::object();
  r.error = refusal.message;
  r.kind = refusal.code;
  return AppFrame{std::move(r)};
}

AppFrame AppFrame::answer(std::string id, std::expected<Value, Refusal> outcome) {
  if (outcome) return answer(std::move(id), std::move(*outcome));
  return answer(std::move(id), outcome.error());
}

void AppFrame::write_to(std::string& out) const {
  if (const auto* r = std::get_if<CallResult>(&frame)) {
    out += R"({"type":"result","id":)";
    write_string(out, r->id);
    out += r->ok ? R"(,"ok":true,"value":)" : R"(,"ok":false,"value":)";
    write_value(out, r->value);
    if (r->error) {
      out += R"(,"error":)";
      write_string(out, *r->error);
    }
    if (r->kind) {
      out += R"(,"kind":)";
      write_string(out, *r->kind);
    }
    out.push_back('}');
  } else if (const auto* h = std::get_if<Hello>(&frame)) {
    out += R"({"type":"hello","version":)";
    write_string(out, h->version);
    out += R"(,"capabilities":{"sandbox_modes":[)";
    bool first = true;
    for (const auto& mode : h->capabilities.sandbox_modes) {
      if (!first) out.push_back(',');
      first = false;
      write_string(out, mode);
    }
    out += R"(],"screen":)";
    out += h->capabilities.screen ? "true" : "false";
    out += R"(,"routine_grants":)";
    out += h->capabilities.routine_grants ? "true" : "false";
    out += "}}";
  } else {
    out += R"({"type":"ping"})";
  }
}

std::string AppFrame::write() const {
  std::string out;
  write_to(out);
  return out;
}

// ---- reconnect delay ----

std::chrono::seconds backoff(std::uint32_t attempt) {
  std::uint32_t exponent = attempt < 6 ? attempt : 6;
  std::int64_t delay = std::int64_t{1} << exponent;
  return std::chrono::seconds(delay < 60 ? delay : 60);
}

}  // namespace shell_core::device
