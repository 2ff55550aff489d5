/*
 * Turns two bells and a timer into passes run one after another. `looping` is a single coroutine
 * with its state in local variables: it waits in `first_of` or sleeps off a failure, keeps the gap
 * to the last pass, runs the next one and lets `next_wait` turn the result into the wait for the
 * next turn. That wait steers the loop: zero means listen to the bells, more means sleep first and
 * then run a full pass. `state_after` stands apart and maps the same result to a status.
 */
#include "core/sync/worker/loop.hpp"

#include <algorithm>
#include <random>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "core/sync/live/own_strand.hpp"
#include "core/sync/worker/engine.hpp"

namespace quorvella_core::sync::worker {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

class SteadyLoopClock final : public LoopClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  asio::awaitable<void> sleep(milliseconds d) override {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(d);
    // A cancelled wait comes back as an error code in the tuple, not as an exception, so a return
    // from here doesn't prove that the time has passed; `first_of` asks the clock.
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
};

enum class Woke { counted, poke, timer };

milliseconds since(LoopClock& clock, LoopClock::time_point then) {
  return std::chrono::duration_cast<milliseconds>(clock.now() - then);
}

// The first of the two signals and a timer of `d`; when several are ready at once, one of them
// at random, each as likely. The signals not picked keep their permits.
asio::awaitable<Woke> first_of(const live::Bell& counted, const live::Bell& poke, LoopClock& clock, milliseconds d,
                               const Draw& draw) {
  const auto deadline = clock.now() + d;
  co_await (counted.ready() || poke.ready() || clock.sleep(d));
  const bool c = counted.try_take();
  const bool p = poke.try_take();
  std::vector<Woke> ready;
  if (c) ready.push_back(Woke::counted);
  if (p) ready.push_back(Woke::poke);
  // The timer also stands in when neither permit could be taken, so `ready` is never empty and the
  // index below is valid.
  if (clock.now() >= deadline || ready.empty()) ready.push_back(Woke::timer);
  const Woke picked = ready[ready.size() == 1 ? 0 : static_cast<std::size_t>(draw(ready.size() - 1))];
  // Both permits were taken above to see what was ready; the one not picked is given back, or its
  // wake-up would be lost.
  if (c && picked != Woke::counted) counted.notify();
  if (p && picked != Woke::poke) poke.notify();
  co_return picked;
}

}  // namespace

std::shared_ptr<LoopClock> steady_loop_clock() { return std::make_shared<SteadyLoopClock>(); }

// Copies of the returned function share one generator and its lock, so they draw from one sequence
// and may be called from several threads.
Draw system_draw() {
  auto random = std::make_shared<std::mt19937_64>(std::random_device{}());
  auto mutex = std::make_shared<std::mutex>();
  return [random, mutex](std::uint64_t most) {
    std::lock_guard lock(*mutex);
    return std::uniform_int_distribution<std::uint64_t>(0, most)(*random);
  };
}

// The result lies between the base and twice the base: after no wait 500 to 1000 ms, after 800 ms
// 800 to 1600 ms, and after 30 s or more 30 to 60 s.
milliseconds backoff(milliseconds prev, const Draw& draw) {
  const milliseconds base = prev.count() <= 0 ? backoff_first : std::min(prev, backoff_widest);
  return base + milliseconds(static_cast<std::int64_t>(draw(static_cast<std::uint64_t>(base.count()))));
}

milliseconds next_wait(milliseconds prev, const std::optional<Stop>& result, const Draw& draw) {
  if (!result) return milliseconds(0);
  switch (result->kind) {
    case Stop::Kind::update:
    case Stop::Kind::sign_in: return signed_out_wait;
    case Stop::Kind::retry: {
      // No Retry-After counts as 0 s, which leaves the backoff in force. Asked for 5 s on a first
      // failure, the loop waits 5 s, since the backoff is 1 s at most.
      const milliseconds asked = std::chrono::seconds(result->wait_seconds.value_or(0));
      return std::max(backoff(prev, draw), asked);
    }
    case Stop::Kind::offline:
    case Stop::Kind::local: break;
  }
  return backoff(prev, draw);
}

std::optional<SyncState> state_after(const std::optional<Stop>& result, SyncState current) {
  if (!result) return std::nullopt;
  switch (result->kind) {
    // Losing the connection doesn't undo the need for an update, so that state outlasts an offline
    // pass.
    case Stop::Kind::offline: return current == SyncState::Update ? SyncState::Update : SyncState::Offline;
    case Stop::Kind::update: return SyncState::Update;
    case Stop::Kind::sign_in: return SyncState::SignIn;
    case Stop::Kind::retry:
    case Stop::Kind::local: break;
  }
  return std::nullopt;
}

namespace {

asio::awaitable<void> looping(std::shared_ptr<Steps> steps, live::Bell counted, live::Bell poke,
                              std::shared_ptr<LoopClock> clock, Draw draw) {
  milliseconds wait{0};
  std::optional<LoopClock::time_point> expiry_checked;
  const auto start = clock->now();
  // Set one gap back so the first pass isn't held up. A clock that has run for less than the gap
  // starts at `start` instead, which keeps the time from going below zero.
  LoopClock::time_point last_end = start.time_since_epoch() >= pass_gap ? start - pass_gap : start;
  LoopClock::time_point last_full = start;
  bool full = false;
  for (;;) {
    if (!expiry_checked || since(*clock, *expiry_checked) >= expire_every) {
      // Stamped before the check runs, so a failed check also waits the full hour.
      expiry_checked = clock->now();
      auto checked = co_await steps->expire();
      if (!checked) spdlog::warn("sync: couldn't check for old batches: {}", checked.error().to_string());
    }
    if (wait.count() > 0) {
      // The bells aren't listened to here: a poke doesn't shorten the wait after a failure.
      co_await clock->sleep(wait);
      full = true;
    } else {
      const Woke woke = co_await first_of(counted, poke, *clock, timer_every, draw);
      if (woke == Woke::timer) {
        // While the doorbell is up the timer asks for a pass only when the last full one began at
        // least 300 s ago; otherwise the turn ends here without one.
        if (steps->doorbell_up() && since(*clock, last_full) < full_every) continue;
        full = true;
      } else if (woke == Woke::poke) {
        full = true;
      } else {
        full = false;
        const auto first_change = clock->now();
        for (;;) {
          // Each further change restarts the 250 ms of quiet. With a change every 100 ms the 2 s
          // limit ends the wait, so a steady stream can't put the pass off for good.
          const Woke again = co_await first_of(counted, poke, *clock, debounce_quiet, draw);
          if (again == Woke::poke) {
            full = true;
            break;
          }
          if (again == Woke::timer) break;
          if (since(*clock, first_change) >= debounce_most) break;
        }
      }
    }
    if (const milliseconds gone = since(*clock, last_end); gone < pass_gap) co_await clock->sleep(pass_gap - gone);
    // Counted from the start of the pass and whatever its outcome.
    if (full) last_full = clock->now();
    std::optional<Stop> result = co_await steps->pass(full);
    last_end = clock->now();
    if (result) {
      switch (result->kind) {
        case Stop::Kind::offline: spdlog::info("sync: waiting ({})", debug(*result)); break;
        case Stop::Kind::retry: spdlog::info("sync: the server asked us to wait status={}", result->status); break;
        case Stop::Kind::local: spdlog::error("sync: {}", result->text); break;
        case Stop::Kind::update:
        case Stop::Kind::sign_in: break;
      }
    }
    wait = next_wait(wait, result, draw);
  }
}

}  // namespace

asio::awaitable<void> sync_loop(std::shared_ptr<Steps> steps, live::Bell counted, live::Bell poke,
                                std::shared_ptr<LoopClock> clock, Draw draw) {
  // Its waits race with `||`: on a strand of its own, whatever executor it was spawned on.
  co_await live::on_own_strand(
      looping(std::move(steps), std::move(counted), std::move(poke), std::move(clock), std::move(draw)));
}

}  // namespace quorvella_core::sync::worker
