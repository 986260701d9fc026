#pragma once
// The crash log and the diagnostics report.
//
// The crash log "crash.log" in the data folder gets one line per crash:
//   "[{secs}] v{version} panic at {location}\n"
// from the std::terminate handler, the fatal-signal handlers and the runtime's report of an
// exception that escaped a task. The message is never written: it may hold anything. Before a
// line is appended, a file over 65,536 bytes is cut to its last 32,768 bytes from a line start.
//
// The report is a JSON object (keys in byte order at every level) that the user saves where
// they choose; nothing is sent anywhere.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "framework/paths.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/url.hpp"
#include "src/local_stack/local_stack.hpp"

namespace orvane_desktop::diagnostics {

inline constexpr const char* kCrashLogName = "crash.log";
inline constexpr std::size_t kCrashLogLimit = 65536;   // a larger file is cut before the next line
inline constexpr std::size_t kCrashLogKeep = 32768;    // to at most this much of its tail
inline constexpr std::size_t kReportCrashTail = 16384; // the report's share of the log

inline constexpr const char* kExportName = "mirevo-diagnostics.json";
inline constexpr const char* kExportTitle = "Chẩn đoán";
inline constexpr const char* kNote = "Holds no credentials, tokens, conversations or home-folder paths.";
inline constexpr const char* kAgentsUnchecked = "Coding agent status could not be checked.";
// The key in "app" that names the desktop framework under ours, with its version text.
inline constexpr const char* kFrameworkKey = "webkitgtk";

// ---- Crash log ----

// Installs the std::terminate handler, the handlers of SIGSEGV, SIGBUS, SIGFPE, SIGILL and
// SIGABRT and the runtime's failure hook, all writing to crash.log in the data folder. Without a data folder nothing is
// installed. The previous terminate handler still runs after the line is written; a signal is
// raised again with its default action. Call it once, early, on any thread.
void install_panic_hook(const framework::Paths& paths);

// The runtime's hook (install_panic_hook sets it) for an exception that escaped a task, a
// blocking job or a main-thread job, and for a failed set-up: one line with the place that
// caught it (its path below the source tree), then "{label}: {what}" on standard error. The
// process goes on.
void task_panicked(std::exception_ptr failure,
                   std::source_location where = std::source_location::current());
void task_panicked(std::exception_ptr failure, std::string_view label, std::source_location where);

// A source file's path below the source tree ("src/app.cpp"); other paths as they are.
std::string_view source_path(std::string_view file);

// The line the hook writes, without the line feed at the end ("[12] v0.2.0 panic at a.cpp:3").
std::string crash_line(std::int64_t secs, std::string_view location);

// A suffix of at most `bound` bytes that starts at a character boundary and, when the cut falls
// inside a line, after the first line feed of what remains.
std::string_view tail_view(std::string_view text, std::size_t bound);
std::string tail(std::string_view text, std::size_t bound);

// ---- Report ----

// The origin of a URL as the URL Standard serialises it: scheme, host, a port other than the
// default; "null" for opaque origins. No path, query or credentials.
std::string origin_of(const platform::url::Url& url);

// The last failed command of the local stack since start (local_stack::diagnostic).
using LocalFailure = local_stack::Failure;

// What the report gathers from elsewhere; each part is checked by its own module.
struct ReportInputs {
  // Coding agents' summaries ("installed", "name", "signed_in", "version"), or the failure.
  platform::Result<std::vector<platform::json::Value>> coding_agents = std::vector<platform::json::Value>{};
  // The readiness record, or the failure's message.
  platform::Result<platform::json::Value> permissions = platform::json::Value::object();
  std::optional<LocalFailure> last_local_runtime_failure;
  std::optional<platform::url::Url> server_url;  // the settings' server address
  std::optional<std::string> crash_log;          // from read_crash_log
  std::string framework_version;                 // under kFrameworkKey
};

// crash.log as text: none when the data folder is unknown, or the file is missing, unreadable
// or not UTF-8.
std::optional<std::string> read_crash_log(const framework::Paths& paths);

// The report object. Only the keys it names are copied from the inputs, so a module that
// starts carrying more (a path, a token) does not leak it here.
platform::json::Value report(const ReportInputs& inputs);
// Two-space pretty form, no line feed at the end; the empty text if it cannot be written.
std::string serialise(const platform::json::Value& report);

// A message dialog to show without waiting.
struct Notice {
  std::string title;
  std::string message;
};

// Asks where to save: a path, a "file:" URL, or none when cancelled. Blocks (a save dialog
// with the suggested name kExportName); run the export off the main thread.
using SaveChooser = std::function<std::optional<std::string>(std::string_view suggested_name)>;

// The chosen location as a path: absolute paths as they are, "file:" URLs decoded; anything
// else counts as cancelled.
std::optional<std::filesystem::path> chosen_path(std::string_view location);

// Writes the text at the chosen location (replacing a file) and gives the notice to show; none
// when there is no location or it is no local file. For the framework's save dialog, whose
// answer arrives in a callback.
std::optional<Notice> save_report(const std::string& text, const std::optional<std::string>& location);

// Asks for the place, writes the text there (replacing a file) and gives the notice to show;
// none when the user cancelled.
std::optional<Notice> export_report(const std::string& text, const SaveChooser& choose);

}  // namespace orvane_desktop::diagnostics
