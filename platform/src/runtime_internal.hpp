#pragma once
// The runtime's workers, for the platform sources that own descriptors or timers on them.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

namespace platform::runtime::detail {

// The calling worker's io_context; from any other thread, the next worker's.
boost::asio::io_context& io();
// The next worker in turn, for a new task: the task runs there, on that one thread, to its end.
boost::asio::any_io_executor next_worker();
// The calling worker; from any other thread, the next one.
boost::asio::any_io_executor this_worker();

}  // namespace platform::runtime::detail
