// Start, stop, update and status of a local instance, and the instance list of the pages.

#include <fstream>

#include "config/stack_definition.hpp"
#include "platform/async.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "src/local_stack/docker_runtime.hpp"
#include "src/local_stack/local_backup.hpp"
#include "src/local_stack/local_preflight.hpp"
#include "src/local_stack/local_stack.hpp"

namespace orvane_desktop::local_stack {

namespace fs = std::filesystem;
using local_instances::Instance;
using platform::fail;

namespace {

platform::Status compose(const fs::path& docker, const fs::path& dir, const Instance& instance,
                         std::string_view compose_file, std::vector<std::string> args, std::string action,
                         std::chrono::seconds limit = std::chrono::seconds(600),
                         std::optional<ProgressTarget> progress = std::nullopt,
                         std::optional<std::pair<std::string, std::string>> variable = std::nullopt) {
  ORVANE_TRY(auto command, compose_from(docker, dir, instance, compose_file));
  for (auto& a : args) command.args.push_back(std::move(a));
  if (variable) command.set_env(variable->first, variable->second);
  auto run = run_async(std::move(command), limit, progress, std::move(action));
  ORVANE_TRY(auto captured, platform::async::block_on(std::move(run)));
  (void)captured;
  return {};
}

void report_to(framework::App* events, Step step, std::string detail) {
  if (events) report(*events, step, std::move(detail));
}

constexpr std::string_view kBackingUp = "Backing up the database, files and keys before applying the update.";

// What the backup step says. After an update that switched and did not finish, the database may
// be that release's in part: the new backup would hold it so, and the one from before is named.
std::string backup_detail(const std::optional<local_backup::Unfinished>& earlier) {
  if (!earlier) return std::string(kBackingUp);
  if (earlier->backup)
    return "An earlier update did not finish, so the database may be partly updated; the backup from before it stays "
           "in " +
           earlier->backup->string() + ". " + std::string(kBackingUp);
  return "An earlier update did not finish, so the database may be partly updated, and no whole backup from before "
         "it remains. " +
         std::string(kBackingUp);
}

// Where the workspace as it was before the update is kept: the backup `taken` now, or the one
// from before an earlier update that did not finish.
std::string kept_in(const std::optional<local_backup::Unfinished>& earlier, const fs::path& taken) {
  if (!earlier)
    return "A backup of the database, files and keys from before the update is saved in " + taken.string() + ".";
  if (earlier->backup)
    return "A backup of the database, files and keys from before the first unfinished update is saved in " +
           earlier->backup->string() + ".";
  return "A backup of the database, files and keys is saved in " + taken.string() +
         "; an earlier update had not finished, so its database may be partly updated.";
}

// The release the configuration names now, started again after an update did not go through.
platform::Status start_existing(const fs::path& docker, const fs::path& dir, const Instance& instance) {
  return compose(docker, dir, instance, "docker-compose.yml", {"up", "--detach"}, "restart the existing version");
}

// The update stopped before its switch with `error`: the release the configuration names comes
// back up.
platform::Status started_again(const fs::path& docker, const fs::path& dir, const Instance& instance,
                               const std::string& error) {
  auto restarted = start_existing(docker, dir, instance);
  if (restarted) return fail(error);
  return fail(error + " " + restarted.error());
}

std::string how_to_return(const fs::path& dir) {
  return " To bring the workspace back as it was, put that backup's .env and docker-compose.yml in " + dir.string() +
         ", restore its database.dump with pg_restore and unpack its media.tar.gz into the app's /app/media, then "
         "start Mirevo; or retry the update.";
}

// The updated release did not start with `error`, and its migration may have run in part: the
// previous configuration goes back and the previous release is started; the answer says which
// runs, and where the backup is and how to bring it back when neither does.
platform::Status start_previous(const fs::path& docker, const fs::path& dir, const Instance& instance,
                                const fs::path& backup, const std::string& kept, const std::string& error) {
  if (auto restored = local_backup::restore_configuration(dir, backup); !restored)
    return fail(error + " Mirevo is not running, and its previous configuration could not be put back: " +
                restored.error() + ". " + kept + how_to_return(dir));
  auto again = start_existing(docker, dir, instance);
  if (again)
    return fail(error + " The previous version is running again. " + kept +
                " Retry the update once the cause is fixed.");
  return fail(error + " " + again.error() +
              " Mirevo is not running: neither the updated version nor the previous one started. " + kept +
              how_to_return(dir));
}

// The next release over the running one: download, backup, switch, restart, readiness.
platform::Status update(const fs::path& docker, const fs::path& dir, const Instance& instance, framework::App* events) {
  const std::string target(local_instances::kTargetRelease);
  ORVANE_TRY(auto current, local_backup::current_version(docker, dir, instance));
  ORVANE_CHECK(local_backup::prevent_downgrade(current, target));
  ORVANE_CHECK(local_preflight::engine(docker, dir));
  if (auto written = platform::files::atomic_write(dir / "docker-compose.update.yml", config::stack::compose_file());
      !written)
    return written;
  ORVANE_CHECK(compose(docker, dir, instance, "docker-compose.update.yml", {"--progress", "plain", "pull"},
                       "download the update", std::chrono::seconds(1800), ProgressTarget{events, Step::download},
                       std::pair<std::string, std::string>("ORVANE_VERSION", target)));
  ORVANE_CHECK(local_preflight::engine(docker, dir));

  const auto earlier = local_backup::unfinished(dir);
  report_to(events, Step::backup, backup_detail(earlier));
  // From the database's start on the workspace is changed: whatever stops the update before the
  // switch brings the old release back up, as it was.
  auto backup = [&]() -> platform::Result<fs::path> {
    ORVANE_CHECK(compose(docker, dir, instance, "docker-compose.yml", {"up", "--detach", "--wait", "db"},
                         "start the database for its backup"));
    ORVANE_CHECK(compose(docker, dir, instance, "docker-compose.yml", {"stop", "app", "worker"},
                         "pause Mirevo before its backup"));
    return local_backup::snapshot(docker, dir, instance);
  }();
  if (!backup) return started_again(docker, dir, instance, backup.error());
  const std::string kept = kept_in(earlier, *backup);
  if (auto switched = local_backup::apply_configuration(dir, *backup, target); !switched) {
    // A configuration switched in part would start the new release: only the backup's is started.
    if (!local_backup::same_configuration(dir, *backup))
      return fail(switched.error() + ". Mirevo is not running. " + kept + how_to_return(dir));
    return started_again(docker, dir, instance, switched.error());
  }

  report_to(events, Step::restart, "Restarting the updated workspace and checking its health.");
  if (auto started = compose(docker, dir, instance, "docker-compose.yml", {"up", "--detach"}, "start the updated Mirevo");
      !started)
    return start_previous(docker, dir, instance, *backup, kept, started.error());
  if (auto answered = wait_for_instance(instance); !answered) return fail(answered.error() + " " + kept);
  if (auto verified = verify_instance_sessions(instance); !verified) return fail(verified.error() + " " + kept);
  if (auto done = local_backup::finished(dir); !done) platform::log::line("local stack", done.error());
  return {};
}

}  // namespace

platform::Status control_instance(const framework::Paths& paths, const Instance& instance, Action action,
                                  framework::App* events) {
  ORVANE_TRY(auto held, take_operations());
  (void)held;
  if (action != Action::stop) {
    ORVANE_CHECK(docker_runtime::ensure_running());
  }
  auto docker = docker_runtime::docker();
  if (!docker) return fail("The local runtime is not installed. Prepare this computer first.");
  auto written = write_files(paths, instance);
  if (!written && action == Action::stop) {
    // Stopping needs none of the instance's settings: one whose ".env" went missing still stops.
    ORVANE_TRY(auto dir, instance.dir(paths));
    if (local_instances::environment_missing(dir, instance)) written = dir;
  }
  ORVANE_TRY(auto dir, std::move(written));
  ORVANE_TRY(auto project, lock_project(dir));
  (void)project;
  switch (action) {
    case Action::start: return compose(*docker, dir, instance, "docker-compose.yml", {"up", "--detach"}, "start Mirevo");
    case Action::stop: return compose(*docker, dir, instance, "docker-compose.yml", {"stop"}, "stop Mirevo");
    case Action::update: return update(*docker, dir, instance, events);
  }
  return {};
}

platform::Status control(const framework::Paths& paths, Action action, framework::App* events) {
  ORVANE_TRY(auto selected, local_instances::selected(paths));
  if (!selected) return fail("Choose a managed local instance first.");
  return control_instance(paths, *selected, action, events);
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

platform::json::Ordered InstanceView::to_json() const {
  auto optional = [](const std::optional<std::string>& v) {
    return v ? platform::json::Ordered(*v) : platform::json::Ordered(nullptr);
  };
  platform::json::Ordered out = platform::json::Ordered::object();
  out["id"] = instance.id;
  out["name"] = instance.name;
  out["url"] = instance.url().href();
  out["installed"] = instance.installed;
  out["running"] = running;
  out["version"] = optional(version);
  out["version_error"] = optional(version_error);
  out["target_version"] = std::string(local_instances::kTargetRelease);
  out["can_update"] = can_update;
  return out;
}

platform::Result<std::vector<InstanceView>> instance_views(const framework::Paths& paths,
                                                           const std::function<bool(const platform::url::Url&)>& answers) {
  ORVANE_TRY(auto registered, local_instances::load(paths));
  std::vector<InstanceView> out;
  for (const auto& instance : registered) {
    InstanceView view;
    view.instance = instance;
    if (instance.installed) {
      ORVANE_TRY(auto dir, instance.dir(paths));
      auto pinned = local_backup::pinned_version(dir);
      if (!pinned) {
        view.version_error = pinned.error();
      } else {
        view.version = *pinned;
        view.can_update =
            !*pinned || local_backup::prevent_downgrade(**pinned, local_instances::kTargetRelease).has_value();
      }
    }
    // Another account's program there answers too.
    view.running = verify_listeners(instance) && answers(instance.url());
    out.push_back(std::move(view));
  }
  return out;
}

}  // namespace orvane_desktop::local_stack
