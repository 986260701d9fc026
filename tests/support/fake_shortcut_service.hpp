#pragma once
// A global-shortcut service that keeps its grabs in memory and writes down every call, for the
// orders and refusals that the X server cannot be made to show (a release that fails, a
// combination that is free again only later). It parses with the framework's own parser.

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "framework/accelerator.hpp"
#include "src/companion/shortcuts.hpp"

namespace test_support {

struct FakeShortcutService {
  std::vector<std::string> calls;  // "parse X", "grab X", "release X", in order
  std::set<std::string> taken;     // held by "another application"
  std::set<std::string> stuck;     // cannot be released
  std::map<std::string, std::function<void(framework::KeyState)>> grabs;

  orvane_desktop::shortcuts::Service service() {
    orvane_desktop::shortcuts::Service s;
    s.parse = [this](const std::string& text) -> platform::Status {
      calls.push_back("parse " + text);
      auto parsed = framework::parse_accelerator(text);
      if (!parsed) return platform::fail(parsed.error());
      return platform::ok();
    };
    s.grab = [this](const std::string& text, std::function<void(framework::KeyState)> handler) -> platform::Status {
      calls.push_back("grab " + text);
      if (taken.count(text)) return platform::fail("Another application already holds this key combination.");
      if (grabs.count(text)) return platform::fail("This key combination is already registered (as " + text + ").");
      grabs[text] = std::move(handler);
      return platform::ok();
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
