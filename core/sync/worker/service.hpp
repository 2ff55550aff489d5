#pragma once
// The sync engine as the rest of the program uses it: its authenticated request, its state and a
// poke that makes the sync loop run a full pass soon. The engine implements it; tests script it.
// Beside it the gate: whether a film's changes have all left this computer before a generation
// starts on it, and the sentence shown while they haven't.

#include <string_view>

#include "core/db/conn.hpp"
#include "core/error/error.hpp"
#include "core/hub/events.hpp"
#include "core/routing/request.hpp"
#include "core/sync/worker_state.hpp"

namespace quorvella_core::sync::worker {

class Service : public routing::Requester {
 public:
  virtual SyncState status() const = 0;
  // The state with the changes waiting and the films holding unsent ones, as the save line shows
  // it; a stand-in that counts nothing answers its state alone.
  virtual hub::events::SyncStatus sync_status() const { return {status(), 0, {}}; }
  virtual void poke() = 0;
  // Whether an account is signed in to send with; a stand-in always is.
  virtual bool signed_in() const { return true; }
};

inline constexpr std::string_view offline_text = "Offline. Generate when you're back online.";
inline constexpr std::string_view saving_text = "Saving your last changes\u2026";

// The sentence a generation shows instead of starting while the film has unsent changes.
std::string_view gate_text(SyncState state);

// True for a film only on this computer, and for an id no film has; else whether no change of
// the film but the person's own rows waits in the outbox, sent or not.
Result<bool> project_saved(const db::Conn& c, std::string_view project_id);

}  // namespace quorvella_core::sync::worker
