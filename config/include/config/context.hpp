#pragma once
// The application context of this program: its configuration, package information, embedded
// pages and default window icon, all fixed when the program is built.
//
// Start-up builds it once, on a thread of its own:
//   auto context = framework::build_context_on_thread([] { return config::build_context(config::ui_pages); });

#include "framework/assets.hpp"
#include "framework/context.hpp"

namespace config {

// The embedded pages of ui/, made by the build (cmake/embed_assets.cmake).
extern const framework::AssetTable ui_pages;

// The default window icon: 32x32 RGBA (scripts/make-icons draws it).
extern const unsigned char default_window_icon_rgba[4096];

inline constexpr const char* product_name = "Mirevo";
inline constexpr const char* identifier = "app.mirevo.desktop";
inline constexpr const char* content_security_policy = "default-src 'self'; style-src 'self'; script-src 'self'";
inline constexpr const char* deep_link_scheme = "orvane";

// Fills every value of the context. Throws (the context "panics") only on a defect of the build,
// such as a version text that is not a semantic version.
framework::Context build_context(const framework::AssetTable& pages);

}  // namespace config
