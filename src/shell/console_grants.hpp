#pragma once
// Command rights of the server's pages: the run-time capabilities that let the server's console,
// companion and quick-ask pages call their commands, added once per server origin and taken away
// again when the application leaves that server.

#include <span>
#include <string>
#include <string_view>

#include "framework/paths.hpp"
#include "platform/result.hpp"
#include "platform/url.hpp"
#include "src/shell/console.hpp"

namespace framework {
class Acl;
class App;
class Webview;
}  // namespace framework

namespace orvane_desktop::console {

// The webviews whose server pages get commands, in the order their capabilities are added.
std::span<const std::string_view> granted_labels();
// The permissions of one of those labels, in order; empty for any other label.
std::span<const std::string_view> permissions_of(std::string_view label);

// The server's origin followed by "/*" ("https://s.example/*", "http://127.0.0.1:8080/*").
std::string remote_pattern(const Url& server);
// "console-{label}-{pattern}".
std::string capability_id(std::string_view label, std::string_view pattern);

// Adds the three capabilities for the server's origin unless this run already did (or tried).
// A refused capability answers the authority's text; those added before it stay.
platform::Status grant(framework::Acl& acl, Granted& granted, const Url& server);
// The same with the application's registered authority and set.
platform::Status grant(framework::App& app, const Url& server);

// What a page load did for its origin's commands.
enum class PageGrant {
  not_saved,  // the page is not of the saved server: nothing given
  unproven,   // the saved server is a local workspace this run has not proven: nothing given
  already,    // this run had given (or tried to give) them
  added,
};
// A page loaded in a window of the server's pages: when it is of the saved server and this run
// has not given that origin its commands, they are added. The saved server is read in the same
// step as the grant, so a page of a server being left cannot take back what the switch withdrew.
// A local workspace's pages get theirs only from the switch or resume that proved the instance
// the person's (`grant`), never from a load: another account may listen at its address.
platform::Result<PageGrant> grant_for_page(framework::Acl& acl, Granted& granted, const framework::Paths& paths,
                                           const Url& page);

// A page that a window of the server's pages committed. While this run holds the commands of the
// saved local workspace's origin, what listens at the workspace's ports must still be the
// person's or the engine's: the instance may have stopped and another account taken its ports
// since it was proven. When it is not (or cannot be told), the origin's commands are taken back
// at once, before the page's scripts can call them, and the failure says why. Any other page
// changes nothing.
platform::Status hold_local_grant(framework::Acl& acl, Granted& granted, const framework::Paths& paths,
                                  const Url& page);

// The capability of one of those windows alone, unless it is in place already; a refusal answers
// the authority's text and the next call tries again. Any other label is refused.
platform::Status grant_window(framework::Acl& acl, Granted& granted, std::string_view label, const Url& server);
platform::Status grant_window(framework::App& app, std::string_view label, const Url& server);
// From now on, every page of the saved server's origin that the webview starts to load (or
// reaches by a redirect) gets its window's commands before its scripts run, whatever the console
// shows (a local workspace's only once this run proved it). For the companion windows, which may
// load the server before the console does.
void grant_on_load(framework::App& app, framework::Webview view);

// Whether this run gave (or tried to give) the server's origin its three windows' commands.
bool is_granted(Granted& granted, const Url& server);

// Takes the capabilities of the server's origin away and forgets the origin, so that pages of a
// server the application has left can call nothing, and coming back grants afresh.
void withdraw(framework::Acl& acl, Granted& granted, const Url& server);
// Withdraws every origin granted so far except `keep`'s.
void withdraw_others(framework::Acl& acl, Granted& granted, const Url& keep);

inline constexpr std::string_view kNoPermissionTables =
    "The permission tables of this application are not ready.";

}  // namespace orvane_desktop::console
