// Notes on the frames and marks of a video, with replies; signed for the person reading them
// and changed only as the authorship rules allow.
#include <algorithm>

#include "core/authors/authors.hpp"
#include "core/db/time.hpp"
#include "core/db/tx.hpp"
#include "core/repo/ids.hpp"
#include "core/repo/read.hpp"
#include "core/repo/text.hpp"
#include "core/repo/videos.hpp"

namespace quorvella_core::repo::videos {

namespace {

// Shared by own_note and note_add, so a deleted note, an unknown id, a note in another project and
// a deleted parent are all refused in the same words.
constexpr const char* gone = "That note is gone";

// Returns an owned copy, so the body no longer depends on the caller's buffer. Its callers run it
// before opening their unit of work, so a text that trims to nothing is refused without touching
// the database.
Result<std::string> trimmed(std::string_view note) {
  std::string_view t = text::trim(note);
  if (t.empty()) return Error::rejected("The note is empty");
  return std::string(t);
}

}  // namespace

// Columns are read by name, and the first one that fails to read ends the whole row with its
// error. photo_url and mine are not read here; sign fills them in.
Result<VideoNote> note_row(const db::Row& row) {
  VideoNote n;
  BOOST_OUTCOME_TRY(n.id, row.get<std::string>("id"));
  BOOST_OUTCOME_TRY(n.video_id, row.get<std::string>("video_id"));
  BOOST_OUTCOME_TRY(n.mark_id, row.get<std::optional<std::string>>("mark_id"));
  BOOST_OUTCOME_TRY(n.frame, row.get<std::int64_t>("frame"));
  BOOST_OUTCOME_TRY(n.parent_id, row.get<std::optional<std::string>>("parent_id"));
  BOOST_OUTCOME_TRY(n.text, row.get<std::string>("text"));
  BOOST_OUTCOME_TRY(n.author, row.get<std::string>("author"));
  BOOST_OUTCOME_TRY(n.author_id, row.get<std::optional<std::string>>("author_id"));
  BOOST_OUTCOME_TRY(n.done_at, row.get<std::optional<std::string>>("done_at"));
  BOOST_OUTCOME_TRY(n.created_at, row.get<std::string>("created_at"));
  BOOST_OUTCOME_TRY(n.updated_at, row.get<std::string>("updated_at"));
  return n;
}

// who has to be worked out from the stored author and author_id before both are overwritten, so
// pass a note straight from note_row. Only the returned copy changes, never the row.
VideoNote sign(const db::Connection& c, const authors::Signing& signing, VideoNote note) {
  authors::Who who = signing.who(c, note.author, note.author_id);
  note.author = std::move(who.name);
  note.author_id = std::move(who.author_id);
  note.photo_url = std::move(who.photo_url);
  note.mine = who.mine;
  return note;
}

// Looks up by id alone, without testing the project or deleted_at; project_id only picks the
// signing. The writers here call it after own_note or their own insert has tied the note to the
// project.
Result<VideoNote> signed_note(const db::Connection& c, std::string_view project_id, std::string_view note_id) {
  BOOST_OUTCOME_TRY(auto note, read::one(c, "SELECT * FROM video_notes WHERE id = ?1", note_row, note_id));
  if (!note) return Error(db::no_row_error());
  BOOST_OUTCOME_TRY(auto s, authors::signing(c, project_id));
  return sign(c, s, std::move(*note));
}

// The join to videos is what ties a note to the project. The video's hidden_at is not tested, so
// notes on a hidden video still pass.
Result<std::string> own_note(const db::Connection& c, std::string_view project_id, std::string_view note_id,
                             authors::NoteChange change) {
  BOOST_OUTCOME_TRY(auto video, c.query_optional<std::string>(
                                    "SELECT n.video_id FROM video_notes n JOIN videos v ON v.id = n.video_id WHERE "
                                    "n.id = ?1 AND v.project_id = ?2 AND n.deleted_at IS NULL",
                                    note_id, project_id));
  if (!video) return Error::rejected(gone);
  BOOST_OUTCOME_TRY(auto who, authors::video_note(c, project_id, note_id));
  // The authorship rules are asked only when video_note names someone; otherwise the change goes
  // ahead.
  if (who) {
    BOOST_OUTCOME_TRY(authors::may(c, project_id, *who, change));
  }
  return std::move(*video);
}

Result<VideoNote> note_add(const db::Conn& c, std::string_view project_id, std::string_view video_id,
                           const std::optional<std::string>& mark_id, std::int64_t frame,
                           const std::optional<std::string>& parent_id, std::string_view text,
                           std::string_view author) {
  BOOST_OUTCOME_TRY(auto body, trimmed(text));
  // The checks, the insert and the read-back share one unit of work, so the parent or mark that
  // was checked is the one the new row refers to.
  return c.atomic([&](db::Tx& tx) -> Result<VideoNote> {
    const db::Connection& w = tx.connection();
    BOOST_OUTCOME_TRY(check_video(w, project_id, video_id));
    BOOST_OUTCOME_TRY(auto frames, video_frames(w, video_id));
    std::optional<std::string> mark;
    std::int64_t at = 0;
    // A reply ignores the mark_id and frame passed in: sent with frame 90 to a parent on frame 12,
    // it is stored on frame 12. The parent must be live and on this same video.
    if (parent_id) {
      BOOST_OUTCOME_TRY(auto parent, read::one(w,
                                               "SELECT mark_id, frame FROM video_notes WHERE id = ?1 AND video_id = "
                                               "?2 AND deleted_at IS NULL",
                                               read::columns<std::optional<std::string>, std::int64_t>, *parent_id,
                                               video_id));
      if (!parent) return Error::rejected(gone);
      std::tie(mark, at) = std::move(*parent);
    } else {
      if (mark_id) {
        // video_of_mark only proves that the mark is live and in the project, so its video still
        // has to be compared with this one.
        BOOST_OUTCOME_TRY(auto on, video_of_mark(w, project_id, *mark_id));
        if (on != video_id) return Error::rejected("That mark is on another video");
        mark = mark_id;
      }
      // video_frames gives at least 1, which keeps the upper bound from falling below 0, as
      // std::clamp requires. With 48 frames, 60 becomes 47 and -3 becomes 0.
      at = std::clamp(frame, std::int64_t{0}, frames - 1);
    }
    const std::string id = new_id("vnote");
    BOOST_OUTCOME_TRY(auto signer, authors::signer(w));
    // ?8 fills both created_at and updated_at, so a new note starts with equal times.
    BOOST_OUTCOME_TRY(w.execute(
        "INSERT INTO video_notes (id, video_id, mark_id, frame, parent_id, text, author, created_at, updated_at, "
        "author_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8, ?9)",
        id, video_id, mark, at, parent_id, body, author, db::now(), signer));
    return signed_note(w, project_id, id);
  });
}

Result<VideoNote> note_edit(const db::Conn& c, std::string_view project_id, std::string_view note_id,
                            std::string_view text) {
  BOOST_OUTCOME_TRY(auto body, trimmed(text));
  return c.atomic([&](db::Tx& tx) -> Result<VideoNote> {
    const db::Connection& w = tx.connection();
    // This must come before the UPDATE, which filters by id alone and would otherwise reach notes
    // of other projects. The video id it returns is not needed here.
    BOOST_OUTCOME_TRY(own_note(w, project_id, note_id, authors::NoteChange::Edit));
    BOOST_OUTCOME_TRY(
        w.execute("UPDATE video_notes SET text = ?2, updated_at = ?3 WHERE id = ?1", note_id, body, db::now()));
    return signed_note(w, project_id, note_id);
  });
}

Result<VideoNote> note_done(const db::Conn& c, std::string_view project_id, std::string_view note_id, bool done) {
  return c.atomic([&](db::Tx& tx) -> Result<VideoNote> {
    const db::Connection& w = tx.connection();
    BOOST_OUTCOME_TRY(own_note(w, project_id, note_id, authors::NoteChange::Other));
    // One time serves both columns. Marking a done note done again moves done_at to the new time,
    // and false sets it back to NULL.
    const std::string t = db::now();
    BOOST_OUTCOME_TRY(w.execute("UPDATE video_notes SET done_at = ?2, updated_at = ?3 WHERE id = ?1", note_id,
                                done ? std::optional<std::string>(t) : std::nullopt, t));
    return signed_note(w, project_id, note_id);
  });
}

Result<void> note_delete(const db::Conn& c, std::string_view project_id, std::string_view note_id) {
  return c.atomic([&](db::Tx& tx) -> Result<void> {
    const db::Connection& w = tx.connection();
    // Permission is asked for the note itself only; its replies go with it, whoever wrote them.
    BOOST_OUTCOME_TRY(own_note(w, project_id, note_id, authors::NoteChange::Delete));
    // One statement gives the note and its replies the same deleted_at, while replies deleted
    // earlier keep their own time.
    BOOST_OUTCOME_TRY(
        w.execute("UPDATE video_notes SET deleted_at = ?2 WHERE (id = ?1 OR parent_id = ?1) AND deleted_at IS NULL",
                  note_id, db::now()));
    return success();
  });
}

Result<std::vector<VideoNote>> video_notes(const db::Conn& c, std::string_view project_id, std::string_view video_id) {
  auto w = c.conn();
  BOOST_OUTCOME_TRY(check_video(*w, project_id, video_id));
  BOOST_OUTCOME_TRY(auto notes, read::all(*w,
                                          "SELECT * FROM video_notes WHERE video_id = ?1 AND deleted_at IS NULL "
                                          "ORDER BY frame, created_at",
                                          note_row, video_id));
  // The signing is loaded once and reused for the whole list.
  BOOST_OUTCOME_TRY(auto s, authors::signing(*w, project_id));
  for (VideoNote& n : notes) n = sign(*w, s, std::move(n));
  return notes;
}

}  // namespace quorvella_core::repo::videos
