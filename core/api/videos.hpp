#pragma once
// The video panel and viewer: the person's video draft, a picture as the next start frame, the
// Generate press for videos, marks, notes on frames, likes and Undo, a frame saved as a picture
// and a video copied out. Include only where coroutines are written: it brings in Asio.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.hpp"
#include "core/api/core.hpp"
#include "core/models/records.hpp"
#include "core/repo/videos.hpp"
#include "core/runtime/runtime.hpp"
#include "gen/models/settings.hpp"

namespace quorvella_core::api {

struct SavedFrame {
  std::string run_id;
  std::string image_id;  // "" when the run shows no picture
  bool existed = false;
  std::optional<std::string> scene_id;
};
// "run_id", "image_id", "existed", "scene_id".
boost::json::value to_json(const SavedFrame& f);

struct MadeVideoStart {
  std::string home_id;
  repo::videos::VideoDraft draft;
  std::optional<quorvella_gen::models::Ref> replaced;  // the start before, when another picture
};
// "home_id", "draft", "replaced".
boost::json::value to_json(const MadeVideoStart& m);

// The draft of a person who has none: the catalogue's first video model with its first aspect
// and default length, one video with sound.
quorvella_gen::models::GenSettings default_video_settings();

Answer<repo::videos::VideoDraft> get_video_draft(const Core& core, std::string_view project_id);
Answer<repo::videos::VideoDraft> set_video_draft(const Core& core, std::string_view project_id,
                                                 const quorvella_gen::models::GenSettings& settings);
// Also switches the draft to a model that starts from a picture when its own can't.
Answer<MadeVideoStart> make_video_start(const Core& core, std::string_view project_id, std::string_view image_id);
Answer<std::vector<std::string>> generate_videos(const Core& core, std::string_view project_id,
                                                 const std::optional<std::string>& scene_id,
                                                 const std::optional<std::string>& intent_id,
                                                 std::optional<double> accept_price);

// The frame is clamped into the video; the same frame saved again answers the first picture.
runtime::asio::awaitable<Answer<SavedFrame>> save_frame(Core core, std::string project_id, std::string video_id,
                                                        std::int64_t frame);
// No guard: whoever sees the video may copy it out.
runtime::asio::awaitable<Answer<void>> export_video(Core core, std::string project_id, std::string video_id,
                                                    std::filesystem::path dest);

Answer<models::Video> mark_set(const Core& core, std::string_view project_id, std::string_view video_id,
                               std::int64_t a, std::int64_t b);
Answer<models::Video> mark_trim(const Core& core, std::string_view project_id, std::string_view mark_id,
                                std::int64_t a, std::int64_t b);
Answer<models::Video> mark_whole(const Core& core, std::string_view project_id, std::string_view video_id);
Answer<models::Video> mark_remove(const Core& core, std::string_view project_id, std::string_view mark_id);

// Notes take no guard: a viewer may write them.
Answer<models::VideoNote> video_note_add(const Core& core, std::string_view project_id, std::string_view video_id,
                                         const std::optional<std::string>& mark_id, std::int64_t frame,
                                         const std::optional<std::string>& parent_id, std::string_view text);
Answer<models::VideoNote> video_note_edit(const Core& core, std::string_view project_id, std::string_view note_id,
                                          std::string_view text);
Answer<models::VideoNote> video_note_done(const Core& core, std::string_view project_id, std::string_view note_id,
                                          bool done);
Answer<void> video_note_delete(const Core& core, std::string_view project_id, std::string_view video_id,
                               std::string_view note_id);
Answer<std::vector<models::VideoNote>> video_notes(const Core& core, std::string_view project_id,
                                                   std::string_view video_id);

Answer<repo::videos::VideoSnapshot> video_snapshot(const Core& core, std::string_view project_id,
                                                   std::string_view video_id);
Answer<models::Video> video_restore(const Core& core, std::string_view project_id,
                                    const repo::videos::VideoSnapshot& snapshot);
Answer<models::Video> set_video_liked(const Core& core, std::string_view project_id, std::string_view video_id,
                                      bool liked);
Answer<models::Video> get_video(const Core& core, std::string_view project_id, std::string_view video_id);
Answer<std::vector<repo::videos::VideoRun>> scene_videos(const Core& core, std::string_view project_id,
                                                         std::string_view scene_id, bool liked_only);
Answer<std::map<std::string, std::int64_t>> video_counts(const Core& core, std::string_view project_id);

}  // namespace quorvella_core::api
