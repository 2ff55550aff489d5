// The video viewer in the program's own page, on a 10 s clip made with ffmpeg and recorded as the
// video of a video run in S01: it plays through the program's media scheme, I and O make one mark
// in the core, ⌘Z takes it away again and ⇧S saves the frame as a picture of the scene.

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/store/hash.hpp"
#include "tests/app/page/fixture.hpp"
#include "tests/support/command.hpp"

namespace {

namespace fs = std::filesystem;
using quorvella_test::Page;

class VideoPage : public quorvella_test::ProgramPage {
 protected:
  // The clip stored as the video of a video run of S01: 10 s at 30 frames a second.
  std::string clip(const quorvella_test::Film& f) {
    fs::create_directories(dir / f.id / "videos");
    const fs::path made = dir / "made.mp4";
    const auto r = quorvella_test::run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=s=640x360:r=30:d=10",
                                        "-c:v", "libx264", "-preset", "ultrafast", "-g", "30", "-pix_fmt", "yuv420p",
                                        "-movflags", "+faststart", made.string()});
    if (r.status != 0) throw std::runtime_error("ffmpeg failed");
    const std::string run = this->run(f.id, f.s01);
    sql(fmt::format("UPDATE runs SET media = 'video', prompt = 'The test pattern, slowly' WHERE id = '{}'", run));
    const std::string id = video(f.id, run, f.s01);
    sql(fmt::format("UPDATE videos SET hash = '{}', ext = 'mp4', playable = 1, duration_ms = 10000, fps_num = 30, "
                    "fps_den = 1, w = 640, h = 360 WHERE id = '{}'",
                    quorvella_core::store::hash(quorvella_test::read_file(made)), id));
    fs::copy_file(made, q(fmt::format("SELECT path FROM videos_here WHERE id = '{}'", id)));
    return id;
  }

  static std::string key(const std::string& key, const std::string& more = "") {
    return fmt::format(R"js(document.querySelector("[data-viewer]").dispatchEvent(new KeyboardEvent("keydown", {{ key: "{}", bubbles: true{} }})); return true;)js",
                       key, more);
  }
  static std::string at_frame(int n) {
    return fmt::format(R"js(document.querySelector("[data-viewer]")?.dataset.frame === "{}")js", n);
  }
};

TEST_F(VideoPage, TheViewerPlaysTheClipMarksItUndoesAndSavesAFrame) {
  const quorvella_test::Film f = film("Harbour");
  const std::string v = clip(f);
  const std::string live_marks = fmt::format("SELECT count(*) FROM video_marks WHERE video_id = '{}' AND deleted_at IS NULL", v);
  ASSERT_EQ(signed_in_ahead(), "ok");
  start([&](Page& page) {
    ASSERT_TRUE(page.until(fmt::format(R"js(document.querySelector(".card[data-id='{}']"))js", f.id)));
    ASSERT_TRUE(page.click(fmt::format(".card[data-id='{}']", f.id)));
    ASSERT_TRUE(page.until(R"js(document.querySelector(".sidebar-rows .row"))js"));
    if (page.eval(R"js(return !!document.querySelector(".row[data-row=video]");)js") != "true")
      ASSERT_TRUE(page.click(".row[data-row=scene] .chevron"));
    ASSERT_TRUE(page.until(R"js(document.querySelector(".row[data-row=video]"))js"));
    ASSERT_TRUE(page.click(".row[data-row=video]"));
    ASSERT_TRUE(page.until(R"js(document.querySelector("[data-video-card] .video-frame"))js"));
    ASSERT_TRUE(page.click("[data-video-card] .video-frame"));

    // The clip plays through the media scheme: the element has frames, and they move on.
    ASSERT_TRUE(page.until(R"js(document.querySelector("[data-viewer] video")?.readyState >= 2)js", 30))
        << page.eval(R"js(const e = document.querySelector("[data-viewer] video"); return [e?.src, e?.error?.code, e?.readyState];)js");
    EXPECT_EQ(page.eval(R"js(return document.querySelector("[data-viewer] video").src.startsWith("quorvella://");)js"), "true");
    page.eval(key("l"));
    EXPECT_TRUE(page.until(R"js(document.querySelector("[data-viewer] video").currentTime > 0.3)js", 30));
    page.eval(key("k"));
    ASSERT_TRUE(page.until(R"js(document.querySelector("[data-viewer] video").paused)js"));

    // Frame 30 to 45 with I and O: one mark in the core.
    page.eval(R"js(const v = document.querySelector("[data-viewer] video"); v.currentTime = 0; return true;)js");
    ASSERT_TRUE(page.until(at_frame(0)));
    for (int i = 0; i < 30; ++i) page.eval(key("ArrowRight"));
    ASSERT_TRUE(page.until(at_frame(30)));
    page.eval(key("i"));
    for (int i = 0; i < 15; ++i) page.eval(key("ArrowRight"));
    ASSERT_TRUE(page.until(at_frame(45)));
    page.eval(key("o"));
    ASSERT_TRUE(page.until(R"js(document.querySelector("[data-mark-range]")?.dataset.markRange === "30-45")js"));
    EXPECT_EQ(q(live_marks), "1");
    EXPECT_EQ(q(fmt::format("SELECT in_frame || '-' || out_frame FROM video_marks WHERE video_id = '{}' AND deleted_at IS NULL", v)),
              "30-45");
    page.snapshot("program-video-viewer");

    // ⌘Z takes the mark away again.
    page.eval(key("z", ", ctrlKey: true"));
    ASSERT_TRUE(page.until(R"js(!document.querySelector("[data-mark-range]"))js"));
    EXPECT_EQ(q(live_marks), "0");

    // ⇧S saves frame 45 as a picture of S01.
    page.eval(key("S", ", shiftKey: true"));
    ASSERT_TRUE(page.until(R"js(document.querySelector("[role=status] .toast-text")?.textContent === "Frame 46 saved")js", 30));
    EXPECT_EQ(q(fmt::format("SELECT scene_id || ' ' || frame_index FROM runs WHERE frame_of_video_id = '{}'", v)), f.s01 + " 45");
  });
}

}  // namespace
