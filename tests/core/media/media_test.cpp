/*
 * Makes small clips with the ffmpeg tool and checks what the media functions report and decode
 * from them. Numbered clips carry each frame's index in its picture, so number_in can tell which
 * frame came back without comparing against stored images. Most tests write a clip to a temporary
 * directory, probe it, pass the probe's result to frame or poster_and_strip, and read the pixels.
 * The tool must be on the path with H.264 and AAC encoders.
 */
#include "core/media/media.hpp"
#include "core/media/ffmpeg.hpp"

#include <cstring>

#include <gtest/gtest.h>

#include "gen/pictures/pictures.hpp"
#include "tests/support/command.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace media = quorvella_core::media;
namespace fs = std::filesystem;
using media::Frame;

// Each frame shows its own number in binary: a 4 × 4 grid of blocks, block b white when
// bit b is set (row by row from the top left).
const std::string numbered_frames =
    "format=gray,geq=lum='255*mod(floor(N/pow(2\\,floor(X/(W/4))+4*floor(Y/(H/4))))\\,2)'";

// The assertion returns from this helper, not from the test that called it: after a failed command
// the test runs on and fails again where it uses the missing file.
void ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), {"ffmpeg", "-nostdin", "-v", "error", "-y"});
  auto r = quorvella_test::run(args);
  ASSERT_EQ(r.status, 0) << "ffmpeg failed";
}

// A clip of `frames` numbered frames, key frames every 10 (with B-frames between).
fs::path numbered(const quorvella_test::TempDir& dir, const std::string& name, const std::string& rate, int frames,
                  int size = 64) {
  auto path = dir / name;
  std::string source = fmt::format("nullsrc=s={0}x{0}:r={1}", size, rate);
  ffmpeg({"-f", "lavfi", "-i", source, "-vf", numbered_frames, "-frames:v", std::to_string(frames), "-c:v", "libx264",
          "-crf", "12", "-g", "10", "-pix_fmt", "yuv420p", path.string()});
  return path;
}

fs::path plain(const quorvella_test::TempDir& dir, const std::string& name, const std::string& size,
               const std::string& rate, const std::string& seconds, std::vector<std::string> extra = {}) {
  auto path = dir / name;
  std::vector<std::string> args{"-f", "lavfi", "-i", fmt::format("testsrc=s={}:r={}:d={}", size, rate, seconds)};
  // The extra arguments land after the first input and before the output options, so they can
  // bring a second input, as the pal clip does with its sine track.
  args.insert(args.end(), extra.begin(), extra.end());
  args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", path.string()});
  ffmpeg(args);
  return path;
}

// The number a numbered frame (or a tile of the strip) shows.
int number_in(const Frame& f, std::uint32_t left = 0, std::uint32_t width = 0) {
  // Width 0 means the whole frame. For a strip, left and width pick out one tile, while rows are
  // still stepped by the full f.width.
  if (width == 0) width = f.width;
  int n = 0;
  for (int b = 0; b < 16; ++b) {
    // Samples the middle of block b, away from edges blurred by compression or scaling. In a 64 ×
    // 64 frame, block 5 is column 1, row 1, so it is read at x = 16 + 8 = 24, y = 24 and adds 32
    // to the number.
    std::uint32_t x = left + (b % 4) * width / 4 + width / 8;
    std::uint32_t y = (b / 4) * f.height / 4 + f.height / 8;
    // Four bytes a pixel, and the picture is grey, so the first channel is enough. The threshold
    // of 128 lies midway between black and white and absorbs coding loss.
    if (f.pixels[(std::size_t{y} * f.width + x) * 4] > 128) n |= 1 << b;
  }
  return n;
}

// The container's length set to whole seconds, as cameras write it (the tool writes the
// end of the last frame).
void declare_length(const fs::path& path, std::uint32_t seconds) {
  std::string bytes = quorvella_test::read_file(path);
  auto at = bytes.find("mvhd");
  ASSERT_NE(at, std::string::npos);
  // Version 1 headers hold 64-bit times, which moves the timescale and the duration; the offsets
  // below fit version 0 alone.
  ASSERT_EQ(bytes[at + 4], 0) << "a version 0 header";
  auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
  // Counted from the type name: 4 bytes of version and flags, 4 each of creation and modification
  // time, then the timescale at 16 and the duration at 20, all big-endian.
  std::uint32_t timescale = byte(at + 16) << 24 | byte(at + 17) << 16 | byte(at + 18) << 8 | byte(at + 19);
  // The duration is counted in timescale units: a timescale of 1000 and 10 seconds give 10000,
  // stored as the bytes 00 00 27 10. The field keeps its size, so no other offset in the file
  // moves.
  std::uint32_t duration = timescale * seconds;
  for (int i = 0; i < 4; ++i) bytes[at + 20 + i] = static_cast<char>((duration >> (24 - 8 * i)) & 0xff);
  quorvella_test::write_file(path, bytes);
}

std::string unreadable(const fs::path& path, const std::string& reason) {
  return "rejected: can't read " + path.string() + " as a video: " + reason;
}

TEST(Probe, ReadsTheFacts) {
  quorvella_test::TempDir dir;
  auto ntsc = numbered(dir, "ntsc.mp4", "30000/1001", 300);
  // 300 frames at 30000/1001 really last 10.01 s. With the header set to 10 s, the expected 10000
  // ms shows that the probe reports the declared length.
  declare_length(ntsc, 10);
  auto pal = plain(dir, "pal.mp4", "64x48", "25", "1", {"-f", "lavfi", "-i", "sine=d=1", "-c:a", "aac", "-shortest"});
  auto sideways = dir / "sideways.mp4";
  // The streams are copied, so the stored frames stay 64 × 32 and only the rotation is added; the
  // probe must swap the sides and report 32 × 64.
  ffmpeg({"-i", plain(dir, "wide.mp4", "64x32", "25", "1").string(), "-c", "copy", "-metadata:s:v:0", "rotate=90",
          sideways.string()});

  struct Case {
    fs::path path;
    std::int64_t duration_ms, fps_num, fps_den;
    std::uint32_t w, h;
    bool audio;
  };
  for (const Case& c : {Case{ntsc, 10000, 30000, 1001, 64, 64, false}, Case{pal, -1, 25, 1, 64, 48, true},
                        Case{sideways, 1000, 25, 1, 32, 64, false}}) {
    auto p = media::probe(c.path);
    ASSERT_TRUE(p) << p.error().to_string();
    // A negative expected length skips this check; pal uses it, as its length also depends on
    // where the sound track ends.
    if (c.duration_ms >= 0) {
      EXPECT_EQ(p.value().duration_ms, c.duration_ms) << c.path;
    }
    EXPECT_EQ(p.value().fps_num, c.fps_num) << c.path;
    EXPECT_EQ(p.value().fps_den, c.fps_den) << c.path;
    EXPECT_EQ(p.value().w, c.w) << c.path;
    EXPECT_EQ(p.value().h, c.h) << c.path;
    EXPECT_EQ(p.value().has_audio, c.audio) << c.path;
    EXPECT_EQ(p.value().codec, "avc1") << c.path;
  }
}

TEST(Probe, SaysWhyAFileIsNoVideo) {
  quorvella_test::TempDir dir;
  auto sound = dir / "sound.m4a";
  ffmpeg({"-f", "lavfi", "-i", "sine=d=1", "-c:a", "aac", sound.string()});
  // Written in live mode, the Matroska file carries no duration, though its video track is sound.
  auto endless = dir / "live.mkv";
  ffmpeg({"-f", "lavfi", "-i", "testsrc=s=64x64:r=25:d=1", "-c:v", "libx264", "-f", "matroska", "-live", "1",
          endless.string()});
  auto text = dir / "notes.mp4";
  quorvella_test::write_file(text, "these are notes, not a film");

  struct Case {
    fs::path path;
    const char* reason;
  };
  // A directory gives the same reason as a missing path, and a text file named .mp4 the same as a
  // file with sound alone.
  for (const Case& c : {Case{dir / "missing.mp4", "no such file"}, Case{dir.path(), "no such file"},
                        Case{sound, "no video track"}, Case{text, "no video track"},
                        Case{endless, "no length or size"}}) {
    auto p = media::probe(c.path);
    ASSERT_FALSE(p) << c.path;
    EXPECT_EQ(p.error().to_string(), unreadable(c.path, c.reason));
  }
  const double t = 0;
  // Reading frames without probing first must refuse the file with the same words as the probe.
  auto frames = media::frames_at(sound, std::span(&t, 1), 0);
  ASSERT_FALSE(frames);
  EXPECT_EQ(frames.error().to_string(), unreadable(sound, "no video track"));
}

TEST(Frames, AreExactlyTheFramesAsked) {
  quorvella_test::TempDir dir;
  auto clip = numbered(dir, "numbered.mp4", "25", 50);
  auto p = media::probe(clip);
  ASSERT_TRUE(p) << p.error().to_string();
  ASSERT_EQ(p.value().fps_num, 25);

  // Around key frames (every 10), backwards, repeated, and outside the clip.
  for (std::int64_t n : {0, 9, 10, 11, 3, 19, 20, 49, 48, 25, 25}) {
    auto f = media::frame(clip, p.value(), n);
    ASSERT_TRUE(f) << f.error().to_string();
    EXPECT_EQ(f.value().width, 64u);
    EXPECT_EQ(number_in(f.value()), n);
  }
  // Numbers outside the clip are clamped to its ends instead of failing: -1 gives frame 0, and 50
  // in a clip of 50 gives frame 49.
  for (auto [n, want] : {std::pair<std::int64_t, int>{-1, 0}, {-1000, 0}, {50, 49}, {1000000, 49}}) {
    auto f = media::frame(clip, p.value(), n);
    ASSERT_TRUE(f) << f.error().to_string();
    EXPECT_EQ(number_in(f.value()), want) << n;
  }

  // One call, times in any order: the frame shown at each time.
  std::vector<double> times{0.38, 0.12, 0.12, 1.99, 0.0, 0.8, 0.79, 0.41, 100.0, -3.0};
  // A frame lasts 0.04 s at 25 a second, and the one already on screen counts: 0.38 × 25 = 9.5
  // gives 9, 0.79 × 25 = 19.75 gives 19. Times past either end are clamped, and results keep the
  // order and repeats of the request.
  std::vector<int> want{9, 3, 3, 49, 0, 20, 19, 10, 49, 0};
  auto frames = media::frames_at(clip, times, 32);
  ASSERT_TRUE(frames) << frames.error().to_string();
  ASSERT_EQ(frames.value().size(), times.size());
  for (std::size_t i = 0; i < times.size(); ++i) {
    EXPECT_EQ(frames.value()[i].width, 32u);
    EXPECT_EQ(number_in(frames.value()[i]), want[i]) << "at " << times[i] << " s";
  }
}

TEST(PosterAndStrip, ShowTheFirstFrameAndTwentyFourAcross) {
  quorvella_test::TempDir dir;
  struct Case {
    fs::path clip;
    std::int64_t frames;  // tile k shows frame frames × k / 24
  };
  auto ntsc = numbered(dir, "ntsc.mp4", "30000/1001", 300);
  // 10 s at 30000/1001 comes to 299.7 frames, so the count has to be rounded to 300. Cut down to
  // 299, tile 23 would show frame 286 instead of 300 × 23 / 24 = 287.
  declare_length(ntsc, 10);
  // With 12 frames for 24 tiles each frame fills two neighbours: tiles 0 and 1 show frame 0, tiles
  // 2 and 3 frame 1.
  for (const Case& c : {Case{ntsc, 300}, Case{numbered(dir, "short.mp4", "25", 12), 12}}) {
    auto p = media::probe(c.clip);
    ASSERT_TRUE(p) << p.error().to_string();
    auto made = media::poster_and_strip(c.clip, p.value());
    ASSERT_TRUE(made) << made.error().to_string();
    const auto& [poster, strip] = made.value();
    EXPECT_EQ(poster.width, 64u);
    EXPECT_EQ(number_in(poster), 0);
    // 24 tiles of 160 pixels each.
    ASSERT_EQ(strip.width, 3840u);
    ASSERT_EQ(strip.height, 160u);
    for (std::int64_t k = 0; k < 24; ++k)
      EXPECT_EQ(number_in(strip, 160 * k, 160), c.frames * k / 24) << "tile " << k;

    // Byte for byte the frames one reader takes in turn, though several readers shared them.
    std::vector<double> times;
    const double rate = static_cast<double>(p.value().fps_num) / static_cast<double>(p.value().fps_den);
    // Half a frame is added to aim at the middle of the frame's time on screen, where rounding
    // can't slip to a neighbour: frame 12 is asked for at 12.5 × 1001 / 30000, about 0.417 s.
    for (std::int64_t k = 0; k < 24; ++k) times.push_back((static_cast<double>(c.frames * k / 24) + 0.5) / rate);
    auto one = media::ffmpeg::frames_at(c.clip, times, media::ffmpeg::Scale{0, 160, 160});
    ASSERT_TRUE(one) << one.error().to_string();
    // Compared row by row because the strides differ: row y of tile k starts at pixel y × 3840 + k
    // × 160 in the strip, but at y × 160 in the single frame.
    for (std::size_t k = 0; k < 24; ++k)
      for (std::uint32_t y = 0; y < 160; ++y)
        ASSERT_EQ(std::memcmp(&strip.pixels[(std::size_t{y} * strip.width + k * 160) * 4],
                              &one.value()[k].pixels[std::size_t{y} * 160 * 4], 160 * 4),
                  0)
            << "tile " << k << " row " << y;
    auto first = media::ffmpeg::frames_at(c.clip, std::span(times.data(), 1), media::ffmpeg::Scale{512, 0, 0});
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(poster, first.value().front());
  }
}

TEST(PosterAndStrip, SizesFollowTheVideo) {
  quorvella_test::TempDir dir;
  struct Case {
    std::string size;
    std::uint32_t tile_h, poster_w, poster_h;
  };
  // Tiles are 160 wide and keep the shape: 160 × 1080 / 1920 = 90, and 160 × 1920 / 1080 = 284.4,
  // cut to 284. The poster's longer side is 512, which makes the other 512 × 1080 / 1920 = 288.
  for (const Case& c : {Case{"1920x1080", 90, 512, 288}, Case{"1080x1920", 284, 288, 512}}) {
    auto clip = plain(dir, c.size + ".mp4", c.size, "10", "0.5");
    auto p = media::probe(clip);
    ASSERT_TRUE(p) << p.error().to_string();
    auto made = media::poster_and_strip(clip, p.value());
    ASSERT_TRUE(made) << made.error().to_string();
    EXPECT_EQ(made.value().strip.width, 3840u) << c.size;
    EXPECT_EQ(made.value().strip.height, c.tile_h) << c.size;
    EXPECT_EQ(made.value().strip.pixels.size(), 3840u * c.tile_h * 4);
    EXPECT_EQ(made.value().poster.width, c.poster_w) << c.size;
    EXPECT_EQ(made.value().poster.height, c.poster_h) << c.size;
  }
}

TEST(Frames, ComeOutAsDisplayed) {
  quorvella_test::TempDir dir;
  auto wide = dir / "wide.mp4";
  // 64 × 32 with a white block at the top left of the stored frame.
  ffmpeg({"-f", "lavfi", "-i", "nullsrc=s=64x32:r=25:d=1", "-vf",
          "format=gray,geq=lum='if(lt(X\\,16)*lt(Y\\,8)\\,255\\,40)'", "-c:v", "libx264", "-crf", "12", "-pix_fmt",
          "yuv420p", wide.string()});
  for (const char* turn : {"90", "180", "270"}) {
    auto turned = dir / (std::string("turned-") + turn + ".mp4");
    ffmpeg({"-i", wide.string(), "-c", "copy", "-metadata:s:v:0", std::string("rotate=") + turn, turned.string()});
    // The tool turns frames as players show them.
    auto shown = dir / (std::string("shown-") + turn + ".png");
    ffmpeg({"-i", turned.string(), "-frames:v", "1", shown.string()});
    std::string png = quorvella_test::read_file(shown);
    auto want = quorvella_gen::pictures::decode_srgb(std::as_bytes(std::span(png.data(), png.size())));
    ASSERT_TRUE(want) << want.error().to_string();

    auto p = media::probe(turned);
    ASSERT_TRUE(p) << p.error().to_string();
    auto got = media::frame(turned, p.value(), 0);
    ASSERT_TRUE(got) << got.error().to_string();
    ASSERT_EQ(got.value().width, want.value().width) << turn;
    ASSERT_EQ(got.value().height, want.value().height) << turn;
    // The probe's width is the one after turning, so for 90 and 270 it is 32, not the stored 64.
    EXPECT_EQ(p.value().w, got.value().width) << turn;
    // The mean difference per byte leaves room for two separate colour conversions. A block in the
    // wrong corner would change an eighth of the pixels by about 215 in the colour channels, a
    // mean near 20, far above 3.
    double diff = 0;
    for (std::size_t i = 0; i < got.value().pixels.size(); ++i)
      diff += std::abs(got.value().pixels[i] - want.value().pixels[i]);
    EXPECT_LT(diff / got.value().pixels.size(), 3.0) << turn;
  }
}

}  // namespace
