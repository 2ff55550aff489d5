#pragma once
// The plain records the repositories return and the page receives as JSON. Each is written as
// one object whose keys are its fields in declaration order, none left out; an absent optional
// value is null. Marks and notes are also read back from JSON (a video's Undo snapshot).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_fwd.hpp"
#include "core/models/run_status.hpp"
#include "gen/models/settings.hpp"

namespace quorvella_core::models {

// One film.
struct Project {
  std::string id;
  std::string name;
  std::string slug;
  std::string dir;
  std::string context_path;
  // How many times a changed Brief was sent to the assistant.
  std::int64_t context_version = 0;
  std::string created_at;
};

// The person a scene is given to.
struct Assignee {
  std::string user_id;
  // Empty when none was stored with the assignment.
  std::string name;
  std::optional<std::string> photo_url;
  // The person using this computer.
  bool you = false;
};

// One folder of a film: a scene, an asset-kind folder, an asset or a variant.
struct Scene {
  std::string id;
  std::string project_id;
  // A scene's code; for the other kinds the folder's name.
  std::string code;
  std::string title;
  std::string kind;
  std::int64_t position = 0;
  std::optional<std::string> parent_id;
  std::optional<std::string> locked_image_id;
  std::int64_t image_count = 0;
  std::string created_at;
  std::string updated_at;
  std::optional<Assignee> assignee;
};

// One picture.
struct Image {
  std::string id;
  std::string run_id;
  std::int64_t idx = 0;
  std::string path;
  std::string thumb_path;
  std::int64_t w = 0;
  std::int64_t h = 0;
  bool liked = false;
  std::optional<std::string> liked_at;
  std::optional<std::string> scene_id;
  std::string created_at;
};

// One generation, or one batch of pictures a person added.
struct Run {
  std::string id;
  std::string project_id;
  std::string model_id;
  // As sent.
  std::string prompt;
  // The composer settings the run was made with.
  quorvella_gen::models::GenSettings settings;
  RunStatus status = RunStatus::AwaitingConfirm;
  std::optional<std::string> fal_request_id;
  std::optional<double> est_cost_usd;
  // Started without a confirmation press; the cap for automatic starts adds these up.
  bool auto_started = false;
  std::optional<std::string> status_note;
  std::optional<std::string> error;
  // 'user' or 'assistant'.
  std::string origin;
  std::optional<std::string> retry_of;
  std::optional<std::string> scene_id;
  // 'generated', or 'added' for pictures a person added.
  std::string source;
  // 'computer', 'pasted' or 'chat'.
  std::optional<std::string> added_from;
  std::string created_at;
  std::string updated_at;
  // Filled where the operation that returns the run adds them; the row reader leaves it empty.
  std::vector<Image> images;
  // This computer does not know how the run ended.
  bool lost = false;
  std::optional<std::string> batch_id;
  std::optional<std::string> frame_of_video_id;
  std::optional<std::int64_t> frame_ms;
};

// One person's picture composer for one film.
struct GeneratorState {
  // Every saved change raises it; a writer passes the revision it read.
  std::int64_t revision = 0;
  quorvella_gen::models::GenSettings settings;
  std::string updated_at;
};

// An in/out range of frames on a video; the marks of one video never overlap.
struct VideoMark {
  std::string id;
  std::string video_id;
  std::int64_t in_frame = 0;
  std::int64_t out_frame = 0;
  std::string author;
  // Absent for marks made before marks were signed.
  std::optional<std::string> author_id;
  std::string created_at;
};

// One video; it belongs to exactly one run.
struct Video {
  std::string id;
  std::string run_id;
  std::string project_id;
  std::optional<std::string> scene_id;
  // Its number in its folder, never reused.
  std::int64_t seq = 0;
  std::string path;
  // Present exactly when the video is playable.
  std::optional<std::string> poster_path;
  std::optional<std::string> strip_path;
  std::int64_t w = 0;
  std::int64_t h = 0;
  std::int64_t duration_ms = 0;
  std::int64_t fps_num = 0;
  std::int64_t fps_den = 0;
  bool has_audio = false;
  // Empty when none was found.
  std::string codec;
  bool playable = false;
  std::int64_t bytes = 0;
  bool liked = false;
  std::optional<std::string> liked_at;
  std::string created_at;
  // Live marks, by `in_frame`, then `created_at`.
  std::vector<VideoMark> marks;
  // Live notes that are not replies.
  std::int64_t note_count = 0;
};

// A note on a frame or a mark of a video, or a reply to another note.
struct VideoNote {
  std::string id;
  std::string video_id;
  std::optional<std::string> mark_id;
  std::int64_t frame = 0;
  std::optional<std::string> parent_id;
  std::string text;
  std::string author;
  std::optional<std::string> author_id;
  // Written by the person using this computer.
  bool mine = false;
  std::optional<std::string> photo_url;
  std::optional<std::string> done_at;
  std::string created_at;
  std::string updated_at;
};

boost::json::value to_json(const Project& p);
boost::json::value to_json(const Assignee& a);
boost::json::value to_json(const Scene& s);
boost::json::value to_json(const Image& i);
boost::json::value to_json(const Run& r);
boost::json::value to_json(const GeneratorState& g);
boost::json::value to_json(const VideoMark& m);
boost::json::value to_json(const Video& v);
boost::json::value to_json(const VideoNote& n);

}  // namespace quorvella_core::models

// From an object by key (other keys ignored; a missing `mine` is false, every other missing
// field an error naming it) or from an array of every field in order (7 for a mark, 13 for a
// note). Any error refuses the whole value.
template <>
struct quorvella_base::json::Decode<quorvella_core::models::VideoMark> {
  static Read<quorvella_core::models::VideoMark> read(const boost::json::value& v);
};
template <>
struct quorvella_base::json::Decode<quorvella_core::models::VideoNote> {
  static Read<quorvella_core::models::VideoNote> read(const boost::json::value& v);
};
