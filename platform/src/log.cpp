#include "platform/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/text.hpp"

namespace platform::log {
namespace {

void write_stderr(const std::string& s) {
  const char* p = s.data();
  std::size_t left = s.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

void line(std::string_view label, std::string_view text) {
  std::string out(label);
  out += ": ";
  out += text::escape_for_log(text, 2000);
  out += '\n';
  write_stderr(out);
}

void plain(std::string_view text) {
  std::string out = text::escape_for_log(text, 4000);
  out += '\n';
  write_stderr(out);
}

}  // namespace platform::log
