#pragma once
// Replies in a note's thread: one level deep, sitting where their first note sits. Anyone who
// can open the film may reply; changing a reply follows the note rights. Each operation is one
// unit of work on the writer.

#include <string>
#include <string_view>

#include "core/authors/authors.hpp"
#include "core/canvas/model.hpp"
#include "core/error/error.hpp"

namespace quorvella_core::db {
class Connection;
class Db;
}  // namespace quorvella_core::db

namespace quorvella_core::bell {

// Adds a reply to the film's live first note and marks the replier's notifications of that
// thread read.
Result<canvas::model::Note> reply(const db::Db& db, std::string_view project_id, std::string_view note_id,
                                  std::string_view text);
Result<canvas::model::Note> reply_edit(const db::Db& db, std::string_view project_id, std::string_view reply_id,
                                       std::string_view text);
Result<void> reply_delete(const db::Db& db, std::string_view project_id, std::string_view reply_id);

// The reply text without surrounding white space: 1 to 4000 characters.
Result<std::string> words(std::string_view text);

// Allows the change when the note is a live reply of the film this person may change.
Result<void> own_reply(const db::Connection& c, std::string_view project_id, std::string_view note_id,
                       authors::NoteChange change);

// The film's live note, signed for this person.
Result<canvas::model::Note> signed_note(const db::Connection& c, std::string_view project_id, std::string_view note_id);

}  // namespace quorvella_core::bell
