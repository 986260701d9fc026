#include "src/shell/managed.hpp"

#include "framework/app.hpp"

namespace orvane_desktop::managed {

shell_core::ManagedPolicy load(const std::filesystem::path& path) { return shell_core::managed::load(path); }

platform::Status check(const framework::App& app, const platform::url::Url& url) {
  auto state = app.state<Managed>();
  return shell_core::managed::check(state.get(), url);
}

shell_core::ManagedPolicy current(const framework::App& app) {
  auto state = app.state<Managed>();
  return shell_core::managed::current(state.get());
}

}  // namespace orvane_desktop::managed
