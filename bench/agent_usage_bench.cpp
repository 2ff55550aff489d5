// Assistant usage over 200,000 rows of 12 months: this month's groups and the budget status,
// the month as a range of `created_at` (ours) against `substr(created_at, 1, 7)` compared with
// the database's month (the reference), same answers checked first. And branching a chat of
// 2,000 messages with its turns: the time and how long a writer waits meanwhile.
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_clock.hpp"
#include "bench/scratch.hpp"
#include "bench/seeded.hpp"
#include "core/db/db.hpp"
#include "core/repo/agent.hpp"
#include "core/repo/chats.hpp"
#include "core/repo/read.hpp"
#include "core/repo/settings.hpp"
#include "core/sync/origin.hpp"

namespace {

namespace db = quorvella_core::db;
namespace agent = quorvella_core::repo::agent;
namespace chats = quorvella_core::repo::chats;
namespace sync = quorvella_core::sync;
using quorvella_bench::checked;
using quorvella_core::Result;

// Nine in ten rows are this computer's signed-out person's, the others an account's; every
// month of the last twelve (this one included) holds a twelfth of them, written in time order
// as they are recorded.
constexpr const char* seed = R"sql(
BEGIN;
INSERT INTO user_settings (user_id, key, value) VALUES ('local', 'agent_api_budget_usd', '250');
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 199999)
INSERT INTO agent_api_usage (id, user_id, provider_id, model_id, job, source_id, message_id, input_tokens,
                             output_tokens, estimated_usd, created_at)
SELECT printf('use_%06d', i), CASE WHEN i % 10 = 9 THEN 'usr_1' ELSE 'local' END,
       CASE i % 3 WHEN 0 THEN 'anthropic' WHEN 1 THEN 'openai' ELSE 'google' END,
       printf('model-%d', (i / 3) % 4), CASE (i / 12) % 3 WHEN 0 THEN 'chat' WHEN 1 THEN 'title' ELSE 'brief' END,
       printf('turn_%06d', i / 4), printf('m%d', i % 4), 1000 + i % 5000, 100 + i % 700, (i % 97) / 1000.0,
       strftime('%Y-%m-%dT%H:%M:%S.000000000Z', 'now', 'start of month', printf('-%d months', 11 - i * 12 / 200000),
                printf('+%d seconds', (i % 16667) * 138))
FROM n;
INSERT INTO projects (id, name, slug, dir, context_path, created_at)
VALUES ('prj_1', 'Film', 'film', '/films/film', '/films/film/context.md', '2024-01-01T00:00:00.000000000Z');
INSERT INTO conversations (id, project_id, kind, title, created_at, updated_at, user_id)
VALUES ('conv_big', 'prj_1', 'chat', 'The long one', '2024-01-01T00:00:00.000000000Z',
        '2024-01-01T00:00:00.000000000Z', 'local');
INSERT INTO agent_chat_state (chat_id, provider_id, model_id, session_file)
VALUES ('conv_big', 'anthropic', 'claude-fable-5-1', 'sessions/conv_big.jsonl');
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1999)
INSERT INTO messages (id, seq, conversation_id, role, blocks_json, created_at, user_id)
SELECT printf('msg_%04d', i), i + 1, 'conv_big', CASE i % 2 WHEN 0 THEN 'user' ELSE 'assistant' END,
       CASE i % 2 WHEN 0 THEN json_object('text', 'Could shot ' || i || ' open on the harbour at dawn?')
       ELSE json_object('text', 'Yes: the harbour at dawn, a slow push in, then the crane over the boats for shot '
                                || i || '.', 'anchor', printf('anc_%04d', i)) END,
       strftime('%Y-%m-%dT%H:%M:%S.000000000Z', 1704067200 + i * 30, 'unixepoch'), 'local' FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999)
INSERT INTO chat_turns (id, seq, conversation_id, after_message_id, started_at, ended_at, user_id)
SELECT printf('turn_%04d', i), i + 1, 'conv_big', printf('msg_%04d', i * 2),
       strftime('%Y-%m-%dT%H:%M:%S.000000000Z', 1704067200 + i * 60, 'unixepoch'),
       strftime('%Y-%m-%dT%H:%M:%S.000000000Z', 1704067200 + i * 60 + 20, 'unixepoch'), 'local' FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 2999)
INSERT INTO chat_steps (id, seq, turn_id, tool_use_id, icon, title, detail, state, at, user_id)
SELECT printf('step_%04d', i), i % 3 + 1, printf('turn_%04d', i / 3), printf('call_%04d', i), 'read',
       'Reading the scene', 'S' || (i % 40), 'done',
       strftime('%Y-%m-%dT%H:%M:%S.000000000Z', 1704067200 + (i / 3) * 60 + i % 3, 'unixepoch'), 'local' FROM n;
COMMIT;
)sql";

// A condition pasted into the reference's queries and into plan. It cuts '2024-01-01T00:00:00...'
// to '2024-01' and compares that with the current month, in UTC like the seeded times. Because the
// column sits inside a function call, SQLite can't use an ordinary index on created_at to seek to
// the month.
constexpr const char* substr_month = "substr(created_at, 1, 7) = strftime('%Y-%m', 'now')";

// The reference: the same reads with the month compared as text.
std::vector<agent::AgentUsageRow> usage_by_substr(const db::Db& d) {
  auto w = d.conn();
  const auto user = checked([&] { return quorvella_core::repo::settings::current_user(*w); });
  // The ORDER BY is part of the answer: main compares this list with the other form's position by
  // position, so the same groups in another order would count as a disagreement.
  return checked([&] {
    return quorvella_core::repo::read::all(
        *w,
        fmt::format("SELECT provider_id, model_id, job, SUM(input_tokens), SUM(output_tokens), TOTAL(estimated_usd) "
                    "FROM agent_api_usage WHERE user_id = ?1 AND {} GROUP BY provider_id, model_id, job "
                    "ORDER BY provider_id, model_id, job",
                    substr_month),
        [](const db::Row& row) -> Result<agent::AgentUsageRow> {
          agent::AgentUsageRow r;
          // Column numbers follow the SELECT list, so the two have to change together. A column
          // that can't be read ends the mapping with its error.
          BOOST_OUTCOME_TRY(r.provider, row.get<std::string>(0));
          BOOST_OUTCOME_TRY(r.model, row.get<std::string>(1));
          BOOST_OUTCOME_TRY(r.job, row.get<std::string>(2));
          BOOST_OUTCOME_TRY(r.input_tokens, row.get<std::int64_t>(3));
          BOOST_OUTCOME_TRY(r.output_tokens, row.get<std::int64_t>(4));
          BOOST_OUTCOME_TRY(r.estimated_usd, row.get<double>(5));
          return r;
        },
        user);
  });
}

agent::AgentBudgetStatus budget_by_substr(const db::Db& d) {
  auto w = d.conn();
  const auto stored =
      checked([&] { return quorvella_core::repo::settings::user_setting(*w, "agent_api_budget_usd"); });
  const auto user = checked([&] { return quorvella_core::repo::settings::current_user(*w); });
  // TOTAL gives 0.0 when no row matches, where SUM would give NULL, so a month without usage still
  // reads as a double.
  const double spent = checked([&] {
    return w->query_value<double>(
        fmt::format("SELECT TOTAL(estimated_usd) FROM agent_api_usage WHERE user_id = ?1 AND {}", substr_month), user);
  });
  // The setting is stored as text: the seeded '250' becomes 250.0, and a missing setting counts as
  // a budget of 0. stod throws on text that doesn't start with a number.
  return agent::AgentBudgetStatus{stored ? std::stod(*stored) : 0, spent};
}

// Prints how SQLite would run the budget sum under the given condition. EXPLAIN QUERY PLAN
// describes the query without running it, and column 3 of its rows is the readable detail. The
// condition is pasted in as SQL, so it has to be a complete expression.
void plan(const db::Db& d, const std::string& where) {
  (void)d.read()->for_each(
      "EXPLAIN QUERY PLAN SELECT TOTAL(estimated_usd) FROM agent_api_usage WHERE user_id = 'local' AND " + where,
      [](const db::Row& row) -> Result<void> {
        std::printf("    %s\n", row.text(3).c_str());
        return quorvella_core::success();
      });
}

}  // namespace

int main() {
  // Declared before the database, so it is destroyed after it and the folder outlives the open
  // file.
  const quorvella_bench::Scratch dir("agent-usage");
  const db::Db d = quorvella_bench::seeded_db(dir.path() / "quorvella.db", seed);
  std::printf("load before: ");
  // The shell command writes to the same output by itself, so buffered text has to go out first or
  // the label would land after the numbers.
  std::fflush(stdout);
  quorvella_bench::shell("cut -d' ' -f1-3 /proc/loadavg");

  const auto ours_rows = checked([&] { return agent::agent_usage_this_month(d); });
  const auto ours_budget = checked([&] { return agent::agent_budget_status(d); });
  // The seed makes 36 groups: 3 providers from i % 3, 4 models from (i / 3) % 4 and 3 jobs from (i
  // / 12) % 3, which repeat together every 36 rows. The current month starts at row 183,334 and so
  // has 16,666 rows, enough for each combination to occur for 'local' too. Checking the size also
  // catches both forms agreeing on an empty or partial answer.
  if (ours_rows != usage_by_substr(d) || ours_budget != budget_by_substr(d) || ours_rows.size() != 36) {
    std::fprintf(stderr, "the two forms disagree\n");
    return 1;
  }
  std::printf("this month: %zu groups, spent %.2f of %.2f\n", ours_rows.size(), ours_budget.spent_usd,
              ours_budget.budget_usd);
  std::printf("  range plan:\n");
  // The times are ISO text, which sorts in time order, so a half-open range covers the month
  // whatever the fraction of a second: '2026-12-31T23:59:59.999999999Z' still sorts below
  // '2027-01-01'.
  plan(d, "created_at >= '2026-12-01' AND created_at < '2027-01-01'");
  std::printf("  substr plan:\n");
  plan(d, substr_month);

  using quorvella_bench::figure;
  using quorvella_bench::median_ms;
  using quorvella_bench::Side;
  // The median of 31 runs keeps a few slow ones from moving the figure. Both forms have already
  // run once for the check above, so neither is timed on its first read of the table.
  const double usage = median_ms(31, [&] { (void)checked([&] { return agent::agent_usage_this_month(d); }); });
  const double usage_ref = median_ms(31, [&] { (void)usage_by_substr(d); });
  // The second number of a Side is memory, left at 0 here because both forms share one process; a
  // single peak is printed at the end.
  figure("agent_usage_this_month over 200,000 rows", "substr month", Side{usage, 0}, Side{usage_ref, 0});
  const double budget = median_ms(31, [&] { (void)checked([&] { return agent::agent_budget_status(d); }); });
  const double budget_ref = median_ms(31, [&] { (void)budget_by_substr(d); });
  figure("agent_budget_status over 200,000 rows", "substr month", Side{budget, 0}, Side{budget_ref, 0});

  sync::as_origin(sync::you, [&] {
    std::string made;
    // msg_1999 is the last seeded message, so the whole chat is copied. Every call leaves another
    // branch in the database, and made holds the id of the newest one.
    auto branch = [&] { made = checked([&] { return chats::branch_chat(d, "conv_big", "msg_1999"); }).id; };
    // One branch outside the timing, so that its contents can be checked before anything is
    // measured.
    branch();
    const auto copied = checked([&] { return chats::messages(d, made); });
    // The 2,000 seeded messages and one more that branching adds.
    if (copied.size() != 2001) {
      std::fprintf(stderr, "the branch has %zu messages\n", copied.size());
      // Returning would only leave the callback and let main carry on to its normal result, so the
      // process ends here.
      std::exit(1);
    }
    const double took = median_ms(7, branch);
    // Branches again in a separate measurement, this time for the wait of another writer, so that
    // this doesn't disturb the time taken above.
    const double hold = quorvella_bench::writer_wait_ms(d, 7, branch);
    std::printf("branch_chat of 2,000 messages, 1,000 turns, 3,000 steps: %.2f ms; a writer waits at most %.2f ms\n",
                took, hold);
  });
  // KiB to MiB: 51,200 prints as 50.0.
  std::printf("peak memory: %.1f MiB\n", quorvella_bench::peak_kib() / 1024.0);
  std::printf("load after: ");
  std::fflush(stdout);
  quorvella_bench::shell("cut -d' ' -f1-3 /proc/loadavg");
  return 0;
}
