#include "src/notify.hpp"

#include <array>
#include <span>
#include <vector>

namespace orvane_desktop::notify {

namespace json = platform::json;

namespace {

constexpr std::array<std::string_view, 2> kKinds = {"inbox", "approval"};
constexpr std::array<std::string_view, 4> kInbox = {"kind", "title", "body", "path"};
constexpr std::array<std::string_view, 7> kApproval = {
    "kind", "title", "body", "path", "approval_id", "approve_label", "reject_label"};

}  // namespace

platform::Result<json::Value> read_notice(const json::Node& node) {
  // The tag first, wherever it stands.
  std::size_t kind = 0;
  if (node.value().is_array()) {
    if (node.value().empty()) return platform::fail(node.fault("missing field `kind`"));
    ORVANE_TRY(kind, node.element(0).unit_enum(kKinds));
  } else if (node.value().is_object()) {
    auto it = node.value().find("kind");
    if (it == node.value().end()) return platform::fail(node.fault("missing field `kind`"));
    ORVANE_TRY(kind, node.child("kind", *it).unit_enum(kKinds));
  } else {
    return platform::fail(node.type_fault("internally tagged enum Notice"));
  }
  std::span<const std::string_view> fields =
      kind == 0 ? std::span<const std::string_view>(kInbox) : std::span<const std::string_view>(kApproval);
  ORVANE_TRY(auto rec, node.record(fields, json::Unknown::skip, json::Positional::yes));
  json::Value out = json::Value::object();
  out["kind"] = std::string(kKinds[kind]);
  for (auto field : fields.subspan(1)) {
    ORVANE_TRY(auto n, rec.require(field));
    ORVANE_TRY(out[std::string(field)], n.string());
  }
  return out;
}

}  // namespace orvane_desktop::notify
