#pragma once
// Whole-computer consents: the lock around "computer-access.json" and what the shell calls.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "framework/paths.hpp"
#include "platform/guarded.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"

namespace orvane_desktop::computer_access {

// Registered once at start; held around every load-modify-save of the consent store.
struct Access {
  platform::GuardedLock lock;
};

// One whole-computer consent as the page sees it.
struct Granted {
  std::string id;
  std::string path;
  std::optional<std::string> agent_id;
  platform::json::Ordered to_json() const;
};

// One whole-computer consent as "computer-access.json" keeps it: "id", "root", "origin",
// "conversation_id", "agent_id", "agent_name", in this order, absent values written as null.
struct Consent {
  std::string id;
  std::string root;
  std::string origin;
  std::optional<std::string> conversation_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> agent_name;
  platform::json::Ordered to_json() const;
  bool operator==(const Consent&) const = default;
};

// "id", "root" and "origin" are required texts; the other three may be missing or null;
// unknown keys are skipped.
platform::Result<Consent> read_consent(const platform::json::Node& node);

// "computer-access.json" in the configuration folder.
platform::Result<std::filesystem::path> store(const framework::Paths& paths);
// A missing file is an empty list; other failures "Cannot read computer consents: {error}".
platform::Result<std::vector<Consent>> load(const std::filesystem::path& path);
// The whole list, compact, through a temporary file renamed over the store.
platform::Status save(const std::filesystem::path& path, const std::vector<Consent>& consents);

// The stored consents given on the configured server's origin, in stored order; none without a
// server. Takes no lock: a plain read.
platform::Result<std::vector<Consent>> active(const framework::Paths& paths);

// Drops the consent with that id under the store's lock (an unknown id still rewrites the file).
platform::Status local_revoke_computer(Access& access, const framework::Paths& paths, const std::string& id);

// Saves an empty consent list (the file then holds "[]").
platform::Status clear(Access& access, const framework::Paths& paths);

// The configured server's origin, or "Connect to a server first.".
platform::Result<std::string> origin(const framework::Paths& paths);

// Whether a consent covers a call on `origin` working in `root` for the conversation (and
// agent); binds an unbound per-conversation consent to the conversation.
platform::Status authorize(Consent& consent, const std::string& origin, const std::string& root,
                           const std::string& conversation_id, const std::optional<std::string>& agent_id);

// A device call that carries "computer_grant": its consent must cover it.
platform::Status check(Access& access, const framework::Paths& paths, const platform::json::Value& args);

struct ConsentText {
  std::string message;
  std::string allow_label;
};
ConsentText consent_text(const std::string& origin, const std::optional<std::string>& agent_name);

// The question of "local_allow_computer" (a warning with the allow label and "Cancel");
// `answer(true)` for allow.
using Ask = std::function<void(const std::string& title, const std::string& message, const std::string& allow,
                               std::function<void(bool)> answer)>;

// Asks the person, then stores the consent. None when they did not allow. Blocks the calling
// worker while the question is open; holds no lock meanwhile.
platform::Result<std::optional<Granted>> local_allow_computer(Access& access, const framework::Paths& paths,
                                                              const std::optional<std::string>& conversation_id,
                                                              const std::optional<std::string>& agent_id,
                                                              const std::optional<std::string>& agent_name,
                                                              const Ask& ask);

}  // namespace orvane_desktop::computer_access
