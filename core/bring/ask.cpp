/*
 * Decides which local films enter the bring-in queue and keeps the person's answer. bring_one and
 * answer find the signed-in account inside one transaction, take the candidates from
 * local_projects and pass ids to queue, whose SQL has the last word on whether a row changes.
 * ask_state reads the same list without writing. retry is the way back after a failure: it stages
 * the set-aside rows again, then resets the film's counters.
 */
#include "core/bring/ask.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "core/bring/cards.hpp"
#include "core/bring/generate.hpp"
#include "core/bring/rows.hpp"
#include "core/common/ids.hpp"
#include "core/db/tx.hpp"
#include "core/sync/capture.hpp"
#include "core/sync/context.hpp"

namespace quorvella_core::bring {

namespace {

// Inserts the film's row, or moves a row still waiting or claimed for another account over to
// this one; a film that is not local inserts nothing.
constexpr std::string_view queue_sql =
    "INSERT INTO bring_ins (project_id, account_id, claim_id, old_dir, started_at) "
    "SELECT id, ?2, ?3, dir, strftime('%Y-%m-%dT%H:%M:%fZ', 'now') FROM projects WHERE id = ?1 AND account_id IS NULL "
    "ON CONFLICT (project_id) DO UPDATE SET account_id = excluded.account_id, claim_id = excluded.claim_id, "
    "state = 'waiting', started_at = excluded.started_at, tries = 0, next_try = NULL, error = NULL, failed = NULL "
    "WHERE bring_ins.account_id <> excluded.account_id AND bring_ins.state IN ('waiting', 'claimed')";

// Answers 1 when a row was inserted or moved over, else 0. A film already queued for this account
// meets the conflict but fails the <> test, so it keeps its claim id, its start time and its
// tries.
Result<int> queue(const db::Connection& c, std::string_view project_id, std::string_view account) {
  return c.execute(queue_sql, project_id, account, common::new_id("clm"));
}

// (table, row id) of the film's entries in one of the set-aside tables.
Result<rows::Keys> entries_of(const db::Connection& c, std::string_view table, std::string_view project_id) {
  // A table name can't be a bound parameter, so it is formatted into the SQL; retry passes two
  // fixed names.
  rows::Keys out;
  BOOST_OUTCOME_TRY(c.for_each(
      fmt::format("SELECT tbl, row_id FROM {} WHERE project_id = ?1", table),
      [&](const db::Row& r) -> Result<void> {
        BOOST_OUTCOME_TRY(auto tbl, r.get<std::string>(0));
        BOOST_OUTCOME_TRY(auto id, r.get<std::string>(1));
        out.emplace(std::move(tbl), std::move(id));
        return success();
      },
      project_id));
  return out;
}

// Whether a row of a synced table with that id still exists, whoever's it is.
Result<bool> row_exists(const db::Connection& c, const rows::Key& key) {
  const auto* t = quorvella_schema::synced(key.first);
  // A name that is not a synced table counts as gone, so retry drops its entry. It also means that
  // the SQL below is built from a registry name and not from the stored text.
  if (!t) return false;
  return c.query_value<bool>(
      fmt::format("SELECT EXISTS (SELECT 1 FROM \"{}\" x WHERE {} = ?1)", t->name, sync::row_id(*t, "x")), key.second);
}

}  // namespace

boost::json::value to_json(const Ask& a) {
  quorvella_base::json::object out;
  out.emplace("count", a.count);
  out.emplace("ask", a.ask);
  return out;
}

std::string asked_key(std::string_view account) { return fmt::format("bring_asked:{}", account); }

// Opens no transaction of its own, so that answer can store the yes and queue the films as one
// unit: an error on one film undoes both.
Result<std::int64_t> queue_in(const db::Connection& c, std::string_view account) {
  BOOST_OUTCOME_TRY(auto films, local_projects(c, account));
  std::int64_t n = 0;
  for (const std::string& id : films) {
    BOOST_OUTCOME_TRY(int changed, queue(c, id, account));
    n += changed;
  }
  return n;
}

Result<bool> bring_one(const db::Conn& c, std::string_view project_id) {
  return c.atomic([&](db::Tx& tx) -> Result<bool> {
    const db::Connection& w = tx.connection();
    BOOST_OUTCOME_TRY(auto account, signed_in(w));
    if (!account) return false;
    BOOST_OUTCOME_TRY(auto films, local_projects(w, *account));
    // An unknown id, a film that has an account and a film already queued for this account all
    // stop here, before anything is written.
    if (std::find(films.begin(), films.end(), project_id) == films.end()) return false;
    BOOST_OUTCOME_TRY(int changed, queue(w, project_id, *account));
    return changed > 0;
  });
}

Result<std::int64_t> answer(const db::Conn& c, bool yes) {
  return c.atomic([&](db::Tx& tx) -> Result<std::int64_t> {
    const db::Connection& w = tx.connection();
    BOOST_OUTCOME_TRY(auto account, signed_in(w));
    if (!account) return std::int64_t{0};
    // A no is stored as well, because ask_state goes by whether the key exists. A later answer
    // overwrites the earlier one.
    BOOST_OUTCOME_TRY(
        w.execute("INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT (key) DO UPDATE SET "
                  "value = excluded.value",
                  asked_key(*account), yes ? "yes" : "not_now"));
    if (!yes) return std::int64_t{0};
    return queue_in(w, *account);
  });
}

Result<Ask> ask_state(const db::Conn& c) {
  return db::read_snapshot(c, [&](const db::Connection& r) -> Result<Ask> {
    BOOST_OUTCOME_TRY(auto account, signed_in(r));
    if (!account) return Ask{};
    BOOST_OUTCOME_TRY(auto films, local_projects(r, *account));
    BOOST_OUTCOME_TRY(bool answered, r.query_value<bool>("SELECT EXISTS (SELECT 1 FROM settings WHERE key = ?1)",
                                                         asked_key(*account)));
    const auto count = static_cast<std::int64_t>(films.size());
    // The count goes out even after an answer: three films and a stored "not_now" give count 3 and
    // ask false.
    return Ask{count, count > 0 && !answered};
  });
}

Result<void> retry(const db::Conn& c, std::string_view project_id) {
  return c.atomic([&](db::Tx& tx) -> Result<void> {
    const db::Connection& w = tx.connection();
    BOOST_OUTCOME_TRY(rows::Keys flagged, entries_of(w, "sync_flagged", project_id));
    BOOST_OUTCOME_TRY(rows::Keys refused, entries_of(w, "sync_rejected", project_id));
    rows::Keys wanted = flagged;
    wanted.insert(refused.begin(), refused.end());
    if (!wanted.empty()) {
      BOOST_OUTCOME_TRY(sync::begin(w, sync::system));
      BOOST_OUTCOME_TRY(auto person, signed_in(w));
      BOOST_OUTCOME_TRY(rows::Keys staged, rows::resend(w, project_id, person.value_or(""), wanted));
      // An entry goes only once its change is on its way again or its row is gone: a row that
      // is still there but could not be staged (another person's) keeps its entry.
      for (const rows::Key& k : wanted) {
        if (!staged.contains(k)) {
          BOOST_OUTCOME_TRY(bool exists, row_exists(w, k));
          if (exists) continue;
        }
        // Deletes from both tables without asking which one named the row; where it has no entry,
        // the delete changes nothing.
        for (std::string_view table : {"sync_flagged", "sync_rejected"}) {
          BOOST_OUTCOME_TRY(
              w.execute(fmt::format("DELETE FROM {} WHERE project_id = ?1 AND tbl = ?2 AND row_id = ?3", table),
                        project_id, k.first, k.second));
        }
      }
    }
    // Runs even when no entries were found, so a film that failed for another reason is cleared
    // too. The state column is left as it is.
    BOOST_OUTCOME_TRY(
        w.execute("UPDATE bring_ins SET failed = NULL, unsaved = 0, resent = 0, tries = 0, next_try = "
                  "NULL, checked_head = NULL WHERE project_id = ?1",
                  project_id));
    return success();
  });
}

}  // namespace quorvella_core::bring
