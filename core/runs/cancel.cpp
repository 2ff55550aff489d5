/*
 * Puts a PUT to fal's cancel address through the client's `auth` once, then sends that same
 * request until an HTTP answer of whatever kind arrives, three times at most.
 */
#include "core/runs/cancel.hpp"

#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "base/json.hpp"

namespace quorvella_core::runs {

namespace asio = boost::asio;

asio::awaitable<bool> cancel_at_fal(quorvella_gen::fal::FalClient client, std::string cancel_url) {
  constexpr int attempts = 3;
  quorvella_gen::http::Request put;
  put.method = "PUT";
  put.url = std::move(cancel_url);
  auto keyed = client.auth(std::move(put));
  if (!keyed) {
    // Sending again would be refused again.
    spdlog::warn("couldn't cancel at fal: {}", keyed.error());
    co_return false;
  }
  for (int attempt = 0;; ++attempt) {
    auto answer = co_await client.web().send(keyed.value());
    if (answer) {
      const auto& r = answer.value();
      // An answer with a failure status is final, as is a body that doesn't read; only a transport
      // failure leads to another attempt.
      if (!r.success()) co_return false;
      auto body = quorvella_base::json::parse_strict(r.body);
      if (!body || !body.value().is_object()) co_return false;
      const auto* status = body.value().get_object().if_contains("status");
      co_return status != nullptr && status->is_string() && status->get_string() == "CANCELLATION_REQUESTED";
    }
    if (attempt == attempts - 1) {
      spdlog::warn("couldn't cancel at fal: {}", answer.error());
      co_return false;
    }
    asio::steady_timer wait(co_await asio::this_coro::executor);
    // Attempt 0 waits 300 ms and attempt 1 waits 600 ms; attempt 2 has returned above, so no wait
    // follows the last failure.
    wait.expires_after(std::chrono::milliseconds(300 * attempt + 300));
    co_await wait.async_wait(asio::use_awaitable);
  }
}

}  // namespace quorvella_core::runs
