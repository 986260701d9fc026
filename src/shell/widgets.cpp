#include "src/shell/widgets.hpp"

#include <array>
#include <memory>

#include "platform/json.hpp"

namespace orvane_desktop::widgets {

namespace {

struct Route {
  std::string_view link_path;
  Widget widget;
  std::optional<std::string_view> console_path;
};

constexpr std::array<Route, 4> kRoutes = {{
    {"/chat", Widget::Chat, "/chat"},
    {"/inbox", Widget::Inbox, "/inbox"},
    {"/activity", Widget::Activity, "/runs"},
    {"/quick-ask", Widget::QuickAsk, std::nullopt},
}};

void say(const Hooks& hooks, const std::string& line) {
  if (hooks.complain) hooks.complain(line);
}

}  // namespace

std::optional<Widget> widget_link(const platform::url::Url& link) {
  if (link.scheme() != "orvane" || !link.has_host() || link.hostname() != "widget") return std::nullopt;
  if (link.has_credentials() || link.port_number() || link.query() || link.fragment() ||
      link.has_opaque_path()) {
    return std::nullopt;
  }
  std::string path = link.pathname();
  for (const auto& route : kRoutes) {
    if (path == route.link_path) return route.widget;
  }
  return std::nullopt;
}

std::optional<Widget> widget_link(std::string_view link) {
  auto url = platform::url::parse(link);
  if (!url) return std::nullopt;
  return widget_link(*url);
}

std::optional<std::string_view> console_path(Widget widget) {
  for (const auto& route : kRoutes) {
    if (route.widget == widget) return route.console_path;
  }
  return std::nullopt;
}

WidgetAction widget_action(Widget widget, const settings::Settings& settings) {
  if (!settings.server_url) return BringConsole{};
  if (auto path = console_path(widget)) return OpenConsoleAt{std::string(*path)};
  return ShowQuickAsk{*settings.server_url, settings.appearance};
}

std::optional<std::vector<platform::url::Url>> read_payload(std::string_view payload) {
  platform::json::Value value;
  try {
    value = platform::json::Value::parse(payload);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!value.is_array()) return std::nullopt;
  std::vector<platform::url::Url> links;
  for (const auto& item : value) {
    if (!item.is_string()) return std::nullopt;
    auto url = platform::url::parse(item.get_ref<const std::string&>());
    if (!url) return std::nullopt;
    links.push_back(std::move(*url));
  }
  return links;
}

bool handle(const Hooks& hooks, const platform::url::Url& link, std::function<void(platform::Status)> done) {
  auto widget = widget_link(link);
  if (!widget) return false;
  settings::Settings current = hooks.current_settings ? hooks.current_settings() : settings::Settings{};
  WidgetAction action = widget_action(*widget, current);
  if (!hooks.act) {
    done(platform::ok());
    return true;
  }
  hooks.act(action, std::move(done));
  return true;
}

void handle_links(const Hooks& hooks, std::string_view payload) {
  auto links = read_payload(payload);
  if (!links) return;

  // The first widget link is acted on and ends the delivery, whatever its outcome.
  for (const auto& link : *links) {
    auto complain = hooks.complain;
    bool widget = handle(hooks, link, [complain](platform::Status done) {
      if (!done && complain) complain(widget_failure(done.error()));
    });
    if (widget) return;
  }

  if (!hooks.finish_sign_in) return;
  std::optional<platform::url::Url> server = hooks.saved_server ? hooks.saved_server() : std::nullopt;
  std::optional<std::pair<platform::url::Url, std::string>> finished;
  for (const auto& link : *links) {
    finished = hooks.finish_sign_in(server, link.href());
    if (finished) break;
  }
  if (!finished) return;

  auto& [callback, verifier] = *finished;
  if (hooks.remember_proof) {
    if (auto remembered = hooks.remember_proof(callback, std::move(verifier)); !remembered) {
      say(hooks, sign_in_failure(remembered.error()));
      return;
    }
  }
  // Without the console the proof waits for the next time the callback page is opened.
  if (!hooks.console_exists || !hooks.console_exists()) return;
  if (hooks.open_callback) {
    if (auto opened = hooks.open_callback(callback); !opened) say(hooks, sign_in_failure(opened.error()));
  }
}

void use_sign_in_state(Hooks& hooks, shell_core::PendingSignIn& pending, shell_core::SignInProof& proof) {
  hooks.finish_sign_in = [&pending](const std::optional<platform::url::Url>& server, std::string_view link) {
    return pending.finish(server, link);
  };
  hooks.remember_proof = [&proof](const platform::url::Url& callback, std::string verifier) {
    return proof.remember(callback, std::move(verifier));
  };
}

namespace {

void launch_from(std::shared_ptr<const Hooks> hooks, std::shared_ptr<const std::vector<std::string>> links,
                 std::size_t at) {
  for (; at < links->size(); ++at) {
    auto link = platform::url::parse((*links)[at]);
    if (!link) continue;
    bool widget = handle(*hooks, *link, [hooks, links, at](platform::Status done) {
      if (!done) say(*hooks, widget_launch_failure(done.error()));
      launch_from(hooks, links, at + 1);
    });
    if (widget) return;
  }
}

}  // namespace

void handle_launch_links(const Hooks& hooks, const std::vector<std::string>& links) {
  launch_from(std::make_shared<const Hooks>(hooks), std::make_shared<const std::vector<std::string>>(links), 0);
}

std::string widget_failure(std::string_view message) { return "widget: " + std::string(message); }

std::string widget_launch_failure(std::string_view message) {
  return "widget launch: " + std::string(message);
}

std::string sign_in_failure(std::string_view message) {
  return "Could not finish signing in: " + std::string(message);
}

}  // namespace orvane_desktop::widgets
