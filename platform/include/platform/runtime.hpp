#pragma once
// The runtime's plain (non-coroutine) side: its threads, the blocking pool and the hand-over to
// the GLib main loop. Light on purpose: no Asio and no GLib here. The coroutine side (tasks,
// `blocking`, timers, `block_on`, the awaitable main-thread hop) is platform/async.hpp; the
// asynchronous locks and channels are platform/sync.hpp.
//
// Threads of the program:
//   main thread     the GLib/GTK main loop: windows, menus, synchronous page commands.
//   runtime workers a few threads, each running an io_context of its own: every task
//                   (coroutine), each on one worker from its start to its end.
//   blocking pool   threads for work that blocks (files, screen, waiting for children);
//                   grows on demand and lets idle threads go.
// The runtime starts on first use.

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <source_location>
#include <string_view>
#include <type_traits>
#include <utility>

namespace platform::runtime {

// Where an exception goes that escaped a task, a blocking job or a main-thread job (and a failed
// start-up, which the framework reports here): start-up installs the crash log's hook. `label`
// says what failed ("a task failed", "Failed to setup app"); `where` is the place that caught it.
using FailureHook = void (*)(std::exception_ptr failure, std::string_view label, std::source_location where);
void set_failure_hook(FailureHook hook);
// Hands the failure to the hook; without one, writes "{label}: {what}" to standard error.
void report_failure(std::exception_ptr failure, std::string_view label,
                    std::source_location where = std::source_location::current());

// True on a thread that runs the runtime's tasks. Blocking there stalls every task.
bool on_worker_thread();
// True on a thread of the blocking pool.
bool on_blocking_thread();

// Runs `job` on a thread of the blocking pool, from any thread.
void post_blocking(std::move_only_function<void()> job);
// The most threads the blocking pool runs at once; jobs beyond them wait in turn.
inline constexpr unsigned kBlockingThreads = 256;
// Jobs posted to the blocking pool that no thread has taken yet.
std::size_t blocking_waiting();

// Starts the runtime now rather than on first use (idempotent).
void start();
// Stops the workers and the blocking pool and waits for their threads; tasks still suspended are
// dropped. For an orderly exit; the runtime cannot be started again afterwards.
void shutdown();

}  // namespace platform::runtime

namespace platform::main_thread {

// Declares the calling thread the main thread. The application calls it before it runs the GLib
// main loop; without it, the thread that owns GLib's default main context counts as main.
void adopt_current();
bool is_current();

// Queues `fn` to the GLib default main context from any thread; it runs there on a later
// iteration of the loop, also when the caller is the main thread itself.
void post(std::move_only_function<void()> fn);

// Runs `fn` at once when the caller is the main thread, else queues it as `post` does.
void invoke(std::move_only_function<void()> fn);

// Runs `fn` on the main thread and waits for its result (for plain threads, such as a listener,
// that need an answer from the main loop). On the main thread it runs inline, so it cannot
// deadlock there. An exception thrown by `fn` is rethrown here. Never call it from a runtime
// worker: use `co_await platform::async::on_main(fn)` there.
template <class F>
auto call(F fn) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  if (is_current()) return fn();
  struct Box {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr error;
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};
  } box;
  post([&box, &fn] {
    std::exception_ptr error;
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
      } else {
        box.value.emplace(fn());
      }
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard lock(box.m);
    box.error = error;
    box.done = true;
    box.cv.notify_one();  // under the lock: the waiter cannot destroy the box before this returns
  });
  std::unique_lock lock(box.m);
  box.cv.wait(lock, [&] { return box.done; });
  if (box.error) std::rethrow_exception(box.error);
  if constexpr (!std::is_void_v<R>) return std::move(*box.value);
}

}  // namespace platform::main_thread
