#pragma once
// An access token that is always the same text and never renews.

#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/sync/net/http.hpp"

namespace quorvella_test {

class FixedToken final : public quorvella_core::sync::net::AccessToken {
 public:
  explicit FixedToken(std::string token) : token_(std::move(token)) {}
  boost::asio::awaitable<std::optional<quorvella_core::sync::net::Headers>> headers() override {
    co_return quorvella_core::sync::net::Headers{{"authorization", "Bearer " + token_}};
  }
  boost::asio::awaitable<bool> refresh() override { co_return false; }

 private:
  std::string token_;
};

}  // namespace quorvella_test
