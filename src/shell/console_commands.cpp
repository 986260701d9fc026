#include "src/shell/console_commands.hpp"

#include <algorithm>
#include <cmath>

#include "framework/app.hpp"
#include "framework/autostart.hpp"
#include "framework/badge.hpp"
#include "framework/window.hpp"
#include "platform/codec.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "src/settings/appearance.hpp"
#include "src/companion/glimmet_records.hpp"
#include "src/shell/server_switch.hpp"
#include "src/settings/settings.hpp"
#include "src/companion/shortcuts_records.hpp"

namespace orvane_desktop::console {

namespace json = platform::json;
using commands::Call;
using commands::Json;
using commands::Reply;

namespace {

Reply answer(const platform::Status& status) {
  return status ? Reply::success() : Reply::failure(status.error());
}

Reply not_wired() { return Reply::failure(std::string(kNotWired)); }

settings::Settings load(const commands::Services& services) {
  return settings::load_or_quarantine(services.paths).settings;
}

bool window_open(const commands::Services& services, const Shell& hooks, std::string_view label) {
  if (hooks.has_window) return hooks.has_window(label);
  framework::App* app = services.app;
  return app && platform::main_thread::call([app, label] { return app->window(label).has_value(); });
}

// Characters counted as Unicode scalar values of the UTF-8 text.
std::size_t characters(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Nothing left once Unicode white space is trimmed from both ends.
bool blank(std::string_view text) { return platform::text::trim(text).empty(); }

bool fits(std::string_view text, std::size_t limit) {
  return !blank(text) && characters(text) <= limit;
}

bool slot_ok(const std::optional<std::uint8_t>& slot) { return !slot || (*slot >= 1 && *slot <= 10); }

platform::Status check_face(const glimmet::Character& face) {
  using Kind = glimmet::Character::Kind;
  switch (face.kind) {
    case Kind::Cast: {
      auto cast = glimmet::cast();
      bool known = std::any_of(cast.begin(), cast.end(),
                               [&](const glimmet::CastMember& m) { return m.id == face.id; });
      if (!known) return platform::fail(face.id + " is not one of the cast.");
      return {};
    }
    case Kind::Agent:
      if (!fits(face.agent_id, 64) || !fits(face.slug, 200) || !fits(face.name, 200) ||
          !slot_ok(face.color_slot)) {
        return platform::fail(std::string(kAgentFace));
      }
      return {};
    case Kind::Custom:
      if (!fits(face.seed, 64) || !slot_ok(face.color_slot)) {
        return platform::fail(std::string(kOwnFace));
      }
      return {};
  }
  return {};
}

framework::Theme theme_of(appearance::Mode mode) {
  switch (mode) {
    case appearance::Mode::Light:
      return framework::Theme::light;
    case appearance::Mode::Dark:
      return framework::Theme::dark;
    case appearance::Mode::System:
      break;
  }
  return framework::Theme::system;
}

Reply reflect_glimmet(const Shell& hooks, const settings::Settings& saved) {
  if (!hooks.reflect_glimmet) return not_wired();
  return answer(hooks.reflect_glimmet(saved));
}

platform::Status badge(commands::Services& services, std::uint32_t count) {
  auto hooks = shell();
  const bool shown = load(services).window.badge && count != 0;
  std::optional<std::uint32_t> value;
  if (shown) value = count;
  if (window_open(services, hooks, kMainLabel)) {
    if (hooks.set_window_badge) {
      ORVANE_CHECK(hooks.set_window_badge(value));
    } else {
      ORVANE_CHECK(framework::set_launcher_badge(value ? std::optional<std::int64_t>(*value)
                                                       : std::nullopt));
    }
  }
  if (hooks.set_tray_badge) return hooks.set_tray_badge(value);
  return {};
}

}  // namespace

platform::Result<WindowView> read_window_view(const json::Node& node) {
  ORVANE_TRY(auto rec, node.record({"keep_running", "badge", "launch_at_login"},
                                   json::Unknown::skip, json::Positional::yes));
  WindowView view;
  ORVANE_TRY(auto keep, rec.require("keep_running"));
  ORVANE_TRY(view.keep_running, keep.boolean());
  ORVANE_TRY(auto shown, rec.require("badge"));
  ORVANE_TRY(view.badge, shown.boolean());
  ORVANE_TRY(auto login, rec.require("launch_at_login"));
  ORVANE_TRY(view.launch_at_login, login.boolean());
  return view;
}

json::Ordered to_json(const WindowView& view) {
  json::Ordered out = json::Ordered::object();
  out["keep_running"] = view.keep_running;
  out["badge"] = view.badge;
  out["launch_at_login"] = view.launch_at_login;
  return out;
}

platform::Result<Json> window_view_arg(const json::Node& node) {
  ORVANE_TRY(auto view, read_window_view(node));
  return Json(to_json(view));
}

double ruled_size(double size) {
  if (!std::isfinite(size)) return 1.0;
  return std::clamp(size, 0.6, 1.6);
}

Reply desktop_state(Call& c) {
  auto s = load(c.services);
  auto login = framework::launch_at_login_enabled();
  shortcuts::Bindings none;
  std::shared_ptr<shortcuts::Bindings> bindings;
  if (c.services.app) bindings = c.services.app->state<shortcuts::Bindings>();
  json::Ordered out = json::Ordered::object();
  out["connection_revision"] = s.connection_revision;
  out["appearance"] = appearance::to_json(s.appearance);
  out["glimmet"] = glimmet::to_json(s.glimmet);
  auto pinned = json::Ordered::array();
  for (const auto& agent : s.pinned_agents) pinned.push_back(pinned::to_json(agent));
  out["pinned"] = std::move(pinned);
  out["shortcuts"] = shortcuts::views(s.shortcuts, bindings ? *bindings : none);
  out["window"] = to_json(WindowView{s.window.keep_running, s.window.badge, login && *login});
  return Reply::success(std::move(out));
}

Reply set_appearance(Call& c) {
  auto wanted = appearance::read(json::Node(c.args["appearance"]));
  if (!wanted) return Reply::failure(wanted.error());
  auto hooks = shell();
  if (load(c.services).appearance != *wanted) {
    auto saved = settings::update(c.services.paths,
                                  [&](settings::Settings& s) { s.appearance = *wanted; });
    if (!saved) return Reply::failure(saved.error());
  }
  if (window_open(c.services, hooks, kMainLabel)) {
    if (!hooks.dress) return not_wired();
    if (auto dressed = hooks.dress(wanted->mode); !dressed) return Reply::failure(dressed.error());
  }
  // The quick-ask panels follow the mode through their window theme alone.
  if (framework::App* app = c.services.app) {
    auto themed = platform::main_thread::call([app, theme = theme_of(wanted->mode)]() -> platform::Status {
      for (auto& window : app->windows()) {
        if (window.label() != config::windows::quick_ask && !config::windows::is_extra_panel(window.label())) continue;
        ORVANE_CHECK(window.set_theme(theme));
      }
      return {};
    });
    if (!themed) return Reply::failure(themed.error());
  }
  if (!hooks.glimmet_sync) return not_wired();
  return answer(hooks.glimmet_sync(load(c.services)));
}

Reply set_glimmet(Call& c) {
  auto wanted = glimmet::read(json::Node(c.args["glimmet"]));
  if (!wanted) return Reply::failure(wanted.error());
  if (auto face = check_face(wanted->character); !face) return Reply::failure(face.error());
  wanted->size = ruled_size(wanted->size);
  auto saved = settings::update(c.services.paths,
                                [&](settings::Settings& s) {
                                  // The place is the companion page's own, saved apart.
                                  auto position = s.glimmet.position;
                                  s.glimmet = *wanted;
                                  s.glimmet.position = position;
                                });
  if (!saved) return Reply::failure(saved.error());
  return reflect_glimmet(shell(), saved->settings);
}

Reply resize_glimmet(Call& c) {
  const double size = ruled_size(c.args.number("size"));
  auto saved = settings::update(c.services.paths,
                                [&](settings::Settings& s) { s.glimmet.size = size; });
  if (!saved) return Reply::failure(saved.error());
  return reflect_glimmet(shell(), saved->settings);
}

Reply save_glimmet_position(Call& c) {
  const double x = c.args.number("x");
  const double y = c.args.number("y");
  if (!std::isfinite(x) || !std::isfinite(y)) return Reply::failure(std::string(kNotAPosition));
  auto saved = settings::update(c.services.paths, [&](settings::Settings& s) {
    s.glimmet.position = glimmet::Position{x, y};
  });
  return saved ? Reply::success() : Reply::failure(saved.error());
}

Reply glimmet_menu(Call& c) {
  auto hooks = shell();
  if (!hooks.popup_tray_menu) return not_wired();
  return answer(hooks.popup_tray_menu(c.caller.window));
}

platform::Result<std::vector<pinned::PinnedAgent>> save_pinned(
    commands::Services& services, const std::vector<pinned::PinnedAgent>& agents) {
  auto saved = settings::update(services.paths,
                                [&](settings::Settings& s) { s.pinned_agents = agents; });
  if (!saved) return platform::fail(std::move(saved).error());
  auto hooks = shell();
  if (hooks.reflect_pinned) {
    ORVANE_CHECK(hooks.reflect_pinned());
  }
  return saved->settings.pinned_agents;
}

namespace {
Reply pinned_reply(const platform::Result<std::vector<pinned::PinnedAgent>>& list) {
  if (!list) return Reply::failure(list.error());
  auto out = commands::Answer::array();
  for (const auto& agent : *list) out.push_back(pinned::to_json(agent));
  return Reply::success(std::move(out));
}
}  // namespace

Reply pin_agent(Call& c) {
  auto agent = pinned::read(json::Node(c.args["agent"]));
  if (!agent) return Reply::failure(agent.error());
  auto valid = pinned::validate(*agent);
  if (!valid) return Reply::failure(valid.error());
  auto list = pinned::pin(load(c.services).pinned_agents, *valid);
  if (!list) return Reply::failure(list.error());
  return pinned_reply(save_pinned(c.services, *list));
}

Reply unpin_agent(Call& c) {
  auto list = pinned::unpin(load(c.services).pinned_agents, c.args.text("id"));
  return pinned_reply(save_pinned(c.services, list));
}

Reply set_window_preferences(Call& c) {
  auto view = read_window_view(json::Node(c.args["preferences"]));
  if (!view) return Reply::failure(view.error());
  auto before = framework::launch_at_login_enabled();
  auto apply = [](bool on) {
    return on ? framework::enable_launch_at_login() : framework::disable_launch_at_login();
  };
  if (auto changed = apply(view->launch_at_login); !changed) {
    return Reply::failure(std::string(kLaunchAtLogin) + changed.error());
  }
  auto saved = settings::update(c.services.paths, [&](settings::Settings& s) {
    s.window.keep_running = view->keep_running;
    s.window.badge = view->badge;
  });
  if (!saved) {
    // A reported failure changes nothing: launch at login goes back to what it was.
    if (before && *before != view->launch_at_login) (void)apply(*before);
    return Reply::failure(saved.error());
  }
  if (!view->badge) return answer(badge(c.services, 0));
  return Reply::success();
}

Reply set_badge(Call& c) { return answer(badge(c.services, c.args.u32("count"))); }

Reply notify(Call& c) {
  auto hooks = shell();
  if (!hooks.notify) return not_wired();
  if (c.respond) {
    hooks.notify(c.args["notice"], [respond = c.respond](const platform::Status& shown) { respond(answer(shown)); });
    return Reply::later();
  }
  // No one to answer later (a caller that takes the reply at once): a refusal given at once is
  // the answer, otherwise the notice went to the desktop.
  auto outcome = std::make_shared<std::optional<platform::Status>>();
  hooks.notify(c.args["notice"], [outcome](const platform::Status& shown) { *outcome = shown; });
  return *outcome ? answer(**outcome) : Reply::success();
}

// Answered once the console is on the page: after the page's router ran the navigation script,
// whose failure is the answer.
Reply open_in_console(Call& c) {
  auto hooks = shell();
  if (!hooks.open_in_console) return not_wired();
  if (c.respond) {
    hooks.open_in_console(c.args.text("path"), [respond = c.respond](platform::Status done) { respond(answer(done)); });
    return Reply::later();
  }
  auto outcome = std::make_shared<std::optional<platform::Status>>();
  hooks.open_in_console(c.args.text("path"), [outcome](platform::Status done) { *outcome = done; });
  return *outcome ? answer(**outcome) : Reply::success();
}

Reply change_server_command(Call&) { return answer(change_server(shell())); }

}  // namespace orvane_desktop::console
