#pragma once
// The sync loop: when to run a pass and how long to wait after one. It alone runs passes, so
// passes never overlap. Local changes are debounced into one light pass; a poke, the doorbell's
// news or the 30 s timer ask for a full one; failures back off with a random spread. The clock,
// the random source and what a pass does are given, so tests drive it in virtual time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/error/error.hpp"
#include "core/routing/request.hpp"
#include "core/sync/live/bell.hpp"
#include "core/sync/worker_state.hpp"

namespace quorvella_core::sync::worker {

using routing::Stop;
using std::chrono::milliseconds;

// The loop's clock and its sleeps: the computer's steady clock, or a test's.
class LoopClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~LoopClock() = default;
  virtual time_point now() = 0;
  virtual boost::asio::awaitable<void> sleep(milliseconds d) = 0;
};
std::shared_ptr<LoopClock> steady_loop_clock();

// A whole number drawn uniformly from 0 to `most`, inclusive.
using Draw = std::function<std::uint64_t(std::uint64_t most)>;
Draw system_draw();

// What the loop runs: the hourly expiry check, one pass, and the doorbell's "up" flag.
class Steps {
 public:
  virtual ~Steps() = default;
  virtual boost::asio::awaitable<Result<void>> expire() = 0;
  virtual boost::asio::awaitable<std::optional<Stop>> pass(bool full) = 0;
  virtual bool doorbell_up() = 0;
};

inline constexpr milliseconds timer_every = std::chrono::seconds(30);
inline constexpr milliseconds full_every = std::chrono::seconds(300);
inline constexpr milliseconds debounce_quiet{250};
inline constexpr milliseconds debounce_most = std::chrono::seconds(2);
inline constexpr milliseconds pass_gap = std::chrono::seconds(1);
inline constexpr milliseconds expire_every = std::chrono::hours(1);
inline constexpr milliseconds backoff_first{500};
inline constexpr milliseconds backoff_widest = std::chrono::seconds(30);
inline constexpr milliseconds signed_out_wait = std::chrono::seconds(30);

// From the wait in force: 500 ms after none, else that wait capped at 30 s; plus 0 to as much.
milliseconds backoff(milliseconds prev, const Draw& draw);
// The wait after a pass that ended with `result` (none: success), from the wait in force.
milliseconds next_wait(milliseconds prev, const std::optional<Stop>& result, const Draw& draw);
// The state a pass's end leaves for `set_state`; none: saved or saving by the count.
std::optional<SyncState> state_after(const std::optional<Stop>& result, SyncState current);

// The loop; never ends. `counted` comes from the recount task, `poke` asks for a full pass.
boost::asio::awaitable<void> sync_loop(std::shared_ptr<Steps> steps, live::Bell counted, live::Bell poke,
                                       std::shared_ptr<LoopClock> clock, Draw draw);

}  // namespace quorvella_core::sync::worker
