#pragma once
// What the HTTP client and the WebSocket client accept as a header name and value before sending.

#include <string_view>

namespace platform::header_rules {

// An RFC 9110 token: visible ASCII without separators.
inline bool token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 32 || c >= 127) return false;
    if (std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

// No line break or NUL, which would end the header or split the request.
inline bool clean_value(std::string_view s) {
  for (char c : s)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

}  // namespace platform::header_rules
