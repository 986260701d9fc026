// In-app tabs: the agent's operations on them, and the console's view of them.

#include "src/browsers/native_browser.hpp"

#include <cmath>

#include "framework/app.hpp"
#include "platform/log.hpp"
#include "src/browsers/native_internal.hpp"

namespace orvane_desktop::native_browser {

namespace json = platform::json;
using platform::async::Task;
using platform::Result;

NativeBrowsers::NativeBrowsers() : locks(std::make_shared<Locks>()) {}
NativeBrowsers::~NativeBrowsers() = default;

Result<Json> read_bounds(const json::Node& node) {
  ORVANE_TRY(auto rec, node.record({"x", "y", "width", "height"}, json::Unknown::refuse, json::Positional::yes));
  Json out = Json::object();
  for (std::string_view field : {"x", "y", "width", "height"}) {
    ORVANE_TRY(auto n, rec.require(field));
    ORVANE_TRY(out[std::string(field)], n.number());
  }
  return out;
}

Result<std::string> leased(framework::App& app, const Json& args) {
  auto registry = state_of(app).registry.lock();
  if (!registry) return platform::fail(registry.error());
  return leased(**registry, args, Clock::now());
}

namespace {

// Asks the tab to run a script of ours without waiting for it.
Task<platform::Status> fire(framework::Webview view, std::string script) {
  auto sending = platform::async::on_main([view, script = std::move(script)]() mutable -> platform::Status {
    ORVANE_TRY(auto address, view.url());
    (void)address;
    view.evaluate(script, [](Result<Json>) {}, std::string(kScriptWorld));
    return platform::ok();
  });
  co_return co_await std::move(sending);
}

Task<platform::Status> reload(framework::Webview view) {
  auto reloading = platform::async::on_main([view]() mutable { return view.reload(); });
  co_return co_await std::move(reloading);
}

Task<Result<Json>> release(framework::App& app, const Json& args) {
  auto id = args.find("id");
  if (id == args.end() || !id->is_string()) co_return platform::fail("Name the browser tab.");
  auto lease = args.find("lease");
  if (lease == args.end() || !lease->is_string()) co_return platform::fail("Name the browser lease.");
  const std::string tab_id = id->get<std::string>();
  NativeBrowsers& state = state_of(app);
  framework::App* a = &app;
  // The webview lookup belongs on the main thread, so the bookkeeping runs there.
  auto deciding = platform::async::on_main([a, &state, tab_id, lease = lease->get<std::string>(),
                                            close = args.value("close", Json()) == Json(true)]()
                                               -> Result<bool> {
    auto registry = state.registry.lock();
    if (!registry) return platform::fail(registry.error());
    auto tab = (*registry)->tabs.find(tab_id);
    if (tab == (*registry)->tabs.end() || !tab->second.lease) return false;
    if (*tab->second.lease != lease) return platform::fail("This browser lease has ended.");
    const bool webview = a->webview(tab_id).has_value();
    if (close || !tab->second.scope || !webview) {
      (*registry)->tabs.erase(tab);
      return webview;
    }
    tab->second.lease.reset();
    tab->second.last_used = Clock::now();
    return false;
  });
  auto decided = co_await std::move(deciding);
  if (!decided) co_return platform::fail(decided.error());
  if (*decided) {
    auto closing = platform::async::on_main([a, tab_id] { return close_tab_now(*a, tab_id); });
    auto closed = co_await std::move(closing);
    if (!closed) co_return platform::fail(closed.error());
  }
  co_return Json::object();
}

// Agent commands wait while the person holds the tab.
Task<platform::Status> not_held(framework::App& app, std::string id, framework::Webview view) {
  auto checking = is_held(app, id, view);
  auto held = co_await std::move(checking);
  if (!held) co_return platform::fail(held.error());
  if (*held) co_return platform::fail(std::string(kHeld));
  co_return platform::ok();
}

Task<Result<Json>> command(framework::App& app, const std::string& id, framework::Webview view, const Json& args) {
  auto method_it = args.find("method");
  if (method_it == args.end() || !method_it->is_string()) co_return platform::fail("Name a browser operation.");
  const std::string method = method_it->get<std::string>();
  Json params = args.contains("params") ? args["params"] : Json::object();

  auto held_check = [&] { return not_held(app, id, view); };

  if (method == "Page.reload") {
    auto checking = held_check();
    if (auto ok = co_await std::move(checking); !ok) co_return platform::fail(ok.error());
    auto reloading = reload(view);
    if (auto done = co_await std::move(reloading); !done) co_return platform::fail(done.error());
    co_return Json::object();
  }
  if (method == "Page.navigate") {
    auto reading = platform::async::on_main([view]() { return view.url(); });
    auto current = co_await std::move(reading);
    if (!current) co_return platform::fail(current.error());
    if (*current != "about:blank") {
      auto checking = held_check();
      if (auto ok = co_await std::move(checking); !ok) co_return platform::fail(ok.error());
    }
    if (!params.is_object() || !params.contains("url") || !params["url"].is_string())
      co_return platform::fail("Name the address.");
    auto going = navigate(app, id, params["url"].get<std::string>());
    if (auto done = co_await std::move(going); !done) co_return platform::fail(done.error());
    auto loader = fresh_uuid(false);
    if (!loader) co_return platform::fail(loader.error());
    co_return Json{{"loaderId", *loader}};
  }
  if (method == "Native.history") {
    auto checking = held_check();
    if (auto ok = co_await std::move(checking); !ok) co_return platform::fail(ok.error());
    const Json offset = params.is_object() && params.contains("offset") ? params["offset"] : Json();
    if (!offset.is_number_integer()) co_return platform::fail("Name the history direction.");
    const auto step = offset.get<std::int64_t>();
    if (step != -1 && step != 1) co_return platform::fail("Invalid history direction.");
    auto moving = fire(view, "history.go(" + std::to_string(step) + ")");
    if (auto done = co_await std::move(moving); !done) co_return platform::fail(done.error());
    co_return Json::object();
  }
  if (method == "Runtime.evaluate") {
    if (!params.is_object() || !params.contains("expression") || !params["expression"].is_string())
      co_return platform::fail("Name the expression.");
    std::string expression = params["expression"].get<std::string>();
    Result<Json> value;
    if (args.value("native_action", Json()) == Json(true)) {
      auto acting = perform_action(app, id, view, std::move(expression), World::page);
      value = co_await std::move(acting);
    } else {
      auto evaluating = evaluate_inner(view, std::move(expression), false);
      value = co_await std::move(evaluating);
    }
    if (!value) co_return platform::fail(value.error());
    co_return Json{{"result", {{"value", std::move(*value)}}}};
  }
  if (method == "Input.insertText" || method == "Input.dispatchKeyEvent" || method == "Input.dispatchMouseEvent") {
    auto acting = perform_action(app, id, view,
                                 "!window.__orvaneNative.command(" + Json(method).dump() + ", " +
                                     json::dump(params) + ")",
                                 World::own);
    auto done = co_await std::move(acting);
    if (!done) co_return platform::fail(done.error());
    co_return Json::object();
  }
  if (method == "Page.captureScreenshot")
    co_return platform::fail(
        "Native DOM browsing does not provide screenshots. Use the Chromium browser for vision tasks.");
  co_return platform::fail("This native browser operation is not supported.");
}

}  // namespace

Task<Result<Json>> run(framework::App& app, std::string op, Json args) {
  if (!args.is_object()) args = Json::object();
  if (op == "browser.open") {
    auto opening = open(app, std::move(args));
    co_return co_await std::move(opening);
  }
  if (op == "browser.release") {
    auto releasing = release(app, args);
    co_return co_await std::move(releasing);
  }
  auto id = leased(app, args);
  if (!id) co_return platform::fail(id.error());
  if (op == "browser.heartbeat") co_return Json::object();
  auto finding = page(app, *id);
  auto view = co_await std::move(finding);
  if (!view) co_return platform::fail(view.error());
  if (op == "browser.control") {
    if (auto held = args.find("held"); held != args.end() && held->is_boolean()) {
      auto setting = set_held(app, *id, *view, held->get<bool>());
      if (auto done = co_await std::move(setting); !done) co_return platform::fail(done.error());
    }
    auto reading = is_held(app, *id, *view);
    auto held = co_await std::move(reading);
    if (!held) co_return platform::fail(held.error());
    co_return Json{{"held", *held}};
  }
  auto commanding = command(app, *id, *view, args);
  co_return co_await std::move(commanding);
}

// ---- the console's view ----

namespace {

Result<Json> done_or(const platform::Status& status) {
  if (!status) return platform::fail(status.error());
  return Json();
}

bool finite(double v) { return std::isfinite(v); }

Task<Result<Json>> show(framework::App& app, const std::string& caller, const std::string& id, const Json& bounds,
                        const std::optional<std::string>& mount) {
  if (!bounds.is_object()) co_return platform::fail("Name the browser viewport.");
  const double x = bounds["x"].get<double>(), y = bounds["y"].get<double>();
  const double width = bounds["width"].get<double>(), height = bounds["height"].get<double>();
  framework::App* a = &app;
  auto sizing = platform::async::on_main([a, caller]() -> Result<std::pair<double, double>> {
    auto view = a->webview(caller);
    if (!view) return platform::fail("The window " + caller + " is closed.");
    auto window = a->window(view->window_label());
    if (!window) return platform::fail("The window " + view->window_label() + " is closed.");
    ORVANE_TRY(auto size, window->inner_size());
    return std::pair{static_cast<double>(size.first), static_cast<double>(size.second)};
  });
  auto size = co_await std::move(sizing);
  if (!size) co_return platform::fail(size.error());
  // One logical pixel beyond the window is tolerated.
  const bool fits = finite(x) && finite(y) && finite(width) && finite(height) && width >= 1 && height >= 1 &&
                    x >= 0 && y >= 0 && x + width <= size->first + 1 && y + height <= size->second + 1;
  if (!fits) co_return platform::fail("The browser viewport must fit inside the console.");
  if (!mount) co_return platform::fail("Name the native renderer mount.");
  if (mount->size() > kMountLimit) co_return platform::fail("Invalid native renderer mount.");

  NativeBrowsers& state = state_of(app);
  std::vector<std::string> others;
  {
    auto registry = state.registry.lock();
    if (!registry) co_return platform::fail(registry.error());
    for (auto& [other, tab] : (*registry)->tabs) {
      if (other == id || !tab.mount) continue;
      tab.mount.reset();
      others.push_back(other);
    }
    auto tab = (*registry)->tabs.find(id);
    if (tab == (*registry)->tabs.end()) co_return platform::fail("This native tab is closed.");
    tab->second.mount = mount;
  }
  const framework::Bounds place{static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)),
                                static_cast<int>(std::lround(width)), static_cast<int>(std::lround(height))};
  auto placing = platform::async::on_main([a, id, others, place]() -> platform::Status {
    for (const auto& other : others) {
      if (auto view = a->webview(other)) {
        ORVANE_CHECK(view->hide());
      }
    }
    auto view = a->webview(id);
    if (!view) return platform::fail("This native browser tab is closed.");
    ORVANE_CHECK(view->set_bounds(place));
    return view->show();
  });
  if (auto placed = co_await std::move(placing); !placed) co_return platform::fail(placed.error());

  // A console page load (or a close) may have taken the mount meanwhile.
  bool still_shown = false;
  {
    auto registry = state.registry.lock();
    if (!registry) co_return platform::fail(registry.error());
    auto tab = (*registry)->tabs.find(id);
    still_shown = tab != (*registry)->tabs.end() && tab->second.mount == mount;
  }
  if (!still_shown) {
    auto hiding = platform::async::on_main([a, id]() -> platform::Status {
      auto view = a->webview(id);
      return view ? view->hide() : platform::ok();
    });
    if (auto hidden = co_await std::move(hiding); !hidden) co_return platform::fail(hidden.error());
  }
  co_return Json();
}

Task<Result<Json>> hide(framework::App& app, const std::string& id, const std::optional<std::string>& mount) {
  NativeBrowsers& state = state_of(app);
  bool hide_now = false;
  {
    auto registry = state.registry.lock();
    if (!registry) co_return platform::fail(registry.error());
    auto tab = (*registry)->tabs.find(id);
    if (tab == (*registry)->tabs.end()) co_return platform::fail("This native tab is closed.");
    if (tab->second.mount && tab->second.mount == mount) {
      tab->second.mount.reset();
      hide_now = true;
    }
  }
  if (!hide_now) co_return Json();
  framework::App* a = &app;
  auto hiding = platform::async::on_main([a, id]() -> platform::Status {
    auto view = a->webview(id);
    if (!view) return platform::fail("This native browser tab is closed.");
    return view->hide();
  });
  co_return done_or(co_await std::move(hiding));
}

}  // namespace

Task<Result<Json>> view_task(framework::App& app, std::string caller, std::string id, std::string action, Json bounds,
                             std::optional<std::string> url, std::optional<std::string> mount) {
  if (caller != kConsoleLabel) co_return platform::fail("Only the console may show a native browser tab.");
  NativeBrowsers& state = state_of(app);
  std::optional<platform::async::AsyncMutex<>::Guard> view_lock;
  if (action == "show" || action == "hide") {
    auto locking = state.locks->view.lock();
    view_lock.emplace(co_await std::move(locking));
  }
  framework::App* a = &app;
  auto finding = platform::async::on_main([a, id]() -> std::optional<framework::Webview> { return a->webview(id); });
  auto found = co_await std::move(finding);
  if (!found) {
    if (action == "hide") co_return Json();
    co_return platform::fail("This native browser tab is closed.");
  }
  framework::Webview view = *found;
  {
    auto registry = state.registry.lock();
    if (!registry) co_return platform::fail(registry.error());
    auto tab = (*registry)->tabs.find(id);
    if (tab == (*registry)->tabs.end()) co_return platform::fail("This native tab is not available on this computer.");
    if (action != "hide") tab->second.last_used = Clock::now();
  }

  if (action == "show") {
    auto showing = show(app, caller, id, bounds, mount);
    co_return co_await std::move(showing);
  }
  if (action == "hide") {
    auto hiding = hide(app, id, mount);
    co_return co_await std::move(hiding);
  }
  auto hold = [&](bool held) { return set_held(app, id, view, held); };
  if (action == "back" || action == "forward" || action == "reload" || action == "navigate" ||
      action == "take_over") {
    auto holding = hold(true);
    if (auto held = co_await std::move(holding); !held) co_return platform::fail(held.error());
    if (action == "back" || action == "forward") {
      auto moving = fire(view, action == "back" ? "history.back()" : "history.forward()");
      co_return done_or(co_await std::move(moving));
    }
    if (action == "reload") {
      auto reloading = reload(view);
      co_return done_or(co_await std::move(reloading));
    }
    if (action == "navigate") {
      if (!url) co_return platform::fail("Name the address.");
      auto going = navigate(app, id, *url);
      co_return done_or(co_await std::move(going));
    }
    co_return Json();
  }
  if (action == "give_back") {
    auto releasing = hold(false);
    co_return done_or(co_await std::move(releasing));
  }
  if (action == "close") {
    {
      auto registry = state.registry.lock();
      if (!registry) co_return platform::fail(registry.error());
      (*registry)->close_by_person(id);
    }
    auto closing = platform::async::on_main([a, id] { return close_tab_now(*a, id); });
    co_return done_or(co_await std::move(closing));
  }
  if (action == "state") {
    // Read in the tab's own world: the address and title of the document the tab holds, as the
    // engine has them, whatever the page defines.
    auto reading = evaluate_own(view, "({url:location.href,title:document.title})");
    auto value = co_await std::move(reading);
    if (!value) co_return platform::fail(value.error());
    auto checking = is_held(app, id, view);
    auto held = co_await std::move(checking);
    if (!held) co_return platform::fail(held.error());
    if (!value->is_object()) *value = Json::object();
    (*value)["held"] = *held;
    co_return std::move(*value);
  }
  co_return platform::fail("Unknown native browser control.");
}

Result<Json> view(framework::App& app, const std::string& caller, const std::string& id, const std::string& action,
                  const Json& bounds, const std::optional<std::string>& url, const std::optional<std::string>& mount) {
  return platform::async::block_on(view_task(app, caller, id, action, bounds, url, mount));
}

platform::Status input(framework::App& app, const std::string& caller) {
  auto registry = state_of(app).registry.lock();
  if (!registry) return platform::fail(registry.error());
  auto tab = (*registry)->tabs.find(caller);
  if (tab == (*registry)->tabs.end()) return platform::fail("This native browser is closed.");
  tab->second.held->store(true);
  return platform::ok();
}

Result<bool> handle_menu(framework::App& app, std::string_view action) {
  if (action != "back" && action != "forward" && action != "reload")
    return platform::fail("Unknown browser menu action.");
  std::string id;
  {
    auto registry = state_of(app).registry.lock();
    if (!registry) return platform::fail(registry.error());
    for (auto& [tab_id, tab] : (*registry)->tabs) {
      if (!tab.mount) continue;
      tab.held->store(true);
      id = tab_id;
      break;
    }
  }
  if (id.empty()) return false;
  auto view = app.webview(id);
  if (!view) return platform::fail("This native browser tab is closed.");
  ORVANE_TRY(auto address, view->url());
  (void)address;
  const std::string world(kScriptWorld);
  view->evaluate("window.__orvaneNative.setHeld(true)", [](Result<Json>) {}, world);
  if (action == "reload") {
    ORVANE_CHECK(view->reload());
  } else {
    view->evaluate(action == "back" ? "history.back()" : "history.forward()", [](Result<Json>) {}, world);
  }
  return true;
}

void hide_all(framework::App& app) {
  std::vector<std::string> ids;
  {
    auto registry = state_of(app).registry.lock_ignoring_poison();
    for (auto& [id, tab] : registry->tabs) {
      tab.mount.reset();
      ids.push_back(id);
    }
  }
  for (const auto& id : ids) {
    if (auto view = app.webview(id)) {
      if (auto hidden = view->hide(); !hidden) platform::log::line("Could not hide a native browser", hidden.error());
    }
  }
}

void close_all(framework::App& app) {
  std::map<std::string, Tab> taken;
  {
    auto registry = state_of(app).registry.lock_ignoring_poison();
    taken = registry->disconnect();
  }
  std::vector<std::string> ids;
  for (const auto& [id, tab] : taken) ids.push_back(id);
  close_tabs(app, std::move(ids), "Could not close a native browser tab");
}

}  // namespace orvane_desktop::native_browser
