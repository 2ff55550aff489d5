/*
 * Adds, edits and deletes replies, which are rows of notes whose parent_id names the first note of
 * their thread. New text is checked before the unit of work begins; rights and existence are
 * checked inside it, on the connection that then writes. Adding and editing end by reading the row
 * back through signed_note, so the caller gets the note as stored and not as sent.
 */
#include "core/bell/replies.hpp"

#include "core/bell/bell.hpp"
#include "core/canvas/rows.hpp"
#include "core/canvas/write.hpp"
#include "core/db/db.hpp"
#include "core/db/time.hpp"
#include "core/repo/ids.hpp"
#include "core/repo/read.hpp"

namespace quorvella_core::bell {

using canvas::model::Note;

namespace {

// The places a reply takes over from its first note. Either may be NULL there, and is then NULL in
// the reply too.
struct FirstNote {
  std::optional<std::string> canvas_id;
  std::optional<std::string> image_id;
};

}  // namespace

Result<std::string> words(std::string_view text) { return canvas::write::check_text(text, "A reply needs some words"); }

// Reads through the connection it is given, so inside a unit it sees the row just written. A
// deleted note and one of another film get the same answer as an id that doesn't exist.
Result<Note> signed_note(const db::Connection& c, std::string_view project_id, std::string_view note_id) {
  BOOST_OUTCOME_TRY(auto note, repo::read::one(c, "SELECT * FROM live_notes WHERE id = ?1 AND project_id = ?2",
                                               canvas::rows::note_row, note_id, project_id));
  if (!note) return Error::rejected("That note is gone");
  BOOST_OUTCOME_TRY(auto signing, authors::signing(c, project_id));
  note->sign(c, signing);
  return std::move(*note);
}

Result<void> own_reply(const db::Connection& c, std::string_view project_id, std::string_view note_id,
                       authors::NoteChange change) {
  BOOST_OUTCOME_TRY(auto parent, c.query_optional<std::optional<std::string>>(
                                     "SELECT parent_id FROM live_notes WHERE id = ?1 AND project_id = ?2", note_id,
                                     project_id));
  // The outer optional is empty when the film has no such live note, the inner one when the note
  // has no parent. Refusing both means that a thread's first note can't be edited or deleted
  // through the reply operations.
  if (!parent || !*parent) return Error::rejected("That reply is gone");
  BOOST_OUTCOME_TRY(auto who, authors::canvas_note(c, project_id, note_id));
  if (!who) return success();
  return authors::may(c, project_id, *who, change);
}

Result<Note> reply(const db::Db& db, std::string_view project_id, std::string_view note_id, std::string_view text) {
  BOOST_OUTCOME_TRY(auto cut, words(text));
  return db.atomic([&](db::Tx& tx) -> Result<Note> {
    const db::Connection& w = tx.connection();
    // "parent_id IS NULL" keeps threads one level deep: the id of a reply finds no row here and is
    // refused, so a reply never becomes a parent.
    BOOST_OUTCOME_TRY(auto first, repo::read::one(
                                      w,
                                      "SELECT canvas_id, image_id FROM live_notes WHERE id = ?1 AND project_id = ?2 "
                                      "AND parent_id IS NULL",
                                      [](const db::Row& row) -> Result<FirstNote> {
                                        FirstNote f;
                                        BOOST_OUTCOME_TRY(f.canvas_id, row.get<std::optional<std::string>>(0));
                                        BOOST_OUTCOME_TRY(f.image_id, row.get<std::optional<std::string>>(1));
                                        return f;
                                      },
                                      note_id, project_id));
    if (!first) return Error::rejected("That note is gone");
    const std::string id = repo::new_id("note");
    const std::string now = db::now();
    BOOST_OUTCOME_TRY(auto author, authors::name(w, std::nullopt));
    BOOST_OUTCOME_TRY(auto author_id, authors::signer(w));
    // The reply gets no node and the position 0, 0, as it has no place of its own. One value of
    // now fills both created_at and updated_at, so they are equal until the first edit.
    BOOST_OUTCOME_TRY(w.execute("INSERT INTO notes (id, project_id, canvas_id, node_id, image_id, x, y, text, author, "
                                "done_at, created_at, updated_at, author_id, parent_id) VALUES (?1, ?2, ?3, NULL, ?4, "
                                "0, 0, ?5, ?6, NULL, ?7, ?7, ?8, ?9)",
                                id, project_id, first->canvas_id, first->image_id, cut, author, now, author_id,
                                note_id));
    // Replying in a thread counts as reading it.
    BOOST_OUTCOME_TRY(read_where(w, Where::thread, project_id, note_id));
    BOOST_OUTCOME_TRY(auto note, signed_note(w, project_id, id));
    return note;
  });
}

Result<Note> reply_edit(const db::Db& db, std::string_view project_id, std::string_view reply_id,
                        std::string_view text) {
  // Text that fails the check is refused before the unit begins, so it never occupies the writer.
  BOOST_OUTCOME_TRY(auto cut, words(text));
  return db.atomic([&](db::Tx& tx) -> Result<Note> {
    const db::Connection& w = tx.connection();
    // Must come before the update, which matches on the id alone and would otherwise change any
    // note, including a first note or one of another film.
    BOOST_OUTCOME_TRY(own_reply(w, project_id, reply_id, authors::NoteChange::Edit));
    BOOST_OUTCOME_TRY(w.execute("UPDATE notes SET text = ?1, updated_at = ?2 WHERE id = ?3", cut, db::now(), reply_id));
    BOOST_OUTCOME_TRY(auto note, signed_note(w, project_id, reply_id));
    return note;
  });
}

Result<void> reply_delete(const db::Db& db, std::string_view project_id, std::string_view reply_id) {
  return db.atomic([&](db::Tx& tx) -> Result<void> {
    const db::Connection& w = tx.connection();
    BOOST_OUTCOME_TRY(own_reply(w, project_id, reply_id, authors::NoteChange::Delete));
    // The row stays and only gets a deletion time. The notification list looks at that column, so
    // notifications about this reply disappear from it without being touched themselves.
    BOOST_OUTCOME_TRY(w.execute("UPDATE notes SET deleted_at = ?1 WHERE id = ?2", db::now(), reply_id));
    return success();
  });
}

}  // namespace quorvella_core::bell
