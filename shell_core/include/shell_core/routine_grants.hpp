#pragma once
// Who this device is on a server, and the consents that let a server routine work in a local
// folder: the records, their JSON forms and the decision whether a call may use a grant.
//
// JSON: writers give compact text with keys in the record's order and UUIDs hyphenated in lower
// case. `parse` reads JSON text (a repeated key refuses the record); `from_json` reads a value
// that is already a map (a repeated key was reduced to its last value by then).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/codec.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"

namespace shell_core::routine_grants {

using platform::codec::Uuid;
using Ordered = nlohmann::ordered_json;

inline constexpr const char* kNoIdentity = "The device session has no identity";
inline constexpr const char* kUnusableOperations =
    "Local execution requires read and write access; every folder grant needs read access";
inline constexpr const char* kNoConsent =
    "This routine has no current consent for that folder operation on this device";
inline constexpr const char* kOutsideRoot = "The routine folder is outside its approved folder";
inline constexpr const char* kNotLocalRoot =
    "Routine folders must be absolute local paths without parent traversal";

// Who this device is on one server. Unknown keys refuse it.
struct DeviceIdentity {
  std::string origin;  // the server's ASCII origin
  Uuid user_id;        // the token's "sub"
  Uuid device_id;      // the token's "sid"

  friend bool operator==(const DeviceIdentity&, const DeviceIdentity&) = default;

  // The identity in the claims of an access token. Only the claims are read: the signature is
  // not checked here, so pass only tokens that came from this device's own redeem or refresh
  // answer over the server's verified connection.
  static platform::Result<DeviceIdentity> from_access_token(std::string origin,
                                                            std::string_view token);

  static platform::Result<DeviceIdentity> parse(std::string_view text);
  static platform::Result<DeviceIdentity> from_json(const nlohmann::json& value);
  static platform::Result<DeviceIdentity> from_node(const platform::json::Node& node);
  Ordered to_json() const;
  std::string dump() const;
};

// An optional identity as JSON (null when absent).
Ordered to_json(const std::optional<DeviceIdentity>& identity);

// The identity as the credential store keeps it, bound to the credential by its SHA-256.
// Unknown keys are skipped.
struct StoredDeviceIdentity {
  DeviceIdentity identity;
  std::string credential_fingerprint;  // 64 lower-case hex digits

  // The identity from the access token, fingerprinting `credential` (the refresh token).
  static platform::Result<StoredDeviceIdentity> make(std::string origin,
                                                     std::string_view access_token,
                                                     std::string_view credential);
  // Whether this record was stored with `credential`.
  bool matches(std::string_view credential) const;

  static platform::Result<StoredDeviceIdentity> parse(std::string_view text);
  static platform::Result<StoredDeviceIdentity> from_json(const nlohmann::json& value);
  static platform::Result<StoredDeviceIdentity> from_node(const platform::json::Node& node);
  Ordered to_json() const;
  std::string dump() const;
};

// What a grant or a routine call allows. Unknown keys refuse it.
struct Operations {
  bool read = false;
  bool write = false;
  bool execute = false;

  friend bool operator==(const Operations&, const Operations&) = default;

  // Read is required, and execute only together with write.
  bool usable() const { return read && (!execute || write); }
  // Whether the device operation `op` is covered (names compared exactly).
  bool allows(std::string_view op) const;

  static platform::Result<Operations> parse(std::string_view text);
  static platform::Result<Operations> from_json(const nlohmann::json& value);
  static platform::Result<Operations> from_node(const platform::json::Node& node);
  Ordered to_json() const;
  std::string dump() const;
};

// The routine context a server call carries. Unknown keys refuse it.
struct RoutineScope {
  Uuid grant_id;
  Uuid organization_id;
  Uuid routine_id;
  Uuid user_id;
  Uuid device_id;
  Operations operations;

  friend bool operator==(const RoutineScope&, const RoutineScope&) = default;

  static platform::Result<RoutineScope> parse(std::string_view text);
  static platform::Result<RoutineScope> from_json(const nlohmann::json& value);
  static platform::Result<RoutineScope> from_node(const platform::json::Node& node);
  Ordered to_json() const;
  std::string dump() const;
};

// The work context of a call, tagged by "kind": "interactive" (other keys skipped) or "routine"
// with the scope's six keys beside the tag (any other key refuses it).
class WorkContext {
 public:
  static WorkContext interactive() { return WorkContext(std::nullopt); }
  static WorkContext routine(RoutineScope scope) { return WorkContext(std::move(scope)); }

  bool is_interactive() const { return !scope_; }
  // The routine's scope; null for an interactive context.
  const RoutineScope* scope() const { return scope_ ? &*scope_ : nullptr; }

  friend bool operator==(const WorkContext&, const WorkContext&) = default;

  static platform::Result<WorkContext> parse(std::string_view text);
  static platform::Result<WorkContext> from_json(const nlohmann::json& value);
  static platform::Result<WorkContext> from_node(const platform::json::Node& node);
  Ordered to_json() const;
  std::string dump() const;

 private:
  explicit WorkContext(std::optional<RoutineScope> scope) : scope_(std::move(scope)) {}
  std::optional<RoutineScope> scope_;
};

// The person's consent that a routine (or, shared, every routine of an organisation) may work
// in a local folder. Unknown keys refuse it.
struct RoutineGrant {
  Uuid id;
  DeviceIdentity identity;
  Uuid organization_id;
  std::optional<Uuid> routine_id;  // none: a grant shared by the organisation's routines
  std::string name;
  std::string root;
  Operations operations;

  friend bool operator==(const RoutineGrant&, const RoutineGrant&) = default;

  bool shared() const { return !routine_id; }

  // The folder (as given) when this grant lets `scope` run `op` there for `device`; else the
  // sentence that says why not.
  platform::Result<std::string> authorize(const DeviceIdentity& device, const RoutineScope& scope,
                                          std::string_view folder, std::string_view op) const;

  static platform::Result<RoutineGrant> parse(std::string_view text);
  static platform::Result<RoutineGrant> from_json(const nlohmann::json& value);
  static platform::Result<RoutineGrant> from_node(const platform::json::Node& node);
  Ordered to_json() const;
  std::string dump() const;
};

// A list of grants: one refused element refuses the whole list.
platform::Result<std::vector<RoutineGrant>> parse_grants(std::string_view text);
platform::Result<std::vector<RoutineGrant>> grants_from_json(const nlohmann::json& value);
Ordered to_json(const std::vector<RoutineGrant>& grants);
std::string dump_grants(const std::vector<RoutineGrant>& grants);
// An optional grant: the grant object, or null.
Ordered to_json(const std::optional<RoutineGrant>& grant);

// The text unchanged when it is an absolute path without a ".." component.
platform::Result<std::string> local_root(std::string_view path);

// Before storing `incoming`: a single-routine grant replaces every stored single-routine grant
// of the same routine, origin, user and organisation (whatever its device session, folder or
// operations). A shared grant replaces nothing. The others keep their order.
void drop_replaced_grants(std::vector<RoutineGrant>& grants, const RoutineGrant& incoming);

}  // namespace shell_core::routine_grants
