/*
 * Stages the rows of one film into the sync outbox against a real database, then reads back what
 * was queued. The tests seed a film with raw SQL, call the staging functions and compare the
 * outbox as joined text, in which columns are split by "|", rows by "," and an unset column reads
 * "-". Staging opens its own units of work, while resend and requeue run inside a transaction the
 * caller has begun under the system origin. Two helpers watch the SQL itself, so that the size of
 * deletes and commits can be counted too.
 */
#include "core/bring/rows.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "core/db/tx.hpp"
#include "core/sync/context.hpp"
#include "tests/core/bring/fixture.hpp"
#include "tests/support/failing_vfs.hpp"

namespace {

namespace bring = quorvella_core::bring;
namespace rows = quorvella_core::bring::rows;
namespace db = quorvella_core::db;
namespace sync = quorvella_core::sync;
using quorvella_test::FailingVfs;
using quorvella_test::bring::Fixture;

// The statements `f` starts on the writer, in order.
template <class F>
std::vector<std::string> statements(const Fixture& fx, F&& f) {
  sqlite3* h = fx.db.conn()->handle();
  std::vector<std::string> out;
  // The trace calls back as a statement starts and hands over its SQL text, with the list passed
  // as the context pointer. Statements run by a trigger arrive as SQL comments beginning with
  // "--", so a count by prefix doesn't pick them up.
  sqlite3_trace_v2(
      h, SQLITE_TRACE_STMT,
      [](unsigned, void* list, void*, void* sql) -> int {
        static_cast<std::vector<std::string>*>(list)->emplace_back(static_cast<const char*>(sql));
        return 0;
      },
      &out);
  f();
  // The trace holds a pointer to the local list, so it has to be off before the function returns
  // and the list goes away.
  sqlite3_trace_v2(h, 0, nullptr, nullptr);
  return out;
}

std::size_t starting(const std::vector<std::string>& list, std::string_view prefix) {
  std::size_t n = 0;
  // A bool adds 0 or 1, so the sum is the number of matches.
  for (const auto& s : list) n += s.starts_with(prefix);
  return n;
}

// A film of a scene, a run of it with a picture, a video run with its video and a run taken from
// a frame of that video; references, conversations of two people.
void seed_rows(const Fixture& f) {
  // run_f names vid_1, which in turn names run_v, so neither all runs first nor all videos first
  // puts parents before children: the staging has to weave the two tables. The scene of prj_b and
  // the conversation of acc_z are there to be left out.
  f.film("prj_a");
  f.film("prj_b");
  f.seed(
      "INSERT INTO scenes (id, project_id, code, created_at, updated_at) VALUES ('scn_1', 'prj_a', 'S01', 't', 't');"
      "INSERT INTO runs (id, project_id, model_id, prompt, settings_json, status, origin, created_at, updated_at, "
      "media, scene_id) VALUES ('run_v', 'prj_a', 'm', 'p', '{\"a\":1}', 'done', 'user', 't', 't', 'video', NULL);"
      "INSERT INTO videos (id, run_id, project_id, seq, w, h, duration_ms, fps_num, fps_den, bytes, hash, created_at) "
      "VALUES ('vid_1', 'run_v', 'prj_a', 1, 1, 1, 1, 1, 1, 1, 'hv', 't');"
      "INSERT INTO runs (id, project_id, model_id, prompt, settings_json, status, origin, created_at, updated_at, "
      "scene_id, frame_of_video_id) VALUES ('run_f', 'prj_a', 'm', 'p', '{}', 'done', 'user', 't', 't', 'scn_1', "
      "'vid_1');"
      "INSERT INTO images (id, run_id, project_id, idx, w, h, hash, created_at, scene_id, thumbhash) VALUES "
      "('img_1', 'run_f', 'prj_a', 0, 1, 1, 'h1', 't', 'scn_1', x'0aff'), "
      "('img_2', 'run_f', 'prj_a', 1, 1, 1, 'h2', 't', 'scn_1', NULL);"
      "INSERT INTO run_references (run_id, position, image_id) VALUES ('run_f', 0, 'img_1');"
      "INSERT INTO conversations (id, project_id, created_at, updated_at, user_id) VALUES "
      "('cht_1', 'prj_a', 't', 't', 'acc_a'), ('cht_2', 'prj_a', 't', 't', 'acc_z');"
      "INSERT INTO scenes (id, project_id, code, created_at, updated_at) VALUES ('scn_9', 'prj_b', 'S01', 't', 't')");
}

TEST(BringRows, StagesParentsFirstWithTheRowsAsSent) {
  Fixture f;
  seed_rows(f);
  auto n = rows::stage(f.db, "prj_a", "acc_a", "bring_clm_1");
  ASSERT_TRUE(n) << n.error().to_string();
  // One project, one scene, two runs, one video, one reference, two images and one conversation
  // make 9. The conversation of acc_z isn't counted.
  EXPECT_EQ(n.value(), 9);
  // A row with a composite key is named by a JSON array of its parts, such as run id and position,
  // or conversation id and user.
  EXPECT_EQ(f.text("SELECT tbl || ':' || row_id FROM sync_outbox ORDER BY seq"),
            "projects:prj_a,scenes:scn_1,runs:run_v,videos:vid_1,runs:run_f,run_references:[\"run_f\",0],"
            "images:img_1,images:img_2,conversations:[\"cht_1\",\"acc_a\"]");
  EXPECT_EQ(f.text("SELECT DISTINCT mutation_id, origin, op, project_id, batch_id FROM sync_outbox"),
            "bring_clm_1|system|insert|prj_a|-");
  struct Case {
    std::string row;
    std::string query;
    std::string want;
  };
  // json_type gives SQL NULL for a missing key but the text "null" for a key holding JSON null.
  // That tells img_2, whose empty thumbhash is sent as null, from prj_a, where dir, account_id and
  // context_path must be missing: a null in one of them would put "null" before the name. Blobs
  // travel as hex, and settings_json stays a string instead of becoming a nested object.
  for (const Case& c : {
           Case{"img_1", "json_extract(changed, '$.thumbhash')", "0AFF"},
           Case{"img_2", "json_type(changed, '$.thumbhash')", "null"},
           Case{"run_v", "json_type(changed, '$.settings_json') || json_extract(changed, '$.settings_json')",
                "text{\"a\":1}"},
           Case{"prj_a",
                "coalesce(json_type(changed, '$.dir'), '') || coalesce(json_type(changed, '$.account_id'), "
                "'') || coalesce(json_type(changed, '$.context_path'), '') || json_extract(changed, '$.name')",
                "prj_a"},
           Case{"scn_1", "coalesce(json_type(changed, '$.updated_at'), 'absent')", "absent"},
       }) {
    EXPECT_EQ(f.text("SELECT " + c.query + " FROM sync_outbox WHERE row_id = '" + c.row + "'"), c.want) << c.query;
  }

  // A second staging drops the first.
  ASSERT_TRUE(rows::stage(f.db, "prj_a", "acc_a", "bring_clm_2"));
  // "bring_clm_1" sorts before "bring_clm_2", so one entry left from the first staging would show
  // up as the minimum.
  EXPECT_EQ(f.text("SELECT count(*), count(DISTINCT tbl || row_id), min(mutation_id) FROM sync_outbox"),
            "9|9|bring_clm_2");
}

TEST(BringRows, KeysAndResendLeaveOtherPeoplesRowsOut) {
  Fixture f;
  seed_rows(f);
  auto keys = rows::keys(*f.db.read(), "prj_a").value();
  // The nine rows staged above less the conversation make 8.
  EXPECT_EQ(keys.size(), 8u);
  EXPECT_FALSE(keys.contains({"conversations", R"(["cht_1","acc_a"])"}));
  EXPECT_TRUE(keys.contains({"run_references", R"(["run_f",0])"}));
  // Two of the four can't be sent: cht_2 is another person's and nte_gone has no row. Neither is
  // an error; they are just missing from the returned keys.
  const rows::Keys wanted{{"scenes", "scn_1"},
                          {"conversations", R"(["cht_1","acc_a"])"},
                          {"conversations", R"(["cht_2","acc_z"])"},
                          {"notes", "nte_gone"}};
  auto staged = f.db.atomic([&](db::Tx& tx) -> quorvella_core::Result<rows::Keys> {
    // The origin is set on the same connection first, which is why the entries read back below
    // carry "system".
    BOOST_OUTCOME_TRY(sync::begin(tx.connection(), sync::system));
    return rows::resend(tx.connection(), "prj_a", "acc_a", wanted);
  });
  ASSERT_TRUE(staged) << staged.error().to_string();
  EXPECT_EQ(staged.value(), (rows::Keys{{"conversations", R"(["cht_1","acc_a"])"}, {"scenes", "scn_1"}}));
  EXPECT_EQ(f.text("SELECT origin, row_id FROM sync_outbox ORDER BY seq"), R"(system|scn_1,system|["cht_1","acc_a"])");
}

// Unsent entries go 2000 a statement (the run that finds none ends it); rows go 400 a unit.
TEST(BringRows, LongWritesAreCut) {
  Fixture f;
  f.film("prj_a");
  f.seed(
      "INSERT INTO canvases (id, project_id, created_at, updated_at) VALUES ('cnv_prj_a', 'prj_a', 't', 't');"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 998) "
      "INSERT INTO notes (id, project_id, canvas_id, x, y, text, author, created_at, updated_at) "
      "SELECT 'nte_' || i, 'prj_a', 'cnv_prj_a', 0, 0, 'n', 'me', 't', 't' FROM n;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
      "INSERT INTO sync_outbox (mutation_id, origin, tbl, row_id, op, at, project_id) "
      "SELECT 'mut_old', 'you', 'notes', 'nte_1', 'update', 't', 'prj_a' FROM n;"
      "INSERT INTO sync_outbox (mutation_id, origin, tbl, row_id, op, at, project_id, batch_id) "
      "VALUES ('mut_sent', 'you', 'notes', 'nte_1', 'update', 't', 'prj_a', 'bat_1')");
  // The project, its canvas and 998 notes are the 1000 rows expected.
  std::int64_t n = 0;
  auto ran = statements(f, [&] { n = rows::stage(f.db, "prj_a", "acc_a", "bring_clm").value(); });
  EXPECT_EQ(n, 1000);
  // At 2000 a statement the 5000 old entries need three deletes, and a fourth that finds nothing
  // ends the loop.
  EXPECT_EQ(starting(ran, "DELETE FROM sync_outbox WHERE seq IN"), 4u);
  // 1000 rows at 400 a unit are cut into 400, 400 and 200.
  EXPECT_EQ(starting(ran, "COMMIT"), 3u);
  EXPECT_EQ(f.text("SELECT mutation_id, count(*) FROM sync_outbox GROUP BY mutation_id ORDER BY 1"),
            "bring_clm|1000,mut_sent|1")
      << "an entry already in a batch stays";
}

// What changed after the staging is sent as full rows: an edit as its new row, a deletion of a
// staged row as a delete, and a row made and deleted again not at all.
TEST(BringRows, RequeueReplacesLaterCapturesByRows) {
  Fixture f;
  f.film("prj_a");
  f.seed(
      "INSERT INTO canvases (id, project_id, created_at, updated_at) VALUES ('cnv_prj_a', 'prj_a', 't', 't');"
      "INSERT INTO notes (id, project_id, canvas_id, x, y, text, author, created_at, updated_at) VALUES "
      "('nte_1', 'prj_a', 'cnv_prj_a', 0, 0, 'old', 'me', 't', 't'), "
      "('nte_2', 'prj_a', 'cnv_prj_a', 0, 0, 'two', 'me', 't', 't')");
  ASSERT_TRUE(rows::stage(f.db, "prj_a", "acc_a", "bring_clm"));
  auto none = f.db.atomic([&](db::Tx& tx) -> quorvella_core::Result<std::int64_t> {
    BOOST_OUTCOME_TRY(sync::begin(tx.connection(), sync::system));
    return rows::requeue_changed(tx.connection(), "prj_a", "acc_a", "bring_clm");
  });
  // With nothing changed since the staging there is nothing to replace, and the staged entries
  // don't count as changes.
  EXPECT_EQ(none.value(), 0);
  sync::as_origin(sync::you, [&] {
    quorvella_test::exec(*f.db.conn(),
                         "UPDATE notes SET text = 'new' WHERE id = 'nte_1'; DELETE FROM notes WHERE id = 'nte_2';"
                         "INSERT INTO notes (id, project_id, canvas_id, x, y, text, author, created_at, updated_at) "
                         "VALUES ('nte_3', 'prj_a', 'cnv_prj_a', 0, 0, 'x', 'me', 't', 't');"
                         "DELETE FROM notes WHERE id = 'nte_3'");
  });
  // Makes sure the edits were captured at all; otherwise the requeue below would have nothing to
  // replace.
  ASSERT_NE(f.text("SELECT count(*) FROM sync_outbox WHERE mutation_id <> 'bring_clm'"), "0");
  auto again = f.db.atomic([&](db::Tx& tx) -> quorvella_core::Result<std::int64_t> {
    BOOST_OUTCOME_TRY(sync::begin(tx.connection(), sync::system));
    return rows::requeue_changed(tx.connection(), "prj_a", "acc_a", "bring_clm");
  });
  ASSERT_TRUE(again) << again.error().to_string();
  // The result is 1 although two entries are written, the new row of nte_1 and the delete of
  // nte_2. nte_3 was never staged, so no delete is needed for it.
  EXPECT_EQ(again.value(), 1);
  EXPECT_EQ(f.text("SELECT row_id, op, json_extract(changed, '$.text') FROM sync_outbox WHERE mutation_id <> "
                   "'bring_clm' ORDER BY seq"),
            "nte_1|insert|new,nte_2|delete|-");
}

// A failing disk fails the staging; staging again once it is sound writes the film exactly once.
TEST(BringRows, AFailedStagingIsRedoneWhole) {
  // Declared before the fixture, so it is destroyed after it and outlives the database.
  FailingVfs vfs;
  Fixture f;
  seed_rows(f);
  for (int nth : {1, 3}) {
    // Two different writes are made to fail, so the staging breaks off at different points.
    // Nothing is tidied between the rounds: whatever a failed one left must be dropped by the
    // next.
    vfs.fail(FailingVfs::Op::write, nth);
    auto failed = rows::stage(f.db, "prj_a", "acc_a", "bring_clm");
    EXPECT_FALSE(failed) << nth;
    vfs.heal();
  }
  ASSERT_TRUE(rows::stage(f.db, "prj_a", "acc_a", "bring_clm"));
  // Equal counts mean that no row was queued twice.
  EXPECT_EQ(f.text("SELECT count(*), count(DISTINCT tbl || row_id) FROM sync_outbox"), "9|9");
}

}  // namespace
