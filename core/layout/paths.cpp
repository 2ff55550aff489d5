#include "core/layout/paths.hpp"

namespace quorvella_core::layout {

// Placeholders until the path views are built.

Result<void> install_views(const db::Connection&) { return success(); }

Result<void> drop_views(const db::Connection&) { return success(); }

}  // namespace quorvella_core::layout
