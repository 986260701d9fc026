#pragma once
// The runtime's io_context, for the platform sources that own descriptors or timers on it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

namespace platform::runtime::detail {

boost::asio::io_context& io();
// A fresh strand of the io_context: one per task, so a task never runs on two threads at once.
boost::asio::any_io_executor new_strand();

}  // namespace platform::runtime::detail
