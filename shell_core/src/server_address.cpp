#include "shell_core/server_address.hpp"

#include <algorithm>
#include <string>

#include "platform/text.hpp"

namespace shell_core {

using platform::fail;
using platform::Result;
using platform::url::Url;

std::string without_credentials(std::string_view address) { return platform::url::without_user_info(address); }

Result<Url> parse_server_url_with(std::string_view text, bool allow_private) {
  const std::string_view typed = platform::text::trim(text);
  if (typed.empty()) return fail("Enter the address of your Mirevo server.");
  const std::string quoted = without_credentials(typed);

  std::string address;
  if (typed.find("://") == std::string_view::npos) address = "https://";
  address += typed;

  auto url = platform::url::parse(address);
  if (!url) return fail(quoted + " is not a web address.");
  if (url->scheme() != "https" && url->scheme() != "http")
    return fail(quoted + " is not a web address: the shell opens http and https servers.");
  if (!url->has_host() || url->hostname().empty()) return fail(quoted + " names no host.");
  // A password in the address would be saved in the settings file and printed with messages,
  // so such an address is refused without quoting it.
  if (url->has_credentials())
    return fail(std::string(kCredentialsRefused));
  if (url->scheme() == "http") {
    const std::string host = url->hostname();
    if (!is_loopback(host) && !(allow_private && is_private(host)))
      return fail(quoted +
                  " would send your sign-in in the clear. Use https for a server that is not on this "
                  "machine.");
  }
  return std::move(*url);
}

Result<Url> parse_server_url(std::string_view text) { return parse_server_url_with(text, false); }

bool is_loopback(std::string_view host) {
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  constexpr std::string_view kLocal = "localhost";
  constexpr std::string_view kLocalSuffix = ".localhost";
  if (host == kLocal) return true;
  if (host.size() >= kLocalSuffix.size() && host.substr(host.size() - kLocalSuffix.size()) == kLocalSuffix)
    return true;
  if (auto v4 = platform::url::parse_ipv4_text(host)) return (*v4 >> 24) == 127;
  if (auto v6 = platform::url::parse_ipv6_text(host)) {
    static constexpr std::array<std::uint16_t, 8> kOne{0, 0, 0, 0, 0, 0, 0, 1};
    return *v6 == kOne;
  }
  return false;
}

bool is_private(std::string_view host) {
  auto v4 = platform::url::parse_ipv4_text(host);
  if (!v4) return false;
  const unsigned first = *v4 >> 24;
  const unsigned second = (*v4 >> 16) & 0xFF;
  return first == 10 || (first == 172 && second >= 16 && second <= 31) ||
         (first == 192 && second == 168) || (first == 169 && second == 254);
}

Result<Url> browser_consent_url(std::string_view text) {
  auto url = platform::url::parse(text);
  if (!url) return fail("That is not a web address.");
  constexpr const char* kRefusal = "Only a provider's https sign-in page opens in your browser.";
  const std::string host = url->hostname();
  bool scheme_ok = (url->scheme() == "https" && !host.empty()) || (url->scheme() == "http" && is_loopback(host));
  if (!scheme_ok || url->has_credentials()) return fail(kRefusal);
  return std::move(*url);
}

}  // namespace shell_core
