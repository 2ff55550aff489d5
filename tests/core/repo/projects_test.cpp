// Films: the list, the owner rule, the Brief's sent version, the home screen's cards and the
// choice of a new film's slug and folder.
#include "core/repo/projects.hpp"

#include <sys/stat.h>
#include <filesystem>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "base/json.hpp"
#include "core/db/tx.hpp"
#include "core/repo/scenes.hpp"
#include "tests/core/repo/fixture.hpp"
#include "tests/support/command.hpp"

namespace {

namespace db = quorvella_core::db;
namespace projects = quorvella_core::repo::projects;
namespace scenes = quorvella_core::repo::scenes;
namespace json = quorvella_base::json;
using quorvella_core::Error;
using quorvella_test::at;

class Projects : public quorvella_test::Repo {
 protected:
  std::vector<std::string> listed() const {
    auto list = projects::list_projects(db());
    EXPECT_TRUE(list) << list.error().to_string();
    std::vector<std::string> ids;
    for (const auto& p : list.value()) ids.push_back(p.id);
    return ids;
  }
  // After a failed read this answers an empty list. The tests that index into it check the size
  // first, so they stop there.
  std::vector<projects::ProjectCard> cards() const {
    auto c = projects::project_cards(db());
    EXPECT_TRUE(c) << c.error().to_string();
    return c ? std::move(c).value() : std::vector<projects::ProjectCard>{};
  }
  // The stamp is set by hand because the order of likes is what the cover goes by, and the tests
  // need it apart from the order in which the pictures were made.
  void like(const std::string& image, int when) const {
    sql(fmt::format("UPDATE images SET liked = 1, liked_at = '{}' WHERE id = '{}'", at(when), image));
  }
  // Covers hold thumbnail paths and not picture ids, so expected covers have to go through this.
  std::string thumb(const std::string& image) const {
    return q(fmt::format("SELECT thumb_path FROM images_here WHERE id = '{}'", image));
  }
};

TEST_F(Projects, TheListLeavesOutTheTrashAndEndedSharesNewestAndLaterRowFirst) {
  auto a = film("A", at(1));
  auto b = film("B", at(1));  // same stamp, inserted later: first
  auto c = film("C", at(2));
  auto trashed = film("Trashed", at(3));
  auto ended = film("Ended", at(4));
  auto shared = film("Shared", at(5));
  sql(fmt::format("UPDATE projects SET deleted_at = '{}' WHERE id = '{}'", at(9), trashed.id));
  // Only a share with an ended_at takes its film off the list. Shared has a share too, with NULL
  // there, and still comes first as the newest.
  sql(
      fmt::format("INSERT INTO project_shares (project_id, account_id, ended_at) VALUES ('{}', 'acc', '{}'), "
                  "('{}', 'acc', NULL)",
                  ended.id, at(9), shared.id));
  EXPECT_EQ(listed(), (std::vector<std::string>{shared.id, c.id, b.id, a.id}));

  // The Trash hides a film from the list, not from a lookup by id.
  auto got = projects::get_project(db(), trashed.id);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got.value().name, "Trashed");
  auto missing = projects::get_project(db(), "prj_none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(Error::Kind::NotFound));
  EXPECT_EQ(*missing.error().text(), "project prj_none");
}

TEST_F(Projects, OnlyTheOwnerOrAFilmWithoutRolePassesTheOwnerRule) {
  auto f = film();
  struct Case {
    const char* role;
    bool passes;
  };
  // The match is exact, so "Owner" is refused like any other role. A nullptr becomes SQL NULL, a
  // film without a role, and passes.
  for (Case c : {Case{nullptr, true},
                 {"owner", true},
                 {"admin", false},
                 {"editor", false},
                 {"viewer", false},
                 {"Owner", false}}) {
    sql(fmt::format("UPDATE projects SET role = {} WHERE id = '{}'", c.role ? fmt::format("'{}'", c.role) : "NULL",
                    f.id));
    auto r = projects::owner_only(*db().conn(), f.id);
    EXPECT_EQ(r.has_value(), c.passes) << (c.role ? c.role : "NULL");
    if (!r) {
      EXPECT_EQ(*r.error().text(), "Only the film's owner can do that.");
    }
  }
  // An unknown film passes as well: the rule refuses on a role it finds and doesn't check that the
  // film exists. A caller that needs the film must look it up itself.
  EXPECT_TRUE(projects::owner_only(*db().conn(), "prj_none"));
}

TEST_F(Projects, TheBriefVersionRisesOnlyWhenItsHashChanges) {
  auto f = film();
  // h1 gives version 1, the same h1 again stays at 1, and h2 gives 2. Sending an unchanged Brief
  // twice therefore costs no version.
  EXPECT_EQ(projects::mark_context_sent(db(), f.id, "h1").value(), 1);
  EXPECT_EQ(projects::mark_context_sent(db(), f.id, "h1").value(), 1);
  EXPECT_EQ(projects::mark_context_sent(db(), f.id, "h2").value(), 2);
  auto sent = projects::context_sent(db(), f.id);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent.value().first, "h2");
  EXPECT_EQ(sent.value().second, 2);

  // For an unknown film both calls answer with a database error and not NotFound, unlike
  // get_project. Code that handles a missing film by its kind won't catch these.
  for (auto r :
       {projects::context_sent(db(), "prj_none").error(), projects::mark_context_sent(db(), "prj_none", "h").error()}) {
    ASSERT_NE(r.db(), nullptr) << r.to_string();
    EXPECT_FALSE(r.is(Error::Kind::NotFound));
  }
}

TEST_F(Projects, ACardsCoverTakesLikedVisiblePicturesFirstThenTheNewestOthers) {
  auto f = film();
  auto r = run(f.id, f.s01, "done", at(10));
  auto hidden_run = run(f.id, f.s01, "done", at(11));
  sql(fmt::format("UPDATE runs SET hidden_at = '{}' WHERE id = '{}'", at(12), hidden_run));
  auto liked_old = image(f.id, r, f.s01, at(1));
  auto liked_new = image(f.id, r, f.s01, at(2));
  like(liked_old, 5);
  like(liked_new, 6);
  // Liked but hidden, or in a hidden run: never on the cover.
  auto liked_hidden = image(f.id, r, f.s01, at(30));
  like(liked_hidden, 7);
  sql(fmt::format("UPDATE images SET hidden_at = '{}' WHERE id = '{}'", at(31), liked_hidden));
  like(image(f.id, hidden_run, f.s01, at(32)), 8);
  std::vector<std::string> others;
  // These are made at 20 to 24 and never liked, so the last is the newest that may fill a free
  // place. The two hidden likes are newer still, at 30 and 32, and would show up on the cover if
  // hiding weren't checked.
  for (int i = 0; i < 5; ++i) others.push_back(image(f.id, r, f.s01, at(20 + i)));

  auto all = cards();
  ASSERT_EQ(all.size(), 1u);
  // The likes at 6 and 5 come first, the later one leading. One of the three places is left, and
  // the newest of the others takes it.
  EXPECT_EQ(all[0].cover, (std::vector<std::string>{thumb(liked_new), thumb(liked_old), thumb(others[4])}));
  // The stamp is that of the later run. The pictures made up to 32 don't move it.
  EXPECT_EQ(all[0].last_activity, at(11));  // hidden runs count too
  EXPECT_EQ(all[0].scene_count, 1);
}

// Two liked pictures of the same bytes share a thumbnail: both stay, and only a newest picture
// whose thumbnail is already there is passed over.
TEST_F(Projects, LikedTwinsBothStayOnTheCoverAndOnlyTheNewestSkipRepeats) {
  auto f = film();
  auto r = run(f.id, f.s01, "done", at(10));
  auto liked = image(f.id, r, f.s01, at(1));
  auto twin = image(f.id, r, f.s01, at(2));
  // The thumbnail follows the hash, so copying the hash makes the two share one. The assertion on
  // the thumbnails makes sure of that before any cover is compared, as the test would prove
  // nothing otherwise.
  sql(fmt::format("UPDATE images SET hash = (SELECT hash FROM images WHERE id = '{}') WHERE id = '{}'", liked, twin));
  like(liked, 5);
  like(twin, 6);
  auto older = image(f.id, r, f.s01, at(20));
  auto newest = image(f.id, r, f.s01, at(21));
  ASSERT_EQ(thumb(liked), thumb(twin));

  auto all = cards();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].cover, (std::vector<std::string>{thumb(twin), thumb(liked), thumb(newest)}));

  // One liked twin, the other the newest picture: the newest adds nothing, the next one does.
  sql(fmt::format("UPDATE images SET liked = 0, liked_at = NULL, created_at = '{}' WHERE id = '{}'", at(30), twin));
  // The twin, now made at 30, is the newest picture, but its thumbnail is already there through
  // the liked one. It is skipped without using up a place, so the pictures made at 21 and 20 both
  // fit.
  all = cards();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].cover, (std::vector<std::string>{thumb(liked), thumb(newest), thumb(older)}));
}

// Every film's cover is its own, whether its liked pictures fill it or its newest ones make it up.
TEST_F(Projects, EachFilmsCoverIsMadeOfItsOwnPictures) {
  auto full = film("Full", at(1));
  auto none = film("None", at(2));
  auto one = film("One", at(3));
  // The pictures are made one step apart from `from` on, so the last in the returned list is the
  // newest.
  auto make = [&](const quorvella_test::Film& f, int count, int from) {
    auto r = run(f.id, f.s01, "done", at(from));
    std::vector<std::string> made;
    for (int i = 0; i < count; ++i) made.push_back(image(f.id, r, f.s01, at(from + i)));
    return made;
  };
  // Four likes for three places: those at 43, 42 and 41 win, and the first liked picture drops
  // out. Pictures 4 and 5 are newer but not liked, so they don't get in.
  auto full_pictures = make(full, 6, 10);
  for (int i = 0; i < 4; ++i) like(full_pictures[i], 40 + i);
  auto none_pictures = make(none, 5, 20);
  auto one_pictures = make(one, 4, 30);
  // One like leaves two places, which go to this film's own newest pictures. The films' stamps
  // don't overlap, so a choice made across all films would give visibly wrong covers.
  like(one_pictures[3], 50);

  std::map<std::string, std::vector<std::string>> covers;
  for (const auto& card : cards()) covers[card.project.id] = card.cover;
  auto thumbs = [&](const std::vector<std::string>& ids) {
    std::vector<std::string> out;
    for (const auto& id : ids) out.push_back(thumb(id));
    return out;
  };
  EXPECT_EQ(covers[full.id], thumbs({full_pictures[3], full_pictures[2], full_pictures[1]}));
  EXPECT_EQ(covers[none.id], thumbs({none_pictures[4], none_pictures[3], none_pictures[2]}));
  EXPECT_EQ(covers[one.id], thumbs({one_pictures[3], one_pictures[2], one_pictures[1]}));
}

TEST_F(Projects, AFilmWithoutRunsOrPicturesAndItsJson) {
  auto f = film("Mine", at(3));
  sql(fmt::format("UPDATE projects SET role = 'owner', workspace_id = 'ws1' WHERE id = '{}'", f.id));
  // A second scene, next to the S01 that the film starts with, so the JSON below must count 2.
  folder(f.id, "scene", "S02");
  auto all = cards();
  ASSERT_EQ(all.size(), 1u);
  const auto& card = all[0];
  // Without a run the film's own creation stamp stands in for its last activity.
  EXPECT_EQ(card.last_activity, at(3));
  EXPECT_FALSE(card.making);
  EXPECT_FALSE(card.role);  // the owner's own film: no role key
  const std::string text = json::write(projects::to_json(card));
  // The text is compared whole, so the order of the keys and the absence of owner and role are
  // part of the check.
  EXPECT_EQ(text, fmt::format(R"({{"id":"{0}","name":"Mine","slug":"{0}","dir":"{1}","context_path":"{1}/context.md",)"
                              R"("context_version":0,"created_at":"{2}","scene_count":2,"last_activity":"{2}",)"
                              R"("cover":[],"making":false,"workspace_id":"ws1"}})",
                              f.id, (dir / f.id).string(), at(3)));
}

TEST_F(Projects, ASharedFilmsCardNamesItsOwnerAndRole) {
  auto f = film();
  const std::string owner_id = "0123abcd-0000-4000-8000-00000000beef";
  sql(fmt::format("UPDATE projects SET account_id = 'acc', role = 'editor' WHERE id = '{}'", f.id));
  sql(fmt::format(R"(INSERT INTO project_shares (project_id, account_id, owner_json) VALUES ('{}', 'acc', )"
                  R"('{{"user_id":"{}","name":"Ada","email":"ada@example.com"}}'))",
                  f.id, owner_id));
  // An unfinished run is what turns `making` on in each of the texts below.
  run(f.id, f.s01, "running", at(4));

  // Only the end of the JSON is compared, from "making" on, because the keys about sharing stand
  // there.
  auto tail = [&] {
    auto all = cards();
    EXPECT_EQ(all.size(), 1u);
    const std::string text = all.empty() ? "" : json::write(projects::to_json(all[0]));
    return text.substr(text.find("\"making\""));
  };
  // The share record's user_id isn't written out. It serves to find the photo, and photo_url is
  // null as long as there is no file for it.
  EXPECT_EQ(tail(), R"("making":true,"owner":{"email":"ada@example.com","name":"Ada","photo_url":null},)"
                    R"("role":"editor","workspace_id":null})");

  std::filesystem::create_directories(dir / "people");
  // The file is named after the owner's user_id. It is looked for each time the card is made, so
  // the same film now gets a photo_url with no change in the database.
  quorvella_test::write_file(dir / "people" / (owner_id + ".img"), "jpeg");
  EXPECT_EQ(tail(), fmt::format(R"("making":true,"owner":{{"email":"ada@example.com","name":"Ada",)"
                                R"("photo_url":"quorvella://localhost/people/{}/photo"}},"role":"editor",)"
                                R"("workspace_id":null}})",
                                owner_id));

  // A share record that isn't JSON names nobody, and then the role is left out too.
  sql(fmt::format("UPDATE project_shares SET owner_json = 'not json' WHERE project_id = '{}'", f.id));
  EXPECT_EQ(tail(), R"("making":true,"workspace_id":null})");
}

TEST_F(Projects, CardsWithEqualActivityKeepTheListsOrder) {
  auto a = film("A", at(1));
  auto b = film("B", at(2));
  auto c = film("C", at(3));
  // The oldest film gets the latest run and must come first, which shows that activity goes before
  // creation.
  auto late = film("Late", at(0));
  // These three tie at 50. The tie must fall back to the list's own order, newest film first,
  // which gives C, B, A.
  for (const auto* f : {&a, &b, &c}) run(f->id, f->s01, "done", at(50));
  run(late.id, late.s01, "done", at(60));
  std::vector<std::string> order;
  for (const auto& card : cards()) order.push_back(card.project.id);
  EXPECT_EQ(order, (std::vector<std::string>{late.id, c.id, b.id, a.id}));
}

// Reads given a unit run on its connection as it is: lending it read-only and back made every
// statement it had prepared compile again.
TEST_F(Projects, ReadsInAUnitKeepItsPreparedStatements) {
  const quorvella_test::Film f = film();
  const std::string s02 = folder(f.id, "scene", "S02");
  // The unit answers a Result so that a failing step leaves it at once with its error, which the
  // assertion after it prints.
  auto reprepared = db().atomic([&](db::Tx& tx) -> quorvella_core::Result<int> {
    const db::Connection& k = tx.connection();
    const std::string probe = "SELECT count(*) FROM projects";
    {
      // The block ends this use of the statement before the reads run. The same text is asked for
      // again at the end, so that the counter read there covers all that happened in between.
      BOOST_OUTCOME_TRY(auto st, k.cached(probe));
      BOOST_OUTCOME_TRY(st.step());
    }
    BOOST_OUTCOME_TRY(projects::list_projects(tx));
    BOOST_OUTCOME_TRY(auto cards, projects::project_cards(tx));
    EXPECT_EQ(cards.size(), 1u);
    BOOST_OUTCOME_TRY(auto scenes, scenes::list_scenes(tx, f.id));
    // The list holds the film's kind folders as well as its scenes, so it is longer than the two
    // scenes made here.
    EXPECT_EQ(scenes.size(), 6u);
    const std::vector<std::string> order{s02, f.s01};
    // A write after the reads, in the same unit, shows that they left the connection able to
    // write.
    BOOST_OUTCOME_TRY(scenes::reorder_scenes(tx, f.id, order));
    BOOST_OUTCOME_TRY(auto st, k.cached(probe));
    BOOST_OUTCOME_TRY(st.step());
    // SQLite counts here how often it had to compile this statement again by itself. The last
    // argument, 0, reads the counter without resetting it. The check depends on the cache handing
    // back the same statement as before.
    return sqlite3_stmt_status(st.handle(), SQLITE_STMTSTATUS_REPREPARE, 0);
  });
  ASSERT_TRUE(reprepared) << reprepared.error().to_string();
  EXPECT_EQ(reprepared.value(), 0);
  EXPECT_EQ(q("SELECT code FROM scenes WHERE kind = 'scene' ORDER BY position"), "S02,S01");
}

TEST_F(Projects, ANewFilmsSlugSkipsTakenSlugsAndFoldersAlreadyOnDisk) {
  const auto films = dir / "films";
  sql("INSERT INTO projects (id, name, slug, dir, context_path, created_at) VALUES "
      "('p1', 'x', 'my-film', '/a', '/a/c', 'x'), ('p2', 'x', 'my-film-2', '/b', '/b/c', 'x')");
  // my-film and my-film-2 are taken by rows, and my-film-3 only by this folder, which no row knows
  // of. Both places have to be asked, and 4 is the first number free in each. The chosen folder is
  // also made, not just named.
  std::filesystem::create_directories(films / "my-film-3");
  auto chosen = projects::choose_folder(*db().conn(), films, "My Film!");
  ASSERT_TRUE(chosen) << chosen.error().to_string();
  EXPECT_EQ(chosen.value().slug, "my-film-4");
  EXPECT_EQ(chosen.value().dir, films / "my-film-4");
  EXPECT_TRUE(std::filesystem::is_directory(films / "my-film-4"));

  // The first free number wins over a gap-less count, and slugs that merely share a start don't count.
  sql("INSERT INTO projects (id, name, slug, dir, context_path, created_at) VALUES "
      "('q1', 'x', 'take', '/c', '/c/c', 'x'), ('q2', 'x', 'take-3', '/d', '/d/c', 'x'), "
      "('q3', 'x', 'take-2x', '/e', '/e/c', 'x'), ('q4', 'x', 'takes-2', '/f', '/f/c', 'x'), "
      "('q5', 'x', 'alone-2', '/g', '/g/c', 'x'), ('q6', 'x', 'alone-1', '/h', '/h/c', 'x'), "
      "('q7', 'x', 'take-02', '/i', '/i/c', 'x')");
  // The rows hold take and take-3, so 2 is the first free number. take-2x, takes-2 and take-02
  // look close but aren't "take-2", and must not block it.
  auto gap = projects::choose_folder(*db().conn(), films, "Take");
  ASSERT_TRUE(gap) << gap.error().to_string();
  EXPECT_EQ(gap.value().slug, "take-2");
  // A free bare slug is taken even when numbered ones of it are not.
  auto bare = projects::choose_folder(*db().conn(), films, "Alone");
  ASSERT_TRUE(bare) << bare.error().to_string();
  EXPECT_EQ(bare.value().slug, "alone");
  // The folder's mode is the process's mask alone: with no mask, anyone may enter and write.
  const mode_t mask = ::umask(0);
  // The mask belongs to the whole process, so the old one is put back right after the call, before
  // an assertion can leave the test.
  auto open = projects::choose_folder(*db().conn(), films, "Open");
  ::umask(mask);
  ASSERT_TRUE(open) << open.error().to_string();
  struct stat st {};
  ASSERT_EQ(::stat(open.value().dir.c_str(), &st), 0);
  // 07777 cuts off the file type and keeps the permission bits along with setuid, setgid and
  // sticky, so an extra bit would fail the check too.
  EXPECT_EQ(st.st_mode & 07777, 0777u);

  // A films folder that can't be made is a file error.
  quorvella_test::write_file(dir / "file", "");
  // A plain file stands where a parent folder is needed, so nothing can be made below it.
  auto failed = projects::choose_folder(*db().conn(), dir / "file" / "films", "Other");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is(Error::Kind::Io));
}

}  // namespace
