#pragma once
// A call that must answer at once, made so that it cannot hang the test when it does not: it
// runs on a thread of its own; past the deadline `release` frees what it waits on (again until it
// has answered), and the thread is joined either way.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <type_traits>

namespace test_support {

// The call's result, or nothing when it had not answered by the deadline.
template <class F>
std::optional<std::invoke_result_t<F&>> answer_within(std::chrono::milliseconds deadline, F call,
                                                      const std::function<void()>& release) {
  using R = std::invoke_result_t<F&>;
  std::promise<R> promise;
  auto answer = promise.get_future();
  std::thread caller([&] { promise.set_value(call()); });
  const bool answered = answer.wait_for(deadline) == std::future_status::ready;
  // Released until it has answered: it may reach what it waits on only after a first release.
  if (!answered) {
    do release();
    while (answer.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready);
  }
  caller.join();
  if (!answered) return std::nullopt;
  return answer.get();
}

// Opens the FIFO at `path` for writing and closes it: a reader waiting for a writer goes on (and
// reads the end of the stream).
inline void release_fifo(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

}  // namespace test_support
