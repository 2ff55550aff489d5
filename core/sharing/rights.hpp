#pragma once
// Whether this person may change a film or make a lead's decisions in it, and whether it is one
// another account shares with them.

#include <string_view>

#include "core/db/conn.hpp"
#include "core/error/error.hpp"

namespace quorvella_core::sharing {

// Nothing when this person may change the film; a viewer is refused with "You can view this film".
Result<void> may_edit(const db::Conn& c, std::string_view project_id);
// The same read on `c` itself, for a caller that holds the writer for a write that follows:
// lending the writer for the read would set it read-only, which expires its statements.
Result<void> may_edit_on(const db::Connection& c, std::string_view project_id);

// Allows a film lead's decision (an approval, else an assignment): no role, "owner" or "admin";
// any other role is refused with the sentence of that decision.
Result<void> may_lead(const db::Conn& c, std::string_view project_id, bool approval);

// Whether another account shares the film with this person: the role "admin", "editor" or
// "viewer". The role alone decides, so a film whose share ended still counts until the pull
// takes the film away.
Result<bool> shared_with_me(const db::Conn& c, std::string_view project_id);

// Nothing for an account film (any role); "This film is only on this computer" for a film without
// one, or no film. A database failure comes back as it is, for the facade's sentence.
Result<void> shared_film(const db::Conn& c, std::string_view project_id);

}  // namespace quorvella_core::sharing
