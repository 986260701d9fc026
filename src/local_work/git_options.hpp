#pragma once
// What git does with the value of each of its own configuration options.

#include <string_view>

namespace orvane_desktop::local_work {

enum class GitOption {
  neither,  // a value git neither runs nor opens as a path (a name, a number, a colour)
  program,  // git runs the value as a command
  path,     // the value names a file or folder that git reads, runs or copies
};

// What git does with the value of the option `name`: section and key lower case, a subsection as
// written between them ("diff.My Driver.textconv"). An option git does not know is `neither`.
GitOption git_option(std::string_view name);

}  // namespace orvane_desktop::local_work
