/*
 * Replaces a film's pending outbox history with one full entry per row. rows_only reads the rows
 * with their references, ordered sorts positions so that parents come first, and write_rows turns
 * that order into INSERT … SELECT statements. stage does this for a whole film in small units of
 * work, while requeue_changed and resend do it for given keys inside the caller's. requeue_changed
 * tells staged entries from later ones by the mutation_id, so it must be given the one stage was
 * called with.
 */
#include "core/bring/rows.hpp"

#include <chrono>
#include <map>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/json.hpp"
#include "core/db/tx.hpp"
#include "core/sync/capture.hpp"
#include "core/sync/context.hpp"

namespace quorvella_core::bring::rows {

namespace qs = quorvella_schema;

namespace {

constexpr int delete_chunk = 2000;
constexpr std::size_t stage_chunk = 400;
constexpr auto stage_pause = std::chrono::milliseconds(1);

// Table and column names go into the SQL text itself, since SQLite can't bind an identifier.
// Doubling an inner quote keeps it part of the name: a"b becomes "a""b".
std::string quoted_name(std::string_view name) {
  std::string out = "\"";
  for (char ch : name) {
    out += ch;
    if (ch == '"') out += '"';
  }
  return out + "\"";
}

std::string sql_string(std::string_view text) {
  std::string out = "'";
  for (char ch : text) {
    out += ch;
    if (ch == '\'') out += '\'';
  }
  return out + "'";
}

// Row keys hashed by table and id, for the order's index.
struct KeyHash {
  // The views own no text: the rows they point into must outlive the index.
  std::size_t operator()(const std::pair<std::string_view, std::string_view>& k) const noexcept {
    return std::hash<std::string_view>()(k.first) * 31 + std::hash<std::string_view>()(k.second);
  }
};

// The staging statement of `t` up to the table it reads, ?2 the film.
Result<std::string> outbox_insert(const db::Connection& c, const qs::Synced& t) {
  BOOST_OUTCOME_TRY(auto cols, sync::columns(c, t.name));
  std::string pairs;
  for (const sync::Column& col : cols) {
    if (col.local) continue;
    if (!pairs.empty()) pairs += ", ";
    const std::string value = "x." + quoted_name(col.name);
    pairs += sql_string(col.name) + ", ";
    // SQLite's json_object refuses a BLOB, so binary values travel as hex text. hex(NULL) gives an
    // empty text, so the CASE is what keeps a NULL a NULL.
    pairs += col.kind == qs::ColumnKind::Binary
                 ? fmt::format("CASE WHEN {0} IS NULL THEN NULL ELSE hex({0}) END", value)
                 : value;
  }
  return fmt::format(
      "INSERT INTO sync_outbox (mutation_id, origin, tbl, row_id, op, changed, at, project_id) SELECT "
      "sync_mutation_id(), sync_origin(), {}, {}, 'insert', json_object({}), strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), "
      "?2 FROM ",
      sql_string(t.name), sync::row_id(t, "x"), pairs);
}

// Stages many rows of `t` in one statement: ?1 a JSON array of [rowid, id], written in its
// order. One statement a run of rows, not one a row: each statement on the outbox pays for
// its own check of `op`, its counter's update and its end.
Result<std::string> insert_many_sql(const db::Connection& c, const qs::Synced& t) {
  BOOST_OUTCOME_TRY(auto head, outbox_insert(c, t));
  // CROSS JOIN makes SQLite walk the array first and look each row up by rowid, and j.key, the
  // position in the array, keeps the parents-first order. For [[12,"a"],[15,"b"]] rowid 12 is
  // written only if its id is still a; a row deleted since, or a rowid reused by another row,
  // gives no entry.
  return fmt::format("{}json_each(?1) j CROSS JOIN {} x WHERE x.rowid = j.value ->> 0 AND {} = j.value ->> 1 "
                     "ORDER BY j.key",
                     head, quoted_name(t.name), sync::row_id(t, "x"));
}

// Writes each row's staging entry in `order` on `c`: one statement a run of rows of the same
// table, one statement text per table.
Result<void> write_rows(const db::Connection& c, std::string_view project_id, std::span<const Row> rows,
                        std::span<const std::size_t> order) {
  std::map<std::string_view, std::string> sql;
  std::string wanted;
  // Rows of tables A, A, B, A make three statements from two texts. A run ends at each change of
  // table instead of gathering all of A, since that could move rows ahead of their parents.
  for (std::size_t start = 0; start < order.size();) {
    const qs::Synced& t = *rows[order[start]].table;
    auto found = sql.find(t.name);
    if (found == sql.end()) {
      BOOST_OUTCOME_TRY(auto text, insert_many_sql(c, t));
      found = sql.emplace(t.name, std::move(text)).first;
    }
    wanted = "[";
    std::size_t end = start;
    for (; end < order.size() && rows[order[end]].table == &t; ++end) {
      const Row& r = rows[order[end]];
      if (end > start) wanted += ',';
      wanted += fmt::format("[{},", r.rowid);
      quorvella_base::json::write_string(wanted, r.id);
      wanted += ']';
    }
    wanted += ']';
    BOOST_OUTCOME_TRY(c.execute(found->second, wanted, project_id));
    start = end;
  }
  return success();
}

}  // namespace

Result<std::vector<Row>> rows_only(const db::Connection& c, std::string_view project_id, std::string_view person,
                                   const Keys* keys) {
  std::vector<Row> out;
  for (const qs::Synced& t : qs::tables()) {
    if (!t.in_project()) continue;
    std::string ids;
    if (keys) {
      quorvella_base::json::array wanted;
      // Keys sorts by table, then id, so an empty id stands before every other id of its table,
      // and the loop ends at the first key of the next table.
      for (auto it = keys->lower_bound(Key{std::string(t.name), std::string()});
           it != keys->end() && it->first == t.name; ++it) {
        wanted.emplace_back(it->second);
      }
      // No key for this table means nothing to read, so an empty key set reads no rows, while a
      // null pointer reads all the film's.
      if (wanted.empty()) continue;
      ids = quorvella_base::json::write(wanted);
    }
    BOOST_OUTCOME_TRY(auto cols, sync::columns(c, t.name));
    BOOST_OUTCOME_TRY(auto film, sync::project_of(cols, t, "x"));
    const std::string id = sync::row_id(t, "x");
    const auto refs = qs::parents(t.name);
    std::string parents;
    for (const qs::Parent& p : refs) parents += ", x." + quoted_name(p.column);
    // The result columns are rowid, id, then one per reference from column 2 on. The ?2 IS NOT
    // NULL test keeps ?2 in the statement for tables without a person, so the same binds fit both
    // kinds.
    const std::string sql =
        fmt::format("SELECT x.rowid, {}{} FROM {} x WHERE {} = ?1{}{}", id, parents, quoted_name(t.name), film,
                    t.scope == qs::Scope::User ? " AND x.user_id = ?2" : " AND ?2 IS NOT NULL",
                    keys ? fmt::format(" AND {} IN (SELECT value FROM json_each(?3))", id) : std::string());
    auto read = [&](const db::Row& r) -> Result<void> {
      Row row;
      row.table = &t;
      BOOST_OUTCOME_TRY(row.rowid, r.get<std::int64_t>(0));
      BOOST_OUTCOME_TRY(row.id, r.get<std::string>(1));
      for (std::size_t i = 0; i < refs.size(); ++i) {
        const int col = static_cast<int>(i) + 2;
        if (r.is_null(col)) continue;
        row.parents.emplace_back(std::string(refs[i].table), r.text(col));
      }
      out.push_back(std::move(row));
      return success();
    };
    if (keys) {
      BOOST_OUTCOME_TRY(c.for_each(sql, read, project_id, person, ids));
    } else {
      BOOST_OUTCOME_TRY(c.for_each(sql, read, project_id, person));
    }
  }
  return out;
}

std::vector<std::size_t> ordered(std::span<const Row> rows) {
  std::unordered_map<std::pair<std::string_view, std::string_view>, std::size_t, KeyHash> index;
  index.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) index[{rows[i].table->name, rows[i].id}] = i;
  std::vector<bool> visited(rows.size(), false);
  std::vector<std::size_t> out;
  out.reserve(rows.size());
  std::vector<std::pair<std::size_t, bool>> stack;
  // Depth-first walk with its own stack, so a long parent chain can't exhaust the call stack. A
  // position is first popped to mark it and push its parents above it, then popped with done set
  // to write it after them. If row 0 refers to row 2 and row 1 to nothing, the result is 2, 0, 1.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    stack.emplace_back(i, false);
    while (!stack.empty()) {
      auto [p, done] = stack.back();
      stack.pop_back();
      if (done) {
        out.push_back(p);
        continue;
      }
      // A position can be pushed by several children before it is first popped. Marking it before
      // its parents are pushed also ends a loop of references: one row of the loop is then written
      // before a row it refers to.
      if (visited[p]) continue;
      visited[p] = true;
      stack.emplace_back(p, true);
      const auto& parents = rows[p].parents;
      // Pushed in reverse so that the first reference is popped, and written, first.
      for (auto it = parents.rbegin(); it != parents.rend(); ++it) {
        auto q = index.find({it->first, it->second});
        if (q != index.end() && !visited[q->second]) stack.emplace_back(q->second, false);
      }
    }
  }
  return out;
}

Result<std::string> insert_sql(const db::Connection& c, const qs::Synced& t) {
  BOOST_OUTCOME_TRY(auto head, outbox_insert(c, t));
  const std::string id = sync::row_id(t, "x");
  return fmt::format("{}{} x WHERE x.rowid = ?1 AND {} = ?3", head, quoted_name(t.name), id);
}

Result<std::int64_t> stage(const db::Conn& c, std::string_view project_id, std::string_view person,
                           std::string_view mutation_id) {
  for (;;) {
    // The subquery carries the LIMIT because SQLite accepts none on DELETE unless built for it.
    // With 4500 entries the statements remove 2000, 2000, 500 and 0, and the last ends the loop.
    BOOST_OUTCOME_TRY(int gone, c.conn()->execute(fmt::format("DELETE FROM sync_outbox WHERE seq IN (SELECT seq FROM "
                                                              "sync_outbox WHERE project_id = ?1 AND batch_id IS NULL "
                                                              "LIMIT {})",
                                                              delete_chunk),
                                                  project_id));
    if (gone == 0) break;
    std::this_thread::sleep_for(stage_pause);
  }
  std::vector<Row> rows;
  {
    auto r = c.read();
    BOOST_OUTCOME_TRY(rows, rows_only(*r, project_id, person));
  }
  const std::vector<std::size_t> order = ordered(rows);
  for (std::size_t start = 0; start < order.size(); start += stage_chunk) {
    const std::span<const std::size_t> chunk =
        std::span(order).subspan(start, std::min(stage_chunk, order.size() - start));
    BOOST_OUTCOME_TRY(c.atomic([&](db::Tx& tx) -> Result<void> {
      // Each unit of work sets its tag before writing; 950 rows make units of 400, 400 and 150.
      BOOST_OUTCOME_TRY(sync::begin(tx.connection(), sync::system, mutation_id));
      return write_rows(tx.connection(), project_id, rows, chunk);
    }));
    std::this_thread::sleep_for(stage_pause);
  }
  return static_cast<std::int64_t>(rows.size());
}

Result<std::int64_t> requeue_changed(const db::Connection& c, std::string_view project_id, std::string_view person,
                                     std::string_view mutation_id) {
  auto pairs = [&](std::string_view sql) -> Result<Keys> {
    Keys out;
    BOOST_OUTCOME_TRY(c.for_each(
        sql,
        [&](const db::Row& r) -> Result<void> {
          BOOST_OUTCOME_TRY(auto tbl, r.get<std::string>(0));
          BOOST_OUTCOME_TRY(auto id, r.get<std::string>(1));
          out.emplace(std::move(tbl), std::move(id));
          return success();
        },
        project_id, mutation_id));
    return out;
  };
  // Must be read before the DELETE below, which removes the very entries it lists.
  BOOST_OUTCOME_TRY(Keys changed, pairs("SELECT DISTINCT tbl, row_id FROM sync_outbox WHERE project_id = ?1 AND "
                                        "batch_id IS NULL AND mutation_id <> ?2"));
  if (changed.empty()) return std::int64_t{0};
  BOOST_OUTCOME_TRY(Keys staged, pairs("SELECT DISTINCT tbl, row_id FROM sync_outbox WHERE project_id = ?1 AND "
                                       "batch_id IS NULL AND mutation_id = ?2"));
  BOOST_OUTCOME_TRY(
      c.execute("DELETE FROM sync_outbox WHERE project_id = ?1 AND batch_id IS NULL AND mutation_id <> ?2", project_id,
                mutation_id));
  BOOST_OUTCOME_TRY(auto rows, rows_only(c, project_id, person, &changed));
  BOOST_OUTCOME_TRY(write_rows(c, project_id, rows, ordered(rows)));
  Keys found;
  for (const Row& r : rows) found.emplace(std::string(r.table->name), r.id);
  for (const Key& k : changed) {
    // A row made and removed since the staging has no staged entry, so no delete is needed; a
    // staged row that is gone gets a delete to follow its insert.
    if (found.contains(k) || !staged.contains(k)) continue;
    BOOST_OUTCOME_TRY(
        c.execute("INSERT INTO sync_outbox (mutation_id, origin, tbl, row_id, op, changed, at, project_id) "
                  "VALUES (sync_mutation_id(), sync_origin(), ?1, ?2, 'delete', NULL, "
                  "strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), ?3)",
                  k.first, k.second, project_id));
  }
  return static_cast<std::int64_t>(rows.size());
}

// A key whose row is gone, or belongs to another person, is simply missing from the answer.
Result<Keys> resend(const db::Connection& c, std::string_view project_id, std::string_view person, const Keys& keys) {
  BOOST_OUTCOME_TRY(auto rows, rows_only(c, project_id, person, &keys));
  BOOST_OUTCOME_TRY(write_rows(c, project_id, rows, ordered(rows)));
  Keys out;
  for (const Row& r : rows) out.emplace(std::string(r.table->name), r.id);
  return out;
}

Result<Keys> keys(const db::Connection& c, std::string_view project_id) {
  BOOST_OUTCOME_TRY(auto rows, rows_only(c, project_id, ""));
  Keys out;
  for (const Row& r : rows) {
    if (r.table->scope != qs::Scope::User) out.emplace(std::string(r.table->name), r.id);
  }
  return out;
}

}  // namespace quorvella_core::bring::rows
