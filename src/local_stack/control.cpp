// Start, stop and status of a local instance.

#include "platform/async.hpp"
#include "src/local_stack/docker_runtime.hpp"
#include "src/local_stack/local_stack.hpp"

namespace orvane_desktop::local_stack {

using platform::fail;

namespace {

platform::Status compose(const std::filesystem::path& docker, const std::filesystem::path& dir,
                         const local_instances::Instance& instance, std::vector<std::string> args, std::string action) {
  ORVANE_TRY(auto command, compose_from(docker, dir, instance, "docker-compose.yml"));
  for (auto& a : args) command.args.push_back(std::move(a));
  auto run = run_async(std::move(command), std::chrono::seconds(600), std::nullopt, std::move(action));
  ORVANE_TRY(auto captured, platform::async::block_on(std::move(run)));
  (void)captured;
  return {};
}

}  // namespace

platform::Status control_instance(const framework::Paths& paths, const local_instances::Instance& instance, Action action) {
  // Updating needs the pre-update backup, which is not built yet: refused before the engine is
  // started or a file is written.
  if (action == Action::update) return fail(std::string(kUpdatesUnavailable));
  ORVANE_TRY(auto held, take_operations());
  (void)held;
  if (action != Action::stop) {
    ORVANE_CHECK(docker_runtime::ensure_running());
  }
  auto docker = docker_runtime::docker();
  if (!docker) return fail("The local runtime is not installed. Prepare this computer first.");
  ORVANE_TRY(auto dir, write_files(paths, instance));
  switch (action) {
    case Action::start: return compose(*docker, dir, instance, {"up", "--detach"}, "start Mirevo");
    case Action::stop: return compose(*docker, dir, instance, {"stop"}, "stop Mirevo");
    case Action::update: break;
  }
  return fail(std::string(kUpdatesUnavailable));
}

platform::Status control(const framework::Paths& paths, Action action) {
  ORVANE_TRY(auto selected, local_instances::selected(paths));
  if (!selected) return fail("Choose a managed local instance first.");
  return control_instance(paths, *selected, action);
}

Status status(bool server_answers) {
  auto docker = docker_runtime::docker();
  if (!docker) return Status::no_docker;
  if (server_answers) return Status::running;
  auto ready = docker_runtime::ready(*docker);
  return ready && *ready ? Status::ready : Status::docker_stopped;
}

std::string_view outcome_text(Action action) {
  switch (action) {
    case Action::start: return "Mirevo is starting.";
    case Action::stop: return "Mirevo is stopped.";
    case Action::update: return "Mirevo is up to date.";
  }
  return "";
}

}  // namespace orvane_desktop::local_stack
