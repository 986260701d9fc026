#include "src/settings/appearance.hpp"

namespace orvane_desktop::appearance {

namespace json = platform::json;
using platform::Result;

namespace {

constexpr std::string_view kLooks[] = {"standard", "glass", "graphite", "midnight", "paper"};
constexpr std::string_view kModes[] = {"light", "dark", "system"};

}  // namespace

std::string_view look_name(Look look) { return kLooks[static_cast<int>(look)]; }
std::string_view mode_name(Mode mode) { return kModes[static_cast<int>(mode)]; }

Result<Appearance> read(const json::Node& node) {
  ORVANE_TRY(auto rec, node.record({"look", "mode"}, json::Unknown::skip, json::Positional::yes));
  Appearance a;
  if (auto n = rec.get("look")) {
    ORVANE_TRY(auto i, n->unit_enum(kLooks));
    a.look = static_cast<Look>(i);
  }
  if (auto n = rec.get("mode")) {
    ORVANE_TRY(auto i, n->unit_enum(kModes));
    a.mode = static_cast<Mode>(i);
  }
  return a;
}

json::Ordered to_json(const Appearance& appearance) {
  json::Ordered o = json::Ordered::object();
  o["look"] = std::string(look_name(appearance.look));
  o["mode"] = std::string(mode_name(appearance.mode));
  return o;
}

std::string shell_script(std::string_view version, std::string_view label) {
  json::Ordered shell = json::Ordered::object();
  shell["platform"] = "linux";
  shell["version"] = std::string(version);
  shell["window"] = std::string(label);
  shell["vibrancy"] = false;
  // Compact JSON is already a valid script expression; the escapes below keep it one even where
  // a page embeds the script in markup ("</script>") or an old engine reads U+2028/U+2029 as line
  // breaks. They can only occur inside strings, where "\u…" means the same character.
  std::string compact = json::dump(shell);
  std::string safe;
  safe.reserve(compact.size() + 16);
  for (std::size_t i = 0; i < compact.size(); ++i) {
    char c = compact[i];
    if (c == '<') {
      safe += "\\u003c";
    } else if (c == '\xE2' && i + 2 < compact.size() && compact[i + 1] == '\x80' &&
               (compact[i + 2] == '\xA8' || compact[i + 2] == '\xA9')) {
      safe += compact[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      safe.push_back(c);
    }
  }
  return "Object.defineProperty(window, \"__ORVANE_SHELL__\", { value: Object.freeze(" + safe +
         ") });";
}

}  // namespace orvane_desktop::appearance
