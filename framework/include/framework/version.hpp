#pragma once
// The version of the web engine under the framework, as the running library reports it.

#include <string>

namespace framework {

// WebKitGTK's version of the loaded library ("2.42.5").
std::string engine_version();

}  // namespace framework
