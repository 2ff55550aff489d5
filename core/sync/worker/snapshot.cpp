/*
 * Writes a server snapshot into the local database and moves the sync position to it. For a film,
 * SnapshotRows::of splits the answer into rows and keys, snapshot_slice writes rows in short
 * transactions, snapshot_together takes rows that need one another, snapshot_prune deletes what
 * isn't listed, and snapshot_finish sets the cursor, which belongs last because it vouches for the
 * rows. make_local_project creates the film's row and folder for a film not yet here, and
 * user_snapshot does the account's rows in one go. The transactions are opened with sync::pull,
 * and waiting local changes aren't overwritten.
 */
#include "core/sync/worker/snapshot.hpp"

#include <algorithm>
#include <limits>
#include <system_error>

#include <boost/json/array.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/json.hpp"
#include "core/db/time.hpp"
#include "core/sync/capture.hpp"
#include "core/sync/context.hpp"
#include "core/sync/worker/positions.hpp"

namespace quorvella_core::sync::worker {

namespace json = boost::json;
namespace qs = quorvella_schema;

namespace {

// The values of the table's key columns in the row, none when one is missing (null counts).
std::optional<apply::Key> keys_in(const qs::Synced& t, const json::object& row) {
  apply::Key out;
  for (std::string_view k : t.key) {
    const json::value* v = row.if_contains(k);
    if (v == nullptr) return std::nullopt;
    out.push_back(*v);
  }
  return out;
}

// The rows of a snapshot answer, {"tables": [{"table": name, "rows": [{"row": {...}, "version": n}]}]}:
// of the tables this program syncs, in the answer's order, each with its key values; a malformed
// entry or a row without its key is skipped.
struct Listed {
  const qs::Synced* table;
  apply::Key key_values;
  // entry and row point into the parsed answer, so a Listing must not outlive it. entry holds what
  // stands beside the row, such as its version.
  const json::object* entry;
  const json::object* row;
};
struct Listing {
  std::vector<const qs::Synced*> tables;
  std::vector<Listed> rows;
};

Listing listing_of(const json::value& answer) {
  Listing out;
  const json::value* tables = answer.is_object() ? answer.as_object().if_contains("tables") : nullptr;
  if (tables == nullptr || !tables->is_array()) return out;
  for (const json::value& te : tables->as_array()) {
    if (!te.is_object()) continue;
    const json::value* name = te.as_object().if_contains("table");
    if (name == nullptr || !name->is_string()) continue;
    const qs::Synced* t = qs::synced(std::string_view(name->as_string()));
    if (t == nullptr) continue;
    out.tables.push_back(t);
    const json::value* rows = te.as_object().if_contains("rows");
    if (rows == nullptr || !rows->is_array()) continue;
    for (const json::value& re : rows->as_array()) {
      if (!re.is_object()) continue;
      const json::value* row = re.as_object().if_contains("row");
      if (row == nullptr || !row->is_object()) continue;
      auto kv = keys_in(*t, row->as_object());
      if (!kv) continue;
      out.rows.push_back({t, std::move(*kv), &re.as_object(), &row->as_object()});
    }
  }
  return out;
}

// Null means nothing is waiting for the row. The pointer leads into p, which must outlive it and
// the Keep made from it.
const apply::Pend* pend_of(const apply::Pending& p, const SnapshotRow& r) {
  auto it = p.find({std::string(r.table->name), r.key});
  return it == p.end() ? nullptr : &it->second;
}

// Doesn't look at whole: the callers skip such rows before they get here.
apply::Keep keep_of(const apply::Pend* p) {
  return [p](std::string_view column) { return p != nullptr && p->columns.contains(std::string(column)); };
}

// Writes one row and its version inside the open savepoint.
Result<void> write_row(const db::Connection& c, const SnapshotRow& r, const apply::Pend* p, bool hold) {
  // The server's value for a column with a waiting change is put aside before the upsert passes
  // over it. For a row of id, name and note at version 7 with name waiting, name is held with 7
  // while id and note are written. Sorting gives the holds a fixed order.
  if (hold && p != nullptr) {
    std::vector<std::string> names;
    for (const auto& [k, v] : r.row) names.emplace_back(k);
    std::sort(names.begin(), names.end());
    for (const std::string& n : names)
      if (p->columns.contains(n)) {
        BOOST_OUTCOME_TRY(apply::hold(c, r.table->name, r.key, n, r.row.at(n), r.version));
      }
  }
  BOOST_OUTCOME_TRY(apply::upsert(c, *r.table, r.key_values, r.row, keep_of(p)));
  BOOST_OUTCOME_TRY(apply::set_version(c, r.table->name, r.key, r.version));
  return success();
}

}  // namespace

std::chrono::steady_clock::time_point slice_deadline(std::chrono::steady_clock::time_point held) {
  // held is when the caller got its connection, so now - held is the set-up time already spent.
  // Writing gets the budget or that time, whichever is longer: a set-up of 30 ms against a budget
  // of, say, 10 ms gives 30, so a costly set-up isn't paid for a row or two.
  const auto now = std::chrono::steady_clock::now();
  return now + std::max<std::chrono::steady_clock::duration>(slice_budget, now - held);
}

// A missing value, a text, a fraction or a number above the int64 maximum gives 0, so callers
// can't tell these from a real 0.
std::int64_t seq_of(const json::value* v) {
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64() && v->as_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(v->as_uint64());
  return 0;
}

std::string key_array(const apply::Key& key) {
  json::array a(key.begin(), key.end());
  return quorvella_base::json::write(a);
}

// A single text key stays bare, such as abc; several columns become an array text such as
// ["p1","n2"]. Pending changes are looked up by this text and snapshot_prune compares it with one
// built in SQL, so the forms must change together.
std::string key_text(const apply::Key& key) {
  if (key.size() == 1 && key.front().is_string()) return std::string(key.front().as_string());
  return key_array(key);
}

SnapshotRows SnapshotRows::of(const json::value& answer) {
  SnapshotRows out;
  Listing listing = listing_of(answer);
  for (const qs::Synced* t : listing.tables) out.keys[std::string(t->name)];
  for (Listed& r : listing.rows) {
    std::string key = key_text(r.key_values);
    out.keys[std::string(r.table->name)].insert(key);
    // A row with an unsafe path part is never written; its key still keeps the local row.
    if (!apply::paths_ok(*r.table, *r.row)) continue;
    // The row is copied, so unlike the listing the result doesn't depend on the answer staying
    // alive.
    out.rows.push_back({r.table, std::move(r.key_values), std::move(key), *r.row, seq_of(r.entry->if_contains("version"))});
  }
  return out;
}

// start and next are positions in order, while order and failed hold indexes into rows.rows. The
// work is done when next equals order.size(), and failed has the form snapshot_together takes as
// positions.
Result<Sliced> snapshot_slice(const db::Db& db, std::string_view film, const SnapshotRows& rows,
                              const std::vector<std::size_t>& order, std::size_t start) {
  auto w = db.conn();
  const auto held = std::chrono::steady_clock::now();
  const db::Connection& c = *w;
  BOOST_OUTCOME_TRY(auto tx, w.tx());
  BOOST_OUTCOME_TRY(sync::begin(c, sync::pull));
  // Read anew in each slice, since local edits can come in between two of them.
  BOOST_OUTCOME_TRY(auto pending, apply::pending(c, std::string(film)));
  const auto deadline = slice_deadline(held);
  Sliced out;
  std::size_t i = start;
  for (; i < order.size(); ++i) {
    // The first row is tried whatever the clock says, so each call gets at least one row further
    // and a loop over slices comes to an end.
    if (i != start && std::chrono::steady_clock::now() >= deadline) break;
    const SnapshotRow& r = rows.rows[order[i]];
    const apply::Pend* p = pend_of(pending, r);
    if (p != nullptr && p->whole) continue;
    BOOST_OUTCOME_TRY(auto sp, tx.savepoint_named("snap"));
    // A savepoint for each row keeps one failure, for instance over a parent not yet here, from
    // costing the rows already written in this slice.
    if (write_row(c, r, p, true)) {
      BOOST_OUTCOME_TRY(std::move(sp).release());
      out.touched.add(std::string(film), r.table->name, r.key);
    } else {
      out.failed.push_back(order[i]);
    }
  }
  out.next = i;
  BOOST_OUTCOME_TRY(tx.commit());
  return out;
}

Result<void> snapshot_together(const db::Db& db, std::string_view film, const SnapshotRows& rows,
                               const std::vector<std::size_t>& positions) {
  auto w = db.conn();
  const db::Connection& c = *w;
  BOOST_OUTCOME_TRY(auto tx, w.tx());
  BOOST_OUTCOME_TRY(sync::begin(c, sync::pull));
  // Puts foreign key checks off until the commit, so rows that refer to one another can go in any
  // order. It has to be set inside the open transaction, as SQLite resets it at each commit or
  // rollback.
  BOOST_OUTCOME_TRY(c.exec("PRAGMA defer_foreign_keys = ON"));
  BOOST_OUTCOME_TRY(auto pending, apply::pending(c, std::string(film)));
  for (std::size_t at : positions) {
    const SnapshotRow& r = rows.rows[at];
    const apply::Pend* p = pend_of(pending, r);
    if (p != nullptr && p->whole) continue;
    BOOST_OUTCOME_TRY(auto sp, tx.savepoint_named("snap"));
    if (write_row(c, r, p, false)) {
      BOOST_OUTCOME_TRY(std::move(sp).release());
    }
  }
  // The commit checks the group as a whole, so one row whose parent is nowhere keeps all of them
  // out. That is logged and counted as success, so the snapshot can go on.
  if (auto done = tx.commit(); !done) {
    spdlog::warn("sync: snapshot rows whose parents never came were left out: {} project={} rows={}",
                 done.error().to_string(), film, positions.size());
  }
  return success();
}

Result<Touched> snapshot_prune(const db::Db& db, std::string_view film, const SnapshotRows& rows,
                               const qs::Synced& table) {
  auto w = db.conn();
  const db::Connection& c = *w;
  BOOST_OUTCOME_TRY(auto tx, w.tx());
  BOOST_OUTCOME_TRY(sync::begin(c, sync::pull));
  BOOST_OUTCOME_TRY(auto pending, apply::pending(c, std::string(film)));
  BOOST_OUTCOME_TRY(auto cols, sync::columns(c, table.name));
  BOOST_OUTCOME_TRY(auto owner, sync::project_of(cols, table, "x"));
  std::string key;
  for (std::string_view k : table.key) key += fmt::format("{}x.\"{}\"", key.empty() ? "" : ", ", k);
  // Must match the text key_text made for the listed rows, as the two are compared below; a
  // mismatch would make a listed row look missing and delete it.
  if (table.key.size() > 1) key = "json_array(" + key + ")";
  // Keys are collected first and rows deleted afterwards, so the query doesn't walk a table that
  // is changing.
  std::vector<std::string> local;
  BOOST_OUTCOME_TRY(c.for_each(
      fmt::format("SELECT {} FROM {} x WHERE {} = ?1", key, table.name, owner),
      [&](const db::Row& r) -> Result<void> {
        BOOST_OUTCOME_TRY(auto k, r.get<std::string>(0));
        local.push_back(std::move(k));
        return success();
      },
      film));
  // A table the answer didn't name has no entry and counts as empty: its local rows go unless a
  // change is waiting, so it matters which tables are passed in.
  const auto listed = rows.keys.find(std::string(table.name));
  Touched touched;
  for (const std::string& k : local) {
    if (listed != rows.keys.end() && listed->second.contains(k)) continue;
    // A row made here that the server hasn't taken yet isn't in the answer either; deleting it
    // would lose the work.
    if (pending.contains({std::string(table.name), k})) continue;
    auto kv = apply::key_values(table, k);
    if (!kv) continue;
    BOOST_OUTCOME_TRY(apply::delete_row(c, table, *kv));
    touched.add(std::string(film), table.name, k);
  }
  BOOST_OUTCOME_TRY(tx.commit());
  return touched;
}

Result<void> snapshot_finish(const db::Db& db, std::string_view account, std::string_view film, std::int64_t head) {
  auto w = db.conn();
  const db::Connection& c = *w;
  BOOST_OUTCOME_TRY(auto tx, w.tx());
  BOOST_OUTCOME_TRY(sync::begin(c, sync::pull));
  // What the snapshot holds leaves the outbox, and lets through what was held back for it.
  BOOST_OUTCOME_TRY(auto gone,
                    apply::drop_outbox(c,
                                       fmt::format("DELETE FROM sync_outbox WHERE project_id = ?1 AND tbl NOT IN {} AND "
                                                   "reply_seq IS NOT NULL AND reply_seq <= ?2 RETURNING tbl, row_id, "
                                                   "reply_seq",
                                                   apply::user_tables()),
                                       film, head));
  BOOST_OUTCOME_TRY(apply::release_gone(c, gone));
  BOOST_OUTCOME_TRY(c.execute(
      "INSERT INTO sync_state (account_id, project_id, cursor, head, snapshot) VALUES (?1, ?2, ?3, ?3, 0) ON CONFLICT "
      "(account_id, project_id) DO UPDATE SET cursor = ?3, head = ?3, snapshot = 0",
      account, film, head));
  // Held values past head stay, as the snapshot doesn't reach that far.
  BOOST_OUTCOME_TRY(c.execute("DELETE FROM sync_deferred WHERE project_id = ?1 AND seq <= ?2", film, head));
  BOOST_OUTCOME_TRY(tx.commit());
  return success();
}

// Uses the first row of the first "projects" table in the answer. The id and account come from the
// arguments, not from that row, and missing texts get defaults; without a row it gives up before
// touching disk or database.
Result<void> make_local_project(const db::Db& db, std::string_view film, const json::value& answer,
                                const std::filesystem::path& films, std::string_view account) {
  const json::object* row = nullptr;
  if (const json::value* tables = answer.is_object() ? answer.as_object().if_contains("tables") : nullptr;
      tables != nullptr && tables->is_array()) {
    for (const json::value& te : tables->as_array()) {
      const json::value* name = te.is_object() ? te.as_object().if_contains("table") : nullptr;
      if (name == nullptr || !name->is_string() || name->as_string() != "projects") continue;
      const json::value* rows = te.as_object().if_contains("rows");
      if (rows != nullptr && rows->is_array() && !rows->as_array().empty() && rows->as_array().front().is_object()) {
        const json::value* r = rows->as_array().front().as_object().if_contains("row");
        if (r != nullptr && r->is_object()) row = &r->as_object();
      }
      break;
    }
  }
  if (row == nullptr) return Error::other("the snapshot has no project row");
  auto text = [&](std::string_view k) -> std::optional<std::string> {
    const json::value* v = row->if_contains(k);
    if (v != nullptr && v->is_string()) return std::string(v->as_string());
    return std::nullopt;
  };
  const std::string name = text("name").value_or("Project");
  std::error_code ec;
  std::filesystem::create_directories(films, ec);
  if (ec) return Error::other(fmt::format("couldn't make {}: {}", films.string(), ec.message()));

  auto w = db.conn();
  const db::Connection& c = *w;
  std::string base = "project";
  // The slug becomes a folder name. One with a slash or a leading dot, such as .., could lead
  // outside films, so the base stays "project".
  if (auto slug = text("slug"); slug && !slug->empty() && slug->find('/') == std::string::npos && !slug->starts_with("."))
    base = *slug;
  std::string candidate = base;
  for (int n = 2;; ++n) {
    BOOST_OUTCOME_TRY(bool free, c.query_value<bool>("SELECT NOT EXISTS (SELECT 1 FROM projects WHERE slug = ?1)", candidate));
    if (free) {
      // Creating the folder both tests and claims the name. It gives false without an error when
      // the folder is already there, and the loop goes on: dune, dune-2, dune-3, until database
      // and disk both have the name free.
      if (std::filesystem::create_directory(films / candidate, ec)) break;
      // Whatever holds the name, a folder or a plain file, it is taken.
      if (ec && ec != std::errc::file_exists)
        return Error::other(fmt::format("couldn't make {}: {}", (films / candidate).string(), ec.message()));
    }
    candidate = fmt::format("{}-{}", base, n);
  }
  const std::filesystem::path dir = films / candidate;
  BOOST_OUTCOME_TRY(auto tx, w.tx());
  BOOST_OUTCOME_TRY(sync::begin(c, sync::pull));
  BOOST_OUTCOME_TRY(c.execute(
      "INSERT INTO projects (id, name, slug, dir, context_path, context_version, created_at, frame_aspect, account_id) "
      "VALUES (?1, ?2, ?3, ?4, ?5, 0, ?6, ?7, ?8)",
      film, name, candidate, dir.string(), (dir / "context.md").string(), text("created_at").value_or(""),
      text("frame_aspect").value_or("16:9"), account));
  // Shares a commit with the insert, so the film can't appear here without its snapshot being
  // marked as due.
  BOOST_OUTCOME_TRY(mark_snapshot(c, account, film));
  BOOST_OUTCOME_TRY(tx.commit());
  return success();
}

// Unlike the film's path this has no slices and no pruning: local rows missing from the answer
// stay.
Result<Touched> user_snapshot(const db::Db& db, std::string_view account, const json::value& answer) {
  const std::int64_t head = seq_of(answer.is_object() ? answer.as_object().if_contains("head_seq") : nullptr);
  auto w = db.conn();
  const db::Connection& c = *w;
  BOOST_OUTCOME_TRY(auto tx, w.tx());
  BOOST_OUTCOME_TRY(sync::begin(c, sync::pull));
  Touched touched;
  // Answered changes the snapshot already holds leave the outbox first, as a pull passing them
  // would have it: else they would wait there (and keep their rows from the server) until the
  // account's next pulled change.
  BOOST_OUTCOME_TRY(auto gone, apply::drop_outbox(c,
                                                 fmt::format("DELETE FROM sync_outbox WHERE tbl IN {} AND reply_seq IS "
                                                             "NOT NULL AND reply_seq <= ?1 AND batch_id IS NOT NULL "
                                                             "RETURNING tbl, row_id, reply_seq",
                                                             apply::user_tables()),
                                                 head));
  BOOST_OUTCOME_TRY(auto released, apply::release_gone(c, gone));
  for (const auto& [tbl, id] : released) touched.add(std::nullopt, tbl, id);
  // Read after the drop and release, so a row whose answered change has just left no longer counts
  // as waiting and takes the server's values.
  BOOST_OUTCOME_TRY(auto pending, apply::pending(c, std::nullopt));
  for (const Listed& r : listing_of(answer).rows) {
    const qs::Synced& t = *r.table;
    // The array form even for one column: a lone key abc is looked up as ["abc"], not bare as
    // key_text would give it.
    const std::string key = key_array(r.key_values);
    if (pending.contains({std::string(t.name), key})) continue;
    // Outside input like any pulled row: a row with an unsafe path part isn't written.
    if (!apply::paths_ok(t, *r.row)) continue;
    BOOST_OUTCOME_TRY(auto sp, tx.savepoint_named("user_row"));
    // A row that can't be written is passed over with its savepoint unreleased, instead of failing
    // the whole snapshot.
    if (!apply::upsert(c, t, r.key_values, *r.row, {})) continue;
    BOOST_OUTCOME_TRY(std::move(sp).release());
    BOOST_OUTCOME_TRY(apply::set_version(c, t.name, key, seq_of(r.entry->if_contains("version"))));
    // The film is named beside the row, not in it; without one the row is reported as belonging to
    // no film.
    const json::value* film = r.entry->if_contains("project_id");
    touched.add(film != nullptr && film->is_string() ? std::optional(std::string(film->as_string())) : std::nullopt,
                t.name, key);
  }
  // Committed together with the rows, so the account's position can't run ahead of them.
  BOOST_OUTCOME_TRY(set_cursor(c, account, "", head));
  BOOST_OUTCOME_TRY(tx.commit());
  return touched;
}

}  // namespace quorvella_core::sync::worker
