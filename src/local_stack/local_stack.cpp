#include "src/local_stack/local_stack.hpp"

#include <sys/stat.h>

#include <system_error>

#include "config/stack_definition.hpp"
#include "framework/app.hpp"
#include "platform/text.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "config/windows.hpp"

namespace orvane_desktop::local_stack {

namespace fs = std::filesystem;
namespace json = platform::json;
using local_instances::Instance;
using platform::fail;

std::string_view status_name(Status status) {
  switch (status) {
    case Status::no_docker: return "no_docker";
    case Status::docker_stopped: return "docker_stopped";
    case Status::running: return "running";
    case Status::ready: return "ready";
  }
  return "no_docker";
}


namespace {

std::mutex last_failure_mutex;
std::optional<Failure> last_failure;

struct Category {
  std::string_view name;
  std::string_view advice;
};

Category categorise(std::string_view error) {
  const std::string text = platform::text::ascii_lower(error);
  auto has = [&](std::string_view part) { return text.find(part) != std::string::npos; };
  if (has("no space left") || has("not enough space"))
    return {"storage", "Free up storage and retry. Your workspace data is kept."};
  if (has("credential") && (has("not found") || has("not installed")))
    return {"credential_helper", "The local runtime could not find its sign-in helper. Retry preparing this computer."};
  if (has("unauthorized") || has("authentication required"))
    return {"registry_access",
            "The image download was refused. Check runtime sign-in or your organization's network policy."};
  if (has("certificate") || has("proxyconnect") || has("timeout"))
    return {"network", "Check your connection or your organization's proxy settings, then retry."};
  return {"command", "Retry, or use Help \u2192 Export Diagnostics to share a report. Your workspace data is kept."};
}

}  // namespace

std::string command_failure(std::string_view action, std::string_view error, std::optional<int> exit_code) {
  const Category category = categorise(error);
  {
    std::lock_guard lock(last_failure_mutex);
    last_failure = Failure{std::string(action), std::string(category.name),
                           exit_code ? std::optional<std::int64_t>(*exit_code) : std::nullopt};
  }
  return "Could not " + std::string(action) + ". " + std::string(category.advice);
}

std::optional<Failure> diagnostic() {
  std::lock_guard lock(last_failure_mutex);
  return last_failure;
}

platform::Result<fs::path> write_files(const framework::Paths& paths, const Instance& instance) {
  ORVANE_TRY(auto dir, instance.dir(paths));
  const bool legacy = instance.id == local_instances::kLegacyId;
  std::error_code ec;
  if (!legacy) {
    // New folders up to the data folder are private too.
    ORVANE_CHECK(platform::files::create_private_dirs(dir));
  } else {
    fs::create_directories(dir, ec);
    if (ec) return fail(platform::files::os_error(ec.value()));
  }
  // The legacy folder predates the application's care of it and keeps its permissions.
  if (!legacy && ::chmod(dir.c_str(), 0700) != 0) return fail(platform::files::os_error(errno));

  // An instance keeps the stack definition it was set up or last updated with.
  struct stat st {};
  const fs::path compose = dir / "docker-compose.yml";
  if (::stat(compose.c_str(), &st) != 0) {
    ORVANE_CHECK(platform::files::atomic_write(compose, config::stack::compose_file()));
  }
  ORVANE_CHECK(platform::files::atomic_write(dir / "docker-compose.desktop.yml", local_instances::overrides(instance)));
  if (!legacy) {
    ORVANE_CHECK(local_instances::write_environment(dir, instance));
  }
  return dir;
}

namespace {
std::mutex operations;
}

platform::Result<OperationLock> take_operations() {
  OperationLock lock(operations, std::try_to_lock);
  if (!lock.owns_lock()) return fail(std::string(kBusy));
  return lock;
}

OperationLock wait_for_operations() { return OperationLock(operations); }

std::string_view step_name(Step step) {
  switch (step) {
    case Step::files: return "files";
    case Step::download: return "download";
    case Step::start: return "start";
    case Step::owner: return "owner";
    case Step::backup: return "backup";
    case Step::restart: return "restart";
    case Step::done: return "done";
  }
  return "files";
}

json::Ordered to_json(const Progress& progress) {
  json::Ordered out = json::Ordered::object();
  out["step"] = std::string(step_name(progress.step));
  out["detail"] = progress.detail ? json::Ordered(*progress.detail) : json::Ordered(nullptr);
  out["instance_id"] = progress.instance_id ? json::Ordered(*progress.instance_id) : json::Ordered(nullptr);
  return out;
}

platform::Status send_progress(framework::App& app, const Progress& progress) {
  json::Ordered payload = to_json(progress);
  return platform::main_thread::call([&app, &payload] {
    return app.emit_to(std::string(config::windows::console), std::string(kProgressEvent), payload);
  });
}

void report(framework::App& app, Step step, std::optional<std::string> detail) {
  json::Ordered payload = to_json(Progress{step, std::move(detail), std::nullopt});
  framework::App* a = &app;
  platform::main_thread::invoke([a, payload = std::move(payload)] {
    auto sent = a->emit_to(std::string(config::windows::console), std::string(kProgressEvent), payload);
    if (!sent) platform::log::line("local stack", sent.error());
  });
}

}  // namespace orvane_desktop::local_stack
