// The poster and strip of an account video: brought when the account holds them, made here from a
// real clip when it doesn't, and the video itself asked for when neither it nor they are anywhere.

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/blake3.hpp"
#include "core/blobs/wants.hpp"
#include "core/sync/origin.hpp"
#include "tests/core/blobs/engine_fixture.hpp"
#include "tests/support/await.hpp"
#include "tests/support/command.hpp"
#include "tests/support/migrate_to.hpp"

namespace media_video_sizes_test {
namespace {

namespace blobs = quorvella_core::blobs;
namespace fs = std::filesystem;
using blobs::Size;
using quorvella_test::noise;
using namespace std::chrono_literals;

// A file that can't be opened reads as an empty string, not as an error, so a caller has to check
// the length before it takes bytes from fixed places.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A one-second clip made by ffmpeg; answers its bytes.
std::string clip(const fs::path& at) {
  // The size, frame rate and length given here are the ones the fixture writes into its videos row
  // (96x64, 25/1, 1000 ms), so change both together.
  auto r = quorvella_test::run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=s=96x64:r=25:d=1",
                                "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-f", "mp4", at.string()});
  if (r.status != 0) throw std::runtime_error("ffmpeg failed");
  return read(at);
}

// Every test starts with a playable videos row whose hash and byte count come from a real clip,
// but with no file at the video's own place. The clip waits in dir until video_here() copies it
// there, so a test chooses whether a size can be made locally.
class VideoSizes : public quorvella_test::MediaFixture, public ::testing::Test {
 protected:
  VideoSizes() {
    const fs::path made = dir / "clip.mp4";
    bytes = clip(made);
    hash = quorvella_base::blake3_hex(bytes);
    video = film / "videos" / (hash + ".mp4");
    quorvella_core::sync::as_origin(quorvella_core::sync::pull, [&] {
      quorvella_test::exec(*db.conn(), "INSERT INTO videos (id, run_id, project_id, seq, w, h, duration_ms, fps_num, fps_den, "
                                       "playable, bytes, hash, ext, created_at) VALUES ('v1', 'r1', 'prj_a', 0, 96, 64, "
                                       "1000, 25, 1, 1, " + std::to_string(bytes.size()) + ", '" + hash + "', 'mp4', 't0')");
    });
  }
  // Call it once a test: copy_file throws when the target is already there.
  void video_here() {
    fs::create_directories(video.parent_path());
    fs::copy_file(dir / "clip.mp4", video);
  }
  // Runs the engine's step to its end. True means the video itself has to be asked for; a size
  // that was made, one that will come back and a video that isn't playable all give false.
  bool step() { return quorvella_test::await(rt.executor(), engine->video_sizes("prj_a", hash)); }
  std::size_t views() const { return server->count("POST", "/v1/blobs/view-urls"); }
  bool missed(const std::string& kind) { return engine->misses_now().contains(blobs::key_of("prj_a", Size{hash, kind})); }
  fs::path poster() const { return film / "posters" / (hash + ".webp"); }
  fs::path strip() const { return film / "strips" / (hash + ".webp"); }
  // The parameter `kind` goes into of_size and the path, while the column kind is always 'size'. A
  // row with here 0 and saved_at set is a size the account once confirmed but this disk no longer
  // holds.
  void row(const std::string& kind, bool here, bool saved) const {
    quorvella_test::exec(*db.conn(), "INSERT INTO media_files (project_id, rel, hash, kind, of_hash, of_size, bytes, mime, here, "
                                     "saved_at) VALUES ('prj_a', '" + kind + "s/" + hash + ".webp', '" + std::string(64, 'c') +
                                     "', 'size', '" + hash + "', '" + kind + "', 10, 'image/webp', " + (here ? "1" : "0") +
                                     ", " + (saved ? "'t0'" : "NULL") + ")");
  }

  std::string bytes;
  std::string hash;
  fs::path video;
};

TEST_F(VideoSizes, AStripTheAccountLacksIsMadeRegisteredAndAnnouncedWhileThePosterIsBrought) {
  video_here();
  const std::string poster_bytes = noise(900, 3);
  serve(poster_bytes, "poster", "image/webp", hash);
  // Subscribed before the step, so that what is announced during it is not missed.
  auto rx = hub.subscribe();

  EXPECT_FALSE(step());
  const std::string made = read(strip());
  // A WebP header takes 12 bytes: RIFF, a four-byte length, then WEBP. Without this stop,
  // substr(8, 4) would throw on an empty file.
  ASSERT_GE(made.size(), 12u);
  EXPECT_EQ(made.substr(0, 4), "RIFF");
  EXPECT_EQ(made.substr(8, 4), "WEBP");
  // The row carries the strip's own hash, with the video's in of_hash. The last column prints "-"
  // for NULL: the strip is on disk but the account has not confirmed it.
  EXPECT_EQ(query("SELECT hash, kind, of_hash, of_size, bytes, mime, here, saved_at FROM media_files WHERE rel = 'strips/" +
                  hash + ".webp'"),
            quorvella_base::blake3_hex(made) + "|size|" + hash + "|strip|" + std::to_string(made.size()) + "|image/webp|1|-");
  EXPECT_FALSE(missed("strip"));  // made: nothing to ask the account again
  bool ready = false;
  // Waits about a second at most, 50 rounds of 20 ms; other app events are passed over without a
  // sleep.
  for (int i = 0; i < 50 && !ready; ++i) {
    if (auto e = rx.try_recv(); e && std::holds_alternative<quorvella_core::hub::AppEvent>(*e)) {
      if (const auto* m = std::get<quorvella_core::hub::AppEvent>(*e).get_if<quorvella_core::hub::events::MediaReady>())
        ready = m->hash == hash;
    } else {
      std::this_thread::sleep_for(20ms);
    }
  }
  EXPECT_TRUE(ready);
  // The poster the account holds is brought, not made.
  auto brought = engine->get("prj_a", Size{hash, "poster"}, 30s);
  ASSERT_TRUE(brought);
  EXPECT_EQ(*brought, poster());
  EXPECT_EQ(read(poster()), poster_bytes);
  // One download over the step and the get together, the poster's.
  EXPECT_EQ(server->blob_gets(), 1u);
}

TEST_F(VideoSizes, BothLackingEverywhereAsksForTheVideoUnlessOneWasSavedOnce) {
  EXPECT_TRUE(step());
  EXPECT_TRUE(missed("poster"));
  EXPECT_TRUE(missed("strip"));
  EXPECT_FALSE(fs::exists(strip()));
  EXPECT_EQ(query("SELECT COUNT(*) FROM media_files"), "0");

  // One saved size is enough to turn the answer, though the strip still exists nowhere.
  row("poster", false, true);  // the account confirmed a poster once: it will come back, not the video
  EXPECT_FALSE(step());
}

TEST_F(VideoSizes, AnEvictedStripIsBroughtBackNotMadeAgain) {
  video_here();
  fs::create_directories(poster().parent_path());
  std::ofstream(poster(), std::ios::binary) << "RIFF";
  // The video is here, so the strip could be made; only this row's saved_at keeps the engine from
  // doing it.
  row("strip", false, true);
  EXPECT_FALSE(step());
  EXPECT_TRUE(missed("strip"));
  EXPECT_FALSE(fs::exists(strip()));
  EXPECT_EQ(query("SELECT rel, here FROM media_files"), "strips/" + hash + ".webp|0");
}

TEST_F(VideoSizes, NothingIsAskedWhenBothAreHereOrTheVideoIsNotPlayable) {
  for (const fs::path& p : {poster(), strip()}) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << "RIFF";
  }
  EXPECT_FALSE(step());
  // With the strip gone, playable = 0 is the only thing left that can make the next step answer
  // false.
  fs::remove(strip());
  quorvella_core::sync::as_origin(quorvella_core::sync::pull,
                                  [&] { quorvella_test::exec(*db.conn(), "UPDATE videos SET playable = 0"); });
  EXPECT_FALSE(step());
  EXPECT_EQ(views(), 0u);
}

}  // namespace
}  // namespace media_video_sizes_test
