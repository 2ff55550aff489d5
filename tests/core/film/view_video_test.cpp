// Watching a video: the frame arithmetic, and view_video on a real clip made by ffmpeg whose
// every frame has its own flat colour, so each frame shown is known by its colour.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <vips/vips8>

#include "base/base64.hpp"
#include "core/film/video/frames.hpp"
#include "gen/pictures/pictures.hpp"
#include "tests/core/film/tools_fixture.hpp"
#include "tests/support/command.hpp"
#include "tests/support/pictures.hpp"

namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
namespace video = quorvella_core::film::video;
using quorvella_core::models::Video;

Video rate(std::int64_t duration_ms, std::int64_t num, std::int64_t den) {
  Video v;
  v.duration_ms = duration_ms;
  v.fps_num = num;
  v.fps_den = den;
  return v;
}

// Pins the arithmetic for odd rates as well as normal ones: a zero denominator counts as 1, a zero
// numerator must not divide by zero, and frames out of range are pulled back into the clip.
TEST(FrameMaths, CountsTimesAndTimecodes) {
  struct Count {
    Video v;
    std::int64_t frames;
  };
  // Duration times rate: 2200 ms at 25 is 55 frames and 280 ms at 25 is 7, with none lost or
  // gained to rounding. A rate of 1/2 over 4 seconds gives 2, and numerator 0 gives one frame.
  for (const Count& c : std::vector<Count>{{rate(5000, 24, 1), 120},
                                           {rate(2200, 25, 1), 55},
                                           {rate(280, 25, 1), 7},
                                           {rate(5000, 0, 1), 1},
                                           {rate(4000, 24, 0), 96},
                                           {rate(4000, 1, 2), 2}}) {
    EXPECT_EQ(video::frame_count(c.v), c.frames) << c.v.duration_ms << " ms at " << c.v.fps_num << "/" << c.v.fps_den;
  }

  struct Time {
    Video v;
    std::int64_t frame;
    double seconds;
  };
  // A frame's time is its middle, (n + 0.5) / rate, which keeps a cut away from the border between
  // two frames. In a clip of 48 frames, 500 becomes 47 and -3 becomes 0. With 0/2 the only frame
  // lasts two seconds, so its middle is 1.0.
  for (const Time& t : std::vector<Time>{{rate(2000, 24, 1), 0, 0.5 / 24},
                                         {rate(2000, 24, 1), 47, 47.5 / 24},
                                         {rate(2000, 24, 1), 500, 47.5 / 24},
                                         {rate(2000, 24, 1), -3, 0.5 / 24},
                                         {rate(2000, 0, 2), 9, 1.0},
                                         {rate(2000, 25, 0), 10, 10.5 / 25},
                                         {rate(280, 25, 1), 7, 6.5 / 25}}) {
    EXPECT_DOUBLE_EQ(video::frame_time(t.v, t.frame), t.seconds) << t.frame;
  }

  struct Code {
    Video v;
    std::int64_t frame;
    const char* text;
  };
  // Seconds, then the frame within the second: 50 at 24 is 2 seconds and 2 frames. From a minute
  // on, minutes come first and are padded: 1500 is 62 seconds and 12 frames, 01:02:12. Frames are
  // counted at a whole rate: 30000/1001 counts as 30, so 45 is 1:15, and 1/2 counts as 1, so frame
  // 7 is 7:00.
  for (const Code& c : std::vector<Code>{{rate(100000, 24, 1), 0, "0:00"},
                                         {rate(100000, 24, 1), 23, "0:23"},
                                         {rate(100000, 24, 1), 50, "2:02"},
                                         {rate(100000, 24, 1), 1500, "01:02:12"},
                                         {rate(100000, 24, 1), 61 * 24, "01:01:00"},
                                         {rate(100000, 1, 2), 7, "7:00"},
                                         {rate(100000, 24, 0), 50, "2:02"},
                                         {rate(100000, 0, 1), 5, "5:00"},
                                         {rate(100000, 30000, 1001), 45, "1:15"}}) {
    EXPECT_EQ(video::tc(c.v, c.frame), c.text) << c.frame;
  }
}

// The colour of frame n: five levels of each channel, none black, so 125 frames differ.
std::array<int, 3> colour_of(int n) { return {n % 5 * 50 + 30, n / 5 % 5 * 50 + 30, n / 25 % 5 * 50 + 30}; }

class ViewVideo : public quorvella_test::FilmTools {
 protected:
  // Makes 5 seconds at 24 fps, 120 frames, which fits the 125 colours there are. The geq
  // expressions repeat the formula of colour_of, so the two must change together. The commas
  // inside mod are escaped because a bare comma separates filters. Keyframes are at most 12 frames
  // apart, so most frames can't be reached by a jump to a keyframe alone.
  ViewVideo() {
    const fs::path made = dir / "colours.mp4";
    const auto r = quorvella_test::run(
        {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=black:s=64x48:r=24:d=5", "-vf",
         "format=rgb24,geq=r='mod(N\\,5)*50+30':g='mod(floor(N/5)\\,5)*50+30':b='mod(floor(N/25)\\,5)*50+30'", "-c:v",
         "libx264", "-crf", "10", "-g", "12", "-pix_fmt", "yuv420p", made.string()});
    if (r.status != 0) throw std::runtime_error("ffmpeg failed");
    v = stored(made);
    // Two marks with different midpoints: 10 to 20 has its middle at 15, while 30 to 31 has no
    // frame between its ends.
    video_mark(v, 10, 20, quorvella_test::at(1));
    video_mark(v, 30, 31, quorvella_test::at(2));
  }

  // A playable video row of S01 showing the clip, with a poster.
  std::string stored(const fs::path& clip) {
    const std::string id = video(f.id, run(f.id, f.s01), f.s01);
    // These numbers must match the clip that is copied in: frames are worked out from the row, and
    // the colours then show whether the right ones were cut.
    sql(fmt::format("UPDATE videos SET playable = 1, duration_ms = 5000, fps_num = 24, fps_den = 1, w = 64, h = 48, "
                    "has_audio = 0 WHERE id = '{}'",
                    id));
    // The row says where its file belongs, so the clip is copied there, and each row has its own
    // copy.
    const fs::path path = q(fmt::format("SELECT path FROM videos_here WHERE id = '{}'", id));
    fs::create_directories(path.parent_path());
    fs::copy_file(clip, path, fs::copy_options::overwrite_existing);
    const fs::path poster = q(fmt::format("SELECT poster_path FROM videos_here WHERE id = '{}'", id));
    fs::create_directories(poster.parent_path());
    // The stream is a temporary, closed at the end of this statement, so the poster is complete on
    // disk before the id is returned. Its black is nearest to the colour of frame 0.
    std::ofstream(poster, std::ios::binary)
        << quorvella_test::saved(vips::VImage::black(32, 24, vips::VImage::option()->set("bands", 3)), ".png");
    return id;
  }

  // What the answer shows: its texts, and for each picture the frame whose colour it has.
  struct Shown {
    std::vector<std::string> texts;
    std::vector<int> colours;  // the frame whose colour each picture has
  };
  Shown shown(const json::value& args) {
    auto out = call("view_video", args);
    if (!out) throw std::runtime_error(out.error().to_string());
    EXPECT_EQ(out.value().at("kind"), "blocks");
    Shown s;
    for (const auto& b : out.value().at("content").as_array()) {
      if (b.at("type") == "text") {
        s.texts.emplace_back(b.at("text").as_string());
        continue;
      }
      EXPECT_EQ(b.at("mimeType"), "image/jpeg");
      const auto bytes = quorvella_base::unbase64(b.at("data").as_string()).value();
      const auto pixels = quorvella_gen::pictures::decode_srgb(bytes).value();
      // Byte offset of the centre pixel at four bytes a pixel: for 64 by 48 it is (24 * 64 + 32) *
      // 4 = 6272.
      const std::size_t centre = (std::size_t{pixels.height} / 2 * pixels.width + pixels.width / 2) * 4;
      // Colour conversions move a frame a few levels off its colour, never half a step.
      int best = -1;
      int nearest = 1 << 30;
      // Takes the frame with the smallest squared distance over the three channels. Two frames of
      // the clip differ by at least 50 in some channel, so a small shift still leads to the right
      // one.
      for (int n = 0; n < 120; ++n) {
        const auto c = colour_of(n);
        int d = 0;
        for (int k = 0; k < 3; ++k) d += (pixels.pixels[centre + k] - c[k]) * (pixels.pixels[centre + k] - c[k]);
        if (d < nearest) nearest = d, best = n;
      }
      s.colours.push_back(best);
    }
    return s;
  }

  json::value asked(const std::string& extra) { return js(fmt::format(R"({{"video_id": "{}"{}}})", v, extra)); }

  std::string v;
};

// Frames spread evenly from first to last, rounded down: four of 120 are 0, 39, 79 and 119. A
// count of 0 acts as 1 and takes the middle, 59, and 20 is capped at 8. The values 2.5 and -3 fall
// back to four. Times 0 and 0.01 both land on frame 0, shown once. A times list with no usable
// entry shows nothing, but an empty list leaves the choice to `frames`.
TEST_F(ViewVideo, EachCaptionShowsItsOwnFrame) {
  struct Case {
    const char* args;
    std::vector<int> frames;
    bool poster;
  };
  const std::vector<Case> cases{
      {"", {0, 39, 79, 119}, true},
      {R"(, "frames": 1)", {59}, true},
      {R"(, "frames": 0)", {59}, true},
      {R"(, "frames": 20)", {0, 17, 34, 51, 68, 85, 102, 119}, true},
      {R"(, "frames": 2.5)", {0, 39, 79, 119}, true},
      {R"(, "frames": -3)", {0, 39, 79, 119}, true},
      {R"(, "times": [0, 0.01, 2.5])", {0, 60}, false},
      {R"(, "times": [100, -4])", {119, 0}, false},
      {R"(, "times": ["two", null], "frames": 3)", {}, false},
      {R"(, "times": [], "frames": 2)", {0, 119}, true},
      {R"(, "marks": true)", {10, 15, 20, 30, 31}, false},
      {R"(, "marks": "yes", "frames": 2)", {0, 119}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Shown s = shown(asked(c.args));
    ASSERT_FALSE(s.texts.empty());
    EXPECT_EQ(s.texts[0], fmt::format("v{} (video_id {}): 5.0s, 120 frames at 24.000 fps, 64\u00d748, no sound.",
                                      q(fmt::format("SELECT seq FROM videos WHERE id = '{}'", v)), v));
    std::vector<std::string> captions;
    std::vector<int> colours = s.colours;
    // The poster comes before the frames, so its caption and its colour are both taken off to keep
    // captions and colours in step.
    if (c.poster) {
      ASSERT_GE(s.texts.size(), 2u);
      EXPECT_EQ(s.texts[1], "Poster (its first frame):");
      ASSERT_FALSE(colours.empty());
      colours.erase(colours.begin());
    }
    captions.assign(s.texts.begin() + (c.poster ? 2 : 1), s.texts.end());
    EXPECT_EQ(colours, c.frames);
    ASSERT_EQ(captions.size(), c.frames.size());
    const Video clock = rate(5000, 24, 1);
    for (std::size_t i = 0; i < captions.size(); ++i) {
      // Captions name the mark only when marks were asked for; in these cases the frames below 30
      // belong to the first mark.
      const std::string suffix = std::string(c.args).find("marks\": true") == std::string::npos
                                     ? ""
                                     : (c.frames[i] < 30 ? " in Mark 1" : " in Mark 2");
      EXPECT_EQ(captions[i], fmt::format("Frame {} ({}){}", c.frames[i], video::tc(clock, c.frames[i]), suffix));
    }
  }
  // Checks one caption as literal text, not through the timecode function: texts 0 and 1 are the
  // summary and the poster, so 3 is the second frame.
  EXPECT_EQ(shown(asked("")).texts[3], "Frame 39 (1:15)");
}

TEST_F(ViewVideo, AnUnknownDenominatorStillCutsEachFrameAtItsOwnTime) {
  sql(fmt::format("UPDATE videos SET fps_den = 0 WHERE id = '{}'", v));
  const Shown s = shown(asked(R"(, "frames": 8)"));
  ASSERT_FALSE(s.colours.empty());
  // The first colour is the poster's and is skipped. The frames must be those of the intact 24/1
  // rate, so the count and the cut times have to treat the zero denominator alike.
  EXPECT_EQ(std::vector<int>(s.colours.begin() + 1, s.colours.end()), (std::vector<int>{0, 17, 34, 51, 68, 85, 102, 119}));
  // No poster comes with `times`, so nothing is skipped here.
  EXPECT_EQ(shown(asked(R"(, "times": [1, 2])")).colours, (std::vector<int>{24, 48}));
}

TEST_F(ViewVideo, RefusalsAndFailuresAnswerNothingInPart) {
  // A second video without marks and with its own files, which the end of the test damages while
  // the first stays whole.
  const std::string plain = stored(dir / "colours.mp4");
  const std::string seq = q(fmt::format("SELECT seq FROM videos WHERE id = '{}'", plain));
  // Three marks give nine frames; here two coincide, so eight are shown.
  video_mark(v, 50, 60, quorvella_test::at(3));
  EXPECT_EQ(shown(asked(R"(, "marks": true)")).colours, (std::vector<int>{10, 15, 20, 30, 31, 50, 55, 60}));
  // With a fourth mark there are eleven different frames. Too many marks or times are refused,
  // while a large `frames` count is quietly capped.
  video_mark(v, 70, 80, quorvella_test::at(4));
  struct Case {
    json::value args;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {js("{}"), "rejected: pass video_id (see list_videos)"},
           {js(R"({"video_id": 7})"), "rejected: pass video_id (see list_videos)"},
           {js(fmt::format(R"({{"video_id": "{}", "marks": true}})", plain)), "rejected: v" + seq + " has no marks"},
           {asked(R"(, "marks": true)"), "rejected: at most 8 frames per call; ask for fewer times or marks"},
           {asked(R"(, "times": [0, 1, 2, 3, 4, 0.5, 1.5, 2.5, 3.5])"),
            "rejected: at most 8 frames per call; ask for fewer times or marks"},
       }) {
    EXPECT_EQ(refused("view_video", c.args), c.error) << c.args;
  }
  EXPECT_NE(refused("view_video", js(R"({"video_id": "vid_nope"})")), "ok");

  // A poster whose file went is left out; a video file that went fails the call whole.
  fs::remove(q(fmt::format("SELECT poster_path FROM videos_here WHERE id = '{}'", plain)));
  const Shown s = shown(js(fmt::format(R"({{"video_id": "{}", "frames": 1}})", plain)));
  // The summary and one frame caption: the poster's caption goes together with its picture.
  EXPECT_EQ(s.texts.size(), 2u);
  EXPECT_EQ(s.colours, std::vector<int>{59});
  const fs::path file = q(fmt::format("SELECT path FROM videos_here WHERE id = '{}'", plain));
  // The file is there but can't be decoded; the last check below has no file at all. Both must end
  // in an error, not in a partial answer.
  quorvella_test::write_file(file, "not a video");
  EXPECT_NE(refused("view_video", js(fmt::format(R"({{"video_id": "{}"}})", plain))), "ok");
  fs::remove(file);
  EXPECT_NE(refused("view_video", js(fmt::format(R"({{"video_id": "{}", "times": [1]}})", plain))), "ok");
}

}  // namespace
