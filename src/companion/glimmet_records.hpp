#pragma once
// The companion's records kept in the settings: its settings, its face and the built-in cast.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/result.hpp"

namespace orvane_desktop::glimmet {

struct CastMember {
  std::string id;
  std::string name;
};

// The built-in cast, parsed once from the embedded list; never empty, first member the default.
std::span<const CastMember> cast();

enum class Chatter { Quiet, Normal, Chatty };

struct Position {
  double x = 0;
  double y = 0;
  bool operator==(const Position&) const = default;
};

struct Character {
  enum class Kind { Cast, Agent, Custom };
  Kind kind = Kind::Cast;
  std::string id;        // cast
  std::string agent_id;  // agent
  std::string slug;      // agent
  std::string name;      // agent
  std::string seed;      // custom
  std::optional<std::uint8_t> color_slot;  // agent, custom

  static Character cast_face(std::string id);
  static Character agent(std::string agent_id, std::string slug, std::string name,
                         std::optional<std::uint8_t> color_slot = std::nullopt);
  static Character custom(std::string seed, std::optional<std::uint8_t> color_slot = std::nullopt);
  // The "cast" face of the first member of the cast.
  static Character default_face();

  bool operator==(const Character&) const = default;
};

struct GlimmetSettings {
  bool enabled = true;
  Character character = Character::default_face();
  Chatter chatter = Chatter::Normal;
  bool activity = true;
  bool roams = true;
  double size = 1.0;
  std::optional<Position> position;

  bool operator==(const GlimmetSettings&) const = default;
};

std::string_view chatter_name(Chatter chatter);

// Readers: keyed or positional form, unknown keys skipped, a repeated key refused.
platform::Result<GlimmetSettings> read(const platform::json::Node& node);
platform::Result<Character> read_character(const platform::json::Node& node);
platform::Result<Position> read_position(const platform::json::Node& node);
platform::Result<Chatter> read_chatter(const platform::json::Node& node);

// Writers: every key, in declaration order; absent values as null.
platform::json::Ordered to_json(const GlimmetSettings& settings);
platform::json::Ordered to_json(const Character& character);

}  // namespace orvane_desktop::glimmet
