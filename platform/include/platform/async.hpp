#pragma once
// The coroutine side of the runtime. Every task is a `Task<T>` (an Asio awaitable) running on one
// of the runtime's workers; a task stays on the worker it started on, so it never runs on two
// threads at once and never moves between them.
//
// Cancellation: aborting a task emits Asio's per-operation (terminal) cancellation into whatever
// it awaits. Every operation here and in platform/sync.hpp honours it: the awaiting coroutine
// resumes at once with boost::system::system_error(operation_aborted) thrown, so the task unwinds
// through its destructors (children killed, descriptors closed). Do not swallow that exception.
//
// GCC 12 destroys a lambda temporary that is converted to another type (std::function and the
// like) inside a co_await expression once too often. Inside coroutines, pass such lambdas only to
// templates taking them as they are, or build the awaited task in a statement of its own:
//   auto op = f([p] { ... });
//   co_await std::move(op);
//
// Includes only <boost/asio/awaitable.hpp>; the heavy Asio parts stay in platform/src. Headers
// that merely declare coroutines include platform/task.hpp instead.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "platform/runtime.hpp"
#include "platform/task.hpp"

namespace platform::async {

using Duration = std::chrono::steady_clock::duration;

// A value that carries nothing (for a one-shot channel used as a signal).
struct Unit {};

// ---- tasks -----------------------------------------------------------------------------------

// Where a new task runs. `any`: the next worker in turn. `here`: the spawning task's own worker,
// where the new task starts at once and runs until its first wait before the spawner goes on (from
// a thread that is no worker, as `any`). `here` is for work that never blocks its thread and
// should not leave the spawner's, such as a call answered at once.
enum class Place { any, here };

// Runs `task` on the runtime, detached. A failure other than cancellation is printed to
// standard error as one line ("task: {what}").
void spawn(Task<void> task);

// Set once and never cleared; anyone may wait for it.
class StopSignal {
 public:
  StopSignal();
  void stop();
  bool stopped() const;
  // Returns once `stop` was called (at once when it already was).
  Task<void> wait() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The handle of a spawned task. Dropping the handle lets the task run on.
class TaskHandle {
 public:
  // Asks the task to stop: the operation it awaits (or its next one) is cancelled.
  void abort() const;
  bool finished() const;
  // Returns once the task has ended and its frames are destroyed.
  Task<void> stopped() const;

 private:
  friend TaskHandle spawn_task(Task<void>, Place);
  struct State;
  std::shared_ptr<State> state_;
};

// Runs `task` on the runtime and gives its handle.
TaskHandle spawn_task(Task<void> task, Place place = Place::any);

// ---- waiting ---------------------------------------------------------------------------------

// Waits for `d`.
Task<void> sleep_for(Duration d);

// Runs both at the same time; returns when both have ended. When one throws, the other is
// cancelled and the exception goes on.
Task<void> both(Task<void> a, Task<void> b);

// Runs both at the same time; the first to end wins, the other is cancelled and awaited until it
// has stopped. Gives 0 or 1.
Task<std::size_t> first_of(Task<void> a, Task<void> b);

// True when `op` ended within `limit`; otherwise `op` is cancelled and awaited until it stopped.
// A limit too large for the clock means no limit.
Task<bool> with_timeout(Duration limit, Task<void> op);

namespace detail {

// One suspended operation, completed exactly once: by `fire` (from any thread) or by the
// cancellation of the awaiting task, whichever comes first.
class Wake {
 public:
  // Completes the operation normally; false when it was already completed (cancelled).
  bool fire() {
    if (!claim()) return false;
    complete(false);
    return true;
  }
  bool pending() const { return !done_.load(); }

  bool claim() {
    bool expected = false;
    return done_.compare_exchange_strong(expected, true);
  }
  void complete(bool aborted) {
    auto resume = std::move(resume_);
    resume(aborted);
  }
  std::move_only_function<void(bool aborted)> resume_;

 private:
  std::atomic<bool> done_{false};
};
using WakePtr = std::shared_ptr<Wake>;

Task<void> suspend_erased(std::move_only_function<void(const WakePtr&)> arm,
                          std::move_only_function<void(Wake&)> on_cancel);

// Suspends the calling task. `arm` gets the wake and arranges for `fire` (now or later, from any
// thread). When the task is cancelled first, `on_cancel` runs (to forget the wake) and the task
// resumes with operation_aborted thrown. Resumption always happens on the task's own executor.
// Build it in a statement of its own and then co_await it (see the note on GCC 12 above).
template <class Arm, class Cancel>
Task<void> suspend(Arm arm, Cancel on_cancel) {
  return suspend_erased(std::move(arm), std::move(on_cancel));
}
template <class Arm>
Task<void> suspend(Arm arm) {
  return suspend_erased(std::move(arm), {});
}

template <class R>
struct Outcome {
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};
  std::exception_ptr error;

  template <class F>
  void run(F& fn) {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        value = true;
      } else {
        value.emplace(fn());
      }
    } catch (...) {
      error = std::current_exception();
    }
  }
  R take() {
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<R>) return std::move(*value);
  }
};

template <class T>
Task<void> store(Task<T> op, std::optional<T>& out) {
  out.emplace(co_await std::move(op));
}

void block_on(Task<void> task);

}  // namespace detail

// ---- hand-overs ------------------------------------------------------------------------------

// Runs `fn` on the blocking pool and resumes with its result (or its exception). When the task is
// cancelled meanwhile it resumes at once with operation_aborted; `fn` still runs to its end and
// its result is dropped.
template <class F>
auto blocking(F fn) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto outcome = std::make_shared<detail::Outcome<R>>();
  auto suspended = detail::suspend([outcome, fn = std::move(fn)](const detail::WakePtr& wake) mutable {
    runtime::post_blocking([outcome, fn = std::move(fn), wake]() mutable {
      outcome->run(fn);
      wake->fire();
    });
  });
  co_await std::move(suspended);
  co_return outcome->take();
}

// Runs `fn` on the main thread (the GLib main loop) and resumes with its result. A task that
// already runs on the main thread runs `fn` inline. Cancellation behaves as for `blocking`.
template <class F>
auto on_main(F fn) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if (main_thread::is_current()) co_return fn();
  auto outcome = std::make_shared<detail::Outcome<R>>();
  auto suspended = detail::suspend([outcome, fn = std::move(fn)](const detail::WakePtr& wake) mutable {
    main_thread::post([outcome, fn = std::move(fn), wake]() mutable {
      outcome->run(fn);
      wake->fire();
    });
  });
  co_await std::move(suspended);
  co_return outcome->take();
}

// The result of `op` when it ends within `limit`; otherwise nothing (and `op` was cancelled).
template <class T>
Task<std::optional<T>> with_timeout(Duration limit, Task<T> op) {
  std::optional<T> out;
  if (!co_await with_timeout(limit, detail::store(std::move(op), out))) co_return std::nullopt;
  co_return out;
}

// Runs `task` on the runtime and waits for its result on this thread (an exception is rethrown
// here). For threads of the blocking pool and other plain threads; on a runtime worker it throws
// std::logic_error instead, since waiting there could stall the very work it waits for. On the
// main thread it holds up the GLib loop: a task that hops to the main thread would never end.
template <class T>
T block_on(Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    detail::block_on(std::move(task));
  } else {
    std::optional<T> out;
    detail::block_on(detail::store(std::move(task), out));
    return std::move(*out);
  }
}

}  // namespace platform::async
