#pragma once
// Helpers for framework tests with real windows: run an App, spin its loop until something holds,
// evaluate scripts synchronously.

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "framework/app.hpp"

namespace test_fixtures {
extern const framework::AssetTable pages;
}

namespace gui {

inline constexpr const char* base_csp = "default-src 'self'; style-src 'self'; script-src 'self'";

inline std::shared_ptr<const framework::Context> context(const framework::AssetTable& table = test_fixtures::pages) {
  static std::atomic<int> counter{0};
  framework::Context c;
  c.config.product_name = "Probe";
  c.config.identifier = "app.mirevo.desktop.test" + std::to_string(counter++);
  c.config.csp = base_csp;
  c.assets = framework::AssetProvider(table);
  return std::make_shared<const framework::Context>(std::move(c));
}

// Spins the main loop until `done` holds or `seconds` pass; returns whether it held.
inline bool spin_until(const std::function<bool()>& done, double seconds = 15) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = false;
  while (true) {
    if (done()) {
      ok = true;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) break;
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  return ok;
}

inline void spin_for(double seconds) {
  spin_until([] { return false; }, seconds);
}

inline platform::Result<nlohmann::json> eval(framework::Webview w, const std::string& script,
                                             const std::string& world = {}) {
  std::optional<platform::Result<nlohmann::json>> out;
  w.evaluate(script, [&](platform::Result<nlohmann::json> r) { out = std::move(r); }, world);
  if (!spin_until([&] { return out.has_value(); })) return platform::fail("evaluation timed out");
  return *out;
}

// Waits until the page's script value equals `want`.
inline bool wait_for_value(framework::Webview w, const std::string& script, const nlohmann::json& want,
                           double seconds = 15, const std::string& world = {}) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = eval(w, script, world);
    if (r && *r == want) return true;
    spin_for(0.05);
  }
  return false;
}

// Runs `body` as the set-up step of a fresh App and ends the App after it.
inline int run_app(std::shared_ptr<const framework::Context> ctx, const std::function<void(framework::App&)>& body) {
  framework::App app(std::move(ctx));
  app.on_ready([&](framework::App& a) -> platform::Status {
    body(a);
    a.exit(0);
    return {};
  });
  char name[] = "framework-test";
  char* argv[] = {name, nullptr};
  return app.run(1, argv);
}

}  // namespace gui
