#pragma once
// Browsers driven for agents: a local Chromium-family browser over the DevTools protocol and
// browser tabs inside the application. They stay within what the person granted.
//
// Local browsers: each open asks the person, starts the browser with a fresh private profile
// under the cache folder "browsers" and drives its page target over the DevTools pipe (no
// listening socket: nothing else on this computer can reach the browser) through a gate of
// allowed methods. Navigation goes only to http, https and about:blank, so an agent cannot read
// this computer's files through the browser, and the browser saves no downloads: the application
// denies them as it connects. The profile is private (0700).
//
// Each profile holds a lock file of ours, locked (flock) by the application and by the browser,
// which inherits it: a profile whose lock can be taken is used by no browser, and one that a run
// cut short (a crash, a kill) left behind is removed at the next start.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/paths.hpp"
#include "platform/process.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"

namespace orvane_desktop::local_browser {

class CdpConnection;  // src/browsers/devtools.hpp

// The in-app tabs live in the console window; without the application's hooks there is none.
inline constexpr std::string_view kNativeUnavailable = "The console window is not open.";
inline constexpr std::string_view kNotAPage =
    "The local browser opens only http and https addresses and about:blank.";

// The methods an agent may send, exactly.
bool allowed(std::string_view method);

// The in-app tabs, reached through hooks that start-up fills (their module sits beside this one).
struct NativeTabs {
  // Serves a call meant for the in-app tabs. Unset: the calls answer kNativeUnavailable.
  std::function<platform::async::Task<platform::Result<nlohmann::json>>(std::string op, nlohmann::json args)> run;
  // Closes every in-app tab. Called on any thread (a runtime worker, the main thread); it hands
  // its window work to the main thread itself and does not wait for it.
  std::function<void()> close_all;
};

// What a launch needs of the application; start-up fills it.
struct Launcher {
  framework::Paths paths;  // the cache folder holds "browsers"
  // Asks the person; true only when they chose to open the browser. The native question when unset.
  std::function<platform::async::Task<bool>()> ask;
  // The directories searched for the browser; the PATH variable when unset.
  std::optional<std::string> search_path;
};

// The file in each profile folder that marks it as ours; its lock is held while a browser of ours
// may use the folder.
inline constexpr std::string_view kProfileLock = ".mirevo-profile-lock";

// One running local browser. Dropping it kills the browser's process group at once and removes
// its profile in the background.
struct Browser {
  Browser(platform::process::Child child, std::filesystem::path profile, platform::process::Fd lock);
  Browser(Browser&&) = delete;
  ~Browser();

  platform::process::Child child;
  std::filesystem::path profile;
  platform::process::Fd lock;  // the profile's lock file, locked
  std::shared_ptr<CdpConnection> connection;  // over the browser's pipes, from its start

  // Asks the browser to quit (2 s), waits for it (3 s), kills what is left and removes the
  // profile. Nothing, or the sentence of the kill, the wait after it or the removal.
  platform::async::Task<platform::Status> close();
};

// Registered once at start, empty. The lock is held only to read or change the map and the
// generation, never across a launch, a close or a command.
struct Browsers {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<Browser>> browsers;
  // Raised by every close_all: an open that began before it never registers its browser.
  std::uint64_t generation = 0;
  // How long one command may take, the wait for its turn included.
  std::chrono::milliseconds command_limit{30000};

  NativeTabs native;
  Launcher launch;
};

// The path of the first browser found in `search_path` (the PATH form, ":"-separated; only its
// absolute entries are searched), or "Install Chrome, Chromium, Edge or Brave to browse on this
// computer."
platform::Result<std::string> executable(std::string_view search_path);

// The person's answer to "Browse on this computer?" (the native question; "Open browser" grants).
platform::async::Task<bool> ask_person();

// Launches one browser: finds it, asks the person, starts it, waits for its first answer on the
// pipe, denies downloads and attaches to its page. The id and the browser, or a sentence; a
// failed launch leaves no process and no profile behind.
struct Started {
  std::string id;
  std::unique_ptr<Browser> browser;
};
platform::async::Task<platform::Result<Started>> start(const Launcher& launcher);

// Removes the profile folders that no browser uses any more from the cache folder's "browsers":
// those that are ours (named as a browser id, made by this account, holding our lock file) and
// whose lock can be taken. Links are not followed and the removal stays on the folder's file
// system; anything else there is left as it is. Blocking: for the blocking pool, at start.
void remove_unused_profiles(const framework::Paths& paths);

// Serves one "browser." call: the in-app tabs for "engine": "native" or an id beginning
// "native-browser-", the local browsers for the rest.
platform::async::Task<platform::Result<nlohmann::json>> run(std::shared_ptr<Browsers> browsers, std::string op,
                                                             nlohmann::json args);

// Closes every in-app tab and every local browser, one after the other; raises the generation
// first. Never fails: failures go to standard error. The caller keeps `browsers` alive.
platform::async::Task<void> close_all(Browsers& browsers);

// The same for callers that cannot wait (the server switch on the main thread): the tabs are
// closed and the browsers taken out and the generation raised before it returns; the browsers
// then close in the background.
void close_all_now(Browsers& browsers);

}  // namespace orvane_desktop::local_browser
