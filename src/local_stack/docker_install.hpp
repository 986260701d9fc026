#pragma once
// The container runtime as the first-run pages prepare it: downloading and verifying the desktop
// runtime's package with progress in the page, installing it under an administrator prompt,
// giving the person the virtualization device, starting the engine; and the engine start and the
// vendor's download page on their own.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "framework/paths.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"
#include "platform/url.hpp"
#include "src/local_stack/runtime_installer.hpp"

namespace orvane_desktop::docker_install {

using runtime_installer::Access;
using runtime_installer::RuntimePackage;

inline constexpr std::string_view kEvent = "docker:download";
inline constexpr std::string_view kInstalling = "Installing local runtime… Approve any system installation prompts.";

inline constexpr std::string_view kBusy = "Preparation is already running.";
inline constexpr std::string_view kNoDataDirectory = "The local runtime has no data directory.";
inline constexpr std::string_view kRestart =
    "Restart your computer and reopen Mirevo. Setup will continue automatically.";
inline constexpr std::string_view kSignInAgain =
    "Your account already has access to virtualization, which takes effect after a new login. Sign out and back "
    "in, or restart your computer, then reopen Mirevo. Setup will continue automatically.";
inline constexpr std::string_view kTooLarge = "The runtime installer exceeded its download limit.";
inline constexpr std::string_view kIncomplete = "The runtime download was incomplete.";
inline constexpr std::string_view kForeignRedirect = "The runtime installer redirected outside its official host";
inline constexpr std::string_view kNoDownloadPage =
    "This build of Mirevo does not name a download page for the local runtime.";

inline constexpr std::uint64_t kDownloadLimit = 5368709120;  // 5 GiB

// Where a preparation reports and keeps its files.
struct Context {
  framework::Paths paths;
  // Sends one "docker:download" payload to the console window "main".
  std::function<platform::Status(const platform::json::Value&)> emit;
};

// The parts of a preparation that tests replace.
struct Settings {
  // Present once the desktop runtime is installed.
  std::filesystem::path desktop_runtime = "/opt/docker-desktop";
  // Refuses when the folder lacks the room for the runtime.
  std::function<platform::Status(const std::filesystem::path&)> check_storage;
  std::uint64_t download_limit = kDownloadLimit;
  std::chrono::milliseconds connect_limit{20000};
  std::chrono::milliseconds request_limit{1800000};
  std::chrono::milliseconds report_every{250};
};
// Start-up keeps the defaults (the storage check of the local stack's preflight); never set from
// pages.
void configure(Settings settings);
Settings configured();

// Prepares the computer: installs the desktop runtime when missing, gives the person the
// virtualization device, starts the engine. One at a time: a second call meanwhile is refused at
// once with kBusy.
platform::async::Task<platform::Status> download_docker(Context context);
// Downloads (or reuses) and verifies the package, then installs it; tells what virtualization
// access still needs.
platform::async::Task<platform::Result<Access>> prepare(Context context, RuntimePackage package);
// Streams the package into `partial` with progress events, within the limits.
platform::async::Task<platform::Status> download(Context context, RuntimePackage package, std::filesystem::path partial);
// A regular file's SHA-256 as 64 lower-case hex digits, or the read error's text; a link there
// is not followed, and anything but a regular file is refused without waiting on it.
platform::async::Task<platform::Result<std::string>> checksum(std::filesystem::path file);
// Whether a redirect to `next` may be followed after `visited` addresses (the first one counted):
// fewer than five, https, and exactly the package's own host.
bool allowed_redirect(const platform::url::Url& next, std::size_t visited, std::string_view official_host);
// kIncomplete when nothing came, or not exactly the announced length.
platform::Status completed(std::uint64_t received, std::optional<std::uint64_t> announced);
// Starts the installed engine (blocking: from the blocking pool).
platform::Status open_docker();
// The vendor's download page in the default browser, through `open` (the URL opener).
platform::Status open_docker_download(const std::function<platform::Status(const std::string&)>& open);

}  // namespace orvane_desktop::docker_install
