// A process that crashes on purpose, for the crash-log tests: it installs the crash hooks for the
// XDG folders it was given, then fails the way its argument says.

#include <signal.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "framework/paths.hpp"
#include "src/shell/diagnostics.hpp"

namespace {

// The message must never reach the crash log.
[[gnu::noinline]] void fail_with_secret() { throw std::runtime_error("token=secret-value-42"); }
void throw_through_noexcept() noexcept { fail_with_secret(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  framework::Paths paths;
  orvane_desktop::diagnostics::install_panic_hook(paths);
  const char* mode = argv[1];
  if (std::strcmp(mode, "terminate") == 0) std::terminate();
  if (std::strcmp(mode, "throw") == 0) throw_through_noexcept();
  if (std::strcmp(mode, "segv") == 0) {
    volatile int* nowhere = nullptr;
    *nowhere = 1;
  }
  if (std::strcmp(mode, "fpe") == 0) ::raise(SIGFPE);
  if (std::strcmp(mode, "abort") == 0) std::abort();
  if (std::strcmp(mode, "task") == 0) {
    orvane_desktop::diagnostics::task_panicked(
        std::make_exception_ptr(std::runtime_error("token=secret-value-42")));
    return 0;
  }
  return 3;
}
