// What the command line asks of the program before anything starts.

#include "src/app.hpp"

#include <gtest/gtest.h>

#include "config/build_settings.hpp"
#include "config/context.hpp"
#include "framework/app.hpp"
#include "framework/updater.hpp"
#include "support/temp_home.hpp"

#include <string>
#include <vector>

namespace {

using orvane_desktop::CommandLine;
using orvane_desktop::read_command_line;

TEST(CommandLine, HelpVersionAndUnknownOptionsAreTold) {
  struct Case {
    std::vector<std::string> args;
    CommandLine::Kind kind;
    std::string option;
  } cases[] = {
      {{}, CommandLine::Kind::run, ""},
      {{"--server", "https://s.example"}, CommandLine::Kind::run, ""},
      {{"--server=https://s.example", "orvane://widget/chat"}, CommandLine::Kind::run, ""},
      // The value after --server is its value, whatever it looks like.
      {{"--server", "--help"}, CommandLine::Kind::run, ""},
      {{"--server"}, CommandLine::Kind::run, ""},
      {{"--help"}, CommandLine::Kind::help, ""},
      {{"-h"}, CommandLine::Kind::help, ""},
      {{"orvane://widget/chat", "--version"}, CommandLine::Kind::version, ""},
      {{"--servers", "x"}, CommandLine::Kind::unknown_option, "--servers"},
      {{"--verbose"}, CommandLine::Kind::unknown_option, "--verbose"},
      {{"-x", "--help"}, CommandLine::Kind::unknown_option, "-x"},
      {{"-"}, CommandLine::Kind::run, ""},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    auto line = read_command_line(c.args);
    EXPECT_EQ(line.kind, c.kind);
    EXPECT_EQ(line.option, c.option);
  }
  EXPECT_EQ(orvane_desktop::version_line(), "Mirevo 0.2.0");
  EXPECT_NE(orvane_desktop::usage().find("--server <url>"), std::string::npos);
}

// Start-up registers the self-update service first among the framework's services; it holds the
// configuration's endpoint and fetches nothing.
TEST(Services, TheSelfUpdateServiceIsRegistered) {
  TempHome home;
  framework::Context context = config::build_context(config::ui_pages);
  context.config.identifier += ".services-test";
  framework::App app(std::make_shared<const framework::Context>(std::move(context)));
  EXPECT_FALSE(app.state<framework::Updater>());
  orvane_desktop::register_services(app);
  auto updater = app.state<framework::Updater>();
  ASSERT_TRUE(updater);
  EXPECT_EQ(updater->endpoints, (std::vector<std::string>{config::build::update_endpoint}));
  EXPECT_EQ(updater->public_key, "");
}

}  // namespace
