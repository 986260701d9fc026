#pragma once
// Cancelling a socket operation of the HTTP and WebSocket clients by closing its connection.
// Beast's composed operations do not look at a cancellation between their own steps: one emitted
// while such an operation has posted a step of its own finds no pending socket operation, and the
// read it starts next waits for the peer's next bytes. A closed socket fails whatever comes.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/system/system_error.hpp>

namespace platform::cancel_closes {

// While an operation of the socket is awaited, cancelling the awaiting task runs `close` (Beast
// cannot give up a single read or write and keep the stream), so the operation ends at once; the
// task then unwinds with operation_aborted, as every other wait does.
class CancelCloses {
 public:
  template <class Close>
  CancelCloses(boost::asio::cancellation_state state, Close close) : state_(state), slot_(state.slot()) {
    if (slot_.is_connected()) slot_.assign([close](boost::asio::cancellation_type) mutable { close(); });
  }
  ~CancelCloses() {
    if (slot_.is_connected()) slot_.clear();
  }
  CancelCloses(const CancelCloses&) = delete;
  CancelCloses& operator=(const CancelCloses&) = delete;
  void throw_if_cancelled() const {
    if (state_.cancelled() != boost::asio::cancellation_type::none)
      throw boost::system::system_error(boost::asio::error::operation_aborted);
  }

 private:
  boost::asio::cancellation_state state_;
  boost::asio::cancellation_slot slot_;
};

// The operation is not cancellable by itself: CancelCloses above stands for it.
template <class Token>
auto uncancellable(Token token) {
  return boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), std::move(token));
}

// Shuts the connection under `stream` down and closes it (the TCP socket under TLS too).
template <class Stream>
void close_lowest(Stream& stream) {
  boost::system::error_code ignored;
  auto& socket = boost::beast::get_lowest_layer(stream);
  socket.shutdown(socket.shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace platform::cancel_closes
