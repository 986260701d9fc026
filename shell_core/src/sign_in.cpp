#include "shell_core/sign_in.hpp"

#include "platform/codec.hpp"

namespace shell_core {

namespace url = platform::url;
using platform::fail;
using platform::Result;
using platform::Status;

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::optional<std::string> first_pair(const url::Url& u, std::string_view key) {
  for (auto& [name, value] : u.query_pairs()) {
    if (name == key) return std::move(value);
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> mint_nonce() {
  std::string nonce;
  nonce.reserve(96);
  for (int i = 0; i < 3; ++i) {
    auto uuid = platform::codec::uuid_v4();
    if (!uuid) return fail("No random numbers are available to start the sign-in.");
    std::string_view raw(reinterpret_cast<const char*>(uuid->bytes.data()), uuid->bytes.size());
    nonce += platform::codec::hex(raw);
  }
  return nonce;
}

std::string sign_in_challenge(std::string_view nonce) {
  auto digest = platform::codec::sha256(nonce);
  return platform::codec::base64url_encode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

bool equal_in_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  // Keep the compiler from ending the loop at the first difference.
  volatile unsigned char result = diff;
  return result == 0;
}

bool is_oauth_start(const std::optional<url::Url>& server, const url::Url& target) {
  if (!server) return false;
  std::string origin = target.origin();
  if (origin == "null" || origin != server->origin()) return false;
  std::string path = target.pathname();
  return path.size() >= 14 && starts_with(path, "/api/v1/oauth/") && ends_with(path, "/login");
}

url::Url external_sign_in_url(const url::Url& login, std::string_view nonce) {
  std::vector<std::pair<std::string, std::string>> kept;
  for (auto& pair : login.query_pairs()) {
    if (pair.first == "client" || pair.first == "desktop_nonce") continue;
    kept.push_back(std::move(pair));
  }
  kept.emplace_back("client", "desktop");
  kept.emplace_back("desktop_nonce", sign_in_challenge(nonce));
  url::Url out = login;
  out.set_query_pairs(kept);
  return out;
}

std::optional<url::Url> deep_link_return(const std::optional<url::Url>& server,
                                         const std::optional<std::string>& nonce,
                                         std::string_view link) {
  auto parsed = url::parse(link);
  if (!parsed) return std::nullopt;
  // The host of a custom scheme is not case-folded: "AUTH" is not ours.
  if (parsed->scheme() != "orvane" || parsed->hostname() != "auth" ||
      parsed->pathname() != "/callback") {
    return std::nullopt;
  }
  auto challenge = first_pair(*parsed, "desktop_nonce");
  if (!challenge || !nonce) return std::nullopt;
  if (!equal_in_constant_time(*challenge, sign_in_challenge(*nonce))) return std::nullopt;
  auto code = first_pair(*parsed, "code");
  if (!code || code->empty()) return std::nullopt;
  if (!server) return std::nullopt;
  url::Url callback = *server;
  callback.set_pathname("/auth/callback");
  callback.set_query(std::nullopt);
  callback.append_query_pair("code", *code);
  return callback;
}

// ---- PendingSignIn ----

Status PendingSignIn::begin(std::string nonce) {
  ORVANE_TRY(auto guard, slot_.lock());
  *guard = std::move(nonce);
  return platform::ok();
}

Result<std::optional<std::string>> PendingSignIn::take() {
  ORVANE_TRY(auto guard, slot_.lock());
  return std::exchange(*guard, std::nullopt);
}

std::optional<std::pair<url::Url, std::string>> PendingSignIn::finish(
    const std::optional<url::Url>& server, std::string_view link) {
  auto guard = slot_.lock();
  if (!guard) return std::nullopt;
  auto callback = deep_link_return(server, **guard, link);
  if (!callback) return std::nullopt;
  std::string nonce = std::move(***guard);
  **guard = std::nullopt;
  return std::make_pair(std::move(*callback), std::move(nonce));
}

// ---- SignInProof ----

Status SignInProof::remember(const url::Url& callback, std::string verifier) {
  auto code = first_pair(callback, "code");
  if (!code) return fail(kMissingSignInCode);
  ORVANE_TRY(auto guard, slot_.lock());
  *guard = std::make_pair(std::move(*code), std::move(verifier));
  return platform::ok();
}

Result<std::string> SignInProof::take(std::string_view code) {
  ORVANE_TRY(auto guard, slot_.lock());
  if (!*guard || !equal_in_constant_time((*guard)->first, code)) return fail(kNoSignInWaiting);
  std::string verifier = std::move((*guard)->second);
  *guard = std::nullopt;
  return verifier;
}

Status SignInProof::clear() {
  ORVANE_TRY(auto guard, slot_.lock());
  *guard = std::nullopt;
  return platform::ok();
}

}  // namespace shell_core
