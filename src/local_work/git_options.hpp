#pragma once
// What git does with the value of each of its own configuration options.

#include <optional>
#include <string_view>

namespace orvane_desktop::local_work {

enum class GitOption {
  neither,  // a value git neither runs nor opens as a path (a name, a number, a colour)
  program,  // git runs the value as a command
  path,     // the value names a file or folder that git reads, runs or copies, or writes to
};

// What git does with the value of the option `name`: section and key lower case, a subsection as
// written between them ("diff.My Driver.textconv"). An option git does not know is `neither`.
GitOption git_option(std::string_view name);

// The path that `value`, the value of the path option `name`, names as git reads it there: none
// for a value that names none there (an empty one, a trace2 target "1", an http.pinnedPubkey
// "sha256//…" hash, a help.htmlPath URL), and none for an option that is no path option.
std::optional<std::string_view> path_value(std::string_view name, std::string_view value);

// Whether the table holds `printed`, an option's name as `git help --config` prints it
// ("diff.<driver>.textconv", "alias.*"), whatever its case.
bool git_option_listed(std::string_view printed);

}  // namespace orvane_desktop::local_work
