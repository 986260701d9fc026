#pragma once
// What a git configuration text names that git opens or runs: read as git itself reads the text.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane_desktop::local_work {

// A value git config gives an option, with the option's name as git spells it
// (`git_option_spelled`): "core.hooksPath", "diff.pdf.textconv".
struct GitValue {
  std::string option;
  std::string value;
  bool operator==(const GitValue&) const = default;
};

// The values, in the order they stand, of core.hooksPath, core.worktree, include.path and
// includeIf.*.path, and of every option whose value git runs or reads as a path (`git_option`).
// Reading ends at the first line git itself would refuse.
struct GitConfigNames {
  std::vector<GitValue> hooks;
  std::vector<GitValue> includes;
  std::vector<GitValue> worktrees;
  // Shell commands: core.fsmonitor, core.editor, diff.*.textconv, filter.*.clean,
  // credential.helper, a "!" alias and the like, read by `program_path`.
  std::vector<GitValue> programs;
  // init.templateDir: the folder git copies into every repository it makes.
  std::vector<GitValue> templates = {};
  // The program each program_file option names, as `path_value` takes it: run as it is named.
  std::vector<GitValue> program_files = {};
  // The path each path option names (`path_value`): a file or folder git runs from, copies,
  // reads as config, trusts or writes through.
  std::vector<GitValue> paths = {};
  // The file each data option names (`path_value`), which git only reads as data.
  std::vector<GitValue> data = {};
  bool operator==(const GitConfigNames&) const = default;
};
GitConfigNames git_config_names(std::string_view text);

// The program a shell command's first word names when that word is a path (it holds a "/" or
// starts with "~"): the word is read with the shell's quotes, after the assignments that set the
// command's environment ("LESS=R ./pager"). A "~" the shell expands stays; one it leaves, quoted,
// comes back as a relative path ("./~/x"). None for a name looked up on PATH, a word the shell
// would expand otherwise, or a value that is no command ("true").
std::optional<std::string> program_path(std::string_view command);

}  // namespace orvane_desktop::local_work
