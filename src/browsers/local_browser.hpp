#pragma once
// Browsers driven for agents: a local Chromium-family browser over the DevTools protocol and
// browser tabs inside the application. They stay within what the person granted.
//
// Local browsers driven for agents: the registry the shell registers and empties.

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace orvane_desktop::local_browser {

struct Browser;  // one running browser with its profile folder

// Registered once at start, empty.
struct Browsers {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Browser>> open;
};

// Closes every local browser. No browser can be opened in this build, so this only empties the
// registry; the in-application tabs are hidden and closed by their own module.
void close_all(Browsers& browsers);

}  // namespace orvane_desktop::local_browser
