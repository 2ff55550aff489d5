// The video composer's draft per film and person, and the undo snapshot of a video.
#include <map>
#include <unordered_set>

#include <fmt/format.h>
#include <boost/json/object.hpp>

#include "base/json.hpp"
#include "core/authors/authors.hpp"
#include "core/db/time.hpp"
#include "core/db/tx.hpp"
#include "core/repo/read.hpp"
#include "core/repo/runs.hpp"
#include "core/repo/settings.hpp"
#include "core/repo/videos.hpp"
#include "gen/models/settings_json.hpp"

namespace quorvella_core::repo::videos {

namespace json = quorvella_base::json;
using quorvella_gen::models::GenSettings;

// ---- the draft ----

boost::json::value to_json(const VideoDraft& d) {
  json::object out;
  out.emplace("revision", d.revision);
  out.emplace("settings", quorvella_gen::models::to_json(d.settings));
  return out;
}

namespace {

// None when this person has no draft in the project yet. set_video_draft_checked counts that as
// revision 0, while write_video_draft, which asks right after its own write, treats it as an
// error.
Result<std::optional<std::int64_t>> stored_revision(const db::Connection& c, std::string_view project_id,
                                                    std::string_view person) {
  return c.query_optional<std::int64_t>(
      "SELECT revision FROM video_generator_state WHERE project_id = ?1 AND user_id = ?2", project_id, person);
}

}  // namespace

// The caller's defaults stand in when nothing usable is stored; they are returned, not saved.
Result<VideoDraft> get_video_draft(const db::Conn& c, std::string_view project_id, const GenSettings& defaults) {
  auto w = c.conn();
  BOOST_OUTCOME_TRY(auto person, settings::current_user(*w));
  BOOST_OUTCOME_TRY(auto found, read::one(*w,
                                           "SELECT revision, settings_json FROM video_generator_state WHERE "
                                           "project_id = ?1 AND user_id = ?2",
                                           read::columns<std::int64_t, std::string>, project_id, person));
  // Revision 0 means nothing is stored. Passed back as the expected revision, it lets the first
  // checked write through.
  if (!found) return VideoDraft{0, defaults};
  auto [revision, text] = std::move(*found);
  // A stored draft that doesn't read as a video draft keeps its revision, so a checked write
  // still compares against it.
  auto parsed = quorvella_gen::models::read_settings(text);
  // Settings that parse but hold no video part count as unreadable too.
  if (!parsed || !parsed.value().video) return VideoDraft{revision, defaults};
  return VideoDraft{revision, std::move(parsed).value()};
}

// Works on the caller's connection, so a caller can put its own check and this write in one
// transaction, as set_video_draft_checked does.
Result<VideoDraft> write_video_draft(const db::Connection& c, std::string_view project_id, const GenSettings& draft) {
  if (!draft.video) return Error::rejected("That's not a video draft");
  BOOST_OUTCOME_TRY(auto person, settings::current_user(c));
  // The first write stores revision 1 and each later one adds 1, so the third write gives 3. The
  // upsert relies on a unique key over project_id and user_id. The person is bound last, as ?4, so
  // the placeholders are not in column order.
  BOOST_OUTCOME_TRY(c.execute(
      "INSERT INTO video_generator_state (project_id, user_id, revision, settings_json, updated_at) "
      "VALUES (?1, ?4, 1, ?2, ?3)\n"
      "ON CONFLICT(project_id, user_id) DO UPDATE SET revision = revision + 1, settings_json = excluded.settings_json, "
      "updated_at = excluded.updated_at",
      project_id, quorvella_gen::models::write(draft), db::now(), person));
  // The statement above may have inserted or updated, so the new revision is read back instead of
  // being worked out.
  BOOST_OUTCOME_TRY(auto revision, stored_revision(c, project_id, person));
  if (!revision) return Error(db::no_row_error());
  return VideoDraft{*revision, draft};
}

Result<VideoDraft> set_video_draft(const db::Conn& c, std::string_view project_id, const GenSettings& draft) {
  return c.atomic(
      [&](db::Tx& tx) -> Result<VideoDraft> { return write_video_draft(tx.connection(), project_id, draft); });
}

// Writes only if the draft is still the one the caller read. With revision 3 stored, expected 3
// writes revision 4, while expected 2 is refused and the message names both numbers. Comparing and
// writing share one transaction, so no other write can fall between them.
Result<VideoDraft> set_video_draft_checked(const db::Conn& c, std::string_view project_id, const GenSettings& draft,
                                           std::int64_t expected) {
  return c.atomic([&](db::Tx& tx) -> Result<VideoDraft> {
    const db::Connection& w = tx.connection();
    BOOST_OUTCOME_TRY(auto person, settings::current_user(w));
    BOOST_OUTCOME_TRY(auto stored, stored_revision(w, project_id, person));
    // Matches the 0 that get_video_draft returns when there is no row.
    const std::int64_t current = stored.value_or(0);
    if (expected != current)
      return Error::rejected(
          fmt::format("the video composer changed since revision {} (now {}); re-read it with get_video_draft before "
                      "writing",
                      expected, current));
    return write_video_draft(w, project_id, draft);
  });
}

// ---- undo ----

boost::json::value to_json(const VideoSnapshot& s) {
  // These four keys are the ones Decode<VideoSnapshot>::read requires, so a field added or renamed
  // here must change there too.
  json::object out;
  out.emplace("video_id", s.video_id);
  out.emplace("liked", s.liked);
  json::array marks;
  for (const VideoMark& m : s.marks) marks.push_back(models::to_json(m));
  out.emplace("marks", std::move(marks));
  json::array notes;
  for (const VideoNote& n : s.notes) notes.push_back(models::to_json(n));
  out.emplace("notes", std::move(notes));
  return out;
}

// Holds what video_restore needs to return to this state. That method takes the marks and notes as
// the complete wanted set and deletes live ones that aren't in it.
Result<VideoSnapshot> video_snapshot(const db::Conn& c, std::string_view project_id, std::string_view video_id) {
  BOOST_OUTCOME_TRY(auto video, get_video(c, project_id, video_id));
  BOOST_OUTCOME_TRY(auto notes, video_notes(c, project_id, video_id));
  return VideoSnapshot{std::move(video.id), video.liked, std::move(video.marks), std::move(notes)};
}

namespace {

constexpr const char* foreign = "That undo belongs to another video";

// A stored note as the rights see it.
struct Stored {
  // Deleted notes are held too, with the flag beside them, since a restore may bring them back.
  VideoNote note;
  bool deleted = false;
};

// Refuses the restore unless the person may make every change it makes to a note: deleting
// notes made since, bringing deleted ones back, and changing text, done state or place.
Result<void> may_restore(const db::Connection& c, std::string_view project_id, const VideoSnapshot& s,
                         const std::map<std::string, Stored>& stored) {
  // The pointers lead into stored, never into the snapshot, so rights are judged by the author on
  // record and not by the one the page sent. The map must stay unchanged while they are in use.
  std::vector<std::pair<const VideoNote*, authors::NoteChange>> changes;
  std::unordered_set<std::string> kept;
  for (const VideoNote& n : s.notes) kept.insert(n.id);
  for (const auto& [id, st] : stored) {
    // A live note that the snapshot lacks was added or brought back since, and the restore would
    // delete it.
    if (!st.deleted && !kept.contains(id)) changes.emplace_back(&st.note, authors::NoteChange::Delete);
  }
  for (const VideoNote& n : s.notes) {
    // at() throws for an unknown id, so the caller must first have checked that each note of the
    // snapshot is in the map.
    const Stored& st = stored.at(n.id);
    // Bringing a note back asks for the same right as deleting it. One note can add several
    // changes: a deleted note whose text and frame both differ needs Delete, Edit and Other.
    if (st.deleted) changes.emplace_back(&st.note, authors::NoteChange::Delete);
    if (n.text != st.note.text) changes.emplace_back(&st.note, authors::NoteChange::Edit);
    if (n.done_at != st.note.done_at || n.mark_id != st.note.mark_id || n.frame != st.note.frame)
      changes.emplace_back(&st.note, authors::NoteChange::Other);
  }
  // With no note to change, no right is asked for here, so an undo that touches only marks or the
  // like passes.
  if (changes.empty()) return success();
  BOOST_OUTCOME_TRY(auto signing, authors::signing(c, project_id));
  for (const auto& [note, change] : changes) {
    BOOST_OUTCOME_TRY(authors::may(c, project_id, signing.who(c, note->author, note->author_id), change));
  }
  return success();
}

}  // namespace

// Checks everything before the first write: the video, that each mark and note belongs to it, then
// the person's rights. The writes share that transaction, and the video is read again once it has
// ended.
Result<Video> video_restore(const db::Conn& c, std::string_view project_id, const VideoSnapshot& s) {
  BOOST_OUTCOME_TRY(c.atomic([&](db::Tx& tx) -> Result<void> {
    const db::Connection& w = tx.connection();
    BOOST_OUTCOME_TRY(check_video(w, project_id, s.video_id));
    // One time for the whole restore, so all rows deleted by it share a stamp. A note and its
    // replies removed together can then be matched by that stamp when the note is restored from
    // the Trash.
    const std::string now = db::now();

    // Only marks and notes this video holds come back, signed as they were stored: the page
    // can't bring in another video's rows or rename an author.
    BOOST_OUTCOME_TRY(auto mark_ids,
                      runs::first_texts(w, "SELECT id FROM video_marks WHERE video_id = ?1", s.video_id));
    const std::unordered_set<std::string> marks_here(mark_ids.begin(), mark_ids.end());
    std::map<std::string, Stored> notes_here;
    // There is no filter on deleted_at, here or for the marks above, because a snapshot may name
    // rows deleted since it was taken.
    BOOST_OUTCOME_TRY(w.for_each(
        "SELECT * FROM video_notes WHERE video_id = ?1",
        [&](const db::Row& row) -> Result<void> {
          BOOST_OUTCOME_TRY(auto n, note_row(row));
          BOOST_OUTCOME_TRY(auto deleted, row.get<std::optional<std::string>>("deleted_at"));
          // Copied first: the order in which call arguments are evaluated isn't fixed, so reading
          // n.id beside the move of n could give an emptied string.
          std::string id = n.id;
          notes_here.emplace(std::move(id), Stored{std::move(n), deleted.has_value()});
          return success();
        },
        s.video_id));
    for (const VideoMark& m : s.marks) {
      if (m.video_id != s.video_id || !marks_here.contains(m.id)) return Error::rejected(foreign);
    }
    for (const VideoNote& n : s.notes) {
      // A note must be stored under this video, and so must the mark and the parent it names, if
      // any. The mark may be a deleted one.
      if (n.video_id != s.video_id || !notes_here.contains(n.id) || (n.mark_id && !marks_here.contains(*n.mark_id)) ||
          (n.parent_id && !notes_here.contains(*n.parent_id)))
        return Error::rejected(foreign);
    }
    BOOST_OUTCOME_TRY(may_restore(w, project_id, s, notes_here));

    // Ends all live marks first, and the loop then revives those in the snapshot. With A and C
    // live and a snapshot of A and B, A and B end up live and C deleted. The other way round, the
    // sweep would delete what was just restored. Marks already deleted keep their earlier time.
    BOOST_OUTCOME_TRY(w.execute("UPDATE video_marks SET deleted_at = ?2 WHERE video_id = ?1 AND deleted_at IS NULL",
                                s.video_id, now));
    for (const VideoMark& m : s.marks) {
      BOOST_OUTCOME_TRY(w.execute(
          "UPDATE video_marks SET in_frame = ?2, out_frame = ?3, deleted_at = NULL, updated_at = ?4 WHERE id = ?1",
          m.id, m.in_frame, m.out_frame, now));
    }
    // The same sweep for notes, which must also come before the loop that revives them.
    BOOST_OUTCOME_TRY(w.execute("UPDATE video_notes SET deleted_at = ?2 WHERE video_id = ?1 AND deleted_at IS NULL",
                                s.video_id, now));
    // Notes first, then replies, each in the snapshot's order.
    for (const bool replies : {false, true}) {
      for (const VideoNote& n : s.notes) {
        if (n.parent_id.has_value() != replies) continue;
        // Author and parent are not written, so they stay as stored whatever the snapshot says.
        BOOST_OUTCOME_TRY(
            w.execute("UPDATE video_notes SET mark_id = ?2, frame = ?3, text = ?4, done_at = ?5, deleted_at = NULL, "
                      "updated_at = ?6 WHERE id = ?1",
                      n.id, n.mark_id, n.frame, n.text, n.done_at, now));
      }
    }
    // A video that is still liked keeps its first liked_at. One unliked since has none, so it gets
    // the time of this restore, and an unliked snapshot clears the time.
    BOOST_OUTCOME_TRY(
        w.execute("UPDATE videos SET liked = ?2, liked_at = CASE WHEN ?2 = 1 THEN COALESCE(liked_at, ?3) ELSE NULL END "
                  "WHERE id = ?1",
                  s.video_id, s.liked, now));
    return success();
  }));
  return get_video(c, project_id, s.video_id);
}

}  // namespace quorvella_core::repo::videos

namespace quorvella_base::json {

using quorvella_core::repo::videos::VideoSnapshot;

// Reads a snapshot sent back as JSON. All four fields are required, and the 4 given to Fields::of
// equals the number read below. Whether the ids belong to the video is checked later, in
// video_restore.
Read<VideoSnapshot> Decode<VideoSnapshot>::read(const value& v) {
  BOOST_OUTCOME_TRY(auto f, Fields::of(v, "VideoSnapshot", 4));
  VideoSnapshot s;
  BOOST_OUTCOME_TRY(s.video_id, f.required<std::string>("video_id"));
  BOOST_OUTCOME_TRY(s.liked, f.required<bool>("liked"));
  BOOST_OUTCOME_TRY(s.marks, f.required<std::vector<quorvella_core::models::VideoMark>>("marks"));
  BOOST_OUTCOME_TRY(s.notes, f.required<std::vector<quorvella_core::models::VideoNote>>("notes"));
  return s;
}

}  // namespace quorvella_base::json
