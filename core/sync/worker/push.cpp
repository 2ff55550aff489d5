// Pushing the outbox: one batch after another to "/v1/mutate", each answer settled before the
// next batch is taken.
#include <spdlog/spdlog.h>

#include "base/json.hpp"
#include "core/sharing/shares.hpp"
#include "core/sync/origin.hpp"
#include "core/sync/worker/batch.hpp"
#include "core/sync/worker/engine.hpp"

namespace quorvella_core::sync::worker {

namespace {

// A body that isn't an object, or has no string under "error", gives an empty string. That matches
// none of the named refusals in push_as, so such an answer is judged by its status alone.
std::string error_of(const boost::json::value& body) {
  if (!body.is_object()) return {};
  const auto* e = body.as_object().if_contains("error");
  return e != nullptr && e->is_string() ? std::string(e->as_string()) : std::string();
}

// Carries the server's retry_after into the stop when the answer has one; otherwise wait_seconds
// keeps its default.
Stop retry_stop(const net::Resp& r) {
  Stop s{Stop::Kind::retry, {}, r.status, std::nullopt};
  if (r.retry_after) s.wait_seconds = static_cast<std::uint32_t>(r.retry_after->count());
  return s;
}

// The set-aside's change_refused events, each film told once per push.
void tell_once(Touched& t, std::set<std::optional<std::string>>& noticed, bool refusals_only) {
  std::vector<hub::AppEvent> kept;
  for (hub::AppEvent& e : t.events) {
    const auto* refused = e.get_if<hub::events::ChangeRefused>();
    // Events of other kinds never touch `noticed`; with refusals_only they are dropped here.
    if (refused == nullptr) {
      if (!refusals_only) kept.push_back(std::move(e));
      continue;
    }
    // insert().second is true only the first time a key goes in, so three refused changes to one
    // film leave one event. A refusal with no film has nullopt as its key and is also told once.
    if (noticed.insert(refused->project_id).second) kept.push_back(std::move(e));
  }
  t.events = std::move(kept);
}

}  // namespace

// Loops until next_batch finds nothing or a Stop ends the push. Each round that goes on must first
// settle, set aside or rebatch its batch, as the next round asks the outbox again. Headers and
// account are taken by value so that they live in the coroutine's frame across every suspension.
boost::asio::awaitable<std::variant<Engine::Pushed, Stop>> Engine::push_as(net::Headers headers, std::string account) {
  Pushed out;
  // Declared outside the loop, so a film refused in several batches is still told once.
  std::set<std::optional<std::string>> noticed;
  for (;;) {
    // Copied out so that the lock is gone before the first co_await; read again each round because
    // the answers below change it.
    const std::size_t limit = *batch_limit.locked();
    Result<std::optional<Batch>> taken =
        co_await blocking(pool_, [this, &account, limit]() { return next_batch(db, account, limit); });
    if (!taken) co_return stop_of(taken.error());
    if (!taken.value()) co_return out;
    const Batch batch = std::move(*taken.value());

    // Sets the batch aside and tells the window; the push then goes on.
    auto set_aside = [&](std::string reason, bool refusals_only) -> boost::asio::awaitable<std::optional<Stop>> {
      Result<Touched> flagged = co_await blocking(
          pool_, [this, &account, &batch, &reason]() { return flag_whole(db, account, batch, reason); });
      if (!flagged) co_return stop_of(flagged.error());
      tell_once(flagged.value(), noticed, refusals_only);
      co_await announce(std::move(flagged).value());
      co_return std::nullopt;
    };

    // Asked before sending, so a share known here to have ended costs no request. Account batches
    // have no film and skip this.
    if (batch.project) {
      Result<bool> ended = co_await blocking(pool_, [this, &batch]() -> Result<bool> {
        auto r = db.read();
        return sharing::ended_here(*r, *batch.project);
      });
      if (!ended) co_return stop_of(ended.error());
      if (ended.value()) {
        spdlog::info("sync: changes to a film no longer shared with this person; set aside, not sent batch={}", batch.id);
        if (auto stop = co_await set_aside("not_member", false)) co_return *stop;
        // `continue` jumps over the recount at the loop's end, so it is done here.
        recount();
        continue;
      }
    }

    // Members in name order at every depth, as the server reads them.
    auto body = quorvella_base::json::parse_strict(quorvella_base::json::sorted(mutate_body(batch)));
    if (!body) co_return stop_of(Error::other(body.error().to_string()));
    Sent sent = co_await call("POST", "/v1/mutate", std::move(body).value(), headers);
    if (Stop* stop = std::get_if<Stop>(&sent)) co_return std::move(*stop);
    const net::Resp& resp = std::get<net::Resp>(sent);
    const std::string error = error_of(resp.body);

    if (resp.status == 200) {
      if (batch.project)
        out.projects.insert(*batch.project);
      else
        out.account = true;
      // The answer is written to the database before anything is announced or the next batch is
      // taken.
      auto settled = co_await blocking(
          pool_, [this, &account, &batch, &resp]() { return answered(db, account, batch, resp.body); });
      if (!settled) co_return stop_of(settled.error());
      auto [touched, found] = std::move(settled).value();
      co_await announce(std::move(touched));
      {
        // The inner scope releases the merges lock before batch_limit is locked.
        auto waiting = merges.locked();
        for (Merge& m : found) waiting->push_back(std::move(m));
      }
      // Each accepted batch doubles the limit up to most_per_batch: a limit cut to 20 goes back to
      // 40 after one success.
      auto l = batch_limit.locked();
      *l = std::min<std::size_t>(*l * 2, most_per_batch);
    } else if ((resp.status == 400 && error == "bad_batch") || (resp.status == 404 && error == "no_project")) {
      spdlog::error("sync: the server won't take this batch; its changes stay on this Mac (sync_flagged) batch={} "
                    "reason={}",
                    batch.id, error);
      if (auto stop = co_await set_aside(error, false)) co_return *stop;
    } else if (resp.status == 403 && (error == "view_only" || error == "not_member")) {
      spdlog::warn("sync: the server won't take changes to this film from this person; set aside, the film taken "
                   "again as the server has it batch={} reason={}",
                   batch.id, error);
      // Passing true keeps only the refusal events, each film once; the set-aside's other events
      // are not announced.
      if (auto stop = co_await set_aside(error, true)) co_return *stop;
      // With view_only the film still joins the pushed projects; with not_member it doesn't.
      if (error == "view_only" && batch.project) out.projects.insert(*batch.project);
    } else if (resp.status == 409 && error == "mutation_reused") {
      spdlog::warn("sync: the server knew this batch id with other changes; sending them under a new one batch={}",
                   batch.id);
      if (auto r = co_await blocking(pool_, [this, &batch]() { return rebatch(db, batch, false); }); !r)
        co_return stop_of(r.error());
    } else if (resp.status == 409 && error == "stale_batch") {
      spdlog::warn("sync: a batch older than the replay window; snapshot first, then send it afresh batch={}", batch.id);
      if (batch.project) out.projects.insert(*batch.project);
      // Unlike the other rebatch calls this passes true, and the push ends here instead of
      // looping, so the changes aren't sent again before the caller has had its turn.
      if (auto r = co_await blocking(pool_, [this, &batch]() { return rebatch(db, batch, true); }); !r)
        co_return stop_of(r.error());
      recount();
      co_return out;
    } else if (resp.status == 413 && batch.entries.size() <= 1) {
      // A single entry can't be split further, so it is set aside rather than halved to a limit of
      // zero.
      if (auto stop = co_await set_aside("too_large", false)) co_return *stop;
    } else if (resp.status == 413) {
      // At least two entries here, so half is never below 1: 5 entries give a limit of 2. It is
      // taken from the batch's real size, which may be under the old limit.
      spdlog::warn("sync: a batch was too big; sending it in smaller ones batch={} entries={}", batch.id,
                   batch.entries.size());
      *batch_limit.locked() = batch.entries.size() / 2;
      if (auto r = co_await blocking(pool_, [this, &batch]() { return rebatch(db, batch, false); }); !r)
        co_return stop_of(r.error());
    } else {
      // Any other answer ends the push without settling, flagging or rebatching the batch.
      co_return retry_stop(resp);
    }
    recount();
  }
}

// Runs each offset under the system origin; the first one that fails ends the loop and its error
// is returned.
boost::asio::awaitable<Result<void>> Engine::finish_merges(std::vector<Merge> list) {
  co_return co_await blocking(pool_, [this, &list]() -> Result<void> {
    for (const Merge& m : list) {
      BOOST_OUTCOME_TRY(sync::as_origin(sync::system, [&] { return offset_merged(db, m); }));
    }
    return success();
  });
}

}  // namespace quorvella_core::sync::worker
