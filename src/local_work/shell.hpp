#pragma once
// The shell runner of "shell.run": one command in a granted folder, as a plain shell under full
// access (after the person said yes, unless the call was pre-approved) or inside a bubblewrap
// sandbox that sees only that folder under workspace-write.

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/process.hpp"
#include "platform/task.hpp"
#include "src/local_work/grants.hpp"
#include "src/local_work/local_work.hpp"
#include "src/local_work/repositories.hpp"

namespace orvane_desktop::local_work {

inline constexpr const char* kSandboxShell = "/bin/sh";
inline constexpr const char* kSandboxArgsName = "orvane-sandbox-args";
inline constexpr const char* kSandboxFilterName = "orvane-sandbox-filter";
inline constexpr const char* kSandboxPath = "/usr/bin:/bin:/usr/sbin:/sbin:/usr/local/bin";
inline constexpr double kDefaultTimeout = 600;

// Variables for the command, in the order they are applied.
using Variables = std::vector<std::pair<std::string, std::string>>;

// The question asked before an unsandboxed command: true only when the person chose "Run".
using Ask = std::function<platform::async::Task<bool>(std::string folder, std::string shown)>;

// Shows "Allow this command?" with "Run" and "Don't run" and waits for the answer without
// blocking; closing the dialog declines. `shown` is the command as it will run.
platform::async::Task<bool> allowed(std::string folder, std::string shown);

// The command line of the call's "command": a text as it stands, a list of words quoted and
// joined by blanks (non-text elements dropped); nothing when it is missing or of another type.
std::optional<std::string> command_line(const nlohmann::json& args);
// The call's "timeout" in seconds (any number), else 600.
double timeout_seconds(const nlohmann::json& args);
// The text entries of the call's "env" object, by key; other values are skipped.
Variables variables(const nlohmann::json& args);

// Limits of what the question shows, in characters (Unicode scalars) as shown.
inline constexpr std::size_t kShownCommandLength = 2000;
inline constexpr std::size_t kShownVariableLength = 200;
inline constexpr std::size_t kShownVariables = 16;
inline constexpr std::size_t kShownFolderLength = 500;

// What the question shows: the variable assignments, quoted, before the command line, since they
// change what the command does. Outside text, so every part is escaped (no control, invisible or
// direction-changing character, no line break or long run of blanks can hide what follows) and
// bounded, with a visible mark where it was cut: the command line, each assignment, and the
// number of assignments.
std::string shown_command(const std::string& command_line, const Variables& vars);
// The question's message: "Your agent wants to run, in {folder}:\n\n{shown}", the folder escaped
// and bounded as well.
std::string question_message(const std::string& folder, const std::string& shown);

// Passes `fd` into the command's child under a number of 3 or more, closing the one handed in.
// Refusal "The sandbox descriptor could not be retained: {error}" (code "io").
std::expected<int, Refusal> inherit_descriptor(platform::process::Command& command, platform::process::Fd fd);

// Prepares the child (standard streams left to the caller): under full access /bin/sh -c in the
// folder with this process's environment plus the variables; otherwise bubblewrap reading its
// arguments from an in-memory file, the folder bound by descriptor, a cleared environment.
// `bwrap` is the probed bubblewrap (usable_bwrap; unused under full access). Every repository in
// the folder, as it stands now, is bound read only inside (src/local_work/repositories.hpp);
// when they cannot all be, nothing runs. Blocks (opens and searches the folder).
std::expected<platform::process::Command, Refusal> sandboxed(const std::string& folder, Mode mode,
                                                             const std::string& command_line,
                                                             const Variables& vars,
                                                             const std::optional<Bubblewrap>& bwrap,
                                                             const RepositoryLimits& limits = {});

// Runs the call's command in `folder` under `mode`: the result object {"exit_code", "stderr",
// "stdout"} or a refusal. `ask` is asked under full access unless `pre_approved`. Whatever the
// command leaves running in its group (or sandbox) is killed before this returns, and when the
// task is cancelled.
platform::async::Task<std::expected<nlohmann::json, Refusal>> shell(std::string folder, Mode mode,
                                                                    nlohmann::json args, bool pre_approved,
                                                                    Ask ask);
// The same, asking the person with `allowed`.
platform::async::Task<std::expected<nlohmann::json, Refusal>> shell(std::string folder, Mode mode,
                                                                    nlohmann::json args, bool pre_approved);

}  // namespace orvane_desktop::local_work
