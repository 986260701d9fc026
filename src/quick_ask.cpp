#include "src/quick_ask.hpp"

#include "platform/codec.hpp"

namespace orvane_desktop::quick_ask {

bool is_panel_label(std::string_view label) {
  if (label == kLabel) return true;
  constexpr std::string_view prefix = "quick-ask-";
  if (!label.starts_with(prefix)) return false;
  auto rest = label.substr(prefix.size());
  auto id = platform::codec::parse_uuid(rest);
  return id && id->to_string() == rest;
}

}  // namespace orvane_desktop::quick_ask
