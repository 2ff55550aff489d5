/*
 * Checks what the sweep removes, what it leaves alone and what it reports, on real files and a
 * real database. Most tests go through at_startup by way of later(), which takes the films from
 * the database; a few call project or remove directly with a hand-built Keep. Nothing waits for
 * files to grow old: the tests pass a "now" that lies in the future. The time budget runs on a
 * separate clock, which can be replaced through set_clock and is shared by the whole process.
 */
#include "core/sweep/sweep.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/unicode.hpp"
#include "core/bring/keep.hpp"
#include "core/repo/settings.hpp"
#include "tests/core/repo/fixture.hpp"
#include "tests/support/command.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace fs = std::filesystem;
namespace sweep = quorvella_core::sweep;
using namespace std::chrono_literals;
using quorvella_core::db::Instant;

// The later of the entry's modification and status change: what its age counts from.
Instant stamp_of(const fs::path& p) {
  // lstat looks at the entry itself, so a symbolic link is not followed to its target.
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  // The nanoseconds are kept because the age tests sit exactly on a limit. Taking the later stamp
  // matters too: a modification time can be set back by a program, while a status change time
  // moves forward when that is done.
  auto at = [](const timespec& ts) { return Instant(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)); };
  return std::max(at(st.st_mtim), at(st.st_ctim));
}

// Pads to 64 digits, the length of a stored hash: hex(7) is 63 zeros and a 7. Small numbers thus
// give distinct, well-formed hashes.
std::string hex(int n) { return fmt::format("{:064x}", n); }

class Sweep : public quorvella_test::Repo {
 protected:
  // The sweep's clock outlives a test, so the real one is put back even when a test stops early at
  // a failed ASSERT.
  ~Sweep() override { sweep::set_clock([] { return std::chrono::steady_clock::now(); }); }

  fs::path put(const fs::path& p, std::string_view bytes = "x") {
    fs::create_directories(p.parent_path());
    quorvella_test::write_file(p, bytes);
    return p;
  }
  // A run long after every file here was made: nothing is fresh any more.
  sweep::Swept later(std::chrono::milliseconds budget = 60s) {
    // 400 days is far beyond both the one-hour limit for temporary files and the 14-day limit for
    // unused ones. It moves only the time that ages are counted from; the budget is still measured
    // on the sweep's own clock.
    return sweep::at_startup(db(), backups, Instant(std::chrono::system_clock::now()) + 400 * 24h, budget);
  }
  // A failed read fails the test; a key without a row is not a failure and comes back as nullopt.
  std::optional<std::string> setting(const std::string& key) {
    auto v = quorvella_core::repo::settings::setting(db(), key);
    EXPECT_TRUE(v);
    return v.value();
  }
  // Writes deleted_at directly so that a test can choose the date. The default is long past; a
  // stamp in the far future makes a film that is deleted but not yet old.
  std::string deleted_film(const std::string& name, const std::string& stamp = "2000-01-01T00:00:00.000000000Z") {
    auto f = film(name);
    sql(fmt::format("UPDATE projects SET deleted_at = '{}' WHERE id = '{}'", stamp, f.id));
    return f.id;
  }

  // Built from the base fixture's dir, which exists by now because base classes are constructed
  // before members.
  fs::path backups = dir / "backups";
  // An empty Keep knows no hash and no path, so a stored file checked against it counts as
  // unknown.
  sweep::Keep none;
  quorvella_test::LogCapture log;
};

TEST_F(Sweep, AgesAreStrictAndCountFromTheLaterStamp) {
  const fs::path folder = dir / "film";
  const fs::path tmp = put(folder / ".a.png.tmp-0123");
  const Instant t = stamp_of(tmp);
  sweep::Swept report;
  // An age of exactly one hour still stays, and one second more removes the file. A deadline of
  // time_point::max() never arrives, so the budget plays no part here.
  ASSERT_TRUE(sweep::project(folder, none, t + 3600s, std::chrono::steady_clock::time_point::max(), report));
  EXPECT_TRUE(fs::exists(tmp));
  ASSERT_TRUE(sweep::project(folder, none, t + 3601s, std::chrono::steady_clock::time_point::max(), report));
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_EQ(report.temp_files, 1u);

  const fs::path old = put(folder / "images" / "unknown.png", "12345");
  const Instant u = stamp_of(old);
  // 1,209,600 seconds are 14 days (14 * 86,400). The limit is strict here as well: the file goes
  // only at one second more.
  ASSERT_TRUE(sweep::project(folder, none, u + 1'209'600s, std::chrono::steady_clock::time_point::max(), report));
  EXPECT_TRUE(fs::exists(old));
  ASSERT_TRUE(sweep::project(folder, none, u + 1'209'601s, std::chrono::steady_clock::time_point::max(), report));
  EXPECT_FALSE(fs::exists(old));
  // The same report went through all four calls and adds up: one temporary file from the first
  // half, one unused file of 5 bytes ("12345") from this one.
  EXPECT_EQ(report.unused_files, 1u);
  EXPECT_EQ(report.unused_bytes, 5u);

  struct stat st;
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  // With "now" ten seconds before the stamp, the age is clamped to zero instead of going negative,
  // so a clock that was set back can't make a file look old.
  EXPECT_EQ(sweep::age(st, stamp_of(folder) - 10s), 0ns) << "a stamp in the future";
}

TEST_F(Sweep, WhatARowCouldStillLeadToStays) {
  auto f = film();
  const fs::path folder = dir / f.id;
  const std::string img = image(f.id, run(f.id, f.s01), f.s01);
  const std::string h = q(fmt::format("SELECT hash FROM images WHERE id = '{}'", img));
  sql(fmt::format("INSERT INTO project_files (id, project_id, name, kind, rel_path, bytes, sha256, created_at) "
                  "VALUES ('d1', '{}', 'Café.pdf', 'pdf', 'files/Caf\u00e9.pdf', 1, 'e', 'x')",
                  f.id));
  // The row spells the name with the single character U+00E9, the file with "e" followed by the
  // accent U+0301. The bytes differ although the name reads the same.
  const fs::path nfd = put(folder / "files" / "Cafe\u0301.pdf");
  const fs::path thumb = put(folder / "thumbs" / (h + ".webp"));
  const fs::path bare = put(folder / "thumbs" / h);
  const fs::path link = folder / "images" / "link.png";
  fs::create_directories(link.parent_path());
  fs::create_symlink(nfd, link);
  fs::create_directories(folder / "variants" / quorvella_base::unicode::to_upper(h));
  // Two near misses of a variant folder's name: this one is a digit short, and the next has 64
  // characters but starts with "g", which is no hexadecimal digit.
  fs::create_directories(folder / "variants" / hex(7).substr(1));
  fs::create_directories(folder / "variants" / ("g" + hex(7).substr(1)));
  put(folder / "context.md");
  put(folder / "notes.txt");

  auto report = later();
  EXPECT_TRUE(fs::exists(nfd)) << "names are compared in NFC";
  EXPECT_TRUE(fs::exists(thumb)) << "named by a known hash";
  EXPECT_FALSE(fs::exists(bare)) << "a name without a dot gets no hash test";
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(folder / "variants" / quorvella_base::unicode::to_upper(h)));
  EXPECT_TRUE(fs::exists(folder / "variants" / hex(7).substr(1))) << "63 characters: not a variant folder";
  EXPECT_TRUE(fs::exists(folder / "variants" / ("g" + hex(7).substr(1))));
  EXPECT_TRUE(fs::exists(folder / "context.md") && fs::exists(folder / "notes.txt"));
  // The one file removed is the thumb whose name has no dot.
  EXPECT_EQ(report.unused_files, 1u);
  EXPECT_EQ(report.variant_folders, 0u);
}

TEST_F(Sweep, AFolderThatLooksMostlyUnknownIsLeftAlone) {
  struct Case {
    int known;
    int unknown;
    bool removed;
  };
  // One known entry against three unknown leaves the folder alone, while three against three is
  // swept. Two unknown entries with no known one are swept too, so the protection needs something
  // known in the folder.
  const Case cases[] = {{1, 3, false}, {0, 2, true}, {3, 3, true}};
  for (const Case& c : cases) {
    for (const char* what : {"images", "variants"}) {
      // A new folder for each round keeps the counts apart. The log is shared by all rounds, but
      // its message starts with the folder's path, so each round can still expect exactly one
      // line.
      quorvella_test::TempDir folder;
      sweep::Keep keep;
      std::vector<fs::path> unknown;
      const bool variants = std::string_view(what) == "variants";
      for (int i = 0; i < c.known + c.unknown; ++i) {
        // A stored picture is a file named by hash and extension; a variant is a folder named by
        // the bare hash with files inside.
        const fs::path p = folder / what / (variants ? hex(i) : hex(i) + ".png");
        if (variants) {
          fs::create_directories(p);
          put(p / "512.jpg", "1234");
        } else {
          put(p);
        }
        if (i < c.known) {
          // Both sets are filled because the same loop serves pictures and variants.
          keep.picture_hashes.insert(hex(i));
          keep.all_hashes.insert(hex(i));
        } else {
          unknown.push_back(p);
        }
      }
      sweep::Swept report;
      ASSERT_TRUE(sweep::project(folder.path(), keep, Instant(std::chrono::system_clock::now()) + 30 * 24h,
                                 std::chrono::steady_clock::time_point::max(), report));
      for (const fs::path& p : unknown) EXPECT_EQ(fs::exists(p), !c.removed) << p;
      if (!c.removed) {
        // For the case {1, 3} the line ends in "3 of 4 stored files have no row; left as they
        // are", or "variant folders" in the second round.
        EXPECT_EQ(log.count(fmt::format("{}: {} of {} {} have no row; left as they are", folder.path().string(),
                                        c.unknown, c.known + c.unknown, variants ? "variant folders" : "stored files")),
                  1);
      } else if (variants) {
        EXPECT_EQ(report.variant_folders, static_cast<std::uint64_t>(c.unknown));
        EXPECT_EQ(report.unused_files, static_cast<std::uint64_t>(c.unknown)) << "their files count";
        // Each variant folder holds one 4-byte file, so the case {0, 2} reports 2 folders, 2 files
        // and 8 bytes.
        EXPECT_EQ(report.unused_bytes, 4u * c.unknown);
      }
    }
  }
}

TEST_F(Sweep, TheStartPositionIsReadLenientlyAndABudgetOfZeroSweepsNoFilm) {
  for (int i = 0; i < 5; ++i) film(fmt::format("F{}", i));
  // A stored position is taken modulo the five films: "+7" gives 2, and 18446744073709551615, the
  // largest 64-bit value, gives 0. One more no longer fits and is read as 0, not as the remainder
  // 1; "abc" and "-1" are read as 0 too.
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "0"}, {"-1", "0"}, {"18446744073709551616", "0"}, {"+7", "2"}, {"18446744073709551615", "0"}};
  for (const auto& [stored, start] : cases) {
    sql(fmt::format("INSERT OR REPLACE INTO settings (key, value) VALUES ('sweep_next_project', '{}')", stored));
    // With no time at all no film is swept, so the position written back is the start position
    // itself, which makes it visible to the test.
    auto report = later(0ms);
    EXPECT_TRUE(report.stopped);
    EXPECT_EQ(setting("sweep_next_project"), start) << stored;
  }
  EXPECT_EQ(log.count("sweep: 0 temp files, 0 unused files (0 KB, 0 variant folders), 0 old events, 0 old deleted "
                      "scenes, 0 other old deleted rows, 0 old deleted projects; the rest next launch"),
            5);
}

TEST_F(Sweep, ALaunchThatRunsOutResumesWithTheUnfinishedFilm) {
  std::vector<std::string> films;
  for (int i = 0; i < 3; ++i) {
    auto f = film(fmt::format("F{}", i));
    for (int k = 0; k < 2; ++k) put(dir / f.id / "images" / fmt::format("{}.png", k));
    films.push_back(f.id);
  }
  // One millisecond per reading: the films start at +1 and +4, so +6 falls inside the second.
  auto ticks = std::make_shared<int>(0);
  // The counter is behind a shared_ptr so that copies of the clock function go on counting
  // together instead of each from its own zero.
  const auto t0 = std::chrono::steady_clock::now();
  sweep::set_clock([ticks, t0] { return t0 + std::chrono::milliseconds((*ticks)++); });
  auto first = later(6ms);
  EXPECT_TRUE(first.stopped);
  // The position names the film that was cut off, index 1, so the next launch starts there and not
  // after it.
  EXPECT_EQ(setting("sweep_next_project"), "1");
  EXPECT_EQ(first.unused_files, 2u) << "only the first film was finished";

  sweep::set_clock([] { return std::chrono::steady_clock::now(); });
  auto second = later();
  EXPECT_FALSE(second.stopped);
  // Starting at the second film, this round removes two files each from the second and third; the
  // first was emptied by the launch before.
  EXPECT_EQ(second.unused_files, 4u);
  EXPECT_EQ(setting("sweep_next_project"), "1") << "a finished round keeps its start";
}

TEST_F(Sweep, SkipOnceSweepsNoFilmEvenWhenEmpty) {
  auto f = film();
  const fs::path old = put(dir / f.id / "images" / "old.png");
  sql("INSERT INTO settings (key, value) VALUES ('sweep_skip_once', '')");
  later();
  EXPECT_TRUE(fs::exists(old));
  EXPECT_EQ(log.count("sweep: no stored files removed on the first launch after the upgrade"), 1);
  // The first launch uses up the setting by deleting its row, so the second launch sweeps as usual
  // and old.png goes.
  EXPECT_EQ(setting("sweep_skip_once"), std::nullopt);
  later();
  EXPECT_FALSE(fs::exists(old));
}

TEST_F(Sweep, OldEventsGoTwentyThousandALaunchLowestFirst) {
  // Makes 25,000 old events with the ids 1 to 25,000 in one statement.
  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 25000) "
      "INSERT INTO events (ts, kind) SELECT '2001-01-01T00:00:00.000000000Z', 'tool_call' FROM n");
  sql("INSERT INTO events (ts, kind) VALUES ('2001-01-01T00:00:00.000000000Z', 'run_started')");
  // A launch removes at most 20,000 events, lowest ids first, so 20,001 is the lowest left and the
  // second launch takes the other 5,000. The run_started event is just as old but stays: the kind
  // decides as well as the age.
  EXPECT_EQ(later().old_events, 20000u);
  EXPECT_EQ(q("SELECT MIN(id) FROM events"), "20001");
  EXPECT_EQ(later().old_events, 5000u);
  EXPECT_EQ(q("SELECT COUNT(*) || ' ' || kind FROM events"), "1 run_started");
}

TEST_F(Sweep, AnAccountFilmIsNeverTouched) {
  auto f = film();
  // In a film without an account these three unknown pictures and the temporary file would be old
  // enough to go; the account_id alone protects them.
  sql(fmt::format("UPDATE projects SET account_id = 'acc' WHERE id = '{}'", f.id));
  for (int k = 0; k < 3; ++k) put(dir / f.id / "images" / fmt::format("{}.png", k));
  const fs::path tmp = put(dir / f.id / ".x.tmp-1");
  auto report = later();
  EXPECT_TRUE(fs::exists(tmp));
  EXPECT_EQ(report.unused_files + report.temp_files, 0u);
}

TEST_F(Sweep, AFailedPurgeOfOneOldFilmStillHandsBackTheOthers) {
  const std::string a = deleted_film("A");
  const std::string b = deleted_film("B");
  const std::string c = deleted_film("C");
  const std::string kept = deleted_film("Kept");
  // A kept folder doesn't hold back the purge of its row: "Kept" is gone from the table below, but
  // its folder is not among those handed back.
  quorvella_core::bring::keep::add(dir / kept);
  deleted_film("Recent", "2999-01-01T00:00:00.000000000Z");
  // The trigger makes the delete of B fail and no other, which shows that one failure doesn't undo
  // or stop the purge of A and C.
  sql(fmt::format("CREATE TRIGGER no_b BEFORE DELETE ON projects WHEN OLD.id = '{}' BEGIN SELECT RAISE(ABORT, "
                  "'b stays'); END",
                  b));
  auto report = later();
  std::vector<fs::path> want = {dir / a, dir / c};
  std::sort(report.folders.begin(), report.folders.end());
  EXPECT_EQ(report.folders, want);
  EXPECT_EQ(q("SELECT group_concat(name, ',') FROM (SELECT name FROM projects ORDER BY name)"), "B,Recent");
  int warned = 0;
  for (const std::string& line : log.lines()) warned += line.find("couldn't remove old deleted projects: ") != std::string::npos;
  EXPECT_EQ(warned, 1) << testing::PrintToString(log.lines());
}

TEST_F(Sweep, ALongDeletedDocumentKeepsAFileALiveOneStillNames) {
  auto f = film();
  const fs::path folder = dir / f.id;
  // Both rows name the same pdf, but only the long-deleted one names the text file. Once old1 is
  // purged, new1 still protects the pdf and nothing protects the text, whose 5 bytes are what the
  // report counts.
  sql(fmt::format(
      "INSERT INTO project_files (id, project_id, name, kind, rel_path, rel_text_path, bytes, sha256, created_at, "
      "deleted_at) VALUES ('old1', '{0}', 'a.pdf', 'pdf', 'files/abcd1234a.pdf', 'files/abcd1234a.txt', 1, 'e', "
      "'x', '2000-01-01T00:00:00.000000000Z'), ('new1', '{0}', 'a.pdf', 'pdf', 'files/abcd1234a.pdf', NULL, 1, "
      "'e', 'x', NULL)",
      f.id));
  const fs::path shared = put(folder / "files/abcd1234a.pdf", "shared");
  const fs::path text = put(folder / "files/abcd1234a.txt", "text!");
  auto report = later();
  EXPECT_TRUE(fs::exists(shared));
  EXPECT_FALSE(fs::exists(text));
  EXPECT_EQ(report.unused_files, 1u);
  EXPECT_EQ(report.unused_bytes, 5u);
  EXPECT_EQ(q("SELECT group_concat(id) FROM project_files /*all*/"), "new1");
}

TEST_F(Sweep, AKeptPathIsReportedAndNotCounted) {
  const fs::path folder = dir / "kept";
  const fs::path tmp = put(folder / ".a.tmp-1");
  quorvella_core::bring::keep::add(folder);
  sweep::Swept report;
  // The refusal doesn't reach the caller as an error: it shows only as a log line and a count that
  // stays at zero.
  sweep::remove(tmp, report, 1, true);
  EXPECT_TRUE(fs::exists(tmp));
  EXPECT_EQ(report.temp_files, 0u);
  EXPECT_EQ(log.count(fmt::format("couldn't remove {}: that folder is kept as it was", tmp.string())), 1);
}

TEST_F(Sweep, OldTemporaryBackupsGo) {
  // Both files are equally old; only the ".tmp" ending makes the first one removable. It is
  // counted together with the films' temporary files.
  const fs::path db_tmp = put(backups / "quorvella-1.db.tmp");
  const fs::path other = put(backups / "quorvella-1.db");
  auto report = later();
  EXPECT_FALSE(fs::exists(db_tmp));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_EQ(report.temp_files, 1u);
}

}  // namespace
