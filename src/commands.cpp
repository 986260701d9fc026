#include "src/commands.hpp"

#include <future>
#include <algorithm>
#include <array>
#include <deque>
#include <mutex>
#include <exception>
#include <thread>

#include "shell_core/sign_in.hpp"
#include "src/companion/activity.hpp"
#include "src/device/computer_access.hpp"
#include "src/shell/console.hpp"
#include "src/shell/connect.hpp"
#include "src/shell/local_workspace.hpp"
#include "src/shell/console_commands.hpp"
#include "src/local_work/context.hpp"
#include "src/device/device.hpp"
#include "src/local_work/dropped.hpp"
#include "src/settings/appearance.hpp"
#include "src/companion/glimmet.hpp"
#include "src/coding/coding_options.hpp"
#include "src/coding/local_agents.hpp"
#include "src/device/local_services.hpp"
#include "src/local_work/local_work.hpp"
#include "src/local_work/files.hpp"
#include "src/local_work/grants.hpp"
#include "src/settings/onboarding.hpp"
#include "src/settings/pinned.hpp"
#include "src/local_stack/docker_install.hpp"
#include "src/local_stack/runtime_installer.hpp"
#include "src/settings/settings.hpp"
#include "src/coding/local_skills.hpp"
#include "src/local_stack/local_stack.hpp"
#include "src/browsers/native_browser.hpp"
#include "src/companion/notify.hpp"
#include "src/local_work/onboarding_permissions.hpp"
#include "framework/app.hpp"
#include "src/local_work/folders.hpp"
#include "src/companion/quick_ask.hpp"
#include "framework/dialog.hpp"
#include "framework/opener.hpp"
#include "shell_core/server_address.hpp"
#include "src/local_work/readiness.hpp"
#include "src/settings/record_read.hpp"
#include "src/device/routine_access.hpp"
#include "src/local_work/screen.hpp"
#include "src/companion/shortcuts.hpp"
#include "config/windows.hpp"
#include "platform/async.hpp"
#include "platform/codec.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"

namespace orvane_desktop::commands {

namespace json = platform::json;

// ---- argument readers ----

namespace {

platform::Result<Json> text(const json::Node& n) {
  ORVANE_TRY(auto s, n.string());
  return Json(std::move(s));
}
platform::Result<Json> number(const json::Node& n) {
  ORVANE_TRY(auto d, n.number());
  return Json(d);
}
platform::Result<Json> u32(const json::Node& n) {
  // Values built in code rather than parsed keep small integers signed.
  if (n.value().is_number_integer() && !n.value().is_number_unsigned() &&
      n.value().get<std::int64_t>() >= 0) {
    return u32(json::Node(Json(n.value().get<std::uint64_t>())));
  }
  ORVANE_TRY(auto v, n.unsigned_integer(UINT32_MAX));
  return Json(v);
}
platform::Result<Json> boolean(const json::Node& n) {
  ORVANE_TRY(auto b, n.boolean());
  return Json(b);
}
platform::Result<Json> uuid(const json::Node& n) {
  ORVANE_TRY(auto s, record_read::uuid(n));
  return Json(std::move(s));
}

// Settings records: their own readers, kept as the JSON their writers give.
platform::Result<Json> appearance_record(const json::Node& n) {
  ORVANE_TRY(auto v, appearance::read(n));
  return Json(appearance::to_json(v));
}
platform::Result<Json> pinned_agent(const json::Node& n) {
  ORVANE_TRY(auto v, pinned::read(n));
  return Json(pinned::to_json(v));
}
platform::Result<Json> glimmet_settings(const json::Node& n) {
  ORVANE_TRY(auto v, glimmet::read(n));
  return Json(glimmet::to_json(v));
}
platform::Result<Json> service(const json::Node& n) {
  ORVANE_TRY(auto v, local_services::read(n));
  return Json(local_services::to_json(v));
}
platform::Result<Json> action(const json::Node& n) {
  ORVANE_TRY(auto v, settings::read_action(n));
  return Json(std::string(settings::action_name(v)));
}
platform::Result<Json> mode(const json::Node& n) {
  ORVANE_TRY(auto v, local_work::read_mode(n));
  return Json(std::string(local_work::mode_name(v)));
}

// ---- implemented commands ----

// A provider's sign-in page, vetted first, in the system browser.
Reply open_consent(Call& c) {
  auto vetted = shell_core::browser_consent_url(c.args.text("url"));
  if (!vetted) return Reply::failure(vetted.error());
  auto opened = framework::open_url_now(vetted->href());
  return opened ? Reply::success() : Reply::failure(opened.error());
}

Reply page_error(Call& c) {
  console::page_error(c.caller.window, c.args.text("message"));
  return Reply::success();
}

Reply startup_notice_command(Call& c) {
  // Asked on the main thread, where the documents are counted: the caller is the one shown.
  const std::uint64_t document = c.services.app ? console::documents_committed(*c.services.app) : 0;
  // The first-run page shown while the saved server is probed hears the outcome when it comes.
  if (c.respond && c.services.startup_notice->pending()) {
    c.services.startup_notice->take_when_known(document, [respond = c.respond](std::optional<std::string> notice) {
      respond(Reply::success(notice ? Json(*notice) : Json()));
    });
    return Reply::later();
  }
  auto notice = c.services.startup_notice->take(document);
  return Reply::success(notice ? Answer(*notice) : Answer());
}

// Tasks, as every command that reads the credential store: it may be slow or locked, and the
// main thread never waits for it.
Reply device_status(Call& c) {
  device::DeviceStatus status;
  if (c.services.device) status = device::status(c.services.paths, *c.services.device);
  return Reply::success(status.to_json());
}

Reply desktop_request_permission(Call&) {
  return Reply::failure(std::string(readiness::kManagedByOs));
}

Reply desktop_retry_screenshot(Call& c) {
  screenshot_to_chat(c.services);
  return Reply::success();
}

std::optional<settings::Action> action_named(std::string_view name) {
  for (auto a : settings::kActions)
    if (settings::action_name(a) == name) return a;
  return std::nullopt;
}

Reply set_shortcut(Call& c) {
  auto action = action_named(c.args.text("action"));
  if (!c.services.app || !action) return Reply::failure(std::string(shortcuts::kUnavailable));
  auto bound = shortcuts::set_shortcut(*c.services.app, *action, c.args.optional_text("accelerator"));
  if (!bound) return Reply::failure(bound.error());
  return Reply::success(*bound ? Answer(**bound) : Answer());
}

Reply onboarding_permissions_status(Call&) {
  return Reply::success(onboarding_permissions::status().to_json());
}

Reply take_context_files(Call& c) {
  if (!c.services.captured_files) return Reply::success(Answer::array());
  auto files = context::take_context_files(*c.services.captured_files);
  if (!files) return Reply::failure(files.error());
  return Reply::success(std::move(*files));
}

Reply take_shared(Call& c) {
  if (!c.services.dropped) return Reply::success();
  auto shared = dropped::take_shared(*c.services.dropped);
  if (!shared) return Reply::failure(shared.error());
  return Reply::success(*shared ? (*shared)->to_json() : Answer());
}

settings::Settings saved_settings(Call& c) {
  return settings::load_or_quarantine(c.services.paths).settings;
}

Reply server_url(Call& c) {
  auto s = saved_settings(c);
  return Reply::success(s.server_url ? Answer(s.server_url->href()) : Answer());
}

Reply desktop_readiness(Call& c) {
  auto s = saved_settings(c);
  return Reply::success(readiness::readiness(Json(s.connection_revision)));
}

Reply local_services_list(Call& c) {
  auto out = Answer::array();
  for (const auto& service : saved_settings(c).local_services) {
    out.push_back(local_services::to_json(service));
  }
  return Reply::success(std::move(out));
}

// A granted folder's recent files and the preview of one file. Task commands already run off the
// main thread, so their file work runs here.
Reply local_files(Call& c) {
  auto root = local_work::granted_root(c.services.paths, c.args.text("root"));
  if (!root) return Reply::failure(root.error());
  auto files = local_work::list_files(*root);
  if (!files) return Reply::failure(files.error());
  auto out = Answer::array();
  for (const auto& file : *files) out.push_back(local_work::to_json(file));
  return Reply::success(std::move(out));
}

Reply local_file(Call& c) {
  auto root = local_work::granted_root(c.services.paths, c.args.text("root"));
  if (!root) return Reply::failure(root.error());
  auto bytes = local_work::read_file(*root, c.args.text("path"));
  if (!bytes) return Reply::failure(bytes.error());
  return Reply::success(Answer(platform::codec::base64_encode(*bytes)));
}

// Synchronous, as the console expects: the skill roots are read on the main thread.
Reply local_skills_command(Call& c) {
  std::vector<local_skills::Source> sources;
  for (const auto& name : c.args["sources"]) {
    if (auto source = local_skills::source_named(name.get<std::string>())) sources.push_back(*source);
  }
  auto listed = local_skills::local_skills(sources);
  if (!listed) return Reply::failure(listed.error());
  return Reply::success(local_skills::to_json(*listed));
}

Reply onboarding_state_command(Call& c) {
  platform::Result<std::filesystem::path> marker = c.services.paths.data_dir();
  if (marker) marker = runtime_installer::pending_path(*marker);
  return Reply::success(to_json(onboarding_state(c.services.paths, marker)));
}

Reply set_onboarding_language_command(Call& c) {
  auto r = set_onboarding_language(c.services.paths, c.args.text("language"));
  return r ? Reply::success() : Reply::failure(r.error());
}

Reply finish_onboarding_command(Call& c) {
  auto r = finish_onboarding(c.services.paths);
  return r ? Reply::success() : Reply::failure(r.error());
}

Reply oauth_verifier(Call& c) {
  if (!c.services.sign_in_proof) return Reply::failure(shell_core::kNoSignInWaiting);
  auto verifier = c.services.sign_in_proof->take(c.args.text("code"));
  if (!verifier) return Reply::failure(verifier.error());
  return Reply::success(Answer(std::move(*verifier)));
}

Reply status_reply(const platform::Status& status) {
  return status ? Reply::success() : Reply::failure(status.error());
}

Reply desktop_is_focused(Call& c) {
  // Without the application no window is open, so none has the focus.
  framework::App* app = c.services.app;
  std::vector<std::string> labels;
  std::shared_ptr<activity::Activity> activity;
  if (app) {
    for (const auto& w : app->windows()) labels.push_back(w.label());
    activity = app->state<activity::Activity>();
  }
  auto answer = readiness::focus(
      labels,
      [app](const std::string& label) -> platform::Result<bool> {
        auto w = app->window(label);
        if (!w) return false;
        return w->is_focused();
      },
      [&activity](const std::string& label) -> std::optional<std::string> {
        if (!activity) return std::nullopt;
        return activity::conversation_by_window(*activity, label);
      });
  if (!answer) return Reply::failure(answer.error());
  return Reply::success(std::move(*answer));
}

Reply open_accessibility_settings(Call&) {
  return status_reply(framework::open_url_now(std::string(context::kAccessibilityPane)));
}

Answer services_json(const std::vector<local_services::Service>& list) {
  Answer out = Answer::array();
  for (const auto& s : list) out.push_back(local_services::to_json(s));
  return out;
}

Reply local_remove_service(Call& c) {
  auto list = local_services::remove(c.services.paths, c.args.text("id"));
  return list ? Reply::success(services_json(*list)) : Reply::failure(list.error());
}

// The person's answer to a question that grants something, given on the main thread.
std::function<void(const std::string&, const std::string&, const std::string&, std::function<void(bool)>)> confirmer(
    Services& services) {
  if (services.confirm) return services.confirm;
  return [](const std::string& title, const std::string& message, const std::string& ok,
            std::function<void(bool)> answer) {
    framework::on_main([title, message, ok, answer] {
      framework::ask_to_grant({title, message, framework::MessageKind::warning}, ok, "Cancel", answer);
    });
  };
}

// A task: it waits on this worker for the person's answer, which the dialog gives on the main
// thread.
Reply local_save_service(Call& c) {
  auto record = local_services::read(json::Node(c.args["service"]));
  if (!record) return Reply::failure(record.error());
  auto ask = confirmer(c.services);
  local_services::Confirm confirm = [ask](const std::string& title, const std::string& message,
                                          std::function<void(bool)> answer) { ask(title, message, "Connect", answer); };
  std::promise<Reply> reply;
  auto answered = reply.get_future();
  local_services::save(c.services.paths, *record, confirm,
                       [&reply](platform::Result<std::vector<local_services::Service>> saved) {
                         reply.set_value(saved ? Reply::success(services_json(*saved)) : Reply::failure(saved.error()));
                       });
  return answered.get();
}

// Tasks: they wait on this thread for the link, its dialog included.
Reply device_link(Call& c) {
  if (!c.services.device) return Reply::failure("The device link is not registered.");
  auto ask = confirmer(c.services);
  device::Ask question = [ask](const std::string& title, const std::string& message, const std::string& allow,
                               std::function<void(bool)> answer) { ask(title, message, allow, std::move(answer)); };
  auto linking = device::device_link(c.services.paths, *c.services.device, c.args.text("code"), std::move(question));
  auto linked = platform::async::block_on(std::move(linking));
  return linked ? Reply::success(linked->to_json()) : Reply::failure(linked.error());
}

Reply device_unlink(Call& c) {
  if (!c.services.device) return Reply::failure("The device link is not registered.");
  auto unlinking = device::device_unlink(c.services.paths, *c.services.device);
  auto unlinked = platform::async::block_on(std::move(unlinking));
  return unlinked ? Reply::success(unlinked->to_json()) : Reply::failure(unlinked.error());
}

computer_access::Access& computer_access_of(Services& services) {
  static computer_access::Access none;
  auto* found = services.app ? services.app->state<computer_access::Access>().get() : nullptr;
  return found ? *found : none;
}

// A task: it waits on this worker for the person's answer.
Reply local_allow_computer(Call& c) {
  auto ask = confirmer(c.services);
  auto granted = computer_access::local_allow_computer(
      computer_access_of(c.services), c.services.paths, c.args.optional_text("conversationId"),
      c.args.optional_text("agentId"), c.args.optional_text("agentName"), ask);
  if (!granted) return Reply::failure(granted.error());
  if (!*granted) return Reply::success();
  return Reply::success((*granted)->to_json());
}

Reply local_revoke_computer(Call& c) {
  return status_reply(
      computer_access::local_revoke_computer(computer_access_of(c.services), c.services.paths, c.args.text("id")));
}

local_work::ComputerGrants computer_grants_of(const framework::Paths& paths) {
  return [paths]() -> platform::Result<std::vector<std::string>> {
    ORVANE_TRY(auto consents, computer_access::active(paths));
    std::vector<std::string> ids;
    for (const auto& consent : consents) ids.push_back(consent.id);
    return ids;
  };
}

routine_access::Access& routine_access_of(Services& services) {
  static routine_access::Access none;
  auto* found = services.app ? services.app->state<routine_access::Access>().get() : nullptr;
  return found ? *found : none;
}

// A task, as local_revoke: the modes this computer offers come from running bubblewrap (up to two
// seconds), which must not hold the main thread. While a revoked folder's routine grants wait for
// their store, the notice says why: the store is given another try first.
Reply local_grants(Call& c) {
  auto state = local_work::local_grants(c.services.paths, computer_grants_of(c.services.paths));
  if (!state) return Reply::failure(state.error());
  if (state->notice)
    state->notice = routine_access::pending_prune_notice(routine_access_of(c.services), c.services.paths);
  return Reply::success(state->to_json());
}

Reply local_revoke(Call& c) {
  routine_access::Access& routines = routine_access_of(c.services);
  const framework::Paths paths = c.services.paths;
  platform::Status pruned;
  const local_work::RevokeRoutines revoke_routines = [&routines, &pruned, paths](const std::string& path) {
    pruned = routine_access::revoke_folder(routines, paths, path);
    return pruned;
  };
  auto state = local_work::revoke_folder(c.services.paths, c.args.text("path"), revoke_routines,
                                         computer_grants_of(c.services.paths));
  if (!state) return Reply::failure(state.error());
  if (state->notice && !pruned) state->notice = routine_access::prune_notice(pruned.error());
  return Reply::success(state->to_json());
}

// The native folder chooser, answering on the main thread.
local_work::ChooseFolder chooser(Services& services) {
  if (services.choose_folder) return services.choose_folder;
  return [](const std::string& title, std::function<void(std::optional<std::string>)> done) {
    framework::on_main([title, done] { framework::choose_folder(title, done); });
  };
}

// A task: the chooser answers on the main thread while this worker waits.
Reply local_pick_folder(Call& c) {
  auto mode = local_work::read_mode(json::Node(c.args["mode"]));
  if (!mode) return Reply::failure(mode.error());
  auto grant = local_work::local_pick_folder(c.services.paths, *mode, chooser(c.services));
  if (!grant) return Reply::failure(grant.error());
  if (!*grant) return Reply::success();
  return Reply::success(local_work::to_json(**grant));
}

// ---- local coding agents (tasks: they wait on this blocking job for probes and installations) ----

std::optional<local_agents::AgentId> agent_of(Call& c) {
  auto id = local_agents::agent_named(c.args.text("id"));
  return id ? std::optional(*id) : std::nullopt;
}

Reply agent_reply(const platform::Result<local_agents::Agent>& agent) {
  return agent ? Reply::success(Json(agent->to_json())) : Reply::failure(agent.error());
}

Reply local_agents_command(Call& c) {
  auto detecting = local_agents::local_agents(c.services.paths);
  auto agents = platform::async::block_on(std::move(detecting));
  if (!agents) return Reply::failure(agents.error());
  Json list = Json::array();
  for (const auto& agent : *agents) list.push_back(Json(agent.to_json()));
  return Reply::success(std::move(list));
}

Reply local_agent_prepare(Call& c) {
  auto id = agent_of(c);
  if (!id) return Reply::failure("unknown agent");
  auto preparing = local_agents::local_agent_prepare(c.services.paths, *id);
  return agent_reply(platform::async::block_on(std::move(preparing)));
}

Reply local_agent_sign_in(Call& c) {
  auto id = agent_of(c);
  if (!id) return Reply::failure("unknown agent");
  auto signing = local_agents::local_agent_sign_in(c.services.paths, *id);
  return status_reply(platform::async::block_on(std::move(signing)));
}

Reply local_agent_sign_out(Call& c) {
  auto id = agent_of(c);
  if (!id) return Reply::failure("unknown agent");
  auto signing = local_agents::local_agent_sign_out(c.services.paths, *id);
  return agent_reply(platform::async::block_on(std::move(signing)));
}

Reply local_agent_options(Call& c) {
  auto id = agent_of(c);
  if (!id) return Reply::failure("unknown agent");
  auto probing = coding_options::local_agent_options(c.services.paths, *id);
  auto options = platform::async::block_on(std::move(probing));
  return options ? Reply::success(Json(options->to_json())) : Reply::failure(options.error());
}

// ---- routine permissions ----

platform::codec::Uuid uuid_arg(Call& c, std::string_view key) { return *platform::codec::parse_uuid(c.args.text(key)); }

// A task: it waits on this blocking job for the person's answer, holding the device's transition
// lock meanwhile.
Reply routine_allow(Call& c) {
  static device::Device no_device;
  auto request = routine_access::Request::from_node(json::Node(c.args["request"]));
  if (!request) return Reply::failure(request.error());
  device::Device& device = c.services.device ? *c.services.device : no_device;
  auto granted = routine_access::routine_allow(routine_access_of(c.services), device, c.services.paths, *request,
                                               confirmer(c.services));
  if (!granted) return Reply::failure(granted.error());
  return Reply::success(shell_core::routine_grants::to_json(*granted));
}

// A task: the chooser answers on the main thread while this job waits.
Reply routine_choose_folder(Call& c) {
  auto chosen = routine_access::routine_choose_folder(c.services.paths, chooser(c.services));
  if (!chosen) return Reply::failure(chosen.error());
  return Reply::success(*chosen ? Answer(**chosen) : Answer());
}

// Tasks: the routine store is verified through the credential store.
Reply routine_grants(Call& c) {
  auto grants = routine_access::routine_grants(routine_access_of(c.services), c.services.paths,
                                               uuid_arg(c, "organizationId"), uuid_arg(c, "userId"));
  if (!grants) return Reply::failure(grants.error());
  return Reply::success(shell_core::routine_grants::to_json(*grants));
}

Reply routine_revoke(Call& c) {
  return status_reply(routine_access::routine_revoke(routine_access_of(c.services), c.services.paths,
                                                     uuid_arg(c, "id"), uuid_arg(c, "organizationId"),
                                                     uuid_arg(c, "userId")));
}

// A task: proving the instance at the default local address and asking the engine take seconds.
Reply local_status(Call& c) {
  return Reply::success(Answer(std::string(local_stack::status_name(local_workspace::local_status(c.services.paths)))));
}

// ---- the container runtime (download_docker and open_docker are tasks on the blocking pool) ----

Reply download_docker(Call& c) {
  docker_install::Context context;
  context.paths = c.services.paths;
  framework::App* app = c.services.app;
  context.emit = [app](const Json& payload) -> platform::Status {
    if (!app) return platform::fail("The console window is not available.");
    return platform::main_thread::call([app, &payload] {
      return app->emit_to(std::string(config::windows::console), std::string(docker_install::kEvent), payload);
    });
  };
  return status_reply(platform::async::block_on(docker_install::download_docker(std::move(context))));
}

Reply open_docker(Call&) { return status_reply(docker_install::open_docker()); }

Reply open_docker_download(Call&) {
  return status_reply(docker_install::open_docker_download([](const std::string& page) { return framework::open_url_now(page); }));
}

// ---- local workspaces (tasks: they wait for probes, containers and dialogs) ----

constexpr std::string_view kNoApp = "Local workspaces need the application's windows.";

Reply set_up_local(Call& c) {
  if (!c.services.app) return Reply::failure(std::string(kNoApp));
  auto owner = local_stack::read_owner_record(json::Node(c.args["owner"]));
  if (!owner) return Reply::failure(owner.error());
  return status_reply(local_workspace::set_up_local(*c.services.app, c.caller.window, *owner));
}

Reply local_instances(Call& c) {
  if (!c.services.app) return Reply::failure(std::string(kNoApp));
  auto list = local_workspace::local_instances(*c.services.app);
  if (!list) return Reply::failure(list.error());
  return Reply::success(std::move(*list));
}

Reply use_local(Call& c) {
  if (!c.services.app) return Reply::failure(std::string(kNoApp));
  return status_reply(local_workspace::use_local(*c.services.app, c.caller.window, c.args.optional_text("instanceId")));
}

Reply resume_local(Call& c) {
  if (!c.services.app) return Reply::failure(std::string(kNoApp));
  auto resumed = local_workspace::resume_local(*c.services.app, c.caller.window);
  return resumed ? Reply::success(Answer(*resumed)) : Reply::failure(resumed.error());
}

Reply update_local(Call& c) {
  if (!c.services.app) return Reply::failure(std::string(kNoApp));
  auto updated = local_workspace::update_local(*c.services.app, c.args.text("instanceId"), confirmer(c.services));
  return updated ? Reply::success(Answer(*updated)) : Reply::failure(updated.error());
}

// The console window brought forward on a new conversation: answered once the console is there.
Reply open_chat(Call& c) {
  if (!c.services.app) return Reply::failure(std::string(console::kNotWired));
  if (c.respond) {
    console::open_chat(*c.services.app, [respond = c.respond](platform::Status done) { respond(status_reply(done)); });
    return Reply::later();
  }
  auto outcome = std::make_shared<std::optional<platform::Status>>();
  console::open_chat(*c.services.app, [outcome](platform::Status done) { *outcome = done; });
  return *outcome ? status_reply(**outcome) : Reply::success();
}

Reply show_console(Call& c) {
  if (!c.services.app) return Reply::failure(std::string(console::kNotWired));
  return status_reply(console::bring_console(*c.services.app));
}

// The quick-ask panel's own commands.
// Without a registered registry (tests) every lookup finds nothing.
quick_ask::Panels* panels_of(Call& c) {
  static quick_ask::Panels none;
  auto* found = c.services.app ? c.services.app->state<quick_ask::Panels>().get() : nullptr;
  return found ? found : &none;
}

Reply desktop_activity(Call& c) {
  if (!c.services.app) return Reply::failure("The activity menu is not ready.");
  activity::Report report;
  report.entries = activity::entries_from(c.args["entries"]);
  report.conversation_id = c.args.optional_text("conversationId");
  report.account_id = c.args.optional_text("accountId");
  report.organization_id = c.args.optional_text("organizationId");
  report.origin = c.args.optional_text("origin");
  return status_reply(activity::desktop_activity(*c.services.app, c.caller.window, report));
}

Reply hide_quick_ask(Call& c) {
  if (!c.services.app) return Reply::failure(std::string(quick_ask::kPanelUnavailable));
  return status_reply(quick_ask::hide_quick_ask(*c.services.app, c.caller.window));
}

Reply quick_ask_pinned(Call& c) {
  auto* panels = panels_of(c);
  auto pinned = quick_ask::quick_ask_pinned(*panels, c.caller.window);
  return pinned ? Reply::success(Answer(*pinned)) : Reply::failure(pinned.error());
}

Reply resize_quick_ask(Call& c) {
  if (!c.services.app) return Reply::failure(std::string(quick_ask::kPanelUnavailable));
  return status_reply(quick_ask::resize_quick_ask(*c.services.app, c.caller.window, c.args.number("height")));
}

Reply set_quick_ask_pinned(Call& c) {
  auto* panels = panels_of(c);
  return status_reply(quick_ask::set_quick_ask_pinned(*panels, c.caller.window, c.args.boolean("pinned")));
}

Reply set_quick_ask_picker_open(Call& c) {
  auto* panels = panels_of(c);
  return status_reply(quick_ask::set_quick_ask_picker_open(*panels, c.caller.window, c.args.boolean("open")));
}

// In-app browser tabs: the console places and steers them; a tab's page reports the person's input.
Reply native_browser_view(Call& c) {
  if (!c.services.app) return Reply::failure(std::string(console::kNotWired));
  auto done = native_browser::view(*c.services.app, c.caller.webview, c.args.text("id"), c.args.text("action"),
                                   c.args["bounds"], c.args.optional_text("url"), c.args.optional_text("mount"));
  return done ? Reply::success(std::move(*done)) : Reply::failure(done.error());
}

Reply native_browser_input(Call& c) {
  if (!c.services.app) return Reply::failure(std::string(console::kNotWired));
  return status_reply(native_browser::input(*c.services.app, c.caller.webview));
}

using enum Mode;
using enum Injected;

Param p(std::string_view key, Reader read) { return Param{key, read, false}; }
Param opt(std::string_view key, Reader read) { return Param{key, read, true}; }

std::vector<Command> build_table() {
  const std::vector<Injected> a{app};
  const std::vector<Injected> aw{app, window};
  const std::vector<Injected> w{window};
  std::vector<Command> t = {
      {"acted_on_page", main, w, {}, console::acted_on_page_command},
      {"change_server", main, a, {}, console::change_server_command},
      {"connect", task, aw, {p("url", text)}, console::connect_command, console::connect_arrived},
      {"desktop_activity", main, {app, webview},
       {p("entries", activity::read_entries), opt("conversationId", text),
        opt("accountId", text), opt("organizationId", text), opt("origin", text)},
       desktop_activity},
      {"desktop_is_focused", main, a, {}, desktop_is_focused},
      {"desktop_readiness", task, a, {}, desktop_readiness},
      {"desktop_request_permission", task, a, {p("permission", readiness::read_permission)},
       desktop_request_permission},
      {"desktop_retry_screenshot", main, a, {}, desktop_retry_screenshot},
      {"desktop_state", main, a, {}, console::desktop_state},
      {"device_link", task, a, {p("code", text)}, device_link},
      {"device_status", task, a, {}, device_status},
      {"device_unlink", task, a, {}, device_unlink},
      {"download_docker", task, a, {}, download_docker},
      {"finish_onboarding", in_turn, a, {}, finish_onboarding_command},
      {"glimmet_menu", main, aw, {}, console::glimmet_menu},
      {"hide_quick_ask", main, w, {}, hide_quick_ask},
      {"local_agent_options", task, a, {p("id", local_agents::read_agent_id)}, local_agent_options},
      {"local_agent_prepare", task, a, {p("id", local_agents::read_agent_id)}, local_agent_prepare},
      {"local_agent_sign_in", task, a, {p("id", local_agents::read_agent_id)}, local_agent_sign_in},
      {"local_agent_sign_out", task, a, {p("id", local_agents::read_agent_id)}, local_agent_sign_out},
      {"local_agents", task, a, {}, local_agents_command},
      {"local_allow_computer", task, a,
       {opt("conversationId", text), opt("agentId", text), opt("agentName", text)}, local_allow_computer},
      {"local_file", task, a, {p("root", text), p("path", text)}, local_file},
      {"local_files", task, a, {p("root", text)}, local_files},
      {"local_grants", task, a, {}, local_grants},
      {"local_instances", task, a, {}, local_instances},
      {"local_pick_folder", task, a, {p("mode", mode)}, local_pick_folder},
      {"local_remove_service", in_turn, a, {p("id", text)}, local_remove_service},
      {"local_revoke", task, a, {p("path", text)}, local_revoke},
      {"local_revoke_computer", in_turn, a, {p("id", text)}, local_revoke_computer},
      {"local_save_service", task, a, {p("service", service)}, local_save_service},
      {"local_services", main, a, {}, local_services_list},
      // A task: reading the skill folders is file work, kept off the main thread.
      {"local_skills", task, {}, {p("sources", local_skills::read_sources)}, local_skills_command},
      {"local_status", task, {}, {}, local_status},
      {"native_browser_input", main, {app, webview}, {}, native_browser_input},
      {"native_browser_view", task, {app, webview},
       {p("id", text), p("action", text), opt("bounds", native_browser::read_bounds),
        opt("url", text), opt("mount", text)},
       native_browser_view},
      {"notify", main, a, {p("notice", notify::read_notice)}, console::notify},
      {"oauth_verifier", main, a, {p("code", text)}, oauth_verifier},
      {"onboarding_permissions", main, {}, {}, onboarding_permissions_status},
      {"onboarding_state", main, a, {}, onboarding_state_command},
      {"open_accessibility_settings", main, a, {}, open_accessibility_settings},
      {"open_chat", main, a, {}, open_chat},
      {"open_consent", main, a, {p("url", text)}, open_consent},
      {"open_docker", task, a, {}, open_docker},
      {"open_docker_download", main, a, {}, open_docker_download},
      {"open_in_console", main, a, {p("path", text)}, console::open_in_console},
      {"page_error", main, w, {p("message", text)}, page_error},
      {"pin_agent", in_turn, a, {p("agent", pinned_agent)}, console::pin_agent},
      {"quick_ask_pinned", main, w, {}, quick_ask_pinned},
      {"request_onboarding_permission", task, a,
       {p("permission", onboarding_permissions::read_permission)}, onboarding_permissions_status},
      {"resize_glimmet", in_turn, a, {p("size", number)}, console::resize_glimmet},
      {"resize_quick_ask", main, w, {p("height", number)}, resize_quick_ask},
      {"resume_local", task, aw, {}, resume_local},
      {"routine_allow", task, a, {p("request", routine_access::read_request)}, routine_allow},
      {"routine_choose_folder", task, a, {}, routine_choose_folder},
      {"routine_grants", task, a, {p("organizationId", uuid), p("userId", uuid)}, routine_grants},
      {"routine_revoke", task, a, {p("id", uuid), p("organizationId", uuid), p("userId", uuid)}, routine_revoke},
      {"save_glimmet_position", in_turn, a, {p("x", number), p("y", number)}, console::save_glimmet_position},
      {"server_url", main, a, {}, server_url},
      {"set_appearance", in_turn, a, {p("appearance", appearance_record)}, console::set_appearance},
      {"set_badge", main, a, {p("count", u32)}, console::set_badge},
      {"set_glimmet", in_turn, a, {p("glimmet", glimmet_settings)}, console::set_glimmet},
      {"set_onboarding_language", in_turn, a, {p("language", text)}, set_onboarding_language_command},
      {"set_quick_ask_picker_open", main, w, {p("open", boolean)}, set_quick_ask_picker_open},
      {"set_quick_ask_pinned", main, w, {p("pinned", boolean)}, set_quick_ask_pinned},
      {"set_shortcut", in_turn, a, {p("action", action), opt("accelerator", text)}, set_shortcut},
      {"set_up_local", task, aw, {p("owner", local_stack::read_owner)}, set_up_local},
      {"set_window_preferences", in_turn, a, {p("preferences", console::window_view_arg)},
       console::set_window_preferences},
      {"show_console", main, a, {}, show_console},
      {"startup_notice", main, {startup_notice}, {}, startup_notice_command},
      {"take_context_files", main, a, {}, take_context_files},
      {"take_shared", main, a, {}, take_shared},
      {"unpin_agent", in_turn, a, {p("id", text)}, console::unpin_agent},
      {"update_local", task, a, {p("instanceId", text)}, update_local},
      {"use_local", task, aw, {opt("instanceId", text)}, use_local},
  };
  return t;
}

}  // namespace

// ---- the table ----

const std::vector<Command>& table() {
  static const std::vector<Command> t = build_table();
  return t;
}

const Command* find(std::string_view name) {
  const auto& t = table();
  auto it = std::lower_bound(t.begin(), t.end(), name,
                             [](const Command& c, std::string_view n) { return c.name < n; });
  if (it == t.end() || it->name != name) return nullptr;
  return &*it;
}

std::string invalid_args(std::string_view key, std::string_view name, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(name) +
         "`: " + std::string(reason);
}

std::string not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }


platform::Result<Args> read_args(const Command& command, const Payload& payload,
                                 const Caller& caller) {
  for (auto injected : command.injected) {
    if (injected == Injected::window && !caller.window_webview) {
      return platform::fail(std::string(kNotWebviewWindow));
    }
  }
  Args args;
  for (const auto& param : command.params) {
    auto reject = [&](std::string_view reason) {
      return platform::fail(invalid_args(param.key, command.name, reason));
    };
    if (payload.bytes) {
      return reject("command " + std::string(command.name) + " expected a value for key " +
                    std::string(param.key) + " but the IPC call used a bytes payload");
    }
    const Json* value = nullptr;
    if (payload.json.is_object()) {
      auto it = payload.json.find(std::string(param.key));
      if (it != payload.json.end()) value = &*it;
    }
    if (!value) {
      if (param.optional) {
        args.set(std::string(param.key), Json());
        continue;
      }
      return reject("command " + std::string(command.name) + " missing required key " +
                    std::string(param.key));
    }
    if (value->is_null() && param.optional) {
      args.set(std::string(param.key), Json());
      continue;
    }
    auto read = param.read(json::Node(*value));
    if (!read) return reject(read.error());
    args.set(std::string(param.key), std::move(*read));
  }
  return args;
}

// ---- dispatch ----

Reply run(Services& services, const Command& command, const Payload& payload,
          const Caller& caller, Responder respond, Arrived arrived) {
  auto args = read_args(command, payload, caller);
  if (!args) return Reply::failure(args.error());
  for (auto injected : command.injected) {
    if (injected == Injected::startup_notice && !services.startup_notice) {
      return Reply::failure("The start-up notice is not registered.");
    }
  }
  try {
    Call call{services, caller, *args, std::move(respond), std::move(arrived)};
    return command.run(call);
  } catch (const std::exception& e) {
    return Reply::failure("The command " + std::string(command.name) + " failed: " + e.what());
  } catch (...) {
    return Reply::failure("The command " + std::string(command.name) + " failed.");
  }
}

namespace {

// The tasks that run in turn: one at a time, each after the ones that came before it. Never
// freed: it lives as long as the process.
class Turns {
 public:
  void post(Services& services, std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      waiting_.push_back(std::move(job));
      if (running_) return;
      running_ = true;
    }
    services.spawn([this] { drain(); });
  }

 private:
  void drain() {
    for (;;) {
      std::function<void()> job;
      {
        std::lock_guard lock(mutex_);
        if (waiting_.empty()) {
          running_ = false;
          return;
        }
        job = std::move(waiting_.front());
        waiting_.pop_front();
      }
      // One that throws must not stop the ones behind it.
      try {
        job();
      } catch (const std::exception& e) {
        platform::log::line("command", e.what());
      } catch (...) {
        platform::log::plain("command: a command in turn failed.");
      }
    }
  }

  std::mutex mutex_;
  std::deque<std::function<void()>> waiting_;
  bool running_ = false;
};

Turns& turns() {
  static Turns* t = new Turns;
  return *t;
}

}  // namespace

bool handle(Services& services, Invocation invocation) {
  const Command* command = find(invocation.command);
  if (!command) return false;
  Arrived arrived = command->arrival ? command->arrival(services, invocation.caller) : Arrived();
  if (command->mode == Mode::main || !services.spawn) {
    auto reply = run(services, *command, invocation.payload, invocation.caller, invocation.respond, std::move(arrived));
    if (!reply.deferred && invocation.respond) invocation.respond(std::move(reply));
    return true;
  }
  // A task reads its arguments itself, after the handler has returned.
  auto job = [&services, command, invocation = std::move(invocation), arrived = std::move(arrived)]() mutable {
    auto reply = run(services, *command, invocation.payload, invocation.caller, {}, std::move(arrived));
    if (invocation.respond) invocation.respond(std::move(reply));
  };
  if (command->mode == Mode::in_turn) {
    turns().post(services, std::move(job));
  } else {
    services.spawn(std::move(job));
  }
  return true;
}

framework::InvokeHandler invoke_handler(std::shared_ptr<Services> services) {
  return [services](framework::InvokeRequest call, framework::InvokeResponder respond) {
    Invocation invocation;
    invocation.command = std::move(call.command);
    invocation.payload = Payload::of(std::move(call.args));
    invocation.caller = Caller{call.caller.window, call.caller.webview, call.caller.window_webview};
    invocation.respond = [respond = std::move(respond)](Reply reply) {
      respond(framework::InvokeReply{reply.ok, std::move(reply.value)});
    };
    return handle(*services, std::move(invocation));
  };
}

}  // namespace orvane_desktop::commands
