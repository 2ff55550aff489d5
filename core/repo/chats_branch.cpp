// Branching a chat: a new chat that starts from a message of an existing one.
#include "core/repo/chats.hpp"

#include <boost/json/object.hpp>

#include "core/db/db.hpp"
#include "core/db/time.hpp"
#include "core/db/tx.hpp"
#include "core/repo/agent.hpp"
#include "core/repo/ids.hpp"
#include "core/repo/read.hpp"
#include "core/repo/settings.hpp"
#include "core/repo/work.hpp"

namespace quorvella_core::repo::chats {

// The source chat and its agent state are read first, and everything the new chat needs is then
// written in one atomic unit. The final get_chat runs after that unit and reads the finished row
// by the id it returned.
Result<Chat> branch_chat(const db::Conn& c, std::string_view source_chat_id, std::string_view message_id) {
  BOOST_OUTCOME_TRY(auto source, get_chat(c, source_chat_id));
  BOOST_OUTCOME_TRY(auto state, agent::agent_chat(c, source_chat_id));
  BOOST_OUTCOME_TRY(auto id, c.atomic([&](db::Tx& tx) -> Result<std::string> {
    const auto& w = tx.connection();
    // This seq is the cut: the copy below takes every live message up to and including it.
    // Matching on the conversation too refuses a message id that belongs to another chat.
    BOOST_OUTCOME_TRY(auto at, w.query_optional<std::int64_t>(
                                   "SELECT seq FROM live_messages WHERE id = ?1 AND conversation_id = ?2", message_id,
                                   source.id));
    if (!at) return Error::rejected("That message isn't in this chat");
    // Takes the latest anchor at or before the cut. With anchors at seq 2, 4 and 7 and a cut at 5,
    // the one at 4 is used.
    BOOST_OUTCOME_TRY(auto anchor, w.query_optional<std::string>(
                                       "SELECT json_extract(blocks_json, '$.anchor') FROM live_messages WHERE "
                                       "conversation_id = ?1 AND seq <= ?2 AND role = 'assistant'\n"
                                       "AND json_extract(blocks_json, '$.anchor') IS NOT NULL ORDER BY seq DESC LIMIT 1",
                                       source.id, *at));
    const std::string id = new_id("conv");
    const std::string now = db::now();
    // The model can continue only from a session file and a point in it.
    std::optional<std::string> branch_file;
    // File and anchor are stored as a pair or not at all; if either is absent, both columns are
    // null.
    if (state.session_file && anchor) {
      branch_file = state.session_file;
    } else {
      anchor.reset();
    }
    BOOST_OUTCOME_TRY(auto user, settings::current_user(w));
    BOOST_OUTCOME_TRY(w.execute(
        "INSERT INTO conversations (id, project_id, kind, title, branched_from, created_at, updated_at, user_id) "
        "VALUES (?1,?2,?3,'',?4,?5,?5,?6)",
        id, source.project_id, source.kind, source.id, now, user));
    BOOST_OUTCOME_TRY(w.execute(
        "INSERT INTO agent_chat_state (chat_id, provider_id, model_id, branch_file, branch_anchor) "
        "VALUES (?1, ?2, ?3, ?4, ?5)",
        id, state.provider_id, state.model_id, branch_file, anchor));

    std::vector<std::pair<std::string, std::string>> copied;
    // Copies are numbered afresh from 1, so source seqs 2, 5 and 9 become 1, 2 and 3.
    std::int64_t n = 0;
    BOOST_OUTCOME_TRY(w.for_each(
        "SELECT id, role, blocks_json, created_at FROM live_messages WHERE conversation_id = ?1 AND seq <= ?2 "
        "ORDER BY seq",
        [&](const db::Row& row) -> Result<void> {
          BOOST_OUTCOME_TRY(auto cols, (read::columns<std::string, std::string, std::string, std::string>(row)));
          auto& [old, role, blocks, created_at] = cols;
          std::string fresh = new_id("msg");
          // The copy keeps the message's own created_at but belongs to the current user.
          BOOST_OUTCOME_TRY(w.execute(
              "INSERT INTO messages (id, seq, conversation_id, role, blocks_json, created_at, user_id) "
              "VALUES (?1,?2,?3,?4,?5,?6,?7)",
              fresh, ++n, id, role, blocks, created_at, user));
          // Pairs each old message id with its new one, so copy_work can map between the two
          // chats.
          copied.emplace_back(std::move(old), std::move(fresh));
          return success();
        },
        source.id, *at));
    BOOST_OUTCOME_TRY(work::copy_work(w, source.id, id, copied));
    // The notice is inserted after the copied messages and records which chat the branch came
    // from.
    boost::json::object notice;
    notice["from"] = source.id;
    notice["from_title"] = source.title;
    notice["kind"] = "branched";
    BOOST_OUTCOME_TRY(insert_message(w, id, "notice", notice, now));
    return id;
  }));
  return get_chat(c, id);
}

}  // namespace quorvella_core::repo::chats
