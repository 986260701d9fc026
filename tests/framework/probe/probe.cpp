// A small framework application that tests launch as a real process.
//
//   framework_probe instance <id>     first launch: opens a window, prints "ready", then prints
//                                     "forwarded <cwd> <args…>" for each later launch; ends after one
//   framework_probe instance <id> …   a later launch: hands its arguments to the first and exits 0
//   framework_probe storage <id>      prints the fixture page's results (a localStorage counter)
//   framework_probe first-load <id>   prints the milliseconds from process start to load-finished
//   framework_probe first-load-ui <id>  the same with the application's own pages of ui/

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "config/context.hpp"
#include "framework/app.hpp"
#include "framework/deep_link.hpp"

namespace test_fixtures {
extern const framework::AssetTable pages;
}

namespace {

// Milliseconds since this process started (its start time in /proc, CLOCK_BOOTTIME now).
double ms_since_process_start() {
  std::ifstream stat("/proc/self/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  unsigned long long start_ticks = 0;
  for (int i = 3; i <= 22 && fields >> field; ++i)
    if (i == 22) start_ticks = std::stoull(field);
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  double now_ms = now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
  return now_ms - start_ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: framework_probe instance|storage|first-load|first-load-ui <identifier> [args…]\n";
    return 2;
  }
  std::string mode = argv[1];
  framework::Context c;
  c.config.product_name = "Probe";
  c.config.identifier = argv[2];
  c.config.csp = "default-src 'self'; style-src 'self'; script-src 'self'";
  c.assets = framework::AssetProvider(mode == "first-load-ui" ? config::ui_pages : test_fixtures::pages);
  if (mode == "first-load-ui") mode = "first-load";
  framework::App app(std::make_shared<const framework::Context>(std::move(c)));

  framework::set_deep_link_handler([](const std::vector<std::string>& links) {
    std::cout << "links";
    for (const auto& link : links) std::cout << ' ' << link;
    std::cout << std::endl;
  });
  app.on_second_launch([](framework::App& a, const framework::Launch& launch) {
    std::cout << "forwarded " << launch.cwd;
    for (const auto& arg : launch.args) std::cout << ' ' << arg;
    std::cout << std::endl;
    a.exit(0);
  });
  app.on_ready([mode](framework::App& a) -> platform::Status {
    framework::WindowOptions o;
    o.title = "probe";
    o.webview.url = "orvane-app://localhost/index.html";
    ORVANE_TRY(auto window, a.create_window("main", o));
    ORVANE_TRY(auto view, window.webview());
    view.on_page_load([&a, mode, view](const std::string&, framework::LoadEvent e) mutable {
      if (e != framework::LoadEvent::finished) return;
      if (mode == "first-load") {
        std::printf("first load finished %.0f ms after process start\n", ms_since_process_start());
        std::fflush(stdout);
        a.exit(0);
      } else if (mode == "storage") {
        // The module runs after load-finished is possible; poll for its results.
        auto poll = std::make_shared<std::function<void()>>();
        *poll = [&a, view, poll]() mutable {
          view.evaluate("window.fixtureResults || null", [&a, poll](platform::Result<nlohmann::json> r) {
            if (r && !r->is_null()) {
              std::cout << r->dump() << std::endl;
              a.exit(0);
              return;
            }
            framework::on_main([poll] { (*poll)(); });
          });
        };
        (*poll)();
      }
    });
    if (mode == "instance") std::cout << "ready" << std::endl;
    return {};
  });
  return app.run(argc, argv);
}
