#include "config/context.hpp"

#include <stdexcept>
#include <string>

#include "config/build_settings.hpp"

namespace config {

framework::Context build_context(const framework::AssetTable& pages) {
  framework::Context context;

  // 1. The configuration record.
  framework::Config& c = context.config;
  c.product_name = product_name;
  c.executable_name = "mirevo";
  c.version = build::version;
  c.identifier = identifier;
  c.global_page_api = true;
  c.gtk_application_id = false;
  c.csp = content_security_policy;
  c.csp_completion = true;
  c.freeze_prototype = false;
  c.asset_protocol = false;
  c.page_folder = "../ui";
  c.packaging_active = true;
  c.packaging_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                       "icons/icon.ico"};
  c.deep_link_schemes = {deep_link_scheme};
  const std::string endpoint = build::update_endpoint;
  if (endpoint.rfind("https://", 0) != 0 || !endpoint.ends_with("/desktop/latest.json"))
    throw std::runtime_error("the self-update endpoint " + endpoint + " is not an https address of /desktop/latest.json");
  c.update_endpoints = {endpoint};
  c.update_public_key = "";
  c.service_settings = {
      {"deep-link", R"({"desktop":["orvane"]})"},
      {"updater", R"({"endpoints":[")" + endpoint + R"("],"pubkey":""})"},
  };

  // 2. The asset provider: a small descriptor of the table in static data.
  context.assets = framework::AssetProvider(pages);

  // 3. The package information.
  context.package.name = product_name;
  auto version = platform::codec::parse_version(build::version);
  if (!version) throw std::runtime_error(std::string("The version ") + build::version + " is not a semantic version.");
  context.package.version = *version;
  context.package.authors = "";
  context.package.description = "The Mirevo console in a window of its own";
  context.package.package_name = "orvane-desktop";

  // The default window icon, referred to where it lies.
  context.default_window_icon = framework::Icon{32, 32, default_window_icon_rgba, sizeof default_window_icon_rgba};

  // The page API scripts and the permission authority come with the page bridge.
  return context;
}

}  // namespace config
