#pragma once
// Canvas writes outside the batches of operations.

#include <string>
#include <string_view>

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

}  // namespace quorvella_core::canvas::write
