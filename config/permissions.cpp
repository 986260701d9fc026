#include "config/permissions.hpp"

namespace config {

const std::array<std::string_view, 75> page_commands = {
    "acted_on_page", "change_server", "connect", "desktop_activity", "desktop_is_focused", "desktop_readiness",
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

const std::array<std::string_view, 18> compiled_grant_commands = {
    "acted_on_page", "connect", "download_docker", "local_instances", "local_status", "onboarding_permissions",
    "onboarding_state", "open_docker", "open_docker_download", "page_error",
    "request_onboarding_permission", "resume_local", "server_url", "set_onboarding_language",
    "set_up_local", "startup_notice", "update_local", "use_local",
};

std::vector<std::string_view> compiled_grant_operations() {
  std::vector<std::string_view> out;
  for (auto key : framework::operation_keys())
    if (key != companion_only_operation) out.push_back(key);
  return out;
}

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
  for (auto key : compiled_grant_operations()) grant.allowed[std::string(key)] = {entry};
  return grant;
}

}  // namespace config
