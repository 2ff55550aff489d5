// Claiming the data folder, opening the database, backups before an upgrade, and the sentence
// of a failed open.
#include "core/db/db.hpp"
#include "core/open/open.hpp"

#include <sqlite3.h>

#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/command.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/migrate_to.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace db = quorvella_core::db;
namespace fs = std::filesystem;
using quorvella_core::Error;
using quorvella_test::exec;
using quorvella_test::names_in;
using quorvella_test::read_file;

// The error of a claim is a plain string, compared as it stands. The first claim is moved into a
// scope of its own, and its destruction there is what lets the third claim succeed; the lock file
// itself stays on disk throughout.
TEST(Claim, ASecondClaimOfAHeldFolderIsBusyUntilTheFirstIsReleased) {
  quorvella_test::TempDir dir;
  auto first = db::claim_folder(dir.path());
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(fs::exists(dir / "quorvella.lock"));

  auto second = db::claim_folder(dir.path());  // a second open file, as in another process
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Quorvella is already open.");

  { auto release = std::move(first).value(); }
  EXPECT_TRUE(db::claim_folder(dir.path()));
  EXPECT_TRUE(fs::exists(dir / "quorvella.lock"));  // never deleted
}

TEST(Claim, AFolderThatIsNotThereCannotBeClaimed) {
  quorvella_test::TempDir dir;
  // Claiming doesn't create the folder. The message names the lock file that couldn't be opened,
  // not the folder, and carries the system's reason.
  auto c = db::claim_folder(dir / "missing");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "couldn't open " + (dir / "missing" / "quorvella.lock").string() +
                           " (No such file or directory (os error 2))");
}

TEST(Open, ANewFileReachesTheLastVersionWithoutABackup) {
  quorvella_test::TempDir dir;
  auto opened = quorvella_core::open::open_account(dir / "quorvella.db");
  ASSERT_TRUE(opened) << opened.error().to_string();
  const db::Db& d = opened.value();
  // The number is written out here, in the newer-file test (38) and in the failed-step test ("13
  // of 37"), so adding a migration step means changing these as well.
  EXPECT_EQ(db::user_version(*d.read()).value(), 37);
  EXPECT_FALSE(fs::exists(dir / "backups"));
  EXPECT_EQ(d.read()->query_value<std::string>("PRAGMA journal_mode").value(), "wal");
  // The settings are per connection: foreign keys are read from the writer, and query_only from a
  // reader, which makes SQLite refuse writes through it.
  EXPECT_EQ(d.conn()->query_value<int>("PRAGMA foreign_keys").value(), 1);
  EXPECT_EQ(d.conn()->cache_capacity(), 256u);
  EXPECT_EQ(d.read()->query_value<int>("PRAGMA query_only").value(), 1);
  EXPECT_EQ(d.reader_count(), 4u);
  // Copies share the connections.
  db::Db copy = d;
  // Only the raw handle is kept, so the writer is given back at the end of this statement. Holding
  // it would make the next `conn()` a second request by the same thread, which fails.
  sqlite3* writer = d.conn()->handle();
  EXPECT_EQ(copy.conn()->handle(), writer);
}

TEST(Open, AFileFromANewerProgramIsRefusedUntouched) {
  quorvella_test::TempDir dir;
  const fs::path file = dir / "quorvella.db";
  {
    auto c = db::Connection::open(file, db::OpenFlags::read_write_create).value();
    // 38 is one more than the newest version this program knows, the smallest number that must be
    // refused.
    exec(c, "CREATE TABLE x (a); PRAGMA user_version = 38;");
  }
  // The whole file is kept as bytes, so even a changed header would show. With no -wal file
  // either, the refusal must come before the switch to WAL mode.
  const std::string before = read_file(file);
  auto opened = quorvella_core::open::open_account(file);
  ASSERT_FALSE(opened);
  const std::string sentence =
      "Your Quorvella data was saved by a newer version of the app. Install the latest Quorvella to open it. "
      "Nothing was changed.";
  EXPECT_EQ(opened.error().kind(), Error::Kind::Rejected);
  EXPECT_EQ(*opened.error().text(), sentence);
  EXPECT_EQ(read_file(file), before);
  EXPECT_FALSE(fs::exists(dir / "quorvella.db-wal"));
  EXPECT_FALSE(fs::exists(dir / "backups"));
  // A Rejected error already holds a sentence for the user, and `open_failure` passes it on
  // unchanged. The error is moved out here, so this has to stay the last use of `opened`.
  EXPECT_EQ(quorvella_core::open::open_failure(std::move(opened).error()), sentence);
}

TEST(Open, ADamagedFileGetsItsSentence) {
  quorvella_test::TempDir dir;
  // 8192 letters x lack the header that an SQLite file starts with. The temporary stream is closed
  // at the end of the statement, so the text is on disk before the open.
  std::ofstream(dir / "quorvella.db") << std::string(8192, 'x');
  auto opened = quorvella_core::open::open_account(dir / "quorvella.db");
  ASSERT_FALSE(opened);
  EXPECT_EQ(quorvella_core::open::open_failure(std::move(opened).error()), "Your Quorvella data file is damaged and can't be read.");
}

TEST(Open, BackupsOnePerOldVersionThreeKept) {
  quorvella_test::TempDir dir;
  const fs::path file = dir / "quorvella.db";
  const fs::path backups = dir / "backups";
  { auto c = quorvella_test::migrate_to(file, 12); }
  fs::create_directories(backups);
  // Four names have the form of a finished backup; the other three are an unfinished copy, a
  // foreign database and a text file, which pruning must pass over.
  for (const char* old : {"quorvella-20200101-000000-000-v1.db", "quorvella-20200102-000000-000-v2.db",
                          "quorvella-20200103-000000-000-v3.db", "quorvella-20200104-000000-000-v4.db",
                          "quorvella-20200105-000000-000-v5.db.tmp", "other-v12.db", "quorvella-notes.txt"}) {
    std::ofstream(backups / old) << "x";
  }

  quorvella_test::LogCapture log;
  auto opened = quorvella_core::open::open_account(file);
  ASSERT_TRUE(opened) << opened.error().to_string();
  const auto names = names_in(backups);
  // Seven files plus the new backup make eight. Five of them are finished backups, of which v1 and
  // v2 go, leaving six.
  ASSERT_EQ(names.size(), 6u);
  // The three greatest backup names stay; leftovers and foreign names are never pruned.
  EXPECT_EQ(names[0], "other-v12.db");
  EXPECT_EQ(names[1], "quorvella-20200103-000000-000-v3.db");
  EXPECT_EQ(names[2], "quorvella-20200104-000000-000-v4.db");
  EXPECT_EQ(names[3], "quorvella-20200105-000000-000-v5.db.tmp");
  EXPECT_EQ(names[5], "quorvella-notes.txt");
  // The new copy sorts at index 4, since its date is later than the 2020 names and a digit sorts
  // before the n of "notes".
  const std::string& made = names[4];
  // quorvella-YYYYMMDD-HHMMSS-mmm-v12.db
  const std::string shape = "quorvella-00000000-000000-000-v12.db";
  ASSERT_EQ(made.size(), shape.size()) << made;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    // A 0 in `shape` stands for any digit; other characters must match exactly. "v12" contains no
    // 0, so the version is compared literally.
    if (shape[i] == '0') {
      // The cast matters because `std::isdigit` is undefined for a negative char.
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(made[i]))) << made;
    } else {
      EXPECT_EQ(made[i], shape[i]) << made;
    }
  }

  // The copy is a complete database of the old version.
  auto copy = db::Connection::open(backups / made, db::OpenFlags::read_only).value();
  EXPECT_EQ(db::user_version(copy).value(), 12);
  EXPECT_TRUE(db::has_table(copy, "canvas_revisions").value());
  EXPECT_EQ(log.count("backed up the database (v12) to " + (backups / made).string()), 1);
}

TEST(Open, AFailedStepLeavesTheVersionAndTheNextOpenResumesWithoutASecondBackup) {
  quorvella_test::TempDir dir;
  const fs::path file = dir / "quorvella.db";
  {
    auto c = quorvella_test::migrate_to(file, 12);
    // A reference to a film that is not there: the check after the next step counts it.
    exec(c, "PRAGMA foreign_keys = OFF; INSERT INTO uploads (id, project_id, path, sha256, purpose, created_at) "
            "VALUES ('up_1', 'prj_gone', '/p', 'ab', 'reference', '2024-01-01T00:00:00Z');");
  }
  // The upload of the missing film could go in only with foreign keys off. Step 13 is the next to
  // run, and its check finds that one row, so the whole step is undone.
  auto failed = quorvella_core::open::open_account(file);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), Error::Kind::Other);
  EXPECT_EQ(*failed.error().text(),
            "Couldn't update your data to this version of Quorvella (step 13 of 37: migration 13 left 1 broken "
            "references).");
  {
    auto c = db::Connection::open(file, db::OpenFlags::read_write_create).value();
    EXPECT_EQ(db::user_version(c).value(), 12);
    EXPECT_FALSE(db::has_column(c, "projects", "frame_aspect").value());  // nothing of step 13 stayed
    // Removing the row clears the way for step 13, so the next open can run through to the end.
    exec(c, "DELETE FROM uploads");
  }
  // The failed open had already made the backup of version 12, before any step ran.
  ASSERT_EQ(names_in(dir / "backups").size(), 1u);

  auto opened = quorvella_core::open::open_account(file);
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_EQ(db::user_version(*opened.value().read()).value(), 37);
  EXPECT_EQ(names_in(dir / "backups").size(), 1u);  // that version has its backup already
}

TEST(OpenFailure, SentencesByResultCode) {
  const std::string busy =
      "Another program is using your Quorvella data. Close it (or restart your computer) and open Quorvella again.";
  const std::string damaged = "Your Quorvella data file is damaged and can't be read.";
  const std::string unreachable =
      "Quorvella can't reach its data folder. Check that your disk is connected and has free space.";
  const struct {
    int code;
    std::string sentence;
  } cases[] = {
      {SQLITE_BUSY, busy},
      {SQLITE_BUSY_SNAPSHOT, busy},  // matched by the primary code
      {SQLITE_LOCKED, busy},
      {SQLITE_CORRUPT, damaged},
      {SQLITE_NOTADB, damaged},
      {SQLITE_CANTOPEN, unreachable},
      {SQLITE_FULL, "Your disk is full. Free some space and try again."},
      {SQLITE_IOERR, "Something went wrong. Try again."},
  };
  // SQLITE_BUSY_SNAPSHOT is 517, or 5 + 2 * 256; its low byte, 5, is SQLITE_BUSY, which is why it
  // gets the same sentence.
  for (const auto& c : cases) {
    EXPECT_EQ(quorvella_core::open::open_failure(Error(db::SqliteError::from_code(c.code))), c.sentence) << c.code;
  }
  // Unlike a Rejected error, the text of an `Error::other` isn't shown, however readable it is;
  // the general sentence takes its place.
  EXPECT_EQ(quorvella_core::open::open_failure(Error::other("Couldn't back up your data before updating it (x). Nothing was changed.")),
            "Something went wrong. Try again.");
}

}  // namespace
