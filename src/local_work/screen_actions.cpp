#include "src/local_work/screen_actions.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <thread>
#include <type_traits>
#include <variant>

#include "platform/text.hpp"
#include "src/local_work/screen.hpp"

namespace orvane_desktop::screen {

namespace json = platform::json;
namespace ps = platform::screen;
using local_work::Refusal;
using platform::fail;
using platform::Result;

namespace {

constexpr std::array<std::string_view, 6> kTags = {"click", "move", "drag", "scroll", "type", "key"};

// A very large count or amount would keep the input simulation busy for minutes; no real use
// needs more than this many clicks or wheel steps in one action.
constexpr std::int64_t kMaxRepeats = 100;

Result<std::int32_t> read_i32(const json::Node& node) {
  ORVANE_TRY(auto v, node.integer());
  if (v < INT32_MIN || v > INT32_MAX) {
    return fail(node.fault("invalid value: " + json::describe(node.value()) + ", expected i32"));
  }
  return static_cast<std::int32_t>(v);
}

Result<std::int32_t> require_i32(const json::Record& record, std::string_view field) {
  ORVANE_TRY(auto node, record.require(field));
  return read_i32(node);
}

template <class F>
auto optional_field(const json::Record& record, std::string_view field, F read)
    -> Result<std::optional<typename decltype(read(std::declval<json::Node>()))::value_type>> {
  using T = typename decltype(read(std::declval<json::Node>()))::value_type;
  auto node = record.get(field);
  if (!node) return std::optional<T>{};
  ORVANE_TRY(auto v, read(*node));
  return std::optional<T>{std::move(v)};
}

Result<MouseButton> read_button(const json::Node& node) {
  ORVANE_TRY(auto i, node.unit_enum({"left", "right", "middle"}));
  return static_cast<MouseButton>(i);
}

Result<ScrollDirection> read_direction(const json::Node& node) {
  ORVANE_TRY(auto i, node.unit_enum({"up", "down", "left", "right"}));
  return static_cast<ScrollDirection>(i);
}

Result<std::uint32_t> read_u32(const json::Node& node) {
  // A value built in code may hold a non-negative number as a signed one.
  if (node.value().is_number_integer() && !node.value().is_number_unsigned() && node.value().get<std::int64_t>() >= 0) {
    if (node.value().get<std::int64_t>() > UINT32_MAX) {
      return fail(node.fault("invalid value: " + json::describe(node.value()) + ", expected a smaller integer"));
    }
    return static_cast<std::uint32_t>(node.value().get<std::int64_t>());
  }
  ORVANE_TRY(auto v, node.unsigned_integer(UINT32_MAX));
  return static_cast<std::uint32_t>(v);
}

Result<std::string> read_string(const json::Node& node) { return node.string(); }

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

std::string_view trim(std::string_view s) { return platform::text::trim(s); }

// The single code point of a one-character UTF-8 text.
std::optional<char32_t> single_character(std::string_view s) {
  if (s.empty()) return std::nullopt;
  auto b = static_cast<unsigned char>(s[0]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || s.size() != len) return std::nullopt;
  char32_t c = len == 1 ? b : b & (0x7f >> len);
  for (std::size_t k = 1; k < len; ++k) {
    auto n = static_cast<unsigned char>(s[k]);
    if ((n >> 6) != 2) return std::nullopt;
    c = (c << 6) | (n & 0x3f);
  }
  return c;
}

Refusal not_carried_out(const std::string& e) {
  return Refusal::make("io", "The action could not be carried out: " + e + ".");
}

std::int32_t bounded(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, -kMaxRepeats, kMaxRepeats));
}

ps::Button to_button(MouseButton b) {
  switch (b) {
    case MouseButton::left: return ps::Button::left;
    case MouseButton::right: return ps::Button::right;
    case MouseButton::middle: return ps::Button::middle;
  }
  return ps::Button::left;
}

}  // namespace

Result<Action> read_action(const json::Node& node) {
  const json::Value& v = node.value();
  std::optional<json::Node> tag_node;
  if (v.is_object()) {
    if (auto it = v.find("action"); it != v.end()) tag_node = node.child("action", *it);
  } else if (v.is_array()) {
    if (!v.empty()) tag_node = node.element(0);
  } else {
    return fail(node.type_fault("internally tagged enum Action"));
  }
  if (!tag_node) return fail(node.fault("missing field `action`"));
  ORVANE_TRY(std::string tag, tag_node->string());

  auto record = [&](std::initializer_list<std::string_view> fields) {
    return node.record(fields, json::Unknown::skip, json::Positional::yes);
  };

  if (tag == "click") {
    ORVANE_TRY(auto r, record({"action", "x", "y", "button", "count"}));
    Click c;
    ORVANE_TRY(c.x, require_i32(r, "x"));
    ORVANE_TRY(c.y, require_i32(r, "y"));
    ORVANE_TRY(auto button, optional_field(r, "button", read_button));
    ORVANE_TRY(auto count, optional_field(r, "count", read_u32));
    c.button = button.value_or(MouseButton::left);
    c.count = count.value_or(1);
    return Action{c};
  }
  if (tag == "move") {
    ORVANE_TRY(auto r, record({"action", "x", "y"}));
    Move m;
    ORVANE_TRY(m.x, require_i32(r, "x"));
    ORVANE_TRY(m.y, require_i32(r, "y"));
    return Action{m};
  }
  if (tag == "drag") {
    ORVANE_TRY(auto r, record({"action", "x", "y", "to_x", "to_y"}));
    Drag d;
    ORVANE_TRY(d.x, require_i32(r, "x"));
    ORVANE_TRY(d.y, require_i32(r, "y"));
    ORVANE_TRY(d.to_x, require_i32(r, "to_x"));
    ORVANE_TRY(d.to_y, require_i32(r, "to_y"));
    return Action{d};
  }
  if (tag == "scroll") {
    ORVANE_TRY(auto r, record({"action", "x", "y", "direction", "amount"}));
    Scroll s;
    ORVANE_TRY(s.x, require_i32(r, "x"));
    ORVANE_TRY(s.y, require_i32(r, "y"));
    ORVANE_TRY(auto direction, r.require("direction"));
    ORVANE_TRY(s.direction, read_direction(direction));
    ORVANE_TRY(auto amount, optional_field(r, "amount", read_i32));
    s.amount = amount.value_or(3);
    return Action{s};
  }
  if (tag == "type") {
    ORVANE_TRY(auto r, record({"action", "text"}));
    ORVANE_TRY(auto text, r.require("text"));
    ORVANE_TRY(auto t, read_string(text));
    return Action{Type{std::move(t)}};
  }
  if (tag == "key") {
    ORVANE_TRY(auto r, record({"action", "keys"}));
    ORVANE_TRY(auto keys, r.require("keys"));
    ORVANE_TRY(auto k, read_string(keys));
    return Action{KeyChord{std::move(k)}};
  }
  std::string expected;
  for (std::size_t i = 0; i < kTags.size(); ++i) expected += (i ? ", `" : "`") + std::string(kTags[i]) + "`";
  return fail(tag_node->fault("unknown variant `" + tag + "`, expected one of " + expected));
}

std::expected<Action, Refusal> read_call_action(const json::Value& args) {
  json::Value action = nullptr;
  if (args.is_object()) {
    if (auto it = args.find("action"); it != args.end()) action = *it;
  }
  auto read = read_action(json::Node(action));
  if (!read) return std::unexpected(Refusal::make("denied", "This app does not know that action: " + read.error()));
  return std::move(*read);
}

std::optional<ps::Key> named(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = platform::text::ascii_lower(c);
  struct Entry {
    std::string_view name;
    ps::Key key;
  };
  static constexpr Entry kTable[] = {
      {"up", ps::keys::up},          {"down", ps::keys::down},       {"left", ps::keys::left},
      {"right", ps::keys::right},    {"home", ps::keys::home},       {"end", ps::keys::end},
      {"pageup", ps::keys::page_up}, {"page_up", ps::keys::page_up}, {"pagedown", ps::keys::page_down},
      {"page_down", ps::keys::page_down}, {"esc", ps::keys::escape}, {"escape", ps::keys::escape},
      {"tab", ps::keys::tab},        {"del", ps::keys::del},         {"delete", ps::keys::del},
      {"backspace", ps::keys::backspace}, {"enter", ps::keys::enter}, {"return", ps::keys::enter},
      {"space", ps::keys::space},    {"shift", ps::keys::shift},     {"ctrl", ps::keys::control},
      {"control", ps::keys::control}, {"alt", ps::keys::alt},        {"option", ps::keys::alt},
      {"cmd", ps::keys::meta},       {"command", ps::keys::meta},    {"win", ps::keys::meta},
      {"super", ps::keys::meta},     {"meta", ps::keys::meta},
  };
  for (const auto& e : kTable) {
    if (e.name == lower) return e.key;
  }
  if (lower.size() >= 2 && lower[0] == 'f' &&
      std::all_of(lower.begin() + 1, lower.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Leading zeros are fine; stop counting once the number is plainly too big.
    int n = 0;
    for (std::size_t i = 1; i < lower.size() && n <= 12; ++i) n = n * 10 + (lower[i] - '0');
    if (n >= 1 && n <= 12) return ps::keys::function(n);
  }
  if (auto c = single_character(name)) {
    char32_t ch = *c;
    if (ch >= U'A' && ch <= U'Z') ch = ch - U'A' + U'a';
    return ps::Key::character(ch);
  }
  return std::nullopt;
}

std::expected<std::vector<ps::Key>, std::string> chord(std::string_view keys) {
  std::vector<ps::Key> out;
  std::size_t start = 0;
  while (true) {
    std::size_t plus = keys.find('+', start);
    std::string_view piece = trim(keys.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (!piece.empty()) {
      auto key = named(piece);
      if (!key) return std::unexpected(quoted(piece) + " is not a key this app knows.");
      out.push_back(*key);
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (out.empty()) return std::unexpected(quoted(keys) + " names no key.");
  return out;
}

std::expected<void, Refusal> perform(ps::Input& input, const Action& action) {
  auto step = [](platform::Status s) -> std::expected<void, Refusal> {
    if (!s) return std::unexpected(not_carried_out(s.error()));
    return {};
  };
  if (const auto* m = std::get_if<Move>(&action)) return step(input.move(m->x, m->y));
  if (const auto* c = std::get_if<Click>(&action)) {
    if (auto s = step(input.move(c->x, c->y)); !s) return s;
    std::int64_t count = std::min<std::int64_t>(c->count, kMaxRepeats);
    for (std::int64_t i = 0; i < count; ++i) {
      if (auto s = step(input.click(to_button(c->button))); !s) return s;
    }
    return {};
  }
  if (const auto* d = std::get_if<Drag>(&action)) {
    if (auto s = step(input.move(d->x, d->y)); !s) return s;
    if (auto s = step(input.press(ps::Button::left)); !s) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (auto s = step(input.move(d->to_x, d->to_y)); !s) return s;
    return step(input.release(ps::Button::left));
  }
  if (const auto* s = std::get_if<Scroll>(&action)) {
    if (auto r = step(input.move(s->x, s->y)); !r) return r;
    // Negate in 64 bits: the smallest 32-bit amount has no 32-bit negation.
    std::int64_t amount = s->amount;
    bool vertical = s->direction == ScrollDirection::up || s->direction == ScrollDirection::down;
    bool negative = s->direction == ScrollDirection::up || s->direction == ScrollDirection::left;
    std::int32_t steps = bounded(negative ? -amount : amount);
    if (steps == 0) return {};
    return step(input.scroll(vertical ? ps::Axis::vertical : ps::Axis::horizontal, steps));
  }
  if (const auto* t = std::get_if<Type>(&action)) return step(input.text(t->text));
  const auto& k = std::get<KeyChord>(action);
  auto keys = chord(k.keys);
  if (!keys) return std::unexpected(Refusal::make("denied", keys.error()));
  std::vector<ps::Key> pressed;
  std::expected<void, Refusal> result;
  for (std::size_t i = 0; i + 1 < keys->size(); ++i) {
    if (auto s = input.press((*keys)[i]); !s) {
      result = std::unexpected(not_carried_out(s.error()));
      break;
    }
    pressed.push_back((*keys)[i]);
  }
  if (result) {
    if (auto s = input.click(keys->back()); !s) result = std::unexpected(not_carried_out(s.error()));
  }
  for (auto it = pressed.rbegin(); it != pressed.rend(); ++it) (void)input.release(*it);
  return result;
}

Action on_monitor(Action action, std::int32_t x, std::int32_t y) {
  auto shift = [](std::int32_t& at, std::int32_t by) {
    at = static_cast<std::int32_t>(std::clamp<std::int64_t>(std::int64_t{at} + by, INT32_MIN, INT32_MAX));
  };
  std::visit(
      [&](auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, Drag>) {
          shift(a.to_x, x);
          shift(a.to_y, y);
        }
        if constexpr (requires { a.x; a.y; }) {
          shift(a.x, x);
          shift(a.y, y);
        }
      },
      action);
  return action;
}

std::expected<void, Refusal> act(const Action& action) {
  auto cannot = [](const std::string& e) {
    return std::unexpected(Refusal::make("io", "This screen cannot be controlled: " + e + "."));
  };
  auto input = ps::XInput::open();
  if (!input) return cannot(input.error());
  if (std::holds_alternative<Type>(action) || std::holds_alternative<KeyChord>(action)) return perform(**input, action);
  // The agent's picture is of one monitor: its positions are that monitor's.
  auto monitor = chosen_monitor();
  if (!monitor) return cannot(monitor.error());
  if (!*monitor) return perform(**input, action);
  return perform(**input, on_monitor(action, (*monitor)->x, (*monitor)->y));
}

std::expected<json::Value, Refusal> act_call(const json::Value& args) {
  auto action = read_call_action(args);
  if (!action) return std::unexpected(std::move(action).error());
  if (auto done = act(*action); !done) return std::unexpected(std::move(done).error());
  return json::Value::object();
}

}  // namespace orvane_desktop::screen
