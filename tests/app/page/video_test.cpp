// The video viewer of the program's own page on a real clip: a scene's 10 s video, stored as the
// runner stores a collected one, plays through the media scheme; I and O make a mark, Ctrl+Z
// takes it back, and ⇧S saves the frame as a picture of the scene.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/repo/videos.hpp"
#include "core/store/hash.hpp"
#include "core/store/video.hpp"
#include "tests/app/page/fixture.hpp"
#include "tests/fakes/shell/page.hpp"
#include "tests/support/command.hpp"

namespace {

namespace fs = std::filesystem;
using quorvella_test::Page;

class VideoPage : public quorvella_test::ProgramPage {
 protected:
  void SetUp() override {
    ProgramPage::SetUp();
    // A film made as home makes one, so its folder is inside the films folder the scheme serves.
    film_signed_in();
    if (HasFatalFailure()) return;
    video = clip();
  }

  // Ten seconds of ffmpeg's test card at 25 frames a second, downloaded into the film's videos
  // folder and stored and recorded as the runner collects a video run's result.
  std::string clip() {
    const std::string r = run(film, scene);
    sql(fmt::format("UPDATE runs SET media = 'video', prompt = 'The harbour at dawn' WHERE id = '{}'", r));
    const fs::path downloaded = fs::path(film_dir) / "videos" / fmt::format(".{}.tmp.mp4", r);
    fs::create_directories(downloaded.parent_path());
    const auto made = quorvella_test::run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                           "testsrc=size=640x360:rate=25", "-t", "10", "-c:v", "libx264", "-preset",
                                           "ultrafast", "-pix_fmt", "yuv420p", "-movflags", "+faststart",
                                           downloaded.string()});
    if (made.status != 0) throw std::runtime_error("ffmpeg failed");
    const std::string bytes = quorvella_test::read_file(downloaded);
    auto stored = quorvella_core::store::store_video(film_dir, downloaded, quorvella_core::store::hash(bytes),
                                                     bytes.size());
    if (!stored || !stored.value().playable) throw std::runtime_error("the clip wasn't stored as playable");
    quorvella_core::repo::videos::NewVideo row;
    row.run_id = r;
    row.project_id = film;
    row.scene_id = scene;
    row.probe = stored.value().probe;
    row.hash = stored.value().hash;
    row.bytes = static_cast<std::int64_t>(stored.value().bytes);
    row.playable = true;
    return quorvella_core::repo::videos::insert_video(db(), row).value();
  }

  std::string marks() const {
    return q(fmt::format("SELECT in_frame || '-' || out_frame FROM video_marks WHERE video_id = '{}' AND deleted_at IS "
                         "NULL ORDER BY in_frame",
                         video));
  }

  // From home to the viewer on the clip, as a person gets there: the film's card, the scene's
  // Video row in the sidebar, the video's card.
  void open_viewer(Page& page) {
    ASSERT_TRUE(page.until(fmt::format(R"js(document.querySelector(".card[data-id='{}']"))js", film), 30))
        << page.eval("return document.body.innerText.slice(0, 1000);") << page.snapshot("program-video-no-card");
    ASSERT_TRUE(page.click(fmt::format(".card[data-id='{}']", film)));
    const std::string video_row = fmt::format("[data-row=video][data-id='{}']", scene);
    ASSERT_TRUE(page.until(fmt::format(R"js(document.querySelector("[data-row=scene][data-id='{}']"))js", scene)));
    if (page.eval(fmt::format(R"js(return !!document.querySelector("{}");)js", video_row)) != "true") {
      ASSERT_TRUE(page.click(fmt::format("[data-row=scene][data-id='{}'] .chevron", scene)));
    }
    ASSERT_TRUE(page.until(fmt::format(R"js(document.querySelector("{}"))js", video_row)));
    ASSERT_TRUE(page.click(video_row));
    const std::string card = fmt::format("[data-video-card='{}'] .video-frame", video);
    ASSERT_TRUE(page.until(fmt::format(R"js(document.querySelector("{}"))js", card)));
    ASSERT_TRUE(page.click(card));
    ASSERT_TRUE(page.until(R"js(document.querySelector("[data-viewer].video-viewer video"))js"));
  }

  std::string video;
};

TEST_F(VideoPage, TheViewerPlaysTheClipMarksItUndoesTheMarkAndSavesAFrame) {
  int saved_frame = -1;
  start([&](Page& page) {
    open_viewer(page);
    if (HasFatalFailure()) return;
    // The clip comes through the media scheme and plays: its size is known and time moves on.
    ASSERT_TRUE(page.until(R"js(document.querySelector("[data-viewer] video").readyState >= 2)js", 30))
        << page.eval(R"js(const v = document.querySelector("[data-viewer] video");
                         return [v.readyState, v.networkState, v.error && v.error.code, v.error && v.error.message];)js");
    EXPECT_EQ(page.eval(R"js(const v = document.querySelector("[data-viewer] video");
                             return [v.videoWidth, v.videoHeight, Math.round(v.duration)];)js"),
              "[640,360,10]");
    // Its bytes came through the media scheme, by the path the core's record gives.
    const std::string file = q(fmt::format("SELECT hash FROM videos WHERE id = '{}'", video)) + ".mp4";
    const std::vector<std::string> asked = media_asked();
    EXPECT_TRUE(std::any_of(asked.begin(), asked.end(), [&](const std::string& p) { return p.ends_with(file); }));
    ASSERT_TRUE(page.press(" "));
    EXPECT_TRUE(page.until(R"js(document.querySelector("[data-viewer] video").currentTime > 0.5)js", 30));
    ASSERT_TRUE(page.press("k"));
    EXPECT_TRUE(page.until(R"js(document.querySelector("[data-viewer]").dataset.direction === "0" &&
                                document.querySelector("[data-viewer] video").paused)js"));

    // The frame it stopped on, I, five frames on, O: one mark over those frames. A frame the
    // player presents just after the pause still moves the playhead, so the steps count from the
    // frame once it has held still.
    ASSERT_TRUE(page.until(R"js((() => {
      const f = document.querySelector("[data-viewer]").dataset.frame;
      if (window.heldFrame !== f) (window.heldFrame = f), (window.heldSince = Date.now());
      return Date.now() - window.heldSince > 500;
    })())js"));
    const std::string at = page.eval(R"js(return Number(document.querySelector("[data-viewer]").dataset.frame);)js");
    const int from = std::stoi(at);
    saved_frame = from + 5;
    ASSERT_LT(from, 240) << "the clip played to its end";
    ASSERT_TRUE(page.press("i"));
    ASSERT_TRUE(page.until(R"js(document.querySelector("[data-marking-hint]"))js"));
    for (int k = 1; k <= 5; ++k) {
      ASSERT_TRUE(page.press("ArrowRight"));
      ASSERT_TRUE(page.until(fmt::format(R"js(document.querySelector("[data-viewer]").dataset.frame === "{}")js", from + k)))
          << "step " << k << " from " << from << ": "
          << page.eval(R"js(const v = document.querySelector("[data-viewer] video");
                           return [document.querySelector("[data-viewer]").dataset.frame, v.currentTime, v.seeking, v.paused];)js");
    }
    ASSERT_TRUE(page.press("o"));
    const std::string range = fmt::format("{}-{}", from, from + 5);
    ASSERT_TRUE(page.until(fmt::format(R"js(document.querySelector("[data-viewer] [data-mark-range='{}']"))js", range)));
    EXPECT_EQ(marks(), range);
    page.snapshot("program-video-viewer-mark");

    // Ctrl+Z (the page reads Ctrl as ⌘ off the Mac) takes the mark away in the core.
    ASSERT_TRUE(page.press("z", "ctrl"));
    EXPECT_TRUE(page.until(R"js(!document.querySelector("[data-viewer] [data-mark-range]"))js"));
    EXPECT_TRUE(quorvella_test::spin_until([&] { return marks().empty(); })) << marks();

    // ⇧S: the frame under the playhead becomes a picture of the scene.
    ASSERT_TRUE(page.press("S", "shift"));
    ASSERT_TRUE(page.until(fmt::format(R"js(document.querySelector(".toast .toast-text")?.textContent === "Frame {} saved")js",
                                       from + 6)))
        << page.eval(R"js(return document.body.innerText.slice(0, 2000);)js");
    page.snapshot("program-video-frame-saved");
  });
  // One finished run holding that frame, its one picture in the scene.
  EXPECT_EQ(q(fmt::format("SELECT r.frame_index || ' ' || r.status || ' ' || i.scene_id FROM runs r JOIN images i ON "
                          "i.run_id = r.id WHERE r.frame_of_video_id = '{}'",
                          video)),
            fmt::format("{} done {}", saved_frame, scene));
}

}  // namespace
