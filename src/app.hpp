#pragma once

#include <span>
#include <string>

namespace framework {
class App;
}

namespace orvane_desktop {

// Starts the application and runs it until it ends; returns the process status.
int run(int argc, char** argv);

// What the command line (the arguments after the program name) asks for. `--server <url>` and
// `--server=<url>` are the options of a run; links and other words are its arguments.
struct CommandLine {
  enum class Kind { run, help, version, unknown_option };
  Kind kind = Kind::run;
  std::string option;  // the unknown option, as given
};
CommandLine read_command_line(std::span<const std::string> args);
// The text `--help` prints.
std::string usage();
// "Mirevo 0.2.0", the text `--version` prints.
std::string version_line();

// The framework services, in start-up order: the self-update service first, the window-state
// service last.
void register_services(framework::App& app);

}  // namespace orvane_desktop
