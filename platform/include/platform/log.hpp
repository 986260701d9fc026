#pragma once
// The program has no log file: background failures go to standard error as one line.

#include <string_view>

namespace platform::log {

// Writes "label: text\n" to standard error in one write. The text is escaped as outside text
// (control characters shown as escapes, cut to a sane length).
void line(std::string_view label, std::string_view text);

// Writes the text as it is followed by a newline (for the program's own sentences).
void plain(std::string_view text);

}  // namespace platform::log
