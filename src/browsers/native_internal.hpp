#pragma once
// Inside the in-app tab module only: the asynchronous locks and small shared helpers.

#include <string>
#include <string_view>

#include "platform/async.hpp"
#include "platform/sync.hpp"
#include "src/browsers/native_browser.hpp"

namespace orvane_desktop::native_browser {

struct NativeBrowsers::Locks {
  platform::async::AsyncMutex<> open;
  platform::async::AsyncMutex<> view;
};

// 64 hexadecimal digits, either case.
bool is_scope(std::string_view text);

// A fresh version-4 UUID, hyphenated or in simple form (32 digits).
platform::Result<std::string> fresh_uuid(bool simple);

// The registered tabs' state; an App without it (a test) gets an empty one of its own.
NativeBrowsers& state_of(framework::App& app);

// The capability that lets one tab's pages report the person's input.
std::string capability_of(const std::string& id);

// Closes the webviews of tabs already taken out of the registry, on the main thread: each
// failure goes to standard error after `label`. Their permission and cache folder go too.
void close_tabs(framework::App& app, std::vector<std::string> ids, std::string label);
// The same for one tab, on the main thread; gives the failure to close its webview.
platform::Status close_tab_now(framework::App& app, const std::string& id);

}  // namespace orvane_desktop::native_browser
