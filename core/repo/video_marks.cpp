// Marks: in and out ranges of frames on a video. The live marks of one video never overlap or
// touch; a range written here absorbs every mark it meets, with their notes. A trim keeps its
// mark; a new range is always a new mark of its own author, the marks it joins ended.
#include <algorithm>

#include "core/authors/authors.hpp"
#include "core/db/time.hpp"
#include "core/db/tx.hpp"
#include "core/repo/ids.hpp"
#include "core/repo/videos.hpp"

namespace quorvella_core::repo::videos {

// Finds only live marks in videos of this project; a deleted mark, an unknown one and one from
// another project get the same refusal.
Result<std::string> video_of_mark(const db::Connection& c, std::string_view project_id, std::string_view mark_id) {
  BOOST_OUTCOME_TRY(auto video, c.query_optional<std::string>(
                                    "SELECT m.video_id FROM video_marks m JOIN videos v ON v.id = m.video_id WHERE "
                                    "m.id = ?1 AND v.project_id = ?2 AND m.deleted_at IS NULL",
                                    mark_id, project_id));
  if (!video) return Error::rejected("That mark is gone");
  return std::move(*video);
}

// Writes the range for a new mark, or for mark_id when given, and returns the id of the mark that
// holds it. It makes several dependent writes, so callers run it inside a transaction.
Result<std::string> place_mark(const db::Connection& c, std::string_view video_id,
                               const std::optional<std::string>& mark_id, std::int64_t a, std::int64_t b,
                               std::string_view author) {
  BOOST_OUTCOME_TRY(auto frames, video_frames(c, video_id));
  // a and b may come in either order and lie outside the video: with 100 frames, 120 and -5 become
  // 0 to 99. std::clamp needs its lower bound not above its upper, so frames must be at least 1.
  std::int64_t in = std::clamp(std::min(a, b), std::int64_t{0}, frames - 1);
  std::int64_t out = std::clamp(std::max(a, b), std::int64_t{0}, frames - 1);

  // Joined once against the asked range; widening by them doesn't pull in more.
  BOOST_OUTCOME_TRY(auto marks, live_marks(c, video_id));
  std::vector<VideoMark> joined;
  for (VideoMark& m : marks) {
    // The extra frame on each side makes touching marks join: 10 to 20 takes in a mark at 21 to 30
    // but not one at 22 to 30.
    if ((mark_id && m.id == *mark_id) || (m.in_frame <= out + 1 && m.out_frame >= in - 1))
      joined.push_back(std::move(m));
  }
  for (const VideoMark& m : joined) {
    // The trimmed mark's old range must not widen the new one, or a trim could never shrink it: 10
    // to 50 trimmed to 20 to 30 would stay 10 to 50.
    if (mark_id && m.id == *mark_id) continue;
    in = std::min(in, m.in_frame);
    out = std::max(out, m.out_frame);
  }

  const std::string now = db::now();
  std::string survivor;
  if (mark_id) {
    survivor = *mark_id;
    // The author is left as it was; only a new mark is signed.
    BOOST_OUTCOME_TRY(c.execute("UPDATE video_marks SET in_frame = ?2, out_frame = ?3, updated_at = ?4 WHERE id = ?1",
                                survivor, in, out, now));
  } else {
    survivor = new_id("mark");
    BOOST_OUTCOME_TRY(auto signer, authors::signer(c));
    BOOST_OUTCOME_TRY(c.execute(
        "INSERT INTO video_marks (id, video_id, in_frame, out_frame, author, created_at, updated_at, author_id) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, ?7)",
        survivor, video_id, in, out, author, now, signer));
  }
  for (const VideoMark& m : joined) {
    if (m.id == survivor) continue;
    // Notes move to the surviving mark before the joined one is ended, so they don't stay tied to
    // a deleted mark.
    BOOST_OUTCOME_TRY(
        c.execute("UPDATE video_notes SET mark_id = ?2, updated_at = ?3 WHERE mark_id = ?1", m.id, survivor, now));
    BOOST_OUTCOME_TRY(c.execute("UPDATE video_marks SET deleted_at = ?2 WHERE id = ?1", m.id, now));
  }
  // Placing a mark also likes the video; a video already liked keeps its first time.
  BOOST_OUTCOME_TRY(
      c.execute("UPDATE videos SET liked = 1, liked_at = COALESCE(liked_at, ?2) WHERE id = ?1", video_id, now));
  return survivor;
}

Result<Video> mark_set(const db::Conn& c, std::string_view project_id, std::string_view video_id, std::int64_t a,
                       std::int64_t b, std::string_view author) {
  BOOST_OUTCOME_TRY(c.atomic([&](db::Tx& tx) -> Result<std::string> {
    const db::Connection& w = tx.connection();
    BOOST_OUTCOME_TRY(check_video(w, project_id, video_id));
    return place_mark(w, video_id, std::nullopt, a, b, author);
  }));
  return get_video(c, project_id, video_id);
}

Result<Video> mark_trim(const db::Conn& c, std::string_view project_id, std::string_view mark_id, std::int64_t a,
                        std::int64_t b) {
  BOOST_OUTCOME_TRY(auto video, c.atomic([&](db::Tx& tx) -> Result<std::string> {
    const db::Connection& w = tx.connection();
    BOOST_OUTCOME_TRY(auto v, video_of_mark(w, project_id, mark_id));
    // The author can be empty because place_mark reads it only when it inserts a new mark.
    BOOST_OUTCOME_TRY(place_mark(w, v, std::string(mark_id), a, b, ""));
    return v;
  }));
  return get_video(c, project_id, video);
}

Result<Video> mark_whole(const db::Conn& c, std::string_view project_id, std::string_view video_id,
                         std::string_view author) {
  BOOST_OUTCOME_TRY(auto frames, video_frames(*c.conn(), video_id));
  // Frames count from 0, so 100 frames give 0 to 99. That range meets every live mark, so all of
  // them are joined into the new one.
  return mark_set(c, project_id, video_id, 0, frames - 1, author);
}

Result<Video> mark_remove(const db::Conn& c, std::string_view project_id, std::string_view mark_id) {
  BOOST_OUTCOME_TRY(auto video, c.atomic([&](db::Tx& tx) -> Result<std::string> {
    const db::Connection& w = tx.connection();
    // Must come before drop_mark, since it looks only at live marks, and the video id is needed
    // for the read at the end.
    BOOST_OUTCOME_TRY(auto v, video_of_mark(w, project_id, mark_id));
    BOOST_OUTCOME_TRY(drop_mark(w, mark_id, db::now()));
    return v;
  }));
  return get_video(c, project_id, video);
}

}  // namespace quorvella_core::repo::videos
