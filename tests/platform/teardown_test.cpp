#include "platform/teardown.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "platform/async.hpp"

namespace {

using platform::Status;
using platform::Teardown;
using platform::async::Task;

Task<Status> giving(std::vector<std::string>& ran, std::string name, Status outcome) {
  ran.push_back(std::move(name));
  co_return outcome;
}

Task<void> throwing(std::vector<std::string>& ran, std::string name) {
  ran.push_back(std::move(name));
  throw std::runtime_error("it would not stop");
  co_return;
}

// Task steps run in turn whatever the ones before gave, thrown or given; the first failure is the
// answer, worded for a step that threw.
TEST(Teardown, TaskStepsAllRunAndTheFirstFailureIsTheAnswer) {
  std::vector<std::string> ran;
  auto result = platform::async::block_on([](std::vector<std::string>& ran) -> Task<Status> {
    Teardown down;
    auto first = down.run_task("Closing the coding agents", throwing(ran, "agents"));
    co_await std::move(first);
    auto second = down.run_task("Removing routine permissions", giving(ran, "routines", platform::fail("Later.")));
    co_await std::move(second);
    down.run("Reporting the link's status", [&] { ran.push_back("status"); });
    auto third = down.run_task("Closing the browsers", giving(ran, "browsers", platform::ok()));
    co_await std::move(third);
    co_return down.result();
  }(ran));
  EXPECT_EQ(ran, (std::vector<std::string>{"agents", "routines", "status", "browsers"}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Closing the coding agents failed: it would not stop.");
}

// A task's cancellation is not a step's failure: it goes on, so the task unwinds.
TEST(Teardown, ACancelledStepIsRethrown) {
  auto cancelled = []() -> Task<void> {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
    co_return;
  };
  EXPECT_THROW(platform::async::block_on([](auto step) -> Task<void> {
                 Teardown down;
                 auto awaited = down.run_task("Closing the browsers", step());
                 co_await std::move(awaited);
               }(cancelled)),
               boost::system::system_error);
}

}  // namespace
