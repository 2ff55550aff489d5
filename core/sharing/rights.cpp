#include "core/sharing/rights.hpp"

#include "core/db/db.hpp"
#include "core/sharing/sharing.hpp"

namespace quorvella_core::sharing {

Result<void> may_edit(const db::Conn& c, std::string_view project_id) {
  BOOST_OUTCOME_TRY(bool only_views, viewer(*c.read(), project_id));
  if (only_views) return Error::rejected("You can view this film");
  return success();
}

Result<void> may_lead(const db::Conn& c, std::string_view project_id, bool approval) {
  BOOST_OUTCOME_TRY(auto r, role(*c.read(), project_id));
  if (!r || *r == "owner" || *r == "admin") return success();
  return Error::rejected(approval ? "Only people with full access can approve" : "Only people with full access can assign");
}

Result<bool> shared_with_me(const db::Conn& c, std::string_view project_id) {
  BOOST_OUTCOME_TRY(auto n, c.read()->query_value<std::int64_t>(
                                "SELECT count(*) FROM project_shares s JOIN projects p ON p.id = s.project_id "
                                "WHERE s.project_id = ?1 AND s.ended_at IS NULL AND p.account_id IS NOT NULL "
                                "AND p.role IN ('admin', 'editor', 'viewer')",
                                project_id));
  return n > 0;
}

}  // namespace quorvella_core::sharing
