#include "src/settings/record_read.hpp"

#include "platform/codec.hpp"

namespace orvane_desktop::record_read {

namespace json = platform::json;

platform::Result<std::string> uuid(const json::Node& node) {
  ORVANE_TRY(auto text, node.string());
  auto parsed = platform::codec::parse_uuid(text);
  if (!parsed) {
    return platform::fail(node.fault("invalid value: " + json::describe(node.value()) +
                                     ", expected a UUID"));
  }
  return parsed->to_string();
}

platform::Result<json::Value> name_of(const json::Node& node,
                                      std::span<const std::string_view> names) {
  ORVANE_TRY(auto index, node.unit_enum(names));
  return json::Value(std::string(names[index]));
}

platform::Result<json::Value> optional_text(const json::Record& rec, std::string_view field) {
  auto n = rec.get(field);
  if (!n || n->is_null()) return json::Value();
  ORVANE_TRY(auto text, n->string());
  return json::Value(std::move(text));
}

}  // namespace orvane_desktop::record_read
