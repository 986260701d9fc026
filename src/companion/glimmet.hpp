#pragma once
// The companion's records kept in the settings: its settings, its face and the built-in cast.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "framework/menu.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/url.hpp"
#include "src/shell/tray.hpp"

namespace framework {
class App;
struct Monitor;
}  // namespace framework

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

// ---- the companion window ----

inline constexpr std::string_view kLabel = "glimmet";
inline constexpr std::string_view kTitle = "Glimmet";
inline constexpr std::string_view kPage = "desktop/glimmet";
inline constexpr std::string_view kSettingsEvent = "desktop:glimmet";
inline constexpr double kBaseWidth = 200;
inline constexpr double kBaseHeight = 232;

// The window's scale: the size setting held to 0.6 … 1.6; a size that is not a number gives 1.
double scale_of(double size);

// A place and size in logical pixels.
struct Frame {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Frame&) const = default;
};

// Where a new companion goes without a saved place: 48 logical pixels in from the primary
// monitor's right edge and 96 above its bottom edge (its whole area, not the work area).
Position default_placement(const framework::Monitor& monitor, double scale);

// The frame after a change of scale, keeping the bottom centre where it was; none when the
// window is already within half a pixel of the size.
std::optional<Frame> resized_frame(const Frame& current, double scale);

// Brings the window "glimmet" in line with the settings and with what the console shows. From
// any thread but a runtime worker; the window work runs on the main thread.
platform::Status sync(framework::App& app, const std::optional<platform::url::Url>& server,
                      const GlimmetSettings& settings);

// ---- the companion's tray items ----

// Which of the three size items a size checks: the nearest of 0.75, 1.0 and 1.35, ties to the
// smaller.
double nearest_scale(double size);

struct SizeRow {
  std::string_view id;
  std::string_view label;
  double scale;
};
// small, medium, large
std::span<const SizeRow> size_rows();

// The companion's item handles, built once and kept in the tray's state.
struct GlimmetMenu {
  framework::MenuItem show;
  std::vector<std::pair<std::string, framework::MenuItem>> cast_items;
  std::vector<std::pair<double, framework::MenuItem>> size_items;
  framework::MenuItem customize;

  static platform::Result<GlimmetMenu> build(const GlimmetSettings& settings);
  // Every check mark written from the settings.
  platform::Status reflect(const GlimmetSettings& settings);
  // The "Glimmet" submenu's layout; its items are these handles (found by id).
  tray::Entry submenu() const;
  // The handle with this id, if it is one of ours.
  const framework::MenuItem* find(std::string_view id) const;
};

}  // namespace orvane_desktop::glimmet
