// Presses the service never echoed, and cancelling a press at the service. Database work goes to
// the blocking pool; requests to the service are awaited one after another.

#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/cloud_gen/cloud_gen.hpp"
#include "core/repo/runs.hpp"
#include "core/runs/notes.hpp"
#include "core/runtime/runtime.hpp"
#include "core/store/blocking.hpp"
#include "core/sync/scope.hpp"
#include "gen/press/press.hpp"

namespace quorvella_core::cloud_gen {

namespace asio = boost::asio;
using repo::runs::RunStatus;

namespace {

constexpr int cancel_rounds = 3;

Error job_failed(std::exception_ptr e) { return Error::from_exception(e); }

// Database work of a coroutine, on the blocking pool.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> off_thread(const Core& core, F job) {
  // Jobs may capture the caller's locals by reference: the caller is suspended here, with its
  // frame alive, until the job is done. job_failed turns an exception from the job into an Error.
  co_return co_await store::blocking_or(core.runtime->blocking(), job, job_failed);
}

// Strict on purpose of the callers, who write a final status on a true: a missing field, a null or
// the text "true" all count as false.
bool abandoned_true(const Resp& r) {
  const auto* o = r.body.if_object();
  if (o == nullptr) return false;
  const auto* v = o->if_contains("abandoned");
  return v != nullptr && v->is_bool() && v->get_bool();
}

// A stop that routing::stopped recognises keeps its own error; the rest read as being offline.
Result<void> stopped_cancel(const Stop& s) {
  if (auto refused = routing::stopped(s)) return std::move(*refused);
  return Error::rejected(std::string(offline_text));
}

// A 404 alone settles nothing, since the press may still be on its way. With abandon_after at 600,
// a 404 at age 45 gives no_answer, while at 600 the service is told to give the press up. Only its
// explicit yes gives abandoned; a 200 without one means the press arrived after all.
asio::awaitable<Heard> ask(Engine& engine, const std::string& intent, double age, double abandon_after) {
  RespOrStop got = co_await engine.request("GET", "/v1/generations/" + intent, std::nullopt);
  const Resp* r = std::get_if<Resp>(&got);
  if (r == nullptr) co_return Heard::no_answer;
  if (r->status == 200) co_return Heard::has_it;
  if (r->status != 404 || age < abandon_after) co_return Heard::no_answer;
  RespOrStop gone = co_await engine.request("POST", "/v1/generations/" + intent + "/abandon", std::nullopt);
  const Resp* a = std::get_if<Resp>(&gone);
  if (a == nullptr || a->status != 200) co_return Heard::no_answer;
  co_return abandoned_true(*a) ? Heard::abandoned : Heard::has_it;
}

// Core is taken by value because the loop is detached and outlives the reference its starter was
// given.
asio::awaitable<void> watch(Core core) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    Result<void> pass = Error::other("the pass did not run");
    try {
      pass = co_await check_unanswered(core, abandon_age);
    } catch (...) {
      // An exception ends only this pass. The pause starts after the pass has finished, so two
      // passes of this loop never overlap.
      pass = Error::from_exception();
    }
    if (!pass) spdlog::warn("generate: couldn't look up a press: {}", pass.error());
    pause.expires_after(watch_pause);
    // Outside the try: a cancelled timer throws here and ends the loop.
    co_await pause.async_wait(asio::use_awaitable);
  }
}

}  // namespace

Result<std::vector<Unanswered>> unanswered(const Core& core) {
  std::vector<Unanswered> out;
  BOOST_OUTCOME_TRY(core.db.read()->for_each(
      "SELECT r.project_id, r.id, r.intent_id, (julianday('now') - julianday(r.created_at)) * 86400.0 "
      "FROM runs r JOIN projects p ON p.id = r.project_id "
      "WHERE p.account_id IS NOT NULL AND r.status = 'submitting' AND r.intent_id IS NOT NULL "
      "AND NOT EXISTS (SELECT 1 FROM sync_versions v WHERE v.tbl = 'runs' AND v.row_id = r.id) "
      "ORDER BY r.created_at, r.id",
      [&](const db::Row& row) -> Result<void> {
        BOOST_OUTCOME_TRY(auto film, row.get<std::string>(0));
        BOOST_OUTCOME_TRY(auto id, row.get<std::string>(1));
        BOOST_OUTCOME_TRY(auto intent, row.get<std::string>(2));
        BOOST_OUTCOME_TRY(auto age, row.get<std::optional<double>>(3));
        // Runs made here before the film entered an account keep ids of their own.
        if (quorvella_gen::press::run_id(intent) != id) return success();
        // Must follow the id check, which needs the job's full intent. Without a '#', find gives
        // npos and min keeps the length as it is.
        intent.resize(std::min(intent.find('#'), intent.size()));
        // An age that SQLite works out as NULL counts as 0, a press made just now.
        out.push_back({std::move(film), std::move(id), std::move(intent), age.value_or(0)});
        return success();
      }));
  return out;
}

asio::awaitable<Result<void>> check_unanswered(Core core, double abandon_after) {
  // Signed out, the engine's requests stop and each press is marked as being checked.
  if (!core.sync || core.runtime == nullptr) co_return success();
  Result<std::vector<Unanswered>> listed = co_await off_thread(core, [&core] { return unanswered(core); });
  if (!listed) co_return listed.error();
  // With the '#' part cut off, the jobs of a press share one intent. A press of four is asked
  // about once, and the answer is applied to each of its four runs.
  std::unordered_map<std::string, Heard> heard;
  for (const Unanswered& u : listed.value()) {
    // The call that made the press may still be waiting for its own answer.
    if (u.age < young_age) continue;
    auto it = heard.find(u.intent);
    if (it == heard.end()) {
      Heard h = co_await ask(*core.sync, u.intent, u.age, abandon_after);
      it = heard.emplace(u.intent, h).first;
    }
    switch (it->second) {
      case Heard::has_it:
        core.sync->poke();
        break;
      case Heard::abandoned: {
        Result<void> moved = co_await off_thread(core, [&core, &u] {
          // Written as pulled, like the other rows of these presses, so that the change isn't sent
          // to the service.
          return as_pulled([&] {
            return repo::runs::transition(core.db, u.run_id, RunStatus::Failed,
                                          std::string("Didn't start. Nothing was charged."),
                                          std::string("the press never reached the service"));
          });
        });
        // A failed write ends the pass; the runs after it are listed again by the next one.
        if (!moved) co_return moved.error();
        core.notify(u.run_id, u.project_id);
        break;
      }
      case Heard::no_answer: {
        Result<int> marked = co_await off_thread(core, [&core, &u] { return units::unsure(core.db, u.run_id); });
        if (!marked) co_return marked.error();
        // The count is 1 only the first time the note is set, so later passes don't announce the
        // same run again.
        if (marked.value() == 1) core.notify(u.run_id, u.project_id);
        break;
      }
    }
  }
  co_return success();
}

void start(const Core& core) {
  // Does nothing unless called on a thread that is running the run-time.
  if (core.runtime == nullptr || !core.runtime->context().get_executor().running_in_this_thread()) return;
  asio::co_spawn(core.runtime->executor(), sync::scope(sync::system, watch(core)), asio::detached);
}

// A 404 for a run still submitting leads to a second question: does the service know the press at
// all? If it does, the next round tries the cancel again. If not, the service is told to abandon
// the press, and only then is the run cancelled here.
asio::awaitable<Result<void>> cancel(Core core, std::string run_id) {
  if (core.runtime == nullptr) co_return Error::rejected(std::string(offline_text));
  // The service may keep saying it has the press yet not know it; after a few rounds the
  // person is told to try again later rather than waiting for ever.
  for (int round = 0; round < cancel_rounds; ++round) {
    // Read afresh each round, because the run may have moved on while the requests were awaited.
    auto run = co_await off_thread(core, [&core, &run_id] { return repo::runs::get_run(core.db, run_id); });
    if (!run) co_return run.error();
    auto intent = co_await off_thread(core, [&core, &run_id] { return press_of(core.db, run_id); });
    if (!intent) co_return intent.error();
    if (!intent.value()) co_return Error::rejected("That batch can't be cancelled");
    // Signed out, the request itself stops and asks the person to sign in.
    if (!core.sync) co_return Error::rejected(std::string(offline_text));
    // The path names the whole press; the run_id in the body picks the one job to cancel.
    const std::string base = "/v1/generations/" + *intent.value();

    boost::json::object body;
    body["run_id"] = run_id;
    RespOrStop answer = co_await core.sync->request("POST", base + "/cancel", boost::json::value(std::move(body)));
    if (const Stop* s = std::get_if<Stop>(&answer)) co_return stopped_cancel(*s);
    const Resp& r = std::get<Resp>(answer);
    if (r.status == 200) {
      core.sync->poke();
      co_return success();
    }
    // Once the run has left submitting, a 404 is no longer a sign of a press that never arrived,
    // so it is reported as a refusal.
    if (r.status != 404 || run.value().status != RunStatus::Submitting) {
      const std::string film = run.value().project_id;
      Result<std::string> sentence =
          co_await off_thread(core, [&]() -> Result<std::string> { return refusal(core, film, r.status, r.body); });
      if (!sentence) co_return sentence.error();
      co_return Error::rejected(std::move(sentence.value()));
    }

    RespOrStop asked = co_await core.sync->request("GET", base, std::nullopt);
    const Resp* a = std::get_if<Resp>(&asked);
    if (a == nullptr || (a->status != 200 && a->status != 404)) co_return Error::rejected(std::string(offline_text));
    if (a->status == 200) continue;

    RespOrStop gone = co_await core.sync->request("POST", base + "/abandon", std::nullopt);
    const Resp* g = std::get_if<Resp>(&gone);
    if (g == nullptr || g->status != 200) co_return Error::rejected(std::string(offline_text));
    // The service has the press after all, so go round and cancel it there.
    if (!abandoned_true(*g)) continue;
    // Written only after the service has agreed to abandon the press. Done earlier, a press
    // arriving late could still run while its row said cancelled.
    Result<void> moved = co_await off_thread(core, [&core, &run_id] {
      return as_pulled([&] {
        return repo::runs::transition(core.db, run_id, RunStatus::Cancelled,
                                      std::string(runs::notes::never_charged), std::nullopt);
      });
    });
    if (!moved) co_return moved.error();
    core.notify(run_id, run.value().project_id);
    co_return success();
  }
  co_return Error::rejected(std::string(offline_text));
}

}  // namespace quorvella_core::cloud_gen
