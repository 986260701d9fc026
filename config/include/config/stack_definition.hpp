#pragma once
// The stack definition that every local instance starts from, embedded at build time.

#include <string_view>

namespace config::stack {

// The text of "docker-compose.yml" for a new local instance.
std::string_view compose_file();

}  // namespace config::stack
