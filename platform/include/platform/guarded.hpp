#pragma once
// A value behind a mutex whose lock is marked poisoned when a holder leaves by an exception.

#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "platform/result.hpp"

namespace platform {

inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

template <class T>
class Guarded {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      // Leaving while an exception unwinds means the value may be half-changed.
      if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true);
    }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

   private:
    friend class Guarded;
    explicit Guard(Guarded* owner)
        : owner_(owner), lock_(owner->mutex_), exceptions_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  // The lock, or the poisoned-lock sentence when an earlier holder failed inside.
  Result<Guard> lock() {
    Guard g(this);
    if (poisoned_.load()) return fail(kPoisonedLock);
    return Result<Guard>(std::in_place, std::move(g));
  }

  // The lock whatever an earlier holder did (teardown paths and stores whose only state is a file).
  Guard lock_ignoring_poison() { return Guard(this); }

  bool poisoned() const { return poisoned_.load(); }
  void clear_poison() { poisoned_.store(false); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

// A lock that guards no data of its own.
struct Nothing {};
using GuardedLock = Guarded<Nothing>;

}  // namespace platform
