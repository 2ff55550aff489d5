#pragma once
// Inside the live sockets' connection: what connect (socket.cpp) hands the stream files. The
// WebSocket is one stream type over both transports (base/wire/stream.hpp), instantiated in
// socket_ws.cpp alone, the costliest code of the core to compile, so it is generated once and not
// again where the task logic changes; socket_tls.cpp makes the TLS handshake before it.

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "core/sync/live/socket.hpp"

namespace quorvella_base::wire {
class Stream;
}

namespace quorvella_core::sync::live::parts {

struct Target {
  bool secure = false;
  std::string host;
  std::string port;
  std::string host_header;
  std::string target;
};

// What opening needs besides the stream, all of it alive until the opening ends.
struct Opening {
  const Target& target;
  const net::Headers& headers;
  const Settings& settings;
  std::chrono::steady_clock::time_point deadline;
};

using Strand = boost::asio::strand<boost::asio::any_io_executor>;

Refused net_refusal(std::string text);
Refused net_refusal(const boost::system::error_code& ec);
// A failure once the time limit has passed is the limit's, whatever the layer called it.
Refused failed(const boost::system::error_code& ec, std::chrono::steady_clock::time_point deadline);
bool valid_header(std::string_view name, std::string_view value);

// The upgrade over a connected stream, on `strand`: the socket, reading from then on.
boost::asio::awaitable<Opened> open_plain(Strand strand, boost::beast::tcp_stream stream, Opening o);
// TLS first (the peer's name or address checked against its certificate), then the upgrade.
boost::asio::awaitable<Opened> open_tls(Strand strand, boost::beast::tcp_stream stream, Opening o);
// The upgrade over either transport; `keep` outlives the stream (the TLS configuration).
boost::asio::awaitable<Opened> upgrade(Strand strand, std::shared_ptr<void> keep, quorvella_base::wire::Stream stream,
                                       Opening o);

}  // namespace quorvella_core::sync::live::parts
