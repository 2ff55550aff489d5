#pragma once
// The stand-in for the API server that a developer build's sync engine may ask instead of the
// real one, and its network mode, which the developer tools switch while the program runs: in
// the normal mode every request goes on to the server behind it; slow hands it on later; offline,
// update and signed_out answer the stop the engine meets when the real server is so.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "core/locks/locked.hpp"
#include "core/routing/request.hpp"

namespace quorvella_core::sync::fake {

struct Mode {
  enum class Kind { normal, slow, offline, update, signed_out };
  Kind kind = Kind::normal;
  std::chrono::milliseconds delay{0};  // slow only: how long each request waits first
  bool operator==(const Mode&) const = default;
};

// How long "slow" makes every request wait.
inline constexpr std::chrono::seconds slow_delay{8};

// The developer tool's word, compared byte for byte: "slow", "offline", "update", "signed_out";
// any other word, the empty one included, is the normal mode.
Mode mode_of(std::string_view word);

class FakeServer final : public routing::Requester {
 public:
  // `behind` answers in the normal and slow modes; none answers those offline too.
  explicit FakeServer(std::shared_ptr<routing::Requester> behind) : behind_(std::move(behind)) {}

  // Reads the mode once, when the request comes.
  boost::asio::awaitable<routing::RespOrStop> request(std::string method, std::string path,
                                                      std::optional<boost::json::value> body) override;

  locks::Locked<Mode> mode;

 private:
  std::shared_ptr<routing::Requester> behind_;
};

}  // namespace quorvella_core::sync::fake
