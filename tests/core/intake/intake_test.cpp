/*
 * Feeds pictures, paths and broken files to the intake and checks what is stored and the exact
 * wording of refusals. The Intake tests own a film with its folders and a records database, and
 * run the intake's coroutines on a runtime while the test thread waits. The Converter tests call
 * heic_to_jpeg directly with small shell scripts in the converter's place, so they can make it
 * hang, fail or produce nothing.
 */
#include "core/intake/intake.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <set>

#include <gtest/gtest.h>
#include <vips/vips8>

#include "core/intake/heic.hpp"
#include "core/intake/prepare.hpp"
#include "core/store/files.hpp"
#include "core/store/pictures.hpp"
#include "gen/pictures/vips.hpp"
#include "tests/core/intake/fixtures.hpp"
#include "tests/core/repo/fixture.hpp"
#include "tests/support/await.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/pictures.hpp"

namespace {

namespace fs = std::filesystem;
namespace intake = quorvella_core::intake;
namespace store = quorvella_core::store;
using quorvella_core::Result;
using quorvella_core::repo::uploads::Upload;
using quorvella_test::bytes_of;
using quorvella_test::refusal;

std::string prepared_refusal(std::string_view bytes) {
  auto r = intake::prepare(bytes_of(bytes));
  return r ? "accepted" : refusal(r.error());
}

class Intake : public quorvella_test::Records {
 protected:
  Intake() {
    // The member initialisers below have run by now, so the film and its id exist. libvips has to
    // be started before a test body builds its first picture.
    quorvella_test::film_folders(dir / f.id);
    EXPECT_FALSE(quorvella_gen::pictures::vips::start().has_error());
    intake::set_converter({quorvella_test::paths::heic});
  }
  Result<Upload> add_bytes(std::string_view bytes, const std::string& purpose = "reference") {
    return quorvella_test::await(rt.executor(), intake::add_bytes(db(), rt.blocking(), f.id, bytes_of(bytes), purpose));
  }
  // An empty film means the fixture's own, which leaves callers free to name one that doesn't
  // exist.
  Result<Upload> add_path(const fs::path& path, const std::string& purpose = "reference",
                          const std::string& film = "") {
    return quorvella_test::await(rt.executor(),
                                 intake::add_path(db(), rt.blocking(), film.empty() ? f.id : film, path, purpose));
  }
  quorvella_core::runtime::Runtime rt{2};
  quorvella_test::Film f = film();
};

TEST_F(Intake, SizeAndPixelBoundaries) {
  const std::string png = quorvella_test::saved(vips::VImage::black(8, 8), ".png");
  EXPECT_EQ(prepared_refusal(quorvella_test::padded_png(png, 26'214'400)), "accepted");
  // The limit is 25 * 1,048,576 = 26,214,400 bytes and is itself allowed. One byte more is rounded
  // up to 26 MB, so the message doesn't say 25 MB against a limit of 25.
  EXPECT_EQ(prepared_refusal(quorvella_test::padded_png(png, 26'214'401)), "That file is 26 MB; the limit is 25 MB");
  // The pixel limit is read from the header alone.
  EXPECT_EQ(prepared_refusal(quorvella_test::header_only_png(10'000, 5'000)), "accepted");
  // 10,000 x 5,000 is exactly 50,000,000 pixels and passes; one more column makes 50,005,000.
  EXPECT_EQ(prepared_refusal(quorvella_test::header_only_png(10'001, 5'000)),
            "That image is 10001x5000; the limit is 50 megapixels");
}

TEST_F(Intake, FormatsOtherThanPngJpegWebpAreRefused) {
  const auto picture = vips::VImage::black(16, 16);
  const std::string format = "That isn't an image we can use; use PNG, JPEG, WebP or HEIC";
  EXPECT_EQ(prepared_refusal(quorvella_test::saved(picture, ".gif")), format);
  EXPECT_EQ(prepared_refusal(quorvella_test::saved(picture, ".tif")), format);
  // AVIF shares its container format with HEIC, so the container alone must not get a file
  // accepted.
  EXPECT_EQ(prepared_refusal(quorvella_test::saved(picture, ".avif")), format);
  EXPECT_EQ(prepared_refusal("%PDF-1.4\n%\xe2\xe3\xcf\xd3\n"), format);
  EXPECT_EQ(prepared_refusal("just some words"), format);
  EXPECT_EQ(prepared_refusal(quorvella_test::saved(picture, ".webp")), "accepted");
}

TEST_F(Intake, HeicOfEitherBrandIsStoredAsJpeg) {
  const std::string heic = quorvella_test::saved(vips::VImage::black(64, 48), ".heic");
  // The second round has the same picture under the generic HEIF brand, which must be converted as
  // well.
  for (const std::string& bytes : {heic, quorvella_test::with_brand(heic, "mif1")}) {
    auto up = add_bytes(bytes);
    ASSERT_TRUE(up) << up.error().to_string();
    EXPECT_TRUE(up.value().path.ends_with(".jpg")) << up.value().path;
    auto stored = store::read_file(up.value().path);
    ASSERT_TRUE(stored);
    EXPECT_EQ(store::format_of(stored.value()), store::Format::Jpeg);
    EXPECT_EQ(up.value().w, 64);
    EXPECT_EQ(up.value().h, 48);
  }
}

TEST_F(Intake, PathsPurposesAndOneUploadPerFilmHashAndPurpose) {
  const std::string png = quorvella_test::saved(vips::VImage::black(20, 10), ".png");
  { std::ofstream(dir / "photo.jpg", std::ios::binary) << png; }
  auto first = add_path(dir / "photo.jpg");
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_TRUE(first.value().path.ends_with(".png")) << "told by content, not by name";
  auto again = add_bytes(png);
  ASSERT_TRUE(again);
  EXPECT_EQ(again.value().id, first.value().id);
  auto discussion = add_bytes(png, "discussion");
  ASSERT_TRUE(discussion);
  EXPECT_NE(discussion.value().id, first.value().id);
  // A second purpose makes a second row, but both rows point at the one stored file.
  EXPECT_EQ(discussion.value().path, first.value().path);
  EXPECT_EQ(q("SELECT purpose FROM uploads ORDER BY purpose"), "discussion,reference");

  EXPECT_EQ(refusal(add_bytes(png, "Reference").error()), "purpose must be discussion or reference");
  EXPECT_EQ(refusal(add_path(dir.path(), "reference").error()), "That's a folder, not an image");
  EXPECT_EQ(refusal(add_path(dir / "missing.png").error()), "That file can't be opened");
  EXPECT_FALSE(add_path(dir / "photo.jpg", "reference", "prj_none"));

  // Refused from its metadata: not a byte of it is read.
  const fs::path sparse = quorvella_test::sparse_file(dir / "huge.png", std::uint64_t{2} << 30);
  EXPECT_EQ(refusal(add_path(sparse).error()), "That file is 2048 MB; the limit is 25 MB");
  EXPECT_EQ(q("SELECT count(*) FROM uploads"), "2");
}

TEST_F(Intake, TwoAtOnceGiveOneUpload) {
  const std::string png = quorvella_test::saved(vips::VImage::black(30, 10), ".png");
  std::vector<std::future<std::optional<Result<Upload>>>> runs;
  // Eight identical adds may overlap on two runtime threads; whichever wins, the others must come
  // back with its id.
  for (int i = 0; i < 8; ++i) {
    runs.push_back(
        quorvella_test::start(rt.executor(), intake::add_bytes(db(), rt.blocking(), f.id, bytes_of(png), "reference")));
  }
  std::set<std::string> ids;
  for (auto& r : runs) {
    auto up = std::move(*r.get());
    ASSERT_TRUE(up);
    ids.insert(up.value().id);
  }
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(q("SELECT count(*) FROM uploads"), "1");
}

// Stand-ins for the converter, each a small shell script.
class Converter : public ::testing::Test {
 protected:
  // Temporary files go to a folder of the test's own, so tmp_empty shows whether a conversion left
  // something behind. The scripts sit in bin and don't disturb that check.
  Converter() { ::setenv("TMPDIR", tmp.path().c_str(), 1); }
  ~Converter() override { ::unsetenv("TMPDIR"); }
  fs::path script(const std::string& name, const std::string& body) {
    const fs::path p = bin / name;
    std::ofstream(p) << "#!/bin/sh\n" << body;
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  bool tmp_empty() const { return fs::is_empty(tmp.path()); }
  quorvella_test::TempDir bin, tmp;
  // The length 12 is given because the text starts with NUL bytes, which would otherwise end it at
  // once. The literal is split since \x18 followed directly by f would be read as one longer hex
  // escape.
  const std::string heic = std::string(
                               "\0\0\0\x18"
                               "ftypheic",
                               12) +
                           "rest";
};

TEST_F(Converter, OneThatHangsIsKilledWithWhatItStartedAfterTheLimit) {
  const fs::path pids = bin / "pids";
  // The script notes the pid of its background sleep, then its own, and waits, so both can be
  // looked up afterwards.
  const auto hangs =
      script("hangs", "sleep 60 & echo $! > " + pids.string() + "\necho $$ >> " + pids.string() + "\nwait\n");
  const auto began = std::chrono::steady_clock::now();
  auto r = intake::heic_to_jpeg(quorvella_test::as_bytes(heic), {hangs, std::chrono::milliseconds(400)});
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(r);
  EXPECT_EQ(refusal(r.error()), "Couldn't read this HEIC file; export it as JPEG");
  // The lower bound shows the limit was waited out rather than the script failing early; the upper
  // one, far under the sleep's 60 seconds, shows that the child was not waited for.
  EXPECT_GE(took, std::chrono::milliseconds(400));
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_TRUE(tmp_empty());
  std::ifstream in(pids);
  std::vector<pid_t> started;
  for (pid_t pid; in >> pid;) started.push_back(pid);
  ASSERT_EQ(started.size(), 2u) << "the converter and its child";
  for (pid_t pid : started) EXPECT_TRUE(quorvella_test::gone(pid)) << pid;
}

TEST_F(Converter, FailingOrSilentConvertersAreRefused) {
  // Exit status 0 without output must be refused too, so success can't be judged by status alone.
  for (const auto& body : {std::string("exit 1\n"), std::string("exit 0\n")}) {
    auto r = intake::heic_to_jpeg(quorvella_test::as_bytes(heic), {script("c", body), std::chrono::seconds(5)});
    ASSERT_FALSE(r);
    EXPECT_EQ(refusal(r.error()), "Couldn't read this HEIC file; export it as JPEG") << body;
    EXPECT_TRUE(tmp_empty());
  }
  // A converter that can't be started gives the same refusal as one that fails.
  auto missing = intake::heic_to_jpeg(quorvella_test::as_bytes(heic), {bin / "none", std::chrono::seconds(5)});
  ASSERT_FALSE(missing);
  EXPECT_EQ(refusal(missing.error()), "Couldn't read this HEIC file; export it as JPEG");
  EXPECT_TRUE(tmp_empty());
}

}  // namespace
