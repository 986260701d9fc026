#include "src/shortcuts.hpp"

namespace orvane_desktop::shortcuts {

platform::json::Ordered views(const settings::Shortcuts& shortcuts, Bindings& bindings) {
  std::lock_guard lock(bindings.mutex);
  auto out = platform::json::Ordered::array();
  for (auto action : settings::kActions) {
    std::string name(settings::action_name(action));
    const auto& accelerator = shortcuts.get(action);
    platform::json::Ordered view;
    view["action"] = name;
    view["accelerator"] = accelerator ? platform::json::Ordered(*accelerator) : platform::json::Ordered();
    view["problem"] = nullptr;
    if (accelerator) {
      auto it = bindings.registered.find(name);
      if (it == bindings.registered.end() || it->second != *accelerator) {
        view["problem"] = *accelerator +
                          " could not be bound - another application holds it. Pick another "
                          "combination.";
      }
    }
    out.push_back(std::move(view));
  }
  return out;
}

}  // namespace orvane_desktop::shortcuts
