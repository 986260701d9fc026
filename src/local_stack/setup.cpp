// The set-up of a new local instance: the owner's answers, then registry, files, preflight,
// images, containers, readiness, the owner account and the installed mark, in one operation.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "framework/app.hpp"
#include "platform/async.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "shell_core/managed.hpp"
#include "src/local_stack/docker_runtime.hpp"
#include "src/local_stack/local_preflight.hpp"
#include "src/local_stack/local_stack.hpp"

namespace orvane_desktop::local_stack {

namespace json = platform::json;
using local_instances::Instance;
using platform::fail;
using platform::Result;
using platform::Status;

namespace {

constexpr std::string_view kFields[] = {"email",   "password",      "organization", "provider",
                                        "api_key", "instance_name", "instance_id"};
constexpr std::string_view kProviders[] = {"openai", "google", "anthropic", "openrouter"};
constexpr std::size_t kPasswordMinimum = 8;

Result<std::optional<std::string>> optional_text(const json::Record& record, std::string_view field) {
  auto node = record.get(field);
  if (!node || node->is_null()) return std::optional<std::string>{};
  ORVANE_TRY(auto text, node->string());
  return std::optional<std::string>(std::move(text));
}

Result<std::string> required_text(const json::Record& record, std::string_view field) {
  ORVANE_TRY(auto node, record.require(field));
  return node.string();
}

bool has_whitespace(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size())
    if (platform::text::is_whitespace(platform::text::next_scalar(text, i))) return true;
  return false;
}

bool email_ok(std::string_view email) {
  const std::string_view trimmed = platform::text::trim(email);
  const std::size_t at = trimmed.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  if (trimmed.find('.', at + 1) == std::string_view::npos) return false;
  return !has_whitespace(trimmed);
}

bool instance_name_ok(std::string_view name) {
  return !platform::text::trim(name).empty() && platform::text::count_scalars(name) <= 80 &&
         !platform::text::has_control(name);
}

platform::Status check_policy(framework::App& app, const platform::url::Url& address) {
  auto managed = app.state<shell_core::managed::Managed>();
  return shell_core::managed::check(managed.get(), address);
}

// Runs a prepared container command to its end within `limit` on this blocking thread.
Status run(platform::process::Command command, std::chrono::seconds limit, std::string action) {
  auto ran = run_async(std::move(command), limit, std::nullopt, std::move(action));
  ORVANE_TRY(auto captured, platform::async::block_on(std::move(ran)));
  (void)captured;
  return {};
}

// The registered instance, not installed, whose set-up a kill cut in an earlier run: its folder
// still holds the set-up's marker.
const Instance* cut_set_up(const framework::Paths& paths, const std::vector<Instance>& registry) {
  for (const auto& instance : registry) {
    if (instance.installed) continue;
    auto dir = instance.dir(paths);
    struct stat st {};
    if (dir && ::lstat((*dir / std::string(kSetupUnfinished)).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return &instance;
  }
  return nullptr;
}

// The set-up's marker, removed when the set-up ends, whatever the end (a kill leaves it); with
// the folder too when the set-up made nothing else.
struct SetUpMark {
  std::filesystem::path dir;
  bool take_back = false;
  explicit SetUpMark(std::filesystem::path folder) : dir(std::move(folder)) {}
  SetUpMark(const SetUpMark&) = delete;
  SetUpMark& operator=(const SetUpMark&) = delete;
  ~SetUpMark() {
    if (::unlink((dir / std::string(kSetupUnfinished)).c_str()) != 0 && errno != ENOENT)
      platform::log::line("local stack", platform::files::os_error(errno));
    if (take_back) (void)::rmdir(dir.c_str());
    (void)platform::files::sync_folder(take_back ? dir.parent_path() : dir);
  }
};

}  // namespace

Result<Owner> read_owner_record(const json::Node& node) {
  ORVANE_TRY(auto record, node.record(kFields, json::Unknown::skip, json::Positional::yes));
  if (record.positional() && node.value().size() < 5)
    return fail(node.fault("invalid length " + std::to_string(node.value().size()) +
                           ", expected struct Owner with 7 elements"));
  Owner owner;
  ORVANE_TRY(owner.email, required_text(record, "email"));
  ORVANE_TRY(owner.password, required_text(record, "password"));
  ORVANE_TRY(owner.organization, required_text(record, "organization"));
  ORVANE_TRY(owner.provider, required_text(record, "provider"));
  ORVANE_TRY(owner.api_key, optional_text(record, "api_key"));
  ORVANE_TRY(owner.instance_name, optional_text(record, "instance_name"));
  ORVANE_TRY(owner.instance_id, optional_text(record, "instance_id"));
  return owner;
}

Result<json::Value> read_owner(const json::Node& node) {
  ORVANE_TRY(auto owner, read_owner_record(node));
  return json::parse_value(owner_json(owner));
}

std::string owner_json(const Owner& owner) {
  auto optional = [](const std::optional<std::string>& v) { return v ? json::Ordered(*v) : json::Ordered(nullptr); };
  json::Ordered out = json::Ordered::object();
  out["email"] = owner.email;
  out["password"] = owner.password;
  out["organization"] = owner.organization;
  out["provider"] = owner.provider;
  out["api_key"] = optional(owner.api_key);
  out["instance_name"] = optional(owner.instance_name);
  out["instance_id"] = optional(owner.instance_id);
  return json::dump(out);
}

Status validate(const Owner& owner) {
  if (!email_ok(owner.email)) return fail("Enter an email address to sign in with.");
  if (platform::text::count_scalars(owner.password) < kPasswordMinimum)
    return fail("Choose a password of at least " + std::to_string(kPasswordMinimum) + " characters.");
  const std::string_view organization = platform::text::trim(owner.organization);
  if (organization.empty() || platform::text::count_scalars(organization) > 100)
    return fail("Name your organization - up to 100 characters.");
  bool known = false;
  for (auto provider : kProviders) known = known || owner.provider == provider;
  if (!known) return fail(owner.provider + " is not a provider Mirevo can start on.");
  if (owner.instance_name && !instance_name_ok(*owner.instance_name))
    return fail("Name this instance using 1\u201380 characters.");
  return {};
}

Result<platform::url::Url> set_up(framework::App& app, const Owner& owner) {
  const framework::Paths& paths = app.paths();
  ORVANE_CHECK(validate(owner));
  ORVANE_TRY(auto held, take_operations());
  (void)held;

  ORVANE_CHECK(docker_runtime::ensure_running());
  auto docker = docker_runtime::docker();
  if (!docker) return fail("The local runtime is not installed. Prepare this computer first.");
  {
    ORVANE_TRY(auto compose, docker_runtime::command(*docker));
    compose.arg("compose").arg("version");
    ORVANE_CHECK(run(std::move(compose), std::chrono::seconds(600),
                     "check Docker Compose; update Docker Desktop if Compose is missing"));
  }

  ORVANE_TRY(auto registry, local_instances::load(paths));
  Instance instance;
  bool fresh = false, renamed = false;
  if (owner.instance_id && !owner.instance_id->empty()) {
    const Instance* found = local_instances::find_in(registry, *owner.instance_id);
    if (!found) return fail("This instance no longer exists.");
    if (found->installed) return fail("This instance is already installed. Connect to it instead.");
    instance = *found;
  } else {
    const std::string name =
        owner.instance_name ? *owner.instance_name : std::string(platform::text::trim(owner.organization));
    if (const Instance* cut = cut_set_up(paths, registry)) {
      instance = *cut;
      instance.name = std::string(platform::text::trim(name));
      ORVANE_CHECK(local_instances::validate({instance}));
      ORVANE_CHECK(check_policy(app, instance.url()));
      renamed = instance.name != cut->name;
    } else {
      ORVANE_TRY(instance, local_instances::allocate(registry, name));
      ORVANE_CHECK(check_policy(app, instance.url()));
      fresh = true;
    }
  }
  // Marked before a new instance is registered, so that no kill leaves it registered unmarked.
  ORVANE_TRY(auto dir, instance.dir(paths));
  ORVANE_CHECK(platform::files::create_private_dirs(dir));
  ORVANE_CHECK(platform::files::atomic_write(dir / std::string(kSetupUnfinished), "set-up\n"));
  SetUpMark mark(dir);
  if (fresh) registry.push_back(instance);
  for (auto& entry : registry)
    if (entry.id == instance.id) entry.name = instance.name;
  if (fresh || renamed) {
    if (auto saved = local_instances::save(paths, registry); !saved) {
      // Nothing else of a new instance was made yet.
      if (fresh) mark.take_back = true;
      return fail(saved.error());
    }
  }
  ORVANE_CHECK(check_policy(app, instance.url()));

  // The first event names the instance, so that the page's Retry finishes this one.
  ORVANE_CHECK(send_progress(app, Progress{Step::files, std::nullopt, instance.id}));
  ORVANE_CHECK(write_files(paths, instance));
  ORVANE_TRY(auto project, lock_project(dir));
  (void)project;
  ORVANE_CHECK(local_preflight::engine(*docker, dir));

  report(app, Step::download);
  ORVANE_CHECK(pull(app, *docker, dir, instance));

  report(app, Step::start);
  {
    ORVANE_TRY(auto up, compose_from(*docker, dir, instance, "docker-compose.yml"));
    up.arg("up").arg("--detach");
    ORVANE_CHECK(run(std::move(up), std::chrono::seconds(600), "start Mirevo"));
  }
  ORVANE_CHECK(wait_for_instance(instance));
  ORVANE_CHECK(verify_instance_sessions(instance));

  report(app, Step::owner);
  {
    ORVANE_TRY(auto bootstrap, compose_from(*docker, dir, instance, "docker-compose.yml"));
    bootstrap.arg("exec").arg("-T");
    // Values travel in the docker command's environment; Compose copies the named variables
    // into the container, so no secret is ever on a command line.
    if (owner.api_key && !platform::text::trim(*owner.api_key).empty()) {
      bootstrap.set_env("BOOTSTRAP_API_KEY", std::string(platform::text::trim(*owner.api_key)));
      bootstrap.arg("-e").arg("BOOTSTRAP_API_KEY");
    }
    bootstrap.set_env("ORVANE_BOOTSTRAP_OWNER", owner_json(owner));
    bootstrap.arg("-e").arg("ORVANE_BOOTSTRAP_OWNER").arg("app").arg("python").arg("-c");
    bootstrap.arg(std::string(kBootstrapProgram));
    ORVANE_CHECK(run(std::move(bootstrap), std::chrono::seconds(600), "create your organization"));
  }

  for (auto& entry : registry)
    if (entry.id == instance.id) {
      entry.installed = true;
      break;
    }
  ORVANE_CHECK(local_instances::save(paths, registry));
  report(app, Step::done);
  return instance.url();
}

}  // namespace orvane_desktop::local_stack
