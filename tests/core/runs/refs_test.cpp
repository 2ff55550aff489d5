/*
 * Checks how a reference written as text, such as "img:" with an id, is turned into the file to
 * read, and which words refuse it. `answer` folds both results of reference_path into one string,
 * so a test can compare a file name or a refusal in the same way. The rows and files come from the
 * fixture, and some are then damaged on purpose. Later tests go on to files still in the cloud,
 * the frames of a video, and the picture that is really sent for a run.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "tests/core/runs/local.hpp"
#include "tests/fakes/fake_media.hpp"

namespace {

namespace models = quorvella_gen::models;

struct ReferenceFiles : quorvella_test::Local {
  // The index counts from 0 but the messages count from 1: index 2 is refused as "reference 3".
  std::string answer(const std::string& source, std::size_t index = 0) {
    auto path = runner.reference_path(f.id, index, source);
    return path ? "ok " + path.value().filename().string() : quorvella_test::refusal(path.error());
  }
  // Gives the path stored in the row, whether or not a file is there, so tests can also use it to
  // make or await the file.
  std::string file_of(const std::string& image) const {
    return q(fmt::format("SELECT path FROM images_here WHERE id = '{}'", image));
  }
};

TEST_F(ReferenceFiles, Refusals) {
  const std::string good = picture(f.id, f.s01);
  const std::string hidden = picture(f.id, f.s01);
  hide("images", hidden);
  auto other = film("Other");
  const std::string elsewhere = picture(other.id, other.s01);
  // A row alone: no file is put behind it, unlike the two images below.
  const std::string no_file = image(f.id, run(f.id, f.s01), f.s01);
  const std::string text = image(f.id, run(f.id, f.s01), f.s01);
  put_file(text);  // a few letters in a file named .png
  const std::string empty = image(f.id, run(f.id, f.s01), f.s01);
  put_file(empty);
  // Emptied after it was written, so the file exists and only its content is wrong. It must be
  // refused as unreadable, not as missing.
  std::filesystem::resize_file(file_of(empty), 0);

  struct Case {
    std::string source;
    std::size_t index;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"img:", 0, "reference 1 is not valid"},
      {"pic:" + good, 0, "reference 1 is not valid"},
      {"", 2, "reference 3 is not valid"},
      {"img:" + hidden, 1, "Reference 2's image was deleted"},
      {"img:" + elsewhere, 0, "Reference 1 no longer exists"},
      {"img:img_none", 0, "Reference 1 no longer exists"},
      {"up:upl_none", 0, "Reference 1 no longer exists"},
      {"var:scn_none", 0, "Reference 1 no longer exists"},
      {"img:" + no_file, 0, "Reference 1's file is missing"},
      {"img:" + text, 0, "Reference 1 can't be read as an image"},
      {"img:" + empty, 0, "Reference 1 can't be read as an image"},
      {"img:" + good, 0, "ok " + std::filesystem::path(file_of(good)).filename().string()},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(c.source, c.index), c.want) << c.source;

  // A look-up that fails outright says the same: the reference can't be used.
  sql("CREATE TEMP VIEW uploads_here AS SELECT 'x' AS id");
  EXPECT_EQ(answer("up:upl_none", 0), "Reference 1 no longer exists");
  sql("DROP VIEW temp.uploads_here");
}

// A reference file emptied and written again while it is checked gives either answer, and the
// process lives: a file shrinking under a mapping of it would end it.
TEST_F(ReferenceFiles, AFileRewrittenWhileItIsCheckedIsNoCrash) {
  const std::string good = picture(f.id, f.s01);
  const std::string path = file_of(good);
  std::ifstream in(path, std::ios::binary);
  // The content is kept before the writer starts, as the file can be empty at any moment after
  // that. An empty copy would leave nothing to write back, hence the check below.
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(bytes.empty());
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Opened for writing in place, so the checks meet the same file shrinking and growing, not a
    // new one under its name.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    while (fd >= 0 && !done) {
      (void)::ftruncate(fd, 0);
      (void)::pwrite(fd, bytes.data(), bytes.size(), 0);
    }
    if (fd >= 0) ::close(fd);
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < until) answer("img:" + good);
  // The writer looks at the flag only between rounds, so it stops after a write, not after a
  // truncation. Once it is joined the file is whole again, and the last check can expect a
  // definite answer.
  done = true;
  writer.join();
  EXPECT_EQ(answer("img:" + good), "ok " + std::filesystem::path(path).filename().string());
}

TEST_F(ReferenceFiles, UploadsAndVariantsResolveToTheirFiles) {
  const std::string master = picture(f.id, f.s01);
  const std::string asset = folder(f.id, "asset", "Mira", f.characters);
  const std::string variant = folder(f.id, "variant", "Coat", asset);
  // The variant has no file of its own; it resolves to the picture locked here.
  lock(variant, master);
  EXPECT_EQ(answer("var:" + variant), "ok " + std::filesystem::path(file_of(master)).filename().string());

  const std::string png = file_of(picture(f.id, f.s01));
  // Stands as the upload's file name together with ext. It isn't the real hash of the copied
  // picture, so the test also shows that the content isn't compared with it.
  const std::string hash(64, 'a');
  sql(fmt::format("INSERT INTO uploads (id, project_id, sha256, ext, purpose, created_at) "
                  "VALUES ('upl_1', '{}', '{}', 'png', 'reference', 'x')",
                  f.id, hash));
  std::filesystem::create_directories(dir / f.id / "uploads");
  std::filesystem::copy_file(png, dir / f.id / "uploads" / (hash + ".png"));
  auto up = runner.reference_path(f.id, 0, "up:upl_1");
  ASSERT_TRUE(up) << up.error().to_string();
}

TEST_F(ReferenceFiles, AMissingFileIsAskedOfTheCloudWithoutWaiting) {
  const std::string png = file_of(picture(f.id, f.s01));
  std::ifstream in(png, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string away = image(f.id, run(f.id, f.s01), f.s01);
  const std::string lost = image(f.id, run(f.id, f.s01), f.s01);
  const std::string strange = image(f.id, run(f.id, f.s01), f.s01);
  // An engine of no database comes first and knows a path: it is never asked.
  auto stranger = quorvella_test::FakeMedia::make();
  stranger->knows(file_of(strange),
                  {f.id, quorvella_core::blobs::Original{"h3"}, bytes, std::chrono::milliseconds(0), false});
  auto media = quorvella_test::FakeMedia::make(&db());
  // The delay of 1000 ms is far above the 250 ms allowed for the answer below, so an answer that
  // waited for the download would fail the test.
  media->knows(file_of(away), {f.id, quorvella_core::blobs::Original{"h1"}, bytes, std::chrono::milliseconds(1000), false});
  media->knows(file_of(lost), {f.id, quorvella_core::blobs::Original{"h2"}, "", std::chrono::milliseconds(0), true});
  const std::string away_name = "ok " + std::filesystem::path(file_of(away)).filename().string();

  // Offline, nothing is started and the file is missing.
  media->set_halted(true);
  EXPECT_EQ(answer("img:" + away), "Reference 1's file is missing");
  EXPECT_TRUE(std::ranges::none_of(media->calls(), [](const std::string& c) { return c.starts_with("fetching"); }));
  media->set_halted(false);

  // The first ask starts the download and answers at once: a file on its way is the reference's
  // (the run brings it before it reads it).
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(answer("img:" + away), away_name);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(250));
  EXPECT_FALSE(std::filesystem::exists(file_of(away)));
  EXPECT_EQ(answer("img:" + away), away_name);
  // Waits up to 1000 times 5 ms, which is 5 s, enough for the delay of one second.
  for (int i = 0; i < 1000 && !std::filesystem::exists(file_of(away)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(answer("img:" + away), away_name);

  // One that ended without the file is missing (it ends at once, but on a thread of its own).
  std::string lost_answer = answer("img:" + lost);
  // The first answer may still count the file as on its way, so it is asked again until the failed
  // download shows.
  for (int i = 0; i < 1000 && lost_answer != "Reference 1's file is missing"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    lost_answer = answer("img:" + lost);
  }
  EXPECT_EQ(lost_answer, "Reference 1's file is missing");

  // Only the engine without a database knows this path, so the file counts as missing although its
  // bytes could be had there.
  EXPECT_EQ(answer("img:" + strange), "Reference 1's file is missing");
  EXPECT_TRUE(stranger->calls().empty());
}

TEST_F(ReferenceFiles, FramesAndTheFileToSend) {
  auto s = settings("kling-4");
  const std::string frame = picture(f.id, f.s01);
  // The start is a real picture and the end is not, so the refusal names the end. With both gone,
  // further down, the start is named first. Without either the settings pass, as frames are
  // optional.
  s.video = models::VideoSettings{models::Ref::make("img:" + frame, models::RefKind::plain),
                                  models::Ref::make("img:gone", models::RefKind::plain), 5, false};
  auto frames = runner.frame_paths(f.id, s);
  ASSERT_FALSE(frames);
  EXPECT_EQ(quorvella_test::refusal(frames.error()), "End is missing");
  s.video->start = models::Ref::make("img:gone", models::RefKind::plain);
  EXPECT_EQ(quorvella_test::refusal(runner.frame_paths(f.id, s).error()), "Start is missing");
  s.video->start.reset();
  s.video->end.reset();
  EXPECT_TRUE(runner.frame_paths(f.id, s));

  // A variant's reference is sent as the picture recorded when the run was made.
  const std::string first = picture(f.id, f.s01);
  const std::string later = picture(f.id, f.s01);
  const std::string asset = folder(f.id, "asset", "Mira", f.characters);
  const std::string variant = folder(f.id, "variant", "Coat", asset);
  lock(variant, later);
  const std::string sent = run(f.id, f.s01);
  sql(fmt::format("INSERT INTO run_references (run_id, position, image_id, variant_id, role) "
                  "VALUES ('{}', 0, '{}', '{}', 'ref')",
                  sent, first, variant));
  // Position 0 has a recorded picture, which wins over the variant's present one, so locking
  // another picture later doesn't change what an older run sends. Position 1 has no record and
  // falls back to the picture locked now.
  EXPECT_EQ(runner.send_path(sent, f.id, 0, "var:" + variant).value(), file_of(first));
  EXPECT_EQ(runner.send_path(sent, f.id, 1, "var:" + variant).value(), file_of(later));
  EXPECT_EQ(runner.project_dir(f.id).value(), (dir / f.id).string());
}

}  // namespace
