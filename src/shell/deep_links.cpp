#include "src/shell/deep_links.hpp"

#include <memory>

#include "framework/deep_link.hpp"
#include "platform/json.hpp"

namespace orvane_desktop::deep_links {

void register_deep_links(framework::App& app, widgets::Hooks hooks) {
  auto shared = std::make_shared<const widgets::Hooks>(std::move(hooks));
  framework::set_deep_link_handler([shared](const std::vector<std::string>& links) {
    platform::json::Value payload = platform::json::Value::array();
    for (const auto& link : links) payload.push_back(link);
    widgets::handle_links(*shared, platform::json::dump(payload));
  });
  widgets::handle_launch_links(*shared, framework::launch_deep_links(app));
}

}  // namespace orvane_desktop::deep_links
