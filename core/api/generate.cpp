/*
 * Starts generation runs, says beforehand what they would cost or what stands in their way, and
 * edits the composer that supplies their settings. Both generate and generate_with check the edit
 * right and meet in start_user_run, which makes sure the film is saved and then chooses between
 * the cloud service for an account film and the local runner for any other. check_settings makes
 * the same choice without starting a run. Operations that write to the composer check the edit
 * right first and touch the hub or the event log only after the write has succeeded.
 */
#include "core/api/generate.hpp"

#include <utility>

#include <spdlog/spdlog.h>

#include "base/json.hpp"
#include "core/api/frame.hpp"
#include "core/bring/generate.hpp"
#include "core/repo/assets.hpp"
#include "core/repo/runs.hpp"
#include "core/repo/settings.hpp"
#include "core/routing/routing.hpp"
#include "core/sync/worker/service.hpp"
#include "gen/capabilities/catalogue.hpp"

namespace quorvella_core::api {

namespace ev = hub::events;
namespace generator = repo::generator;
namespace caps = quorvella_gen::capabilities;
using models::GeneratorState;
using sync::worker::SyncState;

// Built afresh for each call from the façade's own handles, so it carries no state from one
// operation to the next. The sync handle may be empty, as other functions here test for.
cloud_gen::Core service_core(const Core& core) {
  cloud_gen::Core out(core.db);
  out.folder = core.projects_dir;
  out.hub = core.hub;
  out.runtime = core.runtime;
  out.runner = core.runner;
  out.sync = core.sync;
  return out;
}

Result<std::string> first_job(const std::vector<std::string>& run_ids) {
  // A press can succeed and still name no run, and front() on an empty vector is undefined
  // behaviour, so that case is a refusal. When there are several ids only the first is answered.
  if (run_ids.empty()) return Error::rejected("Generating isn't available right now. Try again later.");
  return run_ids.front();
}

namespace {

runs::Blocker blocker(std::string kind, std::string text) {
  runs::Blocker b;
  b.kind = std::move(kind);
  b.text = std::move(text);
  return b;
}

// Takes the result of a write that has already run, so a failed write becomes its sentence and
// sends no event.
Answer<GeneratorState> changed(const Core& core, std::string_view project_id, Result<GeneratorState> state) {
  if (!state) return as_sentence(std::move(state).error());
  core.hub.send(ev::GeneratorChanged{std::string(project_id)});
  return std::move(state).value();
}

}  // namespace

Answer<void> saved_before_generate(const Core& core, std::string_view project_id) {
  return guarded([&]() -> Answer<void> {
    // The sync state only chooses the wording of the refusal; project_saved alone decides whether
    // there is one. Without a sync service the wording is the one for Saved.
    const SyncState state = core.sync ? core.sync->status() : SyncState::Saved;
    auto saved = sync::worker::project_saved(core.db, project_id);
    if (!saved) return as_sentence(std::move(saved).error());
    if (saved.value()) return quorvella_base::outcome::success();
    return Sentence{std::string(sync::worker::gate_text(state))};
  });
}

Answer<std::string> start_user_run(const Core& core, std::string_view project_id, const GenSettings& settings,
                                   const std::optional<std::string>& scene_id,
                                   const std::optional<std::string>& intent_id, std::optional<double> accept_price) {
  return guarded([&]() -> Answer<std::string> {
    // Stands before the choice of path, so an unsaved film is refused whether it would go to the
    // cloud or to the local runner, and before either has made a run.
    BOOST_OUTCOME_TRY(saved_before_generate(core, project_id));
    auto account = cloud_gen::is_account(core.db, project_id);
    if (!account) return as_sentence(std::move(account).error());
    // Only this branch hands on accept_price; the local request below has no field set from it.
    // Both branches carry the same intent id, scene and "user" origin.
    if (account.value()) {
      cloud_gen::PressRequest press;
      press.accept_price = accept_price;
      press.project_id = std::string(project_id);
      press.settings = settings;
      press.origin = "user";
      press.scene_id = scene_id;
      press.intent = intent_id;
      auto ids = cloud_gen::press(service_core(core), press);
      if (!ids) return as_sentence(std::move(ids).error());
      return answer(first_job(ids.value()));
    }
    runs::RunRequest request;
    request.intent_id = intent_id;
    request.scene_id = scene_id;
    request.project_id = std::string(project_id);
    request.origin = "user";
    request.settings = settings;
    request.start = true;
    request.auto_started = false;
    return answer(core.runner.create(request));
  });
}

Answer<std::string> generate(const Core& core, std::string_view project_id, const std::optional<std::string>& scene_id,
                             const std::optional<std::string>& intent_id, std::optional<double> accept_price) {
  return guarded([&]() -> Answer<std::string> {
    BOOST_OUTCOME_TRY(may_edit(core, project_id));
    // The state is read once and used twice: its settings make the run, and its revision later
    // tells the clearing which state of the composer that run was made from.
    auto state = generator::get_generator(core.db, project_id);
    if (!state) return as_sentence(std::move(state).error());
    BOOST_OUTCOME_TRY(std::string run_id,
                      start_user_run(core, project_id, state.value().settings, scene_id, intent_id, accept_price));
    // The run is made: a failed clearing must not read as a failed press, or a second press with a
    // new intent would make (and charge) it twice.
    auto cleared = generator::clear_after_generate(core.db, project_id, state.value().revision);
    if (!cleared) {
      spdlog::warn("the composer of {} wasn't cleared after run {}: {}", project_id, run_id, cleared.error());
    } else if (cleared.value()) {
      // Sent only when the clearing reports that it did something. If it reports false, or fails,
      // the run id is still the answer.
      core.hub.send(ev::GeneratorEdited{std::string(project_id)});
    }
    return run_id;
  });
}

// Takes the settings from its caller and leaves the composer alone: nothing is read from it, and
// nothing is cleared after the run is made.
Answer<std::string> generate_with(const Core& core, std::string_view project_id, const GenSettings& settings,
                                  const std::optional<std::string>& scene_id,
                                  const std::optional<std::string>& intent_id, std::optional<double> accept_price) {
  return guarded([&]() -> Answer<std::string> {
    BOOST_OUTCOME_TRY(may_edit(core, project_id));
    return start_user_run(core, project_id, settings, scene_id, intent_id, accept_price);
  });
}

Answer<runs::Check> check_settings(const Core& core, std::string_view project_id, const GenSettings& settings) {
  return guarded([&]() -> Answer<runs::Check> {
    auto account = cloud_gen::is_account(core.db, project_id);
    if (!account) return as_sentence(std::move(account).error());
    if (!account.value()) {
      auto checked = core.runner.check_with(project_id, settings, true);
      if (!checked) return as_sentence(std::move(checked).error());
      runs::Check check = std::move(checked).value();
      auto gate = bring::local_generate(*core.db.read(), project_id);
      if (!gate) return as_sentence(std::move(gate).error());
      // An optional inside a result: empty means nothing is in the way, true means the film is
      // being brought in, and false means that hasn't begun. This tests for presence, so false
      // blocks too, and either one replaces a blocker the runner had set.
      if (gate.value()) {
        check.blocker = *gate.value() ? blocker("bringing", "Bringing in\u2026")
                                      : blocker("bring_in", "Only on this computer. Bring it in to generate.");
      }
      return check;
    }

    auto checked = core.runner.check_with(project_id, settings, false);
    if (!checked) return as_sentence(std::move(checked).error());
    runs::Check check = std::move(checked).value();
    const cloud_gen::Core service = service_core(core);
    // A model that isn't in the catalogue skips the pricing, and the estimate stays as check_with
    // left it.
    if (auto row = caps::model(settings.model_id)) {
      GenSettings labelled = settings;
      // The labels go on a copy, because settings is const and remember below takes it as the
      // caller gave it. A failure is only logged, and the quote goes on with the copy as it
      // stands.
      if (auto labels = repo::assets::label_refs(core.db, project_id, labelled); !labels) {
        spdlog::debug("the references of {} weren't labelled for the quote: {}", project_id, labels.error());
      }
      const auto table = routing::table(service.routing());
      check.est_cost_usd = routing::price(*table, row.value(), labelled);
      routing::remember(settings, check.est_cost_usd);
      // A blocker already set by the runner is kept. Otherwise the table is asked for a choice
      // with the labelled settings, and getting none means these settings can't be made.
      if (!check.blocker && !table->choose(row.value(), labelled)) {
        check.blocker = blocker("settings",
                                "This can't be made with these settings. Change the resolution, length or references.");
      }
    }
    // From here on a blocker replaces an earlier one, so the page shows a single reason. If the
    // runner named one and the gate is closed, the gate's is shown. The remembered limit is looked
    // up only when the gate gives nothing, separately for video and image.
    if (auto gate = cloud_gen::blocker(service)) {
      check.blocker = blocker(gate->kind, gate->text);
    } else if (auto limit = cloud_gen::remembered(core.projects_dir, settings.video ? "video" : "image")) {
      check.blocker = blocker("limit", *limit);
    }
    return check;
  });
}

std::vector<caps::ModelRow> list_models(const Core& core) {
  std::vector<caps::ModelRow> rows = caps::models();
  // Without a sync service the catalogue goes out whole and the routing table isn't consulted.
  if (!core.sync) return rows;
  const auto table = routing::table(service_core(core).routing());
  std::vector<caps::ModelRow> kept;
  kept.reserve(rows.size());
  for (const caps::ModelRow& row : rows) {
    // A model that the table has no maker for is left out, and the others are narrowed by the
    // table. The catalogue's order is kept, and the list can come out empty.
    if (!table->makers(row).empty()) kept.push_back(table->narrow(row));
  }
  return kept;
}

Answer<GeneratorState> get_generator(const Core& core, std::string_view project_id) {
  return guarded([&]() -> Answer<GeneratorState> { return answer(generator::get_generator(core.db, project_id)); });
}

Answer<GeneratorState> patch_generator(const Core& core, std::string_view project_id,
                                       const generator::GenPatch& patch) {
  return guarded([&]() -> Answer<GeneratorState> {
    BOOST_OUTCOME_TRY(may_edit(core, project_id));
    auto state = generator::patch_generator(core.db, project_id, patch);
    if (!state) return as_sentence(std::move(state).error());
    // Logged only after the patch was stored, with an empty object, so the entry says that an edit
    // took place and not what it was. Unlike send_to_generator, this sends no event on the hub.
    repo::settings::log_event(core.db, project_id, "generator_manual_edit", std::nullopt, boost::json::object());
    return std::move(state).value();
  });
}

Answer<GeneratorState> send_to_generator(const Core& core, std::string_view project_id, const GenSettings& settings) {
  return guarded([&]() -> Answer<GeneratorState> {
    BOOST_OUTCOME_TRY(may_edit(core, project_id));
    return changed(core, project_id, generator::set_generator(core.db, project_id, settings, std::nullopt));
  });
}

Answer<GeneratorState> edit_references(const Core& core, std::string_view project_id, const generator::RefOp& op,
                                       bool from_panel) {
  return guarded([&]() -> Answer<GeneratorState> {
    BOOST_OUTCOME_TRY(may_edit(core, project_id));
    auto state = generator::edit_references(core.db, project_id, op);
    if (!state) return as_sentence(std::move(state).error());
    // The write is the same either way; only the event differs. From the panel it is
    // GeneratorEdited, which generate also sends after clearing the composer, and otherwise it is
    // GeneratorChanged, as in send_to_generator.
    if (from_panel) {
      core.hub.send(ev::GeneratorEdited{std::string(project_id)});
    } else {
      core.hub.send(ev::GeneratorChanged{std::string(project_id)});
    }
    return std::move(state).value();
  });
}

Answer<std::vector<generator::RefView>> resolve_refs(const Core& core, std::string_view project_id,
                                                     const std::vector<quorvella_gen::models::Ref>& refs) {
  return guarded([&]() -> Answer<std::vector<generator::RefView>> {
    return answer(generator::resolve_refs(core.db, project_id, refs));
  });
}

Answer<GeneratorState> reuse_run(const Core& core, std::string_view project_id, std::string_view run_id) {
  return guarded([&]() -> Answer<GeneratorState> {
    BOOST_OUTCOME_TRY(may_edit(core, project_id));
    // Nothing is generated here: the run's settings are read and written to the composer, and
    // making a new run takes a separate call. If they can't be read, the composer stays as it was.
    auto settings = repo::runs::reuse_settings(core.db, project_id, run_id);
    if (!settings) return as_sentence(std::move(settings).error());
    return changed(core, project_id, generator::set_generator(core.db, project_id, settings.value(), std::nullopt));
  });
}

}  // namespace quorvella_core::api
