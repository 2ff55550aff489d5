// Every write of the folder repositories reaches the outbox under the caller's origin.
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/canvas/write.hpp"
#include "core/repo/assets.hpp"
#include "core/repo/images.hpp"
#include "core/repo/scenes.hpp"
#include "core/repo/settings.hpp"
#include "core/repo/uploads.hpp"
#include "core/repo/videos.hpp"
#include "core/sync/origin.hpp"
#include "tests/core/repo/fixture.hpp"

namespace {

namespace assets = quorvella_core::repo::assets;
namespace images = quorvella_core::repo::images;
namespace canvas_write = quorvella_core::canvas::write;
namespace scenes = quorvella_core::repo::scenes;
namespace settings = quorvella_core::repo::settings;
namespace sync = quorvella_core::sync;
namespace uploads = quorvella_core::repo::uploads;
namespace videos = quorvella_core::repo::videos;
using Ids = std::vector<std::string>;

// One write, the origin it runs under and the outbox entries it must leave, written as text with
// commas between them. An empty `entries` means that the step must leave none.
struct Step {
  const char* name;
  sync::Origin origin;
  std::function<bool()> write;
  const char* entries;
};

class Outbox : public quorvella_test::Repo {
 protected:
  // The steps share one database and run in order. Later ones use ids that earlier ones stored, so
  // a step can't be moved or dropped without a look at those after it.
  void run_steps(const std::vector<Step>& steps) {
    for (const Step& step : steps) {
      // Read just before each write, so that the entries of the test's own setup and of earlier
      // steps don't count towards this one.
      const int before = last_seq();
      // A failed step is reported by name and the rest still run, so one real failure may bring
      // several others after it.
      EXPECT_TRUE(sync::as_origin(step.origin, step.write)) << step.name;
      EXPECT_EQ(entries_after(before), step.entries) << step.name;
    }
  }
  // With an empty outbox MAX gives NULL. IFNULL makes that 0, so that stoi has a number to read.
  int last_seq() const { return std::stoi(q("SELECT IFNULL(MAX(seq), 0) FROM sync_outbox")); }
  // "origin:table" of the entries after `seq`, each once.
  std::string entries_after(int seq) const {
    // DISTINCT folds many rows of one table into one, so a step checks which tables were written
    // and not how often. The sort is by text, so the expected entries must be in alphabetical
    // order whatever the order of the writes.
    return q(fmt::format("SELECT DISTINCT origin || ':' || tbl FROM sync_outbox WHERE seq > {} ORDER BY 1", seq));
  }
};

TEST_F(Outbox, EveryWriteIsCapturedWithTheCallersOrigin) {
  auto f = film();
  auto mira = folder(f.id, "asset", "Mira", f.characters);
  auto pic = image(f.id, run(f.id, f.s01), f.s01);
  // The lambdas fill these by reference as the steps run, and later steps read them. After a
  // failed creation the id stays empty.
  std::string s2;
  std::string kind;

  // move_images puts the picture into `s2`, so deleting and restoring that scene writes images as
  // well as the scene. Mira and the new kind hold no pictures, and deleting them writes scenes
  // alone. The origins alternate, so one left over from the step before would show up.
  run_steps({
      {"create_scene", sync::you,
       [&] {
         auto r = scenes::create_scene(db(), f.id, "S02", "");
         if (r) s2 = r.value().id;
         return r.has_value();
       },
       "you:scenes"},
      {"create_kind", sync::assistant,
       [&] {
         auto r = scenes::create_kind(db(), f.id, "Cars");
         if (r) kind = r.value().id;
         return r.has_value();
       },
       "assistant:scenes"},
      {"update_scene", sync::you, [&] { return scenes::update_scene(db(), f.id, s2, "S03", "Night").has_value(); },
       "you:scenes"},
      {"reorder_scenes", sync::assistant, [&] { return scenes::reorder_scenes(db(), f.id, Ids{s2}).has_value(); },
       "assistant:scenes"},
      {"move_images", sync::you, [&] { return scenes::move_images(db(), f.id, Ids{pic}, s2).has_value(); },
       "you:images"},
      {"set_active_scene", sync::assistant, [&] { return scenes::set_active_scene(db(), f.id, s2).has_value(); },
       "assistant:user_settings"},
      // Clearing the active scene merges into its unsent entry, which goes.
      {"delete_scene", sync::you, [&] { return scenes::delete_scene(db(), f.id, s2).has_value(); },
       "you:images,you:runs,you:scenes"},
      {"restore_scene", sync::assistant, [&] { return scenes::restore_scene(db(), f.id, s2).has_value(); },
       "assistant:images,assistant:runs,assistant:scenes"},
      {"delete asset", sync::you, [&] { return scenes::delete_scene(db(), f.id, mira).has_value(); }, "you:scenes"},
      {"delete kind", sync::assistant, [&] { return scenes::delete_scene(db(), f.id, kind).has_value(); },
       "assistant:scenes"},
      {"set_user_setting", sync::you,
       [&] { return settings::set_user_setting(db(), "display_name", "Ada").has_value(); }, "you:user_settings"},
  });
  // set_active_scene did leave an entry of its own, and deleting that scene took it away again.
  // The display name's entry is in the same table, hence the filter on the row's id.
  EXPECT_EQ(q("SELECT COUNT(*) FROM sync_outbox WHERE tbl = 'user_settings' AND row_id LIKE '%active_scene%'"), "0");
}

TEST_F(Outbox, AssetWritesAreCapturedWithTheCallersOrigin) {
  auto f = film();
  auto pic = image(f.id, run(f.id, f.s01), f.s01);
  // A second picture is needed because the first becomes Mira's master, and a picture that is
  // already held can't be marked.
  auto other = image(f.id, run(f.id, f.s01), f.s01);
  // The token decides which steps write generator_state. The first variant turns @Mira into
  // @Mira·Default and renaming the asset turns that into @Mia·Default, so both write the draft.
  // Renaming Young to Kid changes no token in it, so that step writes scenes only.
  draft(f.id, "@Mira waves");
  std::string mira;
  std::string young;
  // By the time of mark_image the asset is called Mia and the variant Kid, so the marking finds
  // both and makes no new folder. It needs Kid to be without a master still, and it gives unmark
  // one to release.
  run_steps({
      {"create_asset", sync::you,
       [&] {
         auto r = assets::create_asset(db(), f.id, f.characters, "Mira");
         if (r) mira = r.value();
         return r.has_value();
       },
       "you:scenes"},
      {"lock_image", sync::assistant, [&] { return assets::lock_image(db(), f.id, mira, pic).has_value(); },
       "assistant:scenes"},
      {"create_variant", sync::you,
       [&] {
         auto r = assets::create_variant(db(), f.id, mira, "Young");
         if (r) young = r.value().id;
         return r.has_value();
       },
       "you:generator_state,you:scenes"},
      {"rename_asset", sync::assistant, [&] { return assets::rename_asset(db(), f.id, mira, "Mia").has_value(); },
       "assistant:generator_state,assistant:scenes"},
      {"rename_variant", sync::you, [&] { return assets::rename_variant(db(), f.id, young, "Kid").has_value(); },
       "you:scenes"},
      {"reorder_variants", sync::assistant,
       [&] { return assets::reorder_variants(db(), f.id, mira, std::vector<std::string>{young}).has_value(); },
       "assistant:scenes"},
      {"mark_image", sync::assistant,
       [&] { return assets::mark_image(db(), f.id, other, f.characters, "Mia", "Kid").has_value(); },
       "assistant:scenes"},
      {"unmark", sync::you, [&] { return assets::unmark(db(), f.id, young).has_value(); }, "you:scenes"},
      {"delete_variant", sync::you, [&] { return assets::delete_variant(db(), f.id, young).has_value(); },
       "you:scenes"},
  });
}

TEST_F(Outbox, PictureAndVideoWritesAreCapturedWithTheCallersOrigin) {
  auto f = film();
  auto r = run(f.id, f.s01);
  auto pic = image(f.id, r, f.s01);
  // The card is what makes unlike write the canvas tables next to the image. Liking the picture,
  // or hiding it later, writes the image alone.
  card(canvas(f.id, f.s01), pic);
  // The video has a run to itself. Hiding and unhiding that run therefore writes runs and videos,
  // and no images.
  auto clip_run = run(f.id, f.s01);
  videos::NewVideo nv;
  nv.run_id = clip_run;
  nv.project_id = f.id;
  nv.scene_id = f.s01;
  nv.probe = {"avc1", 1000, 24, 1, 64, 48, false};
  nv.hash = std::string(64, 'f');
  std::string clip;
  std::string note;
  // It is taken when the video has a mark and a note, before the note is done and deleted.
  // Restoring it then has both to write back, which is why its entries name both tables.
  videos::VideoSnapshot snapshot;

  run_steps({
      {"insert_image", sync::assistant,
       [&] { return images::insert_image(db(), r, f.id, "png", std::string(64, 'a'), 0, 1, 1).has_value(); },
       "assistant:images"},
      {"like", sync::assistant, [&] { return canvas_write::set_liked(db(), f.id, pic, true).has_value(); },
       "assistant:images"},
      {"unlike", sync::you, [&] { return canvas_write::set_liked(db(), f.id, pic, false).has_value(); },
       "you:canvas_nodes,you:canvases,you:images"},
      {"set_hidden", sync::assistant, [&] { return images::set_hidden(db(), f.id, Ids{pic}, true).has_value(); },
       "assistant:images"},
      {"insert_video", sync::system,
       [&] {
         // The id is needed by each later step that works on the video, so this insert must come
         // before them.
         auto id = videos::insert_video(db(), nv);
         if (id) clip = id.value();
         return id.has_value();
       },
       "system:videos"},
      {"hide_run", sync::you, [&] { return images::hide_run(db(), f.id, clip_run).has_value(); },
       "you:runs,you:videos"},
      {"unhide_run", sync::assistant, [&] { return images::unhide_run(db(), f.id, clip_run).has_value(); },
       "assistant:runs,assistant:videos"},
      {"set_video_liked", sync::you, [&] { return videos::set_video_liked(db(), f.id, clip, true).has_value(); },
       "you:videos"},
      {"insert_upload", sync::assistant,
       [&] { return uploads::insert_upload(db(), f.id, "png", std::string(64, 'b'), "reference", 1, 1).has_value(); },
       "assistant:uploads"},
      {"insert_frame_run", sync::you,
       [&] {
         // The frame run is built from the video as stored, so it is read first, and a failed read
         // skips the insert. The result is a new run with its picture, and the video's own row
         // isn't written.
         auto v = videos::get_video(db(), f.id, clip);
         return v && videos::insert_frame_run(db(), f.id, v.value(), run_record(clip_run), 3, 125,
                                              {"png", std::string(64, 'c'), 1, 1})
                         .has_value();
       },
       "you:images,you:runs"},
      {"mark_set", sync::assistant, [&] { return videos::mark_set(db(), f.id, clip, 0, 5, "Ada").has_value(); },
       "assistant:video_marks"},
      {"note_add", sync::you,
       [&] {
         auto n = videos::note_add(db(), f.id, clip, std::nullopt, 1, std::nullopt, "look", "you");
         if (n) note = n.value().id;
         return n.has_value();
       },
       "you:video_notes"},
      {"snapshot", sync::you,
       [&] {
         // Taking the snapshot only reads, so the step expects no entries at all.
         auto s = videos::video_snapshot(db(), f.id, clip);
         if (s) snapshot = s.value();
         return s.has_value();
       },
       ""},
      {"note_done", sync::assistant, [&] { return videos::note_done(db(), f.id, note, true).has_value(); },
       "assistant:video_notes"},
      {"note_delete", sync::you, [&] { return videos::note_delete(db(), f.id, note).has_value(); }, "you:video_notes"},
      {"video_restore", sync::assistant, [&] { return videos::video_restore(db(), f.id, snapshot).has_value(); },
       "assistant:video_marks,assistant:video_notes"},
      {"set_video_draft", sync::you,
       [&] {
         // The draft of a video goes to a table of its own, video_generator_state, and leaves the
         // picture composer's generator_state untouched.
         quorvella_gen::models::GenSettings draft{
             "a fox", "kling", "16:9", 1, {}, std::nullopt, quorvella_gen::models::VideoSettings{}};
         return videos::set_video_draft(db(), f.id, draft).has_value();
       },
       "you:video_generator_state"},
  });
}

}  // namespace
