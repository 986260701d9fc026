#include "shell_core/routine_grants.hpp"

#include <algorithm>

namespace shell_core::routine_grants {

namespace json = platform::json;
using json::Node;
using json::Positional;
using json::Record;
using json::Unknown;
using platform::fail;
using platform::Result;

namespace {

Result<Uuid> read_uuid(const Node& node) {
  if (!node.value().is_string()) return fail(node.type_fault("a UUID string"));
  auto uuid = platform::codec::parse_uuid(node.value().get_ref<const std::string&>());
  if (!uuid) return fail(node.fault("invalid value: " + json::describe(node.value()) + ", expected a UUID"));
  return *uuid;
}

Result<Uuid> required_uuid(const Record& rec, std::string_view field) {
  ORVANE_TRY(Node node, rec.require(field));
  return read_uuid(node);
}

Result<std::string> required_string(const Record& rec, std::string_view field) {
  ORVANE_TRY(Node node, rec.require(field));
  return node.string();
}

Result<bool> required_bool(const Record& rec, std::string_view field) {
  ORVANE_TRY(Node node, rec.require(field));
  return node.boolean();
}

// Reads a whole text with `read`, keeping the document alive while the nodes point into it.
template <class T, class F>
Result<T> parse_with(std::string_view text, F read) {
  ORVANE_TRY(json::Document doc, json::parse(text));
  return read(Node(doc));
}

// The path's components as a path walker sees them: no empty or "." components.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != ".") out.push_back(part);
    i = j + 1;
  }
  return out;
}

constexpr std::string_view kScopeFields[] = {"grant_id", "organization_id", "routine_id",
                                             "user_id",  "device_id",       "operations"};

Result<RoutineScope> scope_from_record(const Record& rec) {
  RoutineScope scope;
  ORVANE_TRY(scope.grant_id, required_uuid(rec, "grant_id"));
  ORVANE_TRY(scope.organization_id, required_uuid(rec, "organization_id"));
  ORVANE_TRY(scope.routine_id, required_uuid(rec, "routine_id"));
  ORVANE_TRY(scope.user_id, required_uuid(rec, "user_id"));
  ORVANE_TRY(scope.device_id, required_uuid(rec, "device_id"));
  ORVANE_TRY(Node ops, rec.require("operations"));
  ORVANE_TRY(scope.operations, Operations::from_node(ops));
  return scope;
}

void put_scope(Ordered& out, const RoutineScope& scope) {
  out["grant_id"] = scope.grant_id.to_string();
  out["organization_id"] = scope.organization_id.to_string();
  out["routine_id"] = scope.routine_id.to_string();
  out["user_id"] = scope.user_id.to_string();
  out["device_id"] = scope.device_id.to_string();
  out["operations"] = scope.operations.to_json();
}

}  // namespace

// ---- DeviceIdentity ----

Result<DeviceIdentity> DeviceIdentity::from_access_token(std::string origin,
                                                         std::string_view token) {
  // header.claims.signature; only the claims are read.
  std::size_t first = token.find('.');
  if (first == std::string_view::npos || first == 0) return fail(kNoIdentity);
  std::size_t second = token.find('.', first + 1);
  if (second == std::string_view::npos) return fail(kNoIdentity);
  if (token.find('.', second + 1) != std::string_view::npos) return fail(kNoIdentity);

  auto claims_text = platform::codec::base64url_decode(token.substr(first + 1, second - first - 1));
  if (!claims_text) return fail(kNoIdentity);
  auto doc = json::parse(*claims_text);
  if (!doc) return fail(kNoIdentity);
  auto claims = Node(*doc).record({"sub", "sid", "type"}, Unknown::skip, Positional::no);
  if (!claims) return fail(kNoIdentity);
  auto sub = required_uuid(*claims, "sub");
  auto sid = required_uuid(*claims, "sid");
  auto type = required_string(*claims, "type");
  if (!sub || !sid || !type) return fail(kNoIdentity);
  if (*type != "access" || sub->is_nil() || sid->is_nil()) return fail(kNoIdentity);
  return DeviceIdentity{std::move(origin), *sub, *sid};
}

Result<DeviceIdentity> DeviceIdentity::from_node(const Node& node) {
  ORVANE_TRY(Record rec,
             node.record({"origin", "user_id", "device_id"}, Unknown::refuse, Positional::yes));
  DeviceIdentity identity;
  ORVANE_TRY(identity.origin, required_string(rec, "origin"));
  ORVANE_TRY(identity.user_id, required_uuid(rec, "user_id"));
  ORVANE_TRY(identity.device_id, required_uuid(rec, "device_id"));
  return identity;
}

Result<DeviceIdentity> DeviceIdentity::parse(std::string_view text) {
  return parse_with<DeviceIdentity>(text, [](const Node& n) { return from_node(n); });
}

Result<DeviceIdentity> DeviceIdentity::from_json(const nlohmann::json& value) {
  return from_node(Node(value));
}

Ordered DeviceIdentity::to_json() const {
  Ordered out = Ordered::object();
  out["origin"] = origin;
  out["user_id"] = user_id.to_string();
  out["device_id"] = device_id.to_string();
  return out;
}

std::string DeviceIdentity::dump() const { return json::dump(to_json()); }

Ordered to_json(const std::optional<DeviceIdentity>& identity) {
  return identity ? identity->to_json() : Ordered(nullptr);
}

// ---- StoredDeviceIdentity ----

Result<StoredDeviceIdentity> StoredDeviceIdentity::make(std::string origin,
                                                        std::string_view access_token,
                                                        std::string_view credential) {
  ORVANE_TRY(DeviceIdentity identity,
             DeviceIdentity::from_access_token(std::move(origin), access_token));
  return StoredDeviceIdentity{std::move(identity), platform::codec::sha256_hex(credential)};
}

bool StoredDeviceIdentity::matches(std::string_view credential) const {
  return platform::codec::sha256_hex(credential) == credential_fingerprint;
}

Result<StoredDeviceIdentity> StoredDeviceIdentity::from_node(const Node& node) {
  ORVANE_TRY(Record rec, node.record({"identity", "credential_fingerprint"}, Unknown::skip,
                                     Positional::yes));
  StoredDeviceIdentity stored;
  ORVANE_TRY(Node identity, rec.require("identity"));
  ORVANE_TRY(stored.identity, DeviceIdentity::from_node(identity));
  ORVANE_TRY(stored.credential_fingerprint, required_string(rec, "credential_fingerprint"));
  return stored;
}

Result<StoredDeviceIdentity> StoredDeviceIdentity::parse(std::string_view text) {
  return parse_with<StoredDeviceIdentity>(text, [](const Node& n) { return from_node(n); });
}

Result<StoredDeviceIdentity> StoredDeviceIdentity::from_json(const nlohmann::json& value) {
  return from_node(Node(value));
}

Ordered StoredDeviceIdentity::to_json() const {
  Ordered out = Ordered::object();
  out["identity"] = identity.to_json();
  out["credential_fingerprint"] = credential_fingerprint;
  return out;
}

std::string StoredDeviceIdentity::dump() const { return json::dump(to_json()); }

// ---- Operations ----

bool Operations::allows(std::string_view op) const {
  if (op == "fs.read" || op == "fs.stat" || op == "fs.list" || op == "fs.exists" ||
      op == "fs.realpath") {
    return read;
  }
  if (op == "fs.write" || op == "fs.mkdir" || op == "fs.remove") return write;
  if (op == "shell.run") return execute;
  return op == "routine.check";
}

Result<Operations> Operations::from_node(const Node& node) {
  ORVANE_TRY(Record rec, node.record({"read", "write", "execute"}, Unknown::refuse, Positional::yes));
  Operations ops;
  ORVANE_TRY(ops.read, required_bool(rec, "read"));
  ORVANE_TRY(ops.write, required_bool(rec, "write"));
  ORVANE_TRY(ops.execute, required_bool(rec, "execute"));
  return ops;
}

Result<Operations> Operations::parse(std::string_view text) {
  return parse_with<Operations>(text, [](const Node& n) { return from_node(n); });
}

Result<Operations> Operations::from_json(const nlohmann::json& value) {
  return from_node(Node(value));
}

Ordered Operations::to_json() const {
  Ordered out = Ordered::object();
  out["read"] = read;
  out["write"] = write;
  out["execute"] = execute;
  return out;
}

std::string Operations::dump() const { return json::dump(to_json()); }

// ---- RoutineScope ----

Result<RoutineScope> RoutineScope::from_node(const Node& node) {
  ORVANE_TRY(Record rec, node.record(kScopeFields, Unknown::refuse, Positional::yes));
  return scope_from_record(rec);
}

Result<RoutineScope> RoutineScope::parse(std::string_view text) {
  return parse_with<RoutineScope>(text, [](const Node& n) { return from_node(n); });
}

Result<RoutineScope> RoutineScope::from_json(const nlohmann::json& value) {
  return from_node(Node(value));
}

Ordered RoutineScope::to_json() const {
  Ordered out = Ordered::object();
  put_scope(out, *this);
  return out;
}

std::string RoutineScope::dump() const { return json::dump(to_json()); }

// ---- WorkContext ----

Result<WorkContext> WorkContext::from_node(const Node& node) {
  if (!node.value().is_object()) return fail(node.type_fault("a work context map"));
  // The tag alone first: the interactive form skips whatever else the object holds.
  ORVANE_TRY(Record tag, node.record({"kind"}, Unknown::skip, Positional::no));
  ORVANE_TRY(Node kind_node, tag.require("kind"));
  ORVANE_TRY(std::string kind, kind_node.string());
  if (kind == "interactive") return interactive();
  if (kind != "routine") {
    return fail(kind_node.fault("unknown variant `" + kind + "`, expected `interactive` or `routine`"));
  }
  constexpr std::string_view fields[] = {"kind",    "grant_id",  "organization_id", "routine_id",
                                         "user_id", "device_id", "operations"};
  ORVANE_TRY(Record rec, node.record(fields, Unknown::refuse, Positional::no));
  ORVANE_TRY(RoutineScope scope, scope_from_record(rec));
  return routine(std::move(scope));
}

Result<WorkContext> WorkContext::parse(std::string_view text) {
  return parse_with<WorkContext>(text, [](const Node& n) { return from_node(n); });
}

Result<WorkContext> WorkContext::from_json(const nlohmann::json& value) {
  return from_node(Node(value));
}

Ordered WorkContext::to_json() const {
  Ordered out = Ordered::object();
  if (!scope_) {
    out["kind"] = "interactive";
  } else {
    out["kind"] = "routine";
    put_scope(out, *scope_);
  }
  return out;
}

std::string WorkContext::dump() const { return json::dump(to_json()); }

// ---- RoutineGrant ----

Result<RoutineGrant> RoutineGrant::from_node(const Node& node) {
  ORVANE_TRY(Record rec, node.record({"id", "identity", "organization_id", "routine_id", "name",
                                      "root", "operations"},
                                     Unknown::refuse, Positional::yes));
  RoutineGrant grant;
  ORVANE_TRY(grant.id, required_uuid(rec, "id"));
  ORVANE_TRY(Node identity, rec.require("identity"));
  ORVANE_TRY(grant.identity, DeviceIdentity::from_node(identity));
  ORVANE_TRY(grant.organization_id, required_uuid(rec, "organization_id"));
  if (auto routine = rec.get("routine_id"); routine && !routine->is_null()) {
    ORVANE_TRY(grant.routine_id, read_uuid(*routine));
  }
  ORVANE_TRY(grant.name, required_string(rec, "name"));
  ORVANE_TRY(grant.root, required_string(rec, "root"));
  ORVANE_TRY(Node ops, rec.require("operations"));
  ORVANE_TRY(grant.operations, Operations::from_node(ops));
  return grant;
}

Result<RoutineGrant> RoutineGrant::parse(std::string_view text) {
  return parse_with<RoutineGrant>(text, [](const Node& n) { return from_node(n); });
}

Result<RoutineGrant> RoutineGrant::from_json(const nlohmann::json& value) {
  return from_node(Node(value));
}

Ordered RoutineGrant::to_json() const {
  Ordered out = Ordered::object();
  out["id"] = id.to_string();
  out["identity"] = identity.to_json();
  out["organization_id"] = organization_id.to_string();
  out["routine_id"] = routine_id ? Ordered(routine_id->to_string()) : Ordered(nullptr);
  out["name"] = name;
  out["root"] = root;
  out["operations"] = operations.to_json();
  return out;
}

std::string RoutineGrant::dump() const { return json::dump(to_json()); }

Result<std::string> RoutineGrant::authorize(const DeviceIdentity& device,
                                            const RoutineScope& scope, std::string_view folder,
                                            std::string_view op) const {
  if (!operations.usable() || !scope.operations.usable()) return fail(kUnusableOperations);

  bool single = !shared();
  bool same_identity = single ? identity == device
                              : identity.origin == device.origin && identity.user_id == device.user_id;
  if (!same_identity) return fail(kNoConsent);

  if (scope.grant_id != id || scope.user_id != device.user_id ||
      scope.device_id != device.device_id || scope.organization_id != organization_id) {
    return fail(kNoConsent);
  }
  // A single-routine grant covers its routine in exactly its folder, compared as text.
  if (single && (scope.routine_id != *routine_id || folder != root)) return fail(kNoConsent);

  if ((scope.operations.write && !operations.write) ||
      (scope.operations.execute && !operations.execute)) {
    return fail(kNoConsent);
  }
  if (!scope.operations.allows(op)) return fail(kNoConsent);

  if (single) return std::string(folder);

  ORVANE_TRY(std::string checked_root, local_root(root));
  ORVANE_CHECK(local_root(folder));
  auto base = components(checked_root);
  auto inner = components(folder);
  if (inner.size() < base.size() || !std::equal(base.begin(), base.end(), inner.begin())) {
    return fail(kOutsideRoot);
  }
  return std::string(folder);
}

// ---- lists ----

Result<std::vector<RoutineGrant>> parse_grants(std::string_view text) {
  ORVANE_TRY(json::Document doc, json::parse(text));
  ORVANE_TRY(std::vector<Node> items, Node(doc).array());
  std::vector<RoutineGrant> grants;
  grants.reserve(items.size());
  for (const Node& item : items) {
    ORVANE_TRY(RoutineGrant grant, RoutineGrant::from_node(item));
    grants.push_back(std::move(grant));
  }
  return grants;
}

Result<std::vector<RoutineGrant>> grants_from_json(const nlohmann::json& value) {
  ORVANE_TRY(std::vector<Node> items, Node(value).array());
  std::vector<RoutineGrant> grants;
  grants.reserve(items.size());
  for (const Node& item : items) {
    ORVANE_TRY(RoutineGrant grant, RoutineGrant::from_node(item));
    grants.push_back(std::move(grant));
  }
  return grants;
}

Ordered to_json(const std::vector<RoutineGrant>& grants) {
  Ordered out = Ordered::array();
  for (const auto& grant : grants) out.push_back(grant.to_json());
  return out;
}

std::string dump_grants(const std::vector<RoutineGrant>& grants) {
  return json::dump(to_json(grants));
}

Ordered to_json(const std::optional<RoutineGrant>& grant) {
  return grant ? grant->to_json() : Ordered(nullptr);
}

// ---- folders ----

Result<std::string> local_root(std::string_view path) {
  if (path.empty() || path.front() != '/') return fail(kNotLocalRoot);
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (path.substr(i, j - i) == "..") return fail(kNotLocalRoot);
    i = j + 1;
  }
  return std::string(path);
}

void drop_replaced_grants(std::vector<RoutineGrant>& grants, const RoutineGrant& incoming) {
  if (incoming.shared()) return;
  std::erase_if(grants, [&](const RoutineGrant& g) {
    return !g.shared() && *g.routine_id == *incoming.routine_id &&
           g.identity.origin == incoming.identity.origin &&
           g.identity.user_id == incoming.identity.user_id &&
           g.organization_id == incoming.organization_id;
  });
}

}  // namespace shell_core::routine_grants
