// A running instance for the deep-link test: prints "ready" once set up, then one line per
// widget action it is asked for ("open {path}", "console", "quick-ask") and exits after the first.

#include <iostream>

#include "config/context.hpp"
#include "framework/app.hpp"
#include "src/shell/deep_links.hpp"

using namespace orvane_desktop;

int main(int argc, char** argv) {
  auto context = framework::build_context_on_thread([] { return config::build_context(config::ui_pages); });
  framework::App app(context);
  app.on_ready([](framework::App& app) -> platform::Status {
    widgets::Hooks hooks;
    hooks.current_settings = [] {
      settings::Settings s;
      s.server_url = platform::url::parse("https://agents.example.org/");
      return s;
    };
    framework::App* handle = &app;
    hooks.act = [handle](const widgets::WidgetAction& action, std::function<void(platform::Status)> done) {
      if (auto* open = std::get_if<widgets::OpenConsoleAt>(&action)) std::cout << "open " << open->path << std::endl;
      else if (std::holds_alternative<widgets::BringConsole>(action)) std::cout << "console" << std::endl;
      else std::cout << "quick-ask" << std::endl;
      handle->exit(0);
      done({});
    };
    hooks.saved_server = [] { return std::optional<platform::url::Url>(); };
    hooks.finish_sign_in = [](const auto&, std::string_view) {
      return std::optional<std::pair<platform::url::Url, std::string>>();
    };
    hooks.console_exists = [] { return false; };
    hooks.complain = [](std::string_view line) { std::cerr << line << '\n'; };
    deep_links::register_deep_links(app, std::move(hooks));
    std::cout << "ready" << std::endl;
    return {};
  });
  return app.run(argc, argv);
}
