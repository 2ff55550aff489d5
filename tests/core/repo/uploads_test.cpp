// Upload records: one per film, content hash and purpose, listed newest first.
#include "core/repo/uploads.hpp"

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "tests/core/repo/fixture.hpp"

namespace {

namespace json = quorvella_base::json;
namespace sync = quorvella_core::sync;
namespace uploads = quorvella_core::repo::uploads;
using quorvella_core::Error;

// One hash shared by the tests, so that two adds differ only in what the test changes: film,
// purpose, extension or size.
class Uploads : public quorvella_test::Records {
 protected:
  const std::string hash = std::string(64, 'c');
};

TEST_F(Uploads, OnePicturePerFilmAndPurposeKeepsItsFirstRecording) {
  auto f = film();
  auto other = film("Other");
  auto first = uploads::insert_upload(db(), f.id, "png", hash, "reference", 640, 480).value();
  // Film, hash and purpose are the same, so the jpg extension and the 10 by 10 size are ignored
  // and the first record comes back whole.
  auto again = uploads::insert_upload(db(), f.id, "jpg", hash, "reference", 10, 10).value();
  EXPECT_EQ(again, first);
  EXPECT_EQ(first.w, 640);
  EXPECT_EQ(first.path, fmt::format("{}/uploads/{}.png", (dir / f.id).string(), hash));
  // The thumbnail is named after the hash and ends in webp, whatever the extension of the picture.
  EXPECT_EQ(first.thumb_path, fmt::format("{}/thumbs/{}.webp", (dir / f.id).string(), hash));

  auto chat = uploads::insert_upload(db(), f.id, "png", hash, "discussion", 640, 480).value();
  EXPECT_NE(chat.id, first.id);
  // Another purpose makes a second record but not a second path: both point at the same picture in
  // the film's folder.
  EXPECT_EQ(chat.path, first.path);
  auto there = uploads::insert_upload(db(), other.id, "png", hash, "reference", 640, 480).value();
  EXPECT_NE(there.id, first.id);
  EXPECT_EQ(q("SELECT project_id || ':' || purpose FROM uploads ORDER BY rowid"),
            fmt::format("{0}:reference,{0}:discussion,{1}:reference", f.id, other.id));

  // The purpose isn't free text: an unknown one is refused with an error of kind Db, and the count
  // below stays at 3.
  auto bad = uploads::insert_upload(db(), f.id, "png", hash, "other", 1, 1);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(Error::Kind::Db));
  EXPECT_EQ(q("SELECT COUNT(*) FROM uploads"), "3");
}

TEST_F(Uploads, TwoAddsOfOnePictureAtOnceMakeOneUpload) {
  auto f = film();
  std::string a;
  std::string b;
  auto add = [&](std::string& out) {
    sync::as_origin(sync::you,
                    [&] { out = uploads::insert_upload(db(), f.id, "png", hash, "reference", 1, 1).value().id; });
  };
  // std::ref is needed because std::thread copies its arguments, and a copy would not bind to the
  // lambda's reference.
  std::thread one(add, std::ref(a));
  std::thread two(add, std::ref(b));
  one.join();
  two.join();
  // Whichever thread comes first, the other gets that record's id instead of an error. Both
  // strings are read only after the joins.
  EXPECT_EQ(a, b);
  EXPECT_EQ(q("SELECT COUNT(*) FROM uploads"), "1");
}

TEST_F(Uploads, TheListHoldsOnePurposeNewestFirstAndOldRowsShowTheirGaps) {
  auto f = film();
  auto old = uploads::insert_upload(db(), f.id, "png", std::string(64, '1'), "reference", 1, 1).value();
  auto chat = uploads::insert_upload(db(), f.id, "png", std::string(64, '2'), "discussion", 1, 1).value();
  auto late = uploads::insert_upload(db(), f.id, "png", std::string(64, '3'), "reference", 1, 1).value();
  sql("UPDATE uploads SET created_at = '2024-01-01T00:00:00.000000000Z'");  // ties fall back to recording order
  // Makes a row without thumbnail or size. Its JSON keeps the keys and shows null, so readers must
  // expect null in all three.
  sql(fmt::format("UPDATE uploads SET has_thumb = 0, w = NULL, h = NULL WHERE id = '{}'", old.id));

  auto list = uploads::list_uploads(db(), f.id, "reference").value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, late.id);
  EXPECT_EQ(list[1].id, old.id);
  EXPECT_EQ(json::write(uploads::to_json(list[1])),
            fmt::format(R"({{"id":"{}","path":"{}","thumb_path":null,"w":null,"h":null}})", old.id, list[1].path));
  EXPECT_EQ(uploads::list_uploads(db(), f.id, "discussion").value().at(0).id, chat.id);

  EXPECT_EQ(uploads::upload_path(db(), f.id, old.id).value(), old.path);
  // The lookup is tied to the film: an id that exists elsewhere is reported as not found, just
  // like an unknown one.
  EXPECT_EQ(uploads::upload_path(db(), film("Other").id, old.id).error().to_string(),
            fmt::format("not found: upload {}", old.id));
}

}  // namespace
