#pragma once
// What the façade's chats ask of the agent host, so it needs no concrete host.

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "core/error/error.hpp"

namespace quorvella_core::assistant::host {

class Host {
 public:
  virtual ~Host() = default;
  // One request of `kind`, answered by the host's reply or a failure of the exchange.
  virtual boost::asio::awaitable<Result<boost::json::value>> request(std::string kind, boost::json::value params) = 0;
  // Drops the chat's tool scope and revokes its token. Never fails.
  virtual void unregister(std::string_view chat) = 0;
  // Returns once the chat has no film call in flight, or fails when `limit` passes first.
  virtual boost::asio::awaitable<Result<void>> wait_for_tools(std::string chat, std::chrono::milliseconds limit) = 0;

 protected:
  Host() = default;
};

}  // namespace quorvella_core::assistant::host
