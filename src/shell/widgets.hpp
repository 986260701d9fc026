#pragma once
// "orvane:" deep links: widget links that open a part of the console or the quick-ask panel,
// and the browser sign-in return. The rules here decide; the hooks act (windows, panels and the
// sign-in state live elsewhere), so the same code serves the first launch and later deliveries.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/result.hpp"
#include "platform/url.hpp"
#include "src/settings/appearance.hpp"
#include "shell_core/sign_in.hpp"
#include "src/settings/settings.hpp"

namespace orvane_desktop::widgets {

enum class Widget { Chat, Inbox, Activity, QuickAsk };

// The widget of a link "orvane://widget/<path>" with nothing else in it (no credentials, port,
// query or fragment, the path exactly "/chat", "/inbox", "/activity" or "/quick-ask").
std::optional<Widget> widget_link(std::string_view link);
std::optional<Widget> widget_link(const platform::url::Url& link);

// The console path a widget opens; none for the quick-ask panel.
std::optional<std::string_view> console_path(Widget widget);

// What a widget link does.
struct BringConsole {};  // no server saved: the console with its first page
struct OpenConsoleAt {
  std::string path;
};
struct ShowQuickAsk {
  platform::url::Url server_url;
  appearance::Appearance appearance;
};
using WidgetAction = std::variant<BringConsole, OpenConsoleAt, ShowQuickAsk>;

WidgetAction widget_action(Widget widget, const settings::Settings& settings);

// A delivery's payload: a JSON array of absolute URLs. None when it does not read.
std::optional<std::vector<platform::url::Url>> read_payload(std::string_view payload);

// How the handler acts on what the decisions give.
struct Hooks {
  // settings::current for widget links.
  std::function<settings::Settings()> current_settings;
  // Runs a widget action: bring_console, open_in_console_at or quick_ask::show; `done` gets its
  // outcome once (open_in_console_at knows it only after the console page ran its script).
  std::function<void(const WidgetAction&, std::function<void(platform::Status)> done)> act;
  // The saved server address for a sign-in return (the strict settings read; none when the
  // file cannot be read or no server is saved).
  std::function<std::optional<platform::url::Url>()> saved_server;
  // PendingSignIn::finish: the server's callback address and the nonce for a link that completes
  // the pending sign-in, none otherwise.
  std::function<std::optional<std::pair<platform::url::Url, std::string>>(
      const std::optional<platform::url::Url>& server, std::string_view link)>
      finish_sign_in;
  // SignInProof::remember.
  std::function<platform::Status(const platform::url::Url& callback, std::string verifier)> remember_proof;
  // Whether the console window "main" exists.
  std::function<bool()> console_exists;
  // Navigates "main" to the callback address, then focuses it (a focus failure is ignored).
  std::function<platform::Status(const platform::url::Url& callback)> open_callback;
  // Where failures go: one line on standard error.
  std::function<void(std::string_view line)> complain;
};

// Fills finish_sign_in and remember_proof from the application's sign-in state.
void use_sign_in_state(Hooks& hooks, shell_core::PendingSignIn& pending, shell_core::SignInProof& proof);

// widgets::handle: acts on a widget link. False when it is no widget link (nothing happens, `done`
// is not called); otherwise true, and `done` gets the action's outcome.
bool handle(const Hooks& hooks, const platform::url::Url& link, std::function<void(platform::Status)> done);

// One delivery of opened links: the first widget link is acted on; when there is none, the
// first link that completes the pending sign-in sends the console to the server's callback page.
void handle_links(const Hooks& hooks, std::string_view payload);

// The links the process was started with: widget links only, one after the other (the next once
// the previous one's action ended), each failure reported as "widget launch: {message}".
void handle_launch_links(const Hooks& hooks, const std::vector<std::string>& links);

// Failure lines.
std::string widget_failure(std::string_view message);          // "widget: …"
std::string widget_launch_failure(std::string_view message);   // "widget launch: …"
std::string sign_in_failure(std::string_view message);         // "Could not finish signing in: …"

}  // namespace orvane_desktop::widgets
