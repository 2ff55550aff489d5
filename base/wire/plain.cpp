// The connection under a WebSocket over plain TCP: the stream's reads and writes, and the
// teardown Beast gives a TCP socket.
#include <boost/asio/append.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "base/wire/stream.hpp"

namespace quorvella_base::wire {

namespace {

// Carries a Stream's calls to the Beast TCP stream it owns. plain() moves that stream into a Plain
// and gives it to Stream as its Layer, so reads, writes and teardowns come in through virtual
// calls, with their handlers already wrapped in the one Handler type.
class Plain final : public Stream::Layer {
 public:
  explicit Plain(boost::beast::tcp_stream stream) : stream_(std::move(stream)) {}

  boost::beast::tcp_stream& tcp() override { return stream_; }

  void read_some(Stream::Buffers<boost::asio::mutable_buffer> buffers, Stream::Transferred done) override {
    stream_.async_read_some(buffers, std::move(done));
  }

  void write_some(Stream::Buffers<boost::asio::const_buffer> buffers, Stream::Transferred done) override {
    stream_.async_write_some(buffers, std::move(done));
  }

  void teardown(boost::beast::role_type role, Stream::error_code& ec) override {
    boost::beast::websocket::teardown(role, stream_.socket(), ec);
  }

  void async_teardown(boost::beast::role_type role, Stream::Done done) override {
    boost::beast::websocket::async_teardown(role, stream_.socket(), std::move(done));
  }

  bool secure() const override { return false; }

  void async_shutdown(Stream::Done done) override {
    // There is no close of its own to make, but the handler still mustn't run inside the call that
    // started the operation, so it is posted; append supplies the argument its signature needs, a
    // default error_code, meaning success.
    boost::asio::post(boost::asio::append(std::move(done), Stream::error_code()));
  }

 private:
  boost::beast::tcp_stream stream_;
};

}  // namespace

Stream plain(boost::beast::tcp_stream stream) { return Stream(std::make_unique<Plain>(std::move(stream))); }

}  // namespace quorvella_base::wire
