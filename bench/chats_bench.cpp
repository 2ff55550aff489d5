// Chat records on a film of 500 chats of 200 messages each (100,000 messages): the search across
// the person's other chats, per query, with its query plan; and the recorded work of one chat of
// 500 turns of 10 steps, read in one statement against a statement per turn, in the same run.
#include <sys/resource.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_clock.hpp"
#include "bench/scratch.hpp"
#include "bench/seeded.hpp"
#include "core/db/db.hpp"
#include "core/repo/chats.hpp"
#include "core/repo/read.hpp"
#include "core/repo/work.hpp"

namespace {

namespace db = quorvella_core::db;
namespace chats = quorvella_core::repo::chats;
namespace work = quorvella_core::repo::work;
using quorvella_core::Result;

// One transaction fills every table, and integer division ties children to parents. Message 8442
// lands in `conv_042` (8442 / 200) with seq 43 (8442 % 200 + 1) and role assistant (8442 % 4 = 2).
// Step 37 is step 8 of `turn_003`. All 500 turns belong to `conv_000`, start 60 seconds apart and
// end 30.5 seconds after their start. The checks and printed labels in `main` rely on these
// counts.
constexpr const char* seed = R"sql(
BEGIN;
INSERT INTO projects (id, name, slug, dir, context_path, created_at)
VALUES ('prj_1', 'Film', 'film', '/films/film', '/films/film/context.md', '2024-01-01T00:00:00.000000000Z');
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 499)
INSERT INTO conversations (id, project_id, kind, title, created_at, updated_at, user_id)
SELECT printf('conv_%03d', i), 'prj_1', 'chat', 'Chat ' || i,
       strftime('%Y-%m-%dT%H:%M:%S.000000000Z', 1704067200 + i, 'unixepoch'),
       strftime('%Y-%m-%dT%H:%M:%S.000000000Z', 1704067200 + i, 'unixepoch'), 'local' FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999)
INSERT INTO messages (id, seq, conversation_id, role, blocks_json, created_at, user_id)
SELECT printf('msg_%06d', i), i % 200 + 1, printf('conv_%03d', i / 200),
       CASE i % 4 WHEN 0 THEN 'user' WHEN 3 THEN 'notice' ELSE 'assistant' END,
       json_object('text', 'We talked about shot ' || i || ' of the night scene and its lighting plan, '
                           || 'with the crew and the cast on set at dawn'),
       'x', 'local' FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 499)
INSERT INTO chat_turns (id, seq, conversation_id, after_message_id, started_at, ended_at, user_id)
SELECT printf('turn_%03d', i), i + 1, 'conv_000', printf('msg_%06d', i % 200),
       strftime('%Y-%m-%dT%H:%M:%S.000000000Z', 1704067200 + i * 60, 'unixepoch'),
       strftime('%Y-%m-%dT%H:%M:%S.500000000Z', 1704067200 + i * 60 + 30, 'unixepoch'), 'local' FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 4999)
INSERT INTO chat_steps (id, seq, turn_id, tool_use_id, icon, title, detail, state, at, user_id)
SELECT printf('step_%04d', i), i % 10 + 1, printf('turn_%03d', i / 10), printf('call_%04d', i), 'read',
       'Reading the script', 'page ' || i, 'done',
       strftime('%Y-%m-%dT%H:%M:%S.000000000Z', 1704067200 + (i / 10) * 60 + i % 10, 'unixepoch'), 'local' FROM n;
COMMIT;
)sql";

template <class T>
T must(Result<T> r) {
  if (!r) throw std::runtime_error(r.error().to_string());
  return std::move(r).value();
}

// The recorded work as a statement per turn reads it: the turns, then each turn's steps.
std::vector<work::Turn> work_per_turn(const db::Db& d, const std::string& chat) {
  // The reference form for `chat_work`. It reads everything through the one connection of a single
  // snapshot, and has to fill each `Turn` exactly as `chat_work` does, because `main` compares the
  // two answers for equality.
  return must(db::read_snapshot(d, [&](const db::Connection& r) -> Result<std::vector<work::Turn>> {
    std::vector<work::Turn> out;
    std::vector<std::pair<std::string, std::string>> spans;
    // EXISTS leaves out turns with no live steps. The MAX(at) column is needed only for a turn
    // that has no end time yet.
    BOOST_OUTCOME_TRY(r.for_each(
        "SELECT t.id, t.after_message_id, t.started_at, t.ended_at, (SELECT MAX(at) FROM live_chat_steps s WHERE "
        "s.turn_id = t.id)\n"
        "FROM live_chat_turns t WHERE t.conversation_id = ?1 AND EXISTS (SELECT 1 FROM live_chat_steps s WHERE "
        "s.turn_id = t.id) ORDER BY t.seq",
        [&](const db::Row& row) -> Result<void> {
          work::Turn t;
          BOOST_OUTCOME_TRY(t.id, row.get<std::string>(0));
          BOOST_OUTCOME_TRY(t.after, row.get<std::optional<std::string>>(1));
          BOOST_OUTCOME_TRY(auto started, row.get<std::string>(2));
          BOOST_OUTCOME_TRY(auto ended, row.get<std::optional<std::string>>(3));
          BOOST_OUTCOME_TRY(auto newest, row.get<std::optional<std::string>>(4));
          // A turn without `ended_at` counts as still open.
          t.open = !ended;
          // The span ends at `ended_at`, or for an open turn at its newest step, or at the start
          // itself if there is no step time, which gives an empty span. The seeded turns all have
          // an end, so they take the first case.
          t.seconds = work::secs_between(started, ended ? *ended : newest.value_or(started));
          out.push_back(std::move(t));
          return quorvella_core::success();
        },
        chat));
    // Runs after the first statement has finished, with one query per turn: 500 more for
    // `conv_000`. This is the cost that the single statement is measured against.
    for (auto& t : out) {
      BOOST_OUTCOME_TRY(t.steps, quorvella_core::repo::read::all(
                                     r, "SELECT * FROM live_chat_steps WHERE turn_id = ?1 ORDER BY seq",
                                     work::step_row, t.id));
    }
    return out;
  }));
}

// Binds values for four parameters in the order the query in `main` numbers them: film, chat to
// leave out, LIKE pattern, user. A query with other parameters needs other values here. The result
// is dropped, so a failing statement prints no plan and does not stop the run.
void plan(const db::Db& d, const std::string& sql) {
  std::printf("query plan:\n");
  (void)d.read()->for_each(
      "EXPLAIN QUERY PLAN " + sql,
      [](const db::Row& row) -> Result<void> {
        // Column 3 of SQLite's EXPLAIN QUERY PLAN output holds the readable description of the
        // step.
        std::printf("  %s\n", row.text(3).c_str());
        return quorvella_core::success();
      },
      "prj_1", "conv_007", "%shot 4242 %", "local");
}

// Linux gives `ru_maxrss` in KiB. It is a high-water mark that does not fall when memory is freed,
// so the last figure printed also includes the seeding.
long peak_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main() {
  // Declared before the database so that it is destroyed after it.
  const quorvella_bench::Scratch dir("chats");
  const db::Db d = quorvella_bench::seeded_db(dir.path() / "quorvella.db", seed);
  std::printf("peak memory after seeding: %ld KiB\n", peak_kib());

  // The trailing space matters in this data: "shot 4242 " stands in one message only, in
  // `conv_021`, while "shot 4242" would also match shots 42420 to 42429.
  const auto hits = must(chats::search_chats(d, "prj_1", "shot 4242 ", "conv_007"));
  // "lighting" stands in every seeded message, so there are far more matches than the 30 the
  // printed label expects.
  const auto many = must(chats::search_chats(d, "prj_1", "lighting", "conv_007"));
  const double rare = quorvella_bench::median_ms(15, [&] { (void)must(chats::search_chats(d, "prj_1", "shot 4242 ", "conv_007")); });
  const double common = quorvella_bench::median_ms(15, [&] { (void)must(chats::search_chats(d, "prj_1", "lighting", "conv_007")); });
  // "zebra" stands in no message, so no row limit can end this search early.
  const double absent = quorvella_bench::median_ms(15, [&] { (void)must(chats::search_chats(d, "prj_1", "zebra", "conv_007")); });
  std::printf("search_chats over 100,000 messages in 500 chats:\n");
  std::printf("  few hits (%zu):  %.2f ms per query\n", hits.size(), rare);
  std::printf("  30 hits (%zu):   %.2f ms per query\n", many.size(), common);
  std::printf("  no hit:         %.2f ms per query\n", absent);
  // `json_valid` guards `json_extract`, which raises an error on malformed JSON. A bad row gives
  // NULL instead, and NULL LIKE anything is not true, so the row drops out. The role test leaves
  // out the seeded notices, a quarter of all messages.
  plan(d,
       "SELECT c.id, c.title, c.kind, m.role,\n"
       "CASE WHEN json_valid(m.blocks_json) THEN json_extract(m.blocks_json, '$.text') END AS text\n"
       "FROM live_messages m JOIN live_conversations c ON c.id = m.conversation_id\n"
       "WHERE c.project_id = ?1 AND c.user_id = ?4 AND c.id != ?2 AND m.role IN ('user','assistant') AND\n"
       "CASE WHEN json_valid(m.blocks_json) THEN json_extract(m.blocks_json, '$.text') END LIKE ?3\n"
       "ORDER BY c.updated_at DESC, m.seq LIMIT 30");

  const auto one = must(work::chat_work(d, "conv_000"));
  const auto per = work_per_turn(d, "conv_000");
  // Checked before any timing, since a ratio between two forms that answer differently would mean
  // nothing. The size tests also catch the case where both agree on too little data.
  if (one != per || one.size() != 500 || one[0].steps.size() != 10) {
    std::fprintf(stderr, "the two forms disagree\n");
    return 1;
  }
  const double ours = quorvella_bench::median_ms(21, [&] { (void)must(work::chat_work(d, "conv_000")); });
  const double theirs = quorvella_bench::median_ms(21, [&] { (void)work_per_turn(d, "conv_000"); });
  std::printf("chat_work of 500 turns x 10 steps:\n");
  std::printf("  one statement:      %.2f ms\n", ours);
  std::printf("  statement per turn: %.2f ms\n", theirs);
  // Below 1 the single statement is the faster one: 5 ms against 20 ms prints 0.25.
  std::printf("  ratio (one / per turn): %.2f\n", ours / theirs);

  std::printf("peak memory: %ld KiB\n", peak_kib());
  return 0;
}
