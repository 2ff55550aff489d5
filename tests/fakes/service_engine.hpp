#pragma once
// The sync engine's authenticated request as the presses use it, over the program's transport
// and an access token: no headers → Stop sign_in; 401 → one refresh and one retry, a second 401
// (or a refresh that says no) → sign_in; 426 → update; no answer → offline. Beside it the token of
// a user the local server signed, with the refreshes counted.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "core/cloud_gen/cloud_gen.hpp"
#include "core/sync/net/transport.hpp"
#include "server/server.hpp"

namespace quorvella_test {

namespace net = quorvella_core::sync::net;

class ServerToken final : public net::AccessToken {
 public:
  ServerToken(quorvella_server::Server& server, std::string user) : server_(server), user_(std::move(user)) {}

  boost::asio::awaitable<std::optional<net::Headers>> headers() override;
  boost::asio::awaitable<bool> refresh() override;

  // Set: these headers in place of the user's token (an empty list: none at all).
  void put(std::optional<net::Headers> headers);
  void sign_out() { signed_out_ = true; }
  int refreshes() const { return refreshes_; }

 private:
  quorvella_server::Server& server_;
  std::string user_;
  std::mutex mutex_;
  std::optional<net::Headers> put_;
  std::atomic<bool> signed_out_{false};
  std::atomic<int> refreshes_{0};
};

class ServiceEngine : public quorvella_core::cloud_gen::Engine {
 public:
  ServiceEngine(std::shared_ptr<net::Transport> transport, std::shared_ptr<net::AccessToken> token);
  // Over `Http` to the server's TLS address with its CA, as "user-1".
  ServiceEngine(boost::asio::any_io_executor ex, quorvella_server::Server& server);

  boost::asio::awaitable<quorvella_core::routing::RespOrStop> request(std::string method, std::string path,
                                                                      std::optional<boost::json::value> body) override;
  quorvella_core::sync::worker::SyncState status() const override { return state.load(); }
  void poke() override { ++pokes; }

  std::atomic<quorvella_core::sync::worker::SyncState> state{quorvella_core::sync::worker::SyncState::Saved};
  std::atomic<int> pokes{0};
  std::atomic<int> sent{0};
  std::shared_ptr<net::Transport> transport;
  std::shared_ptr<net::AccessToken> token;
};

}  // namespace quorvella_test
