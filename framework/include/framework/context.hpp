#pragma once
// The application context: everything fixed at build time that the application needs before its
// first window exists. The application's config/ fills it; the framework keeps it read-only for
// the life of the process (App holds it by shared_ptr<const Context>).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/assets.hpp"
#include "platform/codec.hpp"
#include "platform/result.hpp"

namespace framework {

// An image in static data: 8-bit RGBA, rows top to bottom, alpha not premultiplied.
struct Icon {
  int width = 0;
  int height = 0;
  const unsigned char* rgba = nullptr;  // width * height * 4 bytes, not copied
  std::size_t size = 0;
};

struct PackageInfo {
  std::string name;
  platform::codec::Version version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// The configuration record, in its sections.
struct Config {
  // Names and identity.
  std::string product_name;
  std::string executable_name;
  std::string version;
  std::string identifier;  // reverse-domain: names the per-user directories and the D-Bus name

  // Application section: no windows and no tray are declared; code makes them at run time.
  bool global_page_api = true;    // page API scripts go into every page
  bool gtk_application_id = false;
  std::string csp;                // base policy of every embedded page
  bool csp_completion = true;     // hashes and nonces are added per answer
  bool freeze_prototype = false;
  bool asset_protocol = false;    // pages cannot read local files by path
  std::vector<std::string> asset_protocol_scope;

  // Build section.
  std::string page_folder;  // relative to the configuration's folder

  // Packaging section.
  bool packaging_active = true;
  std::vector<std::string> packaging_icons;

  // Settings of the framework's services: service name → JSON text, in order.
  std::vector<std::pair<std::string, std::string>> service_settings;
  std::vector<std::string> deep_link_schemes;
  std::vector<std::string> update_endpoints;
  std::string update_public_key;
};

struct Context {
  Config config;
  AssetProvider assets;
  Icon default_window_icon;
  PackageInfo package;
  // Static texts put into every page at document start, in order, when the page API is on.
  std::vector<std::string_view> page_api_scripts;
};

// Builds the context once on a thread of its own with an 8 MiB stack and waits for it.
// An exception from `builder` is the context panicking: one line goes to standard error and the
// process exits with status 101. A thread that cannot be created stops start-up at once.
std::shared_ptr<const Context> build_context_on_thread(std::function<Context()> builder);

}  // namespace framework
