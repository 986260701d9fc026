#pragma once
// The local-workspace pages' commands and the tray's update item: setting up, listing, using,
// resuming and updating local instances, and switching the application to them. Each command
// blocks (probes, containers, dialogs): call it from the blocking pool, never the main thread;
// `show_local_updates` alone runs on the main thread.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "framework/paths.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/url.hpp"

namespace framework {
class App;
}
namespace orvane_desktop::local_stack {
struct Owner;
enum class Status;
}

namespace orvane_desktop::local_workspace {

// The address of the installation made before the registry existed (and of a first instance
// that got its ports).
inline constexpr std::string_view kDefaultLocal = "http://127.0.0.1:3000/";
inline constexpr std::string_view kNotInstalled = "Finish setting up this instance first.";
inline constexpr std::string_view kConnectionChanged = "The connection changed while the workspace was starting.";
inline constexpr std::string_view kUpdateTitle = "Cập nhật không gian làm việc cục bộ?";
inline constexpr std::string_view kUpdateButton = "Back up and update";

// Asks the person (title, message, accepting button, "Cancel"); `answer` is called once with
// whether they accepted, or never when the dialog ends without an answer.
using Confirm = std::function<void(const std::string& title, const std::string& message, const std::string& ok_label,
                                   std::function<void(bool)> answer)>;

// Sets up an instance and switches the calling window's application to it.
platform::Status set_up_local(framework::App& app, std::string_view window, const local_stack::Owner& owner);
// The registered instances as the pages list them.
platform::Result<platform::json::Ordered> local_instances(framework::App& app);
// Starts the listed instance (or, without an id, takes the person's instance at the default local
// address as it runs) and, once it proved to be the person's, switches the application to it.
platform::Status use_local(framework::App& app, std::string_view window, const std::optional<std::string>& instance_id);
// The runtime in one word for the local screen: "running" only while the person's installed
// instance at the default local address proves to be theirs.
local_stack::Status local_status(const framework::Paths& paths);
// Starts the local instance the settings point to and opens its console; false when there is none.
platform::Result<bool> resume_local(framework::App& app, std::string_view window);
// The tray's start or stop of the saved instance, on the blocking pool; `say` is told once the
// runtime did it. Its pages lose the console's commands before a stop (once its listeners are
// gone, another account may take its ports) and get them back after a start once it answers and
// proved the person's again.
platform::Status control_saved(framework::App& app, bool start, const std::function<void(const std::string&)>& say);
// After the person confirmed, updates the instance to this build's release; false when declined.
// Its pages lose the console's commands until it is connected to again.
platform::Result<bool> update_local(framework::App& app, std::string_view instance_id, const Confirm& confirm);
// The console window on the local instances' update view (main thread).
platform::Status show_local_updates(framework::App& app);

}  // namespace orvane_desktop::local_workspace
