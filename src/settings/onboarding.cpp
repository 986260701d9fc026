#include "src/settings/onboarding.hpp"

#include <system_error>

#include "config/build_settings.hpp"

namespace orvane_desktop {

namespace json = platform::json;

namespace {

constexpr std::string_view kLanguages[] = {"vi", "en", "pl", "de", "tr"};

}  // namespace

json::Ordered to_json(const OnboardingState& state) {
  json::Ordered o = json::Ordered::object();
  o["server_url"] = state.server_url ? json::Ordered(*state.server_url) : json::Ordered(nullptr);
  o["deployment"] = state.deployment
                        ? json::Ordered(std::string(settings::deployment_name(*state.deployment)))
                        : json::Ordered(nullptr);
  o["platform"] = state.platform;
  o["desktop_version"] = state.desktop_version;
  o["local_setup_pending"] = state.local_setup_pending;
  return o;
}

OnboardingState onboarding_state(const framework::Paths& app,
                                 const platform::Result<std::filesystem::path>& pending_marker) {
  settings::Settings s = settings::load_or_quarantine(app).settings;
  OnboardingState state;
  if (s.server_url) state.server_url = s.server_url->href();
  state.deployment = s.deployment;
  state.desktop_version = config::build::version;
  if (pending_marker) {
    std::error_code ec;
    state.local_setup_pending = std::filesystem::is_regular_file(*pending_marker, ec);
  }
  return state;
}

platform::Status set_onboarding_language(const framework::Paths& app, std::string_view language) {
  bool known = false;
  for (auto code : kLanguages) known = known || code == language;
  if (!known) return platform::fail("Unsupported language");
  std::string code(language);
  auto updated = settings::update(app, [&](settings::Settings& s) { s.onboarding_language = code; });
  if (!updated) return platform::fail(std::move(updated).error());
  return platform::ok();
}

platform::Status finish_onboarding(const framework::Paths& app) {
  auto updated = settings::update(app, [](settings::Settings& s) { s.onboarded = true; });
  if (!updated) return platform::fail(std::move(updated).error());
  return platform::ok();
}

}  // namespace orvane_desktop
