#pragma once
// The permission authority: every call a page makes through the page bridge is judged here first.
//
// A call names a key: an application command ("connect") or a framework operation
// ("window:start_dragging"; framework keys always hold a ":", application commands never do).
// It is allowed when a grant in force holds the key for the calling webview and page, and no
// grant covering the page's origin denies it.
//
// Grants come from two places: the compiled-in grant, handed over resolved at construction and
// never changed, and capabilities added while the program runs, which name permissions of the
// manifests and can be withdrawn again by identifier (a server's pages lose their rights when the
// application leaves that server).
//
// Pages are judged per webview. An entry naming windows applies only to a window's own webview
// (the one labelled like its window); a child webview placed in a window (an in-app tab) gets
// only what entries naming its own label give it.
//
// The bridge, on the main thread, for each invoke:
//   if (auto allowed = acl.judge(command, {window_label, webview_label, document_url}); !allowed)
//     return reject(allowed.error());   // "Command x not allowed by ACL"
// where document_url is the address of the document that made the call, as the engine
// attributes it (never the webview's current address read when the message arrives).

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "platform/url.hpp"

namespace framework {

// One permission of a manifest: the keys it allows or denies.
struct Permission {
  std::string identifier;
  std::vector<std::string> allowed;
  std::vector<std::string> denied;
};

// A manifest: permissions by identifier, in byte order of the identifiers.
struct Manifest {
  std::map<std::string, Permission, std::less<>> permissions;
};

// The table of manifests, by name. A permission is named "manifest:identifier"; a bare
// identifier names one of the application's own manifest, stored under app_manifest_name.
using Manifests = std::map<std::string, Manifest, std::less<>>;
inline constexpr std::string_view app_manifest_name = "__app-acl__";

// The pair of permissions of each key: "allow-" and "deny-" followed by the key's name (after
// its area for framework keys) with every "_" written as "-". `connect` gives "allow-connect"
// and "deny-connect"; "window:start_dragging" gives "allow-start-dragging".
Manifest manifest_of(std::span<const std::string_view> keys);

// The framework's operations, by key "area:operation", and its manifests "core:{area}"
// (so "core:window:allow-start-dragging" allows "window:start_dragging").
std::span<const std::string_view> operation_keys();
bool is_operation_key(std::string_view key);
Manifests framework_manifests();

// A remote URL pattern: "scheme://host[:port]/path".
//   scheme  http or https
//   host    a host, or "*" for any host
//   port    a port, "*" for any port, or left out for the scheme's default port only
//   path    a path; a "*" at its end (and nowhere else) stands for any rest, query included
// A URL matches when, parsed by the URL Standard, its parts equal the pattern's; a URL that
// carries a user name or password matches no pattern. "https://host/*" covers every page of
// that origin; "https://*:*/*" every https page.
class UrlPattern {
 public:
  static platform::Result<UrlPattern> parse(std::string_view text);
  bool matches(const platform::url::Url& url) const;
  const std::string& text() const { return text_; }

 private:
  enum class PortRule { scheme_default, any, exact };
  std::string text_;
  std::string scheme_;
  std::optional<std::string> host_;  // nullopt: any host
  PortRule port_rule_ = PortRule::scheme_default;
  std::uint16_t port_ = 0;
  std::string path_;
  bool path_prefix_ = false;
};

// Whether a document address is one of the application's own pages (orvane-app://localhost).
bool is_local_page(const platform::url::Url& url);

// One resolved permission of one key: which pages (local, or remote matching a pattern) in
// which windows or webviews it covers. Labels match exactly and case-sensitively.
// A window or webview operation acts on the caller's own window or webview; `targets` names the
// other windows and webviews (by label) that the entry lets it act on as well.
struct GrantEntry {
  bool local = false;
  std::optional<UrlPattern> remote;  // set exactly when local is false
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::vector<std::string> targets = {};
};

// A resolved grant: entries by key. Denied entries are consulted first.
struct Grant {
  std::map<std::string, std::vector<GrantEntry>, std::less<>> allowed;
  std::map<std::string, std::vector<GrantEntry>, std::less<>> denied;
};

// A capability added while the program runs: permissions (named as in the manifests) for pages
// of the listed remote patterns (and of the application's own origin when `local` is set) in
// the listed windows and webviews.
struct Capability {
  std::string identifier;
  std::vector<std::string> remote;
  bool local = false;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::vector<std::string> permissions;
  // Windows and webviews other than the caller's own that its window and webview operations may
  // act on; none: its own only.
  std::vector<std::string> targets = {};
};

// Who made a call: the labels of its window and webview and the address of its document.
struct Caller {
  std::string_view window;
  std::string_view webview;
  std::string_view url;
};

class Acl {
 public:
  Acl(Manifests manifests, Grant compiled);
  Acl(const Acl&) = delete;
  Acl& operator=(const Acl&) = delete;

  // Nothing when the call may go on, else "Command {key} not allowed by ACL".
  platform::Status judge(std::string_view key, const Caller& caller) const;
  // For a window or webview operation that names a target other than the caller's own window
  // (or webview): nothing when an entry allowing the key for the caller names the target, else
  // "Command {key} not allowed by ACL on {target}". Judge the key itself first.
  platform::Status judge_target(std::string_view key, const Caller& caller, std::string_view target) const;

  // Adds a capability, all or nothing: every pattern must parse, every permission must be in a
  // manifest and the identifier must be new. What was granted before stays as it is.
  platform::Status add_capability(const Capability& capability);
  // Withdraws a capability added before; false when none has that identifier. The compiled-in
  // grant cannot be withdrawn.
  bool remove_capability(std::string_view identifier);

 private:
  mutable std::mutex mutex_;
  const Manifests manifests_;
  const Grant compiled_;
  std::map<std::string, Grant, std::less<>> capabilities_;
};

}  // namespace framework
