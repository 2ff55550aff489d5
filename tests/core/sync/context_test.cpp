// The sync context of the writer: one mutation id and one origin per transaction, "pull" left
// out, the commit signal, `begin`, and writes that come with no origin.
#include "core/sync/context.hpp"

#include <sqlite3.h>

#include <cstdlib>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/runtime/pool.hpp"
#include "tests/core/sync/outbox_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace db = quorvella_core::db;
namespace sync = quorvella_core::sync;
using quorvella_core::Error;
using quorvella_core::Result;
using quorvella_core::success;
using quorvella_test::exec;
using quorvella_test::rows;

// Each test gets its own database in a temporary directory, seeded with one small film. Member
// order matters: `d` opens a file inside `dir`, `changed` refers into `d`, and destruction in
// reverse order ends the database before `dir`.
class SyncContext : public ::testing::Test {
 protected:
  void SetUp() override { quorvella_test::seed_film(d); }

  // Runs `sql` in one unit of work under `origin`.
  Result<void> unit(sync::Origin origin, const std::string& sql) {
    return sync::as_origin(origin, [&] { return d.atomic([&](db::Tx& tx) { return tx.connection().exec(sql); }); });
  }
  // The guard from locked() lives to the end of the return statement, so the id is copied out
  // under the lock. Outside a transaction it is empty.
  std::optional<std::string> ctx_id() const { return d.sync_context().ctx->locked()->mutation_id; }
  std::string outbox(const std::string& columns) const {
    // Ordering by seq gives the rows in the order of the writes, with columns joined by | and rows
    // by commas; an empty outbox gives "".
    return rows(*d.read(), "SELECT " + columns + " FROM sync_outbox ORDER BY seq");
  }

  quorvella_test::TempDir dir;
  db::Db d = quorvella_test::open_db(dir / "quorvella.db");
  const sync::Signal& changed = d.sync_context().changed;
};

TEST_F(SyncContext, OneUnitGetsOneMutationIdAndItsOriginAndWakesTheEngine) {
  EXPECT_FALSE(changed.try_take());  // the film was written under "pull"
  ASSERT_TRUE(unit(sync::you,
                   "INSERT INTO scenes (id, project_id, code, created_at, updated_at) "
                   "VALUES ('scn_b', 'prj_a', 'S02', 't', 't');"
                   "INSERT INTO canvases (id, project_id, scene_id, created_at, updated_at) "
                   "VALUES ('cnv_b', 'prj_a', 'scn_b', 't', 't');"
                   "UPDATE projects SET name = 'A2' WHERE id = 'prj_a';"));
  EXPECT_EQ(outbox("tbl, op, origin"), "scenes|insert|you,canvases|insert|you,projects|update|you");
  const std::string first = d.read()->query_value<std::string>("SELECT mutation_id FROM sync_outbox").value();
  EXPECT_EQ(d.read()->query_value<int>("SELECT COUNT(DISTINCT mutation_id) FROM sync_outbox").value(), 1);
  EXPECT_EQ(first.size(), 36u);
  EXPECT_TRUE(changed.try_take());
  EXPECT_FALSE(changed.try_take());  // one permit
  EXPECT_EQ(ctx_id(), std::nullopt);

  // The permit of this commit is left in place. It merges with the one from the single statement
  // below, so one try_take clears both and the last check starts from no permit.
  ASSERT_TRUE(unit(sync::assistant, "UPDATE scenes SET title = 'Night' WHERE id = 'scn_b'"));
  EXPECT_EQ(d.read()->query_value<int>("SELECT COUNT(DISTINCT mutation_id) FROM sync_outbox").value(), 2);
  // The seed left no rows, so the first unit took seq 1 to 3 and this update is 4.
  EXPECT_EQ(rows(*d.read(), "SELECT origin, mutation_id <> '" + first + "' FROM sync_outbox WHERE seq = 4"),
            "assistant|1");

  // A single statement given the Db commits by itself and is a transaction of its own.
  sync::as_origin(sync::system, [&] { exec(*d.conn(), "UPDATE scenes SET title = 'Day' WHERE id = 'scn_b'"); });
  EXPECT_EQ(d.read()->query_value<int>("SELECT COUNT(DISTINCT mutation_id) FROM sync_outbox").value(), 3);
  EXPECT_TRUE(changed.try_take());

  // Reads and writes of tables that are not synced leave no context and wake nothing.
  ASSERT_TRUE(unit(sync::you, "INSERT INTO settings (key, value) VALUES ('k', 'v'); SELECT * FROM scenes;"));
  EXPECT_FALSE(changed.try_take());
}

TEST_F(SyncContext, RolledBackUnitsLeaveNoRowsAndNoContext) {
  sync::as_origin(sync::you, [&] {
    // `tx` is declared after `c`, so leaving the lambda drops the transaction, and so rolls it
    // back, while the connection is still held.
    auto c = d.conn();
    auto tx = c.tx();
    ASSERT_TRUE(tx);
    exec(*c, "UPDATE scenes SET title = 'Gone' WHERE id = 'scn_a'");
    // Proves that the write did set a context, so the empty one after the lambda comes from the
    // rollback.
    EXPECT_TRUE(ctx_id());
  });  // dropped without commit
  EXPECT_EQ(outbox("tbl"), "");
  EXPECT_EQ(ctx_id(), std::nullopt);

  // A unit whose closure fails.
  auto failed = sync::as_origin(sync::you, [&] {
    return d.atomic([&](db::Tx& tx) -> Result<void> {
      exec(tx.connection(), "UPDATE scenes SET title = 'Gone' WHERE id = 'scn_a'");
      return Error::rejected("no");
    });
  });
  EXPECT_FALSE(failed);
  EXPECT_EQ(outbox("tbl"), "");
  EXPECT_EQ(ctx_id(), std::nullopt);

  // A single statement that captures one row and then fails is undone with its context.
  auto bad = sync::as_origin(sync::you, [&] {
    // The order of the two rows matters: 'scn_c' is new and is captured, then 'scn_a' hits the key
    // of the seeded scene. SQLite undoes the whole statement, including the outbox row already
    // written for it.
    return d.conn()->exec(
        "INSERT INTO scenes (id, project_id, code, created_at, updated_at) "
        "VALUES ('scn_c', 'prj_a', 'S03', 't', 't'), ('scn_a', 'prj_a', 'S04', 't', 't')");
  });
  EXPECT_FALSE(bad);
  EXPECT_EQ(outbox("tbl"), "");
  EXPECT_EQ(ctx_id(), std::nullopt);
  EXPECT_FALSE(changed.try_take());

  // A savepoint rolled back inside a unit keeps the unit's id.
  ASSERT_TRUE(unit(sync::you,
                   "UPDATE scenes SET title = 'One' WHERE id = 'scn_a';"
                   "SAVEPOINT inner; UPDATE scenes SET title = 'Two' WHERE id = 'scn_a'; ROLLBACK TO inner; "
                   "RELEASE inner;"
                   "UPDATE canvases SET revision = 1 WHERE id = 'cnv_a';"));
  // Of the three captured updates, the one to 'Two' went with the savepoint, which leaves two
  // rows. Had the partial rollback cleared the context, the canvas would have got a second id and
  // the count below would be 2.
  EXPECT_EQ(outbox("tbl"), "scenes,canvases");
  EXPECT_EQ(d.read()->query_value<int>("SELECT COUNT(DISTINCT mutation_id) FROM sync_outbox").value(), 1);
}

TEST_F(SyncContext, PullWritesAreNotCapturedAndDoNotWakeTheEngine) {
  ASSERT_TRUE(unit(sync::pull, "UPDATE scenes SET title = 'Pulled' WHERE id = 'scn_a'; DELETE FROM canvases;"));
  EXPECT_EQ(outbox("tbl"), "");
  EXPECT_FALSE(changed.try_take());

  // A unit opened with begin("pull") captures nothing, whatever its thread runs under.
  auto pulled = sync::as_origin(sync::you, [&] {
    return d.atomic([&](db::Tx& tx) -> Result<void> {
      // begin has to come before the first write, because the first origin of a transaction stays:
      // after the update it would already be "you". An id is still returned, although no outbox
      // row will carry it.
      BOOST_OUTCOME_TRY(auto id, sync::begin(tx.connection(), sync::pull));
      EXPECT_EQ(id.size(), 36u);
      return tx.connection().exec("UPDATE scenes SET title = 'Pulled again' WHERE id = 'scn_a'");
    });
  });
  ASSERT_TRUE(pulled) << pulled.error().to_string();
  EXPECT_EQ(outbox("tbl"), "");
  EXPECT_FALSE(changed.try_take());

  // Forced "pull" inside a command's "you".
  sync::as_origin(sync::you, [&] {
    // unit() sets "you" again inside the forced block, so the empty outbox shows that a forced
    // origin also wins over an as_origin nested in it.
    sync::forced_origin(sync::pull, [&] { ASSERT_TRUE(unit(sync::you, "UPDATE scenes SET code = 'S9'")); });
  });
  EXPECT_EQ(outbox("tbl"), "");
}

TEST_F(SyncContext, TheFirstOriginOfATransactionHoldsForAllOfIt) {
  auto r = sync::as_origin(sync::you, [&] {
    return d.atomic([&](db::Tx& tx) -> Result<std::pair<std::string, std::string>> {
      const db::Connection& c = tx.connection();
      BOOST_OUTCOME_TRY(c.exec("UPDATE scenes SET title = 'x' WHERE id = 'scn_a'"));
      BOOST_OUTCOME_TRY(auto first, c.query_value<std::string>("SELECT mutation_id FROM sync_outbox"));
      // The write above already fixed the transaction's id and origin. Both calls succeed but
      // change neither: they return `first`, even when passed "mut_mine", and the canvas row below
      // is still labelled "you".
      BOOST_OUTCOME_TRY(auto again, sync::begin(c, sync::pull));
      BOOST_OUTCOME_TRY(auto given, sync::begin(c, sync::system, "mut_mine"));
      EXPECT_EQ(again, first);
      EXPECT_EQ(given, first);
      BOOST_OUTCOME_TRY(c.exec("UPDATE canvases SET revision = 2"));
      return std::pair(first, again);
    });
  });
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(outbox("origin"), "you,you");
  EXPECT_TRUE(changed.try_take());

  // An id given before any write is the transaction's; begin alone wakes the engine.
  ASSERT_TRUE(d.atomic([&](db::Tx& tx) -> Result<void> {
    BOOST_OUTCOME_TRY(auto id, sync::begin(tx.connection(), sync::system, "mut_given"));
    EXPECT_EQ(id, "mut_given");
    return success();
  }));
  EXPECT_TRUE(changed.try_take());
  ASSERT_TRUE(d.atomic([&](db::Tx& tx) -> Result<void> {
    // No as_origin surrounds this unit: the label "system" on the row comes from begin alone.
    // Without it the write would be "unknown".
    BOOST_OUTCOME_TRY(sync::begin(tx.connection(), sync::system, "mut_given_2"));
    return tx.connection().exec("UPDATE scenes SET title = 'y' WHERE id = 'scn_a'");
  }));
  EXPECT_EQ(rows(*d.read(), "SELECT mutation_id, origin FROM sync_outbox ORDER BY seq DESC LIMIT 1"),
            "mut_given_2|system");
}

TEST_F(SyncContext, BeginNeedsAUnitAndSyncBeginOnlyRunsFromTopLevelSql) {
  auto outside = sync::begin(*d.conn(), sync::pull);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().to_string(), "invalid state: sync::begin outside a unit of work");

  const db::Connection& c = *d.conn();
  // Wrong argument types are refused, not converted: a number as origin, a number as id, and NULL
  // as origin.
  for (const char* sql : {"SELECT sync_begin(1, NULL)", "SELECT sync_begin('you', 2)", "SELECT sync_begin(NULL, NULL)"}) {
    auto r = c.query_value<std::string>(sql);
    ASSERT_FALSE(r) << sql;
    ASSERT_TRUE(r.error().db()) << sql;
    EXPECT_EQ(r.error().db()->code, SQLITE_MISMATCH) << sql;
  }
  // SQLite accepts the view at creation and refuses the function only when the view is queried, so
  // the error is expected from the SELECT.
  exec(c, "CREATE VIEW begins AS SELECT sync_begin('you', NULL) AS id");
  auto in_view = c.query_value<std::string>("SELECT id FROM begins");
  ASSERT_FALSE(in_view);
  EXPECT_NE(in_view.error().to_string().find("unsafe use of sync_begin()"), std::string::npos)
      << in_view.error().to_string();
  // The two that triggers call are allowed in a view.
  exec(c, "CREATE VIEW labels AS SELECT sync_origin() AS o");
  EXPECT_EQ(sync::as_origin(sync::you, [&] { return c.query_value<std::string>("SELECT o FROM labels"); }).value(),
            "you");
}

TEST_F(SyncContext, LabelsComeFromTheCurrentOriginAlsoInPoolJobs) {
  quorvella_core::runtime::BlockingPool pool;
  auto write_in = [&](std::string title) {
    return [this, title] { exec(*d.conn(), "UPDATE scenes SET title = '" + title + "' WHERE id = 'scn_a'"); };
  };
  std::promise<void> done;
  sync::as_origin(sync::assistant, [&] {
    // The origin in force at submit travels with the job to the pool's thread, even if as_origin
    // has returned before the job runs.
    pool.submit([&, w = write_in("pool")] {
      w();
      done.set_value();
    });
  });
  // Waiting here puts the pool's row before the bare thread's, as the expected string needs.
  done.get_future().get();
  std::thread bare(write_in("bare"));  // a thread nobody labelled
  bare.join();
  EXPECT_EQ(outbox("origin, changed"), "assistant|{\"title\":\"pool\"},unknown|{\"title\":\"bare\"}");
}

TEST_F(SyncContext, AWriteWithNoOriginIsLabelledUnknownAndLoggedOnce) {
  // This flag belongs to no Db and outlives a test. An unlabelled write in an earlier test, such
  // as the bare thread above, would leave it set, and the message would not appear here.
  sync::detail::unknown_logged() = false;
  quorvella_test::LogCapture log;
  ASSERT_TRUE(d.atomic([](db::Tx& tx) { return tx.connection().exec("UPDATE scenes SET title = '1'"); }));
  ASSERT_TRUE(d.atomic([](db::Tx& tx) { return tx.connection().exec("UPDATE scenes SET title = '2'"); }));
  EXPECT_EQ(outbox("origin"), "unknown,unknown");
  EXPECT_EQ(log.count("a synced write had no origin; labelled unknown (run with QUORVELLA_SYNC_STRICT=1 to find it)"), 1);
  EXPECT_FALSE(d.sync_context().strict);
}

TEST(SyncStrict, OnlyExactlyOneMakesItStrict) {
  const std::pair<const char*, bool> cases[] = {{"1", true}, {"true", false}, {"01", false}, {"", false}, {"1 ", false}};
  for (auto [value, strict] : cases) {
    ASSERT_EQ(setenv("QUORVELLA_SYNC_STRICT", value, 1), 0);
    auto c = db::Connection::open(":memory:", db::OpenFlags::read_write_create).value();
    auto context = sync::register_(c);
    ASSERT_TRUE(context);
    EXPECT_EQ(context.value().strict, strict) << "'" << value << "'";
  }
  // Unset differs from the empty string tried above, so it gets its own check, and later tests in
  // this process don't inherit the last value.
  unsetenv("QUORVELLA_SYNC_STRICT");
  auto c = db::Connection::open(":memory:", db::OpenFlags::read_write_create).value();
  EXPECT_FALSE(sync::register_(c).value().strict);
}

TEST(SyncStrict, AWriteWithNoOriginIsRefusedAndItsUnitRollsBack) {
  quorvella_test::TempDir dir;
  // The fixture above isn't used because it opens its database before the test body could set the
  // variable. Strictness is fixed at opening, so the variable is removed at once and `strict`
  // still holds. The seed passes because it writes under "pull".
  ASSERT_EQ(setenv("QUORVELLA_SYNC_STRICT", "1", 1), 0);
  db::Db d = quorvella_test::open_db(dir / "quorvella.db");
  unsetenv("QUORVELLA_SYNC_STRICT");
  ASSERT_TRUE(d.sync_context().strict);
  quorvella_test::seed_film(d);

  auto refused = d.atomic([](db::Tx& tx) {
    return tx.connection().exec(
        "INSERT INTO settings (key, value) VALUES ('k', 'v'); UPDATE scenes SET title = 'x' WHERE id = 'scn_a';");
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "database: sync: a synced table was written with no origin (set it where the work enters the core: "
            "sync::as_origin or sync::scope)");
  // settings isn't synced, so its insert ran before the refused update; a count of 0 shows that
  // the unit was undone as a whole. The empty title is the seed's.
  EXPECT_EQ(rows(*d.read(), "SELECT (SELECT COUNT(*) FROM settings WHERE key = 'k'), title FROM scenes"), "0|");
  EXPECT_EQ(rows(*d.read(), "SELECT COUNT(*) FROM sync_outbox"), "0");
  EXPECT_EQ(d.sync_context().ctx->locked()->mutation_id, std::nullopt);

  ASSERT_TRUE(sync::as_origin(sync::you, [&] {
    return d.atomic([](db::Tx& tx) { return tx.connection().exec("UPDATE scenes SET title = 'x'"); });
  }));
  EXPECT_EQ(rows(*d.read(), "SELECT origin FROM sync_outbox"), "you");
}

}  // namespace

namespace {

TEST(SyncSignal, KeepsOnePermitForTheNextWaiter) {
  using namespace std::chrono_literals;
  sync::Signal s;
  EXPECT_FALSE(s.wait_for(1ms));
  s.notify();
  s.notify();
  // Copies share one state: the two notifies made one permit, the copy takes it, and the original
  // then has none.
  sync::Signal copy = s;
  EXPECT_TRUE(copy.wait_for(0ms));
  EXPECT_FALSE(s.try_take());
  std::thread later([s] {
    std::this_thread::sleep_for(20ms);
    s.notify();
  });
  // Either order passes, since a notify that comes before the wait leaves its permit. The 10 s
  // only limit how long a failure takes.
  EXPECT_TRUE(s.wait_for(10s));
  later.join();
}

}  // namespace
