#include "config/permissions.hpp"

namespace config {

const std::array<std::string_view, 74> page_commands = {
    "change_server", "connect", "desktop_activity", "desktop_is_focused", "desktop_readiness",
    "desktop_request_permission", "desktop_retry_screenshot", "desktop_state", "device_link",
    "device_status", "device_unlink", "download_docker", "finish_onboarding", "glimmet_menu",
    "hide_quick_ask", "local_agent_options", "local_agent_prepare", "local_agent_sign_in",
    "local_agent_sign_out", "local_agents", "local_allow_computer", "local_file", "local_files",
    "local_grants", "local_instances", "local_pick_folder", "local_remove_service", "local_revoke",
    "local_revoke_computer", "local_save_service", "local_services", "local_skills", "local_status",
    "native_browser_input", "native_browser_view", "notify", "oauth_verifier",
    "onboarding_permissions", "onboarding_state", "open_accessibility_settings", "open_chat",
    "open_consent", "open_docker", "open_docker_download", "open_in_console", "page_error",
    "pin_agent", "quick_ask_pinned", "request_onboarding_permission", "resize_glimmet",
    "resize_quick_ask", "resume_local", "routine_allow", "routine_choose_folder", "routine_grants",
    "routine_revoke", "save_glimmet_position", "server_url", "set_appearance", "set_badge",
    "set_glimmet", "set_onboarding_language", "set_quick_ask_picker_open", "set_quick_ask_pinned",
    "set_shortcut", "set_up_local", "set_window_preferences", "show_console", "startup_notice",
    "take_context_files", "take_shared", "unpin_agent", "update_local", "use_local",
};

const std::array<std::string_view, 17> compiled_grant_commands = {
    "connect", "download_docker", "local_instances", "local_status", "onboarding_permissions",
    "onboarding_state", "open_docker", "open_docker_download", "page_error",
    "request_onboarding_permission", "resume_local", "server_url", "set_onboarding_language",
    "set_up_local", "startup_notice", "update_local", "use_local",
};

// Information, events, images, menus, paths, resources, tray, webview and window queries, window
// dragging, the current deep link and the URL opener; nothing that changes a window apart from
// dragging it and toggling it maximised.
const std::array<std::string_view, 95> compiled_grant_operations = {
    "app:name", "app:version", "app:identifier", "app:bundle_type", "app:framework_version",
    "app:supports_multiple_windows", "app:register_listener", "app:remove_listener",
    "event:listen", "event:unlisten", "event:emit", "event:emit_to",
    "image:new", "image:from_bytes", "image:from_path", "image:rgba", "image:size",
    "menu:new", "menu:create_default", "menu:append", "menu:prepend", "menu:insert", "menu:remove",
    "menu:remove_at", "menu:items", "menu:get", "menu:popup", "menu:set_as_app_menu",
    "menu:set_as_window_menu", "menu:set_as_help_menu", "menu:set_as_windows_menu", "menu:text",
    "menu:set_text", "menu:is_enabled", "menu:set_enabled", "menu:is_checked", "menu:set_checked",
    "menu:set_accelerator", "menu:set_icon",
    "path:resolve_directory", "path:resolve", "path:normalize", "path:join", "path:dirname",
    "path:basename", "path:extname", "path:is_absolute",
    "resources:close",
    "tray:new", "tray:get_by_id", "tray:remove_by_id", "tray:set_icon", "tray:set_icon_as_template",
    "tray:set_icon_with_template", "tray:set_menu", "tray:set_show_menu_on_left_click",
    "tray:set_temp_dir_path", "tray:set_title", "tray:set_tooltip", "tray:set_visible",
    "webview:list", "webview:position", "webview:size", "webview:toggle_devtools",
    "window:list", "window:available_monitors", "window:current_monitor", "window:primary_monitor",
    "window:monitor_from_point", "window:cursor_position", "window:inner_position",
    "window:inner_size", "window:outer_position", "window:outer_size", "window:scale_factor",
    "window:theme", "window:title", "window:is_always_on_top", "window:is_closable",
    "window:is_decorated", "window:is_enabled", "window:is_focused", "window:is_fullscreen",
    "window:is_maximizable", "window:is_maximized", "window:is_minimizable", "window:is_minimized",
    "window:is_resizable", "window:is_visible", "window:activity_name", "window:scene_identifier",
    "window:start_dragging", "window:internal_toggle_maximize",
    "deeplink:get_current", "opener:open_url",
};

framework::Manifest app_manifest() { return framework::manifest_of(page_commands); }

framework::Manifests permission_manifests() {
  auto manifests = framework::framework_manifests();
  manifests.emplace(std::string(framework::app_manifest_name), app_manifest());
  return manifests;
}

framework::Grant compiled_grant() {
  framework::Grant grant;
  const framework::GrantEntry entry{true, std::nullopt, {std::string(compiled_grant_window)}, {}};
  for (auto key : compiled_grant_commands) grant.allowed[std::string(key)] = {entry};
  for (auto key : compiled_grant_operations) grant.allowed[std::string(key)] = {entry};
  return grant;
}

}  // namespace config
