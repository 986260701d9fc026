#include "framework/acl.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

namespace framework {

namespace {

// Every operation a page can name. The compiled-in grant names all but "window:set_position",
// which only the run-time grants of the companion window give.
constexpr std::array<std::string_view, 96> operations = {
    // application information
    "app:name", "app:version", "app:identifier", "app:bundle_type", "app:framework_version",
    "app:supports_multiple_windows", "app:register_listener", "app:remove_listener",
    // events
    "event:listen", "event:unlisten", "event:emit", "event:emit_to",
    // images
    "image:new", "image:from_bytes", "image:from_path", "image:rgba", "image:size",
    // menus
    "menu:new", "menu:create_default", "menu:append", "menu:prepend", "menu:insert", "menu:remove",
    "menu:remove_at", "menu:items", "menu:get", "menu:popup", "menu:set_as_app_menu",
    "menu:set_as_window_menu", "menu:set_as_help_menu", "menu:set_as_windows_menu", "menu:text",
    "menu:set_text", "menu:is_enabled", "menu:set_enabled", "menu:is_checked", "menu:set_checked",
    "menu:set_accelerator", "menu:set_icon",
    // paths
    "path:resolve_directory", "path:resolve", "path:normalize", "path:join", "path:dirname",
    "path:basename", "path:extname", "path:is_absolute",
    // resources held by pages
    "resources:close",
    // tray
    "tray:new", "tray:get_by_id", "tray:remove_by_id", "tray:set_icon", "tray:set_icon_as_template",
    "tray:set_icon_with_template", "tray:set_menu", "tray:set_show_menu_on_left_click",
    "tray:set_temp_dir_path", "tray:set_title", "tray:set_tooltip", "tray:set_visible",
    // webviews
    "webview:list", "webview:position", "webview:size", "webview:toggle_devtools",
    // windows
    "window:list", "window:available_monitors", "window:current_monitor", "window:primary_monitor",
    "window:monitor_from_point", "window:cursor_position", "window:inner_position",
    "window:inner_size", "window:outer_position", "window:outer_size", "window:scale_factor",
    "window:theme", "window:title", "window:is_always_on_top", "window:is_closable",
    "window:is_decorated", "window:is_enabled", "window:is_focused", "window:is_fullscreen",
    "window:is_maximizable", "window:is_maximized", "window:is_minimizable", "window:is_minimized",
    "window:is_resizable", "window:is_visible", "window:activity_name", "window:scene_identifier",
    "window:start_dragging", "window:internal_toggle_maximize", "window:set_position",
    // deep link, URL opener
    "deeplink:get_current", "opener:open_url",
};

constexpr std::string_view local_scheme = "orvane-app";
constexpr std::string_view local_host = "localhost";

std::string permission_suffix(std::string_view key) {
  if (auto colon = key.rfind(':'); colon != std::string_view::npos) key.remove_prefix(colon + 1);
  std::string name(key);
  std::replace(name.begin(), name.end(), '_', '-');
  return name;
}

std::string refusal(std::string_view key) { return "Command " + std::string(key) + " not allowed by ACL"; }

bool origin_matches(const GrantEntry& entry, const std::optional<platform::url::Url>& url, bool local) {
  if (entry.local) return local;
  return !local && url && entry.remote && entry.remote->matches(*url);
}

bool contains(const std::vector<std::string>& labels, std::string_view label) {
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

// A window's grants reach only its own webview, which carries the window's label (labels are
// unique among windows and webviews); a child webview is matched by its own label alone.
bool caller_matches(const GrantEntry& entry, const Caller& caller) {
  if (contains(entry.webviews, caller.webview)) return true;
  return caller.webview == caller.window && contains(entry.windows, caller.window);
}

bool is_denied(const Grant& grant, std::string_view key, const std::optional<platform::url::Url>& url, bool local) {
  auto it = grant.denied.find(key);
  if (it == grant.denied.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const GrantEntry& e) { return origin_matches(e, url, local); });
}

bool is_allowed(const Grant& grant, std::string_view key, const Caller& caller,
                const std::optional<platform::url::Url>& url, bool local,
                std::optional<std::string_view> target = std::nullopt) {
  auto it = grant.allowed.find(key);
  if (it == grant.allowed.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(), [&](const GrantEntry& e) {
    return origin_matches(e, url, local) && caller_matches(e, caller) && (!target || contains(e.targets, *target));
  });
}

std::optional<std::uint16_t> read_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

Manifest manifest_of(std::span<const std::string_view> keys) {
  Manifest manifest;
  for (auto key : keys) {
    auto name = permission_suffix(key);
    Permission allow{"allow-" + name, {std::string(key)}, {}};
    Permission deny{"deny-" + name, {}, {std::string(key)}};
    manifest.permissions.emplace(allow.identifier, allow);
    manifest.permissions.emplace(deny.identifier, deny);
  }
  return manifest;
}

std::span<const std::string_view> operation_keys() { return operations; }

bool is_operation_key(std::string_view key) {
  return std::find(operations.begin(), operations.end(), key) != operations.end();
}

Manifests framework_manifests() {
  std::map<std::string, std::vector<std::string_view>> by_area;
  for (auto key : operations) by_area[std::string(key.substr(0, key.find(':')))].push_back(key);
  Manifests manifests;
  for (auto& [area, keys] : by_area) manifests.emplace("core:" + area, manifest_of(keys));
  return manifests;
}

platform::Result<UrlPattern> UrlPattern::parse(std::string_view text) {
  auto invalid = [&] { return platform::fail("The URL pattern \"" + std::string(text) + "\" is not one the framework can match."); };
  UrlPattern pattern;
  pattern.text_ = std::string(text);

  auto sep = text.find("://");
  if (sep == std::string_view::npos) return invalid();
  auto scheme = text.substr(0, sep);
  if (scheme != "http" && scheme != "https") return invalid();
  pattern.scheme_ = std::string(scheme);

  auto rest = text.substr(sep + 3);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return invalid();
  auto authority = rest.substr(0, slash);
  auto path = rest.substr(slash);

  // Only the characters a host, a port and the wildcard need: no user info, no escapes, no
  // blanks or other bytes that the URL parser would drop or rewrite.
  auto authority_char = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == ':' || c == '[' || c == ']' || c == '*';
  };
  if (authority.empty() || !std::all_of(authority.begin(), authority.end(), authority_char)) return invalid();

  std::string_view host = authority, port;
  bool has_port = false;
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return invalid();
    host = authority.substr(0, close + 1);
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return invalid();
      has_port = true;
      port = after.substr(1);
    }
  } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    has_port = true;
  }

  if (host == "*") {
    pattern.host_ = std::nullopt;
  } else {
    if (host.empty() || host.find('*') != std::string_view::npos) return invalid();
    auto parsed = platform::url::parse(std::string(scheme) + "://" + std::string(host) + "/");
    if (!parsed) return invalid();
    pattern.host_ = parsed->hostname();
  }

  if (!has_port) {
    pattern.port_rule_ = PortRule::scheme_default;
  } else if (port == "*") {
    pattern.port_rule_ = PortRule::any;
  } else {
    auto number = read_port(port);
    if (!number) return invalid();
    std::uint16_t default_port = scheme == "https" ? 443 : 80;
    if (*number == default_port) {
      pattern.port_rule_ = PortRule::scheme_default;
    } else {
      pattern.port_rule_ = PortRule::exact;
      pattern.port_ = *number;
    }
  }

  // The path is compared with the parsed URL's serialised path and query, so it must be in that
  // form already: printable ASCII, no fragment, a wildcard only at the end.
  auto star = path.find('*');
  if (star != std::string_view::npos && star != path.size() - 1) return invalid();
  for (unsigned char c : path)
    if (c <= 0x20 || c >= 0x7f || c == '#' || c == '\\') return invalid();
  pattern.path_prefix_ = star != std::string_view::npos;
  pattern.path_ = std::string(pattern.path_prefix_ ? path.substr(0, star) : path);
  return pattern;
}

bool UrlPattern::matches(const platform::url::Url& url) const {
  if (url.scheme() != scheme_ || url.has_credentials()) return false;
  if (host_ && url.hostname() != *host_) return false;
  switch (port_rule_) {
    case PortRule::any: break;
    case PortRule::scheme_default:
      if (url.port_number()) return false;
      break;
    case PortRule::exact:
      if (url.port_number() != port_) return false;
      break;
  }
  auto target = url.pathname() + url.search();
  return path_prefix_ ? target.starts_with(path_) : target == path_;
}

bool is_local_page(const platform::url::Url& url) {
  return url.scheme() == local_scheme && url.has_host() && url.hostname() == local_host && !url.port_number() &&
         !url.has_credentials();
}

Acl::Acl(Manifests manifests, Grant compiled) : manifests_(std::move(manifests)), compiled_(std::move(compiled)) {}

platform::Status Acl::judge(std::string_view key, const Caller& caller) const {
  auto url = platform::url::parse(caller.url);
  bool local = url && is_local_page(*url);

  std::lock_guard lock(mutex_);
  if (is_denied(compiled_, key, url, local)) return platform::fail(refusal(key));
  for (const auto& [id, grant] : capabilities_)
    if (is_denied(grant, key, url, local)) return platform::fail(refusal(key));

  if (is_allowed(compiled_, key, caller, url, local)) return platform::ok();
  for (const auto& [id, grant] : capabilities_)
    if (is_allowed(grant, key, caller, url, local)) return platform::ok();
  return platform::fail(refusal(key));
}

platform::Status Acl::judge_target(std::string_view key, const Caller& caller, std::string_view target) const {
  auto url = platform::url::parse(caller.url);
  bool local = url && is_local_page(*url);
  std::lock_guard lock(mutex_);
  if (is_allowed(compiled_, key, caller, url, local, target)) return platform::ok();
  for (const auto& [id, grant] : capabilities_)
    if (is_allowed(grant, key, caller, url, local, target)) return platform::ok();
  return platform::fail(refusal(key) + " on " + std::string(target));
}

platform::Status Acl::add_capability(const Capability& capability) {
  const auto& id = capability.identifier;
  if (id.empty()) return platform::fail("A capability needs an identifier.");
  if (capability.remote.empty() && !capability.local)
    return platform::fail("The capability " + id + " covers no pages.");
  if (capability.windows.empty() && capability.webviews.empty())
    return platform::fail("The capability " + id + " names no window or webview.");

  // One entry per page origin the capability covers; every permission's keys share them.
  std::vector<GrantEntry> entries;
  if (capability.local)
    entries.push_back({true, std::nullopt, capability.windows, capability.webviews, capability.targets});
  for (const auto& text : capability.remote) {
    ORVANE_TRY(auto pattern, UrlPattern::parse(text));
    entries.push_back({false, std::move(pattern), capability.windows, capability.webviews, capability.targets});
  }

  // The manifests never change, so permissions resolve before the lock is taken.
  Grant grant;
  for (const auto& name : capability.permissions) {
    std::string_view manifest_name = app_manifest_name, identifier = name;
    if (auto colon = identifier.rfind(':'); colon != std::string_view::npos) {
      manifest_name = identifier.substr(0, colon);
      identifier = identifier.substr(colon + 1);
    }
    const Permission* permission = nullptr;
    if (auto m = manifests_.find(manifest_name); m != manifests_.end())
      if (auto p = m->second.permissions.find(identifier); p != m->second.permissions.end()) permission = &p->second;
    if (!permission) return platform::fail("The permission " + name + " is in no permission manifest.");
    for (const auto& key : permission->allowed) {
      auto& list = grant.allowed[key];
      list.insert(list.end(), entries.begin(), entries.end());
    }
    for (const auto& key : permission->denied) {
      auto& list = grant.denied[key];
      list.insert(list.end(), entries.begin(), entries.end());
    }
  }

  std::lock_guard lock(mutex_);
  if (!capabilities_.emplace(id, std::move(grant)).second)
    return platform::fail("A capability named " + id + " exists already.");
  return platform::ok();
}

bool Acl::remove_capability(std::string_view identifier) {
  std::lock_guard lock(mutex_);
  auto it = capabilities_.find(identifier);
  if (it == capabilities_.end()) return false;
  capabilities_.erase(it);
  return true;
}

}  // namespace framework
