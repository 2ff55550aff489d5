/*
 * Gives each engine state its fixed word, as plain text or as a JSON string.
 */
#include "core/sync/worker_state.hpp"

#include <boost/json/value.hpp>

namespace quorvella_core::sync::worker {

std::string_view text(SyncState state) {
  switch (state) {
    case SyncState::Saved: return "saved";
    case SyncState::Saving: return "saving";
    case SyncState::Offline: return "offline";
    case SyncState::Update: return "update";
    case SyncState::SignIn: return "sign_in";
  }
  // Reached only by a value outside the enum, since every named state returns above.
  return "saved";
}

boost::json::value json_value(SyncState state) {
  std::string_view s = text(state);
  return boost::json::value(boost::json::string_view(s.data(), s.size()));
}

}  // namespace quorvella_core::sync::worker
