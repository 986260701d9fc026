#include "src/app.hpp"

#include <cstdio>
#include <string_view>

#include "config/build_settings.hpp"

namespace orvane_desktop {

int run(int argc, char** argv) {
  // Start-up is not wired yet: tell who we are and stop.
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--version") break;
  }
  std::printf("Mirevo %s\n", config::build::version);
  return 0;
}

}  // namespace orvane_desktop
