/*
 * Picks the outbox rows to send next, stamps them with a batch id, and takes the stamp off when
 * they must go out anew. The state lives in sync_outbox: a NULL batch_id means unsent, a batch_id
 * with a NULL reply_seq means handed out and unanswered. `next_batch` repeats an unanswered batch
 * before it forms another, while `rebatch` and `expire_old_batches` return rows to unsent. Where
 * first-sent times are dropped, `mark_snapshot` is called in the same unit of work, so neither
 * change stands without the other.
 */
#include "core/sync/worker/batch.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "core/common/ids.hpp"
#include "core/db/time.hpp"
#include "core/reads/settings.hpp"
#include "core/sync/apply/apply.hpp"
#include "core/sync/worker/positions.hpp"
#include "schema/registry.hpp"

namespace quorvella_core::sync::worker {

namespace qs = quorvella_schema;

namespace {

constexpr std::size_t most = 500;
constexpr std::size_t bytes_per_change = 2097;
constexpr std::size_t least_budget = 4096;
constexpr std::size_t row_cost = 64;
constexpr std::chrono::seconds replay_window{2'505'600};  // 29 days

// A table the registry doesn't know counts as not per person.
bool per_person(std::string_view table) {
  const qs::Synced* t = qs::synced(table);
  return t != nullptr && t->scope == qs::Scope::User;
}

Result<std::vector<Entry>> entries(const db::Connection& c, const std::string& text, const auto&... args) {
  std::vector<Entry> out;
  BOOST_OUTCOME_TRY(c.for_each(
      text,
      [&](const db::Row& r) -> Result<void> {
        BOOST_OUTCOME_TRY(auto e, entry(r));
        out.push_back(std::move(e));
        return success();
      },
      args...));
  return out;
}

}  // namespace

std::string syncing(std::string_view account) {
  std::string q = "'";
  // Doubling keeps the account inside its literal: o'b becomes 'o''b'.
  for (char ch : account) q += ch == '\'' ? std::string("''") : std::string(1, ch);
  q += "'";
  const std::string& u = apply::user_tables();
  const std::string p = fmt::format("(SELECT id FROM projects WHERE account_id = {})", q);
  std::string j;
  for (const qs::Synced& t : qs::tables()) {
    if (t.scope != qs::Scope::User) continue;
    // The position of user_id in the table's key serves as the index into row_id, which is read as
    // a JSON array in key order. For a key with user_id second, the path is $[1].
    const auto at = std::find(t.key.begin(), t.key.end(), std::string_view("user_id"));
    if (!j.empty()) j += " OR ";
    j += fmt::format("(tbl = '{}' AND json_extract(row_id, '$[{}]') = {})", t.name, at - t.key.begin(), q);
  }
  // The outer parentheses matter: callers join this text to other conditions with AND, which binds
  // tighter than the OR inside.
  return fmt::format("((tbl NOT IN {} AND project_id IN {}) OR (tbl IN {} AND ({}) AND (project_id IS NULL OR "
                     "project_id IN {})))",
                     u, p, u, j, p);
}

Result<Entry> entry(const db::Row& r) {
  Entry e;
  BOOST_OUTCOME_TRY(e.seq, r.get<std::int64_t>(0));
  BOOST_OUTCOME_TRY(e.origin, r.get<std::string>(1));
  BOOST_OUTCOME_TRY(e.tbl, r.get<std::string>(2));
  BOOST_OUTCOME_TRY(e.row_id, r.get<std::string>(3));
  BOOST_OUTCOME_TRY(e.op, r.get<std::string>(4));
  BOOST_OUTCOME_TRY(e.changed, r.get<std::optional<std::string>>(5));
  BOOST_OUTCOME_TRY(e.project_id, r.get<std::optional<std::string>>(6));
  BOOST_OUTCOME_TRY(e.sent_at, r.get<std::optional<std::string>>(7));
  BOOST_OUTCOME_TRY(e.base_version, r.get<std::optional<std::int64_t>>(8));
  return e;
}

Result<std::optional<Batch>> next_batch(const db::Db& db, std::string_view account, std::size_t limit) {
  const std::size_t l = limit == 0 ? 1 : std::min(limit, most);
  // A limit of 1 gives 2097, so the floor of 4096 applies; a limit of 2 gives 4194.
  const std::size_t budget = std::max(l * bytes_per_change, least_budget);
  const std::string cond = syncing(account);
  const std::string& u = apply::user_tables();

  return db.atomic([&](db::Tx& tx) -> Result<std::optional<Batch>> {
    const db::Connection& c = tx.connection();
    BOOST_OUTCOME_TRY(auto open, c.query_optional<std::string>(fmt::format(
                                     "SELECT batch_id FROM sync_outbox WHERE batch_id IS NOT NULL AND reply_seq IS "
                                     "NULL AND {} ORDER BY seq LIMIT 1",
                                     cond)));
    if (open) {
      Batch again;
      again.id = *open;
      // Read by batch_id alone, without `limit` or the budget, so the repeat holds the same rows
      // as before.
      BOOST_OUTCOME_TRY(again.entries,
                        entries(c, fmt::format("SELECT {} FROM sync_outbox WHERE batch_id = ?1 ORDER BY seq", entry_columns),
                                *open));
      // Per-person rows may carry a project_id too, so the table decides whether the batch has a
      // film.
      if (!again.entries.empty() && !per_person(again.entries.front().tbl)) {
        again.project = again.entries.front().project_id;
      }
      return std::optional<Batch>(std::move(again));
    }

    BOOST_OUTCOME_TRY(auto first, entries(c, fmt::format("SELECT {} FROM sync_outbox WHERE batch_id IS NULL AND {} "
                                                         "ORDER BY seq LIMIT 1",
                                                         entry_columns, cond)));
    if (first.empty()) return std::optional<Batch>{};

    Batch batch;
    std::vector<Entry> rows;
    if (per_person(first.front().tbl)) {
      // Per-person rows are taken only up to the next film row, so they don't overtake it. With
      // per-person rows at seq 3, 4 and 9 and a film row at 7, the batch takes 3 and 4. Without a
      // later film row min() is NULL, and the largest integer serves as the bound.
      BOOST_OUTCOME_TRY(auto film_after,
                        c.query_value<std::optional<std::int64_t>>(
                            fmt::format("SELECT min(seq) FROM sync_outbox WHERE batch_id IS NULL AND {} AND tbl NOT IN "
                                        "{} AND seq > ?1",
                                        cond, u),
                            first.front().seq));
      BOOST_OUTCOME_TRY(rows, entries(c,
                                      fmt::format("SELECT {} FROM sync_outbox WHERE batch_id IS NULL AND {} AND tbl IN "
                                                  "{} AND seq < ?1 ORDER BY seq LIMIT {}",
                                                  entry_columns, cond, u, l),
                                      film_after.value_or(std::numeric_limits<std::int64_t>::max())));
    } else {
      batch.project = first.front().project_id;
      // The first row already met the account's condition, so its project_id is enough here. Rows
      // of other films are passed over: with film A at seq 5 and 8 and film B at 6, the batch
      // takes 5 and 8.
      BOOST_OUTCOME_TRY(rows, entries(c,
                                      fmt::format("SELECT {} FROM sync_outbox WHERE batch_id IS NULL AND project_id = "
                                                  "?1 AND tbl NOT IN {} ORDER BY seq LIMIT {}",
                                                  entry_columns, u, l),
                                      first.front().project_id));
    }

    std::size_t total = 0;
    for (Entry& e : rows) {
      total += row_cost + (e.changed ? e.changed->size() : 0);
      // The first row goes in whatever its size, or one larger than the budget would hold up the
      // outbox for good. With a budget of 4194, changes of 3000 and 2000 bytes cost 3064 and then
      // 5128, so the second waits. Stopping here, not skipping, keeps a smaller later row from
      // going ahead.
      if (!batch.entries.empty() && total > budget) break;
      batch.entries.push_back(std::move(e));
    }

    batch.id = common::new_id("bat");
    const std::string now = db::now();
    for (Entry& e : batch.entries) {
      // COALESCE keeps an earlier sent_at, so the age of a row rebatched without `fresh` still
      // runs from its first sending.
      BOOST_OUTCOME_TRY(c.execute("UPDATE sync_outbox SET batch_id = ?1, sent_at = COALESCE(sent_at, ?2) WHERE seq = ?3",
                                  batch.id, now, e.seq));
      if (!e.sent_at) e.sent_at = now;
    }
    return std::optional<Batch>(std::move(batch));
  });
}

Result<void> rebatch(const db::Db& db, const Batch& batch, bool fresh) {
  return db.atomic([&](db::Tx& tx) -> Result<void> {
    const db::Connection& c = tx.connection();
    BOOST_OUTCOME_TRY(c.execute("UPDATE sync_outbox SET batch_id = NULL, reply_seq = NULL, sent_at = CASE WHEN ?2 "
                                "THEN NULL ELSE sent_at END WHERE batch_id = ?1",
                                batch.id, fresh));
    if (!fresh) return success();
    BOOST_OUTCOME_TRY(auto user, reads::current_user(c));
    // The empty string stands for the history of the per-person rows, which have no film.
    return mark_snapshot(c, user, batch.project.value_or(""));
  });
}

Result<int> expire_old_batches(const db::Db& db) {
  // SQL compares sent_at with this as text, so stamps must sort in time order.
  const std::string cutoff = db::stamp(db::clock_now() - replay_window);
  return db.atomic([&](db::Tx& tx) -> Result<int> {
    const db::Connection& c = tx.connection();
    BOOST_OUTCOME_TRY(auto user, reads::current_user(c));
    // Answered rows stay: the server has applied them, and sending them again would put an old
    // value over newer edits. The pull that meets them clears them.
    std::vector<std::pair<std::string, std::optional<std::string>>> old;
    // This read has to come before the UPDATE below, which clears the very columns that pick these
    // rows out.
    BOOST_OUTCOME_TRY(c.for_each(
        "SELECT DISTINCT tbl, project_id FROM sync_outbox WHERE batch_id IS NOT NULL AND reply_seq IS NULL AND "
        "sent_at < ?1",
        [&](const db::Row& r) -> Result<void> {
          BOOST_OUTCOME_TRY(auto tbl, r.get<std::string>(0));
          BOOST_OUTCOME_TRY(auto film, r.get<std::optional<std::string>>(1));
          old.emplace_back(std::move(tbl), std::move(film));
          return success();
        },
        cutoff));
    for (const auto& [tbl, film] : old) {
      BOOST_OUTCOME_TRY(mark_snapshot(c, user, per_person(tbl) || !film ? std::string() : *film));
    }
    return c.execute("UPDATE sync_outbox SET batch_id = NULL, reply_seq = NULL, sent_at = NULL WHERE batch_id IS NOT "
                     "NULL AND reply_seq IS NULL AND sent_at < ?1",
                     cutoff);
  });
}

}  // namespace quorvella_core::sync::worker
