/*
 * Checks and places a run before it is written: `prepared` resolves and validates the settings,
 * `retry_scene` decides which scene a retry keeps, and an empty scene makes `run_folder` fall back
 * to the active one.
 */
#include "core/runs/prepare.hpp"

#include "core/repo/assets.hpp"
#include "core/repo/runs.hpp"
#include "core/repo/scenes.hpp"
#include "gen/capabilities/catalogue.hpp"
#include "gen/capabilities/validate.hpp"

namespace quorvella_core::runs {

namespace caps = quorvella_gen::capabilities;
using models::RunStatus;

Result<Prepared> prepared(const db::Conn& c, std::string_view project_id,
                          const quorvella_gen::models::GenSettings& settings) {
  Prepared out{settings, {}};
  // Labels are resolved in the copy, leaving the caller's settings untouched, and before
  // `validate`, which so judges the resolved ones.
  BOOST_OUTCOME_TRY(repo::assets::label_refs(c, project_id, out.settings));
  BOOST_OUTCOME_TRY(out.row, caps::model(out.settings.model_id));
  BOOST_OUTCOME_TRY(caps::validate(out.row, out.settings));
  return out;
}

Result<std::string> run_folder(const db::Conn& c, std::string_view project_id, const std::optional<std::string>& scene) {
  if (scene) return repo::runs::generation_folder(c, project_id, *scene);
  BOOST_OUTCOME_TRY(auto active, repo::scenes::active_scene(c, project_id));
  if (!active) return Error::rejected("Create a scene first");
  return repo::runs::generation_folder(c, project_id, active->id);
}

Result<std::optional<std::string>> retry_scene(const db::Conn& c, const models::Run& run) {
  // A run still in progress, or Done, has nothing to retry.
  if (run.status != RunStatus::Failed && run.status != RunStatus::Unknown && run.status != RunStatus::Cancelled) {
    return Error::invalid_state("only failed, unknown or cancelled runs can be retried");
  }
  if (!run.scene_id) return std::optional<std::string>();
  auto live = repo::scenes::get_scene(c, run.project_id, *run.scene_id);
  if (live) return run.scene_id;
  // A folder deleted since is no failure: the retry lands in the active scene.
  if (live.error().is(Error::Kind::Db)) return std::move(live.error());
  // Reached for any lookup error but a database one, which says nothing about whether the scene
  // lives.
  return std::optional<std::string>();
}

}  // namespace quorvella_core::runs
