#include "platform/runtime.hpp"

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/system/system_error.hpp>
#include <glib.h>
#include <gtest/gtest.h>

#include "platform/async.hpp"
#include "platform/sync.hpp"

using namespace std::chrono_literals;
using platform::async::Task;
namespace async = platform::async;

namespace {

using Clock = std::chrono::steady_clock;

// Polls `done` for up to `limit` (an outer bound, for a loaded machine).
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 30000ms) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return done();
}

bool is_aborted(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    return err.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

TEST(Runtime, BlockingRunsOnThePoolAndGivesItsResult) {
  auto value = async::block_on([]() -> Task<int> {
    bool worker_before = platform::runtime::on_worker_thread();
    int v = co_await async::blocking([] {
      EXPECT_TRUE(platform::runtime::on_blocking_thread());
      return 41;
    });
    EXPECT_TRUE(worker_before);
    EXPECT_TRUE(platform::runtime::on_worker_thread());
    co_return v + 1;
  }());
  EXPECT_EQ(value, 42);
}

TEST(Runtime, BlockingPassesTheExceptionOfItsWork) {
  EXPECT_THROW(async::block_on(async::blocking([]() -> int { throw std::runtime_error("disk"); })),
               std::runtime_error);
}

TEST(Runtime, CancelledBlockingAwaitReturnsAtOnce) {
  // The pool work runs until the test lets it end, so the await's return cannot wait for it.
  std::atomic<bool> work_started{false};
  std::atomic<bool> release{false};
  std::atomic<bool> work_finished{false};
  std::exception_ptr seen;
  std::atomic<bool> unwound{false};
  struct Flag {
    std::atomic<bool>* f;
    ~Flag() { f->store(true); }
  };
  // Coroutine lambdas take what they use as parameters: a capture would dangle once the
  // lambda object is gone.
  auto handle = async::spawn_task([](std::atomic<bool>& unwound, std::atomic<bool>& work_started,
                                     std::atomic<bool>& release, std::atomic<bool>& work_finished,
                                     std::exception_ptr& seen) -> Task<void> {
    Flag flag{&unwound};
    try {
      co_await async::blocking([&] {
        work_started = true;
        while (!release) std::this_thread::sleep_for(2ms);
        work_finished = true;
      });
    } catch (...) {
      seen = std::current_exception();
      throw;
    }
  }(unwound, work_started, release, work_finished, seen));
  ASSERT_TRUE(eventually([&] { return work_started.load(); }));
  auto start = Clock::now();
  handle.abort();
  async::block_on(handle.stopped());
  auto took = Clock::now() - start;
  EXPECT_LT(took, 10s);
  EXPECT_TRUE(unwound);
  EXPECT_FALSE(work_finished);  // the pool work is still running; its result will be dropped
  ASSERT_TRUE(seen);
  EXPECT_TRUE(is_aborted(seen));
  release = true;
  EXPECT_TRUE(eventually([&] { return work_finished.load(); }));
}

// A task resumes on the thread it started on, whatever woke it: the blocking pool, a timer, a
// signal stopped from a plain thread.
TEST(Runtime, ATaskStaysOnItsWorkerAcrossEveryWait) {
  async::StopSignal go;
  std::thread stopper;
  auto threads = async::block_on([](async::StopSignal go, std::thread& stopper) -> Task<std::vector<std::thread::id>> {
    std::vector<std::thread::id> seen{std::this_thread::get_id()};
    co_await async::blocking([] { std::this_thread::sleep_for(1ms); });
    seen.push_back(std::this_thread::get_id());
    co_await async::sleep_for(1ms);
    seen.push_back(std::this_thread::get_id());
    stopper = std::thread([go]() mutable { go.stop(); });
    co_await go.wait();
    seen.push_back(std::this_thread::get_id());
    co_return seen;
  }(go, stopper));
  stopper.join();
  ASSERT_EQ(threads.size(), 4u);
  for (auto id : threads) EXPECT_EQ(id, threads[0]);
}

// `here` starts the new task on the spawner's thread before the spawner goes on; `any` starts it
// later, on the next worker in turn.
TEST(Runtime, ATaskSpawnedHereStartsAtOnceOnTheSpawnersThread) {
  struct Seen {
    bool started_before_return = false;
    std::thread::id spawner, child;
  };
  auto seen = async::block_on([]() -> Task<Seen> {
    Seen s;
    s.spawner = std::this_thread::get_id();
    std::optional<std::thread::id> child;
    async::StopSignal release;
    auto handle = async::spawn_task(
        [](std::optional<std::thread::id>& child, async::StopSignal release) -> Task<void> {
          child = std::this_thread::get_id();
          co_await release.wait();
        }(child, release),
        async::Place::here);
    s.started_before_return = child.has_value();
    release.stop();
    co_await handle.stopped();
    s.child = child.value_or(std::thread::id());
    co_return s;
  }());
  EXPECT_TRUE(seen.started_before_return);
  EXPECT_EQ(seen.child, seen.spawner);
}

TEST(Runtime, BlockOnRefusesOnAWorkerThread) {
  bool refused = async::block_on([]() -> Task<bool> {
    try {
      async::block_on(async::sleep_for(1ms));
    } catch (const std::logic_error&) {
      co_return true;
    }
    co_return false;
  }());
  EXPECT_TRUE(refused);
}

TEST(Runtime, WithTimeoutFiresAndCancelsTheOperation) {
  struct Case {
    std::chrono::milliseconds op;
    std::chrono::milliseconds limit;
    bool in_time;
  };
  // Operations and limits a minute long, so that the bound below tells them apart on any machine.
  for (auto c : {Case{60000ms, 50ms, false}, Case{1ms, 60000ms, true}}) {
    auto start = Clock::now();
    auto result = async::block_on(async::with_timeout(c.limit, [](auto d) -> Task<int> {
      co_await async::sleep_for(d);
      co_return 7;
    }(c.op)));
    EXPECT_EQ(result.has_value(), c.in_time);
    if (result) {
      EXPECT_EQ(*result, 7);
    }
    EXPECT_LT(Clock::now() - start, 10000ms);
  }
}

TEST(Runtime, WithTimeoutPassesAFailureOfTheOperation) {
  auto failing = []() -> Task<int> {
    co_await async::sleep_for(1ms);
    throw std::runtime_error("broken");
  };
  auto start = Clock::now();
  EXPECT_THROW(async::block_on(async::with_timeout(60s, failing())), std::runtime_error);
  EXPECT_LT(Clock::now() - start, 10s);
}

TEST(AsyncMutex, WaitersWakeInArrivalOrderAndACancelledOneLeavesTheQueue) {
  async::AsyncMutex<std::vector<int>> mutex;
  auto held = async::block_on(mutex.lock());  // held by the test while the waiters queue up
  std::vector<async::TaskHandle> tasks;
  std::vector<int> order_of_wakes;
  std::mutex order_lock;
  for (int i = 0; i < 5; ++i) {
    tasks.push_back(async::spawn_task([](auto& mutex, int i, std::mutex& order_lock,
                                         std::vector<int>& order_of_wakes) -> Task<void> {
      auto guard = co_await mutex.lock();
      guard->push_back(i);
      co_await async::sleep_for(1ms);  // held across an await
      std::lock_guard l(order_lock);
      order_of_wakes.push_back(i);
    }(mutex, i, order_lock, order_of_wakes)));
    // One at a time, so that arrival order is known.
    ASSERT_TRUE(eventually([&] { return mutex.waiting() == static_cast<std::size_t>(i + 1); }));
  }
  tasks[2].abort();
  async::block_on(tasks[2].stopped());
  EXPECT_EQ(mutex.waiting(), 4u);

  held.unlock();
  for (auto& t : tasks) async::block_on(t.stopped());
  EXPECT_EQ(order_of_wakes, (std::vector<int>{0, 1, 3, 4}));
  auto again = mutex.try_lock();
  ASSERT_TRUE(again);
  EXPECT_EQ(**again, (std::vector<int>{0, 1, 3, 4}));
}

TEST(AsyncMutex, GuardReleasesWhenTheHolderIsAborted) {
  async::AsyncMutex<> mutex;
  auto holder = async::spawn_task([](async::AsyncMutex<>& mutex) -> Task<void> {
    auto guard = co_await mutex.lock();
    co_await async::sleep_for(1h);
  }(mutex));
  ASSERT_TRUE(eventually([&] { return !mutex.try_lock().has_value() && !holder.finished(); }));
  holder.abort();
  async::block_on(holder.stopped());
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(OneShot, DeliversTheValueOrTellsThatTheSenderWentAway) {
  auto [tx, rx] = async::oneshot<std::string>();
  std::thread sender([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(tx.send("Run"));
  });
  EXPECT_EQ(async::block_on(rx.receive()), std::optional<std::string>("Run"));
  sender.join();

  auto [tx2, rx2] = async::oneshot<int>();
  { auto dropped = std::move(tx2); }
  EXPECT_EQ(async::block_on(rx2.receive()), std::nullopt);

  auto [tx3, rx3] = async::oneshot<int>();
  { auto dropped = std::move(rx3); }
  EXPECT_FALSE(tx3.send(1));
}

TEST(Notify, WakesEveryWaiterAndMissesNoChangeAfterTheTicket) {
  async::Notify changed;
  std::atomic<int> woken{0};
  std::vector<async::TaskHandle> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(async::spawn_task([](async::Notify& changed, std::atomic<int>& woken) -> Task<void> {
      co_await changed.wait();
      ++woken;
    }(changed, woken)));
  }
  ASSERT_TRUE(eventually([&] { return changed.waiting() == 3; }));
  changed.notify_all();
  for (auto& w : waiters) async::block_on(w.stopped());
  EXPECT_EQ(woken, 3);

  // A change between taking the ticket and waiting ends the wait at once.
  auto ticket = changed.ticket();
  changed.notify_all();
  EXPECT_TRUE(async::block_on(async::with_timeout(1s, changed.wait(ticket))));
  // Without a change the wait goes on.
  EXPECT_FALSE(async::block_on(async::with_timeout(30ms, changed.wait())));
  EXPECT_EQ(changed.waiting(), 0u);
}

TEST(TaskGroup, AbortRunsTheTasksDestructorsBeforeTheWaitReturns) {
  async::TaskGroup group;
  std::atomic<bool> cleaned{false};
  std::atomic<bool> started{false};
  struct Cleanup {
    std::atomic<bool>* flag;
    ~Cleanup() {
      std::this_thread::sleep_for(50ms);  // a slow clean-up still finishes before the wait returns
      flag->store(true);
    }
  };
  async::StopSignal never;
  group.spawn("call-1", [](std::atomic<bool>& cleaned, std::atomic<bool>& started,
                           async::StopSignal never) -> Task<void> {
    Cleanup c{&cleaned};
    started = true;
    co_await never.wait();
  }(cleaned, started, never));
  group.spawn("call-2", async::sleep_for(1h));
  ASSERT_TRUE(eventually([&] { return started.load(); }));

  EXPECT_TRUE(async::block_on(group.abort("call-1")));
  EXPECT_TRUE(cleaned);
  EXPECT_FALSE(async::block_on(group.abort("call-1")));
  EXPECT_EQ(group.prune(), 1u);
}

TEST(StopSignal, ReleasesWaitersAndLaterWaitsReturnAtOnce) {
  async::StopSignal stop;
  auto waiter = async::spawn_task(stop.wait());
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(waiter.finished());
  stop.stop();
  async::block_on(waiter.stopped());
  EXPECT_TRUE(async::block_on(async::with_timeout(1s, stop.wait())));
}

// The main-thread hop under a real GLib main loop run by this test's thread.
class MainLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::main_thread::adopt_current();
    loop_ = g_main_loop_new(g_main_context_default(), FALSE);
  }
  void TearDown() override { g_main_loop_unref(loop_); }
  void run() {
    // A guard against a hang: the loop gives up after a while.
    guint guard = g_timeout_add_seconds(
        10, [](gpointer l) { g_main_loop_quit(static_cast<GMainLoop*>(l)); return G_SOURCE_REMOVE; }, loop_);
    g_main_loop_run(loop_);
    GSource* s = g_main_context_find_source_by_id(g_main_context_default(), guard);
    if (s) g_source_destroy(s);
  }
  void quit() { g_main_loop_quit(loop_); }
  GMainLoop* loop_ = nullptr;
};

TEST_F(MainLoop, HopFromAWorkerRunsOnTheMainThreadAndResumesWithTheResult) {
  const auto main_id = std::this_thread::get_id();
  std::thread::id ran_on;
  bool resumed_on_worker = false;
  async::spawn([](std::thread::id& ran_on, bool& resumed_on_worker, GMainLoop* loop) -> Task<void> {
    ran_on = co_await async::on_main([] { return std::this_thread::get_id(); });
    resumed_on_worker = platform::runtime::on_worker_thread();
    co_await async::on_main([loop] { g_main_loop_quit(loop); });
  }(ran_on, resumed_on_worker, loop_));
  run();
  EXPECT_EQ(ran_on, main_id);
  EXPECT_TRUE(resumed_on_worker);
}

TEST_F(MainLoop, CallsFromTheMainThreadDoNotDeadlock) {
  std::vector<std::string> steps;
  platform::main_thread::post([&] {
    // Inline on the main thread: waiting for itself would never end.
    int v = platform::main_thread::call([&] {
      steps.push_back("call");
      return 5;
    });
    EXPECT_EQ(v, 5);
    platform::main_thread::invoke([&] { steps.push_back("invoke"); });
    platform::main_thread::post([&] {
      steps.push_back("posted");
      quit();
    });
    steps.push_back("after");
  });
  run();
  EXPECT_EQ(steps, (std::vector<std::string>{"call", "invoke", "after", "posted"}));
}

TEST_F(MainLoop, PlainThreadWaitsForTheMainLoopsAnswer) {
  const auto main_id = std::this_thread::get_id();
  std::thread::id answered_on;
  std::thread listener([&] {
    answered_on = platform::main_thread::call([] { return std::this_thread::get_id(); });
    platform::main_thread::post([&] { quit(); });
  });
  run();
  listener.join();
  EXPECT_EQ(answered_on, main_id);
}

}  // namespace
