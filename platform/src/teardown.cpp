#include "platform/teardown.hpp"

#include <exception>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "platform/async.hpp"

namespace platform {

void Teardown::keep(Status step) {
  if (first_ && !step) first_ = std::move(step);
}

void Teardown::caught(std::string_view what) {
  std::string failure(what);
  try {
    throw;
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
    failure += std::string(" failed: ") + e.what();
  } catch (const std::exception& e) {
    failure += std::string(" failed: ") + e.what();
  } catch (...) {
    failure += " failed";
  }
  if (!failure.ends_with('.')) failure += '.';
  keep(fail(std::move(failure)));
}

async::Task<void> Teardown::run_task(std::string what, async::Task<Status> step) {
  try {
    keep(co_await std::move(step));
  } catch (...) {
    caught(what);
  }
}

async::Task<void> Teardown::run_task(std::string what, async::Task<void> step) {
  try {
    co_await std::move(step);
  } catch (...) {
    caught(what);
  }
}

}  // namespace platform
