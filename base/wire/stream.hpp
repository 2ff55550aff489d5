#pragma once
// The connection under a WebSocket (and the server's HTTP), plain TCP or TLS over it, as one type.
// Beast generates a WebSocket stream's code once per type of the layer under it, and that layer's
// reads and writes once per kind of operation that calls them; over `Stream` the WebSocket is
// generated once for both transports, and each transport's reads, writes and teardown once, for
// one handler type (`Handler`), in wire/plain.cpp and wire/tls.cpp. A handler's associated
// executor, allocator and cancellation slot go through with it: completions run where they ran
// over the concrete stream.
//
// Only the live sockets' connection code includes this (it brings in Beast and Asio's TLS). The
// TLS handshake is made on the concrete `ssl_stream`, before it is wrapped.

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
// Boost's thrown exceptions are put together by other overloads once this is in, as it is in every
// unit of the core (through Outcome): without it the two would build two bodies of one function.
#include <boost/exception/info.hpp>
#include <boost/system/error_code.hpp>

namespace quorvella_base::wire {

// A completion handler of one type, whatever it wraps: Asio's `any_completion_handler` keeps its
// allocator and cancellation slot, and the executor it runs on is kept beside it as an
// `any_io_executor` (Asio 1.81 can't post to the `any_completion_executor` the bare one names).
template <class Signature>
class Handler {
 public:
  using executor_type = boost::asio::any_io_executor;
  using allocator_type = typename boost::asio::any_completion_handler<Signature>::allocator_type;
  using cancellation_slot_type = boost::asio::cancellation_slot;

  template <class H>
  Handler(H&& h, const executor_type& io) : ex_(boost::asio::get_associated_executor(h, io)), h_(std::forward<H>(h)) {}

  executor_type get_executor() const noexcept { return ex_; }
  allocator_type get_allocator() const noexcept { return h_.get_allocator(); }
  cancellation_slot_type get_cancellation_slot() const noexcept { return h_.get_cancellation_slot(); }

  template <class... A>
  void operator()(A&&... a) {
    h_(std::forward<A>(a)...);
  }

 private:
  executor_type ex_;
  boost::asio::any_completion_handler<Signature> h_;
};

class Stream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using error_code = boost::system::error_code;
  using Transferred = Handler<void(error_code, std::size_t)>;
  using Done = Handler<void(error_code)>;
  // A read or write passes on the first this many buffers of its sequence that hold bytes: as
  // many as Asio gathers into one system call, so a write goes out in the pieces it did over the
  // concrete stream (a longer sequence is a short write, which every Beast write carries on from).
  static constexpr std::size_t most_buffers = 64;
  template <class B>
  struct Buffers {
    using value_type = B;
    using const_iterator = const B*;
    const B* begin() const { return at.data(); }
    const B* end() const { return at.data() + n; }
    std::array<B, most_buffers> at{};
    std::size_t n = 0;
  };

  // What a transport does; one for each, in wire/plain.cpp and wire/tls.cpp.
  struct Layer {
    virtual ~Layer() = default;
    virtual boost::beast::tcp_stream& tcp() = 0;
    virtual void read_some(Buffers<boost::asio::mutable_buffer> buffers, Transferred done) = 0;
    virtual void write_some(Buffers<boost::asio::const_buffer> buffers, Transferred done) = 0;
    // The WebSocket's closing of the connection once the close frames are exchanged.
    virtual void teardown(boost::beast::role_type role, error_code& ec) = 0;
    virtual void async_teardown(boost::beast::role_type role, Done done) = 0;
    virtual bool secure() const = 0;
    virtual void async_shutdown(Done done) = 0;
  };

  explicit Stream(std::unique_ptr<Layer> layer) : layer_(std::move(layer)) {}

  executor_type get_executor() { return layer_->tcp().get_executor(); }
  // The TCP connection at the bottom: its time limits and its socket.
  boost::beast::tcp_stream& tcp() { return layer_->tcp(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
        [](auto done, Layer* layer, Buffers<boost::asio::mutable_buffer> b) {
          auto io = layer->tcp().get_executor();
          layer->read_some(b, Transferred(std::move(done), io));
        },
        token, layer_.get(), gather<boost::asio::mutable_buffer>(buffers));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
        [](auto done, Layer* layer, Buffers<boost::asio::const_buffer> b) {
          auto io = layer->tcp().get_executor();
          layer->write_some(b, Transferred(std::move(done), io));
        },
        token, layer_.get(), gather<boost::asio::const_buffer>(buffers));
  }

  // Over TLS.
  bool secure() const { return layer_->secure(); }
  // TLS's own close (close_notify, and the peer's); over plain TCP nothing, done at once.
  template <class Token>
  auto async_shutdown(Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code)>(
        [](auto done, Layer* layer) {
          auto io = layer->tcp().get_executor();
          layer->async_shutdown(Done(std::move(done), io));
        },
        token, layer_.get());
  }

  // Found by Beast's WebSocket through argument-dependent lookup.
  friend void teardown(boost::beast::role_type role, Stream& s, error_code& ec) { s.layer_->teardown(role, ec); }
  template <class H>
  friend void async_teardown(boost::beast::role_type role, Stream& s, H&& handler) {
    s.layer_->async_teardown(role, Done(std::forward<H>(handler), s.get_executor()));
  }
  // Closing the socket, as for the stream it wraps (a timeout, a cancelled close).
  friend void beast_close_socket(Stream& s) {
    error_code ignored;
    s.layer_->tcp().socket().close(ignored);
  }

 private:
  // The first buffers of a sequence that hold bytes.
  template <class B, class Sequence>
  static Buffers<B> gather(const Sequence& buffers) {
    Buffers<B> out;
    auto end = boost::asio::buffer_sequence_end(buffers);
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != end && out.n < most_buffers; ++it) {
      B b(*it);
      if (b.size() > 0) out.at[out.n++] = b;
    }
    return out;
  }

  std::unique_ptr<Layer> layer_;
};

// Over plain TCP ("ws://").
Stream plain(boost::beast::tcp_stream stream);
// Over TLS ("wss://") whose handshake is done; closing shuts TLS down first, then the socket.
Stream tls(boost::beast::ssl_stream<boost::beast::tcp_stream> stream);

}  // namespace quorvella_base::wire
