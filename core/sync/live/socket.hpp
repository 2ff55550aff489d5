#pragma once
// The live sockets' connection, shared by the doorbell and the film room: the socket address of
// the API server's base, opening a WebSocket with the protocol headers and the token's within
// 20 s (TLS through OpenSSL, the system's trust plus the local server's CA), the reasons it
// couldn't open, and the fingerprint of this computer's network. Beast and Asio's TLS stay in
// socket.cpp and its stream files: an open socket is the small interface `Socket`.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/errors.hpp"
#include "core/sync/live/bell.hpp"
#include "core/sync/net/transport.hpp"

namespace quorvella_core::sync::live {

// Why a socket could not be opened.
struct Refused {
  struct Status {
    std::uint16_t status = 0;
    std::optional<std::chrono::seconds> retry_after;
  };
  struct Net {
    std::string text;
  };
  std::variant<Status, Net> why;

  const Status* status() const { return std::get_if<Status>(&why); }
  // `Status { status: 426, retry_after: Some(120s) }` or `Net("timed out")`.
  std::string debug() const;
};

// One open WebSocket, owned by one task. Messages keep arriving while the owner waits on other
// things; `read` takes the next.
class Socket {
 public:
  struct Message {
    enum class Kind { text, binary, close, ended };
    Kind kind = Kind::ended;
    std::string data;                   // a text or binary message; for `ended` the reason
    std::optional<std::uint16_t> code;  // a close frame's code, when it had one
  };

  virtual ~Socket() = default;
  // The next message that came in already, if any.
  virtual std::optional<Message> take() = 0;
  // Until a message may have come in; given up (cancelled), it loses nothing.
  virtual boost::asio::awaitable<void> arrival() = 0;
  // Rings when a message may have come in, for a task that waits on more than the socket.
  virtual const Bell& arrived() const = 0;
  // The next message, waiting for it.
  boost::asio::awaitable<Message> read();
  // False when the text could not be written.
  virtual boost::asio::awaitable<bool> send(std::string text) = 0;
  // A close frame with 1000, given at most 2 s; any failure is ignored.
  virtual boost::asio::awaitable<void> bye() = 0;
};

// How the sockets are opened: the program's version for "x-quorvella-app", a CA trusted beside
// the system's (empty for none), and the time limit.
struct Settings {
  std::string app_version;
  std::string ca_file;
  std::chrono::milliseconds limit = std::chrono::seconds(20);
};

// "https://h/x/" → "wss://h/x/v1/live", "http://…" → "ws://…"; none for any other base.
std::optional<std::string> ws_url(std::string_view base);

using Opened = quorvella_base::Outcome<std::unique_ptr<Socket>, Refused>;
// Opens a socket to `url` with the protocol headers, then `headers` (a pair that isn't valid
// header text is left out).
boost::asio::awaitable<Opened> connect(std::string url, net::Headers headers, Settings settings);

// A 64-bit fingerprint of the interfaces that are up, not loopback, with their IPv4 addresses;
// 0 when they can't be listed.
std::uint64_t net_signature();

}  // namespace quorvella_core::sync::live
