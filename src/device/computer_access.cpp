#include "src/device/computer_access.hpp"

#include <algorithm>
#include <cstdlib>
#include <future>

#include "platform/codec.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"
#include "src/local_work/local_work.hpp"
#include "src/settings/settings.hpp"

namespace orvane_desktop::computer_access {

namespace json = platform::json;

namespace {

constexpr const char* kStoreName = "computer-access.json";
constexpr const char* kCannotRead = "Cannot read computer consents: ";
constexpr const char* kCannotSave = "Cannot save computer consents: ";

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
  auto bytes = platform::files::read_stored(path);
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
  if (auto made = platform::files::create_private_dirs(path.parent_path()); !made)
    return platform::fail(kCannotSave + made.error());
  // A link stays: the file it leads to is replaced in its own folder.
  if (auto written = platform::files::atomic_write(path, json::dump(list), {.mode = std::nullopt, .through_link = true});
      !written)
    return platform::fail(kCannotSave + written.error());
  return {};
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

platform::Status clear(Access& access, const framework::Paths& paths) {
  ORVANE_TRY(auto guard, access.lock.lock());
  ORVANE_TRY(auto path, store(paths));
  return save(path, {});
}

platform::Result<std::string> origin(const framework::Paths& paths) {
  auto settings = settings::current(paths);
  if (!settings.server_url) return platform::fail("Connect to a server first.");
  return settings.server_url->origin();
}

namespace {


std::optional<std::string> text_of(const json::Value& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return platform::text::lossy_utf8(home);
  return std::nullopt;
}

}  // namespace

platform::Status authorize(Consent& consent, const std::string& origin, const std::string& root,
                           const std::string& conversation_id, const std::optional<std::string>& agent_id) {
  if (!platform::codec::parse_uuid(conversation_id)) return platform::fail("Invalid conversation id.");
  if (consent.origin != origin || !local_work::within(consent.root, root))
    return platform::fail("This consent belongs to another server or working directory.");
  if (consent.agent_id) {
    if (!agent_id || *agent_id != *consent.agent_id) return platform::fail("This consent belongs to another agent.");
    return {};
  }
  if (!consent.conversation_id) {
    consent.conversation_id = conversation_id;
  } else if (*consent.conversation_id != conversation_id) {
    return platform::fail("This consent belongs to another conversation.");
  }
  return {};
}

platform::Status check(Access& access, const framework::Paths& paths, const json::Value& args) {
  for (const char* key : {"computer_grant", "root", "conversation_id", "mode"})
    if (!text_of(args, key)) return platform::fail(std::string("Missing ") + key + ".");
  if (*text_of(args, "mode") != "full_access") return platform::fail("Whole-computer access requires full access.");
  ORVANE_TRY(auto here, origin(paths));
  ORVANE_TRY(auto guard, access.lock.lock());
  ORVANE_TRY(auto path, store(paths));
  ORVANE_TRY(auto consents, load(path));
  const std::string id = *text_of(args, "computer_grant");
  auto it = std::find_if(consents.begin(), consents.end(), [&](const Consent& c) { return c.id == id; });
  if (it == consents.end()) return platform::fail("Whole-computer access was not granted or has been revoked.");
  const bool unbound = !it->conversation_id && !it->agent_id;
  ORVANE_CHECK(authorize(*it, here, *text_of(args, "root"), *text_of(args, "conversation_id"), text_of(args, "agent_id")));
  if (unbound) return save(path, consents);
  return {};
}

ConsentText consent_text(const std::string& origin, const std::optional<std::string>& agent_name) {
  if (agent_name) {
    return {"Allow " + *agent_name + " on " + origin +
                " to read and change files anywhere your account can access, and run commands as you?\n\nCommands "
                "will run without individual native prompts. This is not a sandbox. Access is saved for " +
                *agent_name +
                " on this computer, in every conversation with it, until you revoke it in chat settings. macOS "
                "permissions still apply.",
            "Allow for this agent"};
  }
  return {"Allow the agent in this conversation on " + origin +
              " to read and change files anywhere your account can access, and run commands as you?\n\nCommands "
              "will run without individual native prompts. This is not a sandbox. Access is saved for this "
              "conversation until you revoke it in chat settings. macOS permissions still apply.",
          "Allow for this conversation"};
}

platform::Result<std::optional<Granted>> local_allow_computer(Access& access, const framework::Paths& paths,
                                                              const std::optional<std::string>& conversation_id,
                                                              const std::optional<std::string>& agent_id,
                                                              const std::optional<std::string>& agent_name,
                                                              const Ask& ask) {
  if (conversation_id && !platform::codec::parse_uuid(*conversation_id)) return platform::fail("Invalid conversation id.");
  if (agent_id && !platform::codec::parse_uuid(*agent_id)) return platform::fail("Invalid agent id.");
  ORVANE_TRY(auto asked_on, origin(paths));
  auto root = home_folder();
  if (!root) return platform::fail("unknown path");
  std::optional<std::string> name;
  if (agent_id) name = agent_name.value_or("this agent");
  auto text = consent_text(asked_on, name);
  std::promise<bool> allowed;
  auto answer = allowed.get_future();
  ask("Allow whole-computer access?", text.message, text.allow_label,
      [&allowed](bool yes) { allowed.set_value(yes); });
  if (!answer.get()) return std::optional<Granted>{};
  ORVANE_TRY(auto now_on, origin(paths));
  if (now_on != asked_on) return platform::fail("The server changed. Choose access again.");
  ORVANE_TRY(auto id, platform::codec::uuid_v4());
  Consent consent{id.to_string(), *root, asked_on, agent_id ? std::nullopt : conversation_id, agent_id, agent_name};
  {
    ORVANE_TRY(auto guard, access.lock.lock());
    ORVANE_TRY(auto path, store(paths));
    ORVANE_TRY(auto consents, load(path));
    consents.push_back(consent);
    ORVANE_CHECK(save(path, consents));
  }
  return std::optional<Granted>(Granted{consent.id, consent.root, consent.agent_id});
}

}  // namespace orvane_desktop::computer_access
