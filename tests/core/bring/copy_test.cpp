/*
 * Checks the renaming of a film's ids from the smallest step to the whole fork: rewriting one
 * text, making fresh ids, the SQL functions, one pass over a table, then `copy::fork` itself. The
 * fork tests share a seeded film, give `fork` a `ready` callback and a finishing callback, and
 * compare the database with `expect_forked`. A fork that stops part way leaves a plan, which the
 * tests read with `copy::pending`; a second call must finish under the ids of that plan. The
 * interruptions come from the callbacks, a killed process or a failing disk.
 */
#include "core/bring/copy.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "core/bring/window.hpp"
#include "core/db/tx.hpp"
#include "tests/core/bring/fixture.hpp"
#include "tests/support/failing_vfs.hpp"

namespace {

namespace bring = quorvella_core::bring;
namespace copy = quorvella_core::bring::copy;
namespace db = quorvella_core::db;
using quorvella_core::Result;
using quorvella_core::success;
using quorvella_test::FailingVfs;
using quorvella_test::bring::Fixture;
using quorvella_test::bring::is_id;

TEST(BringCopy, RewriteReplacesWholeWordsAndTails) {
  const copy::Map map{{"A", "B"}, {"scn_1", "scn_2"}, {"prj_a", "prj_b"}};
  struct Case {
    std::string text;
    // Empty where the text names no key of the map, so "nothing to change" is told apart from a
    // rewritten text.
    std::optional<std::string> out;
  };
  // A key matches as a whole word or as the tail after an underscore: `x_A` becomes `x_B`, while
  // `A1` and `xA` have a digit or letter joined to the key and stay. Quotes, slashes and dots end
  // a word, so one path can have both its film id and its image name renamed.
  for (const Case& c : {
           Case{"a:A,b:x_A", "a:B,b:x_B"},
           Case{"A1", std::nullopt},
           Case{"xA", std::nullopt},
           Case{"", std::nullopt},
           Case{"nothing here", std::nullopt},
           Case{"cnv_scn_1", "cnv_scn_2"},
           Case{"x_y_A", "x_y_B"},
           Case{R"({"ids":["scn_1","prj_a"],"path":"films/prj_a/images/scn_1.png"})",
                R"({"ids":["scn_2","prj_b"],"path":"films/prj_b/images/scn_2.png"})"},
           Case{"caf\u00e9 A", "caf\u00e9 B"},
       }) {
    EXPECT_EQ(copy::rewrite(c.text, map), c.out) << c.text;
  }
}

TEST(BringCopy, FreshIdsKeepThePrefixAndCanvasesFollow) {
  const copy::Map map{{"scn_1", "scn_2"}, {"prj_a", "prj_b"}};
  EXPECT_TRUE(is_id(copy::fresh("scn_9", map), "scn"));
  // An id without an underscore has no prefix to keep and gets `id` instead.
  EXPECT_TRUE(is_id(copy::fresh("plain", map), "id"));
  // A canvas id is built from the id it belongs to. When the part after `cnv_` is a key of the
  // map, the new canvas id follows the mapped value; `cnv_other` has no such key and gets a new id
  // of its own.
  EXPECT_EQ(copy::fresh("cnv_scn_1", map), "cnv_scn_2");
  EXPECT_EQ(copy::fresh("cnv_prj_a", map), "cnv_prj_b");
  EXPECT_TRUE(is_id(copy::fresh("cnv_other", map), "cnv"));
  EXPECT_EQ(copy::label("  "), "another computer");
  EXPECT_EQ(copy::label(" box\n"), "box");
}

TEST(BringCopy, TheFunctionsTouchOnlyTextNamingAnOldId) {
  Fixture f;
  auto map = std::make_shared<const copy::Map>(copy::Map{{"prj_a", "prj_b"}});
  // SQLite registers functions per connection, so the queries and the removal below must go
  // through this same one.
  auto w = f.db.conn();
  ASSERT_TRUE(copy::functions(*w, map));
  EXPECT_EQ(quorvella_test::rows(*w, "SELECT bring_reid('x prj_a'), bring_hit('x prj_a'), bring_hit('x')"),
            "x prj_b|1|0");
  // Values that are not text must come back with their type unchanged and never count as a hit.
  // `quote` makes NULL and the blob visible in the joined output.
  EXPECT_EQ(quorvella_test::rows(*w,
                                 "SELECT quote(bring_reid(NULL)), bring_reid(7), bring_reid(1.5), "
                                 "quote(bring_reid(x'01ff')), bring_hit(NULL), bring_hit(7), bring_hit(x'01')"),
            "NULL|7|1.5|X'01FF'|0|0|0");
  // The cast relabels the bytes as text without checking them, and the byte ff occurs in no UTF-8
  // text. Returning a blob keeps the bytes instead of passing them off as text.
  EXPECT_EQ(quorvella_test::rows(*w, "SELECT typeof(bring_reid(CAST(x'ff70726a5f61' AS TEXT)))"), "blob")
      << "text that is not UTF-8 comes back as its bytes";
  copy::drop_functions(*w);
  // Once the function is dropped SQLite no longer knows the name, so the statement itself fails.
  EXPECT_FALSE(w->execute("SELECT bring_hit('x')"));
}

// A pass over a table with rowids is finished once a run changes fewer than its limit.
TEST(BringCopy, APassRunsAgainUntilItChangesFewerThanFifty) {
  // The two counts sit on either side of the limit. With 50 notes the first run changes 50, which
  // is not fewer than 50, so a second run that changes none has to report the end. With 49 the
  // first run already reports it.
  for (int notes : {50, 49}) {
    Fixture f;
    f.film("prj_a");
    f.seed(
        "INSERT INTO canvases (id, project_id, created_at, updated_at) VALUES ('cnv_x', 'prj_a', 't', 't');"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(notes) +
        ") INSERT INTO notes (id, project_id, canvas_id, x, y, text, author, created_at, updated_at) "
        "SELECT 'nte_' || i, 'prj_a', 'cnv_x', 0, 0, 'n', 'me', 't', 't' FROM n");
    auto all = copy::passes(*f.db.read()).value();
    // The pass is found by the opening of its SQL, quoted table name included. If that wording
    // changes, the search ends at `all.end()`, and the assert below stops the test before the
    // iterator is used.
    auto pass =
        std::find_if(all.begin(), all.end(), [](const copy::Pass& p) { return p.sql.starts_with("UPDATE \"notes\""); });
    ASSERT_NE(pass, all.end());
    EXPECT_TRUE(pass->by_project);
    EXPECT_EQ(pass->sql.find("canvas_id\" IN"), std::string::npos) << "chosen by the film alone: " << pass->sql;
    auto map = std::make_shared<const copy::Map>(copy::Map{{"prj_a", "prj_b"}});
    std::vector<bool> finished;
    for (int i = 0; i < 2; ++i) {
      // The callback runs the pass once and returns true whatever the pass reported, so each slice
      // adds one entry to `finished`.
      ASSERT_TRUE(copy::slice(f.db, map, [&](const db::Connection& c) -> Result<bool> {
        BOOST_OUTCOME_TRY(bool done, pass->run(c, "prj_a"));
        finished.push_back(done);
        return true;
      }));
    }
    EXPECT_EQ(finished, (notes == 50 ? std::vector<bool>{false, true} : std::vector<bool>{true, true})) << notes;
    EXPECT_EQ(f.text("SELECT count(*) FROM notes WHERE project_id = 'prj_b'"), std::to_string(notes));
  }
}

// A film with rows of every kind the fork renews, per-person rows of three people, remembered
// cameras and unsent changes.
void seed_film(const Fixture& f) {
  f.film("prj_a");
  // A bystander film: its scene must keep its id while `prj_a` is forked.
  f.film("prj_o");
  // The rows cover the cases `expect_forked` looks at. The note holds `img_1` as a word, as a tail
  // and inside `img_1x`, which must stay; the run names the image inside JSON; `other:prj_a` is a
  // setting that must keep its key; `mut_0` belongs to a batch and `mut_1` does not.
  f.seed(
      "UPDATE projects SET name = 'Film' WHERE id = 'prj_a';"
      "INSERT INTO scenes (id, project_id, code, created_at, updated_at) VALUES ('scn_1', 'prj_a', 'S01', 't', 't');"
      "INSERT INTO canvases (id, project_id, scene_id, created_at, updated_at) VALUES "
      "('cnv_prj_a', 'prj_a', NULL, 't', 't'), ('cnv_scn_1', 'prj_a', 'scn_1', 't', 't');"
      "INSERT INTO runs (id, project_id, model_id, prompt, settings_json, status, origin, created_at, updated_at, "
      "scene_id) VALUES ('run_1', 'prj_a', 'm', 'p', '{\"refs\":[\"img_1\"]}', 'done', 'user', 't', 't', 'scn_1');"
      "INSERT INTO images (id, run_id, project_id, idx, w, h, hash, created_at, scene_id) VALUES "
      "('img_1', 'run_1', 'prj_a', 0, 1, 1, 'h1', 't', 'scn_1');"
      "INSERT INTO notes (id, project_id, canvas_id, x, y, text, author, created_at, updated_at) VALUES "
      "('nte_1', 'prj_a', 'cnv_scn_1', 0, 0, 'see img_1, x_img_1 and img_1x', 'me', 't', 't');"
      "INSERT INTO conversations (id, project_id, created_at, updated_at, user_id) VALUES "
      "('cht_1', 'prj_a', 't', 't', 'acc_a'), ('cht_2', 'prj_a', 't', 't', 'local'), "
      "('cht_3', 'prj_a', 't', 't', 'acc_z');"
      "INSERT INTO messages (id, seq, conversation_id, role, blocks_json, created_at, user_id) VALUES "
      "('msg_1', 1, 'cht_1', 'user', '[]', 't', 'acc_a'), ('msg_3', 1, 'cht_3', 'user', '[]', 't', 'acc_z');"
      "INSERT INTO canvas_views (canvas_id, user_id, state_json) VALUES ('cnv_scn_1', 'acc_a', '{}'), "
      "('cnv_scn_1', 'acc_z', '{}');"
      "INSERT INTO settings (key, value) VALUES ('canvas_camera:cnv_scn_1', '{}'), ('other:prj_a', 'x');"
      "INSERT INTO sync_outbox (mutation_id, origin, tbl, row_id, op, at, project_id, batch_id) VALUES "
      "('mut_1', 'you', 'scenes', 'scn_1', 'update', 't', 'prj_a', NULL), "
      "('mut_0', 'you', 'scenes', 'scn_1', 'update', 't', 'prj_a', 'bat_1');"
      "INSERT INTO bring_ins (project_id, account_id, claim_id, started_at) VALUES ('prj_a', 'acc_b', 'clm_1', 't');"
      "INSERT INTO scenes (id, project_id, code, created_at, updated_at) VALUES ('scn_o', 'prj_o', 'S01', 't', 't')");
}

const copy::Ready always = [](const db::Connection&) -> Result<bool> { return true; };
// The update has no WHERE clause because `seed_film` leaves a single row in `bring_ins`; with a
// second row it would rename that one too.
const copy::Finish rekey = [](const db::Connection& c, std::string_view new_id) -> Result<void> {
  BOOST_OUTCOME_TRY(c.execute("UPDATE bring_ins SET project_id = ?1", new_id));
  return success();
};

// Everything of the film names the new ids, and nothing else changed.
void expect_forked(const Fixture& f, const std::string& to) {
  // `text` joins columns with `|` and rows with `,`, which is the shape of the expected strings
  // below.
  auto id = [&](const std::string& sql) { return f.text(sql); };
  const std::string scene = id("SELECT id FROM scenes WHERE project_id = '" + to + "'");
  // Read without a filter, so this relies on the seed having one image; a second would turn the
  // value into a comma-joined list and break the checks built on it.
  const std::string image = id("SELECT id FROM images");
  EXPECT_TRUE(is_id(scene, "scn")) << scene;
  EXPECT_EQ(id("SELECT name FROM projects WHERE id = '" + to + "'"), "Film from box");
  EXPECT_EQ(id("SELECT count(*) FROM projects WHERE id = 'prj_a'"), "0");
  // The film's own canvas has no scene and sorts first, the scene's canvas second. Both ids must
  // be built from the new ids.
  EXPECT_EQ(id("SELECT id FROM canvases ORDER BY scene_id NULLS FIRST"), "cnv_" + to + ",cnv_" + scene);
  EXPECT_EQ(id("SELECT settings_json FROM runs"), "{\"refs\":[\"" + image + "\"]}");
  EXPECT_EQ(id("SELECT text FROM notes"), "see " + image + ", x_" + image + " and img_1x");
  // Conversations keep their own ids and only change film. Those of `acc_a`, the account the fork
  // was called for, and of `local` stay; `cht_3` of `acc_z` must be gone, and its message and
  // canvas view with it.
  EXPECT_EQ(id("SELECT id, user_id, project_id = '" + to + "' FROM conversations ORDER BY id"),
            "cht_1|acc_a|1,cht_2|local|1");
  EXPECT_EQ(id("SELECT id FROM messages"), "msg_1");
  EXPECT_EQ(id("SELECT user_id, canvas_id = 'cnv_" + scene + "' FROM canvas_views"), "acc_a|1");
  // Keys starting with `bring_fork:` are asked for as well though none is expected, so nothing
  // under that prefix may outlast a finished fork.
  EXPECT_EQ(id("SELECT key FROM settings WHERE key LIKE 'canvas_camera:%' OR key LIKE 'other:%' OR key LIKE "
               "'bring_fork:%' ORDER BY key"),
            "canvas_camera:cnv_" + scene + ",other:prj_a");
  EXPECT_EQ(id("SELECT mutation_id FROM sync_outbox"), "mut_0") << "only the batched change stays; nothing captured";
  EXPECT_EQ(id("SELECT project_id FROM bring_ins"), to);
  EXPECT_EQ(id("SELECT id FROM scenes WHERE project_id = 'prj_o'"), "scn_o");
  EXPECT_EQ(quorvella_test::rows(*f.db.conn(), "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(id("SELECT count(*) FROM pragma_foreign_key_check"), "0");
}

TEST(BringCopy, AForkRenewsEveryIdOfTheFilm) {
  Fixture f;
  seed_film(f);
  auto to = copy::fork(f.db, "prj_a", "box", "acc_a", always, rekey);
  ASSERT_TRUE(to) << to.error().to_string();
  // The result has two layers: an error, or a success that may be empty. Empty means the film was
  // not forked to the end and still has its old id.
  ASSERT_TRUE(to.value());
  EXPECT_TRUE(is_id(*to.value(), "prj"));
  expect_forked(f, *to.value());
}

// A loaded machine: every reading of the clock is a unit's whole time later. Each unit still
// runs a pass, so the fork ends.
TEST(BringCopy, AForkEndsWhenEveryUnitsTimeIsGoneAtOnce) {
  Fixture f;
  seed_film(f);
  std::atomic<int> reads{0};
  copy::set_clock([&reads] {
    // The nth reading is n times 10 ms, so two readings are at least 10 ms apart however fast the
    // code runs.
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(10) * ++reads);
  });
  auto to = copy::fork(f.db, "prj_a", "box", "acc_a", always, rekey);
  // Reset before the asserts, because a failing ASSERT leaves the function at once and the clock
  // would then refer to the destroyed `reads`.
  copy::set_clock(nullptr);
  ASSERT_TRUE(to) << to.error().to_string();
  ASSERT_TRUE(to.value());
  EXPECT_GT(reads.load(), 1);
  expect_forked(f, *to.value());
}

TEST(BringCopy, NotReadyOrOpenChangesNothing) {
  Fixture f;
  seed_film(f);
  const std::string before =
      f.text("SELECT * FROM settings") + f.text("SELECT * FROM sync_outbox") + f.text("SELECT * FROM conversations");
  auto no = copy::fork(
      f.db, "prj_a", "box", "acc_a", [](const db::Connection&) -> Result<bool> { return false; }, rekey);
  // A `ready` that says no is a success without a value, not an error; an open film gives the same
  // answer.
  ASSERT_TRUE(no);
  EXPECT_EQ(no.value(), std::nullopt);
  ASSERT_TRUE(bring::opened(f.db, std::string("prj_a")));
  auto open = copy::fork(f.db, "prj_a", "box", "acc_a", always, rekey);
  ASSERT_TRUE(open);
  EXPECT_EQ(open.value(), std::nullopt);
  EXPECT_EQ(
      f.text("SELECT * FROM settings") + f.text("SELECT * FROM sync_outbox") + f.text("SELECT * FROM conversations"),
      before);
  ASSERT_TRUE(bring::opened(f.db, std::nullopt));
}

// Opened while the rows were being rewritten: the film keeps its id and its plan, and the next
// call finishes under the same new id without asking `ready` again.
TEST(BringCopy, AFilmOpenedMidForkKeepsItsIdUntilTheNextCall) {
  Fixture f;
  seed_film(f);
  int asked = 0;
  std::thread window;
  // Returns only after `is_open` sees the film, so the fork surely goes on with an open film. A
  // fixed sleep could lose that race.
  auto opening = [&](const db::Connection&) -> Result<bool> {
    ++asked;
    // The window opens the film while the fork runs; it doesn't wait, and its write of `seen`
    // waits for the writer this unit holds.
    window = std::thread([&] { (void)bring::opened(f.db, std::string("prj_a"), std::chrono::milliseconds(0)); });
    while (!bring::is_open(f.db, "prj_a")) std::this_thread::yield();
    return true;
  };
  auto first = copy::fork(f.db, "prj_a", "box", "acc_a", opening, rekey);
  // Joined only after the fork has returned. Joining inside the callback would never end, since
  // the thread waits for the writer which the fork still holds there.
  window.join();
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first.value(), std::nullopt);
  EXPECT_EQ(f.text("SELECT count(*) FROM projects WHERE id = 'prj_a'"), "1");
  const auto plan = copy::pending(*f.db.read(), "prj_a").value();
  ASSERT_TRUE(plan);

  ASSERT_TRUE(bring::opened(f.db, std::nullopt));
  auto second = copy::fork(f.db, "prj_a", "box", "acc_a", opening, rekey);
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(second.value(), std::optional<std::string>(plan->new_id));
  // One call in total over both forks: the second took its decision and its new id from the stored
  // plan.
  EXPECT_EQ(asked, 1);
  expect_forked(f, plan->new_id);
}

// A process killed inside the fork's last unit leaves the plan; the next call carries on with
// the same new ids.
TEST(BringCopy, AForkKilledBeforeItsLastCommitResumesWithTheSamePlan) {
  Fixture f;
  seed_film(f);
  // The child sends one byte through this pipe from the finishing callback, which tells the parent
  // that the last unit has begun and is still uncommitted.
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  // This is the POSIX `fork`, not `copy::fork`.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipe_fds[0]);
    // The child opens the database itself, because a SQLite connection must not be carried across
    // a process fork.
    auto own = quorvella_test::open_db(f.dir / "quorvella.db");
    (void)copy::fork(own, "prj_a", "box", "acc_a", always,
                     [&](const db::Connection&, std::string_view) -> Result<void> {
                       char go = 'k';
                       (void)!write(pipe_fds[1], &go, 1);
                       // Holds the unit open until the kill arrives; `pause` returns after a
                       // handled signal, hence the loop.
                       for (;;) pause();
                     });
    // Reached only if `copy::fork` returns. `_exit` skips the exit handlers inherited from the
    // parent test process.
    _exit(3);
  }
  // The parent has to close its copy of the write end. Otherwise a child that died before writing
  // would leave the read below waiting for ever instead of returning 0.
  close(pipe_fds[1]);
  char got = 0;
  ASSERT_EQ(read(pipe_fds[0], &got, 1), 1);
  close(pipe_fds[0]);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));

  const auto plan = copy::pending(*f.db.read(), "prj_a").value();
  ASSERT_TRUE(plan);
  EXPECT_EQ(f.text("SELECT count(*) FROM projects WHERE id = 'prj_a'"), "1") << "the last unit never committed";
  // The scene already has its planned id under the new film id while the projects row still has
  // the old one, because the earlier units were committed on their own.
  EXPECT_EQ(f.text("SELECT project_id FROM scenes WHERE id = '" + plan->map.at("scn_1") + "'"), plan->new_id)
      << "the timed units did";
  auto to = copy::fork(f.db, "prj_a", "box", "acc_a", always, rekey);
  ASSERT_TRUE(to) << to.error().to_string();
  EXPECT_EQ(to.value(), std::optional<std::string>(plan->new_id));
  // The same scene id as in the plan shows that the second call did not make a new set of ids.
  EXPECT_EQ(f.text("SELECT id FROM scenes WHERE project_id = '" + plan->new_id + "'"), plan->map.at("scn_1"));
  expect_forked(f, plan->new_id);
}

// A failure anywhere, a refused last step or a failing disk, leaves foreign keys on and the plan
// in place; the next call finishes.
TEST(BringCopy, AFailedForkLeavesForeignKeysOnAndResumes) {
  // Declared before the fixture, so it is in place when the database opens and is destroyed after
  // the fixture.
  FailingVfs vfs;
  Fixture f;
  seed_film(f);
  auto refusing = [](const db::Connection&, std::string_view) -> Result<void> {
    return quorvella_core::Error::other("no");
  };
  auto failed = copy::fork(f.db, "prj_a", "box", "acc_a", always, refusing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), quorvella_core::Error::other("no").to_string());
  EXPECT_EQ(quorvella_test::rows(*f.db.conn(), "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(f.text("SELECT count(*) FROM projects WHERE id = 'prj_a'"), "1");

  for (int nth : {1, 4}) {
    vfs.fail(FailingVfs::Op::write, nth);
    EXPECT_FALSE(copy::fork(f.db, "prj_a", "box", "acc_a", always, rekey)) << nth;
    vfs.heal();
    EXPECT_EQ(quorvella_test::rows(*f.db.conn(), "PRAGMA foreign_keys"), "1");
  }
  const auto plan = copy::pending(*f.db.read(), "prj_a").value();
  ASSERT_TRUE(plan);
  auto to = copy::fork(f.db, "prj_a", "box", "acc_a", always, rekey);
  ASSERT_TRUE(to) << to.error().to_string();
  EXPECT_EQ(to.value(), std::optional<std::string>(plan->new_id));
  expect_forked(f, plan->new_id);
}

}  // namespace
