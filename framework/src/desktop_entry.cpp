#include "framework/desktop_entry.hpp"

namespace framework {

std::string desktop_exec_quote(std::string_view path) {
  // Inside double quotes `"`, `` ` ``, `$` and `\` take a backslash; then the value as a whole
  // is a string whose backslashes are doubled. "%" is written "%%" in Exec.
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') {
      quoted += "%%";
      continue;
    }
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

}  // namespace framework
