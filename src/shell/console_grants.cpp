#include "src/shell/console_grants.hpp"

#include <array>
#include <vector>

#include "framework/acl.hpp"
#include "framework/app.hpp"
#include "src/settings/settings.hpp"

namespace orvane_desktop::console {

namespace {

constexpr std::array<std::string_view, 3> kLabels = {"main", "glimmet", "quick-ask"};

constexpr std::array<std::string_view, 48> kMain = {
    "allow-native-browser-view", "allow-desktop-state", "allow-desktop-activity",
    "allow-desktop-retry-screenshot", "allow-desktop-readiness", "allow-desktop-request-permission",
    "allow-desktop-is-focused", "allow-change-server", "allow-set-appearance", "allow-set-glimmet",
    "allow-set-shortcut", "allow-set-window-preferences", "allow-notify", "allow-set-badge",
    "allow-finish-onboarding", "allow-take-shared", "allow-pin-agent", "allow-unpin-agent",
    "allow-oauth-verifier", "allow-open-consent", "allow-device-status", "allow-device-link",
    "allow-device-unlink", "allow-local-allow-computer", "allow-local-revoke-computer",
    "allow-routine-choose-folder", "allow-routine-allow", "allow-routine-grants",
    "allow-routine-revoke", "allow-local-grants", "allow-local-pick-folder", "allow-local-revoke",
    "allow-local-files", "allow-local-file", "allow-local-agents", "allow-local-agent-prepare",
    "allow-local-agent-options", "allow-local-agent-sign-in", "allow-local-agent-sign-out",
    "allow-local-skills", "allow-local-services", "allow-local-save-service",
    "allow-local-remove-service", "allow-page-error", "core:event:allow-listen",
    "core:event:allow-unlisten", "core:window:allow-start-dragging",
    "core:window:allow-internal-toggle-maximize"};

constexpr std::array<std::string_view, 17> kGlimmet = {
    "allow-desktop-state", "allow-save-glimmet-position", "allow-resize-glimmet",
    "allow-glimmet-menu", "allow-open-in-console", "allow-open-chat", "allow-show-console",
    "allow-page-error", "core:event:allow-listen", "core:event:allow-unlisten",
    "core:window:allow-start-dragging", "core:window:allow-set-position",
    "core:window:allow-outer-position", "core:window:allow-outer-size",
    "core:window:allow-scale-factor", "core:window:allow-current-monitor",
    "core:window:allow-cursor-position"};

constexpr std::array<std::string_view, 14> kQuickAsk = {
    "allow-desktop-state", "allow-desktop-activity", "allow-resize-quick-ask",
    "allow-hide-quick-ask", "allow-quick-ask-pinned", "allow-set-quick-ask-pinned",
    "allow-set-quick-ask-picker-open", "allow-take-context-files",
    "allow-open-accessibility-settings", "allow-open-in-console", "allow-page-error",
    "core:event:allow-listen", "core:event:allow-unlisten", "core:window:allow-start-dragging"};

void remove_pattern(framework::Acl& acl, const std::string& pattern) {
  for (auto label : kLabels) acl.remove_capability(capability_id(label, pattern));
}

}  // namespace

std::span<const std::string_view> granted_labels() { return kLabels; }

std::span<const std::string_view> permissions_of(std::string_view label) {
  if (label == "main") return kMain;
  if (label == "glimmet") return kGlimmet;
  if (label == "quick-ask") return kQuickAsk;
  return {};
}

std::string remote_pattern(const Url& server) { return server.origin() + "/*"; }

std::string capability_id(std::string_view label, std::string_view pattern) {
  return "console-" + std::string(label) + "-" + std::string(pattern);
}

// The three capabilities of the pattern; the caller holds the set's lock.
platform::Status add_locked(framework::Acl& acl, Granted& granted, const std::string& pattern) {
  if (!granted.patterns.insert(pattern).second) return {};
  for (auto label : kLabels) {
    framework::Capability capability;
    capability.identifier = capability_id(label, pattern);
    capability.remote = {pattern};
    capability.local = false;
    capability.webviews = {std::string(label)};
    for (auto permission : permissions_of(label)) capability.permissions.emplace_back(permission);
    ORVANE_CHECK(acl.add_capability(capability));
  }
  return {};
}

platform::Status grant(framework::Acl& acl, Granted& granted, const Url& server) {
  std::lock_guard lock(granted.mutex);
  return add_locked(acl, granted, remote_pattern(server));
}

platform::Result<PageGrant> grant_for_page(framework::Acl& acl, Granted& granted, const framework::Paths& paths,
                                           const Url& page) {
  // The saved server is read under the set's lock: a switch saves the new server before it
  // withdraws the old one under this lock, so either this runs first and its grant is withdrawn,
  // or it reads the new server.
  std::lock_guard lock(granted.mutex);
  const auto saved = settings::load_or_quarantine(paths).settings.server_url;
  if (!saved || !same_origin(page, *saved)) return PageGrant::not_saved;
  const auto pattern = remote_pattern(*saved);
  if (granted.patterns.count(pattern) > 0) return PageGrant::already;
  ORVANE_CHECK(add_locked(acl, granted, pattern));
  return PageGrant::added;
}

platform::Status grant(framework::App& app, const Url& server) {
  auto acl = app.acl();
  auto granted = app.state<Granted>();
  if (!acl || !granted) return platform::fail(std::string(kNoPermissionTables));
  return grant(*acl, *granted, server);
}

bool is_granted(Granted& granted, const Url& server) {
  std::lock_guard lock(granted.mutex);
  return granted.patterns.count(remote_pattern(server)) > 0;
}

void withdraw(framework::Acl& acl, Granted& granted, const Url& server) {
  const auto pattern = remote_pattern(server);
  std::lock_guard lock(granted.mutex);
  if (granted.patterns.erase(pattern) == 0) return;
  remove_pattern(acl, pattern);
}

void withdraw_others(framework::Acl& acl, Granted& granted, const Url& keep) {
  const auto kept = remote_pattern(keep);
  std::lock_guard lock(granted.mutex);
  for (auto it = granted.patterns.begin(); it != granted.patterns.end();) {
    if (*it == kept) {
      ++it;
      continue;
    }
    remove_pattern(acl, *it);
    it = granted.patterns.erase(it);
  }
}

}  // namespace orvane_desktop::console
