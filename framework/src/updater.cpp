#include "framework/updater.hpp"

#include <memory>

#include "framework/app.hpp"

namespace framework {

platform::Status register_updater(App& app) {
  const Config& config = app.context().config;
  app.manage(std::make_shared<Updater>(Updater{config.update_endpoints, config.update_public_key}));
  return {};
}

}  // namespace framework
