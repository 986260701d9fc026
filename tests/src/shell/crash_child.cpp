// A process that crashes on purpose, for the crash-log tests: it installs the crash hooks for the
// XDG folders it was given, then fails the way its argument says.

#include <glib.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>

#include "framework/app.hpp"
#include "framework/paths.hpp"
#include "platform/async.hpp"
#include "platform/runtime.hpp"
#include "src/shell/diagnostics.hpp"

namespace {

// The message must never reach the crash log.
[[gnu::noinline]] void fail_with_secret() { throw std::runtime_error("token=secret-value-42"); }
void throw_through_noexcept() noexcept { fail_with_secret(); }
platform::async::Task<void> failing_task() {
  fail_with_secret();
  co_return;
}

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
  // Failures that escape work handed to the runtime: the process goes on, and the runtime's
  // next job still runs. The process ends once both are seen: the failure's line in the crash log
  // and the next job run (the runtime may run the two in either order).
  std::atomic<bool> after{false};
  auto logged = [&] {
    auto log = orvane_desktop::diagnostics::read_crash_log(paths);
    return log && log->find('\n') != std::string::npos;
  };
  auto wait_for = [](const auto& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  };
  auto wait_after = [&] { return wait_for([&] { return after && logged(); }) ? 0 : 4; };
  if (std::strcmp(mode, "blocking-job") == 0) {
    platform::runtime::post_blocking([] { fail_with_secret(); });
    platform::runtime::post_blocking([&] { after = true; });
    return wait_after();
  }
  if (std::strcmp(mode, "runtime-task") == 0) {
    auto task = failing_task();
    platform::async::spawn(std::move(task));
    if (!wait_for(logged)) return 5;
    platform::runtime::post_blocking([&] { after = true; });
    return wait_after();
  }
  if (std::strcmp(mode, "main-job") == 0) {
    platform::main_thread::adopt_current();
    platform::main_thread::post([] { fail_with_secret(); });
    platform::main_thread::post([&] { after = true; });
    return wait_after();
  }
  if (std::strcmp(mode, "framework-main-job") == 0) {
    platform::main_thread::adopt_current();
    std::thread([&] {
      framework::on_main([] { fail_with_secret(); });
      framework::on_main([&] { after = true; });
    }).join();
    return wait_after();
  }
  return 3;
}
