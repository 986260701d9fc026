#include "src/shell/console.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/codec.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "shell_core/server_address.hpp"
#include "shell_core/sign_in.hpp"
#include "src/settings/settings.hpp"

namespace orvane_desktop::console {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPerAddress = std::chrono::milliseconds(1000);
constexpr auto kOverall = std::chrono::milliseconds(2000);

// One non-blocking connection attempt bounded by `limit`.
bool connect_within(const addrinfo& ai, std::chrono::milliseconds limit) {
  int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol);
  if (fd < 0) return false;
  bool accepted = false;
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) == 0) {
    accepted = true;
  } else if (errno == EINPROGRESS) {
    auto deadline = Clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        int error = 0;
        socklen_t len = sizeof error;
        accepted = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
      }
      break;
    }
  }
  ::close(fd);
  return accepted;
}

bool try_addresses(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0) return false;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(list, &::freeaddrinfo);
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (connect_within(*ai, kPerAddress)) return true;
  }
  return false;
}

struct Answer {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<bool> value;
};

std::string strip_brackets(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

std::vector<std::string> split_segments(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto slash = path.find('/', start);
    out.emplace_back(path.substr(start, slash == std::string_view::npos ? path.npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

bool is_invitation_language(std::string_view s) {
  return std::find(kInvitationLanguages.begin(), kInvitationLanguages.end(), s) !=
         kInvitationLanguages.end();
}

bool valid_token(std::string_view token) {
  if (token.empty() || token.size() > 512 || token == "pending") return false;
  return std::all_of(token.begin(), token.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_';
  });
}

}  // namespace

// ---- server choice and first page ----

std::optional<std::string> server_argument(std::span<const std::string> args) {
  constexpr std::string_view option = "--server";
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == option) {
      if (i + 1 < args.size()) return args[i + 1];
      return std::nullopt;
    }
    if (a.starts_with(option) && a.size() > option.size() && a[option.size()] == '=') {
      return std::string(a.substr(option.size() + 1));
    }
  }
  return std::nullopt;
}

StartServer choose_start_server(settings::Settings& s, std::span<const std::string> args,
                                std::string_view builtin_server,
                                const PolicyServerFor& policy_server_for) {
  StartServer out;
  auto text_of = [](const std::optional<Url>& u) { return u ? std::optional(u->href()) : std::nullopt; };
  const auto before = text_of(s.server_url);
  auto take = [&](const Url& server) {
    if (!s.server_url || s.server_url->href() != server.href()) {
      s.server_url = server;
      out.changed = true;
    }
  };
  if (auto value = server_argument(args)) {
    auto parsed = shell_core::parse_server_url(*value);
    if (parsed) {
      take(*parsed);
    } else {
      out.lines.push_back("--server: " + parsed.error());
    }
  }
  if (!s.server_url && !s.deployment) {
    if (auto builtin = shell_core::parse_server_url(builtin_server)) {
      take(*builtin);
      s.deployment = settings::Deployment::Server;
      out.changed = true;
    }
  }
  if (policy_server_for) {
    auto policy = policy_server_for(s.server_url);
    if (policy && (!s.server_url || s.server_url->href() != policy->href())) {
      take(*policy);
      s.deployment = settings::Deployment::Server;
      out.changed = true;
    }
  }
  if (text_of(s.server_url) != before) {
    // What this computer allowed belongs to the server it was allowed for.
    settings::clear_local_authority(s);
    if (auto id = platform::codec::uuid_v4()) {
      s.connection_revision = id->to_string();
    } else {
      out.lines.push_back(id.error());
    }
  }
  return out;
}

std::string unreachable_sentence(std::string_view address) {
  return "Không kết nối được tới " + std::string(address) +
         ". Hãy kiểm tra mạng rồi thử lại, hoặc đổi địa chỉ máy chủ.";
}

std::string unanswered_sentence(std::string_view address) {
  return std::string(address) +
         " không trả lời kịp thời: máy chủ đã nhận kết nối nhưng không gửi trang nào. Hãy thử lại sau, hoặc đổi "
         "địa chỉ máy chủ.";
}

bool answers(const std::string& host, std::uint16_t port) {
  auto answer = std::make_shared<Answer>();
  try {
    // Detached: a resolver or a silent address may keep it busy after the caller gave up.
    std::thread([answer, host, port] {
      bool ok = false;
      try {
        ok = try_addresses(host, port);
      } catch (...) {
      }
      {
        std::lock_guard lock(answer->mutex);
        answer->value = ok;
      }
      answer->ready.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    platform::log::line("reachability probe", std::string("could not start a thread: ") + e.what());
    std::abort();
  }
  std::unique_lock lock(answer->mutex);
  answer->ready.wait_for(lock, kOverall, [&] { return answer->value.has_value(); });
  return answer->value.value_or(false);
}

platform::Status reachable(const Url& server) {
  if (!server.has_host() || server.hostname().empty()) {
    return platform::fail(shell_core::without_credentials(server.href()) + " names no host.");
  }
  auto port = server.port_or_default();
  if (!port) return platform::fail(shell_core::without_credentials(server.href()) + " names no port.");
  if (!answers(strip_brackets(server.hostname()), *port)) {
    // A hand-edited settings file may hold an address with a password.
    return platform::fail(unreachable_sentence(shell_core::without_credentials(server.href())));
  }
  return platform::ok();
}

Start start_for(const Url& server, const platform::Status& reached) {
  if (!reached) return Start{FirstPage{std::string(kFirstRunPage), true}, reached.error()};
  return Start{FirstPage{home(server).href(), false}, std::nullopt};
}

Start console_start(const std::optional<Url>& server) {
  if (!server) return Start{FirstPage{std::string(kFirstRunPage), true}, std::nullopt};
  return start_for(*server, reachable(*server));
}

std::string not_your_workspace(std::string_view address) {
  return std::string(address) +
         " is not a workspace that Mirevo finished setting up for you on this computer, so Mirevo did not open it. "
         "Choose New instance to set one up, or connect to one of the instances listed here.";
}

std::optional<Start> first_page_known(const settings::Settings& s, const SavedInstanceQuery& saved_instance) {
  if (s.deployment == settings::Deployment::Local && saved_instance) {
    auto instance = saved_instance();
    if (!instance) return Start{FirstPage{std::string(kFirstRunPage), true}, instance.error()};
    if (*instance && (*instance)->installed) {
      return Start{FirstPage{std::string(kFirstRunPage), true}, std::string(kStartingSavedWorkspace)};
    }
    // What answers there now may be anyone's.
    if (s.server_url) {
      return Start{FirstPage{std::string(kFirstRunPage), true},
                   not_your_workspace(shell_core::without_credentials(s.server_url->href()))};
    }
  }
  if (!s.server_url) return Start{FirstPage{std::string(kFirstRunPage), true}, std::nullopt};
  return std::nullopt;
}

Start first_page(const settings::Settings& s, const SavedInstanceQuery& saved_instance) {
  if (auto known = first_page_known(s, saved_instance)) return *known;
  return console_start(s.server_url);
}

std::optional<std::string> startup_notice_for(const Start& start,
                                              const std::optional<std::string>& settings_notice,
                                              const std::optional<std::string>& unsaved) {
  std::optional<std::string> notice = start.notice ? start.notice : settings_notice;
  if (!unsaved || !start.page.embedded) return notice;
  return notice ? *notice + " " + *unsaved : *unsaved;
}

std::string unsaved_sentence(const std::optional<Url>& server, std::string_view error) {
  const std::string which = server ? shell_core::without_credentials(server->href()) : std::string("this server");
  return "The settings cannot be saved, so " + which + " is in use only until Mirevo quits: " + std::string(error);
}

void StartupNotice::replace(std::optional<std::string> notice) { replace_for(std::move(notice), std::nullopt); }

void StartupNotice::replace_for_next(std::optional<std::string> notice, std::uint64_t shown) {
  replace_for(std::move(notice), shown);
}

void StartupNotice::replace_for(std::optional<std::string> notice, std::optional<std::uint64_t> shown) {
  {
    auto guard = notice_.lock();
    if (guard) **guard = std::move(notice);
  }
  std::vector<std::pair<std::uint64_t, std::function<void(std::optional<std::string>)>>> answers;
  {
    std::lock_guard lock(waiting_mutex_);
    if (shown) replaced_ = shown;
    pending_ = false;
    answers.swap(waiting_);
  }
  for (auto& [document, answer] : answers) answer(take(document));
}

void StartupNotice::set_pending() {
  std::lock_guard lock(waiting_mutex_);
  pending_ = true;
}

bool StartupNotice::pending() const {
  std::lock_guard lock(waiting_mutex_);
  return pending_;
}

void StartupNotice::take_when_known(std::uint64_t document, std::function<void(std::optional<std::string>)> answer) {
  {
    std::lock_guard lock(waiting_mutex_);
    if (pending_) {
      waiting_.emplace_back(document, std::move(answer));
      return;
    }
  }
  answer(take(document));
}

std::optional<std::string> StartupNotice::take(std::uint64_t document) {
  {
    std::lock_guard lock(waiting_mutex_);
    if (replaced_ && document <= *replaced_) return std::nullopt;
  }
  auto guard = notice_.lock();
  if (!guard) return std::nullopt;
  return std::exchange(**guard, std::nullopt);
}

platform::Result<ConnectionTarget> connection_target_of(const platform::Result<Url>& parsed) {
  if (!parsed && parsed.error() == shell_core::kCredentialsRefused)
    return platform::fail(std::string(kNoCredentials));
  if (!parsed) return platform::fail(std::string(kTypeAServer));
  const Url& address = *parsed;
  if (address.has_credentials()) return platform::fail(std::string(kNoCredentials));
  auto segments = split_segments(address.pathname());
  std::optional<std::string> token;
  if (segments.size() == 3 && segments[1] == "invitations" &&
      is_invitation_language(segments[0])) {
    token = segments[2];
  } else if (segments.size() == 2 && segments[0] == "invitations") {
    token = segments[1];
  } else if (std::find(segments.begin(), segments.end(), "invitations") != segments.end()) {
    return platform::fail(std::string(kOriginalInvitation));
  } else {
    return ConnectionTarget{address, std::nullopt};
  }
  if (!valid_token(*token) || address.query() || address.fragment()) {
    return platform::fail(std::string(kOriginalInvitation));
  }
  std::string pathname = address.pathname();
  std::string_view path = pathname;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  ConnectionTarget target{address, std::string(path)};
  target.server.set_pathname("/");
  return target;
}

platform::Result<ConnectionTarget> connection_target(std::string_view typed) {
  return connection_target_of(shell_core::parse_server_url(typed));
}

std::string connection_setup_path(std::optional<std::string_view> language) {
  constexpr std::string_view page = "desktop/readiness?connection=1";
  if (language && is_invitation_language(*language)) {
    return std::string(*language) + "/" + std::string(page);
  }
  return std::string(page);
}

// ---- console navigation ----

bool is_console_path(std::string_view path) {
  return !path.empty() && path.front() == '/' && !path.starts_with("//") &&
         path.find('\\') == std::string_view::npos && path.find("://") == std::string_view::npos;
}

std::string not_a_console_page(std::string_view path) {
  return std::string(path) + " is not a page of the console.";
}

platform::Result<Url> console_target(const Url& server, std::string_view path) {
  if (!is_console_path(path)) return platform::fail(not_a_console_page(path));
  auto target = platform::url::parse(path, &server);
  // A path that leaves the server's origin after parsing is no page of its console.
  if (!target || !same_origin(*target, server)) return platform::fail(not_a_console_page(path));
  return *target;
}

platform::Result<ConsoleRoute> route_console(const std::optional<Url>& server, std::string_view path,
                                             const std::optional<std::optional<Url>>& window_page) {
  if (!is_console_path(path)) return platform::fail(not_a_console_page(path));
  if (!server) return platform::fail(std::string(kNoServerYet));
  ORVANE_TRY(auto target, console_target(*server, path));
  ConsoleRoute route;
  route.target = std::move(target);
  if (!window_page) {
    route.kind = ConsoleRoute::Kind::open_window;
  } else if (*window_page && same_origin(**window_page, *server)) {
    route.kind = ConsoleRoute::Kind::script;
    route.script = navigation_script(path);
  } else {
    route.kind = ConsoleRoute::Kind::navigate;
  }
  return route;
}

bool is_embedded_page(const Url& page) { return page.scheme() == kEmbeddedScheme; }

Surface page_surface(const Url& page) {
  if (is_embedded_page(page)) return Surface::setup;
  std::string pathname = page.pathname();
  std::string_view path = pathname;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.size() >= 18 && path.ends_with("/desktop/readiness")) return Surface::setup;
  return Surface::console;
}

Url home(const Url& server) {
  if (auto dashboard = platform::url::parse("dashboard", &server)) return *dashboard;
  return server;
}

std::string connect_page() {
  return std::string(kEmbeddedScheme) + "://" + std::string(kEmbeddedHost) + "/" +
         std::string(kFirstRunPage);
}

std::string navigation_script(std::string_view path) {
  std::string quoted = platform::json::dump(platform::json::Value(std::string(path)));
  return "window.__orvaneNavigate ? window.__orvaneNavigate(" + quoted + ") : location.assign(" +
         quoted + ")";
}

platform::Result<std::string> new_chat_path() {
  ORVANE_TRY(auto id, platform::codec::uuid_v4());
  return "/chat?new=" + id.to_string();
}

bool same_origin(const Url& a, const Url& b) {
  auto origin = a.origin();
  return origin != "null" && origin == b.origin();
}

// ---- console window rules ----

NavigationVerdict filter_navigation(const std::optional<Url>& server, const Url& url,
                                    shell_core::SignInProof& proof,
                                    shell_core::PendingSignIn& pending) {
  NavigationVerdict v;
  if (!shell_core::is_oauth_start(server, url)) return v;
  v.allow = false;
  if (auto cleared = proof.clear(); !cleared) {
    v.lines.push_back("Could not start sign-in: " + cleared.error());
    return v;
  }
  auto nonce = shell_core::mint_nonce();
  if (!nonce) {
    v.lines.push_back("Could not start sign-in: " + nonce.error());
    return v;
  }
  // A poisoned slot keeps no nonce; the browser's return then fails on its own.
  (void)pending.begin(*nonce);
  v.open_in_browser = shell_core::external_sign_in_url(url, *nonce);
  return v;
}

std::string title_for(const Url& page, const std::optional<Url>& server) {
  std::string title(kTitle);
  if (is_embedded_page(page)) return title;
  bool has_host = page.has_host() && !page.hostname().empty();
  if (!has_host) return title;
  if (server && same_origin(page, *server)) return title;
  return page.hostname() + " — " + title;
}

Size first_size(double physical_width, double physical_height, double scale) {
  if (!(scale > 0)) scale = 1;
  double w = std::max(0.8 * (physical_width / scale), double(kMinimumSize.width));
  double h = std::max(0.8 * (physical_height / scale), double(kMinimumSize.height));
  return Size{std::lround(w), std::lround(h)};
}

Rgba creation_colour(std::string_view mode) { return mode == "dark" ? kDarkColour : kLightColour; }

Rgba colour_for(std::string_view mode, bool theme_is_dark) {
  if (mode == "dark") return kDarkColour;
  if (mode == "light") return kLightColour;
  return theme_is_dark ? kDarkColour : kLightColour;
}

// ---- page errors ----

void complain(std::string_view label, std::string_view message, const Say& say) {
  platform::log::line(label, message);
  if (!say) return;
  if (auto sent = say(message); !sent) platform::log::line("glimmet", sent.error());
}

void page_error(std::string_view window_label, std::string_view message) {
  // Page text is outside text: escaped and cut before it reaches the terminal.
  platform::log::line(window_label, message);
}

}  // namespace orvane_desktop::console
