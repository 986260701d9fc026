#pragma once
// A global-shortcut service that keeps its grabs in memory and writes down every call, for the
// orders and refusals that the X server cannot be made to show (a release that fails, a
// combination that is free again only later, a desktop that answers late). It parses with the
// framework's own parser.

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "framework/accelerator.hpp"
#include "src/companion/shortcuts.hpp"

namespace test_support {

struct FakeShortcutService {
  std::vector<std::string> calls;  // "parse X", "grab X", "release X", in order
  std::set<std::string> taken;     // held by "another application"
  std::set<std::string> stuck;     // cannot be released
  std::map<std::string, std::function<void(framework::KeyState)>> grabs;
  // As a desktop that asks the person first: grabs are answered only by `answer`.
  // `waiting` is kept under the mutex, so that a change made on another thread can be answered.
  bool asking = false;
  std::mutex mutex;
  std::condition_variable asked;
  std::vector<std::pair<std::string, framework::ShortcutAnswer>> waiting;

  void wait_until_asked(std::size_t n) {
    std::unique_lock lock(mutex);
    asked.wait(lock, [&] { return waiting.size() >= n; });
  }

  // The person's answer to what the desktop asked: `refused` ones are refused and let go.
  void answer(const std::set<std::string>& refused = {}) {
    std::vector<std::pair<std::string, framework::ShortcutAnswer>> now;
    {
      std::lock_guard lock(mutex);
      now = std::move(waiting);
      waiting.clear();
    }
    for (auto& [text, answered] : now) {
      if (refused.count(text)) {
        grabs.erase(text);
        answered(platform::fail("The person did not confirm the shortcuts the desktop asked about."));
      } else {
        answered(platform::ok());
      }
    }
  }

  orvane_desktop::shortcuts::Service service() {
    orvane_desktop::shortcuts::Service s;
    s.parse = [this](const std::string& text) -> platform::Status {
      calls.push_back("parse " + text);
      auto parsed = framework::parse_accelerator(text);
      if (!parsed) return platform::fail(parsed.error());
      return platform::ok();
    };
    s.grab = [this](const std::string& text, std::function<void(framework::KeyState)> handler,
                    framework::ShortcutAnswer answered) {
      calls.push_back("grab " + text);
      if (taken.count(text)) return answered(platform::fail("Another application already holds this key combination."));
      if (grabs.count(text))
        return answered(platform::fail("This key combination is already registered (as " + text + ")."));
      grabs[text] = std::move(handler);
      if (asking) {
        std::lock_guard lock(mutex);
        waiting.emplace_back(text, std::move(answered));
        asked.notify_all();
      } else {
        answered(platform::ok());
      }
    };
    s.release = [this](const std::string& text) -> platform::Status {
      calls.push_back("release " + text);
      if (stuck.count(text)) return platform::fail("The X server is gone.");
      if (!grabs.erase(text)) return platform::fail("This key combination is not registered.");
      return platform::ok();
    };
    return s;
  }
};

}  // namespace test_support
