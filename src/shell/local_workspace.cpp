#include "src/shell/local_workspace.hpp"

#include <future>
#include <memory>

#include "framework/app.hpp"
#include "framework/window.hpp"
#include "platform/runtime.hpp"
#include "shell_core/managed.hpp"
#include "src/device/device.hpp"
#include "src/local_stack/local_instances.hpp"
#include "src/local_stack/local_stack.hpp"
#include "src/settings/settings.hpp"
#include "src/shell/claimed_navigation.hpp"
#include "src/shell/console.hpp"
#include "src/shell/console_grants.hpp"
#include "src/shell/server_switch.hpp"

namespace orvane_desktop::local_workspace {

namespace json = platform::json;
using local_instances::Instance;
using platform::fail;
using platform::Result;
using platform::Status;
using platform::url::Url;

namespace {

Url default_local() { return *platform::url::parse(kDefaultLocal); }

Status policy(framework::App& app, const Url& address) {
  auto managed = app.state<shell_core::managed::Managed>();
  return shell_core::managed::check(managed.get(), address);
}

// Start, then readiness and the proof that what answers is the person's instance; the operation
// lock is held by the start only.
Status start_and_wait(framework::App& app, const Instance& instance) {
  ORVANE_CHECK(local_stack::control_instance(app.paths(), instance, local_stack::Action::start, &app));
  ORVANE_CHECK(local_stack::wait_for_instance(instance));
  return local_stack::prove_instance(instance);
}

// The person's registered instance at the default local address, if there is one.
Result<std::optional<Instance>> default_instance(const framework::Paths& paths) {
  ORVANE_TRY(auto registered, local_instances::load(paths));
  for (const auto& instance : registered)
    if (instance.url().href() == kDefaultLocal) return instance;
  return std::nullopt;
}

// Once the instance proved the person's, under the device link's transition lock (kept in
// `transition`): its pages get the console's commands, unless the connection changed since
// `revision`, the settings' connection revision when the caller began. The settings as they are.
Result<settings::Settings> grant_proven(framework::App& app, const Url& address, const std::string& revision,
                                        std::optional<device::TransitionGuard>& transition) {
  if (auto link = app.state<device::Device>()) transition.emplace(device::transition_blocking(*link));
  auto now = settings::load_or_quarantine(app.paths()).settings;
  if (now.connection_revision != revision) return fail(std::string(kConnectionChanged));
  ORVANE_CHECK(policy(app, address));
  ORVANE_CHECK(console::grant(app, address));
  return now;
}

// The instance's pages lose the console's commands: its listeners are about to go, and another
// account may take its ports before it is proven the person's again.
void withdraw_instance(framework::App& app, const Instance& instance) {
  auto acl = app.acl();
  auto granted = app.state<console::Granted>();
  if (acl && granted) console::withdraw(*acl, *granted, instance.url());
}

// The saved local instance started and its console opened in the window. Once the instance
// answers, the checks and the grant run under the device link's transition lock; the page's load
// holds nothing. `revision`: the settings' connection revision when the caller began.
Status resume(framework::App& app, std::string_view window, const Instance& instance, const std::string& revision) {
  const Url address = instance.url();
  ORVANE_CHECK(policy(app, address));
  ORVANE_CHECK(start_and_wait(app, instance));

  std::optional<device::TransitionGuard> transition;
  ORVANE_TRY(auto now, grant_proven(app, address, revision, transition));
  auto link = app.state<device::Device>();
  auto hooks = console::shell();
  ORVANE_TRY(auto navigated, console::navigate_claimed(hooks, window, console::home(address), link.get(), transition));

  // The companions follow the saved server.
  if (navigated.overtaken) return fail(std::string(kConnectionChanged));
  if (!navigated.shown) return fail(std::string(console::kFirstRunPageStayed));
  if (hooks.start_companions) hooks.start_companions(address, now);
  return {};
}

// One answer through a channel that reports whether its sender went away without answering.
class Answer {
 public:
  std::function<void(bool)> sender() {
    auto slot = std::make_shared<Slot>();
    future_ = slot->promise.get_future();
    return [slot](bool accepted) { slot->send(accepted); };
  }
  // The answer, or none when the sender was dropped unanswered.
  std::optional<bool> wait() { return future_.get(); }

 private:
  struct Slot {
    std::promise<std::optional<bool>> promise;
    std::once_flag sent;
    void send(std::optional<bool> value) {
      std::call_once(sent, [&] { promise.set_value(value); });
    }
    ~Slot() { send(std::nullopt); }
  };
  std::future<std::optional<bool>> future_;
};

}  // namespace

Status set_up_local(framework::App& app, std::string_view window, const local_stack::Owner& owner) {
  ORVANE_CHECK(policy(app, default_local()));
  ORVANE_TRY(auto address, local_stack::set_up(app, owner));
  // The set-up checked its sessions; its ports could have been taken since they were chosen.
  ORVANE_TRY(auto registered, local_instances::load(app.paths()));
  auto instance = local_instances::select(registered, address);
  if (!instance) return fail(console::not_your_workspace(address.href()));
  ORVANE_CHECK(local_stack::verify_listeners(*instance));
  return console::arrive(app, window, address, std::nullopt, settings::Deployment::Local);
}

Result<json::Ordered> local_instances(framework::App& app) {
  ORVANE_TRY(auto views, local_stack::instance_views(app.paths(), [](const Url& address) {
    return console::reachable(address).has_value();
  }));
  json::Ordered out = json::Ordered::array();
  for (const auto& view : views) out.push_back(view.to_json());
  return out;
}

Status use_local(framework::App& app, std::string_view window, const std::optional<std::string>& instance_id) {
  const auto saved = settings::load_or_quarantine(app.paths()).settings;
  if (saved.deployment == settings::Deployment::Local) {
    ORVANE_TRY(auto selected, local_instances::selected(app.paths()));
    if (selected && selected->installed &&
        (instance_id ? *instance_id == selected->id : selected->url().href() == kDefaultLocal))
      return resume(app, window, *selected, saved.connection_revision);
  }
  if (instance_id) {
    ORVANE_TRY(auto instance, local_instances::find(app.paths(), *instance_id));
    if (!instance.installed) return fail(std::string(kNotInstalled));
    ORVANE_CHECK(policy(app, instance.url()));
    ORVANE_CHECK(start_and_wait(app, instance));
    ORVANE_CHECK(console::reachable(instance.url()));
    return console::arrive(app, window, instance.url(), std::nullopt, settings::Deployment::Local);
  }
  // Whatever else listens on the default address would get the console's commands: only the
  // person's own instance there is taken, as it runs.
  ORVANE_TRY(auto found, default_instance(app.paths()));
  if (!found) return fail(console::not_your_workspace(kDefaultLocal));
  if (!found->installed) return fail(std::string(kNotInstalled));
  ORVANE_CHECK(policy(app, found->url()));
  ORVANE_CHECK(console::reachable(found->url()));
  ORVANE_CHECK(local_stack::prove_instance(*found));
  return console::arrive(app, window, found->url(), std::nullopt, settings::Deployment::Local);
}

local_stack::Status local_status(const framework::Paths& paths) {
  auto found = default_instance(paths);
  const bool running = found && *found && (*found)->installed && local_stack::prove_instance(**found);
  return local_stack::status(running);
}

Result<bool> resume_local(framework::App& app, std::string_view window) {
  const auto saved = settings::load_or_quarantine(app.paths()).settings;
  if (saved.deployment != settings::Deployment::Local) return false;
  ORVANE_TRY(auto selected, local_instances::selected(app.paths()));
  if (!selected || !selected->installed) return false;
  ORVANE_CHECK(resume(app, window, *selected, saved.connection_revision));
  return true;
}

Status control_saved(framework::App& app, bool start, const std::function<void(const std::string&)>& say) {
  const auto action = start ? local_stack::Action::start : local_stack::Action::stop;
  const auto saved = settings::load_or_quarantine(app.paths()).settings;
  ORVANE_TRY(auto selected, local_instances::selected(app.paths()));
  if (!start && selected) withdraw_instance(app, *selected);
  ORVANE_CHECK(local_stack::control(app.paths(), action));
  say(std::string(local_stack::outcome_text(action)));
  if (!start || !selected || saved.deployment != settings::Deployment::Local || !selected->installed) return {};
  // Its pages get their commands back once it answers as the person's again.
  ORVANE_CHECK(local_stack::wait_for_instance(*selected));
  ORVANE_CHECK(local_stack::prove_instance(*selected));
  std::optional<device::TransitionGuard> transition;
  ORVANE_CHECK(grant_proven(app, selected->url(), saved.connection_revision, transition));
  return {};
}

Result<bool> update_local(framework::App& app, std::string_view instance_id, const Confirm& confirm) {
  ORVANE_TRY(auto instance, local_instances::find(app.paths(), instance_id));
  if (!instance.installed) return fail(std::string(kNotInstalled));
  ORVANE_CHECK(policy(app, instance.url()));
  const std::string message =
      "Update " + instance.name + " to workspace version " + std::string(local_instances::kTargetRelease) +
      "? A backup of the database, files and keys is saved before applying the update. The workspace restarts and "
      "is briefly unavailable. Finish any running work first. This does not update the desktop app.";
  Answer answer;
  confirm(std::string(kUpdateTitle), message, std::string(kUpdateButton), answer.sender());
  auto accepted = answer.wait();
  if (!accepted) return fail("channel closed");
  if (!*accepted) return false;
  // The policy may have changed while the dialog was open.
  ORVANE_CHECK(policy(app, instance.url()));
  // Connecting again after the update proves it again.
  withdraw_instance(app, instance);
  ORVANE_CHECK(local_stack::control_instance(app.paths(), instance, local_stack::Action::update, &app));
  return true;
}

Status show_local_updates(framework::App& app) {
  auto page = platform::url::parse(console::connect_page());
  if (!page) return fail("Invalid URL: " + console::connect_page());
  page->set_query("local=update");
  ORVANE_CHECK(console::bring_console(app));
  auto main = app.window(console::kMainLabel);
  if (!main) return fail("The main window is unavailable.");
  ORVANE_TRY(auto view, main->webview());
  ORVANE_CHECK(view.navigate(page->href()));
  return console::raise(*main);
}

}  // namespace orvane_desktop::local_workspace
