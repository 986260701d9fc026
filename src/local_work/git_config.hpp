#pragma once
// What a git configuration text names that git opens or runs: read as git itself reads the text.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane_desktop::local_work {

// The values, in the order they stand, of core.hooksPath, core.worktree, include.path and
// includeIf.*.path, and of every option whose value git runs as a command (core.fsmonitor,
// core.editor, diff.*.textconv, filter.*.clean, credential.helper, a "!" alias and the like).
// Reading ends at the first line git itself would refuse.
struct GitConfigNames {
  std::vector<std::string> hooks;
  std::vector<std::string> includes;
  std::vector<std::string> worktrees;
  std::vector<std::string> programs;
  // init.templateDir: the folder git copies into every repository it makes.
  std::vector<std::string> templates = {};
  // The path each other path option names (`git_option`, `path_value`): a file or folder git
  // reads, runs, copies or writes through.
  std::vector<std::string> paths = {};
  bool operator==(const GitConfigNames&) const = default;
};
GitConfigNames git_config_names(std::string_view text);

// The program a command's first word names when that word is a path (it holds a "/" or starts
// with "~"): git runs the command directly or through the shell, so the word is read with the
// shell's quotes, after the assignments that set the command's environment ("LESS=R ./pager").
// None for a name looked up on PATH, a word the shell would expand, or a value that is no command
// ("true").
std::optional<std::string> program_path(std::string_view command);

}  // namespace orvane_desktop::local_work
