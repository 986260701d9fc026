// The server's endpoint answer and the addresses built from it.

#include "platform/json.hpp"
#include "shell_core/device.hpp"
#include "shell_core/server_address.hpp"

namespace shell_core::device {

namespace json = platform::json;
namespace url = platform::url;
using platform::fail;
using platform::Result;

Result<EndpointsAnswer> EndpointsAnswer::read(std::string_view body) {
  ORVANE_TRY(json::Document doc, json::parse(body));
  json::Node root(doc);
  if (root.value().is_object()) {
    // Any key given twice refuses the answer, also one that is otherwise ignored.
    if (auto key = doc.repeated_key("")) return fail("duplicate field `" + *key + "`");
  }
  ORVANE_TRY(json::Record rec, root.record({"api_url", "ws_url"}, json::Unknown::skip,
                                           json::Positional::yes));
  EndpointsAnswer answer;
  ORVANE_TRY(json::Node api, rec.require("api_url"));
  ORVANE_TRY(answer.api_url, api.string());
  ORVANE_TRY(json::Node ws, rec.require("ws_url"));
  ORVANE_TRY(answer.ws_url, ws.string());
  return answer;
}

namespace {

// `secure` always; `plain` only with a host that is on this machine.
bool encrypted_or_loopback(const url::Url& u, std::string_view secure, std::string_view plain) {
  if (u.scheme() == secure) return true;
  return u.scheme() == plain && u.has_host() && is_loopback(u.hostname());
}

}  // namespace

Result<Endpoints> Endpoints::from_answer(const EndpointsAnswer& answer) {
  auto api = url::parse(answer.api_url);
  if (!api) return fail("The server named no valid API address.");
  auto socket = url::parse(answer.ws_url);
  if (!socket) return fail("The server named no valid socket address.");
  if (!encrypted_or_loopback(*api, "https", "http")) {
    return fail("The server's API is not on an encrypted address.");
  }
  if (!encrypted_or_loopback(*socket, "wss", "ws")) {
    return fail("The server's sockets are not on an encrypted address.");
  }
  return Endpoints(std::move(*api), std::move(*socket));
}

url::Url Endpoints::discovery_url(const url::Url& server) {
  url::Url out = server;
  out.set_pathname("/api/public/endpoints");
  out.set_query(std::nullopt);
  out.set_fragment(std::nullopt);
  return out;
}

url::Url Endpoints::device_socket() const {
  url::Url out = socket_;
  out.set_pathname("/api/v1/ws/device");
  out.set_query(std::nullopt);
  return out;
}

url::Url Endpoints::api_route(std::string_view path) const {
  url::Url out = api_;
  out.set_pathname(path);
  out.set_query(std::nullopt);
  return out;
}

}  // namespace shell_core::device
