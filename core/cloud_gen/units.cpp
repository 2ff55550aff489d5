// The rows of presses to the generation service. Every write is made under the origin "pull":
// the service makes the same rows under the same ids and sends them back, so ours must never
// be sent.

#include "base/json.hpp"
#include "core/cloud_gen/cloud_gen.hpp"
#include "core/db/time.hpp"
#include "core/db/tx.hpp"
#include "core/repo/runs.hpp"
#include "core/runs/notes.hpp"
#include "gen/models/settings_json.hpp"
#include "gen/press/press.hpp"

namespace quorvella_core::cloud_gen::units {

namespace json = quorvella_base::json;
using repo::runs::NewRun;
using repo::runs::RunStatus;

using runs::notes::starting;

// One unit of work for the whole press: a failure leaves none of its rows, so a half-written
// press never waits for the watcher with jobs the body never named.
Result<void> press(const db::Db& db, const PressRows& rows) {
  const std::string settings = json::write(quorvella_gen::models::to_json(rows.settings));
  return as_pulled([&] {
    return db.atomic([&](db::Tx& tx) -> Result<void> {
      for (std::uint32_t n = 0; n < rows.run_ids.size(); ++n) {
        const std::string& id = rows.run_ids[n];
        if (n == 0 && rows.confirms_card) {
          BOOST_OUTCOME_TRY(int changed,
                            tx.connection().execute(
                                "UPDATE runs SET status = 'submitting', status_note = ?2, updated_at = ?3, "
                                "settings_json = ?4, batch_id = coalesce(?5, batch_id) "
                                "WHERE id = ?1 AND status = 'awaiting_confirm'",
                                id, starting, db::now(), settings, rows.batch_id));
          if (changed == 0) return Error::rejected("Already confirmed; it is generating");
          continue;
        }
        NewRun run;
        run.project_id = rows.project_id;
        run.settings = rows.settings;
        run.status = RunStatus::Submitting;
        run.est_cost_usd = rows.est_cost_usd;
        run.auto_started = false;
        run.origin = rows.origin;
        // The tool call names one run across all films: the first job holds it. Carried by the
        // others, the tool call look-up would answer the first job and the press would make one row.
        if (n == 0) run.tool_use_id = rows.tool_use_id;
        run.retry_of = rows.retry_of;
        run.intent_id = quorvella_gen::press::job_intent(rows.intent, n);
        run.scene_id = rows.scene_id;
        BOOST_OUTCOME_TRY(repo::runs::insert_run_as(tx, id, run));
        BOOST_OUTCOME_TRY(tx.connection().execute(
            "UPDATE runs SET status_note = ?2, batch_id = coalesce(?3, batch_id) WHERE id = ?1", id, starting,
            rows.batch_id));
      }
      return success();
    });
  });
}

Result<void> card(const db::Db& db, std::string_view run_id, std::string_view intent, std::string_view project_id,
                  const GenSettings& settings, std::optional<double> est_cost_usd, std::string_view tool_use_id,
                  std::string_view scene_id, const std::optional<std::string>& conversation_id) {
  NewRun run;
  run.project_id = std::string(project_id);
  run.settings = settings;
  run.status = RunStatus::AwaitingConfirm;
  run.est_cost_usd = est_cost_usd;
  run.auto_started = false;
  run.origin = "assistant";
  run.tool_use_id = std::string(tool_use_id);
  run.intent_id = std::string(intent);
  run.scene_id = std::string(scene_id);
  return as_pulled([&] {
    return db.atomic([&](db::Tx& tx) -> Result<void> {
      BOOST_OUTCOME_TRY(repo::runs::insert_run_as(tx, run_id, run));
      BOOST_OUTCOME_TRY(
          tx.connection().execute("UPDATE runs SET conversation_id = ?2 WHERE id = ?1", run_id, conversation_id));
      return success();
    });
  });
}

// Only runs still submitting go; a run the service has moved on keeps its row, though the
// press that named its references is forgotten with them.
Result<void> forget(const db::Db& db, const std::vector<std::string>& run_ids,
                    const std::optional<GenSettings>& card_settings) {
  return as_pulled([&] {
    return db.atomic([&](db::Tx& tx) -> Result<void> {
      for (std::size_t n = 0; n < run_ids.size(); ++n) {
        if (n == 0 && card_settings) {
          BOOST_OUTCOME_TRY(tx.connection().execute(
              "UPDATE runs SET status = 'awaiting_confirm', status_note = NULL, settings_json = ?2, batch_id = NULL "
              "WHERE id = ?1 AND status = 'submitting'",
              run_ids[n], json::write(quorvella_gen::models::to_json(*card_settings))));
          continue;
        }
        BOOST_OUTCOME_TRY(tx.connection().execute("DELETE FROM run_references WHERE run_id = ?1", run_ids[n]));
        BOOST_OUTCOME_TRY(
            tx.connection().execute("DELETE FROM runs WHERE id = ?1 AND status = 'submitting'", run_ids[n]));
      }
      return success();
    });
  });
}

Result<int> unsure(const db::Db& db, std::string_view run_id) {
  return as_pulled([&] {
    return db.conn()->execute(
        "UPDATE runs SET status_note = ?2 WHERE id = ?1 AND status = 'submitting' AND coalesce(status_note, '') <> ?2",
        run_id, checking_text);
  });
}

}  // namespace quorvella_core::cloud_gen::units
