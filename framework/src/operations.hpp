#pragma once
// The framework's own operations that pages call through the bridge ("window:title", ...).

#include <nlohmann/json.hpp>

#include <string>

#include "framework/acl.hpp"
#include "internal.hpp"

namespace framework::detail {

// Runs one operation for the calling webview on the main thread (the key was judged already for
// `who`; an operation on another window or webview than the caller's is judged here).
InvokeReply run_operation(App::Impl& app, WebviewImpl& caller, const Caller& who, const std::string& key,
                          const nlohmann::json& args);

}  // namespace framework::detail
