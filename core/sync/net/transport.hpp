#pragma once
// The API server's transport as its callers see it: one request (`Req`), its usable answer
// (`Resp`) or why there was none (`Offline`), and the source of the access token's headers.
// What 401, 426 or 429 mean is the callers' business; the transport only reads the answer.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "base/errors.hpp"

namespace quorvella_core::sync::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Sent on every request and socket.
inline constexpr std::string_view protocol = "1";
inline constexpr std::string_view protocol_header = "x-quorvella-protocol";
inline constexpr std::string_view app_header = "x-quorvella-app";

struct Req {
  std::string method = "GET";  // "POST" sends a POST; anything else a GET
  std::string path;            // after the base as it is, query included
  std::optional<boost::json::value> body;
  Headers headers;  // after the protocol's, in order (the token's)
};

struct Resp {
  std::uint16_t status = 0;
  boost::json::value body;  // null when the answer carried no JSON
  std::optional<std::chrono::seconds> retry_after;  // at most an hour
};

// No usable answer: the client's words (without the address), or "unreadable answer ({})" or
// "not our service ({})" with the status.
struct Offline {
  std::string text;
};

using Called = quorvella_base::Outcome<Resp, Offline>;

class Transport {
 public:
  virtual ~Transport() = default;
  // Never retries and never waits out a Retry-After; it only reports it.
  virtual boost::asio::awaitable<Called> call(Req req) = 0;
};

// Where the access token comes from (the signed-in account).
class AccessToken {
 public:
  virtual ~AccessToken() = default;
  // The headers to send; none when nobody is signed in or the session can't be used.
  virtual boost::asio::awaitable<std::optional<Headers>> headers() = 0;
  // After a refused token: whether sending again is worth it (a new token, or try later).
  virtual boost::asio::awaitable<bool> refresh() = 0;
  // Whether someone is signed in now, without asking for a token; a source that always holds a
  // session says so.
  virtual bool signed_in() const { return true; }
};

// A Retry-After of whole seconds (visible ASCII, trimmed, one leading "+" allowed), capped at an
// hour; none for anything else, the date form included.
std::optional<std::chrono::seconds> retry_after(std::string_view value);
// Whether a content type says JSON: "application/json" first, exactly (a parameter may follow).
bool is_json(std::string_view content_type);

}  // namespace quorvella_core::sync::net
