#include "src/local_work.hpp"

namespace orvane_desktop::local_work {

namespace json = platform::json;
using platform::Result;

// ---- Folder grants as the settings keep them ----

namespace {

constexpr std::string_view kModes[] = {"read_only", "workspace_write", "full_access"};

}  // namespace

std::string_view mode_name(Mode mode) { return kModes[static_cast<int>(mode)]; }

Result<Mode> read_mode(const json::Node& node) {
  ORVANE_TRY(auto i, node.unit_enum(kModes));
  return static_cast<Mode>(i);
}

Result<Grant> read_grant(const json::Node& node) {
  ORVANE_TRY(auto rec, node.record({"path", "mode"}, json::Unknown::skip, json::Positional::yes));
  ORVANE_TRY(auto path, rec.require("path"));
  ORVANE_TRY(auto mode, rec.require("mode"));
  Grant g;
  ORVANE_TRY(g.path, path.string());
  ORVANE_TRY(g.mode, read_mode(mode));
  return g;
}

json::Ordered to_json(const Grant& grant) {
  json::Ordered o = json::Ordered::object();
  o["path"] = grant.path;
  o["mode"] = std::string(mode_name(grant.mode));
  return o;
}

// ---- end of folder grants ----

}  // namespace orvane_desktop::local_work
