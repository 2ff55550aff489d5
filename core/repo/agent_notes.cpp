// Pending notes: texts the model reads at the start of a chat's next turn, kept so that they
// survive a relaunch and go back to pending when the turn that consumed them crashed.
#include "core/repo/agent.hpp"

#include "core/db/db.hpp"
#include "core/db/time.hpp"
#include "core/db/tx.hpp"
#include "core/repo/ids.hpp"
#include "core/repo/read.hpp"

namespace quorvella_core::repo::agent {

Result<void> enqueue_agent_note(const db::Conn& c, std::string_view chat_id, std::string_view source_key,
                                std::string_view note) {
  // The unique (chat, source key) absorbs a repeat, whatever the first note's state.
  BOOST_OUTCOME_TRY(c.conn()->execute(
      "INSERT OR IGNORE INTO agent_pending_notes (id, chat_id, source_key, note, state, created_at) "
      "VALUES (?1, ?2, ?3, ?4, 'pending', ?5)",
      new_id("note"), chat_id, source_key, note, db::now()));
  return success();
}

Result<std::vector<PendingAgentNote>> pending_agent_notes(const db::Conn& c, std::string_view chat_id) {
  return read::all(*c.conn(),
                   "SELECT id, source_key, note FROM agent_pending_notes WHERE chat_id = ?1 AND state = 'pending' "
                   "ORDER BY created_at, rowid",
                   [](const db::Row& row) -> Result<PendingAgentNote> {
                     PendingAgentNote n;
                     BOOST_OUTCOME_TRY(n.id, row.get<std::string>(0));
                     BOOST_OUTCOME_TRY(n.source_key, row.get<std::string>(1));
                     BOOST_OUTCOME_TRY(n.note, row.get<std::string>(2));
                     return n;
                   },
                   chat_id);
}

Result<void> restore_agent_notes(const db::Conn& c, std::span<const PendingAgentNote> notes) {
  return c.atomic([&](db::Tx& tx) -> Result<void> {
    for (const auto& n : notes) {
      BOOST_OUTCOME_TRY(tx.connection().execute("UPDATE agent_pending_notes SET state = 'pending' WHERE id = ?1", n.id));
    }
    return success();
  });
}

}  // namespace quorvella_core::repo::agent
