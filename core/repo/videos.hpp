#pragma once
// Video records: the one video a video run made, with its v-number within its folder, its
// marks, likes and the frames saved from it as pictures.
//
// Nothing here announces a change; callers do. Hiding belongs to the run (images.hpp) and to
// folders: a hidden video keeps its row and its number.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.hpp"
#include "core/authors/authors.hpp"
#include "core/db/conn.hpp"
#include "core/media/media.hpp"
#include "core/models/records.hpp"
#include "gen/models/settings.hpp"

namespace quorvella_core::db {
class Connection;
class Row;
class Tx;
}  // namespace quorvella_core::db

namespace quorvella_core::repo::videos {

using models::Run;
using models::Video;
using models::VideoMark;
using models::VideoNote;

// What the runner knows of a collected video.
struct NewVideo {
  std::string run_id;
  std::string project_id;
  std::optional<std::string> scene_id;
  std::string ext = "mp4";
  media::Probe probe;
  std::string hash;
  std::int64_t bytes = 0;
  bool playable = false;
};

// One entry of a folder's video list: the run with its visible pictures, and its visible
// video with marks and note count.
struct VideoRun {
  Run run;
  std::optional<Video> video;
};
// "run" then "video"; a run without a visible video has "video": null.
boost::json::value to_json(const VideoRun& v);

// ---- rows and guards, on the connection the caller holds ----

// One row of `videos_here`, by column name; no marks, note count 0.
Result<Video> video_row(const db::Row& row);
// One row of `video_marks`, by column name.
Result<VideoMark> mark_row(const db::Row& row);

// Refuses with "That video was deleted" unless the video is the film's and not hidden.
Result<void> check_video(const db::Connection& c, std::string_view project_id, std::string_view video_id);
// By `in_frame`, then `created_at`.
Result<std::vector<VideoMark>> live_marks(const db::Connection& c, std::string_view video_id);
// Marks the mark deleted; its notes, replies included, stay on its first frame without a mark.
// A mark that doesn't exist is the database's no-row error.
Result<void> drop_mark(const db::Connection& c, std::string_view mark_id, std::string_view stamp);
// Fills the live marks and the count of live top-level notes of every video, with one read of
// each for the whole list.
Result<void> dress(const db::Connection& c, std::span<Video> videos);

// How many frames the video has: its length times its frame rate, rounded up, at least 1.
// A denominator below 2 counts as 1. No such video: NotFound "video {id}".
Result<std::int64_t> video_frames(const db::Connection& c, std::string_view video_id);

// ---- videos ----

// The run's video id: the one it has, or a new row numbered one past the highest number its
// film and folder ever held (rows without a folder number among themselves).
Result<std::string> insert_video(const db::Conn& c, const NewVideo& v);
// A visible video of a visible run, dressed; otherwise NotFound "video {id}".
Result<Video> get_video(const db::Conn& c, std::string_view project_id, std::string_view video_id);
// Any film, hidden or not, undressed.
Result<std::optional<Video>> video_for_run(const db::Conn& c, std::string_view run_id);
// The visible video runs of the folder and of its live variants, press by press, newest first;
// a run a visible retry replaces is left out. With `liked_only`, runs whose video is liked.
Result<std::vector<VideoRun>> scene_videos(const db::Conn& c, std::string_view project_id, std::string_view folder_id,
                                           bool liked_only);
// Visible videos of visible runs per folder; folders without one are absent.
Result<std::map<std::string, std::int64_t>> video_counts(const db::Conn& c, std::string_view project_id);
// Liking keeps the first like's time; unliking removes every mark. Answers `get_video`.
Result<Video> set_video_liked(const db::Conn& c, std::string_view project_id, std::string_view video_id, bool liked);

// ---- run look-ups ----

// "image" or "video"; an unknown run is the database's no-row error.
Result<std::string> get_run_media(const db::Conn& c, std::string_view run_id);
// None for a run without a batch and for no run.
Result<std::optional<std::string>> batch_of(const db::Conn& c, std::string_view run_id);
// The runs the press made, retries left out, oldest first; hidden ones too.
Result<std::vector<std::string>> batch_runs(const db::Conn& c, std::string_view batch_id);
// The settings of up to 200 newest visible generated runs of the folder and its live children;
// settings that don't read are skipped.
Result<std::vector<quorvella_gen::models::GenSettings>> scene_prompts(const db::Conn& c, std::string_view project_id,
                                                                      std::string_view folder_id);
// Visible liked pictures of the folders, most recently liked first.
Result<std::vector<std::string>> liked_in_folders(const db::Conn& c, std::string_view project_id,
                                                  std::span<const std::string> folder_ids, std::int64_t limit);

// ---- saved frames ----

// The stored file of a saved frame.
struct FramePicture {
  std::string ext;
  std::string hash;
  std::int64_t w = 0;
  std::int64_t h = 0;
};

// A saved frame's run and its picture.
struct FrameRun {
  std::string run_id;
  std::string image_id;
  bool existed = false;  // another press saved the frame first; nothing was written
};

// Inside the caller's unit of work: the visible frame run holding the frame, its pictures shown
// again. A visible frame run without any picture is hidden, freeing its frame, and gives none.
Result<std::optional<std::string>> live_frame_run(const db::Connection& c, std::string_view video_id,
                                                  std::int64_t frame);
// `live_frame_run` in a unit of work of its own.
Result<std::optional<std::string>> frame_run(const db::Conn& c, std::string_view video_id, std::int64_t frame);
// Records the frame as a finished run of one picture in the folder a generation from the
// video's folder would use; a frame saved already answers its run and first picture instead.
// `frame` is already inside the video and `frame_ms` the middle of that frame.
Result<FrameRun> insert_frame_run(const db::Conn& c, std::string_view project_id, const Video& video,
                                  const Run& video_run, std::int64_t frame, std::int64_t frame_ms,
                                  const FramePicture& picture);

// ---- marks ----

// The live mark's video; refuses with "That mark is gone" when the mark is deleted or its
// video isn't the film's. The video may be hidden.
Result<std::string> video_of_mark(const db::Connection& c, std::string_view project_id, std::string_view mark_id);
// Writes the range [a, b] (either order, pulled into the video) as the mark `mark_id`, or as a
// new mark signed by `author` when none is given, joining every live mark it overlaps or
// touches, whose notes move to the mark that stays; likes the video. Answers that mark.
Result<std::string> place_mark(const db::Connection& c, std::string_view video_id,
                               const std::optional<std::string>& mark_id, std::int64_t a, std::int64_t b,
                               std::string_view author);

// Each runs one unit of work and answers the video as `get_video` reads it afterwards.
Result<Video> mark_set(const db::Conn& c, std::string_view project_id, std::string_view video_id, std::int64_t a,
                       std::int64_t b, std::string_view author);
Result<Video> mark_trim(const db::Conn& c, std::string_view project_id, std::string_view mark_id, std::int64_t a,
                        std::int64_t b);
// One mark over every frame.
Result<Video> mark_whole(const db::Conn& c, std::string_view project_id, std::string_view video_id,
                         std::string_view author);
// Its notes stay, on the mark's first frame.
Result<Video> mark_remove(const db::Conn& c, std::string_view project_id, std::string_view mark_id);

// ---- notes ----

// One `video_notes` row, by column name; not signed yet.
Result<VideoNote> note_row(const db::Row& row);
// The note with the author, author id, photo and mine flag shown for the film's signing.
VideoNote sign(const db::Connection& c, const authors::Signing& signing, VideoNote note);
// The note by id, signed for the film.
Result<VideoNote> signed_note(const db::Connection& c, std::string_view project_id, std::string_view note_id);
// The live note's video, once the authorship rules allow the change; "That note is gone" when
// the note is deleted or its video isn't the film's.
Result<std::string> own_note(const db::Connection& c, std::string_view project_id, std::string_view note_id,
                             authors::NoteChange change);

// A note on a frame (clamped into the video), on a mark of the same video, or a reply, which
// takes its parent's mark and frame. The text is trimmed; empty, it is refused.
Result<VideoNote> note_add(const db::Conn& c, std::string_view project_id, std::string_view video_id,
                           const std::optional<std::string>& mark_id, std::int64_t frame,
                           const std::optional<std::string>& parent_id, std::string_view text, std::string_view author);
Result<VideoNote> note_edit(const db::Conn& c, std::string_view project_id, std::string_view note_id,
                            std::string_view text);
Result<VideoNote> note_done(const db::Conn& c, std::string_view project_id, std::string_view note_id, bool done);
// The note and its direct replies.
Result<void> note_delete(const db::Conn& c, std::string_view project_id, std::string_view note_id);
// Live notes and replies in one list, by frame then creation, signed.
Result<std::vector<VideoNote>> video_notes(const db::Conn& c, std::string_view project_id, std::string_view video_id);

// ---- the video composer's draft ----

// One person's draft of the next video generation in one film; revision 0 when none is stored.
struct VideoDraft {
  std::int64_t revision = 0;
  quorvella_gen::models::GenSettings settings;
};
// "revision" then "settings".
boost::json::value to_json(const VideoDraft& d);

// The stored draft of the person using this computer, or `defaults` with the stored revision
// when the stored settings don't read as a video draft.
Result<VideoDraft> get_video_draft(const db::Conn& c, std::string_view project_id,
                                   const quorvella_gen::models::GenSettings& defaults);
// Inside the caller's unit of work: stores the settings, raising the revision by one.
Result<VideoDraft> write_video_draft(const db::Connection& c, std::string_view project_id,
                                     const quorvella_gen::models::GenSettings& settings);
// The last writer wins.
Result<VideoDraft> set_video_draft(const db::Conn& c, std::string_view project_id,
                                   const quorvella_gen::models::GenSettings& settings);
// Writes only over the revision the writer read.
Result<VideoDraft> set_video_draft_checked(const db::Conn& c, std::string_view project_id,
                                           const quorvella_gen::models::GenSettings& settings, std::int64_t expected);

// ---- undo ----

// What an undo of a video puts back: its like, its live marks and its live notes.
struct VideoSnapshot {
  std::string video_id;
  bool liked = false;
  std::vector<VideoMark> marks;
  std::vector<VideoNote> notes;
};
// "video_id", "liked", "marks", "notes".
boost::json::value to_json(const VideoSnapshot& s);

Result<VideoSnapshot> video_snapshot(const db::Conn& c, std::string_view project_id, std::string_view video_id);
// Makes the video's like, live marks and live notes exactly the snapshot's, in one unit of work.
// Every mark and note must be one this video holds, and every note it changes must be one the
// person may change that way; otherwise nothing is written.
Result<Video> video_restore(const db::Conn& c, std::string_view project_id, const VideoSnapshot& s);

}  // namespace quorvella_core::repo::videos

// By key (other keys ignored, all four required) or as an array of the four in order.
template <>
struct quorvella_base::json::Decode<quorvella_core::repo::videos::VideoSnapshot> {
  static Read<quorvella_core::repo::videos::VideoSnapshot> read(const boost::json::value& v);
};
