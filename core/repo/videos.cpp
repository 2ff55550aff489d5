/*
 * Stores and reads videos with their likes, marks and saved frames, and answers a few questions
 * about the runs around them. Functions given a db::Connection work on the one the caller already
 * holds, while those given a db::Conn obtain a connection or open a unit of work themselves. A row
 * read by video_row has no marks or note count until dress fills them in. Hiding and deleting set
 * a time instead of removing the row, so each query has to decide whether such rows count. A saved
 * frame is an ordinary run with one image, linked to its video by frame_of_video_id and
 * frame_index.
 */
#include "core/repo/videos.hpp"

#include <unordered_map>

#include <fmt/format.h>
#include <boost/json/object.hpp>

#include "base/json.hpp"
#include "core/db/time.hpp"
#include "core/db/tx.hpp"
#include "core/media/frames.hpp"
#include "core/repo/ids.hpp"
#include "core/repo/read.hpp"
#include "core/repo/rules.hpp"
#include "core/repo/runs.hpp"
#include "gen/models/settings_json.hpp"

namespace quorvella_core::repo::videos {

namespace json = quorvella_base::json;

namespace {

Error no_video(std::string_view video_id) { return Error::not_found(fmt::format("video {}", video_id)); }

}  // namespace

boost::json::value to_json(const VideoRun& v) {
  json::object out;
  out.emplace("run", models::to_json(v.run));
  out.emplace("video", v.video ? models::to_json(*v.video) : json::value(nullptr));
  return out;
}

// ---- rows and guards ----

Result<Video> video_row(const db::Row& row) {
  // insert_video stores ext and hash but none of the path columns read here, so queries using this
  // reader should select from videos_here.
  Video v;
  BOOST_OUTCOME_TRY(v.id, row.get<std::string>("id"));
  BOOST_OUTCOME_TRY(v.run_id, row.get<std::string>("run_id"));
  BOOST_OUTCOME_TRY(v.project_id, row.get<std::string>("project_id"));
  BOOST_OUTCOME_TRY(v.scene_id, row.get<std::optional<std::string>>("scene_id"));
  BOOST_OUTCOME_TRY(v.seq, row.get<std::int64_t>("seq"));
  BOOST_OUTCOME_TRY(v.path, row.get<std::string>("path"));
  BOOST_OUTCOME_TRY(v.poster_path, row.get<std::optional<std::string>>("poster_path"));
  BOOST_OUTCOME_TRY(v.strip_path, row.get<std::optional<std::string>>("strip_path"));
  BOOST_OUTCOME_TRY(v.w, row.get<std::int64_t>("w"));
  BOOST_OUTCOME_TRY(v.h, row.get<std::int64_t>("h"));
  BOOST_OUTCOME_TRY(v.duration_ms, row.get<std::int64_t>("duration_ms"));
  BOOST_OUTCOME_TRY(v.fps_num, row.get<std::int64_t>("fps_num"));
  BOOST_OUTCOME_TRY(v.fps_den, row.get<std::int64_t>("fps_den"));
  BOOST_OUTCOME_TRY(v.has_audio, row.get<bool>("has_audio"));
  BOOST_OUTCOME_TRY(v.codec, row.get<std::string>("codec"));
  BOOST_OUTCOME_TRY(v.playable, row.get<bool>("playable"));
  BOOST_OUTCOME_TRY(v.bytes, row.get<std::int64_t>("bytes"));
  BOOST_OUTCOME_TRY(v.liked, row.get<bool>("liked"));
  BOOST_OUTCOME_TRY(v.liked_at, row.get<std::optional<std::string>>("liked_at"));
  BOOST_OUTCOME_TRY(v.created_at, row.get<std::string>("created_at"));
  return v;
}

Result<VideoMark> mark_row(const db::Row& row) {
  VideoMark m;
  BOOST_OUTCOME_TRY(m.id, row.get<std::string>("id"));
  BOOST_OUTCOME_TRY(m.video_id, row.get<std::string>("video_id"));
  BOOST_OUTCOME_TRY(m.in_frame, row.get<std::int64_t>("in_frame"));
  BOOST_OUTCOME_TRY(m.out_frame, row.get<std::int64_t>("out_frame"));
  BOOST_OUTCOME_TRY(m.author, row.get<std::string>("author"));
  BOOST_OUTCOME_TRY(m.author_id, row.get<std::optional<std::string>>("author_id"));
  BOOST_OUTCOME_TRY(m.created_at, row.get<std::string>("created_at"));
  return m;
}

// An unknown id, a video of another project and a hidden video all get the same refusal. Only the
// video's own hidden_at is tested, not that of its run.
Result<void> check_video(const db::Connection& c, std::string_view project_id, std::string_view video_id) {
  BOOST_OUTCOME_TRY(
      auto found, c.query_optional<int>("SELECT 1 FROM videos WHERE id = ?1 AND project_id = ?2 AND hidden_at IS NULL",
                                        video_id, project_id));
  if (!found) return Error::rejected("That video was deleted");
  return success();
}

Result<std::vector<VideoMark>> live_marks(const db::Connection& c, std::string_view video_id) {
  return read::all(c,
                   "SELECT * FROM video_marks WHERE video_id = ?1 AND deleted_at IS NULL ORDER BY in_frame, created_at",
                   mark_row, video_id);
}

Result<void> drop_mark(const db::Connection& c, std::string_view mark_id, std::string_view stamp) {
  // The first frame is read up front because the notes need it once they lose the mark. For a mark
  // over frames 30 to 60, a note on frame 45 ends up on frame 30.
  BOOST_OUTCOME_TRY(auto first, c.query_value<std::int64_t>("SELECT in_frame FROM video_marks WHERE id = ?1", mark_id));
  // There is no deleted_at filter, so deleted notes are moved too and no note row keeps pointing
  // at the dropped mark. Replies added by note_add carry their parent's mark_id, so the same
  // statement catches them.
  BOOST_OUTCOME_TRY(c.execute("UPDATE video_notes SET mark_id = NULL, frame = ?2, updated_at = ?3 WHERE mark_id = ?1",
                              mark_id, first, stamp));
  BOOST_OUTCOME_TRY(c.execute("UPDATE video_marks SET deleted_at = ?2 WHERE id = ?1", mark_id, stamp));
  return success();
}

Result<void> dress(const db::Connection& c, std::span<Video> videos) {
  if (videos.empty()) return success();
  std::vector<std::string> ids;
  // The pointers lead into the caller's span, so its storage must not move while this runs. For a
  // repeated id, emplace keeps the first entry.
  std::unordered_map<std::string, Video*> by_id;
  for (Video& v : videos) {
    ids.push_back(v.id);
    by_id.emplace(v.id, &v);
    // Clearing first lets a list be dressed again without doubling its marks.
    v.marks.clear();
    v.note_count = 0;
  }
  const std::string list = read::id_list(ids);
  // The ids travel as one JSON array in a single parameter, so the SQL stays the same for any list
  // length. Within a video the rows arrive in live_marks order, and push_back keeps it.
  BOOST_OUTCOME_TRY(c.for_each(
      "SELECT * FROM video_marks WHERE video_id IN (SELECT value FROM json_each(?1)) AND deleted_at IS NULL "
      "ORDER BY video_id, in_frame, created_at",
      [&](const db::Row& row) -> Result<void> {
        BOOST_OUTCOME_TRY(auto m, mark_row(row));
        // at cannot miss, since the query only returns rows for ids in the map.
        by_id.at(m.video_id)->marks.push_back(std::move(m));
        return success();
      },
      list));
  // A video without notes yields no group at all, which is why note_count was set to 0 beforehand.
  // Replies are left out: one note with three replies counts as 1.
  BOOST_OUTCOME_TRY(c.for_each(
      "SELECT video_id, COUNT(*) FROM video_notes WHERE video_id IN (SELECT value FROM json_each(?1)) "
      "AND deleted_at IS NULL AND parent_id IS NULL GROUP BY video_id",
      [&](const db::Row& row) -> Result<void> {
        BOOST_OUTCOME_TRY(auto id, row.get<std::string>(0));
        BOOST_OUTCOME_TRY(by_id.at(id)->note_count, row.get<std::int64_t>(1));
        return success();
      },
      list));
  // A video listed twice gets what its first entry got.
  for (Video& v : videos) {
    if (Video* first = by_id.at(v.id); first != &v) {
      v.marks = first->marks;
      v.note_count = first->note_count;
    }
  }
  return success();
}

// Hidden videos are counted as well, and the project is not checked, so callers do that first. As
// an example, 2000 ms at 30000/1001 is 59.94 frames, which gives 60.
Result<std::int64_t> video_frames(const db::Connection& c, std::string_view video_id) {
  BOOST_OUTCOME_TRY(auto found, read::one(c, "SELECT duration_ms, fps_num, fps_den FROM videos WHERE id = ?1",
                                           read::columns<std::int64_t, std::int64_t, std::int64_t>, video_id));
  if (!found) return no_video(video_id);
  const auto [duration_ms, num, den] = *found;
  return media::frame_count(duration_ms, num, den);
}

// ---- videos ----

Result<std::string> insert_video(const db::Conn& c, const NewVideo& v) {
  return c.atomic([&](db::Tx& tx) -> Result<std::string> {
    auto w = tx.conn();
    // Makes the call repeatable: a run that already has a video, even a hidden one, gets that id
    // back and the new data is ignored. Check and insert share a unit of work so that they act on
    // the same state.
    BOOST_OUTCOME_TRY(auto existing,
                      w->query_optional<std::string>("SELECT id FROM videos WHERE run_id = ?1", v.run_id));
    if (existing) return std::move(*existing);
    std::string id = new_id("vid");
    const media::Probe& p = v.probe;
    // The number comes from a subquery in the insert itself. Hidden videos count, so after 1, 2
    // and a hidden 3 the next is 4, and the first in a folder is 1. scene_id is compared with IS
    // because = never matches NULL, and every video without a folder would then be number 1.
    BOOST_OUTCOME_TRY(w->execute(
        "INSERT INTO videos (id, run_id, project_id, scene_id, seq, ext, w, h, duration_ms, fps_num, fps_den, "
        "has_audio, codec, playable, bytes, hash, created_at) VALUES (?1, ?2, ?3, ?4, "
        "(SELECT COALESCE(MAX(seq), 0) + 1 FROM videos WHERE project_id = ?3 AND scene_id IS ?4), "
        "?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)",
        id, v.run_id, v.project_id, v.scene_id, v.ext, std::int64_t{p.w}, std::int64_t{p.h}, p.duration_ms, p.fps_num,
        p.fps_den, p.has_audio, p.codec, v.playable, v.bytes, v.hash, db::now()));
    return id;
  });
}

Result<Video> get_video(const db::Conn& c, std::string_view project_id, std::string_view video_id) {
  auto w = c.conn();
  BOOST_OUTCOME_TRY(
      auto found,
      read::one(*w, "SELECT * FROM videos_here v WHERE v.id = ?1 AND v.project_id = ?2 AND " + rules::visible("v"),
                video_row, video_id, project_id));
  if (!found) return no_video(video_id);
  // dress takes a list, so the single video is passed as a span of one.
  BOOST_OUTCOME_TRY(dress(*w, std::span<Video>(&*found, 1)));
  return std::move(*found);
}

Result<std::optional<Video>> video_for_run(const db::Conn& c, std::string_view run_id) {
  // The connection from c.conn() is a temporary that lives until the end of this statement, long
  // enough for the read. Empty marks and a note count of 0 in the result mean "not loaded", not
  // "none".
  return read::one(*c.conn(), "SELECT * FROM videos_here WHERE run_id = ?1", video_row, run_id);
}

// Works in stages: the SQL picks and orders run ids, readable_runs loads the runs, and one query
// fetches their videos, which are then matched by run id. A run without a visible video stays in
// the list with an empty one.
Result<std::vector<VideoRun>> scene_videos(const db::Conn& c, std::string_view project_id, std::string_view folder_id,
                                           bool liked_only) {
  // The folder itself is matched even when it is deleted; only its variants have to be live.
  std::string sql =
      "SELECT r.id FROM runs r WHERE r.project_id = ?1 AND r.media = 'video' AND r.hidden_at IS NULL AND r.scene_id "
      "IN (SELECT id FROM scenes WHERE id = ?2 OR (parent_id = ?2 AND kind = 'variant' AND deleted_at IS NULL)) ";
  if (liked_only)
    sql += "AND EXISTS (SELECT 1 FROM videos v WHERE v.run_id = r.id AND v.liked = 1 AND v.hidden_at IS NULL) ";
  // A run gives way to its retry only while the retry is visible, so hiding the retry brings the
  // run back. A batch is placed by its earliest run: one started at 10:00 with another run at
  // 10:30 stays below a batch from 10:15. A run without a batch falls back to its own created_at.
  // Sorting by batch_id next keeps batches that began at the same moment from mixing.
  sql +=
      "AND NOT EXISTS (SELECT 1 FROM runs x WHERE x.retry_of = r.id AND x.hidden_at IS NULL) "
      "ORDER BY COALESCE((SELECT MIN(b.created_at) FROM runs b WHERE b.batch_id = r.batch_id), r.created_at) DESC, "
      "r.batch_id DESC, r.created_at DESC, r.id DESC";
  std::vector<std::string> ids;
  {
    // The inner block gives this connection back before readable_runs, which is handed c and not a
    // connection.
    auto w = c.conn();
    BOOST_OUTCOME_TRY(ids, runs::first_texts(*w, sql, project_id, folder_id));
  }
  BOOST_OUTCOME_TRY(auto listed, runs::readable_runs(c, ids, [](Run&) {}));

  // The videos of all listed runs in one read, and their marks and notes in one more each.
  std::vector<std::string> run_ids;
  run_ids.reserve(listed.size());
  for (const Run& r : listed) run_ids.push_back(r.id);
  auto w = c.conn();
  BOOST_OUTCOME_TRY(auto found, read::all(*w,
                                          "SELECT * FROM videos_here WHERE run_id IN (SELECT value FROM "
                                          "json_each(?1)) AND hidden_at IS NULL",
                                          video_row, read::id_list(run_ids)));
  BOOST_OUTCOME_TRY(dress(*w, found));
  std::unordered_map<std::string, Video*> by_run;
  // These pointers lead into found, so nothing may be added to it from here on.
  for (Video& v : found) by_run.emplace(v.run_id, &v);
  std::vector<VideoRun> out;
  out.reserve(listed.size());
  for (Run& r : listed) {
    // The look-up by r.id has to come before r is moved into the output.
    auto at = by_run.find(r.id);
    std::optional<Video> video;
    if (at != by_run.end()) video = std::move(*at->second);
    out.push_back({std::move(r), std::move(video)});
  }
  return out;
}

Result<std::map<std::string, std::int64_t>> video_counts(const db::Conn& c, std::string_view project_id) {
  std::map<std::string, std::int64_t> out;
  // Videos without a folder are filtered out because the key is read as a plain string. A
  // variant's videos count under the variant's own id, not under its parent.
  BOOST_OUTCOME_TRY(c.conn()->for_each(
      "SELECT v.scene_id, COUNT(*) FROM videos v JOIN runs r ON r.id = v.run_id WHERE v.project_id = ?1 AND "
      "v.hidden_at IS NULL AND r.hidden_at IS NULL AND v.scene_id IS NOT NULL GROUP BY v.scene_id",
      [&](const db::Row& row) -> Result<void> {
        BOOST_OUTCOME_TRY(auto folder, row.get<std::string>(0));
        BOOST_OUTCOME_TRY(auto n, row.get<std::int64_t>(1));
        out.emplace(std::move(folder), n);
        return success();
      },
      project_id));
  return out;
}

Result<Video> set_video_liked(const db::Conn& c, std::string_view project_id, std::string_view video_id, bool liked) {
  BOOST_OUTCOME_TRY(c.atomic([&](db::Tx& tx) -> Result<void> {
    auto w = tx.conn();
    BOOST_OUTCOME_TRY(check_video(*w, project_id, video_id));
    const std::string t = db::now();
    if (liked) {
      // COALESCE keeps an existing time: liked at 10:00 and again at 11:00, it stays 10:00.
      // Unliking clears it, so a like at 12:00 after that is stored as 12:00.
      BOOST_OUTCOME_TRY(
          w->execute("UPDATE videos SET liked = 1, liked_at = COALESCE(liked_at, ?2) WHERE id = ?1", video_id, t));
      return success();
    }
    // place_mark likes the video it marks, so taking the like away takes the marks too. Each goes
    // through drop_mark so that its notes survive on the first frame, and all share the time t.
    BOOST_OUTCOME_TRY(auto marks, live_marks(*w, video_id));
    for (const VideoMark& m : marks) {
      BOOST_OUTCOME_TRY(drop_mark(*w, m.id, t));
    }
    BOOST_OUTCOME_TRY(w->execute("UPDATE videos SET liked = 0, liked_at = NULL WHERE id = ?1", video_id));
    return success();
  }));
  // Read once the unit of work is finished, so the answer reflects the stored like and the marks
  // that are left.
  return get_video(c, project_id, video_id);
}

// ---- run look-ups ----

Result<std::string> get_run_media(const db::Conn& c, std::string_view run_id) {
  return c.conn()->query_value<std::string>("SELECT media FROM runs WHERE id = ?1", run_id);
}

Result<std::optional<std::string>> batch_of(const db::Conn& c, std::string_view run_id) {
  // The outer optional tells whether the run exists, the inner one whether its batch_id is NULL.
  // Both cases come out as an empty result.
  BOOST_OUTCOME_TRY(auto batch, c.conn()->query_optional<std::optional<std::string>>(
                                    "SELECT batch_id FROM runs WHERE id = ?1", run_id));
  if (!batch) return std::optional<std::string>{};
  return std::move(*batch);
}

Result<std::vector<std::string>> batch_runs(const db::Conn& c, std::string_view batch_id) {
  return runs::first_texts(
      *c.conn(), "SELECT id FROM runs WHERE batch_id = ?1 AND retry_of IS NULL ORDER BY created_at, id", batch_id);
}

Result<std::vector<quorvella_gen::models::GenSettings>> scene_prompts(const db::Conn& c, std::string_view project_id,
                                                                      std::string_view folder_id) {
  // Children of any kind count here, not just variants as in scene_videos. Leaving out source
  // 'added' drops the runs written by insert_frame_run, which only repeat the video's prompt.
  BOOST_OUTCOME_TRY(auto texts,
                    runs::first_texts(*c.conn(),
                                      "SELECT settings_json FROM runs WHERE project_id = ?1 AND hidden_at IS NULL AND "
                                      "source != 'added' AND scene_id IN (SELECT id FROM scenes WHERE id = ?2 OR "
                                      "(parent_id = ?2 AND deleted_at IS NULL)) ORDER BY created_at DESC LIMIT 200",
                                      project_id, folder_id));
  std::vector<quorvella_gen::models::GenSettings> out;
  for (const std::string& text : texts) {
    // The limit applies before this check, so 200 rows with 5 unreadable ones give 195 settings,
    // with no older runs fetched in their place.
    if (auto s = quorvella_gen::models::read_settings(text)) out.push_back(std::move(s).value());
  }
  return out;
}

Result<std::vector<std::string>> liked_in_folders(const db::Conn& c, std::string_view project_id,
                                                  std::span<const std::string> folder_ids, std::int64_t limit) {
  // Only the folders listed are searched, not their variants. Pictures liked at the same time are
  // ordered by id, so the cut at the limit is repeatable.
  return runs::first_texts(
      *c.conn(),
      "SELECT i.id FROM images i WHERE i.project_id = ?1 AND i.liked = 1 AND " + rules::visible("i") +
          " AND i.scene_id IN (SELECT value FROM json_each(?2)) ORDER BY i.liked_at DESC, i.id LIMIT ?3",
      project_id, read::id_list(folder_ids), limit);
}

// ---- saved frames ----

Result<std::optional<std::string>> live_frame_run(const db::Connection& c, std::string_view video_id,
                                                  std::int64_t frame) {
  BOOST_OUTCOME_TRY(auto run, c.query_optional<std::string>(
                                  "SELECT id FROM runs WHERE frame_of_video_id = ?1 AND frame_index = ?2 AND "
                                  "hidden_at IS NULL",
                                  video_id, frame));
  if (!run) return std::optional<std::string>{};
  // Hidden pictures count too, because the next step can show them again.
  BOOST_OUTCOME_TRY(auto pictures, c.query_value<std::int64_t>("SELECT COUNT(*) FROM images WHERE run_id = ?1", *run));
  if (pictures > 0) {
    BOOST_OUTCOME_TRY(
        c.execute("UPDATE images SET hidden_at = NULL WHERE run_id = ?1 AND hidden_at IS NOT NULL", *run));
    return run;
  }
  // Nothing to show for it: hiding it frees the frame.
  BOOST_OUTCOME_TRY(c.execute("UPDATE runs SET hidden_at = ?2 WHERE id = ?1", *run, db::now()));
  return std::optional<std::string>{};
}

// The look-up may show pictures again or hide an empty run, so even this question needs a unit of
// work.
Result<std::optional<std::string>> frame_run(const db::Conn& c, std::string_view video_id, std::int64_t frame) {
  return c.atomic([&](db::Tx& tx) -> Result<std::optional<std::string>> {
    return live_frame_run(tx.connection(), video_id, frame);
  });
}

Result<FrameRun> insert_frame_run(const db::Conn& c, std::string_view project_id, const Video& video,
                                  const Run& video_run, std::int64_t frame, std::int64_t frame_ms,
                                  const FramePicture& picture) {
  return c.atomic([&](db::Tx& tx) -> Result<FrameRun> {
    const db::Connection& w = tx.connection();
    // Checked in the same unit of work as the inserts, so a frame saved since the caller last
    // looked is found here and not stored twice.
    BOOST_OUTCOME_TRY(auto saved, live_frame_run(w, video.id, frame));
    if (saved) {
      // A picture is sure to exist, since live_frame_run returns a run only after counting at
      // least one.
      BOOST_OUTCOME_TRY(auto first, w.query_value<std::string>(
                                        "SELECT id FROM images WHERE run_id = ?1 ORDER BY idx LIMIT 1", *saved));
      return FrameRun{std::move(*saved), std::move(first), true};
    }
    // Stays empty when the video has no folder or its folder has been deleted; the frame is then
    // saved without a folder.
    std::optional<std::string> folder;
    if (video.scene_id) {
      BOOST_OUTCOME_TRY(auto live, w.query_optional<std::string>(
                                       "SELECT id FROM scenes WHERE id = ?1 AND deleted_at IS NULL", *video.scene_id));
      if (live) {
        BOOST_OUTCOME_TRY(auto into, runs::generation_folder(tx, project_id, *live));
        folder = std::move(into);
      }
    }
    quorvella_gen::models::GenSettings settings;
    settings.prompt = video_run.prompt;
    // The same 'added' goes into the model_id and source columns below, and scene_prompts filters
    // on source, so keep them in step.
    settings.model_id = "added";
    settings.aspect = "auto";
    settings.count = 1;
    FrameRun out{new_id("run"), new_id("img")};
    const std::string t = db::now();
    // frame_of_video_id and frame_index are the pair live_frame_run searches by, so they must hold
    // the same video and frame as the check above. The run is stored as 'done' because its picture
    // is written along with it.
    BOOST_OUTCOME_TRY(w.execute(
        "INSERT INTO runs (id, project_id, model_id, prompt, settings_json, status, origin, created_at, updated_at, "
        "scene_id, source, frame_of_video_id, frame_index, frame_ms) "
        "VALUES (?1, ?2, 'added', ?3, ?4, 'done', 'user', ?5, ?5, ?6, 'added', ?7, ?8, ?9)",
        out.run_id, project_id, video_run.prompt, quorvella_gen::models::write(settings), t, folder, video.id, frame,
        frame_ms));
    // The only picture gets idx 0, and it shares the run's time and folder.
    BOOST_OUTCOME_TRY(
        w.execute("INSERT INTO images (id, run_id, project_id, idx, ext, w, h, hash, created_at, scene_id) "
                  "VALUES (?1, ?2, ?3, 0, ?4, ?5, ?6, ?7, ?8, ?9)",
                  out.image_id, out.run_id, project_id, picture.ext, picture.w, picture.h, picture.hash, t, folder));
    return out;
  });
}

}  // namespace quorvella_core::repo::videos
