// What the account condition costs the sync engine: with 100,000 outbox rows over 50 of the
// account's films, other accounts' and this computer's own films and per-person rows, the count
// run after every commit and the choice of the next batch of 500, each the median of 100 calls,
// against the same statements without the account condition.
#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "bench/bench_clock.hpp"
#include "bench/scratch.hpp"
#include "bench/seeded.hpp"
#include "core/db/time.hpp"
#include "core/sync/apply/apply.hpp"
#include "core/sync/worker/batch.hpp"
#include "core/sync/worker/engine.hpp"

namespace {

namespace apply = quorvella_core::sync::apply;
namespace db = quorvella_core::db;
namespace worker = quorvella_core::sync::worker;
using quorvella_bench::checked;
using quorvella_core::Result;

// Times two pairs of calls on one seeded database and prints a figure for each pair:
// `worker::counts` against `plain_counts`, then `worker::next_batch` against `plain_batch`.
// `timed` repeats a call and takes the median, running a second callable outside the clock. The
// counts need no reset between calls. A batch pass stamps rows in the shared outbox, so `unsend`
// has to follow it before the next pass starts.
constexpr int calls = 100;

// 50 films of "user-1", 10 of "user-2", 5 only here; 100,000 outbox rows: 80% the account's film
// rows, 5% each other accounts' and local films', 10% the person's own rows.
const std::string seed = R"sql(
INSERT INTO settings (key, value) VALUES ('user_id', 'user-1');
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 64)
INSERT INTO projects (id, name, slug, dir, context_path, created_at, account_id)
SELECT printf('prj_%02d', i), 'F', printf('f%02d', i), '/f', '/f/c.md', 't',
       CASE WHEN i < 50 THEN 'user-1' WHEN i < 60 THEN 'user-2' END FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999)
INSERT INTO sync_outbox (mutation_id, origin, tbl, row_id, op, changed, at, project_id)
SELECT 'mut_' || (i / 10), 'you',
       CASE WHEN i % 20 < 16 OR i % 20 IN (16, 17) THEN 'scenes'
            WHEN i % 20 = 18 THEN 'user_settings' ELSE 'generator_state' END,
       CASE WHEN i % 20 = 18 THEN json_array('user-1', 'k' || (i % 50))
            WHEN i % 20 = 19 THEN json_array(printf('prj_%02d', i % 50), 'user-1')
            ELSE 'scn_' || i END,
       'update', '{"title":"A title of some length"}', 't',
       CASE WHEN i % 20 < 16 THEN printf('prj_%02d', i % 50)
            WHEN i % 20 = 16 THEN printf('prj_%02d', 50 + i % 10)
            WHEN i % 20 = 17 THEN printf('prj_%02d', 60 + i % 5)
            WHEN i % 20 = 18 THEN NULL
            ELSE printf('prj_%02d', i % 50) END
FROM n;
)sql";

// Lists the distinct films behind the outbox rows, leaving out the per-person tables and the two
// generator tables. The seed's scenes rows name 52 films: prj_00 to prj_49, then only prj_56 (i %
// 20 = 16 makes i % 10 equal 6) and prj_62 (i % 20 = 17 makes i % 5 equal 2).
const std::string& no_condition_films() {
  // Formatted on the first call and kept for the life of the program, so later calls pay nothing
  // for it and the returned reference stays valid.
  static const std::string text = fmt::format(
      "SELECT DISTINCT project_id FROM sync_outbox WHERE tbl NOT IN {} AND tbl NOT IN ('generator_state', "
      "'video_generator_state') ORDER BY 1",
      apply::user_tables());
  return text;
}

// `counts` without the account condition.
Result<std::int64_t> plain_counts(const db::Db& d) {
  // The three counts are read inside one `read_snapshot` call and returned as one sum; the first
  // statement to fail ends the function with its error.
  return db::read_snapshot(d, [&](const db::Connection& r) -> Result<std::int64_t> {
    BOOST_OUTCOME_TRY(auto st, r.prepare("SELECT count(*) FROM sync_outbox"));
    BOOST_OUTCOME_TRY(st.step());
    BOOST_OUTCOME_TRY(auto pending, st.row().get<std::int64_t>(0));
    std::int64_t films = 0;
    // Films are counted by stepping through the rows, so fetching each distinct film is part of
    // the measured time.
    BOOST_OUTCOME_TRY(r.for_each(no_condition_films(), [&](const db::Row&) -> Result<void> {
      ++films;
      return quorvella_core::success();
    }));
    BOOST_OUTCOME_TRY(auto flagged, r.query_value<std::int64_t>("SELECT count(*) FROM sync_flagged"));
    return pending + films + flagged;
  });
}

// `next_batch` at 500 without the account condition: the same statements, stamps and unit.
Result<std::size_t> plain_batch(const db::Db& d) {
  // Choosing the rows and stamping them happen in one transaction.
  return d.atomic([&](db::Tx& tx) -> Result<std::size_t> {
    const db::Connection& c = tx.connection();
    // The answer is dropped: the statement runs for its cost alone. After `unsend` no row has a
    // batch_id, so it finds nothing here.
    BOOST_OUTCOME_TRY(c.query_optional<std::string>(
        "SELECT batch_id FROM sync_outbox WHERE batch_id IS NOT NULL AND reply_seq IS NULL ORDER BY seq LIMIT 1"));
    // The unsent row with the lowest seq decides which film the whole batch is taken from.
    BOOST_OUTCOME_TRY(auto first, c.query_optional<std::string>(
                                      fmt::format("SELECT project_id FROM sync_outbox WHERE batch_id IS NULL ORDER BY "
                                                  "seq LIMIT 1")));
    // The seqs are gathered first and stamped after the SELECT has ended, because the stamp
    // changes batch_id, the very column that SELECT filters on.
    std::vector<std::int64_t> seqs;
    BOOST_OUTCOME_TRY(c.for_each(
        fmt::format("SELECT {} FROM sync_outbox WHERE batch_id IS NULL AND project_id = ?1 AND tbl NOT IN {} ORDER "
                    "BY seq LIMIT 500",
                    worker::entry_columns, apply::user_tables()),
        [&](const db::Row& r) -> Result<void> {
          // The whole row is decoded although only its seq is kept, so the cost of building an
          // entry is counted.
          BOOST_OUTCOME_TRY(auto e, worker::entry(r));
          seqs.push_back(e.seq);
          return quorvella_core::success();
        },
        first));
    // Read once, so all rows of the batch get the same time. COALESCE leaves a sent_at that is
    // already set as it was.
    const std::string now = db::now();
    for (std::int64_t seq : seqs) {
      BOOST_OUTCOME_TRY(c.execute(
          "UPDATE sync_outbox SET batch_id = ?1, sent_at = COALESCE(sent_at, ?2) WHERE seq = ?3", "bat_x", now, seq));
    }
    return seqs.size();
  });
}

// Makes the stamped rows unsent again, so each call chooses from the full outbox. Without it the
// plain side would use up a film such as prj_00, which has 2,000 scenes rows, in four batches of
// 500 and then move on to other films.
void unsend(const db::Db& d) {
  checked([&] { return d.conn()->exec("UPDATE sync_outbox SET batch_id = NULL, sent_at = NULL WHERE batch_id IS NOT NULL"); });
}

// The median of `calls` timed calls, `between` run untimed after each.
template <class F, class G>
double timed(F work, G between) {
  std::vector<double> times;
  for (int i = 0; i < calls; ++i) {
    const auto start = std::chrono::steady_clock::now();
    work();
    // The time is taken before `between` runs, so the reset never counts towards a call.
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    between();
  }
  return quorvella_bench::median(std::move(times));
}

}  // namespace

int main() {
  quorvella_bench::Scratch scratch("sync-outbox");
  db::Db d = quorvella_bench::seeded_db(scratch.path() / "quorvella.db", seed);
  // Counting changes no rows, so there is nothing to put back between calls.
  const auto nothing = [] {};

  // Warm both sides' statements and pages first.
  checked([&] { return worker::counts(d); });
  checked([&] { return plain_counts(d); });
  const double counts_ours = timed([&] { checked([&] { return worker::counts(d); }); }, nothing);
  const double counts_ref = timed([&] { checked([&] { return plain_counts(d); }); }, nothing);

  const double batch_ours = timed(
      [&] {
        auto b = checked([&] { return worker::next_batch(d, "user-1", 500); });
        // A smaller batch would mean less work than the reference is compared on, so the run stops
        // here instead of printing a figure.
        if (!b || b->entries.size() != 500) throw std::runtime_error("a short batch");
      },
      [&] { unsend(d); });
  // `between` also runs after the last call, so this side starts with the outbox as unsent as the
  // other side found it.
  const double batch_ref = timed([&] { checked([&] { return plain_batch(d); }); }, [&] { unsend(d); });

  // Both sides ran in this one process, so a single reading taken after them stands beside both in
  // each figure.
  const long peak = quorvella_bench::peak_kib();
  std::printf("goal: at most 2.0x each\n");
  quorvella_bench::figure("counts over 100,000 outbox rows, the account's", "the same statements for every row",
                          {counts_ours, peak}, {counts_ref, peak});
  quorvella_bench::figure("next_batch of 500 over 100,000 outbox rows, the account's",
                          "the same statements for every row", {batch_ours, peak}, {batch_ref, peak});
}
