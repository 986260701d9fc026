#include "src/local_work/git_options.hpp"

#include <array>

namespace orvane_desktop::local_work {

namespace {

// Options whose value git runs: {section, key}, a subsection being "*" (any), "" (none) or "?"
// (either).
struct ProgramOption {
  std::string_view section, subsection, key;
};
constexpr std::array<ProgramOption, 39> kProgramOptions = {{
    {"core", "", "fsmonitor"},          {"core", "", "sshcommand"},        {"core", "", "editor"},
    {"core", "", "pager"},              {"core", "", "askpass"},           {"core", "", "gitproxy"},
    {"core", "", "alternaterefscommand"}, {"sequence", "", "editor"},      {"diff", "", "external"},
    {"diff", "*", "command"},           {"diff", "*", "textconv"},         {"filter", "*", "clean"},
    {"filter", "*", "smudge"},          {"filter", "*", "process"},        {"merge", "*", "driver"},
    {"gpg", "", "program"},             {"gpg", "*", "program"},           {"gpg", "*", "defaultkeycommand"},
    {"credential", "?", "helper"},      {"alias", "", "*"},                {"pager", "", "*"},
    {"interactive", "", "difffilter"},  {"difftool", "*", "cmd"},          {"difftool", "*", "path"},
    {"mergetool", "*", "cmd"},          {"mergetool", "*", "path"},        {"man", "*", "cmd"},
    {"man", "*", "path"},               {"browser", "*", "cmd"},           {"browser", "*", "path"},
    {"remote", "*", "uploadpack"},      {"remote", "*", "receivepack"},    {"submodule", "*", "update"},
    {"trailer", "*", "command"},        {"trailer", "*", "cmd"},           {"sendemail", "?", "sendmailcmd"},
    {"imap", "", "tunnel"},             {"sendemail", "?", "smtpserver"},  {"uploadpack", "", "packobjectshook"},
}};

}  // namespace

GitOption git_option(std::string_view name) {
  const auto first = name.find('.'), last = name.rfind('.');
  if (first == std::string_view::npos) return GitOption::neither;
  const std::string_view section = name.substr(0, first), key = name.substr(last + 1);
  const bool has_subsection = first != last;
  for (const auto& option : kProgramOptions) {
    if (option.section != section || (option.key != "*" && option.key != key)) continue;
    if (option.subsection == "?" || (option.subsection == "*") == has_subsection) return GitOption::program;
  }
  return GitOption::neither;
}

}  // namespace orvane_desktop::local_work
