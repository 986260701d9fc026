#pragma once
// The application's permission tables: the manifest of its page commands and the compiled-in
// grant that lets its own pages in the console window call some of them.
//
// Start-up hands both to the permission authority:
//   framework::Acl acl(config::permission_manifests(), config::compiled_grant());

#include <array>
#include <vector>
#include <string_view>

#include "framework/acl.hpp"

namespace config {

// Every command a page can invoke, in name order. Each has its "allow-" and "deny-" permission
// in the application's manifest.
extern const std::array<std::string_view, 75> page_commands;

// What the compiled-in grant allows: pages of the app-local origin in the window "main" only.
inline constexpr std::string_view compiled_grant_window = "main";
extern const std::array<std::string_view, 18> compiled_grant_commands;
// Every framework operation except moving a window, which only the companion's run-time grant
// gives: information, events, images, menus, paths, resources, tray, webview and window queries,
// window dragging, the current deep link and the URL opener.
inline constexpr std::string_view companion_only_operation = "window:set_position";
std::vector<std::string_view> compiled_grant_operations();

// The manifest of the page commands (150 permissions).
framework::Manifest app_manifest();
// The application's manifest under framework::app_manifest_name beside the framework's own.
framework::Manifests permission_manifests();
// The compiled-in grant, resolved: each of its 112 keys with one local entry for "main".
framework::Grant compiled_grant();

}  // namespace config
