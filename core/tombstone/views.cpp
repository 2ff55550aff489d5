#include "core/tombstone/views.hpp"

namespace quorvella_core::tombstone {

// Placeholders until the live views are built.

Result<void> install_views(const db::Connection&) { return success(); }

Result<void> drop_views(const db::Connection&) { return success(); }

}  // namespace quorvella_core::tombstone
