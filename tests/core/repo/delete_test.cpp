// Deleting folders by marking, bringing a scene back by its stamp, and moving pictures.
#include <sqlite3.h>

#include <cstring>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/db/tx.hpp"
#include "core/repo/scenes.hpp"
#include "core/repo/settings.hpp"
#include "tests/core/repo/fixture.hpp"

namespace {

using quorvella_test::refusal;

namespace db = quorvella_core::db;
namespace scenes = quorvella_core::repo::scenes;
namespace settings = quorvella_core::repo::settings;
using quorvella_core::Error;
using quorvella_core::Result;
using Ids = std::vector<std::string>;

// Adds one reader to the shared fixture; the tests below seed rows, call the scene functions and
// compare the columns left behind.
class Delete : public quorvella_test::Repo {
 protected:
  // The table name goes into the SQL as it is, so this works for images, runs and videos alike. A
  // row with no folder reads as "-", which is how the tests tell a detached row from one still
  // filed.
  std::string scene_of(const std::string& table, const std::string& id) const {
    return q(fmt::format("SELECT scene_id FROM {} WHERE id = '{}'", table, id));
  }
};

// S02 goes first, so S01 is then the only live scene and is refused. Deleting S02 a second time
// gets the "isn't in this project" answer, not the last-scene one, although a single scene is left
// by then. Characters is refused for a third reason, being one of the film's fixed kind folders.
TEST_F(Delete, AFilmKeepsItsLastScene) {
  auto f = film();
  auto s2 = folder(f.id, "scene", "S02");
  ASSERT_TRUE(scenes::delete_scene(db(), f.id, s2));
  EXPECT_EQ(refusal(scenes::delete_scene(db(), f.id, f.s01).error()), "A project keeps at least one scene");
  EXPECT_EQ(refusal(scenes::delete_scene(db(), f.id, s2).error()), "That scene isn't in this project anymore");
  EXPECT_EQ(refusal(scenes::delete_scene(db(), f.id, f.characters).error()), "Characters is part of every project");
}

// Follows one scene through delete, a blocked restore and a full restore. A row comes back only if
// its stamp equals the scene's own `deleted_at`, so the rows are picked to differ in where their
// pictures lie and in when they were hidden.
TEST_F(Delete, ASceneGoesAndComesBackWithExactlyWhatItsStampMarked) {
  auto f = film();
  auto s2 = folder(f.id, "scene", "S02");
  // `shared` has a visible picture in S01 too, so it stays visible; `moved_away` was made in S02
  // but its pictures now live in S01; `only_here` shows only in S02.
  auto shared = run(f.id, s2);
  // The run's folder and the picture's folder are set separately, which lets one run made in S02
  // own a picture in S02 and another in S01.
  auto shared_here = image(f.id, shared, s2);
  auto shared_there = image(f.id, shared, f.s01);
  auto moved_away = run(f.id, s2);
  image(f.id, moved_away, f.s01);
  auto only_here = run(f.id, s2);
  auto pic = image(f.id, only_here, s2);
  auto earlier = image(f.id, only_here, s2);
  // A stamp that the delete cannot produce marks this picture as hidden before. If the restore
  // cleared every hidden picture of S02, this one would wrongly reappear.
  sql(fmt::format("UPDATE images SET hidden_at = '2000-01-01T00:00:00Z' WHERE id = '{}'", earlier));
  auto clip_run = run(f.id, s2);
  auto clip = video(f.id, clip_run, s2);
  auto other_film = film();
  // The film's saved active scene is the one about to be deleted, so the delete has to clear the
  // setting too.
  ASSERT_TRUE(settings::set_user_setting(db(), "active_scene:" + f.id, s2));

  auto touched = scenes::delete_scene(db(), f.id, s2);
  ASSERT_TRUE(touched) << touched.error().to_string();
  // The answer names the runs made in the scene in creation order, including `shared` and
  // `moved_away`, which stay visible. `only_here` has two pictures in S02 but is listed once.
  EXPECT_EQ(touched.value(), (Ids{shared, moved_away, only_here, clip_run}));
  const std::string stamp = q(fmt::format("SELECT deleted_at FROM scenes WHERE id = '{}'", s2));
  // Thirty characters is a full stamp with nine decimals: 10 for the date, 1 for T, 8 for the
  // time, 1 for the point, 9 digits and Z.
  EXPECT_EQ(stamp.size(), 30u);
  EXPECT_EQ(hidden("runs", shared), "visible");
  EXPECT_EQ(hidden("runs", moved_away), "visible");
  EXPECT_EQ(hidden("runs", only_here), stamp);
  EXPECT_EQ(hidden("runs", clip_run), stamp);  // made in the scene, no picture elsewhere
  EXPECT_EQ(hidden("images", shared_here), stamp);
  EXPECT_EQ(hidden("images", shared_there), "visible");
  EXPECT_EQ(hidden("images", pic), stamp);
  EXPECT_EQ(hidden("videos", clip), stamp);
  EXPECT_EQ(settings::user_setting(db(), "active_scene:" + f.id).value(), std::nullopt);
  // With the setting gone, the active scene falls back to S01, the one live scene left.
  EXPECT_EQ(scenes::active_scene(db(), f.id).value()->id, f.s01);

  // While deleted, its code is free; a restore then waits until the new holder is renamed.
  auto holder = scenes::create_scene(db(), f.id, "s02", "");
  // The code is given in lower case and still collides with the deleted scene's S02.
  ASSERT_TRUE(holder);
  EXPECT_EQ(refusal(scenes::restore_scene(db(), f.id, s2).error()), "S02 already exists. Rename it, then Undo.");
  // The rename must come before the next two restores. With S02 free again, the refusal for the
  // other film can only come from the scene belonging to a different film.
  ASSERT_TRUE(scenes::update_scene(db(), f.id, holder.value().id, "S03", ""));
  EXPECT_EQ(refusal(scenes::restore_scene(db(), other_film.id, s2).error()),
            "That scene isn't in this project anymore");

  auto back = scenes::restore_scene(db(), f.id, s2);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back.value(), (Ids{shared, moved_away, only_here, clip_run}));
  EXPECT_EQ(deleted_at(s2), "live");
  for (const auto& [table, id] : std::vector<std::pair<std::string, std::string>>{
           {"runs", only_here}, {"runs", clip_run}, {"images", shared_here}, {"images", pic}, {"videos", clip}}) {
    EXPECT_EQ(hidden(table, id), "visible") << id;
  }
  EXPECT_EQ(hidden("images", earlier), "2000-01-01T00:00:00Z");  // hidden by another action
  // A restore brings back rows, not the choice of active scene, so the setting stays empty.
  EXPECT_EQ(settings::user_setting(db(), "active_scene:" + f.id).value(), std::nullopt);

  // Restoring a live scene changes nothing.
  EXPECT_EQ(scenes::restore_scene(db(), f.id, s2).value(), Ids{});
  // Kind folders are never restored here.
  EXPECT_EQ(refusal(scenes::restore_scene(db(), f.id, f.props).error()), "That scene isn't in this project anymore");
}

// Each status blocks a scene and a custom kind in the same way, including `collect_failed`, where
// nothing is being generated.
TEST_F(Delete, ASceneOrCustomKindWithARunStillGoingIsKept) {
  auto f = film();
  auto s2 = folder(f.id, "scene", "S02");
  auto kind = folder(f.id, "k_cars", "Cars");
  for (const char* status : {"awaiting_confirm", "queued", "collect_failed"}) {
    auto r = run(f.id, s2, status);
    auto k = run(f.id, kind, status);
    EXPECT_EQ(refusal(scenes::delete_scene(db(), f.id, s2).error()),
              "S02 is still generating, or has a card waiting in the chat");
    EXPECT_EQ(refusal(scenes::delete_scene(db(), f.id, kind).error()),
              "Cars is still generating, or has a card waiting in the chat");
    // Cancelling both runs ends the round clean, so the next refusal is caused by the next status
    // alone. After the last round nothing is pending and S02 can go.
    sql(fmt::format("UPDATE runs SET status = 'cancelled' WHERE id IN ('{}', '{}')", r, k));
  }
  EXPECT_TRUE(scenes::delete_scene(db(), f.id, s2));
}

// Walks through the blockers one by one, clearing each before the next: visible frames, visible
// videos, then a running run.
TEST_F(Delete, AnAssetOrVariantGoesOnlyWhenNothingVisibleIsFiledInIt) {
  auto f = film();
  auto mira = folder(f.id, "asset", "Mira", f.characters);
  auto old = folder(f.id, "variant", "Old", mira);
  auto r = run(f.id, old);
  auto a = image(f.id, r, old);
  // The picture is filed in the variant, yet the asset is refused: the count for an asset includes
  // its variants. One picture gives "1 frame", and the second one added below gives "2 frames".
  EXPECT_EQ(refusal(scenes::delete_scene(db(), f.id, mira).error()), "Mira has 1 frame. Move them first.");
  image(f.id, r, old);
  EXPECT_EQ(refusal(scenes::delete_scene(db(), f.id, old).error()), "Old has 2 frames. Move them first.");
  sql(fmt::format("UPDATE images SET hidden_at = 'x' WHERE scene_id = '{}'", old));

  auto clips = run(f.id, mira);
  auto clip = video(f.id, clips, mira);
  EXPECT_EQ(refusal(scenes::delete_scene(db(), f.id, mira).error()), "Mira has 1 video. Delete them first.");
  sql(fmt::format("UPDATE runs SET hidden_at = 'x' WHERE id = '{}'", clips));  // a hidden run's video doesn't count

  // This run sits in the variant and has no pictures, and it still holds back the parent asset.
  run(f.id, old, "running");
  EXPECT_EQ(refusal(scenes::delete_scene(db(), f.id, mira).error()), "Mira is still generating");
  // Sets every run in the database to done, which clears the last blocker.
  sql("UPDATE runs SET status = 'done'");

  ASSERT_TRUE(scenes::delete_scene(db(), f.id, mira));
  EXPECT_EQ(deleted_at(mira).size(), 30u);
  EXPECT_EQ(deleted_at(old), deleted_at(mira));  // one stamp for the asset and its variants
  EXPECT_EQ(scene_of("images", a), "-");   // hidden pictures are detached, not deleted
  EXPECT_EQ(scene_of("runs", r), "-");
  EXPECT_EQ(scene_of("videos", clip), "-");
}

// Bus is already marked deleted, so the refusal counts 1 asset, not 2. Once Taxi is marked as
// well, the kind can go; its finished run is detached, and Bus keeps its own stamp "x" instead of
// taking the kind's.
TEST_F(Delete, ACustomKindGoesOnlyWithoutLiveAssets) {
  auto f = film();
  auto cars = folder(f.id, "k_cars", "Cars");
  auto taxi = folder(f.id, "asset", "Taxi", cars);
  auto bus = folder(f.id, "asset", "Bus", cars);
  sql(fmt::format("UPDATE scenes SET deleted_at = 'x' WHERE id = '{}'", bus));
  EXPECT_EQ(refusal(scenes::delete_scene(db(), f.id, cars).error()), "Cars has 1 asset. Delete them first.");
  sql(fmt::format("UPDATE scenes SET deleted_at = 'y' WHERE id = '{}'", taxi));
  auto pics = run(f.id, cars);
  ASSERT_TRUE(scenes::delete_scene(db(), f.id, cars));
  EXPECT_EQ(scene_of("runs", pics), "-");
  EXPECT_EQ(deleted_at(bus), "x");
}

// The variants are created in reverse: B has position 1 and is made first, A has position 0. A
// picture moved to the asset must land in A, so position decides and not creation order.
TEST_F(Delete, PicturesMoveAllOrNoneAndIntoAnAssetsFirstVariant) {
  auto f = film();
  auto s2 = folder(f.id, "scene", "S02");
  auto mira = folder(f.id, "asset", "Mira", f.characters);
  auto second = folder(f.id, "variant", "B", mira, 1);
  auto first = folder(f.id, "variant", "A", mira, 0);
  auto r1 = run(f.id, f.s01);
  auto r2 = run(f.id, f.s01);
  auto a = image(f.id, r1, f.s01);
  auto b = image(f.id, r2, f.s01);
  auto c = image(f.id, r1, f.s01);
  auto already = image(f.id, r2, s2);
  auto other = film();
  auto stranger = image(other.id, run(other.id, other.s01), other.s01);

  // The picture from the other film is last in the list, so a move that filed pictures as it went
  // would already have shifted `a`. The next check shows that it did not.
  EXPECT_EQ(refusal(scenes::move_images(db(), f.id, Ids{a, b, stranger}, s2).error()),
            "That image isn't in this project");
  EXPECT_EQ(scene_of("images", a), f.s01);
  EXPECT_EQ(refusal(scenes::move_images(db(), f.id, Ids{a}, f.props).error()),
            "Frames go in a scene or an asset, not in Props");

  auto moved = scenes::move_images(db(), f.id, Ids{a, b, c}, mira);
  ASSERT_TRUE(moved) << moved.error().to_string();
  // Pictures `a` and `c` share r1 and `b` belongs to r2, so three moved pictures give two run ids,
  // without repeats.
  EXPECT_EQ(moved.value(), (Ids{r1, r2}));
  EXPECT_EQ(scene_of("images", b), first);
  EXPECT_EQ(scene_of("runs", r1), f.s01);  // runs keep the folder they were made in
  // The picture is already in S02, so nothing moves and no run is reported.
  EXPECT_EQ(scenes::move_images(db(), f.id, Ids{already}, s2).value(), Ids{});
  EXPECT_EQ(scenes::move_images(db(), f.id, Ids{a}, second).value(), Ids{r1});
}

TEST_F(Delete, MovingPicturesResolvesTheDestinationInsideTheUnitOfWork) {
  auto f = film();
  auto mira = folder(f.id, "asset", "Mira", f.characters);
  auto only = folder(f.id, "variant", "Only", mira);
  auto pic = image(f.id, run(f.id, f.s01), f.s01);
  // The variant deleted earlier in the same unit is not where the picture goes.
  auto r = db().atomic([&](db::Tx& tx) -> Result<Ids> {
    BOOST_OUTCOME_TRY(scenes::delete_scene(tx, f.id, only));
    return scenes::move_images(tx, f.id, Ids{pic}, mira);
  });
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(scene_of("images", pic), mira);
  // A target deleted before the move is refused, and nothing moves.
  ASSERT_TRUE(scenes::delete_scene(db(), f.id, scenes::create_scene(db(), f.id, "S02", "").value().id));
  // The lookup doesn't filter on `deleted_at`, so it still finds the scene deleted just above.
  auto s2 = q(fmt::format("SELECT id FROM scenes WHERE code = 'S02' AND project_id = '{}'", f.id));
  EXPECT_EQ(refusal(scenes::move_images(db(), f.id, Ids{pic}, s2).error()), "That scene isn't in this project anymore");
}

// Another connection deletes the target as the move's unit begins: the destination is read in
// the unit, so the move is refused; read before it, the picture would land in a deleted folder
// and vanish from every list.
struct DeleteAtBegin {
  // Borrowed, not owned: the connection has to outlive the trace that uses it.
  const db::Connection* side = nullptr;
  std::string target;
  // Set only when the update succeeded; it also keeps later BEGIN statements from running it
  // again.
  bool deleted = false;
};

// SQLite calls this as a statement starts to run. For a statement event the last argument is the
// SQL text, which is why the event type is tested before that pointer is read as a string.
// Comparing five characters also matches longer forms such as BEGIN IMMEDIATE. At that moment the
// writer's transaction hasn't started, so the side connection can still write.
int delete_at_begin(unsigned type, void* ctx, void*, void* sql) {
  auto* d = static_cast<DeleteAtBegin*>(ctx);
  if (type != SQLITE_TRACE_STMT || d->deleted || std::strncmp(static_cast<const char*>(sql), "BEGIN", 5) != 0) return 0;
  d->deleted = static_cast<bool>(d->side->execute("UPDATE scenes SET deleted_at = 'x' WHERE id = ?1", d->target));
  return 0;
}

TEST_F(Delete, AMoveNeverFillsAFolderDeletedAsItBegins) {
  auto f = film();
  auto s2 = folder(f.id, "scene", "S02");
  auto pic = image(f.id, run(f.id, f.s01), f.s01);
  sql("DROP TRIGGER sync_scenes_au");  // the side connection has no capture functions
  auto side = db::Connection::open(dir / "quorvella.db", db::OpenFlags::read_write_create).value();
  DeleteAtBegin d{&side, s2};
  sqlite3* writer = db().conn()->handle();
  sqlite3_trace_v2(writer, SQLITE_TRACE_STMT, delete_at_begin, &d);
  auto moved = scenes::move_images(db(), f.id, Ids{pic}, s2);
  // Tracing is switched off before `d` and `side` go out of scope, since the writer holds a
  // pointer to `d`.
  sqlite3_trace_v2(writer, 0, nullptr, nullptr);
  // Proves that the other connection really got in; without it, the refusal below could have some
  // other cause.
  ASSERT_TRUE(d.deleted);
  ASSERT_FALSE(moved);
  EXPECT_EQ(refusal(moved.error()), "That scene isn't in this project anymore");
  EXPECT_EQ(scene_of("images", pic), f.s01);
}

}  // namespace
