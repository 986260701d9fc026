#pragma once
// What the local-browser tests and benches share: a temporary home, a folder of browser programs
// for the launch to find (the real chromium made headless, or the fake browser in one mode), the
// calls, and a look at which processes are still running.

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/async.hpp"
#include "platform/files.hpp"
#include "src/browsers/local_browser.hpp"
#include "support/live_processes.hpp"
#include "support/temp_home.hpp"

namespace test_support {

class BrowserWorld {
 public:
  BrowserWorld() {
    std::filesystem::create_directories(bin());
    browsers->launch.paths = home.paths;
    browsers->launch.search_path = bin().string();
    browsers->launch.ask = [this]() -> platform::async::Task<bool> {
      ++asked;
      co_return true;
    };
  }

  std::filesystem::path bin() const { return home.root() / "bin"; }
  std::filesystem::path profiles() const { return home.root() / "cache" / framework::kAppIdentifier / "browsers"; }

  // "chromium" in the search folder: the real one, headless and (as this machine runs tests as
  // root) without its sandbox; the launch's own arguments follow.
  void real_chromium() {
    program("exec /usr/bin/chromium --headless --no-sandbox --disable-gpu --disable-background-networking "
            "--disable-component-update --disable-sync \"$@\"\n");
  }
  // "chromium" in the search folder: the fake browser in `mode`; its arguments land in
  // args_file(), its descriptors and the messages it read in the files beside it.
  void fake(const std::string& mode, const std::string& support) {
    program("exec /usr/bin/python3 " + support + "/fake-browser " + mode + " '" + args_file().string() + "' \"$@\"\n");
  }
  std::filesystem::path args_file() const { return home.root() / "fake-browser-args"; }

  void program(const std::string& body, unsigned mode = 0755) {
    const auto path = bin() / "chromium";
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), mode);
  }

  platform::Result<nlohmann::json> call(std::string op, nlohmann::json args) {
    return platform::async::block_on(orvane_desktop::local_browser::run(browsers, std::move(op), std::move(args)));
  }
  platform::Result<nlohmann::json> command(const std::string& id, const std::string& method,
                                           nlohmann::json params = nlohmann::json::object()) {
    return call("browser.command", {{"id", id}, {"method", method}, {"params", std::move(params)}});
  }
  // The value of a page expression, or null when it failed.
  nlohmann::json evaluate(const std::string& id, const std::string& expression) {
    auto got = command(id, "Runtime.evaluate",
                       {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
    if (!got || !got->contains("result")) return nullptr;
    return (*got)["result"].value("value", nlohmann::json());
  }
  // Waits until the expression gives `want` (or the time runs out); gives the last value.
  nlohmann::json wait_for(const std::string& id, const std::string& expression, const nlohmann::json& want,
                          std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    nlohmann::json got;
    while (std::chrono::steady_clock::now() < until) {
      got = evaluate(id, expression);
      if (got == want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return got;
  }

  // Waits until the page shows the document at `url` whole: its address and its ready state in
  // one expression, so that neither the document it came from (still "complete") nor the new one
  // while it is parsed can answer for it. Gives the address the page had at the end.
  nlohmann::json wait_for_page(const std::string& id, const std::string& url,
                               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const nlohmann::json got =
        wait_for(id, "document.readyState === 'complete' ? location.href : '(loading) ' + location.href", url, limit);
    return got;
  }

  int leader(const std::string& id) {
    std::lock_guard lock(browsers->mutex);
    auto it = browsers->browsers.find(id);
    return it == browsers->browsers.end() ? -1 : it->second->child.pid();
  }

  // Live processes (zombies aside) whose command line mentions `text`.
  static std::vector<int> mentioning(const std::string& text) { return live_mentioning(text); }
  // True once no live process mentions this test's home (browsers and their helpers alike).
  bool nothing_left(std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    return none_mentioning(home.root().string(), limit);
  }
  bool no_profiles() const {
    std::error_code ec;
    return !std::filesystem::exists(profiles()) || std::filesystem::is_empty(profiles(), ec);
  }

  TempHome home;
  std::shared_ptr<orvane_desktop::local_browser::Browsers> browsers =
      std::make_shared<orvane_desktop::local_browser::Browsers>();
  int asked = 0;
};

}  // namespace test_support
