/*
 * Routes what the person does with a run either to the generation service or to this computer's
 * runner, and turns the outcome into an Answer. Two tests choose the side: account_run goes by the
 * run's film, service_run by the run itself, and an error from either stops the call before
 * anything is sent. Calls that return a plain Answer work inside `guarded`; cancel_run and
 * reconcile_run are coroutines, so they catch exceptions themselves, do their blocking reads on
 * the runner's pool and gather the outcome in one `out`. For the assistant's cards, note_card runs
 * last, after the confirm or decline has succeeded.
 */
#include "core/api/run_ops.hpp"

#include <exception>
#include <utility>

#include <spdlog/spdlog.h>

#include "core/api/frame.hpp"
#include "core/api/generate.hpp"
#include "core/assistant/runtime/notes.hpp"
#include "core/cloud_gen/cloud_gen.hpp"
#include "core/repo/settings.hpp"
#include "core/runs/cancel.hpp"
#include "core/runs/notes.hpp"
#include "core/store/blocking.hpp"
#include "core/sync/origin.hpp"

namespace quorvella_core::api {

namespace notes = runs::notes;
using models::Run;
using models::RunStatus;

namespace {

// Both texts leave cancel_local as Rejected errors, whose text sentence_for returns unchanged, so
// they must read as finished sentences for the person.
inline constexpr std::string_view collecting_text = "It's already being made; it can't be cancelled now.";
inline constexpr std::string_view unknown_text =
    "No answer came back, so it can't be cancelled now; it may already have been made and charged.";

// Whether the run is an account film's, to be handled by the service: a run that isn't there
// goes to this computer's runner, whose own read names it; any other failed read is an error,
// never a guess that would send an account film's run to the person's own key.
Result<bool> account_run(const Core& core, std::string_view run_id) {
  auto run = repo::runs::get_run(core.db, run_id);
  if (!run) {
    if (run.error().is(Error::Kind::NotFound)) return false;
    return std::move(run).error();
  }
  return cloud_gen::is_account(core.db, run.value().project_id);
}

// Cancels a run of this computer's runner. A run that is already being made, or whose fate is
// unknown, is refused: answering "cancelled" would leave it going and charged behind the person.
runtime::asio::awaitable<Result<void>> cancel_local(Core core, std::string run_id) {
  // The jobs below capture `core` and `run_id` by reference. That holds because both are by-value
  // parameters, kept in the coroutine's frame while the pool works, and each job is a named local
  // that outlives its co_await.
  runtime::BlockingPool& pool = core.runner.pool();
  auto read_job = [&core, &run_id] { return repo::runs::get_run(core.db, run_id); };
  Result<Run> run = co_await store::blocking(pool, read_job);
  if (!run) co_return run.error();
  // Cancelling twice is harmless: the second call succeeds without writing or notifying again.
  if (run.value().status == RunStatus::Cancelled) co_return success();

  // While the run is being sent, its status can change under this call, so the stop is one
  // repository call that reports whether it took effect. If it answers false, the status read
  // earlier may be stale and the run is read again. For example, a run that went from Submitting
  // to Running in between is then cancelled at fal further down, and one that became Collecting is
  // refused.
  if (run.value().status == RunStatus::Submitting) {
    auto stop_job = [&core, &run_id] { return repo::runs::cancel_while_sending(core.db, run_id); };
    Result<bool> stopped = co_await store::blocking(pool, stop_job);
    if (!stopped) co_return stopped.error();
    if (stopped.value()) {
      core.runner.notify(run_id, run.value().project_id);
      co_return success();
    }
    auto again_job = [&core, &run_id] { return repo::runs::get_run(core.db, run_id); };
    run = co_await store::blocking(pool, again_job);
    if (!run) co_return run.error();
  }
  const std::string film = run.value().project_id;
  const RunStatus status = run.value().status;

  if (status == RunStatus::Collecting) co_return Error::rejected(std::string(collecting_text));
  if (status == RunStatus::Unknown) co_return Error::rejected(std::string(unknown_text));
  if (status == RunStatus::AwaitingConfirm) {
    // A card that was never sent: nothing can be charged. Only while it still waits, so a card
    // confirmed meanwhile is not called free.
    auto card_job = [&core, &run_id] {
      return repo::runs::claim(core.db, run_id, RunStatus::AwaitingConfirm, RunStatus::Cancelled,
                               std::string(notes::never_charged));
    };
    Result<bool> moved = co_await store::blocking(pool, card_job);
    if (!moved) co_return moved.error();
    if (moved.value()) core.runner.notify(run_id, film);
    co_return success();
  }
  // What is left to cancel from here on is a queued or running run. A run that was cancelled
  // between the two reads also ends here, as a success with nothing to do.
  if (status != RunStatus::Queued && status != RunStatus::Running) co_return success();

  auto urls_job = [&core, &run_id] { return repo::runs::fal_urls(core.db, run_id); };
  Result<repo::runs::FalUrls> urls = co_await store::blocking(pool, urls_job);
  if (!urls) co_return urls.error();
  // Stays false unless fal is really asked and agrees. Without a cancel URL or a client the
  // request is skipped, yet the run is still marked Cancelled below, with the more cautious note.
  bool accepted = false;
  auto client = core.runner.client();
  if (urls.value().cancel_url && client) {
    accepted = co_await runs::cancel_at_fal(std::move(client).value(), *urls.value().cancel_url);
  }
  // The note depends on fal's answer, so fal has to be asked before the status is written. Queued
  // and accepted gives making_sure; Queued but not accepted gives may_be_charged, and so does
  // Running even when fal accepted, since work had already begun.
  const std::string note(status == RunStatus::Queued && accepted ? notes::making_sure : notes::may_be_charged);
  auto move_job = [&core, &run_id, &note] {
    return repo::runs::transition(core.db, run_id, RunStatus::Cancelled, note, std::nullopt);
  };
  // Listeners are notified only once the new status is stored; a failed write returns its error
  // and announces nothing.
  Result<void> moved = co_await store::blocking(pool, move_job);
  if (!moved) co_return moved.error();
  core.runner.notify(run_id, film);
  co_return success();
}

}  // namespace

// A failed read is both logged and returned, so callers must test the Result before its value: an
// error is not the same as false.
Result<bool> service_run(const Core& core, std::string_view run_id) {
  auto service = cloud_gen::is_service_run(core.db, run_id);
  if (!service) spdlog::warn("couldn't tell whose run {} is: {}", run_id, service.error());
  return service;
}

// Returns nothing, and a failed read just ends it, because the confirm or decline has already
// happened and its answer must not change. `verb` is used twice: "declined" gives the event name
// "confirm_declined" and the chat note "[run … declined by the operator]". The event is logged
// before the chat is looked up, so it doesn't depend on there being a chat or an assistant.
void note_card(const Core& core, std::string_view run_id, std::string_view verb) {
  auto run = repo::runs::get_run(core.db, run_id);
  if (!run || run.value().origin != "assistant") return;
  const std::string& film = run.value().project_id;
  repo::settings::log_event(core.db, film, fmt::format("confirm_{}", verb), run_id, boost::json::object());
  // The note goes to the chat that started the run; a run no chat started has nobody to tell.
  auto chat = assistant::runtime::run_chat(core.db, run_id);
  if (core.assistant && chat && chat.value()) {
    core.assistant->add_note(*chat.value(), fmt::format("[run {} {} by the operator]", run_id, verb));
  }
}

// The edit right is tested before the run's film is looked up, and the assistant hears of the
// confirmation only after the service or the runner has accepted it.
Answer<void> confirm_run(const Core& core, std::string_view run_id) {
  return guarded([&]() -> Answer<void> {
    BOOST_OUTCOME_TRY(may_edit_run(core, run_id));
    auto account = account_run(core, run_id);
    if (!account) return as_sentence(std::move(account).error());
    Result<void> confirmed = account.value() ? cloud_gen::confirm(service_core(core), run_id) : core.runner.confirm(run_id);
    if (!confirmed) return as_sentence(std::move(confirmed).error());
    note_card(core, run_id, "confirmed");
    return quorvella_base::outcome::success();
  });
}

// Goes by the run itself, not by its film as confirm_run does. Both branches end in the same
// runner call; for a service run it is wrapped in as_pulled, which marks the change as one that
// came from the service.
Answer<void> decline_run(const Core& core, std::string_view run_id) {
  return guarded([&]() -> Answer<void> {
    BOOST_OUTCOME_TRY(may_edit_run(core, run_id));
    auto service = service_run(core, run_id);
    if (!service) return as_sentence(std::move(service).error());
    // A service card's decline mirrors the service; it must not be sent back to it.
    Result<void> declined = service.value() ? cloud_gen::as_pulled([&] { return core.runner.decline(run_id); })
                                            : core.runner.decline(run_id);
    if (!declined) return as_sentence(std::move(declined).error());
    note_card(core, run_id, "declined");
    return quorvella_base::outcome::success();
  });
}

// The edit right and the owner are read in one job on the pool, so the coroutine's own thread
// isn't held up by the database. Parameters are taken by value because the caller's arguments may
// be gone when the coroutine resumes.
runtime::asio::awaitable<Answer<void>> cancel_run(Core core, std::string run_id) {
  Result<void> out = success();
  try {
    auto guard_job = [&core, &run_id]() -> Result<bool> {
      // The refusal is already a sentence for the person. Wrapping it as Rejected lets it travel
      // in a Result and keeps its words, where another kind would be replaced by a general text.
      if (auto allowed = may_edit_run(core, run_id); !allowed) return Error::rejected(allowed.error().text);
      return service_run(core, run_id);
    };
    Result<bool> service = co_await store::blocking(core.runner.pool(), guard_job);
    if (!service) {
      out = service.error();
    } else if (service.value()) {
      out = co_await cloud_gen::cancel(service_core(core), run_id);
    } else {
      out = co_await cancel_local(core, run_id);
    }
  } catch (...) {
    // An exception from a pool job or from either cancel path becomes an ordinary error here, so
    // it leaves through the same exit as the others.
    out = Error::from_exception(std::current_exception());
  }
  if (!out) co_return as_sentence(std::move(out).error());
  co_return quorvella_base::outcome::success();
}

// `accept_price` matters only for an account film: the local runner is given just the run and the
// intent. The service's retry can return several ids, of which only the first job is answered.
Answer<std::string> retry_run(const Core& core, std::string_view run_id, const std::optional<std::string>& intent_id,
                              std::optional<double> accept_price) {
  return guarded([&]() -> Answer<std::string> {
    BOOST_OUTCOME_TRY(may_edit_run(core, run_id));
    auto account = account_run(core, run_id);
    if (!account) return as_sentence(std::move(account).error());
    if (account.value()) {
      auto ids = cloud_gen::retry(service_core(core), run_id, intent_id, accept_price);
      if (!ids) return as_sentence(std::move(ids).error());
      return answer(first_job(ids.value()));
    }
    return answer(core.runner.retry(run_id, intent_id));
  });
}

// The caller names the film, so the edit right is asked for that film directly instead of being
// found through the run.
Answer<void> settle_run(const Core& core, std::string_view project_id, std::string_view run_id) {
  return guarded([&]() -> Answer<void> {
    BOOST_OUTCOME_TRY(may_edit(core, project_id));
    return answer(core.runner.settle(project_id, run_id));
  });
}

// Starts from cant_tell, and a service run keeps that answer: the runner's reconcile is called
// only for this computer's own runs.
runtime::asio::awaitable<Answer<runs::Reconciled>> reconcile_run(Core core, std::string run_id) {
  Result<runs::Reconciled> out = runs::Reconciled::cant_tell;
  try {
    auto ask_job = [&core, &run_id]() -> Result<bool> { return service_run(core, run_id); };
    Result<bool> service = co_await store::blocking(core.runner.pool(), ask_job);
    if (!service) {
      out = service.error();
    } else if (!service.value()) {
      out = co_await runs::Runner::reconcile(core.runner, run_id);
    }
  } catch (...) {
    out = Error::from_exception(std::current_exception());
  }
  if (!out) co_return as_sentence(std::move(out).error());
  co_return out.value();
}

// Doesn't ask who made the run: the download is retried by this computer's runner in both cases.
Answer<void> retry_download(const Core& core, std::string_view run_id) {
  return guarded([&]() -> Answer<void> {
    BOOST_OUTCOME_TRY(may_edit_run(core, run_id));
    return answer(core.runner.retry_download(run_id));
  });
}

// For a service run, success means only that sync was nudged, or that there is no sync to nudge;
// it doesn't mean that a result has arrived. A local run is checked by the runner, whose own
// outcome is the answer.
Answer<void> check_again(const Core& core, std::string_view run_id) {
  return guarded([&]() -> Answer<void> {
    auto service = service_run(core, run_id);
    if (!service) return as_sentence(std::move(service).error());
    if (service.value()) {
      if (core.sync) core.sync->poke();
      return quorvella_base::outcome::success();
    }
    return answer(core.runner.check_again(run_id));
  });
}

// The default of 200 replaces only a missing limit; a limit the caller gives, even 0, is passed on
// as it is.
Answer<std::vector<Run>> list_runs(const Core& core, std::string_view project_id, std::optional<std::int64_t> limit) {
  return guarded([&]() -> Answer<std::vector<Run>> {
    return answer(repo::runs::list_runs(core.db, project_id, limit.value_or(run_list_limit)));
  });
}

// The first page of scene_runs_page's query: no cursor on either side, so no catching-up case and
// 200 rows by default.
Answer<std::vector<Run>> scene_runs(const Core& core, std::string_view project_id, std::string_view scene_id,
                                    bool liked_only, std::optional<std::int64_t> limit) {
  return guarded([&]() -> Answer<std::vector<Run>> {
    return answer(repo::runs::scene_runs_page(core.db, project_id, scene_id, liked_only, std::nullopt, std::nullopt,
                                              limit.value_or(run_list_limit)));
  });
}

Answer<std::vector<Run>> scene_runs_page(const Core& core, std::string_view project_id, std::string_view scene_id,
                                         bool liked_only, const std::optional<repo::runs::RunCursor>& before,
                                         const std::optional<repo::runs::RunCursor>& since,
                                         std::optional<std::int64_t> limit) {
  return guarded([&]() -> Answer<std::vector<Run>> {
    // Catching up after a cursor must not drop runs: every newer one comes back.
    const std::int64_t rows = limit.value_or(since ? -1 : run_list_limit);
    return answer(repo::runs::scene_runs_page(core.db, project_id, scene_id, liked_only, before, since, rows));
  });
}

}  // namespace quorvella_core::api
