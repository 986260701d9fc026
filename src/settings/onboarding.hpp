#pragma once
// What the first-run pages need at start, and the two settings they change.
// These are the application's own commands (no module prefix); the command surface calls them.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "framework/paths.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "src/settings/settings.hpp"

namespace orvane_desktop {

struct OnboardingState {
  std::optional<std::string> server_url;  // serialised URL
  std::optional<settings::Deployment> deployment;
  std::string platform = "linux";
  std::string desktop_version;
  bool local_setup_pending = false;
};

// Compact JSON with the keys in order.
platform::json::Ordered to_json(const OnboardingState& state);

// `pending_marker` is the runtime installer's marker path, or its failure (then not pending).
OnboardingState onboarding_state(const framework::Paths& app,
                                 const platform::Result<std::filesystem::path>& pending_marker);

// One of "vi", "en", "pl", "de", "tr", else "Unsupported language".
platform::Status set_onboarding_language(const framework::Paths& app, std::string_view language);

platform::Status finish_onboarding(const framework::Paths& app);

}  // namespace orvane_desktop
