#pragma once
// Only the name of a task (an Asio awaitable), without Asio itself: enough for headers that
// declare coroutines. Creating, awaiting or running one needs platform/async.hpp.

namespace boost::asio {
class any_io_executor;
template <typename T, typename Executor>
class awaitable;
}  // namespace boost::asio

namespace platform::async {

template <class T = void>
using Task = boost::asio::awaitable<T, boost::asio::any_io_executor>;

}  // namespace platform::async
