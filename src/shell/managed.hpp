#pragma once
// The administrator's server policy as the application holds it: read once at start, registered
// as state, asked by the server switch and the connection commands.

#include <filesystem>

#include "platform/result.hpp"
#include "platform/url.hpp"
#include "shell_core/managed.hpp"

namespace framework {
class App;
}

namespace orvane_desktop::managed {

using Managed = shell_core::managed::Managed;

// The policy file's contents; a missing or broken file gives the empty policy.
shell_core::ManagedPolicy load(const std::filesystem::path& path = shell_core::managed::kPolicyPath);

// Nothing when the registered policy allows the URL, else the locked-policy sentence.
platform::Status check(const framework::App& app, const platform::url::Url& url);

// The registered policy, or the empty one before start-up registered it.
shell_core::ManagedPolicy current(const framework::App& app);

}  // namespace orvane_desktop::managed
