#include "shell_core/managed.hpp"

#include <sys/stat.h>

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "shell_core/server_address.hpp"

namespace shell_core {

using platform::fail;
using platform::Result;
using platform::url::Url;

Result<ManagedPolicy> ManagedPolicy::make(std::optional<std::string_view> server, bool locked,
                                          bool allow_private) {
  ManagedPolicy policy;
  if (server) {
    std::string_view text = platform::text::trim(*server);
    if (!text.empty()) {
      ORVANE_TRY(policy.server_, parse_server_url_with(text, allow_private));
    }
  }
  policy.locked_ = locked && policy.server_.has_value();
  return policy;
}

std::optional<Url> ManagedPolicy::server_for(const std::optional<Url>& saved) const {
  if (!locked_ && saved) return saved;
  return server_;
}

bool ManagedPolicy::allows(const Url& url) const {
  if (!locked_) return true;
  const std::string origin = url.origin();
  return origin != "null" && server_ && origin == server_->origin();
}

namespace managed {

Result<Raw> read_raw(std::string_view text) {
  ORVANE_TRY(auto document, platform::json::parse(text, platform::json::Options{.positions = true}));
  platform::json::Node root(document);
  if (!root.value().is_object() && !root.value().is_array()) return fail(root.type_fault("struct Raw"));
  ORVANE_TRY(auto record, root.record({"serverUrl", "serverLocked"}, platform::json::Unknown::skip,
                                      platform::json::Positional::yes));
  Raw raw;
  if (auto url = record.get("serverUrl")) {
    ORVANE_TRY(raw.server_url, url->optional_string());
  }
  if (auto locked = record.get("serverLocked")) {
    ORVANE_TRY(raw.server_locked, locked->boolean());
  }
  return raw;
}

ManagedPolicy load(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {};
  auto text = platform::files::read(path);
  if (!text || !platform::text::valid_utf8(*text)) return {};
  auto raw = read_raw(*text);
  if (!raw) {
    platform::log::line(path.string(), "Not a policy: " + raw.error());
    return {};
  }
  std::optional<std::string_view> server;
  if (raw->server_url) server = *raw->server_url;
  auto policy = ManagedPolicy::make(server, raw->server_locked, false);
  if (!policy) {
    platform::log::line(path.string(), policy.error());
    return {};
  }
  return std::move(*policy);
}

platform::Status check(const Managed* state, const Url& url) {
  if (current(state).allows(url)) return platform::ok();
  return fail(kLockedRefusal);
}

ManagedPolicy current(const Managed* state) { return state ? state->policy : ManagedPolicy(); }

}  // namespace managed
}  // namespace shell_core
