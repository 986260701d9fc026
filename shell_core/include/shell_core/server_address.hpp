#pragma once
// The rule every server address goes through before it is used or saved: a web address over
// https, with plain http only for a server on this machine (or, where the caller allows it, on a
// private network). Pure functions; safe from any thread.

#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "platform/url.hpp"

namespace shell_core {

// The refusal of an address that carries a user name or password.
inline constexpr std::string_view kCredentialsRefused =
    "A server address cannot carry a user name or password; sign in on the server's own page.";

// The text of an address with the user name and password of its authority left out, for every
// sentence that quotes an address: a password typed into it must not reach standard error or a
// page (platform::url::without_user_info).
std::string without_credentials(std::string_view address);

// The address as typed (blanks around it removed, "https://" put in front when it names no
// scheme), parsed and checked; or the sentence to show the person.
platform::Result<platform::url::Url> parse_server_url_with(std::string_view text, bool allow_private);

// parse_server_url_with without private networks.
platform::Result<platform::url::Url> parse_server_url(std::string_view text);

// Whether a URL host text ("localhost", "a.localhost", "127.0.0.2", "[::1]", "::1") is this
// machine. IPv4-mapped IPv6 addresses are not.
bool is_loopback(std::string_view host);

// Whether a host text is an IPv4 address on a private or link-local network (10/8, 172.16/12,
// 192.168/16, 169.254/16). Names, IPv6 addresses and bracketed text are not.
bool is_private(std::string_view host);

// The address of a sign-in provider's page that a server page asks to open in the system browser:
// https with a host, or http on this machine, and no user name or password.
platform::Result<platform::url::Url> browser_consent_url(std::string_view text);

}  // namespace shell_core
