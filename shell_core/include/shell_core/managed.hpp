#pragma once
// The administrator's server policy: which server this machine uses and whether it is locked.
//
// The policy file is read once at start-up; the policy is then a plain value held in application
// state. The record and its rules are `ManagedPolicy`; reading the file and the two lookups on the
// held state live in `shell_core::managed`.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "platform/url.hpp"

namespace shell_core {

class ManagedPolicy {
 public:
  // The empty policy: no server, not locked.
  ManagedPolicy() = default;

  // The administrator's server text (trimmed; blank counts as none) checked by the server-address
  // rule; locked only when a server is present. The rule's refusal is returned unchanged.
  static platform::Result<ManagedPolicy> make(std::optional<std::string_view> server, bool locked,
                                              bool allow_private);

  const std::optional<platform::url::Url>& server() const { return server_; }
  bool locked() const { return locked_; }

  // The server to use given the saved one: the saved server unless the policy is locked (or none
  // is saved), else the policy's server.
  std::optional<platform::url::Url> server_for(const std::optional<platform::url::Url>& saved) const;

  // Unlocked: every URL. Locked: URLs of the policy server's origin only.
  bool allows(const platform::url::Url& url) const;

  friend bool operator==(const ManagedPolicy&, const ManagedPolicy&) = default;

 private:
  std::optional<platform::url::Url> server_;
  bool locked_ = false;
};

namespace managed {

inline constexpr const char* kPolicyPath = "/etc/orvane/managed.json";
inline constexpr const char* kLockedRefusal = "Tổ chức của bạn quản lý máy chủ mà ứng dụng này kết nối tới.";

// The policy file's record: "serverUrl" (text or null) and "serverLocked" (bool), as an object or
// an array of the two in this order; other keys are ignored, a repeated one is refused.
struct Raw {
  std::optional<std::string> server_url;
  bool server_locked = false;
};

// The record from the file's text, or the reader's description of the fault.
platform::Result<Raw> read_raw(std::string_view text);

// Reads the policy file. Never fails: a missing or unreadable file gives the empty policy
// silently; a file that is no policy, or names an unusable server, gives the empty policy and one
// line on standard error ("{path}: {sentence}").
ManagedPolicy load(const std::filesystem::path& path = kPolicyPath);

// The policy as application state, registered once at start-up.
struct Managed {
  ManagedPolicy policy;
};

// Nothing when the held policy allows the URL, else the locked-policy sentence. No state means
// the empty policy.
platform::Status check(const Managed* state, const platform::url::Url& url);

// A copy of the held policy, or the empty policy when there is no state.
ManagedPolicy current(const Managed* state);

}  // namespace managed
}  // namespace shell_core
