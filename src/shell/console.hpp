#pragma once
// The application shell: the console window and its navigation, the console commands and their
// grants, connecting and switching servers, deep links, widgets, the tray and its menu,
// diagnostics and the updater. It wires the subsystems below it; the companion sits above it.
//
// The rules that decide which server the application talks to, what the console window shows
// first, and where console navigation may go; plus the console window's size, title and
// colour rules. Everything here is free of windows, so start-up and the commands share it.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/windows.hpp"
#include "framework/window.hpp"
#include "platform/guarded.hpp"
#include "platform/result.hpp"
#include "platform/url.hpp"

namespace framework {
class App;
class Paths;
}  // namespace framework
namespace orvane_desktop::settings {
struct Settings;
}
namespace shell_core {
class PendingSignIn;
class SignInProof;
}

namespace orvane_desktop::console {

using platform::url::Url;

// ---- server choice and first page ----

// The embedded first-run and connection page, by its relative path.
inline constexpr std::string_view kFirstRunPage = "index.html";
// The embedded pages' own origin.
inline constexpr std::string_view kEmbeddedScheme = "orvane-app";
inline constexpr std::string_view kEmbeddedHost = "localhost";

// Path prefixes of invitation links, in this order. Vietnamese has none.
inline constexpr std::array<std::string_view, 4> kInvitationLanguages = {"en", "pl", "de", "tr"};

inline constexpr std::string_view kTypeAServer =
    "Hãy nhập địa chỉ máy chủ HTTPS hoặc một liên kết mời hợp lệ.";
inline constexpr std::string_view kNoCredentials = "A server address cannot contain credentials.";
inline constexpr std::string_view kOriginalInvitation =
    "Paste the original invitation link from your teammate.";

// The value of the first `--server` option among the arguments after the program name:
// "--server VALUE" (the next argument, whatever it is) or "--server=VALUE" (may be empty).
std::optional<std::string> server_argument(std::span<const std::string> args);

// The server settled at start, before the first page is chosen: `--server` (checked by the
// server-address rule), then the built-in hosted server when neither a server nor a deployment
// is saved, then the administrator's policy asked with the server left by those two. When the
// saved server changes, the previous server's local authority is cleared and a new connection
// revision issued, as a server switch does.
struct StartServer {
  bool changed = false;            // the settings differ from the file read: save them
  std::vector<std::string> lines;  // for standard error, one line each
};
using PolicyServerFor = std::function<std::optional<Url>(const std::optional<Url>& saved)>;
StartServer choose_start_server(settings::Settings& settings, std::span<const std::string> args,
                                std::string_view builtin_server,
                                const PolicyServerFor& policy_server_for);

// Whether the server accepts a TCP connection: each resolved address is tried for at most 1 s
// on a thread of its own, and the caller waits at most 2 s in all. Nothing is sent.
platform::Status reachable(const Url& server);
// The probe itself, for a host name (or IP text, IPv6 without brackets) and port: true when one
// of the resolved addresses accepted a connection within the limits above.
bool answers(const std::string& host, std::uint16_t port);
// The unreachable sentence for an address text.
std::string unreachable_sentence(std::string_view address);
// The sentence for a server that took the connection and sent no page within the bound.
std::string unanswered_sentence(std::string_view address);

// The first page: the embedded page (by relative path) or an absolute address.
struct FirstPage {
  std::string page;
  bool embedded = true;
  friend bool operator==(const FirstPage&, const FirstPage&) = default;
};

struct Start {
  FirstPage page;
  std::optional<std::string> notice;
};

// No server: the first-run page. A server that answers: its dashboard. Otherwise the first-run
// page with the reachability sentence as notice. Blocks up to 2 s.
Start console_start(const std::optional<Url>& server);

inline constexpr std::string_view kStartingSavedWorkspace = "Starting your saved workspace.";
// Why an address is not opened as a local workspace: it is not an installed instance of the
// person's registry.
std::string not_your_workspace(std::string_view address);

// The first page at start. With the deployment "local", the saved local instance decides: a
// registry failure or an installed instance keep the first-run page (with the failure, or
// "Starting your saved workspace." as notice, whose resume proves the instance before it opens);
// a saved address that is no instance, or one not installed, is not opened: the first-run page
// says so (`not_your_workspace`). `saved_instance` is asked only for "local".
struct SavedInstance {
  bool installed = false;
};
using SavedInstanceQuery = std::function<platform::Result<std::optional<SavedInstance>>()>;
// The registered instance that the settings' server is, asked when called.
SavedInstanceQuery saved_instance(const framework::Paths& paths, const settings::Settings& settings);
Start first_page(const settings::Settings& settings, const SavedInstanceQuery& saved_instance);
// `first_page` without the probe: none when the saved server's answer decides the first page.
std::optional<Start> first_page_known(const settings::Settings& settings, const SavedInstanceQuery& saved_instance);
// `console_start`'s choice for a server, given what `reachable` answered.
Start start_for(const Url& server, const platform::Status& reached);

// The notice registered at start: the first page's, else the one saying that a broken settings
// file was set aside or could not be read; on the first-run page followed by `unsaved`, which
// says over the server's page in a dialog instead (show_unsaved).
std::optional<std::string> startup_notice_for(const Start& start,
                                              const std::optional<std::string>& settings_notice,
                                              const std::optional<std::string>& unsaved = std::nullopt);

// The server settled at start could not be saved: why, and that it is in use only until the
// application quits.
std::string unsaved_sentence(const std::optional<Url>& server, std::string_view error);
inline constexpr std::string_view kUnsavedTitle = "Mirevo cannot save its settings";
// The dialog that says it, for a first page that is the server's (main thread).
void show_unsaved(const std::string& sentence);

// The start-up notice: a one-shot text for the first-run page.
class StartupNotice {
 public:
  StartupNotice() = default;
  explicit StartupNotice(std::optional<std::string> notice) : notice_(std::move(notice)) {}
  // Replaces the notice (also with none); a poisoned lock drops the new one.
  void replace(std::optional<std::string> notice);
  // Replaces it for the page a navigation about to begin brings: the documents committed so far
  // (`shown`, as `documents_committed` counts them), one of which may still run while the next
  // loads, are answered none and leave the notice to it.
  void replace_for_next(std::optional<std::string> notice, std::uint64_t shown);
  // Takes the notice out for the console's `document` (its number in `documents_committed`),
  // leaving none; a poisoned lock reads as none.
  std::optional<std::string> take(std::uint64_t document);

  // While the first page's reachability probe runs, the notice is not known yet: a page that
  // asks is answered when it is (by `replace`).
  void set_pending();
  bool pending() const;
  // Hands `answer` the notice taken out for `document`: at once, or when the pending one is known.
  void take_when_known(std::uint64_t document, std::function<void(std::optional<std::string>)> answer);

 private:
  platform::Guarded<std::optional<std::string>> notice_;
  void replace_for(std::optional<std::string> notice, std::optional<std::uint64_t> shown);

  mutable std::mutex waiting_mutex_;
  bool pending_ = false;
  // Documents up to this one are gone or going: none of them takes the notice.
  std::optional<std::uint64_t> replaced_;
  std::vector<std::pair<std::uint64_t, std::function<void(std::optional<std::string>)>>> waiting_;
};

// What the connection page's typed text leads to.
struct ConnectionTarget {
  Url server;
  std::optional<std::string> setup_path;  // relative to the server; for invitation links
};

// What the typed text (a server address or an invitation link) leads to, or the sentence to
// show. Nothing is contacted.
platform::Result<ConnectionTarget> connection_target(std::string_view typed);
// Applies the connection rules to the text once it was read as a server address (the result of
// `parse_server_url`); a refused address gives the typed-address sentence.
platform::Result<ConnectionTarget> connection_target_of(const platform::Result<Url>& parsed);

// The readiness page to open after connecting without an invitation, relative to the server.
std::string connection_setup_path(std::optional<std::string_view> language);

// ---- console navigation ----

// Whether a text is acceptable as a console path (by its text alone).
bool is_console_path(std::string_view path);
std::string not_a_console_page(std::string_view path);

// A console path resolved against the server address. Refused when the text rules refuse it, or
// when the resolved address leaves the server's origin (the URL parser drops tabs and newlines,
// so "/\t/evil.example" passes the text rules and still names another host).
platform::Result<Url> console_target(const Url& server, std::string_view path);

inline constexpr std::string_view kNoServerYet =
    "Chưa có máy chủ - hãy kết nối Mirevo tới một máy chủ trước.";

// How to bring the console to a console path. With a console window whose page is on the
// server's origin, its own router takes the path (`script`); with a window elsewhere (another
// origin, the embedded page, a URL that cannot be read) the window navigates to `target`;
// without a window the caller probes the server and opens one on `target`.
struct ConsoleRoute {
  enum class Kind { script, navigate, open_window };
  Kind kind = Kind::open_window;
  std::string script;
  Url target;
};
// `window_page`: none without a console window; inside it, the page's URL when it can be read.
platform::Result<ConsoleRoute> route_console(const std::optional<Url>& server, std::string_view path,
                                             const std::optional<std::optional<Url>>& window_page);

enum class Surface { setup, console };
// The set-up surface: embedded pages and pages whose path, trailing "/" removed, is at least 18
// characters long and ends with "/desktop/readiness". Everything else is the console surface.
Surface page_surface(const Url& page);
bool is_embedded_page(const Url& page);

// The server's dashboard, or the server address itself when "dashboard" does not resolve.
Url home(const Url& server);
// The embedded connection page as an absolute address.
std::string connect_page();
// The script that routes the loaded console to a path: its own router when it defines one.
std::string navigation_script(std::string_view path);
// "/chat?new={fresh uuid}".
platform::Result<std::string> new_chat_path();

// Same origin by the URL Standard (scheme, host, port); opaque origins never match.
bool same_origin(const Url& a, const Url& b);

// ---- console window rules ----

// The navigation filter's verdict for a URL about to load in the console window. A provider
// sign-in on the saved server is refused in the window and goes to the system browser instead:
// the remembered proof is cleared, a fresh nonce is pending, and `open_in_browser` is the
// address to open. Every other navigation, to any origin, is allowed.
struct NavigationVerdict {
  bool allow = true;
  std::optional<Url> open_in_browser;
  std::vector<std::string> lines;  // for standard error
};
NavigationVerdict filter_navigation(const std::optional<Url>& server, const Url& url,
                                    shell_core::SignInProof& proof,
                                    shell_core::PendingSignIn& pending);

inline constexpr std::string_view kMainLabel = config::windows::console;
inline constexpr std::string_view kTitle = "Mirevo";

// The window title for a page, given the saved server.
std::string title_for(const Url& page, const std::optional<Url>& server);

struct Size {
  long width = 0;
  long height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};
inline constexpr Size kDefaultSize{1280, 800};
inline constexpr Size kMinimumSize{900, 600};
// First-size rule: 80 % of the monitor's logical size, at least 900 × 600.
Size first_size(double physical_width, double physical_height, double scale);

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};
inline constexpr Rgba kDarkColour{30, 31, 33, 255};
inline constexpr Rgba kLightColour{247, 247, 248, 255};
// The colour at creation: dark for "dark", light otherwise.
Rgba creation_colour(std::string_view mode);
// The colour for a mode and the window's current theme.
Rgba colour_for(std::string_view mode, bool theme_is_dark);

// ---- run-time grants already given ----

// Registered once at start: remote URL patterns whose pages already received their commands.
struct Granted {
  std::mutex mutex;
  // Origins whose three windows were given their commands together (or were tried).
  std::set<std::string> patterns;
  // Every capability in place, as (window label, pattern): also those a companion window got on
  // its own when it loaded a page of the server.
  std::set<std::pair<std::string, std::string>> given;
};

// ---- page errors ----

// Sends "desktop:say" with the text to the companion window "glimmet".
using Say = std::function<platform::Status(std::string_view message)>;
// "{label}: {message}" on standard error, and the companion says the message; a failed send is
// written as "glimmet: {error}". The label names what failed ("screenshot", a tray item's
// "menu action {id} failed").
void complain(std::string_view label, std::string_view message, const Say& say);

// One line "{window label}: {message}" on standard error, the message escaped and cut.
void page_error(std::string_view window_label, std::string_view message);


// ---- the console window (main thread) ----

// The first page as an address the webview loads: embedded pages under the app's own origin.
std::string first_page_address(const FirstPage& page);

// Creates the console window "main" on the first page, with its size, title and colour rules and
// its navigation, page-load and close handlers. Does not look for an existing "main".
platform::Result<framework::Window> open_window(framework::App& app, const FirstPage& page);

// The console window at start when the saved server must be probed first: the probe starts, then
// the window opens, on the page the answer chooses when it is in by then, else on the first-run
// page at once, whose start-up notice waits for the answer (marked pending here): the reason when
// the server does not answer, else the dashboard replaces the page. `settings_notice` is the
// notice of a set-aside settings file. A page of the server that sends nothing within a bound
// (15 s) gives way to the first-run page with the reason (here, wherever the console window opens
// on a page of the server or is sent to one from the tray, and at a reload), and comes back if the
// server answers after all while that first-run page is as it started.
platform::Result<framework::Window> open_window_probing(framework::App& app, const Url& server,
                                                        std::optional<std::string> settings_notice,
                                                        std::optional<std::string> unsaved = std::nullopt);

// Whether something that came later has overtaken a switch or a resume: the person acted on the
// page that asked for it (a Connect its page dropped), or a later switch or resume claimed the
// windows. Unset: nothing does. Asked from any thread.
using Overtaken = std::function<bool()>;

// Sends a window to a page of a server, for a caller off the main thread (a switch, a resume) that
// has heard from the server. Nothing is sent when `overtaken`, asked on the main thread where the
// person's acts arrive, says something came later: false. For the console window it
// waits for the page: true once the window holds a new document (the page, or whatever took its
// place), failed with the unanswered sentence when the server sends nothing within
// `kAnsweredLoadBound`, and false at once when the person acts on the first-run page; the load is
// stopped then, so the page that asked stays as it was.
platform::Result<bool> navigate_answered(framework::App& app, std::string_view window, const Url& page,
                                         const Overtaken& overtaken = {});

// How long a page of a server may take to send its first bytes before the console gives up on it
// (15 s; the end-to-end tests shorten it). A load that follows an answer of the server gets the
// longer `kAnsweredLoadBound`: the server is there, only slow.
std::chrono::milliseconds answer_bound();
inline constexpr std::chrono::minutes kAnsweredLoadBound{5};

// The person acts on the first-run page (its first touch, or Back or an edit of the address while
// a Connect waits): a load that the application started over that page and that has not shown
// yet stops, and nothing waiting on it acts later. Main thread.
void first_run_page_acted_on(framework::App& app, std::string_view window);
// What a resume's wait for the console's page answers when the person acted on the first-run page.
inline constexpr std::string_view kFirstRunPageStayed = "The first-run page stayed: the server's page did not open.";

// The event that tells the first-run page which server is now saved (its payload the address):
// a switch completed while the person stayed on the page.
inline constexpr std::string_view kServerSavedEvent = "desktop:server-saved";
// Sends it to the window's page. From any thread.
void tell_server_saved(framework::App& app, std::string_view window, const Url& server);

// Servers whose companion windows wait for the console's first load of one of their pages.
struct CompanionsAwaited {
  std::mutex mutex;
  std::set<std::string> origins;
};

// Shows the console window; without one, creates it on the first page that `console_start`
// gives for the saved server (probing it, up to 2 s) and stores that page's notice.
platform::Status bring_console(framework::App& app);

// How an operation that may finish later ends: called once, on the main thread (at once when the
// outcome is known at once).
using Done = std::function<void(platform::Status)>;

// Brings the console to a console path on the saved server: by the loaded console's own router
// (once the navigation script ran, the window is raised), by navigation, or by a new window once
// the server answers. The router is asked only when the document the console holds is a page of
// the server: a page still loading, or the engine's page for a failed load, is navigated instead.
// Main thread.
void open_in_console_at(framework::App& app, std::string_view path, Done done);
// A page that one of the server's windows committed: the saved local workspace's commands stay
// only while what listens at its ports is the person's (`hold_local_grant`). Once they are taken
// back, the console returns to its first page, whose resume proves the workspace again or says
// why it cannot. Main thread.
void hold_local_workspace(framework::App& app, const Url& page);

// How many documents the console's window has committed: the number of the one it shows.
std::uint64_t documents_committed(framework::App& app);
// A new conversation: "/chat?new={uuid}".
void open_chat(framework::App& app, Done done);
// The chat ("/chat"), then "desktop:start" with the mode to the console window "main", sent
// without waiting for the chat page to load.
void start_in_chat(framework::App& app, std::string_view mode, Done done);

// The menu's Back, Forward and Reload ("back", "forward", "reload"): on the in-app tab shown in
// the console, else on the console's own page (the console is brought forward when its window is
// gone). Failures go to standard error. Main thread.
void history_action(framework::App& app, std::string_view action);

// Unminimises, shows and focuses the window.
platform::Status raise(framework::Window& window);
// Applies the appearance mode ("light", "dark", "system") to the window and its webview.
platform::Status dress(framework::Window& window, std::string_view mode);
// Keeps the console dressed for the desktop's colour scheme while its mode is "system": the
// window's colour follows a change of the desktop's scheme as its page's does. Main thread.
void follow_desktop_theme(framework::App& app);

}  // namespace orvane_desktop::console
