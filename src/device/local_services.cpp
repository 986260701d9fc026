#include "src/device/local_services.hpp"

#include <cctype>

#include "platform/text.hpp"
#include "platform/url.hpp"
#include "src/settings/settings.hpp"

namespace orvane_desktop::local_services {

namespace json = platform::json;
using platform::Result;

namespace {

constexpr std::string_view kKinds[] = {"model", "mcp"};

}  // namespace

std::string_view kind_name(Kind kind) { return kKinds[static_cast<int>(kind)]; }

Result<Service> read(const json::Node& node) {
  ORVANE_TRY(auto rec, node.record({"id", "name", "kind", "endpoint", "model"}, json::Unknown::skip,
                                   json::Positional::yes));
  ORVANE_TRY(auto id, rec.require("id"));
  ORVANE_TRY(auto name, rec.require("name"));
  ORVANE_TRY(auto kind, rec.require("kind"));
  ORVANE_TRY(auto endpoint, rec.require("endpoint"));
  Service s;
  ORVANE_TRY(s.id, id.string());
  ORVANE_TRY(s.name, name.string());
  ORVANE_TRY(auto k, kind.unit_enum(kKinds));
  s.kind = static_cast<Kind>(k);
  ORVANE_TRY(s.endpoint, endpoint.string());
  // An optional text: a missing key reads as none, like null.
  if (auto model = rec.get("model")) {
    ORVANE_TRY(s.model, model->optional_string());
  }
  return s;
}

json::Ordered to_json(const Service& service) {
  json::Ordered o = json::Ordered::object();
  o["id"] = service.id;
  o["name"] = service.name;
  o["kind"] = std::string(kind_name(service.kind));
  o["endpoint"] = service.endpoint;
  o["model"] = service.model ? json::Ordered(*service.model) : json::Ordered(nullptr);
  return o;
}

namespace {

bool id_ok(const std::string& id) {
  if (id.empty() || id.size() > 48) return false;
  for (unsigned char c : id)
    if (!std::isalnum(c) && c != '_') return false;
  return true;
}

bool blank(std::string_view text) { return platform::text::trim(text).empty(); }

}  // namespace

platform::Result<Service> checked(const Service& service) {
  if (!id_ok(service.id)) return platform::fail("Use up to 48 letters, digits or underscores for the service ID.");
  if (blank(service.name) || platform::text::count_scalars(service.name) > 120)
    return platform::fail("Give this service a name (up to 120 characters).");
  auto url = platform::url::parse(service.endpoint);
  if (!url) return platform::fail("Enter a loopback HTTP address.");
  if ((url->scheme() != "http" && url->scheme() != "https") || !url->username().empty() || !url->password().empty() ||
      url->query() || url->fragment())
    return platform::fail("Use an HTTP address without credentials, query or fragment.");
  const std::string host = url->hostname();
  if (host != "localhost" && host != "127.0.0.1" && host != "[::1]")
    return platform::fail("Local services must listen on 127.0.0.1, localhost or [::1].");
  if (service.kind == Kind::Mcp && service.model) return platform::fail("An MCP service has no model name.");
  if (service.kind == Kind::Model &&
      (!service.model || blank(*service.model) || platform::text::count_scalars(*service.model) > 200))
    return platform::fail("Name the model installed in this service.");
  std::string endpoint = url->href();
  if (host == "localhost") {
    // Same address with the loopback literal: only the host changes.
    const std::string port = url->port();
    auto literal = platform::url::parse(std::string(url->scheme()) + "://127.0.0.1" + (port.empty() ? "" : ":" + port) +
                                        url->pathname());
    if (!literal) return platform::fail("Enter a loopback HTTP address.");
    endpoint = literal->href();
  }
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  Service out = service;
  out.endpoint = std::move(endpoint);
  return out;
}

void save(const framework::Paths& paths, const Service& service, const Confirm& confirm,
          std::function<void(platform::Result<std::vector<Service>>)> done) {
  auto normal = checked(service);
  if (!normal) {
    done(platform::fail(normal.error()));
    return;
  }
  std::string message = "Allow your agents to use " + normal->name + " at " + normal->endpoint +
                        " on this computer?\n\nRequests can send conversation content to this service. An MCP server "
                        "can act with your local account's permissions.";
  confirm("Connect a local service?", message, [paths, record = *normal, done](bool connect) {
    if (!connect) {
      done(platform::fail(std::string(kCancelled)));
      return;
    }
    auto saved = settings::update(paths, [&record](settings::Settings& s) {
      std::erase_if(s.local_services, [&](const Service& kept) { return kept.id == record.id; });
      s.local_services.push_back(record);
    });
    if (!saved) {
      done(platform::fail(saved.error()));
      return;
    }
    done(saved->settings.local_services);
  });
}

platform::Result<std::vector<Service>> remove(const framework::Paths& paths, const std::string& id) {
  auto saved = settings::update(paths, [&id](settings::Settings& s) {
    std::erase_if(s.local_services, [&](const Service& kept) { return kept.id == id; });
  });
  if (!saved) return platform::fail(saved.error());
  return saved->settings.local_services;
}

}  // namespace orvane_desktop::local_services
