#pragma once
// Undoing a change card: a message of role "card" with which the assistant reported a change to
// the film, carrying in its content the recipe to take it back. The library recipe deletes the
// folders the change created or gives a folder back its previously locked picture, in one unit
// of work that re-reads the card first; the Brief recipe goes back one Brief version. Either
// refuses with "Changed since; undo by hand" when the film has moved on in a way the undo
// would trample on. An undone card stays undone; undoing it again changes nothing.
//
// The Brief recipe checks that the Brief still stands where the card left it and restores the
// version before under one hold of `BRIEF`, so no save can slip in between and be undone in
// the card's place. Its claim on the card keeps two undos from both restoring.

#include <string_view>

#include "core/db/conn.hpp"

namespace quorvella_core::context {

// Writes under the caller's origin. The caller checks the person's rights and announces.
Result<void> undo_library_card(const db::Conn& c, std::string_view project_id, std::string_view message_id);

}  // namespace quorvella_core::context
