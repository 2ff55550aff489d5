// The connection under a WebSocket over TLS: the TLS stream's reads and writes, and its
// teardown as Beast's WebSocket over TLS makes it (TLS shut down, then the socket's).
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "base/wire/stream.hpp"

namespace quorvella_base::wire {

namespace {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

class Tls final : public Stream::Layer {
 public:
  explicit Tls(TlsStream stream) : stream_(std::move(stream)) {}

  boost::beast::tcp_stream& tcp() override { return stream_.next_layer(); }

  void read_some(Stream::Buffers<boost::asio::mutable_buffer> buffers, Stream::Transferred done) override {
    stream_.async_read_some(buffers, std::move(done));
  }

  void write_some(Stream::Buffers<boost::asio::const_buffer> buffers, Stream::Transferred done) override {
    stream_.async_write_some(buffers, std::move(done));
  }

  void teardown(boost::beast::role_type role, Stream::error_code& ec) override {
    using boost::beast::websocket::teardown;
    teardown(role, stream_, ec);
  }

  void async_teardown(boost::beast::role_type role, Stream::Done done) override {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream_, std::move(done));
  }

  bool secure() const override { return true; }

  void async_shutdown(Stream::Done done) override { stream_.async_shutdown(std::move(done)); }

 private:
  TlsStream stream_;
};

}  // namespace

Stream tls(TlsStream stream) { return Stream(std::make_unique<Tls>(std::move(stream))); }

}  // namespace quorvella_base::wire
