#pragma once
// Agent sessions: a coding agent's Agent Client Protocol adapter run as a child of the private
// coding runtime, its standard streams relayed line by line to the server's agents over the
// device link ("agent.open", "agent.send", "agent.poll", "agent.remember", "agent.close").
//
// A session runs only in a folder the person granted with full access (or under a whole-computer
// consent) and after the person agreed to that agent working there on the current connection.
// The lines are not parsed, except the requests that start an adapter session: their working
// folder must lie in the granted one and they may not start other programs.
//
// Locks: the sessions map is a plain mutex held for map changes and lookups only; nothing waits
// under it (no write to an adapter, no settings update, no dialog). One consent question at a
// time (its own lock), and the settings store's lock always comes last.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/paths.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"
#include "src/coding/agent_session_records.hpp"
#include "src/local_work/local_work.hpp"

namespace orvane_desktop::settings {
struct Settings;
}

namespace orvane_desktop::agent_session {

using local_work::Refusal;
using Outcome = std::expected<nlohmann::json, Refusal>;

inline constexpr std::size_t kMaxSessions = 8;
inline constexpr std::size_t kLineLimit = 4194304;       // one output line, without its line feed
inline constexpr std::size_t kHeldLimit = 16777216;      // all held lines together
inline constexpr std::size_t kStderrTail = 8192;
inline constexpr std::size_t kPollLines = 256;
inline constexpr std::size_t kMessageLimit = 4194304;
inline constexpr std::uint64_t kPollWaitLimitMs = 25000;

inline constexpr std::string_view kNotRunning = "That agent is not running.";
inline constexpr std::string_view kLost = "The agent wrote more than the app keeps; its output was lost.";
inline constexpr std::string_view kNotAllowed = "You did not allow the agent to start.";
inline constexpr std::string_view kConnectionChanged = "The connection changed. Start the agent again.";
inline constexpr std::string_view kTooMany = "Too many agents are running. Stop one first.";
inline constexpr std::string_view kAllowLabel = "Allow for this folder";
inline constexpr std::string_view kRefuseLabel = "Don't allow";
// The method of the line put into a session's output where the adapter's own output could not
// be relayed (an Agent Client Protocol extension notification: clients ignore what they do not
// know).
inline constexpr std::string_view kOutputErrorMethod = "_mirevo/output_error";

// ---- Consents and remembered sessions (kept in the settings) ----

std::string_view display_name(AgentId agent);
// The adapter package and version the private runtime installs for the agent.
std::string_view adapter_package(AgentId agent);

// The consent for the folder (shown as text, invalid bytes replaced), connection and agent.
Consent make_consent(const std::filesystem::path& folder, std::string connection, AgentId agent);
// Removes entries with the key, appends {key, id} and keeps the newest 128.
void remember(std::vector<Remembered>& list, const ResumeKey& key, const std::string& session_id);
// The settings change after the person allowed: stores the consent (once) when the settings'
// connection is still the consent's; false when it changed meanwhile.
bool record_consent(settings::Settings& settings, const Consent& consent);

// The consent question's title and text, the folder escaped for display.
std::string consent_title(AgentId agent);
std::string consent_message(AgentId agent, std::string_view folder);

// ---- Output of one adapter ----

struct Lines {
  std::deque<std::string> held;   // oldest first, each without its line feed
  std::string stderr_tail;        // the last kStderrTail bytes of standard error
  std::optional<int> exit;        // the exit code, -1 for a signal or a failed wait
  std::uint64_t first = 0;        // the cursor of the oldest held line
  std::size_t bytes = 0;          // the held lines' lengths together

  // Appends a line, dropping the oldest while more than kHeldLimit bytes are held.
  void push(std::string line);
  void append_stderr(std::string_view bytes);
  std::uint64_t end() const { return first + held.size(); }

  struct Since {
    std::vector<std::string> lines;
    std::uint64_t next = 0;
  };
  // Up to kPollLines lines from the cursor on, or kLost when the cursor's line was dropped.
  platform::Result<Since> since(std::uint64_t cursor) const;
};

// The line reported in place of output that could not be relayed.
std::string output_error_line(std::string_view reason, std::string_view message);

// PATH for a child that must find programs next to `program` first; none when it cannot be
// formed as text.
std::optional<std::string> path_with(const std::filesystem::path& program);

// ---- What a message may ask of the adapter ----

// The requests that start, load, resume or fork an adapter session name their working folder
// and the MCP servers the agent gets. The folder must lie in `root` (by path components, after
// resolving it); MCP servers over standard input and settings that replace the agent's
// executable are refused: they would start programs the person never agreed to.
std::expected<void, Refusal> check_message(const nlohmann::json& message, const std::filesystem::path& root);

// ---- Sessions ----

// What a session reaches outside this module. Unset members take the application's own.
struct Hooks {
  // The whole-computer consent check of a call that carries "computer_grant"; a failure's text
  // is the refusal. Unset: every such call is refused.
  std::function<platform::Status(const nlohmann::json& args)> computer_check;
  // The consent question (title, message): true only when the person allowed. Unset: the
  // native dialog.
  std::function<platform::async::Task<bool>(std::string title, std::string message)> ask;
};

// The running (or ended but not closed) sessions; registered once at start-up.
class Sessions {
 public:
  Sessions();
  ~Sessions();
  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;

  std::size_t count() const;
  std::size_t reserved() const;

  struct Impl;
  std::shared_ptr<Impl> impl;
};

// One "agent." call of the server. Only "agent.open" uses the call id.
platform::async::Task<Outcome> run(framework::Paths paths, std::shared_ptr<Sessions> sessions, Hooks hooks,
                                   std::string op, nlohmann::json args, std::string call_id);

// Closing: the sessions leave the map at once and their adapters are killed by their own
// waiters. The task of `close_all` ends when every adapter it closed was reaped (it need not be
// awaited for the closing to happen); the other two do not wait.
platform::async::Task<void> close_all(Sessions& sessions);
// Every session whose folder is `folder` or lies inside it (by path components).
void close_for_folder(Sessions& sessions, const std::filesystem::path& folder);
// Every session opened by that device call.
void remove_opened_by(Sessions& sessions, const std::string& call_id);

// Ignores SIGPIPE process-wide (once), so that writing to an adapter that has gone fails with
// an error instead of ending the application.
void ignore_broken_pipes();

}  // namespace orvane_desktop::agent_session
