#pragma once
// The sync engine's state as the window shows it (carried by the event "sync_status").

#include <string_view>

#include <boost/json/fwd.hpp>

namespace quorvella_core::sync::worker {

enum class SyncState {
  Saved,
  Saving,
  Offline,
  Update,
  SignIn,
};

// "saved", "saving", "offline", "update", "sign_in".
std::string_view text(SyncState state);
// Its text as a JSON string.
boost::json::value json_value(SyncState state);

}  // namespace quorvella_core::sync::worker
