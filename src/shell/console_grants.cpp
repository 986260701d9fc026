#include "src/shell/console_grants.hpp"

#include <array>
#include <vector>

#include "framework/acl.hpp"
#include "framework/app.hpp"
#include "framework/window.hpp"
#include "platform/log.hpp"
#include "src/local_stack/local_instances.hpp"
#include "src/local_stack/local_stack.hpp"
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

// With the set's lock held.
platform::Status add_window(framework::Acl& acl, Granted& granted, std::string_view label, const std::string& pattern) {
  if (granted.given.count({std::string(label), pattern}) > 0) return {};
  framework::Capability capability;
  capability.identifier = capability_id(label, pattern);
  capability.remote = {pattern};
  capability.local = false;
  capability.webviews = {std::string(label)};
  for (auto permission : permissions_of(label)) capability.permissions.emplace_back(permission);
  ORVANE_CHECK(acl.add_capability(capability));
  granted.given.emplace(std::string(label), pattern);
  return {};
}

// With the set's lock held.
void remove_pattern(framework::Acl& acl, Granted& granted, const std::string& pattern) {
  for (auto label : kLabels) {
    acl.remove_capability(capability_id(label, pattern));
    granted.given.erase({std::string(label), pattern});
  }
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

// The three windows' capabilities of the pattern; the caller holds the set's lock.
platform::Status add_locked(framework::Acl& acl, Granted& granted, const std::string& pattern) {
  if (!granted.patterns.insert(pattern).second) return {};
  for (auto label : kLabels) {
    ORVANE_CHECK(add_window(acl, granted, label, pattern));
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
  const auto s = settings::load_or_quarantine(paths).settings;
  if (!s.server_url || !same_origin(page, *s.server_url)) return PageGrant::not_saved;
  const auto pattern = remote_pattern(*s.server_url);
  if (granted.patterns.count(pattern) > 0) return PageGrant::already;
  if (s.deployment == settings::Deployment::Local) return PageGrant::unproven;
  ORVANE_CHECK(add_locked(acl, granted, pattern));
  return PageGrant::added;
}

platform::Status hold_local_grant(framework::Acl& acl, Granted& granted, const framework::Paths& paths,
                                  const Url& page) {
  // Under the set's lock with the saved server, as grant_for_page reads it.
  std::lock_guard lock(granted.mutex);
  const auto s = settings::load_or_quarantine(paths).settings;
  if (s.deployment != settings::Deployment::Local || !s.server_url || !same_origin(page, *s.server_url)) return {};
  const auto pattern = remote_pattern(*s.server_url);
  if (granted.patterns.count(pattern) == 0) return {};
  auto held = [&]() -> platform::Status {
    ORVANE_TRY(auto registered, local_instances::load(paths));
    auto instance = local_instances::select(registered, s.server_url);
    if (!instance) return platform::fail(not_your_workspace(s.server_url->href()));
    return local_stack::verify_listeners(*instance);
  }();
  if (held) return {};
  granted.patterns.erase(pattern);
  remove_pattern(acl, granted, pattern);
  return held;
}

platform::Status grant_window(framework::Acl& acl, Granted& granted, std::string_view label, const Url& server) {
  if (permissions_of(label).empty()) return platform::fail("The window " + std::string(label) + " has no server commands.");
  std::lock_guard lock(granted.mutex);
  return add_window(acl, granted, label, remote_pattern(server));
}

platform::Status grant_window(framework::App& app, std::string_view label, const Url& server) {
  auto acl = app.acl();
  auto granted = app.state<Granted>();
  if (!acl || !granted) return platform::fail(std::string(kNoPermissionTables));
  return grant_window(*acl, *granted, label, server);
}

void grant_on_load(framework::App& app, framework::Webview view) {
  framework::App* a = &app;
  const std::string label = view.label();
  view.on_page_load([a, label](const std::string& address, framework::LoadEvent event) {
    auto page = platform::url::parse(address);
    if (!page) return;
    if (event == framework::LoadEvent::committed) {
      hold_local_workspace(*a, *page);
      return;
    }
    auto acl = a->acl();
    auto granted = a->state<Granted>();
    if (!acl || !granted) return;
    // Read with the saved server under the set's lock, as grant_for_page does, so a page of a
    // server being left cannot take back what the switch withdrew.
    std::lock_guard lock(granted->mutex);
    const auto s = settings::load_or_quarantine(a->paths()).settings;
    if (!s.server_url || !same_origin(*page, *s.server_url)) return;
    const auto pattern = remote_pattern(*s.server_url);
    if (s.deployment == settings::Deployment::Local && granted->patterns.count(pattern) == 0) return;
    if (auto given = add_window(*acl, *granted, label, pattern); !given)
      platform::log::line("console", given.error());
  });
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
  granted.patterns.erase(pattern);
  remove_pattern(acl, granted, pattern);
}

void withdraw_others(framework::Acl& acl, Granted& granted, const Url& keep) {
  const auto kept = remote_pattern(keep);
  std::lock_guard lock(granted.mutex);
  std::set<std::string> left = granted.patterns;
  for (const auto& [label, pattern] : granted.given) left.insert(pattern);
  left.erase(kept);
  for (const auto& pattern : left) {
    remove_pattern(acl, granted, pattern);
    granted.patterns.erase(pattern);
  }
}

}  // namespace orvane_desktop::console
