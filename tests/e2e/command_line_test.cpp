// The real binary asked for its help or its version, or given an option it does not know: it
// answers and ends at once, without a display and without a running instance.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "e2e/launch.hpp"

namespace {

using namespace orvane_e2e;

struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs the binary with no display and no session bus, standard output and error kept apart.
Outcome run_binary(const std::string& args) {
  Home home;
  std::string out = (home.root / "out").string(), err = (home.root / "err").string();
  std::string env;
  for (const auto& [k, v] : home.env()) env += k + "='" + v + "' ";
  std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS " + env + "timeout 20 '" +
                        binary() + "' " + args + " >" + out + " 2>" + err;
  Outcome o;
  int raw = std::system(command.c_str());
  o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  o.out = read_file(out);
  o.err = read_file(err);
  return o;
}

TEST(CommandLine, HelpAndVersionAnswerWithoutADisplay) {
  auto help = run_binary("--help");
  EXPECT_EQ(help.status, 0) << help.err;
  EXPECT_EQ(help.out.rfind("Usage: mirevo", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("--server <url>"), std::string::npos);
  EXPECT_EQ(help.err, "");

  auto version = run_binary("--version");
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_EQ(version.out, "Mirevo 0.2.0\n");
  EXPECT_EQ(version.err, "");
}

TEST(CommandLine, AnUnknownOptionIsOneLineAndTheUsage) {
  auto unknown = run_binary("--frobnicate");
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.out, "");
  auto first_line = unknown.err.substr(0, unknown.err.find('\n'));
  EXPECT_EQ(first_line, "mirevo: unknown option --frobnicate");
  EXPECT_NE(unknown.err.find("Usage: mirevo"), std::string::npos) << unknown.err;
}

}  // namespace
