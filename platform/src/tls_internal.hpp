#pragma once
// The TLS client settings every connection of the program shares: peers verified against the
// system's trust store, the certificate checked against the host name.

#include <openssl/ssl.h>

#include <string>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>

namespace platform::tls {

inline boost::asio::ssl::context& client_context() {
  static boost::asio::ssl::context context = [] {
    boost::asio::ssl::context c(boost::asio::ssl::context::tls_client);
    c.set_default_verify_paths();
    c.set_verify_mode(boost::asio::ssl::verify_peer);
    return c;
  }();
  return context;
}

// Server name indication (for names only) and the host-name check, before the handshake. `host`
// is the host as resolved (an IPv6 literal without brackets). False when it cannot be set.
template <class Stream>
bool prepare(boost::asio::ssl::stream<Stream>& stream, const std::string& host) {
  boost::system::error_code literal;
  boost::asio::ip::make_address(host, literal);
  if (literal && !SSL_set_tlsext_host_name(stream.native_handle(), host.c_str())) return false;
  stream.set_verify_callback(boost::asio::ssl::host_name_verification(host));
  return true;
}

}  // namespace platform::tls
