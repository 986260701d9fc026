#include "src/local_work/local_work.hpp"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "platform/async.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"

namespace orvane_desktop::local_work {

namespace json = platform::json;
using platform::Result;

// ---- Folder grants as the settings keep them ----

namespace {

constexpr std::string_view kModes[] = {"read_only", "workspace_write", "full_access"};

}  // namespace

std::string_view mode_name(Mode mode) { return kModes[static_cast<int>(mode)]; }

Result<Mode> read_mode(const json::Node& node) {
  ORVANE_TRY(auto i, node.unit_enum(kModes));
  return static_cast<Mode>(i);
}

Result<Grant> read_grant(const json::Node& node) {
  ORVANE_TRY(auto rec, node.record({"path", "mode"}, json::Unknown::skip, json::Positional::yes));
  ORVANE_TRY(auto path, rec.require("path"));
  ORVANE_TRY(auto mode, rec.require("mode"));
  Grant g;
  ORVANE_TRY(g.path, path.string());
  ORVANE_TRY(g.mode, read_mode(mode));
  return g;
}

json::Ordered to_json(const Grant& grant) {
  json::Ordered o = json::Ordered::object();
  o["path"] = grant.path;
  o["mode"] = std::string(mode_name(grant.mode));
  return o;
}

// ---- end of folder grants ----

std::optional<Refusal> open_files_refusal(int error) {
  if (error == EMFILE) {
    return Refusal::make("io",
                         "Mirevo has as many files open as it may (Too many open files); let its other commands finish "
                         "and try again, or start Mirevo with a higher limit of open files.");
  }
  if (error == ENFILE) {
    return Refusal::make("io",
                         "This computer has as many files open as it may (Too many open files in system); close some "
                         "programs and try again.");
  }
  return std::nullopt;
}

std::optional<Refusal> open_files_refusal(std::string_view error_text) {
  for (int error : {EMFILE, ENFILE}) {
    if (error_text == platform::files::os_error(error)) return open_files_refusal(error);
  }
  return std::nullopt;
}

// ---- Process trees and captured output ----

using platform::async::Task;
using platform::process::Pipe;

namespace {

// A NUL byte would silently cut a word, an argument or a variable short in the child, so that
// something other than what was asked would run.
bool carries_nul(const platform::process::Command& command) {
  auto nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  if (nul(command.program) || (command.cwd && nul(*command.cwd))) return true;
  for (const auto& a : command.args) {
    if (nul(a)) return true;
  }
  for (const auto& [name, value] : command.env) {
    if (nul(name) || (value && nul(*value))) return true;
  }
  return false;
}

}  // namespace

std::expected<CommandTree, Refusal> spawn_tree(platform::process::Command command) {
  if (carries_nul(command)) {
    return std::unexpected(
        Refusal::make("io", "The command could not start: " + platform::files::os_error(EINVAL)));
  }
  auto child = platform::process::Child::start(std::move(command), platform::process::Group::own);
  if (!child) {
    if (auto refusal = open_files_refusal(child.error())) return std::unexpected(*refusal);
    return std::unexpected(Refusal::make("io", "The command could not start: " + child.error()));
  }
  return CommandTree(std::move(*child));
}

Task<platform::Result<platform::process::ExitStatus>> CommandTree::wait() { return child_.wait(); }

Task<std::string> capped(Pipe& stream) {
  auto head = co_await platform::process::read_head(stream, kCapturedBytes, kReadSize);
  if (head.cut) head.bytes.append(kCutMarker);
  co_return std::move(head.bytes);
}

namespace {

// The requested seconds as the message shows them: no decimals, a tie to the even number.
std::string whole_seconds(double seconds) {
  double r = std::nearbyint(seconds);
  if (r == 0) r = 0;  // no "-0"
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.0f", r);
  return buf;
}

// The time span of the limit, or nothing when it cannot be formed or reached by the clock.
std::optional<std::chrono::steady_clock::duration> time_span(double seconds) {
  double limit = seconds >= 1 ? seconds : 1;  // also for NaN
  if (!std::isfinite(limit)) return std::nullopt;
  using Clock = std::chrono::steady_clock;
  auto headroom = std::chrono::duration<double>(Clock::time_point::max() - Clock::now()).count();
  if (limit >= headroom) return std::nullopt;
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit));
}

Task<void> capture_into(Pipe& stream, std::string& into) { into = co_await capped(stream); }

Task<void> collect(CommandTree& tree, Pipe& out, Pipe& err, std::string& stdout_bytes,
                   std::string& stderr_bytes, int& exit_code) {
  // Both streams at once: a child that fills one pipe while the other is read cannot stall.
  auto reading = platform::async::both(capture_into(out, stdout_bytes), capture_into(err, stderr_bytes));
  co_await std::move(reading);
  auto status = co_await tree.wait();
  exit_code = status ? status->code_or_minus_one() : -1;
}

}  // namespace

Task<std::expected<nlohmann::json, Refusal>> run_command(CommandTree& tree, double seconds) {
  auto out = tree.take_stdout();
  auto err = tree.take_stderr();
  if (!out || !err) throw std::logic_error("run_command needs piped standard output and error");
  std::string stdout_bytes, stderr_bytes;
  int exit_code = -1;
  auto work = collect(tree, *out, *err, stdout_bytes, stderr_bytes, exit_code);
  if (auto span = time_span(seconds)) {
    bool in_time = co_await platform::async::with_timeout(*span, std::move(work));
    if (!in_time) {
      co_return std::unexpected(Refusal::make(
          "timeout", "The command ran past " + whole_seconds(seconds) + " seconds and was stopped."));
    }
  } else {
    co_await std::move(work);
  }
  co_return nlohmann::json{{"exit_code", exit_code},
                           {"stderr", platform::text::lossy_utf8(stderr_bytes)},
                           {"stdout", platform::text::lossy_utf8(stdout_bytes)}};
}

std::string shell_quote(std::string_view text) {
  auto safe = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-_./=:,@%+").find(c) != std::string_view::npos;
  };
  bool plain = !text.empty();
  for (char c : text) plain = plain && safe(c);
  if (plain) return std::string(text);
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

// ---- end of process trees ----

}  // namespace orvane_desktop::local_work
