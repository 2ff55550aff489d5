/*
 * Adds generated pictures to a film through add_paths and checks both the answer and the rows left
 * in runs, events and images. Other tests call the smaller steps directly: home resolves the
 * folder, check_from the source word, read_path the file on disk and store_one the bytes. The
 * fixture makes the film's folders and starts vips before a test body runs, because the tests draw
 * their pictures with vips and store them under the film's folder.
 */
#include "core/added/added.hpp"

#include <fstream>

#include <gtest/gtest.h>
#include <vips/vips8>

#include "gen/pictures/vips.hpp"
#include "tests/core/intake/fixtures.hpp"
#include "tests/core/repo/fixture.hpp"
#include "tests/support/await.hpp"
#include "tests/support/pictures.hpp"

namespace {

namespace fs = std::filesystem;
namespace added = quorvella_core::added;
using quorvella_core::Result;
using quorvella_test::bytes_of;
using quorvella_test::refusal;

class Added : public quorvella_test::Records {
 protected:
  Added() {
    quorvella_test::film_folders(dir / f.id);
    EXPECT_FALSE(quorvella_gen::pictures::vips::start().has_error());
  }
  // Pictures differ in width alone, so asking twice for one width stands for the same picture and
  // a new width for a new one.
  std::string png(int w) const { return quorvella_test::saved(vips::VImage::black(w, 8), ".png"); }
  Result<added::Inserted> add(const std::vector<std::string>& pictures, const std::optional<std::string>& folder) {
    std::vector<fs::path> paths;
    for (const auto& p : pictures) {
      // Names count up from p0.png in each call, so twins in one batch get separate paths, while a
      // later call overwrites the files of an earlier one.
      paths.push_back(dir / ("p" + std::to_string(paths.size()) + ".png"));
      // The unnamed stream closes at the end of the statement, so the bytes are on disk before
      // add_paths reads them.
      std::ofstream(paths.back(), std::ios::binary) << p;
    }
    return quorvella_test::await(rt.executor(),
                                 added::add_paths(db(), rt.blocking(), f.id, folder, "computer", std::move(paths)));
  }
  quorvella_core::runtime::Runtime rt{2};
  // Set before the constructor body runs, which needs f.id for the folders.
  quorvella_test::Film f = film();
};

TEST_F(Added, TheSameFileTwiceAndTwinsInOneBatch) {
  const auto bob = folder(f.id, "asset", "Bob", f.characters);
  const auto v1 = folder(f.id, "variant", "v1", bob);
  auto first = add({png(10), png(10), png(11)}, bob);
  ASSERT_TRUE(first) << first.error().to_string();
  // One answer comes back per path sent, twins included, so a caller can match them by position.
  ASSERT_EQ(first.value().images.size(), 3u);
  EXPECT_EQ(first.value().images[0].id, first.value().images[1].id);
  EXPECT_EQ(first.value().images[0].scene_id, v1) << "an asset's pictures go in its first variant";
  // Widths 10, 10 and 11 are two distinct pictures, so the run and the event both count 2, not 3.
  EXPECT_EQ(q("SELECT settings_json FROM runs WHERE source = 'added'"),
            R"({"prompt":"","model_id":"added","aspect":"auto","count":2,"references":[],"resolution":null})");
  EXPECT_EQ(q("SELECT data_json FROM events WHERE kind = 'images_added'"), R"({"count":2,"from":"computer"})");

  // The picture is already in v1, so the existing image is answered and no run is made.
  auto again = add({png(10)}, v1);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again.value().run_id);
  EXPECT_EQ(again.value().images[0].id, first.value().images[0].id);
  // The two counts are joined as text: "11" is one run and one event, both from the first add.
  EXPECT_EQ(q("SELECT count(*) FROM runs WHERE source = 'added'") + q("SELECT count(*) FROM events"), "11");
}

TEST_F(Added, KindFoldersAndWhereFrom) {
  folder(f.id, "asset", "Bob", f.characters);
  folder(f.id, "asset", "alice", f.characters);
  // Bob was created first and also sorts first by byte value ('B' is 66, 'a' is 97), so the hint
  // follows neither of those orders.
  EXPECT_EQ(refusal(added::home(db(), f.id, f.characters).error()), "Add it inside an asset, like alice");
  // Props holds no asset here, so the hint has no example to give.
  EXPECT_EQ(refusal(added::home(db(), f.id, f.props).error()), "Add it inside an asset");
  EXPECT_EQ(added::home(db(), f.id, std::nullopt).value(), std::nullopt);
  EXPECT_FALSE(added::home(db(), "prj_none", std::nullopt));
  EXPECT_EQ(refusal(added::check_from("Chat").error()), "from must be computer, pasted or chat");
}

TEST_F(Added, ReadingAndStoringRefusals) {
  // 25 x 1024 x 1024 bytes, exactly the limit, which still passes. One more byte is refused.
  const std::string exact = quorvella_test::padded_png(png(4), 26'214'400);
  { std::ofstream(dir / "exact.png", std::ios::binary) << exact; }
  EXPECT_TRUE(added::read_path(dir / "exact.png"));
  { std::ofstream(dir / "over.png", std::ios::binary) << exact << 'x'; }
  EXPECT_EQ(refusal(added::read_path(dir / "over.png").error()), "over.png is 26 MB; the limit is 25 MB");
  fs::create_directories(dir / "Stills");
  EXPECT_EQ(refusal(added::read_path(dir / "Stills").error()), "Couldn't read Stills as an image");
  fs::create_directories(dir / " \t ");
  // A name made of blanks would leave a hole in the sentence, so the message says "this picture".
  EXPECT_EQ(refusal(added::read_path(dir / " \t ").error()), "Couldn't read this picture as an image");

  const fs::path film_dir = dir / f.id;
  // 10,001 x 5,000 is 50,005,000 pixels, 5,000 over the limit.
  EXPECT_EQ(
      refusal(added::store_one(film_dir, "big.png", bytes_of(quorvella_test::header_only_png(10'001, 5'000))).error()),
      "big.png is 10001x5000; the limit is 50 megapixels");
  EXPECT_EQ(refusal(added::store_one(film_dir, "notes.txt", bytes_of("words")).error()),
            "Couldn't read notes.txt as an image");
  // A disk that fails is not the picture's fault.
  fs::remove_all(film_dir / "images");
  { std::ofstream(film_dir / "images") << "a file where the folder goes"; }
  auto io = added::store_one(film_dir, "fine.png", bytes_of(png(5)));
  ASSERT_FALSE(io);
  EXPECT_TRUE(io.error().is(quorvella_core::Error::Kind::Io)) << io.error().debug();
}

TEST_F(Added, ReferencesAreLooksFirstThenLoosePictures) {
  const auto look = folder(f.id, "asset", "Noir", f.looks);
  const auto lv = folder(f.id, "variant", "v1", look);
  const auto hidden_look = folder(f.id, "asset", "Pastel", f.looks);
  const auto hv = folder(f.id, "variant", "v1", hidden_look);
  auto loose = add({png(20), png(21)}, std::nullopt);
  ASSERT_TRUE(loose);
  auto in_look = add({png(22)}, lv);
  auto in_hidden = add({png(23)}, hv);
  ASSERT_TRUE(in_look && in_hidden);
  lock(lv, loose.value().images[0].id);  // also loose: listed once, as a look
  lock(hv, in_hidden.value().images[0].id);
  hide("images", in_hidden.value().images[0].id);

  auto refs = added::film_references(db(), f.id);
  ASSERT_TRUE(refs) << refs.error().to_string();
  // Width 20 is locked as a look and 21 is loose, which makes two. Width 22 sits in a variant
  // without being locked, and 23 is locked but hidden, so neither is listed.
  ASSERT_EQ(refs.value().size(), 2u);
  EXPECT_EQ(refs.value()[0].kind, "look");
  EXPECT_EQ(refs.value()[0].image.id, loose.value().images[0].id);
  EXPECT_EQ(refs.value()[1].kind, "added");
  EXPECT_EQ(refs.value()[1].label, std::nullopt);
  EXPECT_EQ(refs.value()[1].image.id, loose.value().images[1].id);

  auto listed = added::list_added(db(), f.id);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed.value().size(), 3u) << "the hidden picture is left out";
  EXPECT_EQ(listed.value()[0].from, "computer");
}

}  // namespace
