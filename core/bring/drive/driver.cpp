/*
 * Runs two coroutines that share a Wake: listen rings it on hub events, while loop makes a pass
 * over the due rows and then waits, briefly while work is left and longer when there is none. step
 * hands a row to the stage its stored state names, so the bring_ins table is itself the queue and
 * a later pass picks up where an earlier one stopped. claim either turns a "waiting" row into a
 * "claimed" one or gives it a new id and leaves it waiting. Database work goes through blocking,
 * with lambdas that refer to locals of the coroutine awaiting them.
 */
#include "core/bring/drive/driver.hpp"

#include <chrono>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/asio/detached.hpp>
#include <boost/json/object.hpp>

#include "base/json.hpp"
#include "core/account/account.hpp"
#include "core/api/core.hpp"
#include "core/bring/cards.hpp"
#include "core/bring/copy.hpp"
#include "core/bring/drive/drive.hpp"
#include "core/common/ids.hpp"
#include "core/db/sqlite.hpp"
#include "core/hub/async_receiver.hpp"
#include "core/reads/settings.hpp"
#include "core/routing/request.hpp"
#include "core/runtime/park.hpp"
#include "core/runtime/runtime.hpp"
#include "core/sync/scope.hpp"

namespace quorvella_core::bring::drive {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

constexpr auto busy_pause = 2s;
constexpr auto idle_wait = 60s;

// What ends an idle wait: a wake-up seen since the last wait, or one during it.
struct Wake {
  std::mutex mutex;
  // Stays set until taken() clears it, so a ring during a pass or a busy pause, when no wait is
  // armed, still ends the next idle wait.
  bool rung = false;
  std::shared_ptr<runtime::Park> park;

  void ring() {
    std::lock_guard g(mutex);
    rung = true;
    if (park) park->resume();
  }
  std::shared_ptr<runtime::Park> arm() {
    std::lock_guard g(mutex);
    park = std::make_shared<runtime::Park>();
    // A ring that came before this park existed is passed on here, so the wait about to start
    // doesn't sit out its full time.
    if (rung) park->resume();
    return park;
  }
  // Called after the wait and before the next pass: a ring cleared here is answered by that pass,
  // which reads the table afresh.
  void taken() {
    std::lock_guard g(mutex);
    rung = false;
    park.reset();
  }
};

bool wakes(const hub::AppEvent& e) {
  // Only a bring-in event without a film id wakes the driver. The ones step sends carry an id, so
  // its own announcements don't ring.
  if (const auto* b = std::get_if<hub::events::BringIn>(&e.variant())) return b->project_id.empty();
  return std::holds_alternative<hub::events::AccountChanged>(e.variant());
}

// Rings for every bring-in change, change of account or missed stretch of events, until the hub
// closes.
asio::awaitable<void> listen(hub::Receiver<hub::AppEvent> rx, std::shared_ptr<Wake> wake) {
  hub::AsyncReceiver<hub::AppEvent> events(std::move(rx), co_await asio::this_coro::executor);
  for (;;) {
    auto got = co_await events.recv();
    if (std::holds_alternative<hub::Closed>(got)) co_return;
    const auto* e = std::get_if<hub::AppEvent>(&got);
    // Without an event in hand, a wake-up may have been among those missed, so it rings to be
    // sure.
    if (!e || wakes(*e)) wake->ring();
  }
}

// Doesn't look at next_try: a film that is backed off still counts as work, so loop keeps to the
// short pause and finds it soon after it falls due.
Result<bool> more_work(const db::Db& d) {
  auto r = d.read();
  BOOST_OUTCOME_TRY(auto account, reads::current_user(*r));
  return r->query_value<bool>("SELECT EXISTS (SELECT 1 FROM bring_ins WHERE state <> 'done' AND account_id = ?1)",
                              account);
}

asio::awaitable<void> loop(std::shared_ptr<Ctx> ctx, std::shared_ptr<Wake> wake) {
  Announced announced;
  for (;;) {
    auto ended = co_await step(*ctx, announced);
    if (!ended) spdlog::warn("bring in: {}", ended.error().to_string());
    auto test = [](const db::Db& d) { return more_work(d); };
    auto more = co_await blocking(*ctx->pool, ctx->db, test);
    // Only a clear "no work" leads to the long wait. When the question itself fails, the short
    // pause is taken and the next pass tries again.
    if (more && !more.value()) {
      co_await runtime::Park::wait(wake->arm(), runtime::deadline_after(idle_wait));
      wake->taken();
    } else {
      // Nothing else holds this park, so only the deadline ends the pause. It keeps a film that
      // stays unfinished from being asked about without a break.
      co_await runtime::Park::wait(std::make_shared<runtime::Park>(), runtime::deadline_after(busy_pause));
    }
  }
}

Error stopped_locally(const routing::Stop& stop) { return Error::other(fmt::format("Local(\"{}\")", stop.text)); }

}  // namespace

// Wall-clock time, because it is compared with next_try values stored in the database, which must
// still mean the same after a restart.
std::int64_t now_seconds() {
  const auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

void start(const api::Core& core) {
  if (!core.runtime || !core.handle || !core.handle->engine) return;
  auto ctx = std::make_shared<Ctx>(Ctx{core.projects_dir, account::device_name(), core.db, core.hub, *core.handle,
                                       files::room, &core.runtime->blocking()});
  auto wake = std::make_shared<Wake>();
  auto ex = core.runtime->executor();
  // The subscription is made here, before either coroutine runs, so it doesn't depend on when
  // listen first gets its turn.
  asio::co_spawn(ex, sync::scope(sync::system, listen(core.hub.subscribe(), wake)), asio::detached);
  asio::co_spawn(ex, sync::scope(sync::system, loop(std::move(ctx), std::move(wake))), asio::detached);
}

// project_id is taken by value: the lambdas below refer to it across suspensions, and the
// coroutine's frame keeps it alive for them.
asio::awaitable<Result<std::optional<std::string>>> claim(Ctx& ctx, std::string project_id) {
  auto read = [&](const db::Db& d) -> Result<std::optional<std::string>> {
    auto r = d.read();
    BOOST_OUTCOME_TRY(bool busy, running(*r, project_id));
    if (busy) return std::nullopt;
    return r->query_optional<std::string>("SELECT claim_id FROM bring_ins WHERE project_id = ?1", project_id);
  };
  BOOST_OUTCOME_CO_TRY(auto claim_id, co_await blocking(*ctx.pool, ctx.db, read));
  if (!claim_id) co_return std::nullopt;

  // Members in sorted key order: "claim" first.
  json::object body;
  body["claim"] = *claim_id;
  body["project"] = project_id;
  auto answer = co_await ctx.sync.engine->request("POST", "/v1/projects/claim", json::value(std::move(body)));
  if (const auto* stop = std::get_if<routing::Stop>(&answer)) {
    // A local stop is an error, so step backs the film off. Other stops answer nothing and leave
    // the row "waiting" with its next_try as it was, for the next pass to ask again.
    if (stop->kind == routing::Stop::Kind::local) co_return stopped_locally(*stop);
    co_return std::nullopt;
  }
  const auto& resp = std::get<routing::Resp>(answer);
  if (resp.status != 200) co_return Error::other(fmt::format("the claim was answered {}", resp.status));
  const json::value* ours = resp.body.is_object() ? resp.body.as_object().if_contains("ours") : nullptr;
  if (!ours || !ours->is_bool()) co_return std::nullopt;

  if (ours->as_bool()) {
    auto claimed = [&](const db::Db& d) -> Result<void> {
      // The state is tested again in the update, so a row that left "waiting" while the request
      // was out isn't set back.
      BOOST_OUTCOME_TRY(d.conn()->execute(
          "UPDATE bring_ins SET state = 'claimed' WHERE project_id = ?1 AND state = 'waiting'", project_id));
      return success();
    };
    BOOST_OUTCOME_CO_TRY(co_await blocking(*ctx.pool, ctx.db, claimed));
    co_return std::nullopt;
  }

  auto fork = [&](const db::Db& d) -> Result<std::optional<std::string>> {
    // The account comes from the row rather than from who is signed in now, which may have changed
    // during the request. The inner scope ends the read before the fork starts.
    std::string account;
    {
      auto r = d.read();
      BOOST_OUTCOME_TRY(
          account, r->query_value<std::string>("SELECT account_id FROM bring_ins WHERE project_id = ?1", project_id));
    }
    // A run that started since the claim was asked would have its rows rewritten under it.
    auto ready = [&](const db::Connection& c) -> Result<bool> {
      BOOST_OUTCOME_TRY(bool busy, running(c, project_id));
      return !busy;
    };
    // The state stays "waiting" and a fresh claim_id is made, so a later pass claims the new id
    // with a request of its own. copy_of keeps the old id.
    auto rekey = [&](const db::Connection& c, std::string_view new_id) -> Result<void> {
      BOOST_OUTCOME_TRY(
          c.execute("UPDATE bring_ins SET project_id = ?2, copy_of = ?1, claim_id = ?3 WHERE project_id = ?1",
                    project_id, new_id, common::new_id("clm")));
      return success();
    };
    return copy::fork(d, project_id, ctx.device, account, ready, rekey);
  };
  BOOST_OUTCOME_CO_TRY(auto to, co_await blocking(*ctx.pool, ctx.db, fork));
  if (to) {
    spdlog::info("bring in: the account already has this project; it comes in as a copy (from={}, to={})", project_id,
                 *to);
  }
  co_return to;
}

asio::awaitable<Result<void>> step(Ctx& ctx, Announced& announced) {
  struct Due {
    std::string id;
    std::string state;
  };
  // A row without next_try is due at once. With the clock at 1000, rows with NULL or 1000 are
  // listed and one with 1060 is left for a later pass.
  auto list = [](const db::Db& d) -> Result<std::vector<Due>> {
    auto r = d.read();
    BOOST_OUTCOME_TRY(auto account, reads::current_user(*r));
    std::vector<Due> out;
    BOOST_OUTCOME_TRY(r->for_each(
        "SELECT project_id, state FROM bring_ins WHERE state <> 'done' AND account_id = ?1 AND "
        "COALESCE(next_try, 0) <= ?2 ORDER BY started_at",
        [&](const db::Row& row) -> Result<void> {
          Due due;
          BOOST_OUTCOME_TRY(due.id, row.get<std::string>(0));
          BOOST_OUTCOME_TRY(due.state, row.get<std::string>(1));
          out.push_back(std::move(due));
          return success();
        },
        account, now_seconds()));
    return out;
  };
  BOOST_OUTCOME_CO_TRY(auto due, co_await blocking(*ctx.pool, ctx.db, list));

  // The states were read once, above, so a film goes through at most one stage a pass: one claimed
  // here moves in on a later pass.
  for (const Due& film : due) {
    // Becomes the new id after a fork, so the card below is read from the re-keyed row. film.id
    // stays the id that was listed.
    std::string id = film.id;
    Result<void> stage = success();
    if (film.state == "waiting") {
      auto claimed = co_await claim(ctx, id);
      if (!claimed) {
        stage = claimed.error();
      } else if (claimed.value()) {
        id = *claimed.value();
      }
    } else if (film.state == "claimed") {
      auto job = [&](const db::Db& d) { return move_in(d, id, ctx.films, ctx.room); };
      // A false answer is neither a failure nor a move: the film isn't backed off here, and the
      // engine isn't poked.
      auto moved = co_await blocking(*ctx.pool, ctx.db, job);
      if (!moved) {
        stage = moved.error();
      } else if (moved.value()) {
        // The staged rows go out now rather than at the engine's next timer.
        ctx.sync.poke();
      }
    } else {
      stage = co_await check(ctx.db, ctx.sync, *ctx.pool, id);
    }
    if (!stage) {
      spdlog::warn("bring in: {}; trying again later (project={})", stage.error().to_string(), film.id);
      const std::string text = stage.error().to_string();
      auto off = [&](const db::Db& d) { return back_off(d, film.id, text); };
      // If the back-off can't be stored, the pass ends here and the films after this one wait for
      // the next.
      BOOST_OUTCOME_CO_TRY(co_await blocking(*ctx.pool, ctx.db, off));
    }

    auto read_card = [&](const db::Db& d) -> Result<std::optional<Card>> {
      auto r = d.read();
      return card(*r, id);
    };
    BOOST_OUTCOME_CO_TRY(auto now, co_await blocking(*ctx.pool, ctx.db, read_card));
    auto known = announced.find(id);
    // Two missing cards are the same, and a missing one differs from a present one. Otherwise only
    // these four fields decide whether the film is announced again.
    const auto same = [](const std::optional<Card>& a, const std::optional<Card>& b) {
      if (a.has_value() != b.has_value()) return false;
      return !a || (a->state == b->state && a->done == b->done && a->total == b->total && a->count == b->count);
    };
    if (known == announced.end() || !same(known->second, now)) {
      announced[id] = now;
      ctx.hub.send(hub::events::BringIn{id});
    }
  }
  co_return success();
}

}  // namespace quorvella_core::bring::drive
