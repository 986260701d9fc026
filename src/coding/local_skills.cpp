#include "src/coding/local_skills.hpp"

#include "platform/async.hpp"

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

std::expected<nlohmann::json, local_work::Refusal> list(const nlohmann::json&) {
  return std::unexpected(local_work::Refusal::make("denied", std::string(kUnavailable)));
}
std::expected<nlohmann::json, local_work::Refusal> read(const nlohmann::json&) {
  return std::unexpected(local_work::Refusal::make("denied", std::string(kUnavailable)));
}
platform::async::Task<std::expected<nlohmann::json, local_work::Refusal>> instructions(nlohmann::json, RootAuthority) {
  co_return std::unexpected(local_work::Refusal::make("denied", std::string(kUnavailable)));
}

}  // namespace orvane_desktop::local_skills
