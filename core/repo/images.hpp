#pragma once
// Picture records: one `images` row per picture a run holds, its file stored once under its
// content hash in the film's folder. Recording, reading with file paths, liking, hiding and
// showing single pictures and whole runs by stamp, and the runs with liked pictures.
//
// Nothing here announces a change; callers do. Hiding never deletes a row: a hidden picture is
// left out of lists but still found by id.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/conn.hpp"
#include "core/models/records.hpp"

namespace quorvella_core::db {
class Connection;
class Row;
}  // namespace quorvella_core::db

namespace quorvella_core::repo::images {

using models::Image;
using models::Run;

// One row of `images_here`, by column name.
Result<Image> image_row(const db::Row& row);

// Records a collected picture in the run's folder of the moment. A run that already holds a
// picture at `idx` keeps it: repeating the insert does nothing and succeeds.
Result<void> insert_image(const db::Conn& c, std::string_view run_id, std::string_view project_id, std::string_view ext,
                          std::string_view hash, std::int64_t idx, std::int64_t w, std::int64_t h);

// Hidden or not; none: NotFound "image {id}".
Result<Image> get_image(const db::Conn& c, std::string_view image_id);
// The film's picture, hidden or not; none: NotFound "image {id} in this project".
Result<Image> get_image_in_project(const db::Conn& c, std::string_view project_id, std::string_view image_id);
// The run's visible pictures by `idx`, on a reader; any film.
Result<std::vector<Image>> images_for_run(const db::Conn& c, std::string_view run_id);
// None: NotFound "image {id} in this project".
Result<bool> image_hidden(const db::Conn& c, std::string_view project_id, std::string_view image_id);

// Inside the caller's unit of work: liking stamps `liked_at` anew, unliking clears it (the cards
// showing the picture are the canvas's to remove: canvas::write::set_liked). Not in the film:
// NotFound "image {id} in this project".
Result<void> mark_liked(const db::Connection& w, std::string_view project_id, std::string_view image_id, bool liked);
// Unlikes the picture unless some live card shows it; none when it was left alone.
Result<std::optional<Image>> unlike_unless_placed(const db::Conn& c, std::string_view project_id,
                                                  std::string_view image_id);

// Hides or shows the pictures with one stamp; answers the runs whose pictures changed, each once,
// in the order of first change. One id not of the film refuses the whole call.
Result<std::vector<std::string>> set_hidden(const db::Conn& c, std::string_view project_id,
                                            std::span<const std::string> image_ids, bool hidden);
// Hides a finished run with its visible pictures and videos under one stamp; hiding a hidden
// run keeps its first stamp.
Result<void> hide_run(const db::Conn& c, std::string_view project_id, std::string_view run_id);
// Shows the run and exactly what its stamp hid. A saved frame whose frame another visible run
// holds stays hidden.
Result<void> unhide_run(const db::Conn& c, std::string_view project_id, std::string_view run_id);

// The film's visible runs with a liked visible picture, newest first, each with only those.
Result<std::vector<Run>> liked_runs(const db::Conn& c, std::string_view project_id);

// The picture a run's reference at `position` (from 0) sent, when one was recorded.
Result<std::optional<std::string>> recorded_reference_image(const db::Conn& c, std::string_view run_id,
                                                            std::int64_t position);
// The master picture of a live folder of the film, inside the caller's unit of work.
Result<std::optional<std::string>> stored_lock(const db::Tx& tx, std::string_view project_id,
                                               std::string_view folder_id);

}  // namespace quorvella_core::repo::images
