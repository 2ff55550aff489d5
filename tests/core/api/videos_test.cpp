// Video operations on a real core with a clip made by ffmpeg: a picture as the next start frame,
// a frame saved as a picture (clamped, once, the pixels ffmpeg shows, a video without a rate) and
// a video copied out with the words for a full disk or a place that can't be written.
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/api/sentence.hpp"
#include "core/api/videos.hpp"
#include "core/store/hash.hpp"
#include "gen/capabilities/catalogue.hpp"
#include "gen/pictures/pictures.hpp"
#include "tests/core/api/press.hpp"
#include "tests/support/await.hpp"
#include "tests/support/command.hpp"

namespace {

namespace api = quorvella_core::api;
namespace caps = quorvella_gen::capabilities;
namespace fs = std::filesystem;
using quorvella_test::Facade;

using quorvella_test::said;

class VideoOps : public Facade {
 protected:
  // fs::copy_file doesn't make missing folders, so clip() needs this one to be there.
  VideoOps() { fs::create_directories(dir / f.id / "videos"); }

  // A 2 s clip of 10 frames a second whose every frame differs, stored as the film's video.
  std::string clip() {
    const fs::path made = dir / "made.mp4";
    // 2 s at 10 frames a second make 20 frames, numbered 0 to 19. With "-g 1" each frame is a key
    // frame, so one in the middle can be decoded without those before it.
    const auto r = quorvella_test::run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                        "testsrc=s=64x48:r=10:d=2", "-c:v", "libx264", "-preset", "ultrafast", "-g",
                                        "1", "-pix_fmt", "yuv420p", made.string()});
    // An ASSERT can't be used in a function that returns a value, so a failed ffmpeg is thrown and
    // ends the test as a failure.
    if (r.status != 0) throw std::runtime_error("ffmpeg failed");
    const std::string bytes = quorvella_test::read_file(made);
    const std::string hash = quorvella_core::store::hash(bytes);
    // The file is named by the hash of its content, and the row below gets the same hash and
    // extension. The two must agree, or the path read from videos_here leads to no file.
    fs::copy_file(made, dir / f.id / "videos" / (hash + ".mp4"));
    const std::string id = video(f.id, run(f.id, f.s01), f.s01);
    sql(fmt::format("UPDATE videos SET hash = '{}', ext = 'mp4', playable = 1, duration_ms = 2000, fps_num = 10, "
                    "fps_den = 1 WHERE id = '{}'",
                    hash, id));
    return id;
  }

  api::Answer<api::SavedFrame> save(const std::string& v, std::int64_t frame) {
    return *quorvella_test::await(rt.executor(), quorvella_test::as_you(api::save_frame(core, f.id, v, frame)));
  }

  // ffmpeg's own decoding of frame `n` as RGBA bytes.
  std::string reference(const std::string& v, int n) {
    const fs::path out = dir / fmt::format("ref{}.rgba", n);
    const std::string path = q(fmt::format("SELECT path FROM videos_here WHERE id = '{}'", v));
    const auto r = quorvella_test::run({"ffmpeg", "-v", "error", "-y", "-i", path, "-vf",
                                        fmt::format("select=eq(n\\,{})", n), "-frames:v", "1", "-f", "rawvideo",
                                        "-pix_fmt", "rgba", out.string()});
    if (r.status != 0) throw std::runtime_error("ffmpeg failed");
    return quorvella_test::read_file(out);
  }

  // The pixels are read back from the stored file, so what is compared is the picture as saved.
  quorvella_gen::pictures::Rgba saved_pixels(const std::string& image) {
    const std::string bytes = quorvella_test::read_file(q(fmt::format("SELECT path FROM images_here WHERE id = '{}'", image)));
    return quorvella_gen::pictures::decode_srgb(std::as_bytes(std::span(bytes.data(), bytes.size()))).value();
  }

  // The mean distance per byte, alpha included. Pictures of different size get 1e9, which is below
  // the starting value of the search but far above its limit, so a picture of the wrong size can't
  // pass.
  static double difference(const quorvella_gen::pictures::Rgba& a, const std::string& b) {
    if (a.pixels.size() != b.size()) return 1e9;
    double sum = 0;
    // char may be signed, so the byte goes through uint8_t first: 200 would otherwise count as
    // -56.
    for (std::size_t i = 0; i < b.size(); ++i) sum += std::abs(int(a.pixels[i]) - int(std::uint8_t(b[i])));
    return sum / static_cast<double>(b.size());
  }

  quorvella_test::Film f = film("Harbour");
};

TEST_F(VideoOps, AFrameIsClampedSavedOnceAndShowsWhatFfmpegShows) {
  const std::string v = clip();
  std::vector<std::string> references;
  // The references are decoded once for the three cases below, as one ffmpeg run is needed for
  // each frame.
  for (int n = 0; n < 20; ++n) references.push_back(reference(v, n));
  const struct {
    std::int64_t asked;
    int saved;
  } cases[] = {{-5, 0}, {7, 7}, {1000000, 19}};
  // A frame before the start becomes 0, one past the end becomes 19, and one in range stays as
  // asked.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    auto first = save(v, c.asked);
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_FALSE(first.value().existed);
    EXPECT_EQ(first.value().scene_id, f.s01);
    // The run keeps the clamped number, not the one asked for. That is what lets a second request
    // find the first run.
    EXPECT_EQ(q(fmt::format("SELECT frame_index FROM runs WHERE id = '{}'", first.value().run_id)),
              std::to_string(c.saved));
    // Colour conversions differ by a few levels, so the picture is the one frame ffmpeg shows
    // closest to it.
    const auto pixels = saved_pixels(first.value().image_id);
    int closest = -1;
    double best = 1e18;
    for (int n = 0; n < 20; ++n) {
      const double d = difference(pixels, references[n]);
      if (d < best) best = d, closest = n;
    }
    EXPECT_EQ(closest, c.saved);
    // Some frame is always the closest, even to a wrong picture, so the distance must be small
    // too: below 12 of 255 on average.
    EXPECT_LT(best, 12.0);

    auto again = save(v, c.asked);
    ASSERT_TRUE(again) << again.error().text;
    // The same out of range number leads to the same frame, so asking for 1000000 twice gives one
    // run and one image.
    EXPECT_TRUE(again.value().existed);
    EXPECT_EQ(again.value().run_id, first.value().run_id);
    EXPECT_EQ(again.value().image_id, first.value().image_id);
  }
  // Six saves, three different frames, three runs.
  EXPECT_EQ(q("SELECT count(*) FROM runs WHERE frame_of_video_id IS NOT NULL"), "3");
}

TEST_F(VideoOps, AVideoWithoutARateCountsTwentyFourFramesASecond) {
  const std::string v = clip();
  // The duration stays 2000 ms, so at 24 frames a second the video counts 48 frames and the last
  // is 47. Frame 3 lasts from 125 to 166.7 ms, and 145 fits its middle, 3.5 * 1000 / 24 = 145.8,
  // cut to a whole number.
  sql(fmt::format("UPDATE videos SET fps_num = 0, fps_den = 0 WHERE id = '{}'", v));
  auto saved = save(v, 3);
  ASSERT_TRUE(saved) << saved.error().text;
  EXPECT_EQ(q(fmt::format("SELECT frame_index || ' ' || frame_ms FROM runs WHERE id = '{}'", saved.value().run_id)),
            "3 145");
  auto last = save(v, 1000);
  ASSERT_TRUE(last) << last.error().text;
  EXPECT_EQ(q(fmt::format("SELECT frame_index FROM runs WHERE id = '{}'", last.value().run_id)), "47");
}

TEST_F(VideoOps, AnUnplayableVideoHasNoFrameToSave) {
  const std::string v = clip();
  // The file itself is still there and decodes, so the refusal comes from the flag alone.
  sql(fmt::format("UPDATE videos SET playable = 0 WHERE id = '{}'", v));
  EXPECT_EQ(said(save(v, 0)), "Can't read this video");
}

TEST_F(VideoOps, APictureBecomesTheStartAndTheModelOneThatStartsFromIt) {
  const std::string shot = image(f.id, run(f.id, f.s01), f.s01);
  const std::string other = image(f.id, run(f.id, f.s01), f.s01);
  // Its home is the props folder, not a scene, so there is no place for a video made from it.
  const std::string prop = image(f.id, run(f.id, f.props), f.props);
  EXPECT_EQ(said(api::make_video_start(core, f.id, prop)), "This image has no scene to make a video in");

  auto draft = api::default_video_settings();
  // The draft must start on a model that can't take the picture, or the change of model below
  // would not be tested.
  draft.model_id = "nano-banana-2";  // makes no videos
  ASSERT_TRUE(api::set_video_draft(core, f.id, draft));
  auto made = api::make_video_start(core, f.id, shot);
  ASSERT_TRUE(made) << made.error().text;
  EXPECT_EQ(made.value().home_id, f.s01);
  EXPECT_FALSE(made.value().replaced);
  const auto& s = made.value().draft.settings;
  // The chosen model is looked up in the catalogue and judged by what it can do, so the test
  // doesn't depend on which model is picked.
  auto row = caps::model(s.model_id);
  ASSERT_TRUE(row);
  EXPECT_TRUE(row.value().is_video() && row.value().video->start) << s.model_id;
  ASSERT_TRUE(s.video && s.video->start);
  EXPECT_EQ(s.video->start->source, "img:" + shot);

  // Setting the start that is already there replaces nothing. With another picture, `replaced`
  // carries the start that was pushed out.
  auto same = api::make_video_start(core, f.id, shot);
  ASSERT_TRUE(same);
  EXPECT_FALSE(same.value().replaced);
  auto swapped = api::make_video_start(core, f.id, other);
  ASSERT_TRUE(swapped);
  ASSERT_TRUE(swapped.value().replaced);
  EXPECT_EQ(swapped.value().replaced->source, "img:" + shot);
  // The model already starts from a picture, so the second start leaves it alone.
  EXPECT_EQ(swapped.value().draft.settings.model_id, s.model_id);
}

// Stores that keep coming in while a start is made never turn it away: it is stored over them.
TEST_F(VideoOps, AStartIsStoredWhateverStoresCameInBetween) {
  const std::string shot = image(f.id, run(f.id, f.s01), f.s01);
  std::atomic<bool> stop{false};
  std::thread other([&] {
    auto draft = api::default_video_settings();
    for (int i = 0; !stop.load(); ++i) {
      draft.prompt = fmt::format("other {}", i);
      (void)api::set_video_draft(core, f.id, draft);
    }
  });
  // Refusals are collected, not asserted in the loop: an ASSERT would leave the function while the
  // thread is still running, and destroying a joinable std::thread ends the program. Comparing
  // with an empty list also prints the refused sentences.
  std::vector<std::string> refused;
  for (int i = 0; i < 200; ++i) {
    auto made = api::make_video_start(core, f.id, shot);
    if (!made) refused.push_back(made.error().text);
  }
  // This must come before join(), since the thread's loop ends only when it sees the flag.
  stop = true;
  other.join();
  EXPECT_EQ(refused, std::vector<std::string>{});
}

TEST_F(VideoOps, AVideoIsCopiedOutAndAFailedCopySaysWhatToDo) {
  const std::string v = clip();
  const fs::path dest = dir / "out" / "clip.mp4";
  fs::create_directories(dest.parent_path());
  auto copied = quorvella_test::await(rt.executor(), api::export_video(core, f.id, v, dest));
  ASSERT_TRUE(copied) << copied.error().text;
  EXPECT_EQ(quorvella_test::read_file(dest),
            quorvella_test::read_file(q(fmt::format("SELECT path FROM videos_here WHERE id = '{}'", v))));

  const struct {
    int code;
    const char* sentence;
  } cases[] = {
      {28, "Couldn't save. The disk is full."},
      {EACCES, "Couldn't save there. Choose another folder."},
      {EROFS, "Couldn't save there. Choose another folder."},
      {ENOTDIR, "Something went wrong. Try again."},
  };
  for (const auto& c : cases) {
    // The error is built from the code and handed straight to copy_out, so no failing disk is
    // needed. A code without advice of its own, such as ENOTDIR, gets the general sentence.
    EXPECT_EQ(api::copy_out(quorvella_core::Error(quorvella_base::IoError::from_errno(c.code, "copy"))), c.sentence);
  }
}

// The pass-throughs to the video records: each edit reaches the record with its arguments in
// their places and tells the page about that video; a viewer's refusal reaches the page and
// leaves the video as it was, while notes stay open to viewers.
TEST_F(VideoOps, VideoEditsReachTheirRecordsAndAViewersAreRefused) {
  const std::string v = video(f.id, run(f.id, f.s01), f.s01);  // 24 frames
  const std::string kept = video_mark(v, 2, 6);
  // The marks as text, "2-6 10-14 " for two of them. A failed read returns its sentence instead,
  // so it shows up as a difference and not as a video without marks.
  auto marks = [&] {
    const auto got = api::get_video(core, f.id, v);
    if (!got) return "sentence: " + got.error().text;
    std::string out;
    for (const auto& m : got.value().marks) out += fmt::format("{}-{} ", m.in_frame, m.out_frame);
    return out;
  };
  // Taken before the edits, with one mark, no like and no notes; the restore at the end is
  // measured against this state.
  auto snapshot = api::video_snapshot(core, f.id, v);
  ASSERT_TRUE(snapshot) << snapshot.error().text;
  // events() empties what it returns, so this drops the announcements of the setup and the later
  // lists hold only what came after.
  events();

  share(f.id, "viewer");
  const std::string before = q(fmt::format("SELECT * FROM videos WHERE id = '{}'", v)) + marks();
  // The calls are wrapped so that they run in the loop below, under the viewer's role, and a
  // failure names the one that went wrong.
  const struct {
    const char* name;
    std::function<std::string()> call;
  } refused[] = {
      {"mark_set", [&] { return said(api::mark_set(core, f.id, v, 1, 3)); }},
      {"mark_trim", [&] { return said(api::mark_trim(core, f.id, kept, 0, 9)); }},
      {"mark_whole", [&] { return said(api::mark_whole(core, f.id, v)); }},
      {"mark_remove", [&] { return said(api::mark_remove(core, f.id, kept)); }},
      {"set_video_liked", [&] { return said(api::set_video_liked(core, f.id, v, true)); }},
      {"video_restore", [&] { return said(api::video_restore(core, f.id, snapshot.value())); }},
  };
  for (const auto& c : refused) EXPECT_EQ(c.call(), "You can view this film") << c.name;
  EXPECT_EQ(q(fmt::format("SELECT * FROM videos WHERE id = '{}'", v)) + marks(), before);
  EXPECT_TRUE(events().empty());
  auto viewers = api::video_note_add(core, f.id, v, std::nullopt, 4, std::nullopt, "too dark");
  ASSERT_TRUE(viewers) << viewers.error().text;
  EXPECT_EQ(viewers.value().frame, 4);
  EXPECT_EQ(events(), std::vector<std::string>{"video_changed " + f.id + " " + v});

  // Takes the viewer's role back, so the edits from here on are allowed again.
  share(f.id, std::nullopt);
  const std::string changed = "video_changed " + f.id + " " + v;
  auto set = api::mark_set(core, f.id, v, 10, 14);
  ASSERT_TRUE(set) << set.error().text;
  EXPECT_EQ(marks(), "2-6 10-14 ");
  ASSERT_TRUE(api::mark_trim(core, f.id, kept, 1, 8));
  EXPECT_EQ(marks(), "1-8 10-14 ");
  ASSERT_TRUE(api::mark_remove(core, f.id, kept));
  EXPECT_EQ(marks(), "10-14 ");
  auto liked = api::set_video_liked(core, f.id, v, true);
  ASSERT_TRUE(liked);
  EXPECT_TRUE(liked.value().liked);
  // Four edits, four announcements: set, trim, remove and like. The reads through marks() in
  // between add none.
  EXPECT_EQ(events(), std::vector<std::string>(4, changed));

  auto note = api::video_note_add(core, f.id, v, std::nullopt, 7, std::nullopt, "hold longer");
  ASSERT_TRUE(note) << note.error().text;
  auto edited = api::video_note_edit(core, f.id, note.value().id, "hold much longer");
  ASSERT_TRUE(edited) << edited.error().text;
  EXPECT_EQ(edited.value().text, "hold much longer");
  auto done = api::video_note_done(core, f.id, note.value().id, true);
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_TRUE(done.value().done_at.has_value());
  ASSERT_TRUE(api::video_note_delete(core, f.id, v, note.value().id));
  EXPECT_EQ(events(), std::vector<std::string>(4, changed));
  // A refusal of the record reaches the page with nothing announced.
  EXPECT_NE(said(api::video_note_edit(core, f.id, note.value().id, "again")), "ok");
  EXPECT_TRUE(events().empty());

  // The snapshot taken first brings back its like, its one mark and no notes.
  auto restored = api::video_restore(core, f.id, snapshot.value());
  ASSERT_TRUE(restored) << restored.error().text;
  EXPECT_FALSE(restored.value().liked);
  EXPECT_EQ(marks(), "2-6 ");
  // The editor's note was deleted above, but the viewer's "too dark" was still there, so the
  // restore is what removes it.
  EXPECT_EQ(api::video_notes(core, f.id, v).value().size(), 0U);
  EXPECT_EQ(events(), std::vector<std::string>{changed});

  // The video has 24 frames, so the whole of it is 0 to 23, and the restored mark 2-6 is
  // swallowed.
  auto whole = api::mark_whole(core, f.id, v);
  ASSERT_TRUE(whole) << whole.error().text;
  // A mark over every frame takes in the ones inside it.
  EXPECT_EQ(marks(), "0-23 ");
}

}  // namespace
