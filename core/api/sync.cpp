/*
 * Answers the save line from the sync engine, testing that there is one before using it, while
 * project_saved asks the database instead. sync_poke runs the function that waker builds.
 */
#include "core/api/sync.hpp"

#include "core/api/frame.hpp"
#include "core/sync/worker/service.hpp"

namespace quorvella_core::api {

bool signed_in(const Core& core) { return core.sync && core.sync->signed_in(); }

std::function<void()> waker(const Core& core) {
  if (!core.sync) return {};
  // Copies of sync and handle are captured, not core, so the function doesn't need the caller's
  // Core to live on.
  return [sync = core.sync, handle = core.handle] {
    sync->poke();
    if (handle) handle->poke();
  };
}

Answer<hub::events::SyncStatus> sync_status(const Core& core) {
  if (!core.sync) return hub::events::SyncStatus{};
  return core.sync->sync_status();
}

Answer<void> sync_poke(const Core& core) {
  if (auto wake = waker(core)) wake();
  return quorvella_base::outcome::success();
}

Answer<bool> project_saved(const Core& core, std::string_view project_id) {
  return guarded([&]() -> Answer<bool> { return answer(sync::worker::project_saved(core.db, project_id)); });
}

}  // namespace quorvella_core::api
