#pragma once
// Canvas writes outside the batches of operations.

#include <string>
#include <string_view>
#include <vector>

#include "core/canvas/model.hpp"
#include "core/canvas/rows.hpp"
#include "core/error/error.hpp"

namespace quorvella_core::db {
class Connection;
}

namespace quorvella_core::canvas::write {

// The setting that holds one person's camera on one canvas: "canvas_camera:{user}:{canvas}";
// with an empty canvas id, the prefix of all of that person's cameras.
std::string camera_key(std::string_view user_id, std::string_view canvas_id);

// Once per database, when it opens: copies this person's saved cameras (the "view" member of
// their `canvas_views` rows) into this computer's settings, keeping cameras already there.
Result<void> adopt_cameras(const db::Connection& c);

// Inside the caller's unit of work: marks every live card showing the picture deleted and
// raises the revision of each canvas that lost cards, in canvas id order, recording the tag and
// the removed cards' ids. A picture on no canvas gives an empty list and writes nothing.
Result<std::vector<model::CanvasRev>> remove_cards(const db::Connection& c, std::string_view image_id,
                                                   const rows::BatchTag& tag);

}  // namespace quorvella_core::canvas::write
