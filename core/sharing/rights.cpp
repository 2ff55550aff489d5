/*
 * Turns a film's stored role into answers and refusals for the callers. Each function reads the
 * role afresh through `role` or `viewer`, and a failed read returns its own error before any
 * decision is made.
 */
#include "core/sharing/rights.hpp"

#include "core/db/db.hpp"
#include "core/sharing/sharing.hpp"

namespace quorvella_core::sharing {

Result<void> may_edit(const db::Conn& c, std::string_view project_id) { return may_edit_on(*c.read(), project_id); }

Result<void> may_edit_on(const db::Connection& c, std::string_view project_id) {
  // Only the exact role "viewer" is refused; a film without an account, or with no row, passes.
  BOOST_OUTCOME_TRY(bool only_views, viewer(c, project_id));
  if (only_views) return Error::rejected("You can view this film");
  return success();
}

Result<void> may_lead(const db::Conn& c, std::string_view project_id, bool approval) {
  BOOST_OUTCOME_TRY(auto r, role(*c.read(), project_id));
  // `!r` comes first, since `*r` may only be read when a role exists.
  if (!r || *r == "owner" || *r == "admin") return success();
  return Error::rejected(approval ? "Only people with full access can approve"
                                  : "Only people with full access can assign");
}

Result<bool> shared_with_me(const db::Conn& c, std::string_view project_id) {
  BOOST_OUTCOME_TRY(auto r, role(*c.read(), project_id));
  // "owner" gives false, as does having no role.
  return r && (*r == "admin" || *r == "editor" || *r == "viewer");
}

Result<void> shared_film(const db::Conn& c, std::string_view project_id) {
  BOOST_OUTCOME_TRY(auto r, role(*c.read(), project_id));
  if (!r) return Error::rejected("This film is only on this computer");
  return success();
}

}  // namespace quorvella_core::sharing
