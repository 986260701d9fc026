#pragma once
// In-application browser tabs: child webviews of the console window "main" that agents drive
// through an injected page script, and that the console shows beside the chat. The person can
// take a tab over at any moment (it is then "held") and hand it back from the console.
//
// The registry holds no webviews: a tab's webview is the one labelled with the tab id. Whoever
// takes a tab out of the registry closes its webview. Webviews are touched on the main thread
// only; the operations below hop there themselves.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/window.hpp"
#include "platform/guarded.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"
#include "platform/url.hpp"

namespace framework {
class App;
}

namespace orvane_desktop::native_browser {

using Json = platform::json::Value;
using Clock = std::chrono::steady_clock;
using Domains = std::optional<std::vector<std::string>>;

inline constexpr std::string_view kTabPrefix = "native-browser-";
inline constexpr std::string_view kConsoleLabel = "main";
inline constexpr std::size_t kTabLimit = 8;
inline constexpr std::size_t kConsentLimit = 128;
inline constexpr auto kLeaseLife = std::chrono::seconds(120);
inline constexpr auto kIdleLife = std::chrono::seconds(7200);
inline constexpr std::size_t kMountLimit = 64;
inline constexpr std::size_t kReplyLimit = 2'097'152;
inline constexpr std::string_view kHeld = "The person holds this browser. Wait for hand-back.";

// The page script every tab carries (embedded text assets of this module): the script of the
// tab's own script world, out of the page's reach, and the gate in the page's world through which
// an agent's expression runs there.
inline constexpr std::string_view kScriptWorld = "orvane-native";
std::string_view page_script();
std::string_view gate_script();

struct Consent {
  std::string scope;
  Domains allowed_domains;
};

struct Tab {
  std::optional<std::string> scope;
  std::optional<std::string> consent_scope;
  Domains allowed_domains;
  std::optional<std::string> lease;
  std::optional<std::string> mount;
  Clock::time_point last_used{};
  Clock::time_point lease_renewed{};
  std::shared_ptr<std::atomic<bool>> held = std::make_shared<std::atomic<bool>>(false);

  bool lease_live(Clock::time_point now) const;
};

struct Registry {
  std::vector<Consent> consents;  // oldest first
  std::map<std::string, Tab> tabs;
  std::uint64_t generation = 0;

  // Raises the generation, forgets every consent, and hands over every tab.
  std::map<std::string, Tab> disconnect();
  // The person closed the tab: raises the generation, removes it, and drops its conversation's
  // consent when no other tab shares that consent scope.
  void close_by_person(const std::string& id);
  bool consented(const std::optional<std::string>& consent_scope, const Domains& domains) const;
  platform::Status approve(std::uint64_t started, const std::optional<std::string>& consent_scope,
                           const Domains& domains);
  // The first step of every open: stale leases are cleared, and tabs whose webview is gone,
  // unscoped tabs that just lost their lease and tabs idle for two hours are removed. Gives the
  // removed ids.
  std::vector<std::string> sweep(Clock::time_point now, const std::function<bool(const std::string&)>& has_webview);
};

// Registered once at start, empty.
struct NativeBrowsers {
  NativeBrowsers();
  ~NativeBrowsers();

  platform::Guarded<Registry> registry;
  // The asynchronous locks: one open at a time, one "show" or "hide" at a time.
  struct Locks;
  std::shared_ptr<Locks> locks;

  // Asks the person whether a conversation may use tabs; `answer` once, on any thread.
  // Unset: the native dialog.
  std::function<void(const std::string& title, const std::string& message, std::function<void(bool)> answer)> ask;
};

inline constexpr std::string_view kConsentTitle = "Allow browsing for this conversation?";
inline constexpr std::string_view kConsentMessage =
    "Allow this agent to use browser tabs for this conversation? They have a separate private session and can "
    "reach websites and local network apps. You will not be asked again for each tab or message. Close this "
    "conversation's last browser tab or disconnect this computer to revoke access. Your personal browser is not "
    "shared.";

// {"x", "y", "width", "height"}, numbers, or an array of the four in that order.
platform::Result<Json> read_bounds(const platform::json::Node& node);

// Whether a tab may visit the address: http(s), no credentials, no explicit port 0, a host, and
// (when patterns are given) a host that one of the shell-style patterns matches whole.
bool allowed(const platform::url::Url& url, const Domains& patterns);
// One pattern against a lowered host; nothing when the pattern is invalid.
std::optional<bool> pattern_matches(std::string_view pattern, std::string_view host);

// The lease gate of every agent operation on an existing tab: gives the tab id.
platform::Result<std::string> leased(framework::App& app, const Json& args);
platform::Result<std::string> leased(Registry& registry, const Json& args, Clock::time_point now);

// ---- the agent's operations (device-link calls; any worker) ----

// "browser.open", "browser.release", "browser.heartbeat", "browser.control" and the commands.
platform::async::Task<platform::Result<Json>> run(framework::App& app, std::string op, Json args);
platform::async::Task<platform::Result<Json>> open(framework::App& app, Json args);

// ---- evaluation in a tab ----

// Where a script runs: the tab's own script world, whose script globals the page cannot reach,
// or the page's world.
enum class World { own, page };

// One evaluation of a JSON.stringify script: one reply within 5 seconds, at most 2 MiB.
platform::async::Task<platform::Result<Json>> evaluated(framework::Webview view, std::string script, World world);
// An agent's expression, in the page's world: it may return a promise or be cut off by a new
// document (null when `navigation_ok`, else "Execution context was destroyed"), settled within 7
// seconds. What hands its value back is the gate's, out of the page's reach.
platform::async::Task<platform::Result<Json>> evaluate_inner(framework::Webview view, std::string expression,
                                                            bool navigation_ok);
// An expression of ours in the tab's own world (synchronous): its value, or "The page could not
// complete this script." when it throws.
platform::async::Task<platform::Result<Json>> evaluate_own(framework::Webview view, std::string expression);
// An agent action: the agent's expression in the page's world, or our input emulation in our own.
platform::async::Task<platform::Result<Json>> perform_action(framework::App& app, std::string id,
                                                            framework::Webview view, std::string expression,
                                                            World world);
platform::async::Task<platform::Result<bool>> is_held(framework::App& app, std::string id, framework::Webview view);
platform::async::Task<platform::Status> set_held(framework::App& app, std::string id, framework::Webview view,
                                                 bool held);
platform::async::Task<platform::Status> navigate(framework::App& app, std::string id, std::string address);
platform::async::Task<platform::Result<framework::Webview>> page(framework::App& app, std::string id);

// ---- the console's side ----

// `native_browser_view`: blocks its (blocking-pool) thread until the action is done.
platform::Result<Json> view(framework::App& app, const std::string& caller, const std::string& id,
                            const std::string& action, const Json& bounds, const std::optional<std::string>& url,
                            const std::optional<std::string>& mount);
platform::async::Task<platform::Result<Json>> view_task(framework::App& app, std::string caller, std::string id,
                                                       std::string action, Json bounds,
                                                       std::optional<std::string> url,
                                                       std::optional<std::string> mount);
// `native_browser_input` from a tab's page (main thread).
platform::Status input(framework::App& app, const std::string& caller);
// The menu's Back, Forward and Reload on the shown tab (main thread): true when a tab was shown.
platform::Result<bool> handle_menu(framework::App& app, std::string_view action);
// Hides every tab; the console's page loads call it (main thread).
void hide_all(framework::App& app);
// Takes every tab out of the registry and closes its webview (any thread but a runtime worker
// waiting on the main thread).
void close_all(framework::App& app);

}  // namespace orvane_desktop::native_browser
