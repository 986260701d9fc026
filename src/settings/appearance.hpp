#pragma once
// How the console looks, and the shell object every server page receives before its scripts.

#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/result.hpp"

namespace orvane_desktop::appearance {

enum class Look { Standard, Glass, Graphite, Midnight, Paper };
enum class Mode { Light, Dark, System };

struct Appearance {
  Look look = Look::Glass;
  Mode mode = Mode::System;
  bool operator==(const Appearance&) const = default;
};

std::string_view look_name(Look look);
std::string_view mode_name(Mode mode);

// {"look", "mode"} (each may be missing), or an array of at most two names.
platform::Result<Appearance> read(const platform::json::Node& node);
platform::json::Ordered to_json(const Appearance& appearance);

// Defines the frozen window global __ORVANE_SHELL__ {platform, version, window, vibrancy}.
std::string shell_script(std::string_view version, std::string_view label);

}  // namespace orvane_desktop::appearance
