/*
 * Stores, times and reads back the steps of an assistant's turns. add_step and finish_step write
 * step rows, end_turn closes a turn together with its running steps, and chat_work folds a joined
 * query into Turn values whose seconds come from secs_between. Reads go through the live_ views,
 * while writes and the numbering of new steps use the base tables. copy_work repeats turns and
 * steps under new ids for a branched chat. Errors pass up through BOOST_OUTCOME_TRY, so the first
 * failing statement or column ends the call.
 */
#include "core/repo/work.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <boost/describe/class.hpp>

#include "base/json_describe.hpp"
#include "core/db/time.hpp"
#include "core/db/tx.hpp"
#include "core/repo/ids.hpp"
#include "core/repo/read.hpp"
#include "core/repo/runs.hpp"

namespace quorvella_core::repo::work {

namespace json = quorvella_base::json;

// Boost.Describe exposes just the members listed here, so a field added to either struct must be
// added to its list too before to_json can see it.
BOOST_DESCRIBE_STRUCT(Step, (), (id, icon, title, detail, state))
BOOST_DESCRIBE_STRUCT(Turn, (), (id, after, seconds, open, steps))

boost::json::value to_json(const Step& s) { return json::to_value(s); }
boost::json::value to_json(const Turn& t) { return json::to_value(t); }

namespace {

// An RFC 3339 date-time as seconds since the epoch and the nanoseconds past them.
struct Moment {
  std::int64_t secs;
  std::int64_t nanos;
};

// Reads left to right with one cursor, at, that the two lambdas move forward. Any mismatch gives
// nullopt, and secs_between turns that into its fallback of 1.
std::optional<Moment> parse_stamp(std::string_view s) {
  std::size_t at = 0;
  // Takes exactly n digits, so "7:" fails where two digits are due. The cursor moves only on
  // success.
  auto digits = [&](std::size_t n) -> std::optional<int> {
    if (at + n > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = s[at + i];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    at += n;
    return v;
  };
  // Consumes one character if it is any of those given; "Tt" and "Zz" accept both cases.
  auto expect = [&](std::string_view any) {
    if (at >= s.size() || any.find(s[at]) == std::string_view::npos) return false;
    ++at;
    return true;
  };
  const auto y = digits(4);
  if (!y || !expect("-")) return std::nullopt;
  const auto mo = digits(2);
  if (!mo || !expect("-")) return std::nullopt;
  const auto d = digits(2);
  if (!d || !expect("Tt")) return std::nullopt;
  const auto h = digits(2);
  if (!h || !expect(":")) return std::nullopt;
  const auto mi = digits(2);
  if (!mi || !expect(":")) return std::nullopt;
  const auto se = digits(2);
  if (!se) return std::nullopt;
  std::int64_t nanos = 0;
  if (at < s.size() && s[at] == '.') {
    ++at;
    std::size_t n = 0;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      // Digits past the ninth are consumed but dropped, which keeps nanos below one billion
      // however long the fraction is.
      if (n < 9) nanos = nanos * 10 + (s[at] - '0');
      ++n;
      ++at;
    }
    if (n == 0) return std::nullopt;
    // Scales a short fraction to nanoseconds: ".25" gives 25 with n = 2, and seven more tens make
    // it 250000000.
    for (; n < 9; ++n) nanos *= 10;
  }
  std::int64_t offset = 0;
  // The Z is consumed by the test itself and the offset stays 0, so this branch has nothing to do.
  // A stamp with neither Z nor a numeric offset is refused.
  if (expect("Zz")) {
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    const int sign = s[at] == '-' ? -1 : 1;
    ++at;
    const auto oh = digits(2);
    if (!oh || !expect(":")) return std::nullopt;
    const auto om = digits(2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset = sign * (*oh * 3600 + *om * 60);
  } else {
    return std::nullopt;
  }
  // Text left over after the zone makes the whole stamp unreadable.
  if (at != s.size()) return std::nullopt;
  using namespace std::chrono;
  // ok() refuses dates such as 30 February and must pass before the conversion to sys_days below.
  const year_month_day ymd{year(*y), month(static_cast<unsigned>(*mo)), day(static_cast<unsigned>(*d))};
  // A leap second (60) is allowed by the form.
  if (!ymd.ok() || *h > 23 || *mi > 59 || *se > 60) return std::nullopt;
  const std::int64_t days_since = sys_days(ymd).time_since_epoch().count();
  // The offset is subtracted to reach UTC: 12:00:00+02:00 has offset 7200 and lands on 10:00:00Z.
  // A second of 60 counts as second 0 of the next minute.
  return Moment{days_since * 86400 + *h * 3600 + *mi * 60 + *se - offset, nanos};
}

}  // namespace

// The nanosecond difference may be negative and still adds up: from 10:00:00.5 to 10:00:03 is 3 -
// 0.5 = 2.5, which rounds to 3.
std::int64_t secs_between(std::string_view start, std::string_view end) {
  const auto a = parse_stamp(start);
  const auto b = parse_stamp(end);
  if (!a || !b) return 1;
  const double secs =
      static_cast<double>(b->secs - a->secs) + static_cast<double>(b->nanos - a->nanos) / 1'000'000'000.0;
  const double whole = std::round(secs);
  // Covers equal stamps, an end before the start and anything that rounds to 0 or 1.
  if (!(whole > 1)) return 1;
  // The largest int64 becomes 2^63 as a double, one more than the type holds, so the test needs >=
  // to keep the cast in range.
  return whole >= static_cast<double>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(whole);
}

// Columns are fetched by name because the queries that use this differ in column order: get_step
// selects *, chat_work selects from a join.
Result<Step> step_row(const db::Row& row) {
  Step s;
  BOOST_OUTCOME_TRY(s.id, row.get<std::string>("id"));
  BOOST_OUTCOME_TRY(s.icon, row.get<std::string>("icon"));
  BOOST_OUTCOME_TRY(s.title, row.get<std::string>("title"));
  BOOST_OUTCOME_TRY(s.detail, row.get<std::optional<std::string>>("detail"));
  BOOST_OUTCOME_TRY(s.state, row.get<std::string>("state"));
  return s;
}

Result<Step> get_step(const db::Conn& c, std::string_view step_id) {
  BOOST_OUTCOME_TRY(auto found, read::one(*c.read(), "SELECT * FROM live_chat_steps WHERE id = ?1", step_row, step_id));
  if (!found) return Error(db::no_row_error());
  return std::move(*found);
}

// COALESCE makes the first step of a turn number 1. The owner is copied from the turn's row, and
// the step is read back by its new id so that the caller gets what was stored.
Result<Step> add_step(const db::Conn& c, std::string_view turn_id, const StepDescription& d) {
  const std::string id = new_id("step");
  BOOST_OUTCOME_TRY(c.conn()->execute(
      "INSERT INTO chat_steps (id, seq, turn_id, tool_use_id, icon, title, detail, state, at, user_id)\n"
      "VALUES (?1, (SELECT COALESCE(MAX(seq), 0) + 1 FROM chat_steps /*all*/ WHERE turn_id = ?2), ?2, ?3, ?4, ?5, ?6, "
      "?7, ?8,\n"
      "(SELECT user_id FROM chat_turns /*all*/ WHERE id = ?2))",
      id, turn_id, d.tool_use_id, d.icon, d.title, d.detail, d.state, db::now()));
  return get_step(c, id);
}

// The id and seq stay as they were, so the step keeps its place in the turn. Its at moves to now,
// which lengthens the time chat_work reports for a turn that is still open.
Result<std::optional<Step>> finish_step(const db::Conn& c, std::string_view turn_id, const StepDescription& d) {
  if (!d.tool_use_id) return std::optional<Step>{};
  BOOST_OUTCOME_TRY(auto id, c.read()->query_optional<std::string>(
                                 "SELECT id FROM live_chat_steps WHERE turn_id = ?1 AND tool_use_id = ?2", turn_id,
                                 *d.tool_use_id));
  if (!id) return std::optional<Step>{};
  BOOST_OUTCOME_TRY(c.conn()->execute(
      "UPDATE chat_steps SET icon = ?2, title = ?3, detail = ?4, state = ?5, at = ?6 WHERE id = ?1", *id, d.icon,
      d.title, d.detail, d.state, db::now()));
  BOOST_OUTCOME_TRY(auto step, get_step(c, *id));
  return std::optional<Step>(std::move(step));
}

// Both updates share one atomic unit, so a turn is not left ended with steps still running. A
// second call leaves ended_at alone but still settles steps that are running by then.
Result<void> end_turn(const db::Conn& c, std::string_view turn_id, bool failed) {
  return c.atomic([&](db::Tx& tx) -> Result<void> {
    const auto& w = tx.connection();
    BOOST_OUTCOME_TRY(
        w.execute("UPDATE chat_turns SET ended_at = ?2 WHERE id = ?1 AND ended_at IS NULL", turn_id, db::now()));
    BOOST_OUTCOME_TRY(w.execute("UPDATE chat_steps SET state = ?2 WHERE turn_id = ?1 AND state = 'running'", turn_id,
                                failed ? "failed" : "done"));
    return success();
  });
}

Result<std::vector<std::string>> running_calls(const db::Conn& c, std::string_view turn_id) {
  return runs::first_texts(
      *c.read(),
      "SELECT tool_use_id FROM live_chat_steps WHERE turn_id = ?1 AND state = 'running' AND tool_use_id IS NOT NULL "
      "ORDER BY seq",
      turn_id);
}

Result<std::vector<Turn>> chat_work(const db::Conn& c, std::string_view chat_id) {
  // One statement for every turn and step: the inner join leaves out turns without live steps.
  std::vector<Turn> out;
  // These three belong to the turn at the back of out and are overwritten when the next turn
  // begins.
  std::string started;
  std::optional<std::string> ended;
  std::string newest;
  // An ended turn is timed to its end, an open one to its newest step: started 10:00:00 with steps
  // at 10:00:04 and 10:00:09 gives 9. Does nothing before the first turn.
  auto settle = [&] {
    if (!out.empty()) out.back().seconds = secs_between(started, ended ? *ended : newest);
  };
  // Rows of one turn must arrive together, since a change of turn id starts a new Turn. Ordering
  // by t.id after t.seq keeps two turns with equal seq from interleaving. The alias turn leaves
  // the name id to the step, as step_row expects.
  BOOST_OUTCOME_TRY(c.read()->for_each(
      "SELECT t.id AS turn, t.after_message_id, t.started_at, t.ended_at, s.id, s.icon, s.title, s.detail, s.state, "
      "s.at\n"
      "FROM live_chat_turns t JOIN live_chat_steps s ON s.turn_id = t.id\n"
      "WHERE t.conversation_id = ?1 ORDER BY t.seq, t.id, s.seq",
      [&](const db::Row& row) -> Result<void> {
        BOOST_OUTCOME_TRY(auto turn, row.get<std::string>("turn"));
        if (out.empty() || out.back().id != turn) {
          // Must run before started, ended and newest are replaced, or the previous turn would be
          // timed with the new turn's stamps.
          settle();
          Turn t;
          t.id = std::move(turn);
          BOOST_OUTCOME_TRY(t.after, row.get<std::optional<std::string>>("after_message_id"));
          BOOST_OUTCOME_TRY(started, row.get<std::string>("started_at"));
          BOOST_OUTCOME_TRY(ended, row.get<std::optional<std::string>>("ended_at"));
          t.open = !ended;
          newest.clear();
          out.push_back(std::move(t));
        }
        BOOST_OUTCOME_TRY(auto at, row.get<std::string>("at"));
        // Compares stamps as text, which follows time as long as they share one format and zone.
        // The cleared string sorts before any stamp.
        newest = std::max(newest, at);
        BOOST_OUTCOME_TRY(auto step, step_row(row));
        out.back().steps.push_back(std::move(step));
        return success();
      },
      chat_id));
  // No later row follows the last turn to settle it, so it is done here.
  settle();
  return out;
}

// Opens no transaction of its own: an error returns at once, and undoing the rows already inserted
// is up to the caller.
Result<void> copy_work(const db::Connection& c, std::string_view source_chat, std::string_view target_chat,
                       std::span<const std::pair<std::string, std::string>> copied) {
  struct Old {
    std::string id;
    std::optional<std::string> after;
    std::string started_at;
    std::optional<std::string> ended_at;
  };
  BOOST_OUTCOME_TRY(auto turns,
                    read::all(
                        c,
                        "SELECT id, after_message_id, started_at, ended_at FROM live_chat_turns WHERE conversation_id "
                        "= ?1 ORDER BY seq",
                        [](const db::Row& row) -> Result<Old> {
                          Old o;
                          BOOST_OUTCOME_TRY(o.id, row.get<std::string>(0));
                          BOOST_OUTCOME_TRY(o.after, row.get<std::optional<std::string>>(1));
                          BOOST_OUTCOME_TRY(o.started_at, row.get<std::string>(2));
                          BOOST_OUTCOME_TRY(o.ended_at, row.get<std::optional<std::string>>(3));
                          return o;
                        },
                        source_chat));
  std::int64_t count = 0;
  for (const Old& t : turns) {
    // A turn that answers no message, or one that was not copied, is left out with its steps.
    if (!t.after) continue;
    const auto pair = std::find_if(copied.begin(), copied.end(), [&](const auto& p) { return p.first == *t.after; });
    if (pair == copied.end()) continue;
    const std::string id = new_id("turn");
    // count rises only for turns that are copied, so if the second of three is skipped the others
    // become 1 and 2. The owner comes from the target conversation, whose row must therefore exist
    // already.
    BOOST_OUTCOME_TRY(c.execute(
        "INSERT INTO chat_turns (id, seq, conversation_id, after_message_id, started_at, ended_at, user_id)\n"
        "VALUES (?1,?2,?3,?4,?5,COALESCE(?6,?5),(SELECT user_id FROM conversations /*all*/ WHERE id = ?3))",
        id, ++count, target_chat, pair->second, t.started_at, t.ended_at));
    BOOST_OUTCOME_TRY(auto steps,
                      runs::first_texts(c, "SELECT id FROM live_chat_steps WHERE turn_id = ?1 ORDER BY seq", t.id));
    // Steps are renumbered from 1 as well, which closes gaps left by steps that are no longer
    // live.
    std::int64_t n = 0;
    for (const std::string& old : steps) {
      BOOST_OUTCOME_TRY(c.execute(
          "INSERT INTO chat_steps (id, seq, turn_id, tool_use_id, icon, title, detail, state, at, user_id)\n"
          "SELECT ?1, ?2, ?3, tool_use_id, icon, title, detail, CASE state WHEN 'running' THEN 'done' ELSE state END, "
          "at,\n"
          "(SELECT user_id FROM chat_turns /*all*/ WHERE id = ?3) FROM live_chat_steps WHERE id = ?4",
          new_id("step"), ++n, id, old));
    }
  }
  return success();
}

}  // namespace quorvella_core::repo::work
