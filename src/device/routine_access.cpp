#include "src/device/routine_access.hpp"

#include "src/settings/record_read.hpp"

#include <nlohmann/json.hpp>

namespace orvane_desktop::routine_access {

namespace json = platform::json;

platform::Result<json::Value> read_request(const json::Node& node) {
  ORVANE_TRY(auto rec, node.record({"name", "root", "device_id", "user_id", "routine_id",
                                    "operations", "organization_id"},
                                   json::Unknown::skip, json::Positional::yes));
  json::Value out = json::Value::object();
  ORVANE_TRY(auto name, rec.require("name"));
  ORVANE_TRY(out["name"], name.string());
  ORVANE_TRY(auto root, rec.require("root"));
  ORVANE_TRY(out["root"], root.string());
  ORVANE_TRY(auto device_id, rec.require("device_id"));
  ORVANE_TRY(out["device_id"], record_read::uuid(device_id));
  ORVANE_TRY(auto user_id, rec.require("user_id"));
  ORVANE_TRY(out["user_id"], record_read::uuid(user_id));
  out["routine_id"] = nullptr;
  if (auto routine_id = rec.get("routine_id"); routine_id && !routine_id->is_null()) {
    ORVANE_TRY(out["routine_id"], record_read::uuid(*routine_id));
  }
  ORVANE_TRY(auto ops_node, rec.require("operations"));
  ORVANE_TRY(auto ops, ops_node.record({"read", "write", "execute"}, json::Unknown::skip,
                                       json::Positional::yes));
  json::Value operations = json::Value::object();
  for (std::string_view op : {"read", "write", "execute"}) {
    ORVANE_TRY(auto n, ops.require(op));
    ORVANE_TRY(operations[std::string(op)], n.boolean());
  }
  out["operations"] = std::move(operations);
  ORVANE_TRY(auto org, rec.require("organization_id"));
  ORVANE_TRY(out["organization_id"], record_read::uuid(org));
  return out;
}

platform::Status clear(Access& access) {
  auto guard = access.lock.lock();
  if (!guard) return platform::fail(std::string(kStoreUnavailable));
  return platform::ok();
}

platform::Status retain_shared(Access& access, const json::Value*) {
  auto guard = access.lock.lock();
  if (!guard) return platform::fail(std::string(kStoreUnavailable));
  return platform::ok();
}

platform::Result<shell_core::routine_grants::WorkContext> context(const nlohmann::json& args) {
  auto it = args.find("work_context");
  if (it == args.end()) return platform::fail(std::string(kNoContext));
  auto read = shell_core::routine_grants::WorkContext::from_json(*it);
  if (!read) return platform::fail(std::string(kNoContext));
  return read;
}

platform::Result<std::string> check(Access*, const framework::Paths&, const shell_core::routine_grants::RoutineScope&,
                                    const std::string&, const std::string&) {
  // The routine grant store is not built yet: no routine holds a grant on this computer.
  return platform::fail(std::string(kUnavailable));
}

platform::Result<nlohmann::json> preflight(Access* access, const framework::Paths& paths, const nlohmann::json& args) {
  ORVANE_TRY(auto work, context(args));
  const auto* scope = work.scope();
  if (!scope) return platform::fail("A routine context is required");
  auto root = args.find("root");
  if (root == args.end() || !root->is_string()) return platform::fail("A routine folder is required");
  const std::string expected = scope->operations.write ? "workspace_write" : "read_only";
  auto mode = args.find("mode");
  auto grant = args.find("computer_grant");
  if (mode == args.end() || !mode->is_string() || mode->get<std::string>() != expected ||
      (grant != args.end() && !grant->is_null()))
    return platform::fail("The routine's local-work limits changed; review its permission");
  ORVANE_TRY(auto folder, check(access, paths, *scope, root->get<std::string>(), "routine.check"));
  (void)folder;
  return nlohmann::json{{"allowed", true}};
}

}  // namespace orvane_desktop::routine_access
