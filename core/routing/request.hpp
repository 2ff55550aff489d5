#pragma once
// What the routing exchanges need of the sync engine's authenticated request: a method, a path on
// the API server and an optional JSON body, answered with a status and a JSON body, or a stop.
// The sync engine implements it; tests script it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

namespace quorvella_core::routing {

// An answer; never 401 (retried once after a refresh) or 426 (`Stop::update`).
struct Resp {
  std::uint16_t status = 0;
  boost::json::value body;
};

// Why a request got no answer the caller can use.
struct Stop {
  // retry: a transient refusal (a status, perhaps a wait); local: this program's own failure.
  enum class Kind { offline, update, sign_in, retry, local };
  Kind kind = Kind::offline;
  std::string text;  // offline and local: the words
  std::uint16_t status = 0;  // retry only
  std::optional<std::uint32_t> wait_seconds = std::nullopt;  // retry only
};

// The server's answer, or why there is none.
using RespOrStop = std::variant<Resp, Stop>;

inline constexpr std::string_view sign_in_text = "Sign in to keep saving";
inline constexpr std::string_view update_text = "Update to keep saving";

class Requester {
 public:
  virtual ~Requester() = default;
  virtual boost::asio::awaitable<RespOrStop> request(std::string method, std::string path,
                                                     std::optional<boost::json::value> body) = 0;
};

}  // namespace quorvella_core::routing
