// Questions about whole presses rather than single runs, and the spending and reconciling
// queries of the generation runs.

#include <set>

#include <fmt/format.h>

#include "base/json.hpp"
#include "core/db/tx.hpp"
#include "core/repo/read.hpp"
#include "core/repo/runs.hpp"

namespace quorvella_core::repo::runs {

namespace json = quorvella_base::json;

namespace {

// A failed collection still counts as in flight, so whole_press shows a press with one
// CollectFailed run and three done ones as CollectFailed, not Done. Statuses the switch doesn't
// name, such as Done, Unknown and Cancelled, fall to false.
bool in_flight(RunStatus s) {
  switch (s) {
    case RunStatus::Submitting:
    case RunStatus::Queued:
    case RunStatus::Running:
    case RunStatus::Collecting:
    case RunStatus::CollectFailed: return true;
    default: return false;
  }
}

// Callers dereference batch_id right after this returns true, so the batch check has to stay part
// of it.
bool picture_press(const Run& r) { return r.batch_id && !r.settings.video; }

}  // namespace

// Folds the visible runs of a press into one Run that keeps the id, prompt and other fields of the
// earliest. Whichever member is passed, the result is the same once two are visible, because the
// members and their pictures are loaded again through get_run. A member that can't be loaded fails
// the call; it isn't skipped as in readable_runs.
Result<Run> whole_press(const db::Conn& c, Run run) {
  if (!picture_press(run)) return run;
  BOOST_OUTCOME_TRY(auto ids, first_texts(*c.conn(),
                                          "SELECT id FROM runs WHERE project_id = ?1 AND batch_id = ?2 "
                                          "AND hidden_at IS NULL ORDER BY created_at, id",
                                          run.project_id, *run.batch_id));
  // With fewer than two visible runs there is nothing to fold, and the run goes back as it came,
  // pictures included.
  if (ids.size() < 2) return run;
  std::vector<Run> members;
  for (const std::string& id : ids) {
    BOOST_OUTCOME_TRY(auto member, get_run(c, id));
    members.push_back(std::move(member));
  }
  // A copy, because the loop below still reads the first member's count, status and pictures. Both
  // totals are emptied first or that member would count twice: four runs of one picture each would
  // give five.
  Run whole = members.front();
  whole.images.clear();
  whole.settings.count = 0;
  std::optional<RunStatus> moving;
  for (Run& m : members) {
    whole.settings.count += m.settings.count;
    // The earliest run in flight sets the status: done, queued, running gives Queued.
    if (!moving && in_flight(m.status)) moving = m.status;
    for (auto& image : m.images) whole.images.push_back(std::move(image));
  }
  // Work in flight outranks pictures, and pictures outrank a failure: failed plus done with one
  // picture reads Done. With neither, the first member's status stays, so cancelled then failed
  // reads Cancelled.
  if (moving) {
    whole.status = *moving;
  } else if (!whole.images.empty()) {
    whole.status = RunStatus::Done;
  }
  return whole;
}

Result<std::vector<Run>> whole_presses(const db::Conn& c, std::vector<Run> runs) {
  std::set<std::string, std::less<>> seen;
  std::vector<Run> out;
  out.reserve(runs.size());
  for (Run& r : runs) {
    // The insert is reached for picture presses alone, so videos and runs without a batch always
    // pass. A press takes the place of its first run in the list, and its later runs are dropped.
    if (picture_press(r) && !seen.insert(*r.batch_id).second) continue;
    BOOST_OUTCOME_TRY(auto whole, whole_press(c, std::move(r)));
    out.push_back(std::move(whole));
  }
  return out;
}

Result<GenSettings> press_settings(const db::Conn& c, const Run& run) {
  GenSettings s = run.settings;
  if (s.video || !run.batch_id) return s;
  BOOST_OUTCOME_TRY(auto n, c.conn()->query_value<std::int64_t>(
                                "SELECT count(*) FROM runs WHERE project_id = ?1 AND batch_id = ?2", run.project_id,
                                *run.batch_id));
  // Hidden runs are counted too, and the count is only ever raised: four runs with a count of 1
  // give 4, while one run with a count of 4 stays at 4.
  if (n > static_cast<std::int64_t>(s.count)) s.count = static_cast<std::uint32_t>(n);
  return s;
}

Result<GenSettings> reuse_settings(const db::Conn& c, std::string_view project_id, std::string_view run_id) {
  BOOST_OUTCOME_TRY(auto run, get_run(c, run_id));
  // get_run looks the run up by id alone, so the project has to be compared here.
  if (run.project_id != project_id) return Error::rejected("That batch isn't in this project");
  if (run.source == "added") return Error::rejected("Added images have no prompt to reuse");
  return press_settings(c, run);
}

// No index leads with the creation time, so the films are walked one seek at a time on
// runs_project_created and each film's runs since the stamp are ranged there, not scanned. The
// sum is taken in table order, as a scan would, so it is the same to the last bit. "IS" keeps a
// cancelled run without a note in the sum: "=" against NULL would drop it.
const std::string_view auto_spend_sql =
    "WITH RECURSIVE films(id) AS (SELECT (SELECT MIN(project_id) FROM runs) "
    "UNION ALL SELECT (SELECT MIN(project_id) FROM runs WHERE project_id > films.id) FROM films "
    "WHERE films.id IS NOT NULL) "
    "SELECT COALESCE(SUM(est_cost_usd), 0) FROM (SELECT r.est_cost_usd FROM films "
    "JOIN runs r ON r.project_id = films.id WHERE r.auto_started = 1 AND r.created_at >= ?1 "
    "AND NOT (r.status = 'failed' AND r.fal_request_id IS NULL) "
    "AND NOT (r.status = 'cancelled' AND r.status_note IS ?2) ORDER BY r.rowid)";

Result<double> auto_spend_since(const db::Conn& c, std::string_view since) {
  // The note must equal clean_cancel in run_writes.cpp to the letter, or runs cancelled before
  // sending would be added to the spend. Runs cancelled with another note still count.
  return c.conn()->query_value<double>(auto_spend_sql, since, "Cancelled before it started. Nothing was charged.");
}

Result<bool> batch_made_nothing(const db::Conn& c, const Run& run) {
  // Without a batch the answer rests on the pictures already loaded into the run; with one, the
  // table is asked and hidden pictures count as made.
  if (!run.batch_id) return run.images.empty();
  BOOST_OUTCOME_TRY(auto n, c.conn()->query_value<std::int64_t>(
                                "SELECT count(*) FROM images i JOIN runs r ON r.id = i.run_id "
                                "WHERE r.project_id = ?1 AND r.batch_id = ?2",
                                run.project_id, *run.batch_id));
  return n == 0;
}

Result<std::vector<std::string>> assistant_runs_updated_since(const db::Conn& c, std::string_view since) {
  // julianday on both sides compares moments rather than text, so stamps written in different
  // forms still order correctly. A stamp it can't read becomes NULL, and the row drops out.
  return first_texts(*c.read(),
                     "SELECT id FROM runs WHERE origin = 'assistant' AND julianday(updated_at) >= julianday(?1) "
                     "ORDER BY updated_at",
                     since);
}

Result<std::vector<std::string>> known_requests_since(const db::Conn& c, std::string_view run_id) {
  // Every film's: a request another film's run owns must never be taken for this one.
  return first_texts(*c.conn(), "SELECT fal_request_id FROM runs WHERE id != ?1 AND fal_request_id IS NOT NULL",
                     run_id);
}

// Gives back what mark_sending stored. A missing run is an error, a run not yet sent is an empty
// optional, and a stored body that doesn't parse is an error rather than "not sent".
Result<std::optional<std::pair<std::string, boost::json::value>>> sent(const db::Conn& c, std::string_view run_id) {
  using Sent = std::optional<std::pair<std::string, boost::json::value>>;
  auto columns = [](const db::Row& row) -> Result<std::pair<std::optional<std::string>, std::optional<std::string>>> {
    BOOST_OUTCOME_TRY(auto at, row.get<std::optional<std::string>>(0));
    BOOST_OUTCOME_TRY(auto body, row.get<std::optional<std::string>>(1));
    return std::pair(std::move(at), std::move(body));
  };
  BOOST_OUTCOME_TRY(auto found, read::one(*c.conn(), "SELECT sent_at, sent_body_json FROM runs WHERE id = ?1",
                                          columns, run_id));
  if (!found) return Error(db::no_row_error());
  auto& [at, body] = *found;
  if (!at || !body) return Sent{};
  auto parsed = json::parse_strict(*body);
  if (!parsed) return Error(std::move(parsed).error());
  return Sent(std::pair(std::move(*at), std::move(parsed).value()));
}

}  // namespace quorvella_core::repo::runs
