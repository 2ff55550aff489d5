/*
 * Settles whether a film without an account may generate, from the signed-in user, the film's
 * account and its bring-in. One three-way answer carries the decision, and the refusal turns it
 * into an error for the person. The question about the key asks for the signed-in user too, but
 * then looks at runs across all films.
 */
#include "core/bring/generate.hpp"

#include <fmt/format.h>

#include "core/bring/cards.hpp"
#include "core/db/sqlite.hpp"
#include "core/db/tx.hpp"
#include "core/reads/settings.hpp"

namespace quorvella_core::bring {

Result<std::optional<std::string>> signed_in(const db::Connection& c) {
  BOOST_OUTCOME_TRY(auto user, reads::setting(c, "user_id"));
  if (!user || *user == "local") return std::optional<std::string>();
  return user;
}

Result<std::optional<bool>> local_generate(const db::Connection& c, std::string_view project_id) {
  BOOST_OUTCOME_TRY(auto account, signed_in(c));
  if (!account) return std::optional<bool>();
  // No row (no such film) and false (an account film) both end in none below.
  BOOST_OUTCOME_TRY(auto local,
                    c.query_optional<bool>("SELECT account_id IS NULL FROM projects WHERE id = ?1", project_id));
  if (!local || !*local) return std::optional<bool>();
  BOOST_OUTCOME_TRY(bool coming, c.query_value<bool>("SELECT EXISTS (SELECT 1 FROM bring_ins WHERE project_id = ?1 "
                                                     "AND account_id = ?2 AND state IN ('waiting', 'claimed'))",
                                                     project_id, *account));
  return std::optional<bool>(coming);
}

Result<void> refuse_local_run(const db::Connection& c, std::string_view project_id) {
  BOOST_OUTCOME_TRY(auto may, local_generate(c, project_id));
  if (!may) return success();
  // Both present answers refuse: true means the film is on its way in, so just the message
  // differs.
  if (*may) return Error::rejected("Bringing in\u2026");
  return Error::rejected("Only on this computer. Bring it in to generate.");
}

Result<bool> key_needed(const db::Conn& c) {
  // One snapshot for both reads, so a sign-in between them can't mix two states.
  return db::read_snapshot(c, [](const db::Connection& r) -> Result<bool> {
    BOOST_OUTCOME_TRY(auto account, signed_in(r));
    if (!account) return true;
    static const std::string sql = fmt::format(
        "SELECT EXISTS (SELECT 1 FROM projects p WHERE p.account_id IS NULL AND p.deleted_at IS NULL AND p.id IN "
        "(SELECT project_id FROM runs WHERE {}))",
        in_flight_sql);
    return r.query_value<bool>(sql);
  });
}

}  // namespace quorvella_core::bring
