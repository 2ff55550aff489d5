// Shot covers, approvals and a canvas's folders and inbox as the row readers give them.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/canvas/rows.hpp"
#include "core/db/tx.hpp"
#include "tests/core/repo/fixture_canvas.hpp"

namespace {

namespace rows = quorvella_core::canvas::rows;

class CanvasRows : public quorvella_test::Repo {
 protected:
  CanvasRows() : f(film()), cnv(canvas(f.id, f.s01)), r(run(f.id, f.s01)) {}
  // Loads the shot afresh on each call, so a change made by raw SQL is seen by the next call. The
  // node "shot" must exist, as the pointer is dereferenced unchecked.
  std::optional<std::string> cover() const {
    auto shot = rows::load_node(*db().conn(), "shot").value();
    return rows::frame_of(*db().conn(), *shot).value();
  }
  // Goes the way a whole canvas is read: nodes_of gives the nodes and approvals then works on that
  // same list in place. A missing shot also gives false, so a false result relies on the shot
  // being seeded.
  bool approval_shows() const {
    auto nodes = rows::nodes_of(*db().conn(), cnv).value();
    EXPECT_TRUE(rows::approvals(*db().conn(), nodes));
    for (const auto& n : nodes) {
      if (n.id == "shot") return n.approval.has_value();
    }
    return false;
  }
  quorvella_test::Film f;
  std::string cnv;
  std::string r;
};

// The cover named in data is a wish, not a fact. It holds while c2 is a child of the shot with a
// visible picture; otherwise the first usable card, c1 at z 1, gives the cover.
TEST_F(CanvasRows, ACoverNamingTheSecondCardFallsBackWhenItIsHiddenOrMoved) {
  const std::string p = image(f.id, r, f.s01);
  const std::string q2 = image(f.id, r, f.s01);
  quorvella_test::node(*this, "shot", cnv, {.kind = "shot", .data = R"({"cover":"c2"})"});
  quorvella_test::node(*this, "c1", cnv, {.kind = "card", .parent = "shot", .image = p, .z = 1});
  quorvella_test::node(*this, "c2", cnv, {.kind = "card", .parent = "shot", .image = q2, .z = 2});
  EXPECT_EQ(cover(), q2);
  hide("images", q2);
  EXPECT_EQ(cover(), p);
  sql("UPDATE images SET hidden_at = NULL");
  EXPECT_EQ(cover(), q2);
  // The data still names c2, but a card outside the shot can't be its cover.
  sql("UPDATE canvas_nodes SET parent_id = NULL WHERE id = 'c2'");
  EXPECT_EQ(cover(), p);

  // An approval of P shows only while P is the cover.
  sql(fmt::format("UPDATE canvas_nodes SET approved_image_id = '{}', approved_at = 't', approved_by = 'u1' "
                  "WHERE id = 'shot'",
                  p));
  EXPECT_TRUE(approval_shows());
  // With c2 back, the cover is q2 while the approval is for p. The approval stays in the row and
  // is only not shown, which is why naming c1 brings it back without approving again.
  sql("UPDATE canvas_nodes SET parent_id = 'shot' WHERE id = 'c2'");
  EXPECT_FALSE(approval_shows());
  sql("UPDATE canvas_nodes SET data_json = '{\"cover\":\"c1\"}' WHERE id = 'shot'");
  EXPECT_TRUE(approval_shows());
  auto shot = rows::load_node(*db().conn(), "shot").value();
  EXPECT_EQ(shot->approval->at, "t");
  // The stored user id "u1" is not what by carries. No approved_name was set, so it is empty.
  EXPECT_EQ(shot->approval->by, "");
}

TEST_F(CanvasRows, AnAssetCanvasShowsItsLiveVariantsAndItsInboxSkipsPlacedPictures) {
  const std::string asset = folder(f.id, "asset", "Ada", f.characters);
  const std::string v1 = folder(f.id, "variant", "A", asset);
  const std::string v2 = folder(f.id, "variant", "B", asset);
  mark_deleted(folder(f.id, "variant", "C", asset));
  // The asset comes first, then its live variants: three folders, as the deleted C is left out.
  auto folders = rows::own_folders(*db().conn(), asset, "asset").value();
  ASSERT_EQ(folders.size(), 3u);
  EXPECT_EQ(folders[0], asset);
  // A variant has no folders of its own, and an empty folder list gives an empty inbox rather than
  // the pictures of the whole film.
  EXPECT_TRUE(rows::own_folders(*db().conn(), v1, "variant").value().empty());
  EXPECT_TRUE(rows::inbox_of(*db().conn(), f.id, {}, cnv).value().empty());

  const std::string older = image(f.id, r, v2);
  const std::string newer = image(f.id, r, v1);
  const std::string hidden = image(f.id, r, v1);
  // All three are liked, so only hiding keeps the third out. The times "b" and "a" put newer ahead
  // of older, as the latest like comes first.
  sql(fmt::format("UPDATE images SET liked = 1, liked_at = CASE id WHEN '{}' THEN 'b' ELSE 'a' END", newer));
  hide("images", hidden);
  const std::string acnv = canvas(f.id, asset);
  EXPECT_EQ(rows::inbox_of(*db().conn(), f.id, folders, acnv).value(), (std::vector<std::string>{newer, older}));
  // A card on this canvas takes its picture out of the inbox, and deleting the card below puts it
  // back.
  quorvella_test::node(*this, "placed", acnv, {.kind = "card", .image = newer});
  EXPECT_EQ(rows::inbox_of(*db().conn(), f.id, folders, acnv).value(), (std::vector<std::string>{older}));
  sql("UPDATE canvas_nodes SET deleted_at = 'x' WHERE id = 'placed'");
  EXPECT_EQ(rows::inbox_of(*db().conn(), f.id, folders, acnv).value().size(), 2u);
}

}  // namespace
