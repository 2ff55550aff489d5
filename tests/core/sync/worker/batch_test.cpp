// Which outbox rows go out next: one account's, one film or the person's own rows at a time,
// bounded by count and bytes, an unanswered batch first; put back by rebatch and by expiry.
#include "core/sync/worker/batch.hpp"

#include <gtest/gtest.h>

#include "core/db/time.hpp"
#include "core/sync/worker/positions.hpp"
#include "tests/core/sync/worker/sync_fixture.hpp"
#include "tests/support/failing_vfs.hpp"

namespace {

namespace db = quorvella_core::db;
namespace worker = quorvella_core::sync::worker;
using worker::Batch;

// The row id of a settings row is a JSON array with the account first. That element ties the row
// to user-1: the same shape with user-2 is refused in OtherPeoplesRowsAndLocalFilmsNeverGo.
constexpr const char* mine = "[\"user-1\",\"k\"]";

// A `changed` text of exactly `n` bytes.
std::string changed_of(std::size_t n) { return "{\"t\":\"" + std::string(n - 8, 'x') + "\"}"; }

// Turns an error into an exception, which fails the test, and "nothing to send" into a default
// Batch, so callers look for an empty id. Tests that expect next_batch itself to fail must call it
// directly.
Batch next(const quorvella_test::SyncDb& s, std::size_t limit, const std::string& account = "user-1") {
  auto b = worker::next_batch(s.d, account, limit);
  if (!b) throw std::runtime_error(b.error().to_string());
  if (!b.value()) return {};
  return std::move(*b.value());
}

// Each test has a fresh database whose outbox numbers rows from 1, so the lists compared against
// are the order of the put calls.
std::vector<std::int64_t> seqs(const Batch& b) {
  std::vector<std::int64_t> out;
  for (const auto& e : b.entries) out.push_back(e.seq);
  return out;
}

// Setting reply_seq is what lets the next call move on; until then next_batch hands back the same
// batch.
void answer(const quorvella_test::SyncDb& s, const Batch& b) {
  quorvella_test::exec(*s.d.conn(), "UPDATE sync_outbox SET reply_seq = 1 WHERE batch_id = '" + b.id + "'");
}

TEST(Batches, TheLimitIsAtLeastOneAndAtMostFiveHundred) {
  // 600 rows are more than any case may take, so the limit decides and not the supply: 0 is raised
  // to 1, 501 is cut to 500, 2 stands. Each case needs its own database, since an unanswered batch
  // would come back in the next one.
  for (auto [limit, taken] : {std::pair<std::size_t, std::size_t>{0, 1}, {501, 500}, {2, 2}}) {
    quorvella_test::SyncDb s;
    for (int i = 0; i < 600; ++i) s.put("scenes", "scn_a");
    Batch b = next(s, limit);
    EXPECT_EQ(b.entries.size(), taken) << limit;
    EXPECT_EQ(b.id.size(), 36u);
    EXPECT_EQ(b.id.substr(0, 4), "bat_");
    EXPECT_EQ(b.project, "prj_a");
  }
}

TEST(Batches, AnUnansweredBatchGoesAgainWholeUnderItsId) {
  quorvella_test::SyncDb s;
  for (int i = 0; i < 4; ++i) s.put("scenes", "scn_a");
  const Batch first = next(s, 3);
  ASSERT_EQ(first.entries.size(), 3u);
  ASSERT_TRUE(first.entries[0].sent_at);
  // With the clock an hour on, a batch stamped anew would differ from the first in sent_at, so
  // comparing whole entries shows the old stamps were kept. The limit of 1 doesn't cut the three
  // rows either.
  const db::Instant later = db::clock_now() + std::chrono::hours(1);
  db::set_clock([later] { return later; });
  const Batch again = next(s, 1);
  // The replaced clock isn't part of the database, so it has to be put back here or later tests
  // would run with it.
  db::set_clock({});
  EXPECT_EQ(again.id, first.id);
  EXPECT_EQ(again.entries, first.entries);  // the same stamps too
  EXPECT_EQ(again.project, "prj_a");
  answer(s, first);
  EXPECT_EQ(seqs(next(s, 5)), std::vector<std::int64_t>{4});
}

TEST(Batches, TheByteBudgetStopsABatchButNeverItsFirstChange) {
  struct Case {
    std::size_t a, b;
    std::vector<std::int64_t> first;
  };
  // The limit of 2 admits both rows, so only size can cut. 3000 + 1000 bytes still fit, 3000 +
  // 1100 don't, and 9000 goes alone because a first row is taken whatever its size. Sizes must be
  // at least 8, the length of the JSON around the filler in changed_of.
  for (const Case& k : {Case{3000, 1000, {1, 2}}, Case{3000, 1100, {1}}, Case{9000, 10, {1}}}) {
    quorvella_test::SyncDb s;
    s.put("scenes", "scn_a", "update", changed_of(k.a));
    s.put("scenes", "scn_a", "update", changed_of(k.b));
    EXPECT_EQ(seqs(next(s, 2)), k.first) << k.a << "+" << k.b;
  }
}

TEST(Batches, AccountAndFilmBatchesKeepTheirOwnRowsInOrder) {
  quorvella_test::SyncDb s;
  s.put("user_settings", mine, "update", "{}", std::nullopt);      // 1
  s.put("generator_state", "[\"prj_a\",\"user-1\"]", "update");  // 2: the person's, in the film
  s.put("scenes", "scn_a");                                       // 3
  s.put("user_settings", mine, "update", "{}", std::nullopt);      // 4
  s.put("scenes", "scn_a");                                       // 5

  // The account batch stops before the film change it would overtake.
  Batch people = next(s, 10);
  // Row 4 is the person's too and the limit has room for it, but film row 3 lies in between, so
  // the batch ends at 2.
  EXPECT_EQ(seqs(people), (std::vector<std::int64_t>{1, 2}));
  EXPECT_FALSE(people.project);
  answer(s, people);
  // The film batch passes the person's row between its own.
  Batch film = next(s, 10);
  EXPECT_EQ(seqs(film), (std::vector<std::int64_t>{3, 5}));
  EXPECT_EQ(film.project, "prj_a");
  answer(s, film);
  // Row 4 was passed over by the film batch without being stamped, so it is still free to go once
  // 3 and 5 are answered.
  EXPECT_EQ(seqs(next(s, 10)), std::vector<std::int64_t>{4});
}

TEST(Batches, OtherPeoplesRowsAndLocalFilmsNeverGo) {
  quorvella_test::SyncDb s;
  // Each row is held back for a different reason: another account's film, a film only on this
  // computer, a scene with no film, another person's setting, the person's own row in another
  // account's film, and another person's row in the person's film.
  s.put("scenes", "scn_o", "update", "{}", "prj_o");
  s.put("scenes", "scn_l", "update", "{}", "prj_l");
  s.put("scenes", "scn_x", "update", "{}", std::nullopt);
  s.put("user_settings", "[\"user-2\",\"k\"]", "update", "{}", std::nullopt);
  s.put("generator_state", "[\"prj_o\",\"user-1\"]", "update", "{}", "prj_o");
  s.put("generator_state", "[\"prj_a\",\"user-2\"]", "update", "{}", "prj_a");
  EXPECT_TRUE(next(s, 10).id.empty());
  // Finding nothing must also leave no mark on the rows passed over.
  EXPECT_EQ(s.query("SELECT count(*) FROM sync_outbox WHERE batch_id IS NOT NULL OR sent_at IS NOT NULL"), "0");
}

TEST(Batches, AnAccountIdWithAQuoteIsMatchedExactly) {
  quorvella_test::SyncDb s;
  s.pulled("INSERT INTO projects (id, name, slug, dir, context_path, created_at, account_id) "
           "VALUES ('prj_q', 'Q', 'q', '/q', '/q/c.md', 't0', 'o''brien');");
  s.put("scenes", "scn_q", "update", "{}", "prj_q");
  s.put("user_settings", "[\"o'brien\",\"k\"]", "update", "{}", std::nullopt);
  // The account id is put into SQL text, so its quote has to be doubled there.
  EXPECT_NE(worker::syncing("o'brien").find("account_id = 'o''brien'"), std::string::npos);
  // Row 2 belongs to the same account but is the person's own, so it waits for a batch of its own.
  EXPECT_EQ(seqs(next(s, 10, "o'brien")), std::vector<std::int64_t>{1});
  // "o" is the part of the id before the quote; it must match neither the film nor the setting.
  EXPECT_TRUE(next(s, 10, "o").id.empty());
}

TEST(Batches, RebatchPutsRowsBackAndAFreshOneAsksForTheFilmWhole) {
  quorvella_test::SyncDb s;
  s.put("scenes", "scn_a");
  s.put("scenes", "scn_a");
  const Batch b = next(s, 10);
  ASSERT_TRUE(worker::rebatch(s.d, b, false));
  // Without the fresh flag only batch_id is cleared. The rows keep the time they were first sent,
  // and the film's cursor isn't marked for a snapshot.
  EXPECT_EQ(s.query("SELECT count(*) FROM sync_outbox WHERE batch_id IS NULL AND sent_at = '" + *b.entries[0].sent_at + "'"), "2");
  EXPECT_FALSE(worker::cursor(s.d, "user-1", "prj_a").value().snapshot);

  const Batch again = next(s, 10);
  EXPECT_NE(again.id, b.id);
  // A new batch id doesn't renew the stamp, so expiry still counts from the first sending.
  EXPECT_EQ(again.entries[0].sent_at, b.entries[0].sent_at);  // first sent then
  // With the flag set, sent_at is cleared as well and the cursor asks for a snapshot.
  ASSERT_TRUE(worker::rebatch(s.d, again, true));
  EXPECT_EQ(s.query("SELECT count(*) FROM sync_outbox WHERE batch_id IS NULL AND sent_at IS NULL"), "2");
  EXPECT_TRUE(worker::cursor(s.d, "user-1", "prj_a").value().snapshot);
}

TEST(Batches, ExpiryPutsBackOnlyUnansweredRowsPastTheReplayWindow) {
  quorvella_test::SyncDb s;
  const auto day = std::chrono::hours(24);
  // 30 days is past the window and 28 is inside it, so the two stamps sit either side of the
  // limit.
  const std::string old = db::stamp(db::clock_now() - 30 * day);
  const std::string young = db::stamp(db::clock_now() - 28 * day);
  s.put("scenes", "scn_a");                                    // 1: old, unanswered
  s.put("scenes", "scn_a");                                    // 2: old, answered
  s.put("user_settings", mine, "update", "{}", std::nullopt);  // 3: old, unanswered
  s.put("scenes", "scn_o", "update", "{}", "prj_o");           // 4: young
  // The first update has no WHERE and puts all four rows in one old batch; the next two then set
  // rows 2 and 4 apart, so they must come after it. Sharing bat_1 shows that expiry judges each
  // row and not the batch.
  quorvella_test::exec(*s.d.conn(),
                       "UPDATE sync_outbox SET batch_id = 'bat_1', sent_at = '" + old + "';"
                       "UPDATE sync_outbox SET reply_seq = 40 WHERE seq = 2;"
                       "UPDATE sync_outbox SET sent_at = '" + young + "' WHERE seq = 4;");
  auto n = worker::expire_old_batches(s.d);
  ASSERT_TRUE(n) << n.error().to_string();
  EXPECT_EQ(n.value(), 2);
  EXPECT_EQ(s.query("SELECT seq, batch_id, reply_seq, sent_at IS NULL FROM sync_outbox ORDER BY seq"),
            "1|-|-|1,2|bat_1|40|0,3|-|-|1,4|bat_1|-|0");
  // Each expired row asks for a snapshot where it belongs: row 3 under the account's empty project
  // id, row 1 under prj_a. Row 4 didn't expire, so prj_o gets no entry.
  EXPECT_EQ(s.query("SELECT account_id, project_id, snapshot FROM sync_state ORDER BY project_id"),
            "user-1||1,user-1|prj_a|1");
  // Rows put back have no stamp left to expire, so a second run finds none.
  EXPECT_EQ(worker::expire_old_batches(s.d).value(), 0);
}

TEST(Batches, AFailingDiskStampsNoBatchAndPutsNothingBack) {
  using quorvella_test::FailingVfs;
  FailingVfs vfs;  // before the database, so its connections go through it
  quorvella_test::SyncDb s;
  for (int i = 0; i < 3; ++i) s.put("scenes", "scn_a");
  // The rows are stored before the disk fails, so what fails is the stamping.
  vfs.fail(FailingVfs::Op::write, 1);
  EXPECT_FALSE(worker::next_batch(s.d, "user-1", 10));
  vfs.heal();
  EXPECT_EQ(s.query("SELECT count(*) FROM sync_outbox WHERE batch_id IS NOT NULL OR sent_at IS NOT NULL"), "0");

  const Batch b = next(s, 10);
  ASSERT_EQ(b.entries.size(), 3u);
  vfs.fail(FailingVfs::Op::write, 1, FailingVfs::Failure::full);
  EXPECT_FALSE(worker::rebatch(s.d, b, true));
  vfs.heal();
  // Rebatch clears the rows and sets the snapshot flag together or not at all: after the full disk
  // all three rows are still in their batch and the flag is unset.
  EXPECT_EQ(s.in_batch(b.id), "scenes|scn_a,scenes|scn_a,scenes|scn_a");
  EXPECT_FALSE(worker::cursor(s.d, "user-1", "prj_a").value().snapshot);
}

}  // namespace
