/*
 * Serves a film's videos: the draft of the next clip, the press that makes clips, saved frames,
 * exports, marks, notes and likes. Storage belongs to repo::videos; the functions here turn its
 * errors into sentences and send events after a change is stored. The draft is the shared state:
 * make_video_start puts a first picture into it, and generate_videos reads it, makes the runs and
 * then clears its pictures. save_frame and export_video are coroutines that do their database and
 * file work on the runner's pool.
 */
#include "core/api/videos.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <spdlog/spdlog.h>

#include "base/json.hpp"
#include "core/api/frame.hpp"
#include "core/api/generate.hpp"
#include "core/bell/bell.hpp"
#include "core/cloud_gen/cloud_gen.hpp"
#include "core/db/tx.hpp"
#include "core/media/frames.hpp"
#include "core/media/media.hpp"
#include "core/repo/images.hpp"
#include "core/repo/projects.hpp"
#include "core/repo/runs.hpp"
#include "core/repo/scenes.hpp"
#include "core/repo/settings.hpp"
#include "core/store/blocking.hpp"
#include "core/store/export.hpp"
#include "core/store/stored.hpp"
#include "gen/capabilities/catalogue.hpp"
#include "gen/models/settings_json.hpp"
#include "gen/pictures/pictures.hpp"

namespace quorvella_core::api {

namespace ev = hub::events;
namespace json = quorvella_base::json;
namespace videos = repo::videos;
namespace caps = quorvella_gen::capabilities;
using models::Video;
using models::VideoNote;
using quorvella_gen::models::GenSettings;
using quorvella_gen::models::Ref;
using videos::VideoDraft;

// scene_id is written as null when there is none, so the key is present either way.
json::value to_json(const SavedFrame& f) {
  json::object out;
  out.emplace("run_id", f.run_id);
  out.emplace("image_id", f.image_id);
  out.emplace("existed", f.existed);
  out.emplace("scene_id", f.scene_id ? json::value(*f.scene_id) : json::value(nullptr));
  return out;
}

// replaced holds the start picture that the press pushed out of the draft; it is null when there
// was none or it was the same picture.
json::value to_json(const MadeVideoStart& m) {
  json::object out;
  out.emplace("home_id", m.home_id);
  out.emplace("draft", videos::to_json(m.draft));
  out.emplace("replaced", m.replaced ? quorvella_gen::models::to_json(*m.replaced) : json::value(nullptr));
  return out;
}

// The settings handed to the draft reads as their default. The first catalogue row decides model,
// shape and length, so reordering the catalogue changes what this gives. With no rows at all,
// fixed values stand in and the result is still complete.
GenSettings default_video_settings() {
  GenSettings s;
  s.count = 1;
  s.video = quorvella_gen::models::VideoSettings{};
  s.video->sound = true;
  const auto rows = caps::video_models();
  if (rows.empty()) {
    s.model_id = "kling-4";
    s.aspect = "16:9";
    s.video->duration = 5;
    return s;
  }
  const caps::ModelRow& row = rows.front();
  s.model_id = row.id;
  s.aspect = row.aspects.empty() ? "16:9" : row.aspects.front();
  // A row without video details counts as length 0, and 0 becomes 5: a default_duration of 8 stays
  // 8.
  const std::uint32_t length = row.video ? row.video->default_duration : 0;
  s.video->duration = length == 0 ? 5 : length;
  return s;
}

namespace {

constexpr const char* no_scene = "This image has no scene to make a video in";

// The details may be absent even on a video row, so they are tested before start is read.
bool starts_from_picture(const caps::ModelRow& row) { return row.is_video() && row.video && row.video->start; }

// The draft with its model able to start from a picture: its own when it can, else the first
// video model that can; unchanged when none can.
void start_capable(GenSettings& s) {
  // An id the catalogue doesn't know fails the lookup and goes on to the search, so a draft naming
  // an unknown model is moved to a known one as well.
  if (auto row = caps::model(s.model_id); row && starts_from_picture(row.value())) return;
  for (const caps::ModelRow& row : caps::video_models()) {
    if (starts_from_picture(row)) {
      // Only the model id changes; the draft's shape, length and count stay as they were.
      s.model_id = row.id;
      return;
    }
  }
}

// What a press leaves of a draft: everything but its pictures, which belonged to those clips.
GenSettings cleared(GenSettings s) {
  // s is a copy, so the caller's settings aren't touched. Model, shape, length and sound carry
  // over to the next press.
  s.references.clear();
  if (s.video) {
    s.video->start.reset();
    s.video->end.reset();
  }
  return s;
}

// The frame rate the file is read at: one the store doesn't know counts as 24 a second, as the
// frame grab counts it, so a video without a rate is never divided by zero.
struct Rate {
  std::int64_t num = 24;
  std::int64_t den = 1;
};
Rate rate_of(const Video& v) {
  // Both parts must be above zero: 30000/1001 is kept, while 30/0 becomes 24/1.
  if (v.fps_num > 0 && v.fps_den > 0) return {v.fps_num, v.fps_den};
  return {};
}

Result<SavedFrame> saved(const Core& core, std::string_view run_id, bool existed) {
  // The run's first image stands for it. A run without images is still an answer, with image_id
  // left at its default and no scene.
  BOOST_OUTCOME_TRY(auto images, repo::images::images_for_run(core.db, run_id));
  SavedFrame out;
  out.run_id = std::string(run_id);
  out.existed = existed;
  if (!images.empty()) {
    out.image_id = images.front().id;
    out.scene_id = images.front().scene_id;
  }
  return out;
}

// The checks and reads before a frame is grabbed; a frame saved before is the answer itself.
struct FramePlan {
  Video video;
  std::int64_t frame = 0;
  // When this is set, film_dir stays empty, so the plan must not go to keep_frame, which stores
  // into that folder.
  std::optional<SavedFrame> existing;
  std::string film_dir;
};

Result<FramePlan> plan_frame(const Core& core, std::string_view project_id, std::string_view video_id,
                             std::int64_t frame) {
  // This step returns a Result, so the refusal's text travels as a rejected error, and save_frame
  // turns it back into a sentence.
  if (auto allowed = may_edit(core, project_id); !allowed) return Error::rejected(allowed.error().text);
  BOOST_OUTCOME_TRY(Video video, videos::get_video(core.db, project_id, video_id));
  if (!video.playable) return Error::rejected("Can't read this video");
  const Rate r = rate_of(video);
  // Frames count from 0, so the last index is one less than the count. With 120 frames, a request
  // for 500 is clamped to 119 and one for -3 to 0.
  const std::int64_t last = media::frame_count(video.duration_ms, r.num, r.den) - 1;
  FramePlan plan;
  plan.frame = std::clamp<std::int64_t>(frame, 0, last);
  // The search uses the clamped number, so two different requests past the end find the same saved
  // frame.
  BOOST_OUTCOME_TRY(auto before, videos::frame_run(core.db, video_id, plan.frame));
  if (before) {
    BOOST_OUTCOME_TRY(plan.existing, saved(core, *before, true));
  } else {
    // The film's folder is read only when a picture will have to be stored.
    BOOST_OUTCOME_TRY(auto film, repo::projects::get_project(core.db, project_id));
    plan.film_dir = film.dir;
  }
  // Moved last, because the rate and the frame count above are taken from it.
  plan.video = std::move(video);
  return plan;
}

// Grabs the frame, stores it as a picture of the film and records it as a run of that video.
Result<SavedFrame> keep_frame(const Core& core, std::string_view project_id, const FramePlan& plan) {
  const Video& v = plan.video;
  const Rate r = rate_of(v);
  // Filled from the stored row instead of by reading the file. The rate comes from rate_of, the
  // same one plan_frame counted with, so the frame number means the same in both.
  media::Probe probe;
  probe.codec = v.codec;
  probe.duration_ms = v.duration_ms;
  probe.fps_num = r.num;
  probe.fps_den = r.den;
  probe.w = static_cast<std::uint32_t>(v.w);
  probe.h = static_cast<std::uint32_t>(v.h);
  probe.has_audio = v.has_audio;
  // Each step returns at its own failure, so a run is recorded only for a picture that has been
  // grabbed, encoded and stored.
  BOOST_OUTCOME_TRY(auto pixels, media::frame(v.path, probe, plan.frame));
  BOOST_OUTCOME_TRY(auto png, quorvella_gen::pictures::encode(pixels, true));
  BOOST_OUTCOME_TRY(auto stored, store::store_image(plan.film_dir, png.bytes));
  BOOST_OUTCOME_TRY(auto video_run, repo::runs::get_run(core.db, v.run_id));
  // The middle of the frame, in whole milliseconds rounded down.
  const std::int64_t frame_ms = (2 * plan.frame + 1) * r.den * 1000 / (2 * r.num);
  // Frame 10 at 24/1 gives 21 * 1 * 1000 / 48 = 437, from 437.5. Multiplying everything before the
  // one division means rounding happens once.
  videos::FramePicture picture{stored.ext, stored.hash, stored.w, stored.h};
  BOOST_OUTCOME_TRY(auto made, videos::insert_frame_run(core.db, project_id, v, video_run, plan.frame, frame_ms, picture));
  // A press at the same moment saved it first: its run is the answer, as it would be later.
  if (made.existed) return saved(core, made.run_id, true);
  // Reached only for a run made here; a press that finds the frame already saved logs no
  // frame_saved event.
  json::object data;
  data.emplace("frame", plan.frame);
  data.emplace("video", v.id);
  repo::settings::log_event(core.db, project_id, "frame_saved", made.run_id, data);
  return saved(core, made.run_id, false);
}

// The shared end of the operations that answer with a video. The event takes its id from the
// returned video, because mark_trim and mark_remove are given only a mark's id. The id is read
// before the video is moved into the answer, and a failure sends no event.
Answer<Video> video_answer(const Core& core, std::string_view project_id, Result<Video> video) {
  if (!video) return as_sentence(std::move(video).error());
  video_changed(core, project_id, video.value().id);
  return std::move(video).value();
}

// The same for notes: the video's id comes from the note, since video_note_edit and
// video_note_done are given only the note's id.
Answer<VideoNote> note_answer(const Core& core, std::string_view project_id, Result<VideoNote> note) {
  if (!note) return as_sentence(std::move(note).error());
  video_changed(core, project_id, note.value().video_id);
  return std::move(note).value();
}

}  // namespace

Answer<VideoDraft> get_video_draft(const Core& core, std::string_view project_id) {
  return guarded([&]() -> Answer<VideoDraft> {
    return answer(videos::get_video_draft(core.db, project_id, default_video_settings()));
  });
}

Answer<VideoDraft> set_video_draft(const Core& core, std::string_view project_id, const GenSettings& settings) {
  return guarded([&]() -> Answer<VideoDraft> {
    BOOST_OUTCOME_TRY(may_edit(core, project_id));
    // The film is read only for its error, so a film that can't be read is answered before a draft
    // is written for it.
    if (auto film = repo::projects::get_project(core.db, project_id); !film) return as_sentence(std::move(film).error());
    return answer(videos::set_video_draft(core.db, project_id, settings));
  });
}

Answer<MadeVideoStart> make_video_start(const Core& core, std::string_view project_id, std::string_view image_id) {
  return guarded([&]() -> Answer<MadeVideoStart> {
    BOOST_OUTCOME_TRY(may_edit(core, project_id));
    auto image = repo::images::get_image_in_project(core.db, project_id, image_id);
    if (!image) return as_sentence(std::move(image).error());
    // An image without a scene and one whose home is of another kind than "scene" get the same
    // refusal.
    if (!image.value().scene_id) return Sentence{no_scene};
    auto scene = repo::scenes::get_scene(core.db, project_id, *image.value().scene_id);
    if (!scene) return as_sentence(std::move(scene).error());
    if (scene.value().kind != "scene") return Sentence{no_scene};
    auto draft = videos::get_video_draft(core.db, project_id, default_video_settings());
    if (!draft) return as_sentence(std::move(draft).error());
    GenSettings s = std::move(draft.value().settings);
    // The model is settled before the picture goes in, so the draft doesn't pair a start picture
    // with a model that can't take one, as long as the catalogue has a model that can.
    start_capable(s);
    // The picture is written into video below, so a draft without video settings gets a set first.
    if (!s.video) s.video = quorvella_gen::models::VideoSettings{std::nullopt, std::nullopt, 5, false};
    Ref start = Ref::make("img:" + std::string(image_id), quorvella_gen::models::RefKind::plain);
    MadeVideoStart out;
    out.home_id = scene.value().id;
    // This has to come before start is moved into the draft. Pressing image 7 twice reports
    // nothing replaced; pressing image 8 after 7 reports "img:7", which lets the caller tell what
    // was lost.
    if (s.video->start && s.video->start->source != start.source) out.replaced = s.video->start;
    s.video->start = std::move(start);
    // A store that came in between is overwritten: the person's latest press is the one they see.
    auto stored = videos::set_video_draft(core.db, project_id, s);
    if (!stored) return as_sentence(std::move(stored).error());
    // Sent after the draft is stored, so a listener that reads it on this event doesn't get the
    // one from before the press.
    core.hub.send(ev::GeneratorChanged{std::string(project_id)});
    out.draft = std::move(stored).value();
    return out;
  });
}

// Makes clips from the saved draft, not from settings sent by the caller. An account's film goes
// through cloud_gen and any other through the runner; both give a list of ids in made, so the
// steps after the branch are shared. A failure in either returns before the clearing, which leaves
// the draft as it was for another press.
Answer<std::vector<std::string>> generate_videos(const Core& core, std::string_view project_id,
                                                 const std::optional<std::string>& scene_id,
                                                 const std::optional<std::string>& intent_id,
                                                 std::optional<double> accept_price) {
  return guarded([&]() -> Answer<std::vector<std::string>> {
    BOOST_OUTCOME_TRY(may_edit(core, project_id));
    BOOST_OUTCOME_TRY(saved_before_generate(core, project_id));
    auto draft = videos::get_video_draft(core.db, project_id, default_video_settings());
    if (!draft) return as_sentence(std::move(draft).error());
    // Kept to the end of the press, because its revision decides whether the draft may be cleared.
    const VideoDraft& pressed = draft.value();
    auto account = cloud_gen::is_account(core.db, project_id);
    if (!account) return as_sentence(std::move(account).error());

    Result<std::vector<std::string>> made = std::vector<std::string>();
    if (account.value()) {
      if (!pressed.settings.video) return Sentence{"That's not a video"};
      cloud_gen::PressRequest press;
      // Only this branch uses accept_price; the runner's request below is made without it.
      press.accept_price = accept_price;
      press.project_id = std::string(project_id);
      press.settings = pressed.settings;
      press.origin = "user";
      press.scene_id = scene_id;
      press.intent = intent_id;
      made = cloud_gen::press(service_core(core), press);
      // A success with no ids would look like a press that worked. first_job is asked for the
      // error that fits an empty list, and that error becomes the answer.
      if (made && made.value().empty()) {
        if (auto none = first_job(made.value()); !none) made = std::move(none).error();
      }
    } else {
      runs::RunRequest request;
      request.intent_id = intent_id;
      request.scene_id = scene_id;
      request.project_id = std::string(project_id);
      request.origin = "user";
      request.settings = pressed.settings;
      request.start = true;
      request.auto_started = false;
      made = core.runner.create_videos(request);
    }
    if (!made) return as_sentence(std::move(made).error());

    // Only the draft the press read is cleared: an edit made meanwhile stays. The runs are made
    // whatever happens here, so a failure is logged, never answered as a failed press.
    auto clearing = core.db.atomic([&](db::Tx& tx) -> Result<bool> {
      BOOST_OUTCOME_TRY(auto now, videos::get_video_draft(tx, project_id, default_video_settings()));
      // If the press read revision 7 and an edit has made it 8, nothing is written and false comes
      // back. Comparing inside the transaction keeps the check and the write together, so an edit
      // can't fall between them.
      if (now.revision != pressed.revision) return false;
      // `atomic` commits once this returns.
      BOOST_OUTCOME_TRY(videos::write_video_draft(tx.connection(), project_id, cleared(now.settings)));
      return true;
    });
    // An error is logged, true sends the event, and false, meaning a newer draft was left alone,
    // does neither.
    if (!clearing) {
      spdlog::warn("the video draft of {} wasn't cleared after its press: {}", project_id, clearing.error());
    } else if (clearing.value()) {
      core.hub.send(ev::GeneratorEdited{std::string(project_id)});
    }
    return std::move(made).value();
  });
}

runtime::asio::awaitable<Answer<SavedFrame>> save_frame(Core core, std::string project_id, std::string video_id,
                                                        std::int64_t frame) {
  // Only a starting value: the paths through the try block and its handler each replace it.
  Result<SavedFrame> out = Error::other("the frame was not saved");
  try {
    runtime::BlockingPool& pool = core.runner.pool();
    // Both jobs refer to this coroutine's own copies of the arguments, which stay alive while it
    // waits for the pool.
    auto plan_job = [&] { return plan_frame(core, project_id, video_id, frame); };
    Result<FramePlan> plan = co_await store::blocking(pool, plan_job);
    if (!plan) {
      out = plan.error();
    } else if (plan.value().existing) {
      // A frame saved before is answered from the plan, with no second job and no decoding.
      out = *plan.value().existing;
    } else {
      auto keep_job = [&] { return keep_frame(core, project_id, plan.value()); };
      out = co_await store::blocking(pool, keep_job);
    }
  } catch (...) {
    out = Error::from_exception(std::current_exception());
  }
  if (!out) co_return as_sentence(std::move(out).error());
  // Sent for a frame that was already saved as well as for a new one.
  core.hub.send(ev::RunChanged{project_id, out.value().run_id});
  co_return std::move(out).value();
}

// Copies the stored file to dest and changes nothing in the film, so it sends no event.
runtime::asio::awaitable<Answer<void>> export_video(Core core, std::string project_id, std::string video_id,
                                                    std::filesystem::path dest) {
  Result<void> out = success();
  try {
    auto copy_job = [&]() -> Result<void> {
      // The source path is taken from the video's row in this project; the caller chooses only the
      // destination.
      BOOST_OUTCOME_TRY(Video video, videos::get_video(core.db, project_id, video_id));
      return store::export_file(video.path, dest);
    };
    out = co_await store::blocking(core.runner.pool(), copy_job);
  } catch (...) {
    out = Error::from_exception(std::current_exception());
  }
  // copy_out is used in place of as_sentence because a full disk or a place that can't be written
  // has its own advice here.
  if (!out) co_return Sentence{copy_out(std::move(out).error())};
  co_return quorvella_base::outcome::success();
}

// The mark is stored together with author(core), and the answer is the video, not the mark alone.
Answer<Video> mark_set(const Core& core, std::string_view project_id, std::string_view video_id, std::int64_t a,
                       std::int64_t b) {
  return guarded([&]() -> Answer<Video> {
    BOOST_OUTCOME_TRY(may_edit(core, project_id));
    return video_answer(core, project_id, videos::mark_set(core.db, project_id, video_id, a, b, author(core)));
  });
}

// No author is passed here, unlike in mark_set and mark_whole, so the store isn't told who
// trimmed.
Answer<Video> mark_trim(const Core& core, std::string_view project_id, std::string_view mark_id, std::int64_t a,
                        std::int64_t b) {
  return guarded([&]() -> Answer<Video> {
    BOOST_OUTCOME_TRY(may_edit(core, project_id));
    return video_answer(core, project_id, videos::mark_trim(core.db, project_id, mark_id, a, b));
  });
}

Answer<Video> mark_whole(const Core& core, std::string_view project_id, std::string_view video_id) {
  return guarded([&]() -> Answer<Video> {
    BOOST_OUTCOME_TRY(may_edit(core, project_id));
    return video_answer(core, project_id, videos::mark_whole(core.db, project_id, video_id, author(core)));
  });
}

Answer<Video> mark_remove(const Core& core, std::string_view project_id, std::string_view mark_id) {
  return guarded([&]() -> Answer<Video> {
    BOOST_OUTCOME_TRY(may_edit(core, project_id));
    return video_answer(core, project_id, videos::mark_remove(core.db, project_id, mark_id));
  });
}

Answer<VideoNote> video_note_add(const Core& core, std::string_view project_id, std::string_view video_id,
                                 const std::optional<std::string>& mark_id, std::int64_t frame,
                                 const std::optional<std::string>& parent_id, std::string_view text) {
  return guarded([&]() -> Answer<VideoNote> {
    // This ends by itself and not through note_answer, because a reply has one more step after the
    // event. The note is already stored by then, so what follows can't undo it.
    auto note = videos::note_add(core.db, project_id, video_id, mark_id, frame, parent_id, text, author(core));
    if (!note) return as_sentence(std::move(note).error());
    video_changed(core, project_id, video_id);
    if (parent_id) {
      // Answering a thread reads it; the bookkeeping never fails the note.
      auto read = bell::read_thread(core.db, project_id, *parent_id);
      if (!read) {
        spdlog::warn("the thread {} wasn't marked read: {}", *parent_id, read.error());
      } else if (read.value() > 0) {
        // Only a count above 0 is announced: a reply in a thread with nothing left to read sends
        // no NotificationsChanged.
        core.hub.send(ev::NotificationsChanged{});
      }
    }
    return std::move(note).value();
  });
}

Answer<VideoNote> video_note_edit(const Core& core, std::string_view project_id, std::string_view note_id,
                                  std::string_view text) {
  return guarded([&]() -> Answer<VideoNote> {
    return note_answer(core, project_id, videos::note_edit(core.db, project_id, note_id, text));
  });
}

// done is the wanted state and not a toggle, so repeating a call asks for the same result.
Answer<VideoNote> video_note_done(const Core& core, std::string_view project_id, std::string_view note_id, bool done) {
  return guarded([&]() -> Answer<VideoNote> {
    return note_answer(core, project_id, videos::note_done(core.db, project_id, note_id, done));
  });
}

// The caller has to name the video as well: note_delete's result is used only for its error, so
// the id for the event can't be taken from the note.
Answer<void> video_note_delete(const Core& core, std::string_view project_id, std::string_view video_id,
                               std::string_view note_id) {
  return guarded([&]() -> Answer<void> {
    if (auto gone = videos::note_delete(core.db, project_id, note_id); !gone) return as_sentence(std::move(gone).error());
    video_changed(core, project_id, video_id);
    return quorvella_base::outcome::success();
  });
}

Answer<std::vector<VideoNote>> video_notes(const Core& core, std::string_view project_id, std::string_view video_id) {
  return guarded([&]() -> Answer<std::vector<VideoNote>> {
    return answer(videos::video_notes(core.db, project_id, video_id));
  });
}

// Gives the state that video_restore accepts. It is handed to the caller and not kept here, so
// going back depends on the caller holding on to it.
Answer<videos::VideoSnapshot> video_snapshot(const Core& core, std::string_view project_id,
                                             std::string_view video_id) {
  return guarded([&]() -> Answer<videos::VideoSnapshot> {
    return answer(videos::video_snapshot(core.db, project_id, video_id));
  });
}

// Takes a snapshot such as video_snapshot gives. Restoring counts as an edit: may_edit is asked
// first, and the video is announced afterwards like any other change.
Answer<Video> video_restore(const Core& core, std::string_view project_id, const videos::VideoSnapshot& snapshot) {
  return guarded([&]() -> Answer<Video> {
    BOOST_OUTCOME_TRY(may_edit(core, project_id));
    return video_answer(core, project_id, videos::video_restore(core.db, project_id, snapshot));
  });
}

// liked is the state to set, not a switch, so pressing twice with the same value asks for the same
// thing.
Answer<Video> set_video_liked(const Core& core, std::string_view project_id, std::string_view video_id, bool liked) {
  return guarded([&]() -> Answer<Video> {
    BOOST_OUTCOME_TRY(may_edit(core, project_id));
    return video_answer(core, project_id, videos::set_video_liked(core.db, project_id, video_id, liked));
  });
}

Answer<Video> get_video(const Core& core, std::string_view project_id, std::string_view video_id) {
  return guarded([&]() -> Answer<Video> { return answer(videos::get_video(core.db, project_id, video_id)); });
}

// liked_only goes to the store as it is; the runs aren't filtered again here.
Answer<std::vector<videos::VideoRun>> scene_videos(const Core& core, std::string_view project_id,
                                                   std::string_view scene_id, bool liked_only) {
  return guarded([&]() -> Answer<std::vector<videos::VideoRun>> {
    return answer(videos::scene_videos(core.db, project_id, scene_id, liked_only));
  });
}

// The map is passed on as the store gives it; a key it leaves out isn't added here with a count of
// 0.
Answer<std::map<std::string, std::int64_t>> video_counts(const Core& core, std::string_view project_id) {
  return guarded([&]() -> Answer<std::map<std::string, std::int64_t>> {
    return answer(videos::video_counts(core.db, project_id));
  });
}

}  // namespace quorvella_core::api
