// The WebSocket over plain TCP ("ws://"): its stream's code is generated here alone.
#include <boost/beast/websocket/stream.hpp>

#include "core/sync/live/socket_open.hpp"
#include "core/sync/live/socket_parts.hpp"

namespace quorvella_core::sync::live::parts {

boost::asio::awaitable<Opened> open_plain(Strand strand, boost::beast::tcp_stream stream, Opening o) {
  using WS = boost::beast::websocket::stream<boost::beast::tcp_stream>;
  co_return co_await upgrade(Open<WS>::make(strand, nullptr, std::move(stream)), o);
}

}  // namespace quorvella_core::sync::live::parts
