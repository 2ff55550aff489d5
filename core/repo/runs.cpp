/*
 * Turns rows of the runs table into Run values with their pictures, singly or as a list, and
 * resolves an asset folder to its first variant. run_row decodes the row alone; get_run and
 * readable_runs build on it and add the pictures afterwards. They differ on bad data: get_run
 * returns the error, while readable_runs logs a warning, leaves that run out and goes on. The list
 * functions elsewhere choose ids with their own SQL and leave the loading and ordering to
 * readable_runs.
 */
#include "core/repo/runs.hpp"

#include <unordered_map>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/db/tx.hpp"
#include "core/repo/images.hpp"
#include "core/repo/read.hpp"
#include "core/repo/scenes.hpp"
#include "gen/models/settings_json.hpp"

namespace quorvella_core::repo::runs {

namespace {
// Compared whole with status_note, so they must match the stored notes to the letter; the first is
// unsure_cancel in run_writes.cpp.
constexpr std::string_view lost_notes[] = {"Cancelled. Making sure it didn't start…",
                                           "Cancelled. It may still be charged."};
}

// Reads columns by name, so the query has to select all of them, and leaves images empty for the
// caller to fill. Settings or a status that don't parse become conversion errors naming the run.
Result<Run> run_row(const db::Row& row) {
  Run r;
  BOOST_OUTCOME_TRY(r.id, row.get<std::string>("id"));
  BOOST_OUTCOME_TRY(r.project_id, row.get<std::string>("project_id"));
  BOOST_OUTCOME_TRY(r.model_id, row.get<std::string>("model_id"));
  BOOST_OUTCOME_TRY(r.prompt, row.get<std::string>("prompt"));
  BOOST_OUTCOME_TRY(auto settings, row.get<std::string>("settings_json"));
  auto parsed = quorvella_gen::models::read_settings(settings);
  if (!parsed)
    return Error(db::conversion_error(fmt::format("settings_json of run {}: {}", r.id, parsed.error().message)));
  r.settings = std::move(parsed).value();
  BOOST_OUTCOME_TRY(auto status, row.get<std::string>("status"));
  auto st = models::RunStatus::parse(status);
  if (!st) return Error(db::conversion_error(fmt::format("status of run {}: {}", r.id, st.error().to_string())));
  r.status = st.value();
  BOOST_OUTCOME_TRY(r.fal_request_id, row.get<std::optional<std::string>>("fal_request_id"));
  BOOST_OUTCOME_TRY(r.est_cost_usd, row.get<std::optional<double>>("est_cost_usd"));
  BOOST_OUTCOME_TRY(r.auto_started, row.get<bool>("auto_started"));
  BOOST_OUTCOME_TRY(r.status_note, row.get<std::optional<std::string>>("status_note"));
  BOOST_OUTCOME_TRY(r.error, row.get<std::optional<std::string>>("error"));
  BOOST_OUTCOME_TRY(r.origin, row.get<std::string>("origin"));
  BOOST_OUTCOME_TRY(r.retry_of, row.get<std::optional<std::string>>("retry_of"));
  BOOST_OUTCOME_TRY(r.scene_id, row.get<std::optional<std::string>>("scene_id"));
  BOOST_OUTCOME_TRY(r.source, row.get<std::string>("source"));
  BOOST_OUTCOME_TRY(r.added_from, row.get<std::optional<std::string>>("added_from"));
  BOOST_OUTCOME_TRY(r.created_at, row.get<std::string>("created_at"));
  BOOST_OUTCOME_TRY(r.updated_at, row.get<std::string>("updated_at"));
  BOOST_OUTCOME_TRY(r.batch_id, row.get<std::optional<std::string>>("batch_id"));
  BOOST_OUTCOME_TRY(r.frame_of_video_id, row.get<std::optional<std::string>>("frame_of_video_id"));
  BOOST_OUTCOME_TRY(r.frame_ms, row.get<std::optional<std::int64_t>>("frame_ms"));
  // A cancelled run counts as lost while it has no request id and its note leaves the outcome
  // open. Cancelled during "Starting" it is lost; once mark_submitted stores the request id it no
  // longer is. A clean cancel never matches.
  const bool cancelled_unsent = r.status == models::RunStatus::Cancelled && !r.fal_request_id && r.status_note &&
                                (*r.status_note == lost_notes[0] || *r.status_note == lost_notes[1]);
  r.lost = r.status == models::RunStatus::Unknown || cancelled_unsent;
  return r;
}

// Matches on the id alone, so a hidden run is found too. An error while loading the pictures fails
// the whole call.
Result<Run> get_run(const db::Conn& c, std::string_view run_id) {
  BOOST_OUTCOME_TRY(auto found, read::one(*c.conn(), "SELECT * FROM runs WHERE id = ?1", run_row, run_id));
  if (!found) return Error::not_found(fmt::format("run {}", run_id));
  // The writer is released by now: pictures come from a reader.
  BOOST_OUTCOME_TRY(found->images, images::images_for_run(c, run_id));
  return std::move(*found);
}

Result<std::string> generation_folder(const db::Conn& c, std::string_view project_id, std::string_view folder_id) {
  BOOST_OUTCOME_TRY(auto folder, scenes::get_scene(c, project_id, folder_id));
  if (folder.kind != "asset") return std::move(folder.id);
  // Sorted like the variants in rules::look, but without asking for a picture: if the first
  // variant has no master and the second has one, the look comes from the second while this
  // returns the first. An asset without live variants stands for itself.
  BOOST_OUTCOME_TRY(auto first, c.conn()->query_optional<std::string>(
                                    "SELECT id FROM live_scenes WHERE parent_id = ?1 AND kind = 'variant' "
                                    "ORDER BY position, created_at, rowid LIMIT 1",
                                    folder.id));
  return first ? std::move(*first) : std::move(folder.id);
}

// Returns the runs in the order of ids, leaving out those not found or not readable, so the result
// can be shorter than the input. step gets each run once its visible pictures are in place; it can
// change the run but not remove it from the list.
Result<std::vector<Run>> readable_runs(const db::Conn& c, std::span<const std::string> ids,
                                       const std::function<void(Run&)>& step) {
  const std::string ids_json = read::id_list(ids);

  // A run left out has no entry, or an empty one once one of its pictures failed.
  std::unordered_map<std::string, std::optional<Run>> found;
  auto r = c.read();
  BOOST_OUTCOME_TRY(r->for_each(
      "SELECT * FROM runs WHERE id IN (SELECT value FROM json_each(?1))",
      [&](const db::Row& row) -> Result<void> {
        // Read before the rest of the row so that the warning can name the run; if the id itself
        // can't be read, the list fails.
        BOOST_OUTCOME_TRY(auto id, row.get<std::string>("id"));
        auto run = run_row(row);
        if (!run) {
          // Just a fault in the row's own contents costs a single run. Other errors end the list,
          // which would otherwise come back short without a sign.
          if (!db::decoding_failure(run.error())) return std::move(run).error();
          spdlog::warn("skipping run {}: its row can't be read ({})", id, run.error());
          return success();
        }
        found.emplace(std::move(id), std::move(run).value());
        return success();
      },
      ids_json));
  // Sorting by idx puts each run's pictures in order as they are appended; the order of the runs
  // is settled later from ids.
  BOOST_OUTCOME_TRY(r->for_each(
      "SELECT * FROM images_here WHERE run_id IN (SELECT value FROM json_each(?1)) AND hidden_at IS NULL "
      "ORDER BY run_id, idx",
      [&](const db::Row& row) -> Result<void> {
        BOOST_OUTCOME_TRY(auto run_id, row.get<std::string>("run_id"));
        // Every row is decoded, a run's left out or not: a failure that isn't the row's own
        // contents fails the list whichever run it belongs to.
        auto image = images::image_row(row);
        auto at = found.find(run_id);
        if (!image) {
          if (!db::decoding_failure(image.error())) return std::move(image).error();
          // The run is already out, so a second bad picture isn't logged again.
          if (at == found.end() || !at->second) return success();
          spdlog::warn("skipping run {}: one of its images can't be read ({})", run_id, image.error());
          // One bad picture drops the whole run rather than showing it incomplete. The emptied
          // entry makes its remaining pictures pass by.
          at->second.reset();
          return success();
        }
        if (at == found.end() || !at->second) return success();
        at->second->images.push_back(std::move(image).value());
        return success();
      },
      ids_json));

  std::vector<Run> out;
  out.reserve(found.size());
  // Walks ids because the map has no order of its own: for b, a, x with x unreadable the result is
  // b, a.
  for (const std::string& id : ids) {
    auto at = found.find(id);
    if (at == found.end() || !at->second) continue;
    out.push_back(std::move(*at->second));
    // Moving out of the optional leaves it engaged, so without the reset an id listed twice would
    // add a second, moved-from run.
    at->second.reset();
    step(out.back());
  }
  return out;
}

}  // namespace quorvella_core::repo::runs
