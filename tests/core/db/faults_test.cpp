// The database under a failing disk: a commit, a backup, a migration step and a unit of work
// each meet an I/O error or a full disk, answer it, and the file opens afterwards with every
// committed row and nothing of the failed work.
#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "core/db/db.hpp"
#include "core/db/migrate.hpp"
#include "core/open/open.hpp"
#include "tests/support/failing_vfs.hpp"
#include "tests/support/migrate_to.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace db = quorvella_core::db;
namespace fs = std::filesystem;
using quorvella_core::Result;
using quorvella_core::success;
using quorvella_test::FailingVfs;

struct Fault {
  FailingVfs::Op op;
  int nth;
  FailingVfs::Failure how;
  const char* name;
};

void PrintTo(const Fault& f, std::ostream* os) { *os << f.name; }

int expected_code(const Fault& f) { return f.how == FailingVfs::Failure::full ? SQLITE_FULL : SQLITE_IOERR; }

class Faults : public ::testing::TestWithParam<Fault> {
 protected:
  // The VFS outlives every connection opened through it.
  FailingVfs vfs;
  quorvella_test::TempDir dir;
  fs::path file = dir / "quorvella.db";

  static Result<void> add_entries(const db::Conn& c, int from, int n) {
    return c.atomic([&](db::Tx& tx) -> Result<void> {
      for (int i = from; i < from + n; ++i) {
        BOOST_OUTCOME_TRY(tx.conn()->execute("INSERT INTO entries (id, body) VALUES (?1, ?2)", i,
                                             std::string(2000, static_cast<char>('a' + i % 26))));
      }
      return success();
    });
  }

  static int count(const db::Conn& c) {
    auto n = c.read()->query_value<int>("SELECT COUNT(*) FROM entries");
    EXPECT_TRUE(n) << n.error().to_string();
    return n ? n.value() : -1;
  }

  // Opens the file again with a sound disk: it is whole and holds exactly the entries `0..n-1`.
  void expect_whole_with(int n) {
    vfs.heal();
    auto reopened = quorvella_core::open::open_account(file);
    ASSERT_TRUE(reopened) << reopened.error().to_string();
    const db::Db& d = reopened.value();
    EXPECT_EQ(d.read()->query_value<std::string>("PRAGMA integrity_check").value(), "ok");
    EXPECT_EQ(count(d), n);
    EXPECT_EQ(d.read()->query_value<int>("SELECT COALESCE(MAX(id), -1) FROM entries").value(), n - 1);
    EXPECT_EQ(db::user_version(*d.read()).value(), db::current_version());
  }
};

void expect_failed_with(const Result<void>& r, const Fault& f) {
  ASSERT_FALSE(r);
  const auto* d = r.error().db();
  ASSERT_NE(d, nullptr) << r.error().to_string();
  EXPECT_EQ(d->code, expected_code(f)) << r.error().to_string();
}

const Fault commit_faults[] = {
    {FailingVfs::Op::write, 1, FailingVfs::Failure::io, "FirstWriteIo"},
    {FailingVfs::Op::write, 1, FailingVfs::Failure::full, "FirstWriteFull"},
    {FailingVfs::Op::write, 3, FailingVfs::Failure::io, "ThirdWriteIo"},
    {FailingVfs::Op::write, 3, FailingVfs::Failure::full, "ThirdWriteFull"},
    {FailingVfs::Op::lock, 1, FailingVfs::Failure::io, "LockIo"},
};

using CommitFaults = Faults;

TEST_P(CommitFaults, AFailedUnitLeavesTheCommittedRowsAndTheNextUnitCommits) {
  const Fault f = GetParam();
  {
    db::Db d = quorvella_test::open_db(file);
    quorvella_test::exec(*d.conn(), "CREATE TABLE entries (id INTEGER PRIMARY KEY, body TEXT NOT NULL)");
    ASSERT_TRUE(add_entries(d, 0, 5));

    vfs.fail(f.op, f.nth, f.how);
    expect_failed_with(add_entries(d, 5, 50), f);
    EXPECT_GT(vfs.failed(), 0);

    // The same handle carries on once the disk is sound again.
    vfs.heal();
    EXPECT_EQ(count(d), 5);
    auto again = add_entries(d, 5, 1);
    ASSERT_TRUE(again) << again.error().to_string();
  }
  expect_whole_with(6);
}

INSTANTIATE_TEST_SUITE_P(Disk, CommitFaults, ::testing::ValuesIn(commit_faults),
                         [](const auto& info) { return std::string(info.param.name); });

// A unit larger than the writer's page cache spills pages to the log before it commits, so the
// failure meets it halfway through its statements.
const Fault spill_faults[] = {
    {FailingVfs::Op::write, 2, FailingVfs::Failure::io, "WriteIo"},
    {FailingVfs::Op::write, 2, FailingVfs::Failure::full, "WriteFull"},
};

using UnitFaults = Faults;

TEST_P(UnitFaults, AUnitFailingHalfwayLeavesNoneOfItsRows) {
  const Fault f = GetParam();
  {
    db::Db d = quorvella_test::open_db(file);
    quorvella_test::exec(*d.conn(), "CREATE TABLE entries (id INTEGER PRIMARY KEY, body TEXT NOT NULL)");
    ASSERT_TRUE(add_entries(d, 0, 3));
    quorvella_test::exec(*d.conn(), "PRAGMA cache_size = 10");

    vfs.fail(f.op, f.nth, f.how);
    bool reached = false;
    auto r = d.atomic([&](db::Tx& outer) -> Result<void> {
      BOOST_OUTCOME_TRY(add_entries(outer, 3, 400));
      reached = true;
      return success();
    });
    expect_failed_with(r, f);
    EXPECT_FALSE(reached);
    vfs.heal();
    EXPECT_EQ(count(d), 3);
  }
  expect_whole_with(3);
}

// SQLite ends the whole transaction on an I/O error or a full disk; an outer unit that answers
// its inner unit's failure by carrying on must not write outside any transaction.
TEST_P(UnitFaults, AnOuterUnitCarryingOnAfterTheDiskFailedKeepsNothing) {
  const Fault f = GetParam();
  {
    db::Db d = quorvella_test::open_db(file);
    quorvella_test::exec(*d.conn(), "CREATE TABLE entries (id INTEGER PRIMARY KEY, body TEXT NOT NULL)");
    quorvella_test::exec(*d.conn(), "PRAGMA cache_size = 10");
    auto r = d.atomic([&](db::Tx& outer) -> Result<void> {
      BOOST_OUTCOME_TRY(add_entries(outer, 0, 1));
      vfs.fail(f.op, f.nth, f.how);
      auto inner = add_entries(outer, 1, 400);
      EXPECT_FALSE(inner);
      vfs.heal();
      return add_entries(outer, 401, 1);
    });
    EXPECT_FALSE(r);
    EXPECT_EQ(count(d), 0);
  }
  expect_whole_with(0);
}

INSTANTIATE_TEST_SUITE_P(Disk, UnitFaults, ::testing::ValuesIn(spill_faults),
                         [](const auto& info) { return std::string(info.param.name); });

const Fault file_faults[] = {
    {FailingVfs::Op::write, 1, FailingVfs::Failure::io, "FirstWriteIo"},
    {FailingVfs::Op::write, 1, FailingVfs::Failure::full, "FirstWriteFull"},
    {FailingVfs::Op::write, 4, FailingVfs::Failure::full, "FourthWriteFull"},
    {FailingVfs::Op::sync, 1, FailingVfs::Failure::io, "SyncIo"},
};

class OldFileFaults : public Faults {
 protected:
  // A file one step behind, with entries 0..2 in it, already in the log mode the program uses.
  void seed() {
    auto c = quorvella_test::migrate_to(file, db::current_version() - 1);
    quorvella_test::exec(c, "PRAGMA journal_mode = WAL");
    quorvella_test::exec(c, "CREATE TABLE entries (id INTEGER PRIMARY KEY, body TEXT NOT NULL)");
    ASSERT_TRUE(add_entries(c, 0, 3));
  }
  std::vector<std::string> backups() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir / "backups", ec)) names.push_back(e.path().filename().string());
    return names;
  }
};

using BackupFaults = OldFileFaults;

TEST_P(BackupFaults, AFailedBackupStopsTheUpgradeAndLeavesNoFileBehind) {
  const Fault f = GetParam();
  seed();
  vfs.fail(f.op, f.nth, f.how);
  auto opened = quorvella_core::open::open_account(file);
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().to_string().find("Couldn't back up your data"), std::string::npos)
      << opened.error().to_string();
  EXPECT_GT(vfs.failed(), 0);
  EXPECT_TRUE(backups().empty()) << backups().front();
  {
    vfs.heal();
    auto c = db::Connection::open(file, db::OpenFlags::read_only).value();
    EXPECT_EQ(db::user_version(c).value(), db::current_version() - 1);
  }
  expect_whole_with(3);
  EXPECT_EQ(backups().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Disk, BackupFaults, ::testing::ValuesIn(file_faults),
                         [](const auto& info) { return std::string(info.param.name); });

using StepFaults = OldFileFaults;

TEST_P(StepFaults, AFailedStepKeepsTheVersionAndTheNextOpenFinishesIt) {
  const Fault f = GetParam();
  seed();
  {
    auto c = db::Connection::open(file, db::OpenFlags::read_write_create).value();
    vfs.fail(f.op, f.nth, f.how);
    auto r = db::run_step(c, db::current_version());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find("Couldn't update your data"), std::string::npos) << r.error().to_string();
    EXPECT_GT(vfs.failed(), 0);
    vfs.heal();
    EXPECT_TRUE(c.autocommit());
    EXPECT_EQ(db::user_version(c).value(), db::current_version() - 1);
  }
  expect_whole_with(3);
}

// A step commits to the log, which syncs only when it is checkpointed.
const Fault step_faults[] = {
    {FailingVfs::Op::write, 1, FailingVfs::Failure::io, "FirstWriteIo"},
    {FailingVfs::Op::write, 1, FailingVfs::Failure::full, "FirstWriteFull"},
    {FailingVfs::Op::write, 4, FailingVfs::Failure::full, "FourthWriteFull"},
    {FailingVfs::Op::lock, 1, FailingVfs::Failure::io, "LockIo"},
};

INSTANTIATE_TEST_SUITE_P(Disk, StepFaults, ::testing::ValuesIn(step_faults),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
