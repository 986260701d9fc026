#pragma once
// Accelerator texts such as "CmdOrCtrl+Shift+O": modifiers and one key joined by "+".
// "CmdOrCtrl" (and "CommandOrControl") is the Control key here; "Super", "Cmd", "Command" and
// "Meta" name the Super key.

#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace framework {

struct Accelerator {
  bool control = false;
  bool alt = false;
  bool shift = false;
  bool super = false;
  unsigned keysym = 0;  // X keysym (the same numbers as GDK key values)
  std::string text;     // the text as given
};

// The accelerator, or the reason it is not one, as a sentence.
platform::Result<Accelerator> parse_accelerator(std::string_view text);

}  // namespace framework
