#pragma once
// The browser sign-in handshake: a sign-in with an outside provider runs in the system browser
// and comes back through the "orvane://auth/callback" deep link. A secret nonce proves that the
// returning sign-in is the one this application started; the browser and the provider only see
// its SHA-256 challenge, and the nonce itself goes, once, to the server's callback page.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/guarded.hpp"
#include "platform/result.hpp"
#include "platform/url.hpp"

namespace shell_core {

inline constexpr const char* kMissingSignInCode = "Missing sign-in code";
inline constexpr const char* kNoSignInWaiting = "No app sign-in is waiting for that code.";

// 96 lower-case hex digits: three random version-4 UUIDs without hyphens. Fails only when the
// kernel gives no random bytes (a guessable nonce would prove nothing).
platform::Result<std::string> mint_nonce();

// SHA-256 of the nonce in URL-safe Base64 without padding (43 characters).
std::string sign_in_challenge(std::string_view nonce);

// Whether a navigation of the console window starts a provider sign-in on the saved server.
bool is_oauth_start(const std::optional<platform::url::Url>& server, const platform::url::Url& url);

// The login URL for the system browser: any "client" and "desktop_nonce" pairs dropped, then
// "client=desktop" and "desktop_nonce=<challenge>" appended.
platform::url::Url external_sign_in_url(const platform::url::Url& login, std::string_view nonce);

// The server's callback page for a returning deep link that carries the challenge of `nonce`
// and a code; none for anything else.
std::optional<platform::url::Url> deep_link_return(const std::optional<platform::url::Url>& server,
                                                   const std::optional<std::string>& nonce,
                                                   std::string_view link);

// Byte comparison whose time does not depend on where the texts differ (lengths first).
bool equal_in_constant_time(std::string_view a, std::string_view b);

// The sign-in in progress: at most one nonce, a new sign-in replaces it.
class PendingSignIn {
 public:
  // Stores the nonce of a sign-in that starts now.
  platform::Status begin(std::string nonce);
  // Takes the pending nonce out (a server switch forgets the sign-in in progress).
  platform::Result<std::optional<std::string>> take();
  // For a deep link that completes the pending sign-in: the callback URL and the nonce, which
  // leaves the slot. Anything else (a poisoned lock included) gives none and keeps the nonce.
  std::optional<std::pair<platform::url::Url, std::string>> finish(
      const std::optional<platform::url::Url>& server, std::string_view link);

  platform::Guarded<std::optional<std::string>>& slot() { return slot_; }

 private:
  platform::Guarded<std::optional<std::string>> slot_;
};

// The completed sign-in waiting for the server's callback page: (code, verifier).
class SignInProof {
 public:
  // Remembers the verifier for the callback URL's first "code", replacing any earlier pair.
  platform::Status remember(const platform::url::Url& callback, std::string verifier);
  // The verifier for `code`, handed out once; another code leaves the proof in place.
  platform::Result<std::string> take(std::string_view code);
  platform::Status clear();

  platform::Guarded<std::optional<std::pair<std::string, std::string>>>& slot() { return slot_; }

 private:
  platform::Guarded<std::optional<std::pair<std::string, std::string>>> slot_;
};

}  // namespace shell_core
