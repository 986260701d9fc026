#include "src/shell/connect.hpp"

#include <exception>
#include <future>
#include <thread>

#include "framework/app.hpp"
#include "src/device/device.hpp"
#include "src/settings/settings.hpp"
#include "shell_core/sign_in.hpp"

namespace orvane_desktop::console {

Authority authority_for(const commands::Services& services, const Shell& hooks) {
  if (hooks.authority) return hooks.authority();
  if (services.app) return authority_of(*services.app);
  Authority a;
  a.paths = services.paths;
  a.device = services.device.get();
  a.proof = services.sign_in_proof.get();
  return a;
}

namespace {

// The probe on the blocking pool; the task waits for it without holding any lock.
platform::Status probe(commands::Services& services, Url server) {
  // The job alone holds the promise: a job that never runs breaks it instead of hanging.
  auto done = std::make_shared<std::promise<platform::Status>>();
  auto result = done->get_future();
  auto job = [done = std::move(done), server = std::move(server)] {
    try {
      done->set_value(reachable(server));
    } catch (const std::exception& e) {
      done->set_value(platform::fail(std::string("The reachability check failed: ") + e.what()));
    } catch (...) {
      done->set_value(platform::fail("The reachability check failed."));
    }
  };
  if (services.blocking) {
    services.blocking(std::move(job));
  } else {
    std::thread(std::move(job)).detach();
  }
  try {
    return result.get();
  } catch (const std::exception& e) {
    return platform::fail(std::string("The reachability check did not finish: ") + e.what());
  }
}

}  // namespace

platform::Status connect(commands::Services& services, std::string_view window,
                         std::string_view typed) {
  ORVANE_TRY(auto target, connection_target(typed));
  ORVANE_CHECK(probe(services, target.server));
  auto hooks = shell();
  return arrive(authority_for(services, hooks), hooks, window, target.server, target.setup_path,
                settings::Deployment::Server);
}

commands::Reply connect_command(commands::Call& call) {
  auto done = connect(call.services, call.caller.window, call.args.text("url"));
  return done ? commands::Reply::success() : commands::Reply::failure(done.error());
}

}  // namespace orvane_desktop::console
