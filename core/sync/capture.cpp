#include "core/sync/capture.hpp"

namespace quorvella_core::sync {

// Placeholders until the change capture is built: no functions, hooks or triggers yet.

Result<Context> register_(const db::Connection&) { return Context{}; }

Result<void> drop_triggers(const db::Connection&) { return success(); }

Result<void> install_triggers(const db::Connection&) { return success(); }

}  // namespace quorvella_core::sync
