#pragma once
// Picture records as the folder repositories and the Trash need them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/db/conn.hpp"
#include "core/models/records.hpp"

namespace quorvella_core::db {
class Row;
}

namespace quorvella_core::repo::images {

using models::Image;

// One row of `images_here`, by column name.
Result<Image> image_row(const db::Row& row);

// The film's picture, hidden or not; none: NotFound "image {id} in this project".
Result<Image> get_image_in_project(const db::Conn& c, std::string_view project_id, std::string_view image_id);

// The picture a run's reference at `position` (from 0) sent, when one was recorded.
Result<std::optional<std::string>> recorded_reference_image(const db::Conn& c, std::string_view run_id,
                                                            std::int64_t position);

// Shows a hidden run again with the pictures and videos its hide took. A run of a video frame
// stays hidden while another run of that frame is visible.
Result<void> unhide_run(const db::Conn& c, std::string_view project_id, std::string_view run_id);

}  // namespace quorvella_core::repo::images
