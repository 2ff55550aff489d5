/*
 * Builds the SQL triggers that queue local writes to synced tables in sync_outbox, and keeps the
 * installed set in step with the registry. `trigger_sql` puts the three triggers of a table
 * together from its columns, its row id expression and its project expression, and
 * `install_triggers` creates them all in one transaction. The C++ runs only at that time; the
 * capture itself happens inside SQLite as rows change. The trigger bodies call sync_origin() and
 * sync_mutation_id(), which SQLite doesn't have built in, so a connection that writes these tables
 * must provide them.
 */
#include "core/sync/capture.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "core/db/install.hpp"
#include "core/db/tx.hpp"

namespace quorvella_core::sync {

namespace qs = quorvella_schema;

namespace {

// Pasted in as SQL, so the time is taken when the trigger fires, in UTC with milliseconds.
constexpr const char* at_now = "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')";
// IS NOT, because an origin of NULL must count as "not a pull". With <> the test would itself be
// NULL and the write would go unqueued.
constexpr const char* not_pull = "sync_origin() IS NOT 'pull'";
// The bodies below list their values in exactly this column order; a change here has to be made in
// each of them.
constexpr const char* outbox_insert =
    "INSERT INTO sync_outbox (mutation_id, origin, tbl, row_id, op, changed, at, project_id)";

// `piece(c)` for every column, joined by `sep`.
template <class Range, class F>
std::string joined(const Range& items, std::string_view sep, F piece) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += sep;
    out += piece(item);
  }
  return out;
}

// JSON can't hold a BLOB, so bytes travel as hexadecimal text. SQLite's hex(NULL) is an empty
// string, and the CASE keeps a NULL from turning into empty bytes.
std::string value_of(const Column& c, std::string_view alias) {
  if (c.kind == qs::ColumnKind::Binary) {
    return fmt::format("CASE WHEN {0}.\"{1}\" IS NULL THEN NULL ELSE hex({0}.\"{1}\") END", alias, c.name);
  }
  return fmt::format("{}.\"{}\"", alias, c.name);
}

// IS NOT compares NULL as a value: NULL to 'a' is a change, NULL to NULL is none.
std::string differs(std::string_view column) { return fmt::format("NEW.\"{0}\" IS NOT OLD.\"{0}\"", column); }

std::string whole_row(const std::vector<Column>& kept, std::string_view alias) {
  return "json_object(" +
         joined(kept, ", ", [&](const Column& c) { return fmt::format("'{}', {}", c.name, value_of(c, alias)); }) + ")";
}

// The changed columns as a JSON object: a piece for each column that changed, each starting
// with a comma, the first one trimmed. The trigger runs only when one changed.
std::string changed_columns(const std::vector<Column>& kept) {
  // If only `title` changed, to Dawn, the other pieces are empty and the join gives
  // ,"title":"Dawn", which becomes {"title":"Dawn"} after the trim. The trim stops at the quote
  // that opens the first name, so commas inside values are left alone.
  return "'{' || ltrim(" + joined(kept, " || ", [](const Column& c) {
           return fmt::format("CASE WHEN {} THEN ',\"{}\":' || json_quote({}) ELSE '' END", differs(c.name), c.name,
                              value_of(c, "NEW"));
         }) + ", ',') || '}'";
}

// The operation of a row's oldest unsent entry, for the merging tables.
std::string first_unsent(const qs::Synced& t, const std::string& row) {
  // Gives NULL when nothing of the row is waiting; both callers are written to allow for that.
  return fmt::format(
      "(SELECT op FROM sync_outbox WHERE tbl = '{}' AND row_id = {} AND sent_at IS NULL ORDER BY seq LIMIT 1)", t.name,
      row);
}

// The body of the insert or update trigger: one queued entry, or for a merging table one entry
// that replaces the row's unsent ones.
std::string write_body(const qs::Synced& t, const std::vector<Column>& kept, const std::string& film,
                       std::string_view op) {
  const std::string row = row_id(t, "NEW");
  // Without merging each change keeps its own entry, so an update needs to carry only the columns
  // it changed.
  if (!t.coalesces()) {
    const std::string changed = op == "insert" ? whole_row(kept, "NEW") : changed_columns(kept);
    return fmt::format("{} VALUES (sync_mutation_id(), sync_origin(), '{}', {}, '{}', {}, {}, {});", outbox_insert,
                       t.name, row, op, changed, at_now, film);
  }
  // The SELECT looks up the oldest unsent entry before the DELETE removes it, so the order of the
  // two statements matters. An unsent insert followed by an update becomes one insert; an unsent
  // delete followed by an insert becomes an update. The whole row is written even for an update,
  // since the entries it replaces may hold other columns. The DELETE spares the new entry by its
  // having the highest seq, and leaves entries already sent alone.
  return fmt::format(
      "{} SELECT sync_mutation_id(), sync_origin(), '{}', {}, CASE WHEN COALESCE({}, '{}') = 'insert' THEN 'insert' "
      "ELSE 'update' END, {}, {}, {}; DELETE FROM sync_outbox WHERE tbl = '{}' AND row_id = {} AND sent_at IS NULL AND "
      "seq < (SELECT max(seq) FROM sync_outbox);",
      outbox_insert, t.name, row, first_unsent(t, row), op, whole_row(kept, "NEW"), at_now, film, t.name, row);
}

std::string delete_body(const qs::Synced& t, const std::string& film) {
  const std::string row = row_id(t, "OLD");
  if (!t.coalesces()) {
    return fmt::format("{} VALUES (sync_mutation_id(), sync_origin(), '{}', {}, 'delete', NULL, {}, {});", outbox_insert,
                       t.name, row, at_now, film);
  }
  // If the row's oldest unsent entry is its insert, that insert hasn't gone out, so no delete is
  // queued and the second statement clears what waits. Otherwise the new delete is the newest
  // entry and is spared. The test on `op` is needed for the first case, where the highest seq may
  // belong to the row's own insert or update, which must go.
  return fmt::format(
      "{} SELECT sync_mutation_id(), sync_origin(), '{}', {}, 'delete', NULL, {}, {} WHERE {} IS NOT 'insert'; DELETE "
      "FROM sync_outbox WHERE tbl = '{}' AND row_id = {} AND sent_at IS NULL AND NOT (op = 'delete' AND seq = (SELECT "
      "max(seq) FROM sync_outbox));",
      outbox_insert, t.name, row, at_now, film, first_unsent(t, row), t.name, row);
}

}  // namespace

Result<std::vector<Column>> columns(const db::Connection& c, std::string_view table) {
  const qs::Synced* entry = qs::synced(table);
  std::vector<Column> out;
  BOOST_OUTCOME_TRY(c.for_each(
      "SELECT name, type FROM pragma_table_info(?1) ORDER BY cid",
      [&](const db::Row& r) -> Result<void> {
        Column col{r.text(0), quorvella_base::unicode::to_upper(r.text(1))};
        // For a table outside the registry, `local` and `kind` keep the defaults of Column.
        if (entry) {
          col.local = entry->is_local(col.name);
          col.kind = entry->type_of(col.name);
        }
        out.push_back(std::move(col));
        return success();
      },
      table));
  if (out.empty()) return Error::other(fmt::format("sync: no table {}", table));
  return out;
}

std::string row_id(const qs::Synced& t, std::string_view alias) {
  auto item = [&](std::string_view k) { return fmt::format("{}.\"{}\"", alias, k); };
  // Must agree with `key_values` in apply, which reads this text back: the bare value for one key
  // column, a JSON array in key order for several.
  if (t.key.size() == 1) return item(t.key.front());
  return "json_array(" + joined(t.key, ", ", item) + ")";
}

// Returns an SQL expression over NEW or OLD, not an id; it is worked out for each row when the
// trigger fires. A column of the table's own comes before a look-up through its parent.
Result<std::string> project_of(const std::vector<Column>& cols, const qs::Synced& t, std::string_view alias) {
  const std::string_view name = t.name;
  auto through = [&](std::string_view parent, std::string_view column) {
    return fmt::format("(SELECT project_id FROM {} WHERE id = {}.\"{}\")", parent, alias, column);
  };
  if (name == "projects") return fmt::format("{}.\"id\"", alias);
  if (std::any_of(cols.begin(), cols.end(), [](const Column& c) { return c.name == "project_id"; })) {
    return fmt::format("{}.\"project_id\"", alias);
  }
  if (name == "messages" || name == "chat_turns") return through("conversations", "conversation_id");
  if (name == "chat_steps") {
    return fmt::format(
        "(SELECT c.project_id FROM chat_turns t JOIN conversations c ON c.id = t.conversation_id WHERE t.id = "
        "{}.\"turn_id\")",
        alias);
  }
  if (name == "video_marks" || name == "video_notes") return through("videos", "video_id");
  if (name == "canvas_nodes" || name == "canvas_views") return through("canvases", "canvas_id");
  if (name == "run_references") return through("runs", "run_id");
  // A project table with no known route fails here, while the triggers are being built, rather
  // than queueing entries under no project. A new table of that kind needs its case added above.
  if (t.in_project()) return Error::other(fmt::format("sync: which project is a {} row in? (sync::project_of)", name));
  return std::string("NULL");
}

Result<std::vector<std::pair<std::string, std::string>>> trigger_sql(const db::Connection& c, const qs::Synced& t) {
  BOOST_OUTCOME_TRY(std::vector<Column> all, columns(c, t.name));
  std::vector<Column> kept;
  std::copy_if(all.begin(), all.end(), std::back_inserter(kept), [](const Column& col) { return !col.local; });
  // Takes all columns, not just `kept`, so a project_id that is local-only still leads to the
  // project.
  BOOST_OUTCOME_TRY(std::string film_new, project_of(all, t, "NEW"));
  BOOST_OUTCOME_TRY(std::string film_old, project_of(all, t, "OLD"));

  // Used in the WHEN clause, so an update that touches only local columns, or sets the same values
  // again, queues nothing.
  const std::string some_changed = joined(kept, " OR ", [](const Column& col) { return differs(col.name); });
  const std::string key_changed = joined(t.key, " OR ", differs);

  std::vector<std::pair<std::string, std::string>> out;
  out.emplace_back(fmt::format("sync_{}_ai", t.name),
                   fmt::format("CREATE TRIGGER sync_{0}_ai AFTER INSERT ON {0} WHEN {1} BEGIN {2} END", t.name,
                               not_pull, write_body(t, kept, film_new, "insert")));
  // An entry finds its row by id, so a changed key would queue the new id and say nothing of the
  // old one; RAISE aborts the statement before anything is queued. The brackets round the first
  // condition are needed because AND binds tighter than OR.
  out.emplace_back(fmt::format("sync_{}_au", t.name),
                   fmt::format("CREATE TRIGGER sync_{0}_au AFTER UPDATE ON {0} WHEN ({1}) AND {2} BEGIN SELECT "
                               "RAISE(ABORT, 'sync: the id of a {0} row can''t change') WHERE {3}; {4} END",
                               t.name, some_changed, not_pull, key_changed, write_body(t, kept, film_new, "update")));
  out.emplace_back(fmt::format("sync_{}_ad", t.name),
                   fmt::format("CREATE TRIGGER sync_{0}_ad AFTER DELETE ON {0} WHEN {1} BEGIN {2} END", t.name,
                               not_pull, delete_body(t, film_old)));
  return out;
}

Result<std::vector<std::string>> installed(const db::Connection& c) {
  return db::named(c, db::SchemaObject::trigger, "sync_");
}

Result<void> install_triggers(const db::Connection& c) {
  // One transaction for all of it: an error part way leaves the earlier triggers in place instead
  // of a half-changed set.
  return c.atomic([](db::Tx& tx) -> Result<void> {
    const db::Connection& w = tx.connection();
    std::set<std::string> made;
    for (const qs::Synced& t : qs::tables()) {
      BOOST_OUTCOME_TRY(auto triggers, trigger_sql(w, t));
      for (auto& [name, sql] : triggers) {
        BOOST_OUTCOME_TRY(db::install(w, db::SchemaObject::trigger, name, sql));
        made.insert(std::move(name));
      }
    }
    // Whatever is found under "sync_" and wasn't made just now is dropped, such as the triggers of
    // a table that left the registry. A trigger for another purpose must therefore not use that
    // prefix.
    BOOST_OUTCOME_TRY(auto present, installed(w));
    for (const std::string& name : present) {
      if (!made.contains(name)) {
        BOOST_OUTCOME_TRY(db::drop(w, db::SchemaObject::trigger, name));
      }
    }
    for (const qs::Synced& t : qs::tables()) {
      if (!t.coalesces()) continue;
      // A partial index serves only queries whose condition implies its own. The merging triggers
      // write the table name as a literal, tbl = '...', which matches this one.
      BOOST_OUTCOME_TRY(w.exec(fmt::format(
          "CREATE INDEX IF NOT EXISTS outbox_{0} ON sync_outbox (tbl, row_id) WHERE tbl = '{0}'", t.name)));
    }
    // Deleting a folder checks every table that refers to it; without these each check scans.
    for (const char* table : {"canvases", "runs", "videos"}) {
      // IF NOT EXISTS goes by name alone, so a changed definition needs a new name to reach
      // databases that already have the index.
      BOOST_OUTCOME_TRY(
          w.exec(fmt::format("CREATE INDEX IF NOT EXISTS {0}_scene_only ON {0} (scene_id)", table)));
    }
    // A film's newest pictures, for its card's cover, without reading all of them.
    BOOST_OUTCOME_TRY(w.exec("CREATE INDEX IF NOT EXISTS images_newest ON images (project_id, created_at DESC, idx)"));
    // The hidden runs, listed once for a query over many pictures instead of one look-up each.
    BOOST_OUTCOME_TRY(w.exec("CREATE INDEX IF NOT EXISTS runs_hidden ON runs (id) WHERE hidden_at IS NOT NULL"));
    return success();
  });
}

// From here until `install_triggers` runs again, local changes to synced tables are not queued.
Result<void> drop_triggers(const db::Connection& c) {
  BOOST_OUTCOME_TRY(auto names, installed(c));
  for (const std::string& name : names) {
    BOOST_OUTCOME_TRY(db::drop(c, db::SchemaObject::trigger, name));
  }
  return success();
}

Result<int> cas(const db::Connection& c, std::string_view mutation_id) {
  // Writes the row's known server version into the entry, only for these two tables and only when
  // no other entry for the row is in the outbox. Otherwise nothing is updated and the answer is 0.
  // A row with no known version gets NULL.
  return c.execute(
      "UPDATE sync_outbox SET base_version = (SELECT v.version FROM sync_versions v WHERE v.tbl = sync_outbox.tbl AND "
      "v.row_id = sync_outbox.row_id)\n         WHERE mutation_id = ?1 AND tbl IN ('canvas_nodes', 'notes')\n"
      "           AND NOT EXISTS (SELECT 1 FROM sync_outbox o WHERE o.tbl = sync_outbox.tbl AND o.row_id = "
      "sync_outbox.row_id AND o.mutation_id <> ?1)",
      mutation_id);
}

Result<bool> project_outbox_empty(const db::Conn& c, std::string_view project_id) {
  // Leaves out the per-person tables, as the film query of `pending` does, so their waiting
  // entries don't make a project look unsent. The text is built once, on the first call.
  static const std::string sql = [] {
    std::string people;
    for (const qs::Synced& t : qs::tables()) {
      if (t.scope != qs::Scope::User) continue;
      if (!people.empty()) people += ", ";
      people += fmt::format("'{}'", t.name);
    }
    return fmt::format("SELECT NOT EXISTS (SELECT 1 FROM sync_outbox WHERE project_id = ?1 AND tbl NOT IN ({}))", people);
  }();
  return c.read()->query_value<bool>(sql, project_id);
}

}  // namespace quorvella_core::sync
