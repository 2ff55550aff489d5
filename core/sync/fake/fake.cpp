/*
 * Answers requests according to a switchable mode: a stop at once, a delayed hand-over or a direct
 * one. `mode_of` turns a word into the mode, and `request` acts on the copy it takes at its start.
 */
#include "core/sync/fake/fake.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvella_core::sync::fake {

namespace asio = boost::asio;
using routing::Stop;

namespace {

constexpr std::string_view offline_words = "the stand-in server is offline";

}  // namespace

Mode mode_of(std::string_view word) {
  if (word == "slow") return Mode{Mode::Kind::slow, slow_delay};
  if (word == "offline") return Mode{Mode::Kind::offline, {}};
  if (word == "update") return Mode{Mode::Kind::update, {}};
  if (word == "signed_out") return Mode{Mode::Kind::signed_out, {}};
  return Mode{};
}

asio::awaitable<routing::RespOrStop> FakeServer::request(std::string method, std::string path,
                                                         std::optional<boost::json::value> body) {
  // The mode is copied out, so no lock is held across the wait below and a switch made during the
  // 8 seconds touches later requests, not this one.
  const Mode now = *mode.locked();
  switch (now.kind) {
    case Mode::Kind::offline: co_return Stop{Stop::Kind::offline, std::string(offline_words)};
    case Mode::Kind::update: co_return Stop{Stop::Kind::update, {}};
    case Mode::Kind::signed_out: co_return Stop{Stop::Kind::sign_in, {}};
    case Mode::Kind::slow: {
      asio::steady_timer timer(co_await asio::this_coro::executor, now.delay);
      co_await timer.async_wait(asio::use_awaitable);
      break;
    }
    case Mode::Kind::normal: break;
  }
  // Slow and normal both arrive here, so with no server behind, a slow request waits its delay
  // first and then answers offline.
  if (!behind_) co_return Stop{Stop::Kind::offline, std::string(offline_words)};
  co_return co_await behind_->request(std::move(method), std::move(path), std::move(body));
}

}  // namespace quorvella_core::sync::fake
