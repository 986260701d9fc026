#pragma once
// The local server stack: instances run as Compose projects on this computer, their registry and
// files, the engine and preflight, runners, readiness, set-up, start and stop, backups, updates
// and the container runtime's installation. One instance operation runs at a time.
//
// The local server stack as the shell sees it: the status word, the owner record of set-up,
// the start/stop/update control, the last container failure, the files of an instance, the lock
// that lets one instance operation run at a time and the progress events of those operations.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/paths.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"
#include "platform/task.hpp"
#include "platform/result.hpp"
#include "src/local_stack/local_instances.hpp"

namespace framework {
class App;
}

namespace orvane_desktop::local_stack {

enum class Status { no_docker, docker_stopped, running, ready };
std::string_view status_name(Status status);

enum class Action { start, stop, update };

// The last failed container command since start.
struct Failure {
  std::string action;
  std::string category;
  std::optional<std::int64_t> exit_code;
};


// The answers of the set-up form: who owns the new instance and what it is called. It holds the
// password and the provider key, so it travels only in the environment of the one child process
// that creates the owner.
struct Owner {
  std::string email;
  std::string password;
  std::string organization;
  std::string provider;
  std::optional<std::string> api_key;
  std::optional<std::string> instance_name;
  std::optional<std::string> instance_id;
};
// An object with the keys above (unknown keys skipped; "email", "password", "organization" and
// "provider" required) or an array of the values in that order (the first five present).
platform::Result<Owner> read_owner_record(const platform::json::Node& node);
// The command surface's reader of the "owner" argument: the record's shape, kept as its JSON.
platform::Result<platform::json::Value> read_owner(const platform::json::Node& node);
// Compact JSON with all seven keys in field order, null for an absent value.
std::string owner_json(const Owner& owner);
// The form's rules, in field order (the instance id is checked against the registry later).
platform::Status validate(const Owner& owner);
// The line of Python run in the "app" container that hands the owner in ORVANE_BOOTSTRAP_OWNER
// to the server image's bootstrap (the provider key, when there is one, goes in
// BOOTSTRAP_API_KEY). Each value is joined to its option, so that none is read as an option,
// whatever it begins with.
inline constexpr std::string_view kBootstrapProgram =
    "import json, os; from app.commands.bootstrap import bootstrap; "
    "o = json.loads(os.environ['ORVANE_BOOTSTRAP_OWNER']); "
    "bootstrap.main(['--email=' + o['email'].strip(), '--password=' + o['password'], "
    "'--org=' + o['organization'].strip(), '--provider=' + o['provider']])";

// "Could not {action}. {advice}", the advice chosen by the category of the failed command's
// standard error; the failure replaces the last one kept for the diagnostics.
std::string command_failure(std::string_view action, std::string_view error, std::optional<int> exit_code);

// Sets up a new local instance, or finishes the one named by the owner's instance id: registry,
// files, preflight, images, containers, readiness, the owner account, installed. Without an id, a
// set-up that a kill cut in an earlier run is finished under the name given now instead of
// leaving it half-made beside a new instance. Progress goes to the console window as
// "local:progress". Gives the instance's address. Blocking: from the blocking pool.
platform::Result<platform::url::Url> set_up(framework::App& app, const Owner& owner);

// In an instance's folder from the start of its set-up to its end, whatever the end (for a new
// instance, before its registration): one found by a later run marks a set-up cut by a kill.
inline constexpr std::string_view kSetupUnfinished = "setup-unfinished";

// What operations cut by a kill (a crash, the end of the session) left in the instances'
// folders, settled at the next start: what a write left beside a store (earlier versions'
// ".pending" files too), backups that never became whole, the marker of a set-up whose instance
// is installed, and the folder of a set-up cut before its instance was registered, when it holds
// only that set-up's marker. A folder that a command of an earlier run still holds is left.
// Waits for the operation that runs and holds the operation lock meanwhile. Every step is tried;
// the first failure is given. Blocking.
platform::Status settle(const framework::Paths& paths);

// Starts, stops or updates one instance while holding the operation lock (blocking: from the
// blocking pool). Start and stop return once compose has; they do not wait for the server. An
// update returns once the updated instance answers and keeps its sessions apart; its progress
// goes to the console window of `events` (none: no events).
platform::Status control_instance(const framework::Paths& paths, const local_instances::Instance& instance, Action action,
                                  framework::App* events = nullptr);
// The same for the instance the saved server address points to.
platform::Status control(const framework::Paths& paths, Action action, framework::App* events = nullptr);
// The runtime in one word for the local-workspace pages, given whether a local server answers.
Status status(bool server_answers);
// What the companion says after the tray's start or stop.
std::string_view outcome_text(Action action);

// The last Failure since start, or none.
std::optional<Failure> diagnostic();

// Writes the instance folder: the embedded "docker-compose.yml" when absent, the loopback override
// "docker-compose.desktop.yml" every time, and (ordinary instances) ".env" and "workspaces" when
// ".env" is absent and the instance is not installed yet (an installed one without ".env" fails with
// the missing-file error). Safe to repeat. Returns the folder.
platform::Result<std::filesystem::path> write_files(const framework::Paths& paths,
                                                    const local_instances::Instance& instance);

// --- one instance operation at a time ---

inline constexpr std::string_view kBusy = "Another local instance operation is still running.";
// Held by the set-up, start, stop or update that is running. Taken without waiting: a second
// operation is refused with kBusy, never queued. Release it on the thread that took it.
using OperationLock = std::unique_lock<std::mutex>;
platform::Result<OperationLock> take_operations();
// The same lock, waited for (what a cut run left is settled after the operation that runs).
OperationLock wait_for_operations();

// The lock of one instance's operations, beside its files: held by the operation that runs and by
// every Compose command of the instance started meanwhile (they inherit it), so that a command
// that outlived its operation, or the application, keeps the next operation off the instance.
// Taken without waiting: while held, an operation is refused with kBusy.
inline constexpr std::string_view kProjectLockFile = ".operation.lock";
class ProjectLock {
 public:
  ProjectLock(ProjectLock&& other) noexcept;
  ProjectLock& operator=(ProjectLock&&) = delete;
  ~ProjectLock();

 private:
  friend platform::Result<ProjectLock> lock_project(const std::filesystem::path& dir);
  explicit ProjectLock(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
};
platform::Result<ProjectLock> lock_project(const std::filesystem::path& dir);

// --- progress of an operation: the event "local:progress" to the console window ---

enum class Step { files, download, start, owner, backup, restart, done };
std::string_view step_name(Step step);

inline constexpr std::string_view kProgressEvent = "local:progress";

struct Progress {
  Step step = Step::files;
  std::optional<std::string> detail;
  std::optional<std::string> instance_id;  // only in the set-up's first event
};
// {"step", "detail", "instance_id"}, null for an absent value.
platform::json::Ordered to_json(const Progress& progress);

// Sends one progress event to the console window and says whether it could. From the main
// thread or a plain (blocking-pool) thread, which waits for the main loop.
platform::Status send_progress(framework::App& app, const Progress& progress);
// Sends {step, detail, null} without waiting; a failure is printed as "local stack: {error}".
// Safe from any thread.
void report(framework::App& app, Step step, std::optional<std::string> detail = std::nullopt);

// ---- the container command runner ----

// Where a download's progress goes: "local:progress" events to the console under this step
// (no application: none are sent).
struct ProgressTarget {
  framework::App* app = nullptr;
  Step step;
};

// What a command wrote: the last 32 KiB of each stream.
struct Captured {
  std::string out;
  std::string err;
};

// Runs the prepared command (its standard streams set here) within the limit. Failures:
// "Cannot {action}: …", "It took too long to {action}. …" (the group killed first), or a failed
// command's classified sentence (command_failure).
platform::async::Task<platform::Result<Captured>> run_async(platform::process::Command command,
                                                            std::chrono::nanoseconds limit,
                                                            std::optional<ProgressTarget> progress, std::string action);
// A stream to its end, keeping its last 32 KiB, with progress events at most every 250 ms.
platform::async::Task<platform::Result<std::string>> collect_output(platform::process::Pipe& stream,
                                                                    std::optional<ProgressTarget> progress);
// The progress text for an image download's output so far (its last non-empty line), if any.
std::optional<std::string> download_detail(std::string_view text);

// "docker --config <dir>/docker-public compose --project-name <project> --file <compose file>
// --file docker-compose.desktop.yml", run in the instance folder against the local engine only,
// without the person's registry credentials. The caller appends the subcommand.
platform::Result<platform::process::Command> compose_from(const std::filesystem::path& docker,
                                                          const std::filesystem::path& dir,
                                                          const local_instances::Instance& instance,
                                                          std::string_view compose_file);

// ---- readiness of a started instance (blocking: from the blocking pool) ----

// Polls the API health and the frontend endpoints addresses together until both answer 2xx, at
// most `limit` (redirects count as not ready).
platform::Status wait_for_instance(const local_instances::Instance& instance,
                                   std::chrono::seconds limit = std::chrono::seconds(600),
                                   std::chrono::milliseconds pause = std::chrono::milliseconds(2000));
// The frontend's session-cookie namespace must be the instance's id. The legacy images have none:
// their frontend must give a discovery answer that names addresses on this computer only.
platform::Status verify_instance_sessions(const local_instances::Instance& instance);
// What the legacy instance's check answers for an address whose answer is not a workspace's.
std::string not_a_workspace(std::string_view address);
// Every listener that takes a connection to the instance's two loopback ports belongs to this
// account or to root (the container engine's proxy); another account's, or a port whose listener
// cannot be told (none found, the system's socket table unreadable), refuses with a sentence.
platform::Status verify_listeners(const local_instances::Instance& instance);
// That the instance at its address is the person's, before its pages get the console's commands:
// its listeners, its session check at the address the console loads, then its listeners again.
// The caller took the instance from the person's registry. Blocking.
platform::Status prove_instance(const local_instances::Instance& instance);

// Downloads the instance's images with progress (blocking: from the blocking pool).
platform::Status pull(framework::App& app, const std::filesystem::path& docker, const std::filesystem::path& dir,
                      const local_instances::Instance& instance);

// ---- what the local-workspace pages list ----

// One registered instance as the instance list shows it: {"id", "name", "url", "installed",
// "running", "version", "version_error", "target_version", "can_update"}.
struct InstanceView {
  local_instances::Instance instance;
  bool running = false;
  std::optional<std::string> version;
  std::optional<std::string> version_error;
  bool can_update = false;
  platform::json::Ordered to_json() const;
};
// Every registered instance, in registry order; `answers` tells whether the instance's address
// accepts a connection (asked once per instance, one after the other). It is running only while
// what listens at its ports is the person's or the engine's (`verify_listeners`). Blocking.
platform::Result<std::vector<InstanceView>> instance_views(
    const framework::Paths& paths, const std::function<bool(const platform::url::Url&)>& answers);

}  // namespace orvane_desktop::local_stack
