#include "core/db/tx.hpp"
#include "core/routing/request.hpp"
#include "core/sync/capture.hpp"
#include "core/sync/worker/service.hpp"

namespace quorvella_core::sync::worker {

std::string_view gate_text(SyncState state) {
  switch (state) {
    case SyncState::Offline: return offline_text;
    case SyncState::Update: return routing::update_text;
    case SyncState::SignIn: return routing::sign_in_text;
    case SyncState::Saved:
    case SyncState::Saving: break;
  }
  return saving_text;
}

Result<bool> project_saved(const db::Conn& c, std::string_view project_id) {
  // A film this computer has never heard of doesn't hold a generation back; one it can't read
  // does, so a press never goes ahead of changes nobody could count.
  BOOST_OUTCOME_TRY(auto account,
                    c.read()->query_optional<bool>("SELECT account_id IS NOT NULL FROM projects WHERE id = ?1", project_id));
  if (!account || !*account) return true;
  return project_outbox_empty(c, project_id);
}

}  // namespace quorvella_core::sync::worker
