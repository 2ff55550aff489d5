// Every write of the picture and video records reaches the outbox under the caller's origin.
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/repo/images.hpp"
#include "core/repo/uploads.hpp"
#include "core/repo/videos.hpp"
#include "core/sync/origin.hpp"
#include "tests/core/repo/fixture.hpp"

namespace {

namespace images = quorvella_core::repo::images;
namespace sync = quorvella_core::sync;
namespace uploads = quorvella_core::repo::uploads;
namespace videos = quorvella_core::repo::videos;
using Ids = std::vector<std::string>;

// Reads the outbox by its rising seq: note the last one, make a write, then list what came after.
class RecordsOutbox : public quorvella_test::Repo {
 protected:
  // IFNULL gives 0 for an empty outbox, where MAX is NULL and stoi would have no number to read.
  int last_seq() const { return std::stoi(q("SELECT IFNULL(MAX(seq), 0) FROM sync_outbox")); }
  // DISTINCT folds several entries for one table into one, and the sort gives a fixed order to
  // compare with. How many rows a write captured is not checked.
  std::string entries_after(int seq) const {
    return q(fmt::format("SELECT DISTINCT origin || ':' || tbl FROM sync_outbox WHERE seq > {} ORDER BY 1", seq));
  }
};

TEST_F(RecordsOutbox, EveryWriteIsCapturedWithTheCallersOrigin) {
  auto f = film();
  auto r = run(f.id, f.s01);
  auto pic = image(f.id, r, f.s01);
  // The card is there for the unlike step, which then writes canvas_nodes and canvases besides
  // images. Liking writes images alone.
  card(canvas(f.id, f.s01), pic);
  auto clip_run = run(f.id, f.s01);
  videos::NewVideo nv;
  nv.run_id = clip_run;
  nv.project_id = f.id;
  nv.scene_id = f.s01;
  nv.probe = {"avc1", 1000, 24, 1, 64, 48, false};
  nv.hash = std::string(64, 'f');
  // The steps hold this by reference. It is empty until insert_video runs and sets it.
  std::string clip;

  struct Step {
    const char* name;
    sync::Origin origin;
    std::function<bool()> write;
    const char* entries;
  };
  // The order matters. Unlike needs the like before it, unhide_run needs hide_run, and the steps
  // on the clip need the id that insert_video stored.
  const std::vector<Step> steps = {
      {"insert_image", sync::assistant,
       [&] { return images::insert_image(db(), r, f.id, "png", std::string(64, 'a'), 0, 1, 1).has_value(); },
       "assistant:images"},
      {"like", sync::assistant, [&] { return images::set_liked(db(), f.id, pic, true).has_value(); },
       "assistant:images"},
      {"unlike", sync::you, [&] { return images::set_liked(db(), f.id, pic, false).has_value(); },
       "you:canvas_nodes,you:canvases,you:images"},
      {"set_hidden", sync::assistant, [&] { return images::set_hidden(db(), f.id, Ids{pic}, true).has_value(); },
       "assistant:images"},
      {"insert_video", sync::system,
       [&] {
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
         // The video is read again here because insert_frame_run takes the whole record, not an
         // id. A failed read makes the step false and nothing is inserted.
         auto v = videos::get_video(db(), f.id, clip);
         return v && videos::insert_frame_run(db(), f.id, v.value(), run_record(clip_run), 3, 125,
                                              {"png", std::string(64, 'c'), 1, 1})
                         .has_value();
       },
       "you:images,you:runs"},
  };
  for (const Step& step : steps) {
    // Taken anew for each step, so entries from the setup and from earlier steps don't count.
    const int before = last_seq();
    EXPECT_TRUE(sync::as_origin(step.origin, step.write)) << step.name;
    EXPECT_EQ(entries_after(before), step.entries) << step.name;
  }
}

}  // namespace
