// The engine's rounds, its rechecks of missed files, and the task that runs them.
#include <algorithm>
#include <atomic>
#include <map>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <spdlog/spdlog.h>

#include "core/blobs/engine/engine.hpp"
#include "core/blobs/engine/evict.hpp"
#include "core/blobs/engine/records.hpp"
#include "core/blobs/engine/task.hpp"
#include "core/blobs/wants.hpp"
#include "core/hub/async_receiver.hpp"

namespace quorvella_core::blobs {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using quorvella_base::outcome::success;

namespace {

// The age at which `recheck` drops a miss, equal to the 600 seconds for which `fetching` refuses
// to ask again.
constexpr auto forgotten_after = 600s;
// The most items put into one request: 250 misses of a film go as 100, 100 and 50.
constexpr std::size_t per_ask = 100;

// The real clock, used when the task brings no `Ticks` of its own.
struct Steady final : Ticks {
  Instant now() override { return std::chrono::steady_clock::now(); }
  asio::awaitable<void> wait(std::shared_ptr<runtime::Park> park, Instant deadline) override {
    co_await runtime::Park::wait(std::move(park), deadline);
  }
};

boost::json::object view_body(boost::json::array items, const std::string& project) {
  boost::json::object o;
  o["items"] = std::move(items);
  o["project"] = project;
  return o;
}

// What woke the task, rung from its listeners on any thread.
struct Bell {
  // Guards all the fields below. Events are counted, so each is taken on its own, while wakes fall
  // together into one flag.
  std::mutex mutex;
  std::shared_ptr<runtime::Park> park;
  int events = 0;
  bool woken = false;

  void ring(bool event) {
    std::lock_guard g(mutex);
    if (event)
      ++events;
    else
      woken = true;
    if (park) park->resume();
  }
  // Arms a new park; none when something already rang.
  std::shared_ptr<runtime::Park> arm() {
    // Looking at what has rung and putting the new park in place happen under one lock, so a ring
    // between two waits isn't lost: the park is handed out already resumed.
    std::lock_guard g(mutex);
    park = std::make_shared<runtime::Park>();
    if (events > 0 || woken) park->resume();
    return park;
  }
  // A park that only its deadline ends.
  static std::shared_ptr<runtime::Park> pause() { return std::make_shared<runtime::Park>(); }
};

// Events that don't call for a round. `MediaReady` is sent by the engine's own downloads, so
// heeding it would have each finished download start another round.
bool skipped(const hub::AppEvent& e) {
  return std::visit(
      [](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        return std::is_same_v<T, hub::events::MediaReady> || std::is_same_v<T, hub::events::SyncStatus> ||
               std::is_same_v<T, hub::events::AssistantDelta> || std::is_same_v<T, hub::events::DevPing>;
      },
      e.variant());
}

asio::awaitable<void> listen_hub(hub::Receiver<hub::AppEvent> rx, std::shared_ptr<Bell> bell) {
  hub::AsyncReceiver<hub::AppEvent> events(std::move(rx), co_await asio::this_coro::executor);
  for (;;) {
    auto got = co_await events.recv();
    if (std::holds_alternative<hub::Closed>(got)) co_return;
    // Anything but a closed hub or a skipped event rings, even a result that carries no event; a
    // round looks at the database itself and needs no details from it.
    if (const auto* e = std::get_if<hub::AppEvent>(&got); e && skipped(*e)) continue;
    bell->ring(true);
  }
}

asio::awaitable<void> watch_misses(std::weak_ptr<Engine> weak, std::shared_ptr<Bell> bell) {
  for (;;) {
    auto engine = weak.lock();
    if (!engine) co_return;
    auto armed = engine->wake().arm();
    // Let go before the wait, so this loop doesn't keep the engine alive. After at most ten
    // minutes it tries the weak pointer again and ends once the engine is gone.
    engine.reset();
    if (co_await armed.wait(runtime::deadline_after(std::chrono::minutes(10)))) bell->ring(false);
  }
}

// Waits for an event, a wake or the timer, and runs one piece of work at a time. After success the
// next full round is due in 30 s; after a failure the pause grows, and rechecks have no timer of
// their own until something succeeds.
asio::awaitable<void> task_loop(std::shared_ptr<Engine> engine, Task task, std::shared_ptr<Bell> bell) {
  Ticks& ticks = *task.ticks;
  std::mt19937 random(std::random_device{}());
  std::chrono::milliseconds backoff{0};
  Ticks::Instant deadline = ticks.now() + 30s;
  for (;;) {
    const auto now = ticks.now();
    const auto until = std::max(deadline, now);
    std::optional<Ticks::Instant> recheck_at;
    if (backoff.count() == 0 && !engine->halted()) {
      if (auto next = engine->next_recheck()) {
        const auto left = std::max<std::chrono::steady_clock::duration>(*next - now, 0s);
        // At least 250 ms ahead, so misses that are already due can't make the loop spin. A
        // recheck is set only if it comes before the full round, which ends with a recheck anyway.
        const auto in = std::max<std::chrono::steady_clock::duration>(left, 250ms);
        if (now + in < until) recheck_at = now + in;
      }
    }
    const auto target = recheck_at.value_or(until);
    co_await ticks.wait(bell->arm(), target);
    // Of what is ready, one at random, each as likely: a steady stream of events mustn't keep
    // the wake and the timer from ever being looked at.
    enum class Ready { event, wake, timer };
    Ready taken = Ready::timer;
    {
      std::lock_guard g(bell->mutex);
      Ready ready[3];
      std::size_t n = 0;
      if (bell->events > 0) ready[n++] = Ready::event;
      if (bell->woken) ready[n++] = Ready::wake;
      if (ticks.now() >= target) ready[n++] = Ready::timer;
      // The park may end with nothing to take; the times are then worked out afresh.
      if (n == 0) continue;
      taken = ready[n == 1 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(random)];
      // Only what was taken is used up. The rest stays in the bell, so the next `arm` returns a
      // park already resumed.
      if (taken == Ready::event) --bell->events;
      if (taken == Ready::wake) bell->woken = false;
    }
    // A wake does no work itself: going round again reads `next_recheck` anew, since the misses
    // may have changed during the wait.
    if (taken == Ready::wake) continue;
    const bool event = taken == Ready::event;
    bool full = true;
    Stopped<void> ended = success();
    if (event) {
      // The bell doesn't know this park, so further events can't cut the two seconds short; they
      // are counted and taken later.
      co_await ticks.wait(Bell::pause(), ticks.now() + 2s);
      ended = co_await task.round();
    } else if (recheck_at) {
      // A recheck mustn't put off the full round, so `deadline` stays as it was after one that
      // succeeds.
      full = false;
      ended = co_await task.recheck();
    } else {
      ended = co_await task.round();
    }
    if (ended) {
      backoff = 0ms;
      if (full) deadline = ticks.now() + 30s;
    } else {
      spdlog::info("media: waiting ({})", ended.error().debug());
      // The pauses go 2 s, 4 s, 8 s and so on to 64 s, then stay at 120 s. An event still starts a
      // round in the meantime.
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(2s) : std::min<std::chrono::milliseconds>(backoff * 2, 120s);
      deadline = ticks.now() + backoff;
    }
  }
}

}  // namespace

void start(const std::shared_ptr<Engine>& engine, const hub::Hub& hub, Task task) {
  // Subscribed before the listeners are spawned, so events sent between here and their first run
  // are not missed.
  auto rx = hub.subscribe();
  if (!task.ticks) task.ticks = std::make_shared<Steady>();
  if (!task.round) task.round = [engine]() { return engine->round(); };
  if (!task.recheck) task.recheck = [engine]() { return engine->recheck(); };
  // At quit the run-time ends the task's waits, and its frames go with the engine they hold.
  auto bell = std::make_shared<Bell>();
  auto ex = engine->runtime().executor();
  asio::co_spawn(ex, listen_hub(std::move(rx), bell), asio::detached);
  asio::co_spawn(ex, watch_misses(engine, bell), asio::detached);
  asio::co_spawn(ex, task_loop(engine, std::move(task), bell), asio::detached);
}

asio::awaitable<Stopped<void>> Engine::round() {
  Stopped<void> ended = success();
  {
    // The lock covers the scan, the saves and the eviction, and is let go at the block's end,
    // before the recheck.
    co_await round_lock_.lock();
    runtime::AsyncLock::Holding held(round_lock_);
    auto scan_step = [](const db::Db& db) { return scan(db); };
    auto scanned = co_await blocking<std::size_t>(rt_->blocking(), db_, scan_step);
    if (!scanned) co_return Stop::local(scanned.error());
    // Written before `evict` below, so that files are ordered by the latest shown times.
    auto shown = take_shown();
    if (!shown.empty()) {
      std::vector<std::pair<std::string, std::int64_t>> list(shown.begin(), shown.end());
      auto flush_step = [&](const db::Db& db) { return flush_shown(db, list); };
      auto flushed = co_await blocking<void>(rt_->blocking(), db_, flush_step);
      if (!flushed) co_return Stop::local(flushed.error());
    }
    auto headers = co_await token_->headers();
    // Without headers the local steps have still been done, and the round goes on as a success.
    if (headers) {
      auto saved = co_await save_all(*headers);
      // Evicts even after a failed save; if both fail, the save's error is the one reported.
      auto evicted = co_await evict(*headers, false);
      if (!saved)
        ended = saved.error();
      else if (!evicted)
        ended = evicted.error();
    }
  }
  if (!ended) co_return ended;
  co_return co_await recheck();
}

// Asks again about files the account lacked, and downloads those it has by now. Due misses are
// copied out first, because the lock can't be held across the waits that follow.
asio::awaitable<Stopped<void>> Engine::recheck() {
  struct Due {
    std::string key, project;
    Want want;
  };
  std::vector<Due> due;
  {
    const auto at = now();
    auto m = misses_.locked();
    std::erase_if(*m, [&](const auto& kv) { return at - kv.second.since >= forgotten_after; });
    for (const auto& [key, miss] : *m)
      if (miss.at <= at) due.push_back({key, miss.project, miss.want});
  }
  if (due.empty() || halted()) co_return success();
  // The files that came meanwhile (a size whose original is here counts) aren't asked about.
  auto split = [&](const db::Db&) -> Result<std::vector<bool>> {
    std::vector<bool> out;
    for (const Due& d : due) {
      bool is_here = here(d.project, d.want);
      if (!is_here)
        if (const auto* s = std::get_if<Size>(&d.want)) is_here = here(d.project, Original{s->of_hash});
      // One answer per due miss in the same order, since the loop below pairs them by index.
      out.push_back(is_here);
    }
    return out;
  };
  auto arrived = co_await blocking<std::vector<bool>>(rt_->blocking(), db_, split);
  if (!arrived) co_return Stop::local(arrived.error());
  std::vector<Due> ask;
  {
    auto m = misses_.locked();
    for (std::size_t i = 0; i < due.size(); ++i) {
      if (!arrived.value()[i]) {
        ask.push_back(std::move(due[i]));
        continue;
      }
      // Put off to the very moment at which the miss is forgotten, so it isn't asked about again
      // in its lifetime.
      if (auto it = m->find(due[i].key); it != m->end()) it->second.at = it->second.since + forgotten_after;
    }
  }
  auto headers = co_await token_->headers();
  if (!headers) {
    std::vector<std::string> keys;
    for (const Due& d : ask) keys.push_back(d.key);
    later(keys);
    co_return success();
  }
  std::vector<std::string> films;
  // Requests go out per film. The pointers look into `ask`, which must not change from here on.
  std::map<std::string, std::vector<const Due*>> by_film;
  for (const Due& d : ask) {
    if (!by_film.contains(d.project)) films.push_back(d.project);
    by_film[d.project].push_back(&d);
  }
  for (const std::string& film : films) {
    const auto& list = by_film[film];
    for (std::size_t from = 0; from < list.size(); from += per_ask) {
      const std::size_t to = std::min(list.size(), from + per_ask);
      boost::json::array items;
      for (std::size_t i = from; i < to; ++i) items.push_back(item(list[i]->want));
      auto answered = co_await call("/v1/blobs/view-urls", view_body(std::move(items), film), *headers);
      // A server's refusal concerns this film alone, whereas any other stop, such as being
      // offline, would meet the next film too and ends the recheck.
      const bool server_stop = !answered && answered.error().kind == Stop::Kind::server;
      if (!answered && !server_stop) co_return answered.error();
      if (server_stop || answered.value().status != 200) {
        // The rest of this film waits; the other films are still asked.
        std::vector<std::string> keys;
        for (std::size_t i = from; i < list.size(); ++i) keys.push_back(list[i]->key);
        later(keys);
        break;
      }
      const auto* o = answered.value().body.if_object();
      const auto* got = o ? o->if_contains("items") : nullptr;
      const auto* answers = got ? got->if_array() : nullptr;
      std::vector<std::string> still;
      for (std::size_t i = from; i < to; ++i) {
        // Answers are matched to items by position. Only a plain `missing: true` keeps a miss; any
        // other answer, or none, leads to a download, which asks for itself.
        const boost::json::value* a = answers && i - from < answers->size() ? &(*answers)[i - from] : nullptr;
        const auto* ao = a ? a->if_object() : nullptr;
        const auto* missing = ao ? ao->if_contains("missing") : nullptr;
        if (missing && missing->is_bool() && missing->as_bool()) {
          still.push_back(list[i]->key);
          continue;
        }
        // Erased before `fetching` is called, which would otherwise find the recent miss and
        // refuse at once.
        misses_.locked()->erase(list[i]->key);
        (void)fetching(list[i]->project, list[i]->want);
      }
      later(still);
    }
  }
  co_return success();
}

}  // namespace quorvella_core::blobs
