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
// Where the desktop lets registered shortcuts be heard: everywhere, only while one of the
// application's windows has the focus, or nowhere.
enum class Reach { desktop, own_windows, none };

// Why an action's last registration failed: the sentence it was answered, and whether the
// combination was taken (by another application or another action).
struct Failure {
  std::string accelerator;
  std::string sentence;
  bool taken = false;
};

struct Bindings {
  std::mutex mutex;
  std::map<settings::Action, std::string> registered;
  // Kept until the action registers again or its binding changes.
  std::map<settings::Action, Failure> failures;
  Reach reach = Reach::desktop;
};

// The view of one action's binding.
struct Binding {
  settings::Action action = settings::Action::OpenConsole;
  std::optional<std::string> accelerator;  // as the settings hold it
  std::optional<std::string> problem;      // why it is not working
  // {"action", "accelerator", "problem"}, both optional fields written as null when absent.
  platform::json::Ordered to_json() const;
};

// The problem, with its true reason: where the desktop offers no shortcuts, that; where a
// registered one is heard only inside the application's windows, that; where the settings hold
// an accelerator that is not the registered one, the failure's own sentence, or that another
// application holds it when it was taken or nothing is known.
Binding view(const std::optional<std::string>& held, const std::optional<std::string>& registered,
             settings::Action action, Reach reach = Reach::desktop, const Failure* failure = nullptr);
// One Binding per action, in action order, as a JSON list.
platform::json::Ordered views(const settings::Shortcuts& shortcuts, Bindings& bindings);

}  // namespace orvane_desktop::shortcuts
