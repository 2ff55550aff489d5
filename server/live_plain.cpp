// The live sockets over plain TCP.
#include "server/live.hpp"

namespace quorvella_server {

template boost::asio::awaitable<void> Live::serve<PlainStream>(
    PlainStream&, boost::beast::http::request<boost::beast::http::string_body>, Recorded, std::variant<std::string, Knob>);

}  // namespace quorvella_server
