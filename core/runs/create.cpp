// The pre-flight check and the making of local runs, up to the start of their drive.

#include <algorithm>
#include <utility>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "base/unicode.hpp"
#include "core/bring/generate.hpp"
#include "core/db/tx.hpp"
#include "core/repo/ids.hpp"
#include "core/repo/runs.hpp"
#include "core/repo/settings.hpp"
#include "core/repo/videos.hpp"
#include "core/reads/read.hpp"
#include "core/runs/prepare.hpp"
#include "core/runs/runner.hpp"
#include "gen/capabilities/catalogue.hpp"
#include "gen/capabilities/sizes.hpp"
#include "gen/capabilities/validate.hpp"
#include "gen/press/press.hpp"

namespace quorvella_core::runs {

namespace caps = quorvella_gen::capabilities;
using models::RunStatus;
using quorvella_gen::models::GenSettings;

namespace {

// Leaves `index` and `keep` empty; the "reference" and "over_cap" cases set theirs afterwards.
Blocker blocker(std::string kind, std::string text = {}) { return Blocker{std::move(kind), std::move(text), {}, {}}; }

// Needs a count above the limit, as the unsigned subtraction would wrap below it. Six references
// at a limit of 4 give n = 2, "2 references over …"; five give "1 reference over …".
std::string over_cap_text(const caps::ModelRow& row, std::size_t count) {
  if (row.max_references == 0) return fmt::format("{} takes no references", row.label);
  const std::uint64_t n = count - row.max_references;
  return fmt::format("{} reference{} over {}'s limit of {}", n, n == 1 ? "" : "s", row.label, row.max_references);
}

// The page shows a blocker's text as it stands: a refusal's sentence without its "rejected: ".
std::string sentence_of(const Error& e) {
  if (e.is(Error::Kind::Rejected) && e.text() != nullptr) return *e.text();
  return e.to_string();
}

}  // namespace

// Fails only when the model can't be looked up. Whatever else is wrong becomes the blocker of a
// successful check, with the resolution and the estimate filled in all the same.
Result<Check> Runner::check_with(std::string_view project_id, const GenSettings& settings, bool needs_key) const {
  BOOST_OUTCOME_TRY(caps::ModelRow row, caps::model(settings.model_id));
  Check check;
  check.resolution = settings.resolution.value_or(row.default_resolution);
  check.est_cost_usd = caps::estimate_cost(row, settings);

  // The order of these tests decides what the page shows, as the first hit hides the rest: key,
  // frames, references, their number, the prompt, then the model's own rules.
  auto first_blocker = [&]() -> std::optional<Blocker> {
    if (needs_key && !has_fal()) return blocker("setup", "Add your key in Settings");
    if (auto missing = frame_blocker(project_id, settings)) return missing;
    const auto& refs = settings.references;
    // References past the limit aren't looked up. With six at a limit of 4, positions 0 to 3 are
    // checked first; a bad one among them is reported ahead of "over_cap".
    const std::size_t checked = std::min<std::size_t>(refs.size(), row.max_references);
    for (std::size_t i = 0; i < checked; ++i) {
      auto path = reference_path(project_id, i, refs[i].source);
      if (path) continue;
      Blocker b = blocker("reference", sentence_of(path.error()));
      b.index = i;
      return b;
    }
    if (refs.size() > row.max_references) {
      Blocker b = blocker("over_cap", over_cap_text(row, refs.size()));
      b.keep = row.max_references;
      return b;
    }
    // A prompt of nothing but white space counts as empty too; the blocker has no sentence, only
    // its kind.
    if (quorvella_base::unicode::trim(settings.prompt).empty()) return blocker("empty");
    // Comes last, so a problem with a kind of its own above isn't reported as plain "settings".
    if (auto valid = caps::validate(row, settings); !valid) return blocker("settings", sentence_of(valid.error()));
    return std::nullopt;
  };
  check.blocker = first_blocker();
  return check;
}

Result<std::optional<std::string>> Runner::run_for_intent(std::string_view project_id,
                                                           std::string_view intent_id) const {
  BOOST_OUTCOME_TRY(auto found, reads::one(*db_.conn(), "SELECT id, project_id FROM runs WHERE intent_id = ?1",
                                           reads::columns<std::string, std::string>, intent_id));
  if (!found) return std::optional<std::string>();
  auto& [id, film] = *found;
  // An intent belongs to one press; answering another film's run would file this one there.
  if (film != project_id) return Error::invalid_state(fmt::format("intent {} is a run of another film", intent_id));
  return std::optional<std::string>(std::move(id));
}

// The retry of a video joins the batch of the run it retries, if that has one; other runs get no
// batch here.
Result<std::string> Runner::create(const RunRequest& request) const {
  std::optional<std::string> batch;
  if (request.retry_of && request.settings.video) {
    BOOST_OUTCOME_TRY(batch, repo::videos::batch_of(db_, *request.retry_of));
  }
  return create_in(request, batch);
}

// Checks everything it can first, writes the row, its batch, the superseding and the event in one
// transaction, and announces and drives only after that. An intent that already has a run is
// answered before the checks, so a repeated press gets its run even if the settings would now be
// refused.
Result<std::string> Runner::create_in(const RunRequest& request, const std::optional<std::string>& batch_id) const {
  const std::string& film = request.project_id;
  if (request.intent_id) {
    BOOST_OUTCOME_TRY(auto made, run_for_intent(film, *request.intent_id));
    if (made) return std::move(*made);
  }
  BOOST_OUTCOME_TRY(Prepared checked, prepared(db_, film, request.settings));
  GenSettings& settings = checked.settings;
  const caps::ModelRow& row = checked.row;
  BOOST_OUTCOME_TRY(std::string folder, run_folder(db_, film, request.scene_id));
  // Called for their refusal alone: a reference or frame that can't be used stops here, before a
  // row is written.
  BOOST_OUTCOME_TRY(reference_paths(film, settings.references));
  BOOST_OUTCOME_TRY(frame_paths(film, settings));

  struct Made {
    repo::runs::Inserted run;
    std::vector<std::string> superseded;
  };
  BOOST_OUTCOME_TRY(
      Made made, db_.atomic([&](db::Tx& tx) -> Result<Made> {
        // Only a run that starts now needs these. One awaiting confirmation is made without a
        // client and without asking `refuse_local_run`.
        if (request.start) {
          BOOST_OUTCOME_TRY(bring::refuse_local_run(tx.connection(), film));
          BOOST_OUTCOME_TRY(client());
        }
        repo::runs::NewRun run;
        run.project_id = film;
        // Must stay ahead of the next line, which moves `settings` away.
        run.est_cost_usd = caps::estimate_cost(row, settings);
        run.settings = std::move(settings);
        run.status = request.start ? RunStatus::Submitting : RunStatus::AwaitingConfirm;
        run.auto_started = request.auto_started;
        run.origin = request.origin;
        run.tool_use_id = request.tool_use_id;
        run.retry_of = request.retry_of;
        run.intent_id = request.intent_id;
        run.scene_id = folder;
        BOOST_OUTCOME_TRY(auto inserted, repo::runs::insert_run_once(tx, run));
        Made m{std::move(inserted), {}};
        // The row was there already, so its batch, its superseding and its event belong to the
        // call that made it.
        if (!m.run.created) return m;
        if (batch_id) {
          BOOST_OUTCOME_TRY(tx.connection().execute("UPDATE runs SET batch_id = ?2 WHERE id = ?1", m.run.id, *batch_id));
        }
        BOOST_OUTCOME_TRY(m.superseded, repo::runs::supersede_awaiting(tx, film, m.run.id));
        boost::json::object data;
        data["origin"] = request.origin;
        data["start"] = request.start;
        repo::settings::log_event(tx, film, "run_created", m.run.id, data);
        return m;
      }));
  // Returns before the notices and the drive, so a repeated press doesn't start a second drive of
  // the same run.
  if (!made.run.created) return std::move(made.run.id);
  // The transaction is over by now, so whoever is told, and the drive, can find the rows.
  for (const auto& id : made.superseded) notify(id, film);
  notify(made.run.id, film);
  if (request.start) spawn_drive(made.run.id);
  return std::move(made.run.id);
}

// Makes one run for each video asked for, all in one batch, and returns their ids in order. An
// intent that already has a run is answered with the runs of its batch, or that run alone when it
// has none.
Result<std::vector<std::string>> Runner::create_videos(const RunRequest& request) const {
  if (request.intent_id) {
    BOOST_OUTCOME_TRY(auto made, run_for_intent(request.project_id, *request.intent_id));
    if (made) {
      BOOST_OUTCOME_TRY(auto batch, repo::videos::batch_of(db_, *made));
      if (!batch) return std::vector<std::string>{std::move(*made)};
      return repo::videos::batch_runs(db_, *batch);
    }
  }
  if (!request.settings.video) return Error::rejected("That's not a video");
  BOOST_OUTCOME_TRY(caps::ModelRow row, caps::model(request.settings.model_id));
  // Validates the request with its full count; the runs made below each carry a count of 1, so
  // `create_in` no longer sees the total.
  BOOST_OUTCOME_TRY(caps::validate(row, request.settings));

  RunRequest one = request;
  one.settings.count = 1;
  const std::string batch =
      request.intent_id ? quorvella_gen::press::batch_id(*request.intent_id) : repo::new_id("batch");
  std::vector<std::string> ids;
  for (std::uint32_t i = 0; i < request.settings.count; ++i) {
    if (request.intent_id) one.intent_id = quorvella_gen::press::job_intent(*request.intent_id, i);
    // Each run is a transaction of its own. If i = 2 fails, its error is returned while runs 0 and
    // 1 stay made, and are being driven if `start` was set.
    BOOST_OUTCOME_TRY(auto id, create_in(one, batch));
    ids.push_back(std::move(id));
  }
  return ids;
}

}  // namespace quorvella_core::runs
