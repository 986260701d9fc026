// The runtime: a few worker threads, each with an io_context of its own, an elastic blocking pool,
// the hand-over to the GLib main context, and the cancellable suspension every waiting primitive is
// built on.

#include "platform/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <glib.h>

#include "platform/async.hpp"
#include "platform/log.hpp"
#include "runtime_internal.hpp"

namespace asio = boost::asio;

namespace platform::runtime {

namespace {
std::atomic<FailureHook> g_failure_hook{nullptr};
}  // namespace

void set_failure_hook(FailureHook hook) { g_failure_hook.store(hook); }

void report_failure(std::exception_ptr failure, std::string_view label, std::source_location where) {
  if (auto hook = g_failure_hook.load()) {
    hook(failure, label, where);
    return;
  }
  std::string what = "unknown failure";
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  log::line(label, what);
}

namespace {

thread_local bool t_worker = false;
thread_local bool t_blocking = false;

// Threads are made when work arrives and none is idle, and leave after a while without work, so a
// long wait on one thread (a local-stack operation) never holds up short file work.
class BlockingPool {
 public:
  static constexpr unsigned kMaxThreads = kBlockingThreads;
  static constexpr auto kIdle = std::chrono::seconds(10);

  void submit(std::move_only_function<void()> job) {
    std::lock_guard lock(m_);
    if (stopping_) return;
    jobs_.push_back(std::move(job));
    if (idle_ >= jobs_.size()) {
      cv_.notify_one();
    } else if (threads_ < kMaxThreads) {
      ++threads_;
      std::thread([this] { loop(); }).detach();
    }
  }

  std::size_t waiting() {
    std::lock_guard lock(m_);
    return jobs_.size();
  }

  void stop() {
    std::unique_lock lock(m_);
    stopping_ = true;
    cv_.notify_all();
    done_.wait(lock, [&] { return threads_ == 0; });
  }

 private:
  void loop() {
    t_blocking = true;
    std::unique_lock lock(m_);
    for (;;) {
      if (!jobs_.empty()) {
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        try {
          job();
        } catch (...) {
          report_failure(std::current_exception(), "a blocking job failed");
        }
        job = nullptr;
        lock.lock();
        continue;
      }
      if (stopping_) break;
      ++idle_;
      bool woke = cv_.wait_for(lock, kIdle, [&] { return !jobs_.empty() || stopping_; });
      --idle_;
      if (!woke) break;
    }
    --threads_;
    done_.notify_all();
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::condition_variable done_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::size_t idle_ = 0;
  unsigned threads_ = 0;
  bool stopping_ = false;
};

unsigned worker_count() {
  unsigned n = std::thread::hardware_concurrency();
  return std::clamp(n, 2u, 4u);
}

// One worker thread and the io_context it alone runs. A task stays on the worker it started on:
// the context serialises it without a strand, and what it hands itself (a wake, a resumption, the
// completion of its own socket's read or write) runs on the same thread without waking another.
// One context shared by all workers moved a task between threads at nearly every step.
struct Worker {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(io)};
  std::thread thread;
};

thread_local Worker* t_current = nullptr;

struct Runtime {
  Runtime() : workers(worker_count()) {
    for (auto& w : workers) {
      w.thread = std::thread([&w] {
        t_worker = true;
        t_current = &w;
        for (;;) {
          try {
            w.io.run();
            return;
          } catch (...) {
            report_failure(std::current_exception(), "a runtime job failed");
          }
        }
      });
    }
  }

  void stop() {
    std::call_once(stopped, [&] {
      for (auto& w : workers) {
        w.work.reset();
        w.io.stop();
      }
      for (auto& w : workers) {
        if (w.thread.get_id() == std::this_thread::get_id()) {
          w.thread.detach();
        } else {
          w.thread.join();
        }
      }
      pool.stop();
    });
  }

  // New tasks go round the workers in turn.
  Worker& next() { return workers[turn.fetch_add(1, std::memory_order_relaxed) % workers.size()]; }

  std::vector<Worker> workers;
  std::atomic<std::size_t> turn{0};
  BlockingPool pool;
  std::once_flag stopped;
};

// Never destroyed: tasks may still be suspended when the process exits.
Runtime& the_runtime() {
  static Runtime* runtime = new Runtime();
  return *runtime;
}

}  // namespace

bool on_worker_thread() { return t_worker; }
bool on_blocking_thread() { return t_blocking; }

void post_blocking(std::move_only_function<void()> job) { the_runtime().pool.submit(std::move(job)); }
std::size_t blocking_waiting() { return the_runtime().pool.waiting(); }

void start() { (void)the_runtime(); }
void shutdown() { the_runtime().stop(); }

namespace detail {
asio::io_context& io() { return t_current ? t_current->io : the_runtime().next().io; }
asio::any_io_executor next_worker() { return the_runtime().next().io.get_executor(); }
asio::any_io_executor this_worker() { return t_current ? t_current->io.get_executor() : next_worker(); }
}  // namespace detail

}  // namespace platform::runtime

// ---- main thread -----------------------------------------------------------------------------

namespace platform::main_thread {
namespace {

std::atomic<std::thread::id> g_main{};

gboolean run_once(gpointer data) {
  auto* fn = static_cast<std::move_only_function<void()>*>(data);
  try {
    (*fn)();
  } catch (...) {
    runtime::report_failure(std::current_exception(), "a main-thread job failed");
  }
  return G_SOURCE_REMOVE;
}

void destroy(gpointer data) { delete static_cast<std::move_only_function<void()>*>(data); }

}  // namespace

void adopt_current() { g_main.store(std::this_thread::get_id()); }

bool is_current() {
  auto id = g_main.load();
  if (id != std::thread::id()) return id == std::this_thread::get_id();
  return g_main_context_is_owner(g_main_context_default()) != FALSE;
}

void post(std::move_only_function<void()> fn) {
  auto* data = new std::move_only_function<void()>(std::move(fn));
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_once, data, destroy);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

void invoke(std::move_only_function<void()> fn) {
  if (is_current()) {
    fn();
  } else {
    post(std::move(fn));
  }
}

}  // namespace platform::main_thread

// ---- tasks -----------------------------------------------------------------------------------

namespace platform::async {
namespace {

void report(const std::exception_ptr& e, std::source_location where = std::source_location::current()) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    // A cancelled task ends this way; that is no failure.
    if (err.code() == asio::error::operation_aborted) return;
  } catch (...) {
  }
  runtime::report_failure(e, "a task failed", where);
}

}  // namespace

void spawn(Task<void> task) {
  asio::co_spawn(runtime::detail::next_worker(), std::move(task), [](std::exception_ptr e) { report(e); });
}

// ---- stop signal -----------------------------------------------------------------------------

struct StopSignal::Impl {
  std::mutex m;
  bool stopped = false;
  std::vector<detail::WakePtr> waiters;
};

StopSignal::StopSignal() : impl_(std::make_shared<Impl>()) {}

void StopSignal::stop() {
  std::vector<detail::WakePtr> waiters;
  {
    std::lock_guard lock(impl_->m);
    if (impl_->stopped) return;
    impl_->stopped = true;
    waiters.swap(impl_->waiters);
  }
  for (auto& w : waiters) w->fire();
}

bool StopSignal::stopped() const {
  std::lock_guard lock(impl_->m);
  return impl_->stopped;
}

Task<void> StopSignal::wait() const {
  auto impl = impl_;
  auto suspended = detail::suspend(
      [impl](const detail::WakePtr& wake) {
        {
          std::lock_guard lock(impl->m);
          if (!impl->stopped) {
            impl->waiters.push_back(wake);
            return;
          }
        }
        wake->fire();
      },
      [impl](detail::Wake& wake) {
        std::lock_guard lock(impl->m);
        std::erase_if(impl->waiters, [&](const detail::WakePtr& w) { return w.get() == &wake; });
      });
  co_await std::move(suspended);
}

// ---- task handles ----------------------------------------------------------------------------

struct TaskHandle::State {
  asio::any_io_executor worker;
  asio::cancellation_signal signal;
  StopSignal done;
};

TaskHandle spawn_task(Task<void> task, Place place) {
  auto state = std::make_shared<TaskHandle::State>();
  state->worker = place == Place::here ? runtime::detail::this_worker() : runtime::detail::next_worker();
  asio::co_spawn(state->worker, std::move(task),
                 asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr e) {
                   report(e);
                   state->done.stop();
                 }));
  TaskHandle handle;
  handle.state_ = std::move(state);
  return handle;
}

void TaskHandle::abort() const {
  if (!state_) return;
  // Emitted on the task's own worker: the slot is only ever touched there.
  asio::post(state_->worker, [s = state_] { s->signal.emit(asio::cancellation_type::terminal); });
}

bool TaskHandle::finished() const { return !state_ || state_->done.stopped(); }

Task<void> TaskHandle::stopped() const {
  if (!state_) co_return;
  auto s = state_;
  co_await s->done.wait();
}

// ---- suspension ------------------------------------------------------------------------------

namespace detail {

Task<void> suspend_erased(std::move_only_function<void(const WakePtr&)> arm,
                          std::move_only_function<void(Wake&)> on_cancel) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [&](auto handler) {
        auto wake = std::make_shared<Wake>();
        auto ex = asio::get_associated_executor(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        wake->resume_ = [ex, slot, h = std::move(handler)](bool aborted) mutable {
          // Always through the task's executor: the waker may be any thread.
          asio::post(ex, [slot, h = std::move(h), aborted]() mutable {
            if (slot.is_connected()) slot.clear();
            std::move(h)(aborted ? boost::system::error_code(asio::error::operation_aborted)
                                 : boost::system::error_code());
          });
        };
        if (slot.is_connected()) {
          slot.assign([wake, cancel = std::move(on_cancel)](asio::cancellation_type) mutable {
            if (!wake->claim()) return;
            if (cancel) cancel(*wake);
            wake->complete(true);
          });
        }
        arm(wake);
      },
      asio::use_awaitable);
}

void block_on(Task<void> task) {
  if (runtime::on_worker_thread()) {
    throw std::logic_error("block_on must not be called on a runtime worker thread");
  }
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr error;
  asio::co_spawn(runtime::detail::next_worker(), std::move(task), [&](std::exception_ptr e) {
    std::lock_guard lock(m);
    error = e;
    done = true;
    cv.notify_one();
  });
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return done; });
  if (error) std::rethrow_exception(error);
}

}  // namespace detail

// ---- waiting ---------------------------------------------------------------------------------

Task<void> sleep_for(Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(asio::use_awaitable);
}

Task<void> both(Task<void> a, Task<void> b) {
  auto ex = co_await asio::this_coro::executor;
  auto [order, e0, e1] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(a), asio::deferred),
                                                       asio::co_spawn(ex, std::move(b), asio::deferred))
          .async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
  // The one that ended first is the cause; the other was cancelled because of it.
  const auto& first = order[0] == 0 ? e0 : e1;
  const auto& second = order[0] == 0 ? e1 : e0;
  if (first) std::rethrow_exception(first);
  if (second) std::rethrow_exception(second);
}

Task<std::size_t> first_of(Task<void> a, Task<void> b) {
  auto ex = co_await asio::this_coro::executor;
  auto [order, e0, e1] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(a), asio::deferred),
                                                       asio::co_spawn(ex, std::move(b), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  const auto& first = order[0] == 0 ? e0 : e1;
  if (first) std::rethrow_exception(first);
  co_return order[0];
}

Task<bool> with_timeout(Duration limit, Task<void> op) {
  auto now = std::chrono::steady_clock::now();
  if (limit < Duration::zero()) limit = Duration::zero();
  if (limit >= std::chrono::steady_clock::time_point::max() - now) {
    co_await std::move(op);
    co_return true;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(now + limit);
  co_return co_await first_of(std::move(op), timer.async_wait(asio::use_awaitable)) == 0;
}

}  // namespace platform::async
