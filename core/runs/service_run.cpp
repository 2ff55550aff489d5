/*
 * Tells service runs from local ones by deriving the id again from the stored intent and comparing
 * it with the run's own. A database error goes to the caller and is never read as false.
 */
#include "core/runs/service_run.hpp"

#include <optional>
#include <string>

#include "core/db/tx.hpp"
#include "core/reads/read.hpp"
#include "gen/press/press.hpp"

namespace quorvella_core::runs {

Result<bool> is_service_run(const db::Conn& c, std::string_view run_id) {
  BOOST_OUTCOME_TRY(auto found, reads::one(*c.read(),
                                           "SELECT p.account_id IS NOT NULL, r.intent_id FROM runs r "
                                           "JOIN projects p ON p.id = r.project_id WHERE r.id = ?1",
                                           reads::columns<bool, std::optional<std::string>>, run_id));
  if (!found) return false;
  const auto& [account, intent] = *found;
  // Both are needed: without an intent there is no id to derive.
  if (!account || !intent) return false;
  return quorvella_gen::press::run_id(*intent) == run_id;
}

}  // namespace quorvella_core::runs
