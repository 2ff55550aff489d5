// The writer's checkpoints of the log while a reader takes one snapshot after another, as the
// sync engine's recount does during a burst of edits: the reader keeps the log from being started
// over, yet the commits don't each sync the disk, and once the reader is gone the log is started
// over again.
#include <sqlite3.h>

#include <string>

#include <gtest/gtest.h>

#include "core/db/db.hpp"
#include "tests/support/failing_vfs.hpp"
#include "tests/support/migrate_to.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace db = quorvella_core::db;
using quorvella_core::Result;
using quorvella_test::FailingVfs;

// Each commit adds a row that fills a page of its own: two frames of log.
void add(const db::Db& d, int id) {
  auto r = d.conn()->execute("INSERT INTO entries (id, body) VALUES (?1, ?2)", id, std::string(3000, 'x'));
  ASSERT_TRUE(r) << r.error().to_string();
}

// The frames in the log, as a passive checkpoint of its own reports them.
int log_frames(const db::Db& d) {
  int frames = -1;
  auto r = d.conn()->for_each("PRAGMA wal_checkpoint(PASSIVE)", [&](const db::Row& row) -> Result<void> {
    BOOST_OUTCOME_TRY(frames, row.get<int>(1));
    return quorvella_core::success();
  });
  EXPECT_TRUE(r) << r.error().to_string();
  return frames;
}

TEST(Checkpoints, AReaderBetweenCommitsNeitherMakesEachCommitSyncNorKeepsTheLogLong) {
  FailingVfs vfs;  // counts the syncs
  quorvella_test::TempDir dir;
  db::Db d = quorvella_test::open_db(dir / "quorvella.db");
  quorvella_test::exec(*d.conn(), "CREATE TABLE entries (id INTEGER PRIMARY KEY, body TEXT NOT NULL)");

  constexpr int commits = 1000;
  const int synced = vfs.asked(FailingVfs::Op::sync);
  for (int i = 0; i < commits; ++i) {
    auto read = db::read_snapshot(d, [&](const db::Connection& r) -> Result<int> {
      auto n = r.query_value<int>("SELECT count(*) FROM entries");
      add(d, i);
      return n;
    });
    ASSERT_TRUE(read) << read.error().to_string();
  }
  // A checkpoint syncs the log and the file; one per commit past the first thousand frames would
  // be near two thousand syncs.
  EXPECT_LT(vfs.asked(FailingVfs::Op::sync) - synced, 50);

  for (int i = commits; i < 2 * commits; ++i) add(d, i);
  const int frames = log_frames(d);
  EXPECT_GE(frames, 0);
  EXPECT_LT(frames, 1100);
  EXPECT_EQ(d.read()->query_value<int>("SELECT count(*) FROM entries").value(), 2 * commits);
}

}  // namespace
