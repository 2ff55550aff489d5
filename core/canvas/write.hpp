#pragma once
// Canvas writes outside the batches of operations.

#include "core/error/error.hpp"

namespace quorvella_core::db {
class Connection;
}

namespace quorvella_core::canvas::write {

// Once per database, when it opens: moves this person's saved cameras out of the synced
// `canvas_views` rows into this computer's settings.
Result<void> adopt_cameras(const db::Connection& c);

}  // namespace quorvella_core::canvas::write
