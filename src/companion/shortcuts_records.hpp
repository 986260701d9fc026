#pragma once
// Global shortcuts as records: the accelerators registered right now and the view of each
// binding with its problem, which the console's state reports.

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/json.hpp"
#include "src/settings/settings.hpp"

namespace orvane_desktop::shortcuts {

// Registered once at start, empty: the accelerator registered right now per action. An entry
// exists only while its registration stands; problems follow from comparing it with the settings.
struct Bindings {
  std::mutex mutex;
  std::map<settings::Action, std::string> registered;
};

// The view of one action's binding.
struct Binding {
  settings::Action action = settings::Action::OpenConsole;
  std::optional<std::string> accelerator;  // as the settings hold it
  std::optional<std::string> problem;      // why it is not working
  // {"action", "accelerator", "problem"}, both optional fields written as null when absent.
  platform::json::Ordered to_json() const;
};

// The problem is set when the settings hold an accelerator that is not the registered one.
Binding view(const std::optional<std::string>& held, const std::optional<std::string>& registered,
             settings::Action action);
// One Binding per action, in action order, as a JSON list.
platform::json::Ordered views(const settings::Shortcuts& shortcuts, Bindings& bindings);

}  // namespace orvane_desktop::shortcuts
