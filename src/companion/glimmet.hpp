#pragma once
// The companion and panels: the glimmet companion window and its tray items, the quick-ask
// panel, global shortcuts, the activity and access menu and desktop notifications. They sit on
// top of the shell and the local tools and own their windows ("glimmet", "quick-ask…").
//
// This header: the companion window "glimmet" and its tray items; its records are in
// glimmet_records.hpp.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "framework/menu.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/url.hpp"
#include "src/companion/glimmet_records.hpp"
#include "src/shell/shell_menu.hpp"
#include "src/shell/tray.hpp"

namespace framework {
class App;
struct Monitor;
}  // namespace framework

namespace orvane_desktop::glimmet {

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

// The companion's item handles, built once, registered in the application and kept in the
// tray's state.
struct GlimmetMenu final : shell_menu::KeptSubmenu {
  framework::MenuItem show;
  std::vector<std::pair<std::string, framework::MenuItem>> cast_items;
  std::vector<std::pair<double, framework::MenuItem>> size_items;
  framework::MenuItem customize;

  GlimmetMenu(framework::MenuItem show, std::vector<std::pair<std::string, framework::MenuItem>> cast_items,
              std::vector<std::pair<double, framework::MenuItem>> size_items, framework::MenuItem customize)
      : show(std::move(show)),
        cast_items(std::move(cast_items)),
        size_items(std::move(size_items)),
        customize(std::move(customize)) {}

  static platform::Result<GlimmetMenu> build(const GlimmetSettings& settings);
  // Every check mark written from the settings.
  platform::Status reflect(const GlimmetSettings& settings);
  // The "Glimmet" submenu's layout; its items are these handles (found by id).
  tray::Entry submenu() const override;
  // The handle with this id, if it is one of ours.
  const framework::MenuItem* find(std::string_view id) const override;
};

}  // namespace orvane_desktop::glimmet
