// The video commands through the page's dispatcher on a real core with clips made by ffmpeg:
// arguments that don't decode reach nothing, the awaited ones do their file work on the pool
// under "you", the exports' words for a failed copy, and marks joined and given back by Undo.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <vips/vips8>

#include "base/json.hpp"
#include "core/store/hash.hpp"
#include "tests/app/commands/fixture.hpp"
#include "tests/core/api/heard.hpp"
#include "tests/support/command.hpp"
#include "tests/support/pictures.hpp"

namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
namespace platform = quorvella_app::platform;
using quorvella_test::Got;
using V = std::vector<std::string>;

// Gives each test one film and two kinds of video: `clip()` has a real file that frames can be
// grabbed from, `plain()` is only rows and much quicker, enough for marks, notes and lists.
class VideoCommands : public quorvella_test::Commands {
 protected:
  // The folder has to exist before `clip()` copies a file into it, since `copy_file` makes no
  // folders.
  VideoCommands() : f(film("Harbour")) { fs::create_directories(dir / f.id / "videos"); }

  // A 2 s clip of 10 frames a second, stored as a video of a video run in S01.
  std::string clip() {
    const fs::path made = dir / "made.mp4";
    // Ten frames a second for 2 s gives 20 frames, numbered 0 to 19. With `-g 1` each of them is a
    // key frame, so any one can be decoded without those before it.
    const auto r = quorvella_test::run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=s=64x48:r=10:d=2",
                                        "-c:v", "libx264", "-preset", "ultrafast", "-g", "1", "-pix_fmt", "yuv420p",
                                        made.string()});
    if (r.status != 0) throw std::runtime_error("ffmpeg failed");
    const std::string id = plain();
    // Replaces the 4 s at 25 fps that `plain()` wrote with the numbers of the real file. The hash
    // has to be set before the copy below, because the place of the file is worked out from it.
    sql(fmt::format("UPDATE videos SET hash = '{}', ext = 'mp4', playable = 1, duration_ms = 2000, fps_num = 10, "
                    "fps_den = 1 WHERE id = '{}'",
                    quorvella_core::store::hash(quorvella_test::read_file(made)), id));
    fs::copy_file(made, stored(id));
    return id;
  }
  // A video row of 100 frames (4 s at 25 fps) on a video run of S01, with no file.
  std::string plain() {
    const std::string r = run(f.id, f.s01);
    sql(fmt::format("UPDATE runs SET media = 'video' WHERE id = '{}'", r));
    const std::string id = video(f.id, r, f.s01);
    // 4000 ms at 25 frames a second is 100 frames, numbered 0 to 99; the marks in the tests below
    // stay within that.
    sql(fmt::format("UPDATE videos SET duration_ms = 4000, fps_num = 25, fps_den = 1 WHERE id = '{}'", id));
    return id;
  }
  // The path is asked of the database and not put together here, so the tests put files where the
  // program itself will look.
  fs::path stored(const std::string& v) const { return q(fmt::format("SELECT path FROM videos_here WHERE id = '{}'", v)); }
  // The marks still in force, in order, as "10-20,22-30". Removed marks keep their row with
  // `deleted_at` set, so they have to be left out here.
  std::string marks(const std::string& v) const {
    return q(fmt::format("SELECT in_frame || '-' || out_frame FROM video_marks WHERE video_id = '{}' AND deleted_at IS "
                         "NULL ORDER BY in_frame",
                         v));
  }
  // Every review row of the video, to see that nothing changed.
  std::string review(const std::string& v) const {
    // Unlike `marks()`, this takes whole rows and the deleted ones too, so a mark removed and made
    // again, or only a changed time, shows as a difference.
    return q(fmt::format("SELECT liked, liked_at FROM videos WHERE id = '{0}'", v)) + " / " +
           q(fmt::format("SELECT * FROM video_marks WHERE video_id = '{0}' ORDER BY id", v)) + " / " +
           q(fmt::format("SELECT * FROM video_notes WHERE video_id = '{0}' ORDER BY id", v));
  }
  Got call_text(std::string_view command, const std::string& args) {
    return call(command, quorvella_base::json::parse_strict(args).value());
  }
  // Starts a call without waiting; its answer comes through the future.
  std::future<Got> start(std::string_view command, json::object args) {
    // The callback holds a share of the promise, so it is still there when the answer comes after
    // this function has returned.
    auto promise = std::make_shared<std::promise<Got>>();
    auto future = promise->get_future();
    dispatcher->invoke(command, args, platform::PageCallback([promise](bool ok, std::string text) {
                         promise->set_value(Got{ok, std::move(text), true});
                       }));
    return future;
  }

  quorvella_test::Film f;
  // Declared after the film, so listening starts only once the film has been made.
  quorvella_test::Heard heard{core.hub};
};

TEST_F(VideoCommands, ArgumentsThatDontDecodeReachNothing) {
  const std::string v = plain();
  const std::string mark = video_mark(v, 2, 6);
  video_note(v, mark, 3);
  // The broken snapshots below are made from a real one with a single key taken out, so nothing
  // but that key can be the reason they are refused.
  const Got snapshot = call("video_snapshot", json::object{{"projectId", f.id}, {"videoId", v}});
  ASSERT_TRUE(snapshot.ok) << snapshot.text;
  json::object without_notes = snapshot.value().as_object();
  without_notes.erase("notes");
  json::object mark_without_in = snapshot.value().as_object();
  mark_without_in["marks"].as_array()[0].as_object().erase("in_frame");
  // Reading the lines also empties them; what the setup caused must not be taken for the work of
  // the first case.
  heard.lines();

  // Each row has one fault: a number given as text, a fraction for a whole frame, a key left out,
  // null for a yes or no, and a snapshot broken at its top or deep inside a mark. A fault inside a
  // snapshot is still reported under the argument's own name.
  const struct {
    const char* command;
    json::object args;
    const char* key;
  } cases[] = {
      {"save_frame", {{"projectId", f.id}, {"videoId", v}, {"frame", "3"}}, "frame"},
      {"save_frame", {{"projectId", f.id}, {"videoId", v}, {"frame", 1.5}}, "frame"},
      {"mark_set", {{"projectId", f.id}, {"videoId", v}, {"b", 4}}, "a"},
      {"set_video_liked", {{"projectId", f.id}, {"videoId", v}, {"liked", nullptr}}, "liked"},
      {"video_restore", {{"projectId", f.id}, {"snapshot", without_notes}}, "snapshot"},
      {"video_restore", {{"projectId", f.id}, {"snapshot", mark_without_in}}, "snapshot"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::serialize(c.args));
    // Film, review and outbox are all compared, since a command that changed a row and put it back
    // would still leave something to sync.
    const std::string before = dump(f.id) + review(v);
    const auto rows = outbox();
    const Got got = call(c.command, c.args);
    EXPECT_FALSE(got.ok);
    // `rfind` from position 0 asks whether the text starts with this. What follows the colon is
    // the decoder's own detail and is left open.
    EXPECT_EQ(got.text.rfind(fmt::format("invalid args `{}` for command `{}`: ", c.key, c.command), 0), 0u) << got.text;
    EXPECT_EQ(dump(f.id) + review(v), before);
    EXPECT_EQ(outbox(), rows);
    EXPECT_TRUE(heard.lines().empty());
  }

  sql(fmt::format("UPDATE videos SET liked = 1, liked_at = 'x' WHERE id = '{}'", v));
  plain();  // a second run of the scene, without a liked video
  const Got all = call("scene_videos", json::object{{"projectId", f.id}, {"sceneId", f.s01}});
  ASSERT_TRUE(all.ok) << all.text;
  EXPECT_EQ(all.value().as_array().size(), 2u);
  // Null, false and leaving the argument out all mean the whole list; only true narrows it.
  EXPECT_EQ(call("scene_videos", json::object{{"projectId", f.id}, {"sceneId", f.s01}, {"likedOnly", nullptr}}).text, all.text);
  EXPECT_EQ(call("scene_videos", json::object{{"projectId", f.id}, {"sceneId", f.s01}, {"likedOnly", false}}).text, all.text);
  const Got liked = call("scene_videos", json::object{{"projectId", f.id}, {"sceneId", f.s01}, {"likedOnly", true}});
  ASSERT_TRUE(liked.ok) << liked.text;
  ASSERT_EQ(liked.value().as_array().size(), 1u);
  EXPECT_EQ(liked.value().at(0).at("video").at("id"), json::value(v));
  // The doubled braces are how fmt writes a single one: the text expected is an object with the
  // scene's id and 2. Liked or not, both videos are counted.
  EXPECT_EQ(call("video_counts", json::object{{"projectId", f.id}}).text, fmt::format(R"({{"{}":2}})", f.s01));
}

// The run-time here has one worker: an export whose file work held it would hold every other
// call too. The stored files are pipes that give their bytes only when the test writes them.
TEST_F(VideoCommands, TheExportsReadTheirFilesOnThePoolAndTheFrameIsYours) {
  const std::string v = clip();
  const std::string bytes = quorvella_test::read_file(stored(v));
  const std::string pic = image(f.id, run(f.id, f.s01), f.s01);
  const fs::path picture = q(fmt::format("SELECT path FROM images_here WHERE id = '{}'", pic));
  // The picture's folder must be there first, as `mkfifo` makes only the pipe itself.
  fs::create_directories(picture.parent_path());
  const std::string png = quorvella_test::saved(vips::VImage::black(8, 6, vips::VImage::option()->set("bands", 3)) + 90, ".png");
  // A made-up hash: the pipe is put where a video with this hash belongs, and the check below
  // confirms that the database looks in the same place.
  const std::string pipe_hash(64, 'b');
  const fs::path piped_video = dir / f.id / "videos" / (pipe_hash + ".mp4");
  // Opening a pipe to read waits until somebody opens it to write, so each export stands still for
  // as long as the test wants, with no sleeping or guessing at times.
  ASSERT_EQ(::mkfifo(piped_video.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(picture.c_str(), 0600), 0);
  const std::string piped = plain();
  sql(fmt::format("UPDATE videos SET hash = '{}', ext = 'mp4', playable = 1 WHERE id = '{}'", pipe_hash, piped));
  ASSERT_EQ(stored(piped), piped_video);

  auto video_out = start("export_video", {{"projectId", f.id}, {"videoId", piped}, {"dest", (dir / "out.mp4").string()}});
  auto image_out = start("export_image", {{"projectId", f.id}, {"imageId", pic}, {"dest", (dir / "out.png").string()}});
  // Both wait on their pipes while a frame is grabbed and stored.
  const Got saved = call("save_frame", json::object{{"projectId", f.id}, {"videoId", v}, {"frame", 4}});
  // An answer here is the proof: had either export kept the only worker waiting on its pipe, this
  // call would never have come back.
  ASSERT_TRUE(saved.ok) << saved.text;
  const json::value frame = saved.value();
  EXPECT_EQ(frame.at("existed"), json::value(false));
  // Shows that the export was still waiting when the frame was done, and hadn't simply finished
  // first.
  EXPECT_EQ(video_out.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  for (const auto& [pipe, content] : {std::pair{piped_video, bytes}, std::pair{picture, png}}) {
    // Opening to write waits in turn for a reader, so getting past this line means the export
    // really has the pipe open. Closing it after the write gives the reader its end of file;
    // without that the export would go on waiting for more bytes.
    const int fd = ::open(pipe.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
  }
  // The limit turns an export that hangs into a failed test, not one that never ends.
  ASSERT_EQ(video_out.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  ASSERT_EQ(image_out.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(video_out.get().said(), "ok");
  EXPECT_EQ(image_out.get().said(), "ok");
  EXPECT_EQ(quorvella_test::read_file(dir / "out.mp4"), bytes);
  EXPECT_EQ(quorvella_test::read_file(dir / "out.png"), png);

  const std::string run_id(frame.at("run_id").as_string());
  const std::string image_id(frame.at("image_id").as_string());
  EXPECT_EQ(q(fmt::format("SELECT DISTINCT origin FROM sync_outbox WHERE row_id IN ('{}', '{}')", run_id, image_id)), "you");
  // Two tables means that both the run and its picture are in the outbox. Without this the check
  // above would also pass if only one of them were there.
  EXPECT_EQ(q(fmt::format("SELECT count(DISTINCT tbl) FROM sync_outbox WHERE row_id IN ('{}', '{}')", run_id, image_id)), "2");
}

TEST_F(VideoCommands, AFramePressedTwiceAtOnceIsOneRunAndTheEndsAreClamped) {
  const std::string v = clip();
  // Starts the command without waiting, so the second press is made before the first one's answer
  // is read.
  auto save = [&](std::int64_t n) { return start("save_frame", {{"projectId", f.id}, {"videoId", v}, {"frame", n}}); };
  auto first = save(7);
  auto second = save(7);
  std::vector<json::value> got;
  for (auto* answer : {&first, &second}) {
    ASSERT_EQ(answer->wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const Got g = answer->get();
    ASSERT_TRUE(g.ok) << g.text;
    got.push_back(g.value());
  }
  // Both presses name the same run and picture, whichever came first; the test doesn't depend on
  // which one won.
  EXPECT_EQ(got[0].at("run_id"), got[1].at("run_id"));
  EXPECT_EQ(got[0].at("image_id"), got[1].at("image_id"));
  // One made the run; the other found it, before its grab or inside its own unit of work.
  EXPECT_NE(got[0].at("existed"), got[1].at("existed"));
  EXPECT_EQ(q(fmt::format("SELECT count(*) FROM runs WHERE frame_of_video_id = '{}'", v)), "1");
  // Long after the first two, the same frame is still found and not made again.
  const Got again = call("save_frame", json::object{{"projectId", f.id}, {"videoId", v}, {"frame", 7}});
  EXPECT_EQ(again.value().at("existed"), json::value(true));

  // The clip's frames run from 0 to 19, so -5 is stored as 0 and 1000000 as 19. A frame outside
  // the clip is moved to the nearest end, not refused.
  for (const auto& [asked, stored_as] : {std::pair{-5, "0"}, std::pair{1000000, "19"}}) {
    const Got g = call("save_frame", json::object{{"projectId", f.id}, {"videoId", v}, {"frame", asked}});
    ASSERT_TRUE(g.ok) << g.text;
    EXPECT_EQ(q(fmt::format("SELECT frame_index FROM runs WHERE id = '{}'", std::string(g.value().at("run_id").as_string()))),
              stored_as);
  }
}

TEST_F(VideoCommands, ExportsWriteAPngAndAFailedCopyLeavesThePlaceAsItWas) {
  const std::string r = run(f.id, f.s01);
  const auto picture = vips::VImage::black(8, 6, vips::VImage::option()->set("bands", 3)) + 90;
  // The row comes first because the file's place is read from it; then the bytes are written
  // there, whatever format they are in.
  auto stored_picture = [&](const std::string& bytes) {
    const std::string id = image(f.id, r, f.s01);
    const fs::path path = q(fmt::format("SELECT path FROM images_here WHERE id = '{}'", id));
    fs::create_directories(path.parent_path());
    quorvella_test::write_file(path, bytes);
    return id;
  };
  auto export_image = [&](const std::string& id, const fs::path& dest) {
    return call("export_image", json::object{{"projectId", f.id}, {"imageId", id}, {"dest", dest.string()}});
  };
  const std::string png = quorvella_test::saved(picture, ".png");
  // A picture that is a PNG already is copied byte for byte.
  EXPECT_EQ(export_image(stored_picture(png), dir / "a.png").said(), "ok");
  EXPECT_EQ(quorvella_test::read_file(dir / "a.png"), png);
  // A JPEG is turned into a PNG. Its bytes can't be known beforehand, so the file signature and
  // the size are checked: eight bytes, then 8 by 6 after decoding.
  EXPECT_EQ(export_image(stored_picture(quorvella_test::saved(picture, ".jpg")), dir / "b.png").said(), "ok");
  const std::string written = quorvella_test::read_file(dir / "b.png");
  EXPECT_EQ(written.substr(0, 8), "\x89PNG\r\n\x1a\n");
  const auto back = vips::VImage::new_from_buffer(written.data(), written.size(), "");
  EXPECT_EQ(back.width(), 8);
  EXPECT_EQ(back.height(), 6);

  // The rename over a folder fails: the copy's sentence, and the folder holds what it held.
  const std::string v = clip();
  const fs::path place = dir / "place";
  // The destination is a folder with a file in it, which a file can't be renamed over. So the copy
  // fails at its last step, when the bytes have already been written somewhere.
  fs::create_directories(place / "taken.mp4");
  quorvella_test::write_file(place / "taken.mp4" / "inside", "kept");
  const Got over = call("export_video", json::object{{"projectId", f.id}, {"videoId", v}, {"dest", (place / "taken.mp4").string()}});
  EXPECT_FALSE(over.ok);
  EXPECT_EQ(over.text, "Something went wrong. Try again.");
  // Lists everything under the place, so a half-made copy left beside the destination would show
  // up as one more name.
  V left;
  for (const auto& e : fs::recursive_directory_iterator(place)) left.push_back(e.path().lexically_relative(place).string());
  // Folders are walked in no set order, so the names are sorted before they are compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (V{"taken.mp4", "taken.mp4/inside"}));
  EXPECT_EQ(quorvella_test::read_file(place / "taken.mp4" / "inside"), "kept");

  // A file the cloud has not brought here yet.
  with_media();
  fs::remove(stored(v));
  // The destination holds an older file this time. It must still say "old" afterwards, so the
  // source has to be found before the destination is opened or emptied.
  quorvella_test::write_file(place / "old.mp4", "old");
  const Got missing = call("export_video", json::object{{"projectId", f.id}, {"videoId", v}, {"dest", (place / "old.mp4").string()}});
  EXPECT_EQ(missing.text, "This file is missing");
  EXPECT_EQ(quorvella_test::read_file(place / "old.mp4"), "old");
  // The same rule for a picture: the row is there but its file is gone, and the older file at the
  // destination stays.
  const std::string gone = stored_picture(png);
  fs::remove(q(fmt::format("SELECT path FROM images_here WHERE id = '{}'", gone)));
  EXPECT_EQ(export_image(gone, place / "old.mp4").text, "This file is missing");
  EXPECT_EQ(quorvella_test::read_file(place / "old.mp4"), "old");
}

TEST_F(VideoCommands, MarksThatTouchJoinAndUndoGivesThemBack) {
  const std::string v = plain();
  auto set = [&](const std::string& video, int a, int b) {
    return call("mark_set", json::object{{"projectId", f.id}, {"videoId", video}, {"a", a}, {"b", b}});
  };
  const std::string touching = video_mark(v, 21, 30);
  // The note hangs on the mark that is about to be joined, to see where it goes and whether Undo
  // brings it back.
  const std::string on_it = video_note(v, touching, 25);
  const Got before = call("video_snapshot", json::object{{"projectId", f.id}, {"videoId", v}});
  ASSERT_TRUE(before.ok) << before.text;

  // The ends are given backwards, and 20 to 10 is taken as 10 to 20. Both ends belong to a mark,
  // so 20 and 21 are neighbours with no frame between them, and the two marks become one from 10
  // to 30.
  const Got joined = set(v, 20, 10);
  ASSERT_TRUE(joined.ok) << joined.text;
  ASSERT_EQ(joined.value().at("marks").as_array().size(), 1u);
  const json::value mark = joined.value().at("marks").at(0);
  EXPECT_EQ(marks(v), "10-30");
  // Marking a part also likes the video, so Undo has to take back the like as well as the mark.
  EXPECT_EQ(joined.value().at("liked"), json::value(true));
  // The note now belongs to the joined mark; left on a mark that is gone, it would belong to
  // nothing.
  EXPECT_EQ(q(fmt::format("SELECT mark_id FROM video_notes WHERE id = '{}'", on_it)), std::string(mark.at("id").as_string()));

  const std::string apart_video = plain();
  // Here the other mark starts at 22, and frame 21 lies between the two. One free frame is enough
  // to keep them apart.
  video_mark(apart_video, 22, 30);
  ASSERT_TRUE(set(apart_video, 10, 20).ok);
  EXPECT_EQ(marks(apart_video), "10-20,22-30");

  const Got restored = call("video_restore", json::object{{"projectId", f.id}, {"snapshot", before.value()}});
  ASSERT_TRUE(restored.ok) << restored.text;
  // Undo puts back the old mark with its own id and not just the same range: the note below points
  // to `touching` again.
  EXPECT_EQ(marks(v), "21-30");
  EXPECT_EQ(restored.value().at("liked"), json::value(false));
  EXPECT_EQ(q(fmt::format("SELECT mark_id FROM video_notes WHERE id = '{}'", on_it)), touching);

  // A snapshot that names another video in one of its marks changes nothing.
  json::object mixed = before.value().as_object();
  mixed["marks"].as_array()[0].as_object()["video_id"] = apart_video;
  // A new mark makes the video differ from the snapshot. Otherwise a restore that was wrongly
  // carried out could change nothing and go unseen.
  ASSERT_TRUE(set(v, 0, 3).ok);
  heard.lines();
  // Both videos are compared, the one the snapshot is of and the one its mark names, so a restore
  // done in part is caught on either side.
  const std::string kept = review(v) + review(apart_video);
  const Got refused = call("video_restore", json::object{{"projectId", f.id}, {"snapshot", mixed}});
  EXPECT_EQ(refused.text, "That undo belongs to another video");
  EXPECT_EQ(review(v) + review(apart_video), kept);
  EXPECT_TRUE(heard.lines().empty());
}

// Each writing command tells the page about its video; the two readers of the review tell nothing.
TEST_F(VideoCommands, EachWritingCommandAnnouncesItsVideo) {
  const std::string v = plain();
  const std::string m = video_mark(v, 40, 50);
  const Got own = call("video_note_add", json::object{{"projectId", f.id}, {"videoId", v}, {"frame", 5}, {"text", "dark"}});
  ASSERT_TRUE(own.ok) << own.text;
  const std::string n(own.value().at("id").as_string());
  // Taken while the mark and the note are both in place, for the restore further down the table.
  const Got snapshot = call("video_snapshot", json::object{{"projectId", f.id}, {"videoId", v}});
  ASSERT_TRUE(snapshot.ok) << snapshot.text;
  const std::string changed = "video_changed " + f.id;
  // The rows run in this order on one video and lean on each other. The restore brings the mark
  // back to 40-50 and the note to its first text, whatever the rows before it did, so the removal
  // and the deletion after it still find what they name.
  const struct {
    const char* command;
    json::object args;
    V events;
  } cases[] = {
      {"video_notes", {{"projectId", f.id}, {"videoId", v}}, {}},
      {"video_snapshot", {{"projectId", f.id}, {"videoId", v}}, {}},
      {"get_video", {{"projectId", f.id}, {"videoId", v}}, {}},
      {"mark_set", {{"projectId", f.id}, {"videoId", v}, {"a", 1}, {"b", 2}}, {changed}},
      {"mark_trim", {{"projectId", f.id}, {"markId", m}, {"a", 60}, {"b", 70}}, {changed}},
      {"mark_whole", {{"projectId", f.id}, {"videoId", v}}, {changed}},
      {"video_note_add", {{"projectId", f.id}, {"videoId", v}, {"frame", 8}, {"text", " more light "}}, {changed}},
      {"video_note_edit", {{"projectId", f.id}, {"noteId", n}, {"text", "less"}}, {changed}},
      {"video_note_done", {{"projectId", f.id}, {"noteId", n}, {"done", true}}, {changed}},
      {"video_restore", {{"projectId", f.id}, {"snapshot", snapshot.value()}}, {changed}},
      {"mark_remove", {{"projectId", f.id}, {"markId", m}}, {changed}},
      {"set_video_liked", {{"projectId", f.id}, {"videoId", v}, {"liked", false}}, {changed}},
      {"video_note_delete", {{"projectId", f.id}, {"videoId", v}, {"noteId", n}}, {changed}},
  };
  heard.lines();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const Got got = call(c.command, c.args);
    EXPECT_TRUE(got.ok) << got.text;
    // The whole list is compared: a writing command tells the page exactly once, and a reading one
    // not at all.
    EXPECT_EQ(heard.lines(), c.events);
  }
  // The count has no condition on `deleted_at`, so it finds the note's row although the restore
  // has removed the note.
  EXPECT_EQ(q(fmt::format("SELECT count(*) FROM video_notes WHERE text = 'more light'")), "1");  // trimmed; the restore took it away
}

}  // namespace
