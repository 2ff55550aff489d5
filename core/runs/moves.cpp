// The moves a person makes on a run, and the bad endings the run tasks record.

#include <boost/json/object.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/bring/generate.hpp"
#include "core/db/tx.hpp"
#include "core/repo/runs.hpp"
#include "core/repo/settings.hpp"
#include "core/runs/notes.hpp"
#include "core/runs/prepare.hpp"
#include "core/runs/runner.hpp"

namespace quorvella_core::runs {

using models::RunStatus;

// Only the call whose claim succeeds starts the drive task. A repeat on a run that has already
// moved on still succeeds, because the card was confirmed, unless that run is now Cancelled.
Result<void> Runner::confirm(std::string_view run_id) const {
  BOOST_OUTCOME_TRY(auto run, repo::runs::get_run(db_, run_id));
  // One unit: two confirmations racing start the card once.
  BOOST_OUTCOME_TRY(bool moved, db_.atomic([&](db::Tx& tx) -> Result<bool> {
    // Both checks run before the claim: an error from either leaves the lambda with the status
    // still AwaitingConfirm, so the card can be confirmed again later.
    BOOST_OUTCOME_TRY(bring::refuse_local_run(tx.connection(), run.project_id));
    BOOST_OUTCOME_TRY(client());
    return repo::runs::claim(tx, run_id, RunStatus::AwaitingConfirm, RunStatus::Submitting, std::nullopt);
  }));
  // The task is spawned after the unit has returned, so it finds the run already in Submitting.
  if (moved) {
    notify(run_id, run.project_id);
    spawn_drive(std::string(run_id));
    return success();
  }
  // `run` was read before the claim and may be out of date, so the status that beat this call is
  // read afresh.
  BOOST_OUTCOME_TRY(auto now, repo::runs::get_run(db_, run_id));
  if (now.status == RunStatus::Cancelled) {
    return Error::rejected("This card was declined or replaced; nothing was generated");
  }
  return success();
}

// The same claim as in `confirm`, towards Cancelled, so whichever comes first decides the run.
// Declining twice succeeds, as does declining a run cancelled in another way; any other status is
// refused.
Result<void> Runner::decline(std::string_view run_id) const {
  BOOST_OUTCOME_TRY(auto run, repo::runs::get_run(db_, run_id));
  BOOST_OUTCOME_TRY(bool moved, repo::runs::claim(db_, run_id, RunStatus::AwaitingConfirm, RunStatus::Cancelled,
                                                  std::string("Declined")));
  if (moved) {
    notify(run_id, run.project_id);
    return success();
  }
  BOOST_OUTCOME_TRY(auto now, repo::runs::get_run(db_, run_id));
  if (now.status == RunStatus::Cancelled) return success();
  return Error::rejected("Already confirmed; it is generating");
}

// Leaves the old run as it is and asks `create` for a new one that points back to it through
// `retry_of`. `retry_scene` goes first because it also refuses a run that isn't Failed, Unknown or
// Cancelled.
Result<std::string> Runner::retry(std::string_view run_id, const std::optional<std::string>& intent_id) const {
  BOOST_OUTCOME_TRY(auto run, repo::runs::get_run(db_, run_id));
  BOOST_OUTCOME_TRY(auto scene, retry_scene(db_, run));
  RunRequest request;
  request.retry_of = std::string(run_id);
  request.intent_id = intent_id;
  request.scene_id = std::move(scene);
  request.project_id = run.project_id;
  request.origin = "user";
  request.settings = std::move(run.settings);
  request.start = true;
  request.auto_started = false;
  return create(request);
}

// Sends the run back to Collecting instead of submitting it again: what fal made is already
// described on the run. The status moves before the task is spawned, so a refused transition
// returns its error and starts nothing.
Result<void> Runner::retry_download(std::string_view run_id) const {
  BOOST_OUTCOME_TRY(auto run, repo::runs::get_run(db_, run_id));
  if (run.status != RunStatus::CollectFailed) {
    return Error::rejected("Only a batch whose images didn't arrive can fetch them again");
  }
  BOOST_OUTCOME_TRY(repo::runs::transition(db_, run_id, RunStatus::Collecting, std::nullopt, std::nullopt));
  notify(run_id, run.project_id);
  spawn_collect(std::string(run_id));
  return success();
}

Result<void> Runner::settle(std::string_view project_id, std::string_view run_id) const {
  BOOST_OUTCOME_TRY(auto run, repo::runs::get_run(db_, run_id));
  // A run of another project gets the answer of a missing one, so the caller doesn't learn that it
  // exists.
  if (run.project_id != project_id) return Error::not_found(fmt::format("run {}", run_id));
  // At least one image must have arrived: a run with none can't become Done here.
  if (run.status != RunStatus::CollectFailed || run.images.empty()) {
    return Error::rejected("Only a batch that didn't finish can let its missing images go");
  }
  BOOST_OUTCOME_TRY(repo::runs::transition(db_, run_id, RunStatus::Done, std::nullopt, std::nullopt));
  repo::settings::log_event(db_, project_id, "run_settled", run_id, boost::json::object());
  notify(run_id, project_id);
  return success();
}

// Returns nothing to the run tasks that call it: a database error here is logged, and the task
// goes on to its own end.
void Runner::fail(std::string_view run_id, std::string_view project_id, RunStatus status, std::string_view note,
                  std::string_view detail) const {
  auto run = repo::runs::get_run(db_, run_id);
  // The person cancelled during the send. The run stays Cancelled and `status` only picks the new
  // note: Unknown gives `may_be_charged`, another status such as Failed gives `never_charged`.
  // `note` and `detail` are dropped, and no run_failed event is logged.
  if (run && run.value().status == RunStatus::Cancelled && run.value().status_note == notes::making_sure) {
    // With a status URL stored, fal did answer the send, so the run takes the ordinary path below;
    // so it does when the URLs can't be read.
    auto urls = repo::runs::fal_urls(db_, run_id);
    if (urls && !urls.value().status_url) {
      // fal never answered the send: only how sure we are that nothing was made changes.
      const std::string_view settled = status == RunStatus::Unknown ? notes::may_be_charged : notes::never_charged;
      auto noted = repo::runs::transition(db_, run_id, RunStatus::Cancelled, std::string(settled), std::nullopt);
      if (!noted) spdlog::warn("run {}: {}", run_id, noted.error());
      notify(run_id, project_id);
      return;
    }
  }
  auto moved = repo::runs::transition(db_, run_id, status, std::string(note), std::string(detail));
  if (!moved) spdlog::error("run {}: {}", run_id, moved.error());
  // The refusal is recognised by its sentence, so a caller has to pass the text of
  // `notes::key_refused` itself, as `failure_note` does, for the setting to be written.
  if (note == notes::key_refused) {
    auto marked = repo::settings::set_setting(db_, "key_refused", "1");
    if (!marked) spdlog::warn("runs: couldn't remember the refused key: {}", marked.error());
  }
  boost::json::object data;
  data["error"] = detail;
  data["status"] = status.text();
  repo::settings::log_event(db_, project_id, "run_failed", run_id, data);
  notify(run_id, project_id);
}

// For a run that polling stops following without an answer. Just Queued and Running become
// Unknown: a run that was cancelled or moved on in the meantime keeps its status, and an
// unreadable one is left alone.
void Runner::give_up(std::string_view run_id, std::string_view project_id, std::string_view detail) const {
  auto run = repo::runs::get_run(db_, run_id);
  if (!run) return;
  const RunStatus now = run.value().status;
  if (now != RunStatus::Queued && now != RunStatus::Running) return;
  fail(run_id, project_id, RunStatus::Unknown, "No answer yet. Check again in a bit; nothing will be made twice.",
       detail);
}

// A cancelled run keeps its own note. When the read fails the ending is still recorded, since
// `fail` reads the run again for itself.
void Runner::expired(std::string_view run_id, std::string_view project_id) const {
  auto run = repo::runs::get_run(db_, run_id);
  if (run && run.value().status == RunStatus::Cancelled) return;
  fail(run_id, project_id, RunStatus::Failed, "The images expired before they arrived. This was probably charged.",
       "results expired");
}

// True tells the caller that the run was cancelled and `note` now belongs to it, even if writing
// the note failed. A run that can't be read counts as not cancelled.
bool Runner::cancelled_meanwhile(std::string_view run_id, std::string_view project_id, std::string_view note) const {
  auto run = repo::runs::get_run(db_, run_id);
  if (!run || run.value().status != RunStatus::Cancelled) return false;
  auto noted = repo::runs::transition(db_, run_id, RunStatus::Cancelled, std::string(note), std::nullopt);
  if (!noted) spdlog::warn("run {}: {}", run_id, noted.error());
  notify(run_id, project_id);
  return true;
}

}  // namespace quorvella_core::runs
