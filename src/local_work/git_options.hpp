#pragma once
// What git does with the value of each of its own configuration options.

#include <optional>
#include <string>
#include <string_view>

namespace orvane_desktop::local_work {

enum class GitOption {
  neither,       // a value git neither runs nor opens as a path (a name, a number, a colour)
  program,       // git runs the value as a shell command
  program_file,  // git runs the program the value names as it is named, without a shell
  path,          // the value names a file or folder that git runs from, copies, reads as config, trusts, or
                 // writes to
  data,          // the value names a file that git only reads as data: ignore and attribute rules, a
                 // commit template, a list of revisions or objects to skip, a mail map
};

// What git does with the value of the option `name`: section and key lower case, a subsection as
// written between them ("diff.My Driver.textconv"). An option git does not know is `neither`.
GitOption git_option(std::string_view name);

// The path that `value`, the value of the option `name`, names as git reads it there: none for a
// value that names none there (an empty one, a trace2 target "1", an http.pinnedPubkey "sha256//…"
// hash, a help.htmlPath URL, a program found on PATH), and none for an option that names no path.
// The program of a program_file option is taken as git takes it: the whole value, or the part that
// names the program (core.gitProxy's "<command> for <domain>"); git expands no "~" there, so one
// comes back as a relative path ("./~/bin/x"). svn.authorsProg, a shell command unless the whole
// value names a program, gives that whole value.
std::optional<std::string> path_value(std::string_view name, std::string_view value);

// `name` (as above) as git's documentation spells it, the subsection as written:
// "core.hookspath" is "core.hooksPath", "includeif.gitdir:~/w/.path" "includeIf.gitdir:~/w/.path".
// A name the table does not hold comes back as it is.
std::string git_option_spelled(std::string_view name);

// Whether the table holds `printed`, an option's name as `git help --config` prints it
// ("diff.<driver>.textconv", "alias.*"), whatever its case.
bool git_option_listed(std::string_view printed);

}  // namespace orvane_desktop::local_work
