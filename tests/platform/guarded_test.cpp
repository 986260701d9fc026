#include "platform/guarded.hpp"

#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using platform::Guarded;

TEST(Guarded, ThrowInsidePoisons) {
  Guarded<int> g(1);
  try {
    auto lock = g.lock();
    ASSERT_TRUE(lock);
    **lock = 2;
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(g.poisoned());
  auto again = g.lock();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "poisoned lock: another task failed inside");
  // Teardown can still take what is there.
  EXPECT_EQ(*g.lock_ignoring_poison(), 2);
}

TEST(Guarded, NormalReleaseDoesNotPoisonEvenDuringUnwinding) {
  Guarded<int> g(0);
  struct TakesLockInDestructor {
    Guarded<int>* g;
    ~TakesLockInDestructor() { **g->lock() += 1; }
  };
  try {
    TakesLockInDestructor t{&g};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  // A lock taken and released entirely inside the unwinding is not a failure inside it.
  EXPECT_FALSE(g.poisoned());
  EXPECT_EQ(*g.lock_ignoring_poison(), 1);
}

TEST(Guarded, SerialisesThreads) {
  Guarded<int> g(0);
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) **g.lock() += 1;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(*g.lock_ignoring_poison(), 80000);
}
