#include "src/browsers/native_browser.hpp"

namespace orvane_desktop::native_browser {

namespace json = platform::json;

platform::Result<json::Value> read_bounds(const json::Node& node) {
  ORVANE_TRY(auto rec, node.record({"x", "y", "width", "height"}, json::Unknown::skip,
                                   json::Positional::yes));
  json::Value out = json::Value::object();
  for (std::string_view field : {"x", "y", "width", "height"}) {
    ORVANE_TRY(auto n, rec.require(field));
    ORVANE_TRY(out[std::string(field)], n.number());
  }
  return out;
}

std::vector<std::string> tab_labels(NativeBrowsers& browsers) {
  std::lock_guard lock(browsers.mutex);
  return browsers.labels;
}

}  // namespace orvane_desktop::native_browser
