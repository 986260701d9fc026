#include "platform/teardown.hpp"

#include <exception>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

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

}  // namespace platform
