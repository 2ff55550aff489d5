// What the runner does with the runs the last session left, and with runs that wait for a key.

#include <array>
#include <set>

#include <boost/json/object.hpp>
#include <spdlog/spdlog.h>

#include "core/repo/runs.hpp"
#include "core/repo/settings.hpp"
#include "core/runs/notes.hpp"
#include "core/runs/runner.hpp"

namespace quorvella_core::runs {

using models::RunStatus;

// Takes the unfinished runs group by group: submitting ones are settled on the spot, those at fal
// or arriving get a task. An error while reading a list or settling a submitting run returns at
// once, so the later groups are not started.
Result<void> Runner::resume_all() const {
  // The lists hold only films without an account: a service press is the service's to settle.
  const std::array<RunStatus, 1> submitting{RunStatus::Submitting};
  BOOST_OUTCOME_TRY(auto sent, repo::runs::runs_in(db_, submitting));
  for (const auto& run : sent) {
    const std::string note = run.status_note.value_or("");
    // A run never re-sends by itself: fal may already have what was sent.
    if (note == notes::starting || note == notes::sending) {
      // Unknown rather than Failed, because the failed text invites a retry, and that could make
      // and charge the same run twice.
      BOOST_OUTCOME_TRY(repo::runs::transition(db_, run.id, RunStatus::Unknown,
                                               "This may already have been made and charged.", std::nullopt));
    } else {
      BOOST_OUTCOME_TRY(repo::runs::transition(db_, run.id, RunStatus::Failed,
                                               "This never started, so nothing was made. Retry to start it.",
                                               std::nullopt));
    }
    notify(run.id, run.project_id);
  }

  const std::array<RunStatus, 2> at_fal{RunStatus::Queued, RunStatus::Running};
  BOOST_OUTCOME_TRY(auto waiting, repo::runs::runs_in(db_, at_fal));
  // Polled and not driven: `drive` would submit the run again.
  for (const auto& run : waiting) spawn_poll(run.id);

  const std::array<RunStatus, 1> collecting{RunStatus::Collecting};
  BOOST_OUTCOME_TRY(auto arriving, repo::runs::runs_in(db_, collecting));
  for (const auto& run : arriving) spawn_collect(run.id);

  BOOST_OUTCOME_TRY(auto watchable, repo::runs::cancelled_to_watch(db_));
  // Ids that can still be followed at fal; the loop below leaves their notes alone. With a, b and
  // c stopped under `making_sure` and only a in this set, b and c are renoted.
  std::set<std::string, std::less<>> watched;
  for (auto& run : watchable) watched.insert(std::move(run.id));
  const std::array<RunStatus, 1> cancelled{RunStatus::Cancelled};
  BOOST_OUTCOME_TRY(auto stopped, repo::runs::runs_in(db_, cancelled));
  for (const auto& run : stopped) {
    if (run.status_note != notes::making_sure || watched.contains(run.id)) continue;
    // Nothing can tell any more whether fal made it.
    auto noted = repo::runs::transition(db_, run.id, RunStatus::Cancelled, std::string(notes::may_be_charged),
                                        std::nullopt);
    // One failed note is only logged, so the remaining runs still get theirs.
    if (!noted) spdlog::warn("run {}: {}", run.id, noted.error());
  }

  // Without a client there is nothing to poll with; `set_fal` makes this same call once one is
  // given.
  if (has_fal()) resume_paused();
  return success();
}

void Runner::resume_paused() const {
  const std::array<RunStatus, 1> unknown{RunStatus::Unknown};
  auto paused = repo::runs::runs_in(db_, unknown);
  if (paused) {
    for (const auto& run : paused.value()) {
      // Unknown runs with another note stay as they are, among them those `resume_all` has just
      // marked as possibly charged.
      if (run.status_note != notes::paused) continue;
      auto moved = repo::runs::claim(db_, run.id, RunStatus::Unknown, RunStatus::Queued, std::string(notes::checking));
      // The claim names the status it expects. When it fails or finds the run moved on, no poll is
      // started for it.
      if (!moved || !moved.value()) continue;
      notify(run.id, run.project_id);
      spawn_poll(run.id);
    }
  } else {
    spdlog::warn("runs: couldn't read the paused runs: {}", paused.error());
  }

  // Reached even when the paused runs couldn't be read, as the two lists don't depend on each
  // other.
  auto watchable = repo::runs::cancelled_to_watch(db_);
  if (!watchable) {
    spdlog::warn("runs: couldn't read the cancelled runs: {}", watchable.error());
    return;
  }
  for (const auto& run : watchable.value()) {
    // The poll settles whether fal made it after all.
    if (run.status_note == notes::making_sure || run.status_note == notes::may_be_charged) spawn_poll(run.id);
  }
}

Result<void> Runner::check_again(std::string_view run_id) const {
  BOOST_OUTCOME_TRY(auto run, repo::runs::get_run(db_, run_id));
  BOOST_OUTCOME_TRY(auto urls, repo::runs::fal_urls(db_, run_id));
  // Without a status address there is nothing to poll, so the press is refused and the run's
  // status decides the wording.
  if (!urls.status_url) {
    if (run.status == RunStatus::Unknown) {
      return Error::rejected(
          "There's nothing to check: no answer came back, so it may already have been made and charged.");
    }
    return Error::rejected("This never started, so nothing was made. Retry to start it.");
  }
  BOOST_OUTCOME_TRY(bool moved,
                    repo::runs::claim(db_, run_id, RunStatus::Unknown, RunStatus::Queued, std::string(notes::checking)));
  // A run that is no longer Unknown counts as success, so a second press logs no event and starts
  // no second poll.
  if (!moved) return success();
  repo::settings::log_event(db_, run.project_id, "check_again", run_id, boost::json::object());
  notify(run_id, run.project_id);
  spawn_poll(std::string(run_id));
  return success();
}

}  // namespace quorvella_core::runs
