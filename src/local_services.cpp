#include "src/local_services.hpp"

namespace orvane_desktop::local_services {

namespace json = platform::json;
using platform::Result;

namespace {

constexpr std::string_view kKinds[] = {"model", "mcp"};

}  // namespace

std::string_view kind_name(Kind kind) { return kKinds[static_cast<int>(kind)]; }

Result<Service> read(const json::Node& node) {
  ORVANE_TRY(auto rec, node.record({"id", "name", "kind", "endpoint", "model"}, json::Unknown::skip,
                                   json::Positional::yes));
  ORVANE_TRY(auto id, rec.require("id"));
  ORVANE_TRY(auto name, rec.require("name"));
  ORVANE_TRY(auto kind, rec.require("kind"));
  ORVANE_TRY(auto endpoint, rec.require("endpoint"));
  Service s;
  ORVANE_TRY(s.id, id.string());
  ORVANE_TRY(s.name, name.string());
  ORVANE_TRY(auto k, kind.unit_enum(kKinds));
  s.kind = static_cast<Kind>(k);
  ORVANE_TRY(s.endpoint, endpoint.string());
  // An optional text: a missing key reads as none, like null.
  if (auto model = rec.get("model")) {
    ORVANE_TRY(s.model, model->optional_string());
  }
  return s;
}

json::Ordered to_json(const Service& service) {
  json::Ordered o = json::Ordered::object();
  o["id"] = service.id;
  o["name"] = service.name;
  o["kind"] = std::string(kind_name(service.kind));
  o["endpoint"] = service.endpoint;
  o["model"] = service.model ? json::Ordered(*service.model) : json::Ordered(nullptr);
  return o;
}

}  // namespace orvane_desktop::local_services
