#include "framework/version.hpp"

#include <webkit2/webkit2.h>

namespace framework {

std::string engine_version() {
  return std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
         std::to_string(webkit_get_micro_version());
}

}  // namespace framework
