#include "src/coding/local_skills.hpp"

#include "src/settings/record_read.hpp"

namespace orvane_desktop::local_skills {

platform::Result<platform::json::Value> read_sources(const platform::json::Node& node) {
  ORVANE_TRY(auto elements, node.array());
  auto out = platform::json::Value::array();
  for (const auto& e : elements) {
    ORVANE_TRY(auto name, record_read::name_of(e, kSources));
    out.push_back(std::move(name));
  }
  return out;
}

}  // namespace orvane_desktop::local_skills
