#pragma once
// Asynchronous locks and channels for tasks (platform/async.hpp). Waiting in any of them honours
// cancellation: a cancelled waiter leaves the queue at once and its task unwinds. None of them
// blocks a thread; all may be used from any thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/async.hpp"

namespace platform::async {

// The queue of an asynchronous lock: waiters are served strictly in arrival order, and the lock
// passes straight to the first waiter on release (no barging).
class LockQueue {
 public:
  Task<void> acquire();
  bool try_acquire();
  void release();
  std::size_t waiting() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_ = make_impl();
  static std::shared_ptr<Impl> make_impl();
};

// An asynchronous mutex over a value, held across awaits. The guard owns a share of the mutex, so
// it may outlive the place that locked it; the lock is released when the guard is destroyed.
template <class T = Unit>
class AsyncMutex {
  struct Shared {
    template <class... A>
    explicit Shared(A&&... a) : value(std::forward<A>(a)...) {}
    LockQueue queue;
    T value;
  };

 public:
  class Guard {
   public:
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        shared_ = std::move(other.shared_);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    T& operator*() const { return shared_->value; }
    T* operator->() const { return &shared_->value; }
    // Releases early.
    void unlock() {
      if (auto s = std::move(shared_)) s->queue.release();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
    std::shared_ptr<Shared> shared_;
  };

  template <class... A>
  explicit AsyncMutex(A&&... a) : shared_(std::make_shared<Shared>(std::forward<A>(a)...)) {}

  // Waits for the lock in arrival order.
  Task<Guard> lock() {
    auto shared = shared_;
    co_await shared->queue.acquire();
    co_return Guard(std::move(shared));
  }
  std::optional<Guard> try_lock() {
    if (!shared_->queue.try_acquire()) return std::nullopt;
    return Guard(shared_);
  }
  // How many tasks wait for the lock.
  std::size_t waiting() const { return shared_->queue.waiting(); }

 private:
  std::shared_ptr<Shared> shared_;
};

// Wakes every task that waits at the moment of `notify_all`. To miss no change, take a ticket
// before looking at the state and wait with it: a notify after the ticket was taken ends the wait
// at once.
class Notify {
 public:
  struct Ticket {
    std::uint64_t seen;
  };
  Notify();
  Ticket ticket() const;
  Task<void> wait(Ticket ticket) const;
  Task<void> wait() const { return wait(ticket()); }
  void notify_all() const;
  std::size_t waiting() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// ---- one-shot channel --------------------------------------------------------------------------

namespace detail {
template <class T>
struct OneShotState {
  std::mutex m;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  WakePtr waiter;
};
}  // namespace detail

template <class T>
class OneShotSender;
template <class T>
class OneShotReceiver;
// A channel that carries one value from any thread to one waiting task.
template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot();

template <class T>
class OneShotSender {
 public:
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&&) = delete;
  ~OneShotSender() { close(); }

  // Hands the value over; false when the receiver is gone (the value is dropped).
  bool send(T value) {
    auto s = std::move(state_);
    if (!s) return false;
    WakePtr waiter;
    {
      std::lock_guard lock(s->m);
      s->sender_gone = true;
      if (s->receiver_gone) return false;
      s->value.emplace(std::move(value));
      waiter = std::move(s->waiter);
    }
    if (waiter) waiter->fire();
    return true;
  }
  bool receiver_gone() const {
    if (!state_) return true;
    std::lock_guard lock(state_->m);
    return state_->receiver_gone;
  }

 private:
  using WakePtr = detail::WakePtr;
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> oneshot();
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
  void close() {
    auto s = std::move(state_);
    if (!s) return;
    WakePtr waiter;
    {
      std::lock_guard lock(s->m);
      s->sender_gone = true;
      waiter = std::move(s->waiter);
    }
    if (waiter) waiter->fire();
  }
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&&) = delete;
  ~OneShotReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->m);
    state_->receiver_gone = true;
    state_->value.reset();
  }

  // The value, or nothing when the sender was dropped without sending.
  Task<std::optional<T>> receive() {
    auto s = state_;
    auto suspended = detail::suspend(
        [s](const detail::WakePtr& wake) {
          {
            std::lock_guard lock(s->m);
            if (!s->value && !s->sender_gone) {
              s->waiter = wake;
              return;
            }
          }
          wake->fire();
        },
        [s](detail::Wake&) {
          std::lock_guard lock(s->m);
          s->waiter.reset();
        });
    co_await std::move(suspended);
    std::lock_guard lock(s->m);
    co_return std::exchange(s->value, std::nullopt);
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> oneshot();
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

// ---- task group --------------------------------------------------------------------------------

// Running tasks by id. Dropping the group aborts every task it still holds, without waiting.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  // Spawns `task` under `id`. A task already held under that id is let go: it runs on, but is no
  // longer reached through the group.
  void spawn(const std::string& id, Task<void> task, Place place = Place::any);
  // Removes the task under `id`, aborts it and waits until it has stopped (its destructors have
  // run). False when no task was held under `id`.
  Task<bool> abort(const std::string& id);
  // Removes and gives the handle without aborting.
  std::optional<TaskHandle> take(const std::string& id);
  // Aborts every held task without waiting and empties the group.
  void abort_all();
  // Drops the entries of tasks that have ended; gives how many are still held.
  std::size_t prune();

 private:
  std::mutex m_;
  std::unordered_map<std::string, TaskHandle> tasks_;
};

}  // namespace platform::async
