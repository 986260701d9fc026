#include "config/windows.hpp"

#include "platform/codec.hpp"

namespace config::windows {

bool is_extra_panel(std::string_view label) {
  constexpr std::string_view prefix = "quick-ask-";
  return label.starts_with(prefix) && platform::codec::parse_uuid(label.substr(prefix.size())).has_value();
}

}  // namespace config::windows
