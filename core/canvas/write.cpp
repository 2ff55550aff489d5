#include "core/canvas/write.hpp"

namespace quorvella_core::canvas::write {

// Placeholder until the tables it reads exist.
Result<void> adopt_cameras(const db::Connection&) { return success(); }

}  // namespace quorvella_core::canvas::write
