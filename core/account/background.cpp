// The account task: every tick it re-saves a sign-in the keyring refused, finds out whether the
// service answers while nobody is signed in, renews a due session, fetches the photo once at
// start and delivers the revocations of earlier sign-outs. Ticks never overlap.

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/account/account.hpp"
#include "core/runtime/runtime.hpp"

namespace quorvella_core::account {

namespace asio = boost::asio;

namespace {

// Holds the account only while a tick runs, so the task never keeps it alive.
asio::awaitable<void> ticking(std::weak_ptr<Account> weak, std::chrono::seconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (bool first = true;; first = false) {
    {
      std::shared_ptr<Account> account = weak.lock();
      if (!account) co_return;
      co_await account->tick(first);
    }
    timer.expires_after(period);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace

// Not a coroutine itself: its handle would live in the frame for as long as the task runs.
asio::awaitable<void> Account::background(std::shared_ptr<Account> account) {
  const std::chrono::seconds period = account->config().tick;
  return ticking(std::weak_ptr<Account>(account), period);
}

asio::awaitable<void> Account::tick(bool first) {
  auto self = shared_from_this();
  Account* me = this;
  if (state_.locked()->unpersisted) {
    auto guard = co_await refresh_lock_.lock();
    if (state_.locked()->unpersisted) {
      auto save = [me] { (void)me->persist(); };
      co_await runtime::spawn_blocking(*pool_, save);
    }
  }

  Phase phase = Phase::signed_out;
  bool online = false;
  bool due = false;
  bool may_try = false;
  bool has_user = false;
  {
    const db::Instant now = db::clock_now();
    auto g = state_.locked();
    phase = g->phase;
    online = g->online;
    due = !g->access_token || now >= g->refresh_at;
    may_try = !g->next_try || now >= *g->next_try;
    has_user = g->user.has_value();
  }
  switch (phase) {
    case Phase::signed_out:
    case Phase::ended:
      if (!online || first) {
        (void)co_await probe();
      }
      break;
    case Phase::waiting:
      break;
    case Phase::signed_in:
      if (due && may_try) {
        const Renewal r = co_await current_token();
        if (r.kind == Renewal::Kind::token && first && has_user) {
          co_await fetch_photo();
        }
      }
      break;
  }
  if (state_.locked()->online) {
    co_await send_pending_sign_outs();
  }
}

}  // namespace quorvella_core::account
