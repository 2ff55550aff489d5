/*
 * Writing and reading take different ways here. Records are written from the member lists given to
 * Boost.Describe, with overloads of `json_value` for the two types that have a form of their own.
 * Marks and notes are read by hand, one field at a time, and the first error ends the read before
 * a record is built. A new field therefore needs its place in the member list and, for a mark or a
 * note, in the reader too.
 */
#include "core/models/records.hpp"

#include <boost/describe/class.hpp>

#include "base/json_describe.hpp"
#include "gen/models/settings_json.hpp"

namespace quorvella_gen::models {
// Settings inside a record are written in their own form.
static boost::json::value json_value(const GenSettings& s) { return to_json(s); }
}  // namespace quorvella_gen::models

namespace quorvella_core::models {

// Kept in the namespace of `RunStatus`, where argument-dependent lookup can find it. It gives the
// status as its text rather than as the number of the enum.
static boost::json::value json_value(RunStatus s) {
  std::string_view t = s.text();
  return boost::json::value(boost::json::string_view(t.data(), t.size()));
}

namespace json = quorvella_base::json;

// The empty parentheses are the base classes; the names after them become the keys, in this order.
// A name the struct lacks doesn't compile, but a struct field left out here is just missing from
// the JSON, so keep each list in step with its struct.
BOOST_DESCRIBE_STRUCT(Project, (), (id, name, slug, dir, context_path, context_version, created_at))
BOOST_DESCRIBE_STRUCT(Assignee, (), (user_id, name, photo_url, you))
BOOST_DESCRIBE_STRUCT(Scene, (),
                      (id, project_id, code, title, kind, position, parent_id, locked_image_id, image_count,
                       created_at, updated_at, assignee))
BOOST_DESCRIBE_STRUCT(Image, (), (id, run_id, idx, path, thumb_path, w, h, liked, liked_at, scene_id, created_at))
BOOST_DESCRIBE_STRUCT(Run, (),
                      (id, project_id, model_id, prompt, settings, status, fal_request_id, est_cost_usd, auto_started,
                       status_note, error, origin, retry_of, scene_id, source, added_from, created_at, updated_at,
                       images, lost, batch_id, frame_of_video_id, frame_ms))
BOOST_DESCRIBE_STRUCT(GeneratorState, (), (revision, settings, updated_at))
BOOST_DESCRIBE_STRUCT(VideoMark, (), (id, video_id, in_frame, out_frame, author, author_id, created_at))
BOOST_DESCRIBE_STRUCT(Video, (),
                      (id, run_id, project_id, scene_id, seq, path, poster_path, strip_path, w, h, duration_ms,
                       fps_num, fps_den, has_audio, codec, playable, bytes, liked, liked_at, created_at, marks,
                       note_count))
BOOST_DESCRIBE_STRUCT(VideoNote, (),
                      (id, video_id, mark_id, frame, parent_id, text, author, author_id, mine, photo_url, done_at,
                       created_at, updated_at))

json::value to_json(const Project& p) { return json::to_value(p); }
json::value to_json(const Assignee& a) { return json::to_value(a); }
json::value to_json(const Scene& s) { return json::to_value(s); }
json::value to_json(const Image& i) { return json::to_value(i); }
// `status` and `settings` are written through the `json_value` overloads above, not member by
// member.
json::value to_json(const Run& r) { return json::to_value(r); }
json::value to_json(const GeneratorState& g) { return json::to_value(g); }
json::value to_json(const VideoMark& m) { return json::to_value(m); }
json::value to_json(const Video& v) { return json::to_value(v); }
json::value to_json(const VideoNote& n) { return json::to_value(n); }

}  // namespace quorvella_core::models

namespace quorvella_base::json {

using quorvella_core::models::VideoMark;
using quorvella_core::models::VideoNote;

// Fields in declaration order: the array form reads them by position.
Read<VideoMark> Decode<VideoMark>::read(const value& v) {
  // 7 is the number of fields read below and the length of the array form. A new field changes
  // this number as well as the reads.
  BOOST_OUTCOME_TRY(auto f, Fields::of(v, "VideoMark", 7));
  BOOST_OUTCOME_TRY(auto id, f.required<std::string>("id"));
  BOOST_OUTCOME_TRY(auto video_id, f.required<std::string>("video_id"));
  // Only presence and type are checked here; the order of the two frames is not looked at.
  BOOST_OUTCOME_TRY(auto in_frame, f.required<std::int64_t>("in_frame"));
  BOOST_OUTCOME_TRY(auto out_frame, f.required<std::int64_t>("out_frame"));
  BOOST_OUTCOME_TRY(auto author, f.required<std::string>("author"));
  // Optional means that the value may be null. The key itself must still be there, as the written
  // form leaves none out.
  BOOST_OUTCOME_TRY(auto author_id, f.optional<std::string>("author_id"));
  BOOST_OUTCOME_TRY(auto created_at, f.required<std::string>("created_at"));
  // Filled by position, in the order of the struct. `id` and `video_id` are both strings, so
  // swapping them would still compile.
  return VideoMark{std::move(id),     std::move(video_id),  in_frame, out_frame, std::move(author),
                   std::move(author_id), std::move(created_at)};
}

Read<VideoNote> Decode<VideoNote>::read(const value& v) {
  // The same scheme as for a mark, with 13 fields.
  BOOST_OUTCOME_TRY(auto f, Fields::of(v, "VideoNote", 13));
  BOOST_OUTCOME_TRY(auto id, f.required<std::string>("id"));
  BOOST_OUTCOME_TRY(auto video_id, f.required<std::string>("video_id"));
  BOOST_OUTCOME_TRY(auto mark_id, f.optional<std::string>("mark_id"));
  BOOST_OUTCOME_TRY(auto frame, f.required<std::int64_t>("frame"));
  BOOST_OUTCOME_TRY(auto parent_id, f.optional<std::string>("parent_id"));
  BOOST_OUTCOME_TRY(auto text, f.required<std::string>("text"));
  BOOST_OUTCOME_TRY(auto author, f.required<std::string>("author"));
  BOOST_OUTCOME_TRY(auto author_id, f.optional<std::string>("author_id"));
  // The one field an object may leave out. In the array form it still takes its place, the ninth
  // of the 13, between `author_id` and `photo_url`.
  BOOST_OUTCOME_TRY(auto mine, f.defaulted<bool>("mine", false));
  BOOST_OUTCOME_TRY(auto photo_url, f.optional<std::string>("photo_url"));
  BOOST_OUTCOME_TRY(auto done_at, f.optional<std::string>("done_at"));
  BOOST_OUTCOME_TRY(auto created_at, f.required<std::string>("created_at"));
  BOOST_OUTCOME_TRY(auto updated_at, f.required<std::string>("updated_at"));
  // By position again: `mark_id`, `parent_id`, `author_id`, `photo_url` and `done_at` share one
  // type, so the compiler can't catch a mix-up among them.
  return VideoNote{std::move(id),        std::move(video_id),   std::move(mark_id),   frame,
                   std::move(parent_id), std::move(text),       std::move(author),    std::move(author_id),
                   mine,                 std::move(photo_url),  std::move(done_at),   std::move(created_at),
                   std::move(updated_at)};
}

}  // namespace quorvella_base::json
