/*
 * Stores the pictures that runs produce and handles liking, hiding and looking them up. Hiding
 * sets a timestamp instead of deleting, and a run hidden as a whole shares its timestamp with the
 * pictures and videos hidden along with it. Showing the run again relies on that shared value to
 * bring back just those items. Changes that need several statements run in one atomic unit.
 */
#include "core/repo/images.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/db/time.hpp"
#include "core/db/tx.hpp"
#include "core/repo/ids.hpp"
#include "core/repo/read.hpp"
#include "core/repo/runs.hpp"

namespace quorvella_core::repo::images {

namespace {

// The same answer covers an id that doesn't exist and one that belongs to another project.
Error not_in_project(std::string_view image_id) {
  return Error::not_found(fmt::format("image {} in this project", image_id));
}

// Runs that are still being made can't be hidden.
bool unfinished(std::string_view status) {
  // Any status not named here counts as finished, so a new in-progress status must be added or
  // hide_run will accept such runs.
  return status == "awaiting_confirm" || status == "submitting" || status == "queued" || status == "running" ||
         status == "collecting";
}

}  // namespace

// Columns are read by name, so this works with SELECT * whatever the column order. Only liked_at
// and scene_id are read as optional.
Result<Image> image_row(const db::Row& row) {
  Image i;
  BOOST_OUTCOME_TRY(i.id, row.get<std::string>("id"));
  BOOST_OUTCOME_TRY(i.run_id, row.get<std::string>("run_id"));
  BOOST_OUTCOME_TRY(i.idx, row.get<std::int64_t>("idx"));
  BOOST_OUTCOME_TRY(i.path, row.get<std::string>("path"));
  BOOST_OUTCOME_TRY(i.thumb_path, row.get<std::string>("thumb_path"));
  BOOST_OUTCOME_TRY(i.w, row.get<std::int64_t>("w"));
  BOOST_OUTCOME_TRY(i.h, row.get<std::int64_t>("h"));
  BOOST_OUTCOME_TRY(i.liked, row.get<bool>("liked"));
  BOOST_OUTCOME_TRY(i.liked_at, row.get<std::optional<std::string>>("liked_at"));
  BOOST_OUTCOME_TRY(i.scene_id, row.get<std::optional<std::string>>("scene_id"));
  BOOST_OUTCOME_TRY(i.created_at, row.get<std::string>("created_at"));
  return i;
}

// The scene is copied from the run at the moment of insertion. Repeating a run and idx keeps the
// first row and still succeeds, so storing a result twice makes no duplicate, and the newly
// generated id is then dropped.
Result<void> insert_image(const db::Conn& c, std::string_view run_id, std::string_view project_id, std::string_view ext,
                          std::string_view hash, std::int64_t idx, std::int64_t w, std::int64_t h) {
  BOOST_OUTCOME_TRY(
      c.conn()->execute("INSERT INTO images (id, run_id, project_id, idx, ext, w, h, hash, created_at, scene_id) "
                        "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,(SELECT scene_id FROM runs WHERE id = ?2)) "
                        "ON CONFLICT(run_id, idx) DO NOTHING",
                        new_id("img"), run_id, project_id, idx, ext, w, h, hash, db::now()));
  return success();
}

// Doesn't filter on project or on hidden_at, unlike the lookups below that do.
Result<Image> get_image(const db::Conn& c, std::string_view image_id) {
  BOOST_OUTCOME_TRY(auto image, read::one(*c.conn(), "SELECT * FROM images_here WHERE id = ?1", image_row, image_id));
  if (!image) return Error::not_found(fmt::format("image {}", image_id));
  return std::move(*image);
}

Result<Image> get_image_in_project(const db::Conn& c, std::string_view project_id, std::string_view image_id) {
  BOOST_OUTCOME_TRY(auto image, read::one(*c.conn(), "SELECT * FROM images_here WHERE id = ?1 AND project_id = ?2",
                                          image_row, image_id, project_id));
  if (!image) return not_in_project(image_id);
  return std::move(*image);
}

// An unknown run gives an empty list, not an error.
Result<std::vector<Image>> images_for_run(const db::Conn& c, std::string_view run_id) {
  return read::all(*c.read(), "SELECT * FROM images_here WHERE run_id = ?1 AND hidden_at IS NULL ORDER BY idx",
                   image_row, run_id);
}

// No row means the image isn't in the project, while a row holding false means it is there and
// visible.
Result<bool> image_hidden(const db::Conn& c, std::string_view project_id, std::string_view image_id) {
  BOOST_OUTCOME_TRY(auto hidden, c.conn()->query_optional<bool>(
                                     "SELECT hidden_at IS NOT NULL FROM images WHERE id = ?1 AND project_id = ?2",
                                     image_id, project_id));
  if (!hidden) return not_in_project(image_id);
  return *hidden;
}

// Works on the caller's connection, so it can be part of a larger unit. Liking again renews
// liked_at, and unliking clears it. An update counts matched rows even when the values stay the
// same, so zero means the image isn't in the project.
Result<void> mark_liked(const db::Connection& w, std::string_view project_id, std::string_view image_id, bool liked) {
  BOOST_OUTCOME_TRY(int changed, w.execute("UPDATE images SET liked = ?3, liked_at = CASE WHEN ?3 THEN ?4 ELSE "
                                           "NULL END WHERE id = ?1 AND project_id = ?2",
                                           image_id, project_id, liked, db::now()));
  if (changed == 0) return not_in_project(image_id);
  return success();
}

// An empty result means the image is on a canvas and its like was left alone; otherwise the
// updated image comes back. The canvas check and the update share one unit, so no placement can
// slip in between them.
Result<std::optional<Image>> unlike_unless_placed(const db::Conn& c, std::string_view project_id,
                                                  std::string_view image_id) {
  BOOST_OUTCOME_TRY(bool placed, c.atomic([&](db::Tx& tx) -> Result<bool> {
    auto w = tx.conn();
    BOOST_OUTCOME_TRY(
        bool on_canvas,
        w->query_value<bool>("SELECT EXISTS(SELECT 1 FROM live_canvas_nodes WHERE image_id = ?1)", image_id));
    if (on_canvas) return true;
    BOOST_OUTCOME_TRY(int changed,
                      w->execute("UPDATE images SET liked = 0, liked_at = NULL WHERE id = ?1 AND project_id = ?2",
                                 image_id, project_id));
    if (changed == 0) return not_in_project(image_id);
    return false;
  }));
  if (placed) return std::optional<Image>{};
  BOOST_OUTCOME_TRY(auto image, get_image(c, image_id));
  return std::optional<Image>(std::move(image));
}

// Returns the runs in which something really changed, each once, in the order first met. Hiding A
// and B of run 1 and an already hidden C of run 2 returns just run 1.
Result<std::vector<std::string>> set_hidden(const db::Conn& c, std::string_view project_id,
                                            std::span<const std::string> image_ids, bool hidden) {
  return c.atomic([&](db::Tx& tx) -> Result<std::vector<std::string>> {
    auto w = tx.conn();
    const std::string t = db::now();
    std::vector<std::string> runs;
    for (const std::string& id : image_ids) {
      BOOST_OUTCOME_TRY(auto run, w->query_optional<std::string>(
                                      "SELECT run_id FROM images WHERE id = ?1 AND project_id = ?2", id, project_id));
      // One id from outside the project ends the whole call with an error.
      if (!run) return Error::rejected("That image isn't in this project");
      int changed = 0;
      if (hidden) {
        // An image that is already hidden keeps its earlier timestamp and counts as unchanged.
        BOOST_OUTCOME_TRY(changed,
                          w->execute("UPDATE images SET hidden_at = ?2 WHERE id = ?1 AND hidden_at IS NULL", id, t));
      } else {
        BOOST_OUTCOME_TRY(changed,
                          w->execute("UPDATE images SET hidden_at = NULL WHERE id = ?1 AND hidden_at IS NOT NULL", id));
      }
      if (changed > 0 && std::find(runs.begin(), runs.end(), *run) == runs.end()) runs.push_back(std::move(*run));
    }
    return runs;
  });
}

Result<void> hide_run(const db::Conn& c, std::string_view project_id, std::string_view run_id) {
  return c.atomic([&](db::Tx& tx) -> Result<void> {
    auto w = tx.conn();
    BOOST_OUTCOME_TRY(auto found, read::one(*w, "SELECT status, hidden_at FROM runs WHERE id = ?1 AND project_id = ?2",
                                             read::columns<std::string, std::optional<std::string>>, run_id,
                                             project_id));
    if (!found) return Error::rejected("That batch isn't in this project");
    auto [status, hidden_at] = std::move(*found);
    // Tested before the status, so hiding twice succeeds and keeps the first timestamp.
    if (hidden_at) return success();
    if (unfinished(status)) return Error::rejected("This batch isn't finished. Cancel it first.");
    // One timestamp goes to the run and to its visible pictures and videos. Those hidden earlier
    // keep their own, which is how unhide_run tells the two groups apart.
    const std::string t = db::now();
    BOOST_OUTCOME_TRY(w->execute("UPDATE runs SET hidden_at = ?2 WHERE id = ?1", run_id, t));
    BOOST_OUTCOME_TRY(
        w->execute("UPDATE images SET hidden_at = ?2 WHERE run_id = ?1 AND hidden_at IS NULL", run_id, t));
    BOOST_OUTCOME_TRY(
        w->execute("UPDATE videos SET hidden_at = ?2 WHERE run_id = ?1 AND hidden_at IS NULL", run_id, t));
    return success();
  });
}

Result<void> unhide_run(const db::Conn& c, std::string_view project_id, std::string_view run_id) {
  return c.atomic([&](db::Tx& tx) -> Result<void> {
    auto w = tx.conn();
    BOOST_OUTCOME_TRY(auto hidden,
                      w->query_optional<std::optional<std::string>>(
                          "SELECT hidden_at FROM runs WHERE id = ?1 AND project_id = ?2", run_id, project_id));
    // The outer optional is empty when the run isn't in the project; the inner one is empty when
    // the run isn't hidden.
    if (!hidden) return Error::rejected("That batch isn't in this project");
    const std::optional<std::string>& stamp = *hidden;
    if (!stamp) return success();
    // Looks for another visible run that holds the same frame of the same video. Null never equals
    // null in SQL, so a run without a frame can't match.
    BOOST_OUTCOME_TRY(
        bool frame_taken,
        w->query_value<bool>(
            "SELECT EXISTS (SELECT 1 FROM runs a JOIN runs b ON b.frame_of_video_id = a.frame_of_video_id "
            "AND b.frame_index = a.frame_index WHERE a.id = ?1 AND b.id != a.id AND b.hidden_at IS NULL)",
            run_id));
    // The run stays hidden in this case, and the call still reports success.
    if (frame_taken) return success();
    // Only items with the run's own timestamp return. A picture hidden alone at 10:00 stays hidden
    // when a run hidden at 11:00 is shown again.
    BOOST_OUTCOME_TRY(
        w->execute("UPDATE images SET hidden_at = NULL WHERE run_id = ?1 AND hidden_at = ?2", run_id, *stamp));
    BOOST_OUTCOME_TRY(
        w->execute("UPDATE videos SET hidden_at = NULL WHERE run_id = ?1 AND hidden_at = ?2", run_id, *stamp));
    BOOST_OUTCOME_TRY(w->execute("UPDATE runs SET hidden_at = NULL WHERE id = ?1", run_id));
    return success();
  });
}

Result<std::vector<Run>> liked_runs(const db::Conn& c, std::string_view project_id) {
  std::vector<std::string> ids;
  {
    // The block ends the use of this connection handle before readable_runs is given the database.
    auto w = c.conn();
    BOOST_OUTCOME_TRY(ids, runs::first_texts(*w,
                                             "SELECT r.id FROM runs r WHERE r.project_id = ?1 AND r.hidden_at IS NULL "
                                             "AND EXISTS (SELECT 1 FROM images i WHERE i.run_id = r.id AND i.liked = 1 "
                                             "AND i.hidden_at IS NULL) ORDER BY r.created_at DESC, r.id DESC",
                                             project_id));
  }
  // The query picks runs with at least one visible liked image, but a run is loaded with its other
  // images too, so the callback drops those not liked.
  return runs::readable_runs(c, ids,
                             [](Run& run) { std::erase_if(run.images, [](const Image& i) { return !i.liked; }); });
}

// A position without a row and a row without an image both come back empty, so the caller can't
// tell them apart.
Result<std::optional<std::string>> recorded_reference_image(const db::Conn& c, std::string_view run_id,
                                                            std::int64_t position) {
  BOOST_OUTCOME_TRY(auto id,
                    c.conn()->query_optional<std::optional<std::string>>(
                        "SELECT image_id FROM run_references WHERE run_id = ?1 AND position = ?2", run_id, position));
  if (!id) return std::optional<std::string>{};
  return std::move(*id);
}

// Reads through the caller's transaction, so it sees what that unit has already written. An
// unknown folder and one without a locked image both give an empty result.
Result<std::optional<std::string>> stored_lock(const db::Tx& tx, std::string_view project_id,
                                               std::string_view folder_id) {
  BOOST_OUTCOME_TRY(
      auto id, tx.connection().query_optional<std::optional<std::string>>(
                   "SELECT locked_image_id FROM live_scenes WHERE id = ?1 AND project_id = ?2", folder_id, project_id));
  if (!id) return std::optional<std::string>{};
  return std::move(*id);
}

}  // namespace quorvella_core::repo::images
