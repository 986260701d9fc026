#pragma once
// Routine grants: the lock around "routine-access.json", the page's approval request, and what
// the shell calls.

#include <string_view>

#include "framework/paths.hpp"
#include "platform/guarded.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "shell_core/routine_grants.hpp"

namespace orvane_desktop::routine_access {

// Registered once at start; held around every load-modify-save of the routine grant store.
struct Access {
  platform::GuardedLock lock;
};

inline constexpr std::string_view kStoreUnavailable = "Routine permissions are unavailable";
inline constexpr std::string_view kUnavailable =
    "Routine permissions are not available in this build yet.";

// The "request" argument of routine_allow: "name", "root", "device_id", "user_id",
// "routine_id" (UUID or null for a grant shared by every routine), "operations"
// ({"read", "write", "execute"}) and "organization_id". Unknown keys are skipped. Gives the
// request with its UUIDs written hyphenated in lower case.
platform::Result<platform::json::Value> read_request(const platform::json::Node& node);

inline constexpr std::string_view kNoContext =
    "The server must supply a current local-work context; update API and workers";

// The work context of a server call ("work_context"), or kNoContext.
platform::Result<shell_core::routine_grants::WorkContext> context(const nlohmann::json& args);

// A routine's folder for one op under its scope, or the sentence. Blocking (the credential store
// and the folder probe).
platform::Result<std::string> check(Access* access, const framework::Paths& paths,
                                    const shell_core::routine_grants::RoutineScope& scope, const std::string& root,
                                    const std::string& op);
// "routine.check": {"allowed": true}, or the sentence. Blocking.
platform::Result<nlohmann::json> preflight(Access* access, const framework::Paths& paths, const nlohmann::json& args);

// Empties the routine grant store. Nothing can store a grant in this build.
platform::Status clear(Access& access);
// Keeps only shared grants (of that identity, when one is given). Nothing is stored yet.
platform::Status retain_shared(Access& access, const platform::json::Value* identity);

}  // namespace orvane_desktop::routine_access
