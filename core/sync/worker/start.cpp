#include "core/sync/worker/start.hpp"

#include <chrono>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/sync/film/presence.hpp"
#include "core/sync/live/live.hpp"
#include "core/sync/scope.hpp"
#include "core/sync/worker/batch.hpp"

namespace quorvella_core::sync::worker {

namespace asio = boost::asio;

namespace {

// How long one blocking wait on a signal lasts before it looks again, so a quit never waits
// longer for the pool.
constexpr std::chrono::milliseconds signal_look{250};

// A signal's permit awaited on the blocking pool; false when none came within `signal_look`.
asio::awaitable<bool> permit_of(runtime::BlockingPool& pool, const Signal& signal) {
  auto job = [signal]() { return signal.wait_for(signal_look); };
  co_return co_await runtime::spawn_blocking(pool, job);
}

// The engine as the loop drives it.
class EngineSteps final : public Steps {
 public:
  EngineSteps(std::shared_ptr<Engine> engine, std::shared_ptr<live::Live> live)
      : engine_(std::move(engine)), live_(std::move(live)) {}

  asio::awaitable<Result<void>> expire() override {
    Engine* e = engine_.get();
    auto job = [e]() -> Result<void> {
      BOOST_OUTCOME_TRY(expire_old_batches(e->db));
      return success();
    };
    co_return co_await blocking(e->pool(), job);
  }
  asio::awaitable<std::optional<Stop>> pass(bool full) override { co_return co_await engine_->run(full); }
  bool doorbell_up() override { return live_->up.load(); }

 private:
  std::shared_ptr<Engine> engine_;
  std::shared_ptr<live::Live> live_;
};

// Recounts after every local change and tells the loop.
asio::awaitable<void> recounting(std::shared_ptr<Engine> engine, Signal changed, live::Bell counted) {
  for (;;) {
    if (!co_await permit_of(engine->pool(), changed)) continue;
    Engine* e = engine.get();
    auto job = [e]() { e->recount(); };
    try {
      co_await runtime::spawn_blocking(e->pool(), job);
    } catch (...) {
      // A failed recount is logged by the engine; the loop still hears of the change.
    }
    counted.notify();
  }
}

// The poke signal rings the loop's bell: `Handle::poke` and the doorbell fire it from anywhere.
asio::awaitable<void> relaying(std::shared_ptr<Engine> engine, Signal poke, live::Bell rung) {
  for (;;) {
    if (co_await permit_of(engine->pool(), poke)) rung.notify();
  }
}

}  // namespace

Handle start(runtime::Runtime& rt, std::shared_ptr<Engine> engine, LoopOptions options) {
  live::Bell counted;
  live::Bell poke;
  const Signal changed = engine->db.sync_context().changed;
  auto live = std::make_shared<live::Live>();
  auto film = std::make_shared<film::FilmLive>();
  engine->attach(live);

  auto steps = std::make_shared<EngineSteps>(engine, live);
  asio::co_spawn(rt.executor(), sync::scope(sync::system, recounting(engine, changed, counted)), asio::detached);
  asio::co_spawn(rt.executor(), sync::scope(sync::system, relaying(engine, engine->poked, poke)), asio::detached);
  asio::co_spawn(rt.executor(),
                 sync::scope(sync::system, sync_loop(std::move(steps), counted, poke, std::move(options.clock),
                                                     std::move(options.draw))),
                 asio::detached);

  Handle handle;
  handle.engine = engine;
  handle.news = engine;
  handle.wake = engine->poked;
  handle.live = std::move(live);
  handle.film = std::move(film);
  return handle;
}

}  // namespace quorvella_core::sync::worker
