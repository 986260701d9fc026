// The device session's answer readers and its transition lock.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "src/device/device.hpp"

namespace device = orvane_desktop::device;

TEST(TokenPair, ReadsTheWholeBodyAndNamesOnlyFields) {
  auto pair = device::TokenPair::read(R"( {"access_token":"a.b.c","extra":[1],"refresh_token":"r-secret"} )");
  ASSERT_TRUE(pair) << pair.error();
  EXPECT_EQ(pair->access_token, "a.b.c");
  EXPECT_EQ(pair->refresh_token, "r-secret");

  struct Case {
    const char* body;
    const char* error;
  };
  for (const Case& c : {
           Case{R"({"access_token":"a","refresh_token":"r-secret","refresh_token":"r2"})",
                "duplicate field `refresh_token`"},
           Case{R"({"access_token":"a","extra":1,"extra":2,"refresh_token":"r-secret"})", "duplicate field `extra`"},
           Case{R"({"access_token":"a"})", "missing field `refresh_token`"},
           Case{R"({"access_token":"a","refresh_token":["r-secret"]})",
                "invalid type of field `refresh_token`, expected a string"},
           Case{R"({"access_token":"a","refresh_token":"r-secret"} x)", "The answer is not one JSON object."},
           Case{R"(["a","r-secret"])", "The answer is not one JSON object."},
           Case{"", "The answer is not one JSON object."},
       }) {
    SCOPED_TRACE(c.body);
    auto r = device::TokenPair::read(c.body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(Me, ReadsTheEmail) {
  auto me = device::Me::read(R"({"email":"p@example.com","name":"P"})");
  ASSERT_TRUE(me);
  EXPECT_EQ(me->email, "p@example.com");
  EXPECT_FALSE(device::Me::read(R"({"email":null})"));
  EXPECT_FALSE(device::Me::read(R"({})"));
}

TEST(Transition, OneHolderAtATimeAndReleasedFromAnotherThread) {
  device::Device d;
  auto first = device::transition_blocking(d);
  std::atomic<bool> second_held{false};
  std::thread waiter([&] {
    auto second = device::transition_blocking(d);
    second_held = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(second_held);
  EXPECT_FALSE(d.transition.try_lock());
  // The guard is owned: it can move to another thread and be dropped there.
  std::thread([g = std::move(first)]() mutable { g.unlock(); }).join();
  waiter.join();
  EXPECT_TRUE(second_held);
  EXPECT_TRUE(d.transition.try_lock());
}
