#pragma once
// Running the application's own context in an App under Xvfb for tests of src/ modules with
// real windows: the loop spun until something holds, scripts evaluated, page commands invoked.

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "config/context.hpp"
#include "framework/app.hpp"
#include "framework/window.hpp"
#include "platform/runtime.hpp"

namespace gui_app {

// The application's context under an identifier of its own, so that runs do not meet.
inline std::shared_ptr<const framework::Context> context() {
  static std::atomic<int> counter{0};
  framework::Context c = config::build_context(config::ui_pages);
  c.config.identifier += ".test" + std::to_string(counter++);
  return std::make_shared<const framework::Context>(std::move(c));
}

inline bool spin_until(const std::function<bool()>& done, double seconds = 15) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = false;
  while (!(ok = done()) && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return ok;
}

inline std::string url_of(framework::App& app, std::string_view label) {
  auto w = app.window(label);
  if (!w) return "(no window)";
  auto view = w->webview();
  auto url = view ? view->url() : platform::Result<std::string>(std::string());
  return url ? *url : "";
}

// Runs `body` as the set-up step of a fresh App and ends the App after it.
inline void run_app(const std::function<void(framework::App&)>& body) {
  platform::main_thread::adopt_current();
  framework::App app(context());
  bool ran = false;
  app.on_ready([&](framework::App& a) -> platform::Status {
    ran = true;
    body(a);
    a.exit(0);
    return {};
  });
  char name[] = "src-gui-test";
  char* argv[] = {name, nullptr};
  EXPECT_EQ(app.run(1, argv), 0);
  EXPECT_TRUE(ran) << "the application never became ready";
}

inline platform::Result<nlohmann::json> eval(framework::Webview w, const std::string& script) {
  std::optional<platform::Result<nlohmann::json>> out;
  w.evaluate(script, [&](platform::Result<nlohmann::json> r) { out = std::move(r); });
  if (!spin_until([&] { return out.has_value(); })) return platform::fail("evaluation timed out");
  return *out;
}

inline bool loaded(framework::Webview v, const std::string& url) {
  return spin_until([&] {
    auto r = eval(v, "document.readyState === 'complete' && location.href");
    return r && *r == url;
  });
}

// Calls a page command from the page; gives {"ok": value} or {"err": the rejection}.
inline nlohmann::json invoke(framework::Webview v, const std::string& command, const std::string& args = "{}") {
  auto started = eval(v, "window.__settled = undefined; Promise.resolve().then(() => window.__ORVANE__.invoke(" +
                             nlohmann::json(command).dump() + ", " + args +
                             ")).then(v => { window.__settled = {ok: v === undefined ? null : v}; },"
                             " e => { window.__settled = {err: String(e)}; }); null");
  if (!started) return {{"eval", started.error()}};
  nlohmann::json out;
  spin_until([&] {
    auto r = eval(v, "window.__settled === undefined ? null : window.__settled");
    if (r && !r->is_null()) out = *r;
    return !out.is_null();
  });
  return out;
}

}  // namespace gui_app
