// Pull positions only move forward, the snapshot flag leaves them standing, and a row's savepoint
// takes back only its own writes.
#include "core/sync/worker/positions.hpp"

#include <gtest/gtest.h>

#include "core/db/tx.hpp"
#include "tests/core/sync/worker/sync_fixture.hpp"

namespace {

namespace db = quorvella_core::db;
namespace worker = quorvella_core::sync::worker;
using quorvella_core::Result;
using quorvella_core::success;
using worker::Position;

// A history without a row reads as position 0, and asking for one doesn't create it: the final
// query finds a single row although prj_b was read too.
TEST(Positions, CursorAndHeadNeverMoveBack) {
  quorvella_test::SyncDb s;
  EXPECT_EQ(worker::cursor(s.d, "user-1", "prj_a").value(), (Position{0, 0, false}));
  auto w = s.d.conn();
  ASSERT_TRUE(worker::set_cursor(*w, "user-1", "prj_a", 10));
  // The lower value is accepted as a success but changes nothing; 10 stays.
  ASSERT_TRUE(worker::set_cursor(*w, "user-1", "prj_a", 5));
  EXPECT_EQ(worker::cursor_in(*w, "user-1", "prj_a").value(), 10);
  EXPECT_EQ(worker::cursor_in(*w, "user-1", "prj_b").value(), 0);
  // Puts the head in front of the cursor, to show that moving the cursor to 12 doesn't pull the
  // head back from 20.
  ASSERT_TRUE(w->execute("UPDATE sync_state SET head = 20"));
  ASSERT_TRUE(worker::set_cursor(*w, "user-1", "prj_a", 12));
  EXPECT_EQ(quorvella_test::rows(*w, "SELECT account_id, project_id, cursor, head, snapshot FROM sync_state"),
            "user-1|prj_a|12|20|0");
}

TEST(Positions, TheSnapshotFlagKeepsThePlace) {
  quorvella_test::SyncDb s;
  {
    auto w = s.d.conn();
    ASSERT_TRUE(worker::set_cursor(*w, "user-1", "prj_a", 7));
    // Marking a history that has no row yet makes one at 0 with the flag set.
    ASSERT_TRUE(worker::mark_snapshot(*w, "user-1", ""));
  }
  ASSERT_TRUE(worker::set_snapshot(s.d, "user-1", "prj_a"));
  // The head is 7 as well, because set_cursor raises a head that is behind the cursor. The flag
  // belongs to account and history together, so user-2 has none for the same film.
  EXPECT_EQ(worker::cursor(s.d, "user-1", "prj_a").value(), (Position{7, 7, true}));
  EXPECT_EQ(worker::cursor(s.d, "user-1", "").value(), (Position{0, 0, true}));
  EXPECT_EQ(worker::cursor(s.d, "user-2", "prj_a").value(), (Position{0, 0, false}));
}

TEST(Positions, ADroppedSavepointUndoesOnlyItsOwnWrites) {
  quorvella_test::SyncDb s;
  // The return type is spelled out because BOOST_OUTCOME_TRY returns early with an error, which
  // then ends the transaction and shows up in `r`.
  auto r = s.d.atomic([&](db::Tx& tx) -> Result<void> {
    const db::Connection& c = tx.connection();
    BOOST_OUTCOME_TRY(c.execute("INSERT INTO settings (key, value) VALUES ('before', '1')"));
    {
      BOOST_OUTCOME_TRY(auto kept, tx.savepoint_named("pulled"));
      BOOST_OUTCOME_TRY(c.execute("INSERT INTO settings (key, value) VALUES ('kept', '1')"));
      // Release consumes the guard and keeps its writes as part of the surrounding transaction.
      BOOST_OUTCOME_TRY(std::move(kept).release());
    }
    {
      // Never released, so the end of this block rolls back to where it was opened.
      BOOST_OUTCOME_TRY(auto sp, tx.savepoint_named("deferred"));
      EXPECT_FALSE(sp.done());
      BOOST_OUTCOME_TRY(c.execute("INSERT INTO settings (key, value) VALUES ('undone', '1')"));
      // The failed insert undoes only itself. The first 'undone' row is still there until the
      // guard goes.
      EXPECT_FALSE(c.execute("INSERT INTO settings (key, value) VALUES ('undone', '2')"));  // the row's write fails
    }
    BOOST_OUTCOME_TRY(c.execute("INSERT INTO settings (key, value) VALUES ('after', '1')"));
    return success();
  });
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(s.query("SELECT key FROM settings WHERE key IN ('before', 'kept', 'undone', 'after') ORDER BY key"), "after,before,kept");
}

TEST(Positions, AFailedReleaseIsReportedAndTheGuardTouchesNothingMore) {
  quorvella_test::SyncDb s;
  auto r = s.d.atomic([&](db::Tx& tx) -> Result<void> {
    const db::Connection& c = tx.connection();
    // Kept as a result rather than unpacked, so the guard lives until the lambda returns and its
    // destructor is tested too.
    auto sp = tx.savepoint_named("pulled");
    if (!sp) return std::move(sp).error();
    BOOST_OUTCOME_TRY(c.execute("INSERT INTO settings (key, value) VALUES ('gone', '1')"));
    // Ended behind the guard's back: its release fails, and the guard, done, rolls nothing back.
    BOOST_OUTCOME_TRY(c.exec("RELEASE pulled"));
    EXPECT_FALSE(std::move(sp).value().release());
    return success();
  });
  ASSERT_TRUE(r) << r.error().to_string();
  // The row survives: the manual RELEASE had already handed it to the transaction, and the failed
  // second release doesn't make the transaction fail.
  EXPECT_EQ(s.query("SELECT count(*) FROM settings WHERE key = 'gone'"), "1");
  // A savepoint name that doesn't parse opens nothing.
  auto bad = s.d.atomic([&](db::Tx& tx) -> Result<void> {
    // The error leaves the lambda here, so the success below would be reached only if the name had
    // been accepted.
    BOOST_OUTCOME_TRY(auto sp, tx.savepoint_named("two words"));
    return success();
  });
  EXPECT_FALSE(bad);
}

}  // namespace
