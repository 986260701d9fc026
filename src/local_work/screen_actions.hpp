#pragma once
// Mouse and keyboard actions that an agent asks for, read from their JSON form and carried out
// through the input simulation.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/screen.hpp"
#include "src/local_work/local_work.hpp"

namespace orvane_desktop::screen {

enum class MouseButton { left, right, middle };
enum class ScrollDirection { up, down, left, right };

struct Click {
  std::int32_t x = 0;
  std::int32_t y = 0;
  MouseButton button = MouseButton::left;
  std::uint32_t count = 1;
  bool operator==(const Click&) const = default;
};
struct Move {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const Move&) const = default;
};
struct Drag {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t to_x = 0;
  std::int32_t to_y = 0;
  bool operator==(const Drag&) const = default;
};
struct Scroll {
  std::int32_t x = 0;
  std::int32_t y = 0;
  ScrollDirection direction = ScrollDirection::down;
  std::int32_t amount = 3;
  bool operator==(const Scroll&) const = default;
};
struct Type {
  std::string text;
  bool operator==(const Type&) const = default;
};
struct KeyChord {
  std::string keys;
  bool operator==(const KeyChord&) const = default;
};

// Tagged by the member "action": "click", "move", "drag", "scroll", "type", "key".
using Action = std::variant<Click, Move, Drag, Scroll, Type, KeyChord>;

// An object tagged by "action" (unknown members ignored) or an array [tag, members in order…].
platform::Result<Action> read_action(const platform::json::Node& node);

// The member "action" of a call's arguments (null when absent) as an action, or the refusal
// the agent gets.
std::expected<Action, local_work::Refusal> read_call_action(const platform::json::Value& args);

// One key name, already trimmed, to a key.
std::optional<platform::screen::Key> named(std::string_view name);

// "ctrl+shift+t" to its keys in order, or the refusal sentence.
std::expected<std::vector<platform::screen::Key>, std::string> chord(std::string_view keys);

// Carries out one action on an open input connection.
std::expected<void, local_work::Refusal> perform(platform::screen::Input& input, const Action& action);

// The action with its pointer positions, given relative to the top-left corner of a monitor
// at (x, y) of the desktop, as positions of the desktop (kept within 32 bits).
Action on_monitor(Action action, std::int32_t x, std::int32_t y);

// Opens its own input connection, performs the action and closes it. Blocking. Pointer
// positions are relative to the monitor that "screen.capture" shows (chosen_monitor).
std::expected<void, local_work::Refusal> act(const Action& action);

// The whole "screen.act" operation on a call's arguments: {} or the refusal. Blocking.
std::expected<platform::json::Value, local_work::Refusal> act_call(const platform::json::Value& args);

}  // namespace orvane_desktop::screen
