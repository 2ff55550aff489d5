/*
 * Forks a film whose project row has no account, by giving copy::fork two callbacks: ready, which
 * decides whether the fork may go ahead, and rekey, which carries the bring-in row along.
 */
#include "core/bring/drive/fork_local.hpp"

#include <spdlog/spdlog.h>

#include "core/account/account.hpp"
#include "core/bring/cards.hpp"
#include "core/bring/copy.hpp"
#include "core/db/db.hpp"

namespace quorvella_core::bring {

Result<std::optional<std::string>> fork_local(const db::Db& db, std::string_view project_id, std::string_view account) {
  auto ready = [&](const db::Connection& c) -> Result<bool> {
    BOOST_OUTCOME_TRY(auto local,
                      c.query_optional<bool>("SELECT account_id IS NULL FROM projects WHERE id = ?1", project_id));
    // A missing project and one that already has an account both end here. That covers "sending"
    // films too, since move_in sets the account and that state in one transaction, so the query
    // below needs only the two earlier states.
    if (!local || !*local) return false;
    BOOST_OUTCOME_TRY(auto runs, in_flight(c, project_id, std::nullopt));
    if (runs > 0) return false;
    // A film on its way into this account is left to the driver, whose claim forks it itself.
    BOOST_OUTCOME_TRY(bool coming, c.query_value<bool>("SELECT EXISTS (SELECT 1 FROM bring_ins WHERE project_id = ?1 "
                                                       "AND account_id = ?2 AND state IN ('waiting', 'claimed'))",
                                                       project_id, account));
    return !coming;
  };
  auto rekey = [&](const db::Connection& c, std::string_view new_id) -> Result<void> {
    // Unlike the re-keying in the driver's claim, this keeps the row's claim_id and sets no
    // copy_of. Without a bring-in row it changes nothing and still succeeds.
    BOOST_OUTCOME_TRY(c.execute("UPDATE bring_ins SET project_id = ?2 WHERE project_id = ?1", project_id, new_id));
    return success();
  };
  BOOST_OUTCOME_TRY(auto to, copy::fork(db, project_id, account::device_name(), account, ready, rekey));
  if (to) {
    spdlog::info(
        "bring in: the account has this computer's project's id: it is its own copy here now, and the "
        "account's comes down (from={}, to={})",
        project_id, *to);
  }
  return to;
}

}  // namespace quorvella_core::bring
