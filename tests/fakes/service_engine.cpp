/*
 * Sends a request with the headers the token yields at that moment and turns the transport's
 * outcome into a Resp or a Stop. The token is asked again on each attempt, so a refresh can change
 * what the second one carries. Statuses other than 401 and 426 pass through, so a 500 reaches the
 * caller as a Resp.
 */
#include "tests/fakes/service_engine.hpp"

#include "core/sync/net/http.hpp"

namespace quorvella_test {

using quorvella_core::routing::Resp;
using quorvella_core::routing::Stop;

boost::asio::awaitable<std::optional<net::Headers>> ServerToken::headers() {
  if (signed_out_) co_return std::nullopt;
  {
    // The lock ends with this block, so it isn't held while the server makes a token.
    std::lock_guard lock(mutex_);
    if (put_) co_return put_->empty() ? std::nullopt : put_;
  }
  co_return net::Headers{{"authorization", "Bearer " + server_.token_for(user_)}};
}

boost::asio::awaitable<bool> ServerToken::refresh() {
  ++refreshes_;
  co_return !signed_out_;
}

void ServerToken::put(std::optional<net::Headers> headers) {
  std::lock_guard lock(mutex_);
  put_ = std::move(headers);
}

ServiceEngine::ServiceEngine(std::shared_ptr<net::Transport> t, std::shared_ptr<net::AccessToken> k)
    : transport(std::move(t)), token(std::move(k)) {}

ServiceEngine::ServiceEngine(boost::asio::any_io_executor ex, quorvella_server::Server& server)
    : ServiceEngine(std::make_shared<net::Http>(ex, server.base(), "0.4.5", server.ca_file().string()),
                    std::make_shared<ServerToken>(server, "user-1")) {}

boost::asio::awaitable<quorvella_core::routing::RespOrStop> ServiceEngine::request(
    std::string method, std::string path, std::optional<boost::json::value> body) {
  // Counted once a call, so a retry after a 401 doesn't add to it.
  ++sent;
  net::Req req{std::move(method), std::move(path), std::move(body), {}};
  bool refreshed = false;
  for (;;) {
    auto headers = co_await token->headers();
    if (!headers) co_return Stop{Stop::Kind::sign_in, {}};
    // The transport takes its request by move; the copy keeps `req` whole for the retry.
    net::Req attempt = req;
    attempt.headers = std::move(*headers);
    auto got = co_await transport->call(std::move(attempt));
    if (!got) co_return Stop{Stop::Kind::offline, got.error().text};
    auto& r = got.value();
    if (r.status == 426) co_return Stop{Stop::Kind::update, {}};
    if (r.status == 401) {
      // `refreshed` is tested first, so a second 401 stops without asking for another refresh.
      if (refreshed || !co_await token->refresh()) co_return Stop{Stop::Kind::sign_in, {}};
      refreshed = true;
      continue;
    }
    co_return Resp{r.status, std::move(r.body)};
  }
}

}  // namespace quorvella_test
