#include "support/devtools_peer.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;

struct DevtoolsPeer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::unique_ptr<ws::stream<tcp::socket>> stream;
  beast::flat_buffer buffer;
  std::deque<std::string> outbox;
  bool writing = false;

  std::mutex m;
  std::condition_variable arrived;
  std::deque<std::string> received;
  std::thread thread;

  void accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      auto next = std::make_unique<ws::stream<tcp::socket>>(std::move(socket));
      auto* s = next.get();
      s->async_accept([this, next = std::move(next)](beast::error_code aec) mutable {
        if (!aec) {
          stream = std::move(next);
          outbox.clear();
          writing = false;
          read();
        }
        accept();
      });
    });
  }

  void read() {
    auto* s = stream.get();
    s->async_read(buffer, [this, s](beast::error_code ec, std::size_t) {
      if (ec || s != stream.get()) return;
      {
        std::lock_guard lock(m);
        received.push_back(beast::buffers_to_string(buffer.data()));
      }
      buffer.consume(buffer.size());
      arrived.notify_all();
      read();
    });
  }

  void write() {
    if (writing || outbox.empty() || !stream) return;
    writing = true;
    auto* s = stream.get();
    s->text(true);
    s->async_write(asio::buffer(outbox.front()), [this, s](beast::error_code ec, std::size_t) {
      if (s != stream.get()) return;
      writing = false;
      if (ec) return;
      outbox.pop_front();
      write();
    });
  }
};

DevtoolsPeer::DevtoolsPeer() : impl_(std::make_unique<Impl>()) {
  impl_->accept();
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

DevtoolsPeer::~DevtoolsPeer() {
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t DevtoolsPeer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string DevtoolsPeer::address() const { return "ws://127.0.0.1:" + std::to_string(port()) + "/devtools/page/fake"; }

std::optional<std::string> DevtoolsPeer::next(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->m);
  if (!impl_->arrived.wait_for(lock, limit, [&] { return !impl_->received.empty(); })) return std::nullopt;
  auto text = std::move(impl_->received.front());
  impl_->received.pop_front();
  return text;
}

void DevtoolsPeer::send(std::string text) {
  asio::post(impl_->io, [impl = impl_.get(), text = std::move(text)]() mutable {
    impl->outbox.push_back(std::move(text));
    impl->write();
  });
}

void DevtoolsPeer::drop() {
  asio::post(impl_->io, [impl = impl_.get()] {
    if (!impl->stream) return;
    beast::error_code ignored;
    beast::get_lowest_layer(*impl->stream).shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(*impl->stream).close(ignored);
  });
}

}  // namespace test_support
