#pragma once
// Taking something down step by step: every step runs whatever the ones before it gave, a step
// that throws included, and the first failure is the answer.

#include <string>
#include <string_view>
#include <type_traits>

#include "platform/result.hpp"
#include "platform/task.hpp"

namespace platform {

class Teardown {
 public:
  // The outcome of a step that ran; the first failure is kept.
  void keep(Status step);
  // Inside the catch block of the step `what` ("Closing the browsers"): the exception in flight
  // is that step's failure. A task's cancellation is rethrown, since it must go on.
  void caught(std::string_view what);
  // Runs a step that gives a Status or nothing.
  template <class F>
  void run(std::string_view what, F&& step) {
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
        step();
      } else {
        keep(step());
      }
    } catch (...) {
      caught(what);
    }
  }
  // The same for a step that is a task: awaited to its end, its failure or exception kept. Build
  // the step in a statement of its own and await this in the next (see platform/async.hpp).
  async::Task<void> run_task(std::string what, async::Task<Status> step);
  async::Task<void> run_task(std::string what, async::Task<void> step);
  // The first failure, or success.
  const Status& result() const { return first_; }

 private:
  Status first_;
};

}  // namespace platform
