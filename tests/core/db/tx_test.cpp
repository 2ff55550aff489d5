// Units of work, borrowed connections and the reader pool.
#include "core/db/tx.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/db/db.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/migrate_to.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace db = quorvella_core::db;
using quorvella_core::Error;
using quorvella_core::Result;
using quorvella_core::success;
using quorvella_test::exec;

// GoogleTest builds a new fixture for each test, so every test starts with its own directory, its
// own database file and an empty t.
class TxTest : public ::testing::Test {
 protected:
  // The primary key on x makes a repeated value a conflict, which the OR ROLLBACK test depends on.
  void SetUp() override { exec(*db().conn(), "CREATE TABLE t (x INTEGER PRIMARY KEY)"); }
  const db::Db& db() const { return db_; }
  // What is counted depends on the argument: db() goes through the reader pool and sees committed
  // rows only, while a writer connection is read through itself.
  int count(const db::Conn& c) const { return c.read()->query_value<int>("SELECT COUNT(*) FROM t").value(); }

  // Must stay above db_: members are destroyed in reverse order, so the database is closed before
  // its directory goes away.
  quorvella_test::TempDir dir;
  db::Db db_ = quorvella_test::open_db(dir / "quorvella.db");
};

TEST_F(TxTest, TopLevelUnitsBeginImmediatelyAndNestedOnesAreNumberedSavepoints) {
  auto r = db().atomic([&](db::Tx& outer) -> Result<void> {
    EXPECT_FALSE(outer.nested());
    EXPECT_EQ(outer.name(), "");
    // BEGIN IMMEDIATE took the write lock at once: another connection cannot write now.
    auto other = db::Connection::open(dir / "quorvella.db", db::OpenFlags::read_write_create).value();
    // With no busy timeout the insert below fails at once. Waiting would be pointless, because the
    // lock is held by this same thread until the callback returns.
    EXPECT_TRUE(other.busy_timeout(std::chrono::milliseconds(0)));
    EXPECT_FALSE(other.exec("INSERT INTO t VALUES (99)"));

    std::string first;
    BOOST_OUTCOME_TRY(outer.atomic([&](db::Tx& inner) -> Result<void> {
      EXPECT_TRUE(inner.nested());
      first = inner.name();
      return success();
    }));
    return outer.atomic([&](db::Tx& inner) -> Result<void> {
      EXPECT_TRUE(first.starts_with("tx_"));
      // Only the step between the two names is checked, not where numbering starts: after "tx_7"
      // the next must be "tx_8".
      EXPECT_EQ(inner.name(), "tx_" + std::to_string(std::stoull(first.substr(3)) + 1));
      return success();
    });
  });
  ASSERT_TRUE(r) << r.error().to_string();
}

TEST_F(TxTest, AnInnerUnitDroppedUndoesOnlyItsOwnWrites) {
  auto r = db().atomic([&](db::Tx& outer) -> Result<void> {
    BOOST_OUTCOME_TRY(outer.conn()->execute("INSERT INTO t VALUES (1)"));
    {
      auto inner = outer.conn().tx();
      EXPECT_TRUE(inner);
      EXPECT_TRUE(inner.value().conn()->execute("INSERT INTO t VALUES (2)"));
    }  // dropped uncommitted
    // The error is kept in a variable instead of being passed on with BOOST_OUTCOME_TRY, so only
    // the inner savepoint is undone and the outer unit goes on to commit 1 and 4.
    auto failed = outer.atomic([&](db::Tx& inner) -> Result<void> {
      BOOST_OUTCOME_TRY(inner.conn()->execute("INSERT INTO t VALUES (3)"));
      return Error::rejected("no");
    });
    EXPECT_FALSE(failed);
    return outer.atomic([&](db::Tx& inner) { return inner.conn()->exec("INSERT INTO t VALUES (4)"); });
  });
  ASSERT_TRUE(r) << r.error().to_string();
  // group_concat joins rows in the order it receives them, so the sorted subquery fixes the text.
  EXPECT_EQ(db().read()->query_value<std::string>("SELECT group_concat(x) FROM (SELECT x FROM t ORDER BY x)").value(),
            "1,4");
}

TEST_F(TxTest, AUnitSqliteRolledBackCannotCommitNorBeginAnother) {
  auto c = db().conn();
  auto tx = c.tx();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx.value().conn()->execute("INSERT INTO t VALUES (1)"));
  // OR ROLLBACK ends the whole transaction on the conflict.
  EXPECT_FALSE(tx.value().conn()->execute("INSERT OR ROLLBACK INTO t VALUES (1)"));

  // The callback would succeed, so the failure has to come from beginning the unit. In SQLite a
  // SAVEPOINT outside a transaction would silently start a new one.
  auto nested = tx.value().atomic([](db::Tx&) -> Result<void> { return success(); });
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().kind(), Error::Kind::InvalidState);
  EXPECT_EQ(*nested.error().text(), "the unit of work this belongs to has already ended");

  auto done = tx.value().commit();
  ASSERT_FALSE(done);
  EXPECT_EQ(*done.error().text(), "the database rolled this change back");
  EXPECT_EQ(count(*c), 0);
}

TEST_F(TxTest, AUnitReadsItsOwnRowsButCannotWriteWhileItsReadLives) {
  auto r = db().atomic([&](db::Tx& tx) -> Result<void> {
    BOOST_OUTCOME_TRY(tx.conn()->execute("INSERT INTO t VALUES (1)"));
    {
      auto read = tx.read();
      EXPECT_EQ(read->query_value<int>("SELECT COUNT(*) FROM t").value(), 1);
      // The refusal fails this statement only and leaves the unit open: once the read is gone, 3
      // goes in and the unit commits rows 1 and 3.
      EXPECT_FALSE(tx.conn()->execute("INSERT INTO t VALUES (2)"));
      // A pooled reader sees nothing of the open unit.
      EXPECT_EQ(count(db()), 0);
    }
    return tx.conn()->exec("INSERT INTO t VALUES (3)");
  });
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(count(db()), 2);
}

TEST_F(TxTest, AFifthReaderWaitsAndGetsTheReturnedConnection) {
  // Stops the test early if the pool size changes: with fewer than four readers a taker would
  // block and the wait for taken to reach 4 would never end.
  ASSERT_EQ(db().reader_count(), 4u);
  // Taken on four threads that stay alive: reads of one thread share its reader.
  std::optional<db::ReadRef> lent[4];
  std::atomic<int> taken{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> takers;
  for (auto& r : lent) {
    takers.emplace_back([&] {
      r.emplace(db().read());
      // Counted only after the slot is filled, so once the main thread sees 4 it may use all of
      // lent.
      ++taken;
      while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  }
  while (taken.load() < 4) std::this_thread::yield();
  for (auto& r : lent) EXPECT_TRUE(r->pooled());

  std::atomic<sqlite3*> got{nullptr};
  std::thread fifth([&] {
    auto r = db().read();
    got = r->handle();
  });
  // Gives the fifth thread time to reach read(); got stays null for as long as it has no
  // connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(got.load(), nullptr);
  // Copied before the reset, which empties the slot. This is the only connection given back, so
  // the fifth reader must receive exactly this one.
  sqlite3* returned = (*lent[1])->handle();
  lent[1].reset();
  fifth.join();
  EXPECT_EQ(got.load(), returned);
  // Has to come before the joins, or the takers would loop forever. The checks since the threads
  // started are EXPECTs because an early return would destroy joinable threads and terminate the
  // program.
  done = true;
  for (auto& t : takers) t.join();
}

TEST_F(TxTest, AReadLeftInATransactionIsRolledBackOnReturn) {
  quorvella_test::LogCapture log;
  sqlite3* handle = nullptr;
  {
    auto r = db().read();
    handle = r->handle();
    exec(*r, "BEGIN");
    // A plain BEGIN takes no lock in SQLite; this first SELECT is what really opens the read
    // transaction.
    EXPECT_EQ(r->query_value<int>("SELECT COUNT(*) FROM t").value(), 0);
  }
  EXPECT_EQ(log.count("a read left a transaction open; rolling it back"), 1);
  auto again = db().read();  // the last returned is reused first
  EXPECT_EQ(again->handle(), handle);
  EXPECT_TRUE(again->autocommit());
}

TEST_F(TxTest, ATransactionLeftOpenOnTheWriterIsRolledBackByTheNextUnit) {
  quorvella_test::LogCapture log;
  {
    auto c = db().conn();
    exec(*c, "BEGIN; INSERT INTO t VALUES (1);");
  }
  auto r = db().atomic([](db::Tx& tx) { return tx.conn()->exec("INSERT INTO t VALUES (2)"); });
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(log.count("a transaction was left open on the database connection; rolling it back"), 1);
  // Had the abandoned row 1 survived, the query would return it first, so 2 shows that it was
  // undone before the new unit began.
  EXPECT_EQ(db().read()->query_value<int>("SELECT x FROM t").value(), 2);
}

TEST_F(TxTest, ABareConnectionWorksAsAConn) {
  auto c = db::Connection::open(":memory:", db::OpenFlags::read_write_create).value();
  exec(c, "CREATE TABLE t (x)");
  auto r = db::atomic(c, [](db::Tx& tx) -> Result<int> {
    BOOST_OUTCOME_TRY(tx.conn()->execute("INSERT INTO t VALUES (1)"));
    return 7;
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(r.value(), 7);
  {
    auto read = c.read();
    EXPECT_FALSE(read->execute("INSERT INTO t VALUES (2)"));  // lent read-only
  }
  EXPECT_TRUE(c.execute("INSERT INTO t VALUES (2)"));  // and writable again
  // The rows are 1 from the unit and 2 from the last insert; had the insert under the read gone
  // through, there would be three.
  EXPECT_EQ(c.query_value<int>("SELECT COUNT(*) FROM t").value(), 2);
}

TEST_F(TxTest, TheWorkersSavepointsLiveInsideTheUnit) {
  auto r = db().atomic([&](db::Tx& tx) -> Result<void> {
    BOOST_OUTCOME_TRY(auto sp, tx.savepoint_named("sync_apply"));
    EXPECT_EQ(sp.name(), "sync_apply");
    // Savepoint and unit share one connection, so the insert below falls inside the savepoint
    // although it is made through tx. The unit itself then commits, with nothing in it.
    EXPECT_EQ(sp.conn(), &tx.connection());
    EXPECT_FALSE(sp.done());
    BOOST_OUTCOME_TRY(tx.conn()->execute("INSERT INTO t VALUES (1)"));
    return quorvella_core::success();  // dropped unreleased: rolled back
  });
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(count(db()), 0);
}

}  // namespace
