#include "src/computer_access.hpp"

#include <algorithm>

#include "platform/files.hpp"
#include "src/settings.hpp"

namespace orvane_desktop::computer_access {

namespace json = platform::json;

namespace {

constexpr const char* kStoreName = "computer-access.json";
constexpr const char* kCannotRead = "Cannot read computer consents: ";

json::Ordered optional_json(const std::optional<std::string>& value) {
  return value ? json::Ordered(*value) : json::Ordered();
}

platform::Result<std::optional<std::string>> optional_field(const json::Record& rec, std::string_view key) {
  auto node = rec.get(key);
  if (!node || node->is_null()) return std::optional<std::string>();
  ORVANE_TRY(auto text, node->string());
  return std::optional<std::string>(std::move(text));
}

}  // namespace

platform::json::Ordered Granted::to_json() const {
  platform::json::Ordered out;
  out["id"] = id;
  out["path"] = path;
  out["agent_id"] = agent_id ? platform::json::Ordered(*agent_id) : platform::json::Ordered();
  return out;
}

json::Ordered Consent::to_json() const {
  json::Ordered out;
  out["id"] = id;
  out["root"] = root;
  out["origin"] = origin;
  out["conversation_id"] = optional_json(conversation_id);
  out["agent_id"] = optional_json(agent_id);
  out["agent_name"] = optional_json(agent_name);
  return out;
}

platform::Result<Consent> read_consent(const json::Node& node) {
  ORVANE_TRY(auto rec, node.record({"id", "root", "origin", "conversation_id", "agent_id", "agent_name"},
                                   json::Unknown::skip, json::Positional::no));
  Consent c;
  ORVANE_TRY(auto id, rec.require("id"));
  ORVANE_TRY(c.id, id.string());
  ORVANE_TRY(auto root, rec.require("root"));
  ORVANE_TRY(c.root, root.string());
  ORVANE_TRY(auto origin, rec.require("origin"));
  ORVANE_TRY(c.origin, origin.string());
  ORVANE_TRY(c.conversation_id, optional_field(rec, "conversation_id"));
  ORVANE_TRY(c.agent_id, optional_field(rec, "agent_id"));
  ORVANE_TRY(c.agent_name, optional_field(rec, "agent_name"));
  return c;
}

platform::Result<std::filesystem::path> store(const framework::Paths& paths) {
  ORVANE_TRY(auto dir, paths.config_dir());
  return dir / kStoreName;
}

platform::Result<std::vector<Consent>> load(const std::filesystem::path& path) {
  auto bytes = platform::files::read(path);
  if (!bytes) {
    if (bytes.error().kind == platform::files::ReadError::not_found) return std::vector<Consent>();
    return platform::fail(kCannotRead + bytes.error().description);
  }
  auto doc = json::parse(*bytes);
  if (!doc) return platform::fail(kCannotRead + doc.error());
  json::Node root(*doc);
  auto elements = root.array();
  if (!elements) return platform::fail(kCannotRead + elements.error());
  std::vector<Consent> out;
  for (const auto& element : *elements) {
    auto consent = read_consent(element);
    if (!consent) return platform::fail(kCannotRead + consent.error());
    out.push_back(std::move(*consent));
  }
  return out;
}

platform::Status save(const std::filesystem::path& path, const std::vector<Consent>& consents) {
  json::Ordered list = json::Ordered::array();
  for (const auto& c : consents) list.push_back(c.to_json());
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return platform::fail(ec.message());
  return platform::files::atomic_write(path, json::dump(list));
}

platform::Result<std::vector<Consent>> active(const framework::Paths& paths) {
  auto settings = settings::current(paths);
  ORVANE_TRY(auto path, store(paths));
  ORVANE_TRY(auto consents, load(path));
  if (!settings.server_url) return std::vector<Consent>();
  std::string origin = settings.server_url->origin();
  std::erase_if(consents, [&](const Consent& c) { return c.origin != origin; });
  return consents;
}

platform::Status local_revoke_computer(Access& access, const framework::Paths& paths, const std::string& id) {
  ORVANE_TRY(auto guard, access.lock.lock());
  ORVANE_TRY(auto path, store(paths));
  ORVANE_TRY(auto consents, load(path));
  std::erase_if(consents, [&](const Consent& c) { return c.id == id; });
  return save(path, consents);
}

platform::Status clear(Access& access) {
  auto guard = access.lock.lock();
  if (!guard) return platform::fail(guard.error());
  return platform::ok();
}

}  // namespace orvane_desktop::computer_access
