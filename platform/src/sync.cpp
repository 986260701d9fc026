#include "platform/sync.hpp"

#include <algorithm>
#include <deque>
#include <vector>

namespace platform::async {

// ---- lock queue ------------------------------------------------------------------------------

struct LockQueue::Impl {
  mutable std::mutex m;
  bool held = false;
  std::deque<detail::WakePtr> waiters;
};

std::shared_ptr<LockQueue::Impl> LockQueue::make_impl() { return std::make_shared<Impl>(); }

Task<void> LockQueue::acquire() {
  auto impl = impl_;
  auto suspended = detail::suspend(
      [impl](const detail::WakePtr& wake) {
        {
          std::lock_guard lock(impl->m);
          if (impl->held || !impl->waiters.empty()) {
            impl->waiters.push_back(wake);
            return;
          }
          impl->held = true;
        }
        wake->fire();
      },
      [impl](detail::Wake& wake) {
        std::lock_guard lock(impl->m);
        std::erase_if(impl->waiters, [&](const detail::WakePtr& w) { return w.get() == &wake; });
      });
  co_await std::move(suspended);
}

bool LockQueue::try_acquire() {
  std::lock_guard lock(impl_->m);
  if (impl_->held || !impl_->waiters.empty()) return false;
  impl_->held = true;
  return true;
}

void LockQueue::release() {
  std::lock_guard lock(impl_->m);
  while (!impl_->waiters.empty()) {
    auto next = std::move(impl_->waiters.front());
    impl_->waiters.pop_front();
    // Handed straight over: the lock stays held on the next waiter's behalf.
    if (next->fire()) return;
  }
  impl_->held = false;
}

std::size_t LockQueue::waiting() const {
  std::lock_guard lock(impl_->m);
  return impl_->waiters.size();
}

// ---- notify ----------------------------------------------------------------------------------

struct Notify::Impl {
  mutable std::mutex m;
  std::uint64_t generation = 0;
  std::vector<detail::WakePtr> waiters;
};

Notify::Notify() : impl_(std::make_shared<Impl>()) {}

Notify::Ticket Notify::ticket() const {
  std::lock_guard lock(impl_->m);
  return Ticket{impl_->generation};
}

Task<void> Notify::wait(Ticket ticket) const {
  auto impl = impl_;
  auto suspended = detail::suspend(
      [impl, ticket](const detail::WakePtr& wake) {
        {
          std::lock_guard lock(impl->m);
          if (impl->generation == ticket.seen) {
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

void Notify::notify_all() const {
  std::vector<detail::WakePtr> waiters;
  {
    std::lock_guard lock(impl_->m);
    ++impl_->generation;
    waiters.swap(impl_->waiters);
  }
  for (auto& w : waiters) w->fire();
}

std::size_t Notify::waiting() const {
  std::lock_guard lock(impl_->m);
  return impl_->waiters.size();
}

// ---- task group ------------------------------------------------------------------------------

TaskGroup::~TaskGroup() { abort_all(); }

void TaskGroup::spawn(const std::string& id, Task<void> task, Place place) {
  auto handle = spawn_task(std::move(task), place);
  std::lock_guard lock(m_);
  tasks_.insert_or_assign(id, std::move(handle));
}

Task<bool> TaskGroup::abort(const std::string& id) {
  auto handle = take(id);
  if (!handle) co_return false;
  handle->abort();
  co_await handle->stopped();
  co_return true;
}

std::optional<TaskHandle> TaskGroup::take(const std::string& id) {
  std::lock_guard lock(m_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return std::nullopt;
  auto handle = std::move(it->second);
  tasks_.erase(it);
  return handle;
}

void TaskGroup::abort_all() {
  std::unordered_map<std::string, TaskHandle> tasks;
  {
    std::lock_guard lock(m_);
    tasks.swap(tasks_);
  }
  for (auto& [id, handle] : tasks) handle.abort();
}

std::size_t TaskGroup::prune() {
  std::lock_guard lock(m_);
  std::erase_if(tasks_, [](const auto& entry) { return entry.second.finished(); });
  return tasks_.size();
}

}  // namespace platform::async
