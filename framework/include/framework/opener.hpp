#pragma once
// Opens a link with the desktop's default handler for its scheme (the system browser for web
// addresses), through GIO. Main thread; `done` gets nothing or the failure sentence.

#include <functional>
#include <string>

#include "platform/result.hpp"

namespace framework {

void open_url(const std::string& url, std::function<void(platform::Status)> done);

// The same, waiting for the launch (for a synchronous command that must answer the failure).
platform::Status open_url_now(const std::string& url);

}  // namespace framework
