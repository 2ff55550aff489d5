/*
 * Runs store::store_video on downloads placed in temporary folders and checks both the returned
 * value and the files left on disk. One case gives it a real clip made by ffmpeg, one gives it
 * bytes that can't be read as video, and one aims it at a folder registered with bring::keep. The
 * hash is made up, and the stored file names are expected to follow from it; the byte counts
 * passed in are the real ones.
 */
#include "core/store/video.hpp"

#include <gtest/gtest.h>

#include "core/bring/keep.hpp"
#include "core/store/pictures.hpp"
#include "tests/support/command.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/pictures.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace store = quorvella_core::store;
using quorvella_test::read_file;

const std::string hash(64, 'a');

// A one-second clip, written where the runner leaves downloads: inside the film's "videos".
fs::path clip(const fs::path& film) {
  fs::create_directories(film / "videos");
  fs::path path = film / "videos" / ".download.tmp-1";
  // The name ends in ".tmp-1", which tells ffmpeg nothing about the container, so "-f mp4" has to
  // say it. "-nostdin" keeps ffmpeg from reading the terminal of the test run.
  auto r = quorvella_test::run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                "testsrc=s=96x64:r=25:d=1", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                                "yuv420p", "-f", "mp4", path.string()});
  // The function returns a path, so a gtest ASSERT can't be used here; the exception fails the
  // calling test instead.
  if (r.status != 0) throw std::runtime_error("ffmpeg failed");
  return path;
}

TEST(StoreVideo, MovesTheVideoInWithItsPosterAndStrip) {
  quorvella_test::TempDir dir;
  fs::path downloaded = clip(dir.path());
  // Read before the store, because the file is moved and its old path is gone afterwards.
  std::string bytes = read_file(downloaded);
  auto stored = store::store_video(dir.path(), downloaded, hash, bytes.size());
  ASSERT_TRUE(stored) << stored.error().to_string();
  const auto& v = stored.value();
  EXPECT_EQ(v.path, dir / "videos" / (hash + ".mp4"));
  EXPECT_FALSE(fs::exists(downloaded));
  EXPECT_EQ(read_file(v.path), bytes);
  EXPECT_TRUE(v.playable);
  EXPECT_EQ(v.bytes, bytes.size());
  EXPECT_EQ(v.probe.w, 96u);
  EXPECT_EQ(v.probe.h, 64u);
  EXPECT_EQ(v.poster_path, dir / "posters" / (hash + ".webp"));
  EXPECT_EQ(v.strip_path, dir / "strips" / (hash + ".webp"));
  auto strip = store::dims(quorvella_test::as_bytes(read_file(*v.strip_path)));
  ASSERT_TRUE(strip);
  EXPECT_EQ(strip.value().width, 3840u);
  auto poster = store::dims(quorvella_test::as_bytes(read_file(*v.poster_path)));
  ASSERT_TRUE(poster);
  // The poster keeps the clip's own 96x64 size.
  EXPECT_EQ(poster.value(), (store::Dims{96, 64}));
}

TEST(StoreVideo, AnUnreadableVideoIsKeptAndMarkedUnplayable) {
  quorvella_test::TempDir dir;
  fs::create_directories(dir / "videos");
  fs::path downloaded = dir / "videos" / ".download.tmp-2";
  quorvella_test::write_file(downloaded, std::string(4096, '\x17'));
  quorvella_test::LogCapture log;
  auto stored = store::store_video(dir.path(), downloaded, hash, 4096);
  // Unreadable content is not an error: the store succeeds, and only the playable flag, the
  // missing pictures and the single warning tell the difference.
  ASSERT_TRUE(stored) << stored.error().to_string();
  const auto& v = stored.value();
  EXPECT_TRUE(fs::exists(v.path));
  EXPECT_FALSE(v.playable);
  EXPECT_EQ(v.probe, (quorvella_core::media::Probe{"", 0, 24, 1, 0, 0, false}));
  EXPECT_FALSE(v.poster_path);
  EXPECT_FALSE(v.strip_path);
  EXPECT_FALSE(fs::exists(dir / "posters"));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].starts_with("warning: " + v.path.string() + ": can't read (")) << log.lines()[0];
  EXPECT_TRUE(log.lines()[0].ends_with("); kept, marked unplayable")) << log.lines()[0];
}

// The guard is asked before "videos" is made: a refused store changes nothing in a kept folder.
TEST(StoreVideo, AKeptFolderGetsNoVideosFolder) {
  quorvella_test::TempDir dir;
  fs::create_directories(dir / "old");
  fs::create_directories(dir / "downloads");
  fs::path downloaded = dir / "downloads" / "v.mp4";
  quorvella_test::write_file(downloaded, "not a video");
  quorvella_core::bring::keep::add(dir / "old");
  // 11 is the length of "not a video", so the size passed in agrees with the file.
  auto stored = store::store_video(dir / "old", downloaded, hash, 11);
  ASSERT_FALSE(stored);
  ASSERT_TRUE(stored.error().io());
  EXPECT_EQ(stored.error().io()->message, "that folder is kept as it was");
  EXPECT_TRUE(quorvella_test::names_in(dir / "old").empty());
  // A refusal also leaves the download where it was.
  EXPECT_TRUE(fs::exists(downloaded));
}

}  // namespace
