#pragma once
// The save line's operations: the sync engine's status, a pass asked for now, and whether a
// film's changes have all left this computer. Without an engine everything is saved and a
// wake-up does nothing.

#include <functional>
#include <string_view>

#include "core/api/core.hpp"
#include "core/hub/events.hpp"

namespace quorvella_core::api {

// {"state", "pending", "projects"}: saved with nothing waiting while there is no engine.
Answer<hub::events::SyncStatus> sync_status(const Core& core);
// Wakes the sync loop for a full pass and nudges the doorbell; never waits.
Answer<void> sync_poke(const Core& core);
// True for a film only on this computer; else whether nothing of the film but the person's own
// rows waits in the outbox.
Answer<bool> project_saved(const Core& core, std::string_view project_id);

// What `sync_poke` does, for the operations that changed something on the server; empty while
// there is no engine.
std::function<void()> waker(const Core& core);

}  // namespace quorvella_core::api
