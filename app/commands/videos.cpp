// The video tab and viewer: one video, the counts per scene and a scene's video runs; a picture
// or a video copied out and a frame saved as a picture; marks, the like, notes on frames and the
// snapshot and restore behind Undo.

#include <cstdint>
#include <filesystem>

#include "app/commands/command.hpp"
#include "core/api/pictures.hpp"
#include "core/api/videos.hpp"

namespace quorvella_app::commands {

namespace videos_room {
namespace {

namespace outcome = quorvella_base::outcome;
namespace videos = quorvella_core::repo::videos;

// The pattern of this room: read every argument, test them together, then call the core. What a
// refused read returned is never used, because the test comes before the call.
JsonAnswer get_video(Args& a, const api::Core& core) {
  auto project = a.need<std::string>("projectId");
  auto video = a.need<std::string>("videoId");
  if (!a) return a.refusal();
  return as_reply(api::get_video(core, project, video));
}

// An object of scene to count: a map is no list to the page.
JsonAnswer video_counts(Args& a, const api::Core& core) {
  auto project = a.need<std::string>("projectId");
  if (!a) return a.refusal();
  // The counts are a result that can fail, so the error is handed on before value() is touched.
  auto counts = api::video_counts(core, project);
  if (!counts) return outcome::failure(counts.error());
  boost::json::object out;
  // Each pair becomes one member with the scene as its key: ("s1", 3) and ("s2", 1) give {"s1": 3,
  // "s2": 1}. With no pairs the answer is an empty object, not null.
  for (const auto& [scene, n] : counts.value()) out.emplace(scene, n);
  return outcome::success(boost::json::value(std::move(out)));
}

// Without likedOnly the filter is off, the same as an explicit false; only true narrows the list
// to liked videos.
JsonAnswer scene_videos(Args& a, const api::Core& core) {
  auto project = a.need<std::string>("projectId");
  auto scene = a.need<std::string>("sceneId");
  auto liked_only = a.maybe<bool>("likedOnly");
  if (!a) return a.refusal();
  return as_reply(api::scene_videos(core, project, scene, liked_only.value_or(false)));
}

// A coroutine, since the export is awaited. Args and Ctx come in by reference, so the caller must
// keep both alive until it finishes. The core call is also given the runtime's blocking pool,
// which the video export below does without.
asio::awaitable<JsonAnswer> export_image(Args& a, Ctx& ctx) {
  auto project = a.need<std::string>("projectId");
  auto image = a.need<std::string>("imageId");
  auto dest = a.need<std::string>("dest");
  if (!a) co_return a.refusal();
  // The strings are locals not used again, so they are moved into the call rather than copied.
  co_return as_reply(co_await api::export_image(*ctx.core, ctx.runtime.blocking(), std::move(project), std::move(image),
                                                std::move(dest)));
}

asio::awaitable<JsonAnswer> export_video(Args& a, Ctx& ctx) {
  auto project = a.need<std::string>("projectId");
  auto video = a.need<std::string>("videoId");
  auto dest = a.need<std::string>("dest");
  if (!a) co_return a.refusal();
  // The destination becomes a path only after the test, so a refused one is never converted.
  std::filesystem::path to(std::move(dest));
  co_return as_reply(co_await api::export_video(*ctx.core, std::move(project), std::move(video), std::move(to)));
}

// The frame is a whole number read as 64 bits and passed on as it came; this handler sets no range
// for it.
asio::awaitable<JsonAnswer> save_frame(Args& a, Ctx& ctx) {
  auto project = a.need<std::string>("projectId");
  auto video = a.need<std::string>("videoId");
  auto frame = a.need<std::int64_t>("frame");
  if (!a) co_return a.refusal();
  co_return as_reply(co_await api::save_frame(*ctx.core, std::move(project), std::move(video), frame));
}

// The page's keys "a" and "b" are the two ends of the mark. They are held as from and to because
// the name a is taken by the arguments here. Both are passed on in the order given, without being
// compared.
JsonAnswer mark_set(Args& a, const api::Core& core) {
  auto project = a.need<std::string>("projectId");
  auto video = a.need<std::string>("videoId");
  auto from = a.need<std::int64_t>("a");
  auto to = a.need<std::int64_t>("b");
  if (!a) return a.refusal();
  return as_reply(api::mark_set(core, project, video, from, to));
}

// Goes by the mark's own id, where mark_set goes by the video's; a call that mixes up the two
// still compiles, as both are plain strings.
JsonAnswer mark_trim(Args& a, const api::Core& core) {
  auto project = a.need<std::string>("projectId");
  auto mark = a.need<std::string>("markId");
  auto from = a.need<std::int64_t>("a");
  auto to = a.need<std::int64_t>("b");
  if (!a) return a.refusal();
  return as_reply(api::mark_trim(core, project, mark, from, to));
}

// Takes no ends from the page: the project and the video are all that the core is given to work
// from.
JsonAnswer mark_whole(Args& a, const api::Core& core) {
  auto project = a.need<std::string>("projectId");
  auto video = a.need<std::string>("videoId");
  if (!a) return a.refusal();
  return as_reply(api::mark_whole(core, project, video));
}

JsonAnswer mark_remove(Args& a, const api::Core& core) {
  auto project = a.need<std::string>("projectId");
  auto mark = a.need<std::string>("markId");
  if (!a) return a.refusal();
  return as_reply(api::mark_remove(core, project, mark));
}

// The page sends the state it wants, not a toggle, so sending the same call twice asks for the
// same state again.
JsonAnswer set_video_liked(Args& a, const api::Core& core) {
  auto project = a.need<std::string>("projectId");
  auto video = a.need<std::string>("videoId");
  auto liked = a.need<bool>("liked");
  if (!a) return a.refusal();
  return as_reply(api::set_video_liked(core, project, video, liked));
}

JsonAnswer video_notes(Args& a, const api::Core& core) {
  auto project = a.need<std::string>("projectId");
  auto video = a.need<std::string>("videoId");
  if (!a) return a.refusal();
  return as_reply(api::video_notes(core, project, video));
}

// markId and parentId may be missing and are then passed on as empty optionals; the video, the
// frame and the text are required. The order of the core's arguments matters: mark and parent have
// the same type, so swapping them would compile.
JsonAnswer video_note_add(Args& a, const api::Core& core) {
  auto project = a.need<std::string>("projectId");
  auto video = a.need<std::string>("videoId");
  auto mark = a.maybe<std::string>("markId");
  auto frame = a.need<std::int64_t>("frame");
  auto parent = a.maybe<std::string>("parentId");
  auto text = a.need<std::string>("text");
  if (!a) return a.refusal();
  return as_reply(api::video_note_add(core, project, video, mark, frame, parent, text));
}

// A note is found by project and note id alone; neither its video nor its frame is asked for, and
// only the text is sent to be changed.
JsonAnswer video_note_edit(Args& a, const api::Core& core) {
  auto project = a.need<std::string>("projectId");
  auto note = a.need<std::string>("noteId");
  auto text = a.need<std::string>("text");
  if (!a) return a.refusal();
  return as_reply(api::video_note_edit(core, project, note, text));
}

// Like the like above, done is the wanted state, so one command both ticks a note and clears the
// tick.
JsonAnswer video_note_done(Args& a, const api::Core& core) {
  auto project = a.need<std::string>("projectId");
  auto note = a.need<std::string>("noteId");
  auto done = a.need<bool>("done");
  if (!a) return a.refusal();
  return as_reply(api::video_note_done(core, project, note, done));
}

// Unlike the edit and the done mark, this one needs the video's id as well, and the page must send
// it or the call is refused.
JsonAnswer video_note_delete(Args& a, const api::Core& core) {
  auto project = a.need<std::string>("projectId");
  auto video = a.need<std::string>("videoId");
  auto note = a.need<std::string>("noteId");
  if (!a) return a.refusal();
  return as_reply(api::video_note_delete(core, project, video, note));
}

JsonAnswer video_snapshot(Args& a, const api::Core& core) {
  auto project = a.need<std::string>("projectId");
  auto video = a.need<std::string>("videoId");
  if (!a) return a.refusal();
  return as_reply(api::video_snapshot(core, project, video));
}

// The page hands back a whole snapshot, read into the repository's own type before anything is
// called. No video id is asked for beside it, so the snapshot is all that says what to restore.
JsonAnswer video_restore(Args& a, const api::Core& core) {
  auto project = a.need<std::string>("projectId");
  auto snapshot = a.need<videos::VideoSnapshot>("snapshot");
  if (!a) return a.refusal();
  return as_reply(api::video_restore(core, project, snapshot));
}

// Two forms of row: a plain handler stands second, while an awaited one stands third with nullptr
// before it. The three that copy or save out are the awaited ones.
constexpr Handler rows[] = {
    {"get_video", get_video},
    {"video_counts", video_counts},
    {"scene_videos", scene_videos},
    {"export_image", nullptr, export_image},
    {"export_video", nullptr, export_video},
    {"save_frame", nullptr, save_frame},
    {"mark_set", mark_set},
    {"mark_trim", mark_trim},
    {"mark_whole", mark_whole},
    {"mark_remove", mark_remove},
    {"set_video_liked", set_video_liked},
    {"video_notes", video_notes},
    {"video_note_add", video_note_add},
    {"video_note_edit", video_note_edit},
    {"video_note_done", video_note_done},
    {"video_note_delete", video_note_delete},
    {"video_snapshot", video_snapshot},
    {"video_restore", video_restore},
};

}  // namespace
}  // namespace videos_room

// The span copies nothing and only points at rows, which has static storage, so the view stays
// valid for the whole run.
const std::span<const Handler> videos_handlers = videos_room::rows;

}  // namespace quorvella_app::commands
