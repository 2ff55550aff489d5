/*
 * Moves pulled JSON rows into SQL and settles them against what still waits in sync_outbox. A row
 * passes through `known`, which filters its columns, and `sql`, which converts each value, before
 * `update` writes it; `upsert` tries that same path first and inserts only when no row matched.
 * Values that must wait go to sync_held through `hold`. They come out through `release`, which
 * asks the outbox what is still pending, so answered outbox rows have to be deleted (`drop_batch`)
 * before `release_gone` runs. The functions keep no state of their own between calls beyond a few
 * SQL texts built once; the rest lives in the database.
 */
#include "core/sync/apply/apply.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/json.hpp"
#include "core/db/time.hpp"

namespace quorvella_core::sync::apply {

namespace json = quorvella_base::json;
namespace qs = quorvella_schema;

namespace {

// Picks the bind call from the type the variant holds at run time. The empty alternative has no
// value to hand to `bind`, so it takes the separate NULL call.
Result<void> bind_value(db::Statement& st, int i, const Value& v) {
  return std::visit(
      [&](const auto& x) -> Result<void> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return st.bind_null(i);
        } else {
          return st.bind(i, x);
        }
      },
      v);
}

// One statement from the cache with `values` bound from ?1; answers the rows changed.
Result<int> run(const db::Connection& c, const std::string& text, const std::vector<Value>& values) {
  BOOST_OUTCOME_TRY(auto st, c.cached(text));
  for (std::size_t i = 0; i < values.size(); ++i) {
    // SQLite numbers parameters from 1 and the vector counts from 0, hence the + 1.
    BOOST_OUTCOME_TRY(bind_value(st, static_cast<int>(i) + 1, values[i]));
  }
  return st.run();
}

std::string ident(std::string_view name) { return fmt::format("\"{}\"", name); }

// A local-only updated_at that this computer moves itself when it applies a row.
bool bumps(const Synced& t) {
  // Both tests matter. An updated_at that is synced gets its value from the pulled row and must
  // not be overwritten with this computer's clock, and a table without the column would fail on a
  // statement that names it.
  if (!t.is_local("updated_at")) return false;
  auto cols = qs::columns(t.name);
  return std::any_of(cols.begin(), cols.end(), [](const qs::ColumnDef& c) { return c.name == "updated_at"; });
}

bool is_key(const Synced& t, std::string_view column) {
  return std::find(t.key.begin(), t.key.end(), column) != t.key.end();
}

// Key values go through `sql` like any other cell, so a key compares in the same form the column
// was stored in. The loop ends at the shorter of the two lists.
std::vector<Value> key_params(const Synced& t, const Key& key) {
  std::vector<Value> out;
  for (std::size_t i = 0; i < t.key.size() && i < key.size(); ++i) out.push_back(sql(t, t.key[i], key[i]));
  return out;
}

int digit(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// A folder row whose chain of parents comes back to itself: restoring from the Trash walks that
// chain, so such a row is refused and the change waits like any other that can't be applied.
Result<void> refuse_parent_loop(const db::Connection& c, const Synced& t, const Key& key,
                                const std::vector<std::pair<std::string, boost::json::value>>& written) {
  if (t.name != "scenes" || key.size() != 1 || !key[0].is_string()) return success();
  // Only a write that sets a parent can close a loop, so clearing parent_id or leaving it out
  // skips the query.
  const bool moved = std::any_of(written.begin(), written.end(),
                                 [](const auto& col) { return col.first == "parent_id" && !col.second.is_null(); });
  if (!moved) return success();
  const std::string id(key[0].get_string());
  // Reads the stored rows, so it has to run after the write. If A's parent is B and B's is A, `up`
  // collects B, then A, and A is found. UNION, unlike UNION ALL, drops ids already seen, which
  // ends the walk even on a loop further up that doesn't contain this row. A folder at the top
  // adds a NULL that joins to nothing.
  BOOST_OUTCOME_TRY(bool loops, c.query_value<bool>(
                                    "WITH RECURSIVE up(id) AS (SELECT parent_id FROM scenes /*all*/ WHERE id = ?1 "
                                    "UNION SELECT s.parent_id FROM scenes /*all*/ s JOIN up ON s.id = up.id) "
                                    "SELECT EXISTS (SELECT 1 FROM up WHERE id = ?1)",
                                    id));
  // The row has already been written at this point; it is the rollback of the caller's unit of
  // work that takes it back.
  if (loops) return Error::other(fmt::format("folder {} would be its own parent", id));
  return success();
}

}  // namespace

std::optional<Key> key_values(const Synced& t, std::string_view row_id) {
  // With one key column the text is taken as it stands and never parsed, so an id that happens to
  // look like JSON stays a plain string. With two key columns, '["a","b"]' gives two values, while
  // an array of three gives none.
  if (t.key.size() == 1) return Key{boost::json::value(boost::json::string_view(row_id.data(), row_id.size()))};
  auto parsed = json::parse_strict(row_id);
  if (!parsed || !parsed.value().is_array()) return std::nullopt;
  const auto& arr = parsed.value().get_array();
  if (arr.size() != t.key.size()) return std::nullopt;
  return Key(arr.begin(), arr.end());
}

std::optional<db::Bytes> hex(std::string_view text) {
  // Empty text passes every test and gives an empty byte string, which is not the same as none.
  if (text.size() % 2 != 0) return std::nullopt;
  db::Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit(text[i]);
    const int lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "4f" gives 4 * 16 + 15 = 79, one byte.
    out.push_back(static_cast<std::byte>(hi * 16 + lo));
  }
  return out;
}

// The column matters only for strings, where Binary means hexadecimal text; every other kind
// converts by its JSON type alone. Booleans become 1 or 0.
Value sql(const Synced& t, std::string_view column, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return std::monostate{};
    case boost::json::kind::bool_: return std::int64_t{v.get_bool() ? 1 : 0};
    case boost::json::kind::int64: return v.get_int64();
    case boost::json::kind::uint64: {
      const std::uint64_t u = v.get_uint64();
      // SQLite integers are signed 64-bit. 9223372036854775807 still fits and stays exact; one
      // more becomes a double, which keeps the size but not every digit.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
      return static_cast<double>(u);
    }
    case boost::json::kind::double_: return v.get_double();
    case boost::json::kind::string: {
      std::string_view s = v.get_string();
      if (t.type_of(column) != qs::ColumnKind::Binary) return std::string(s);
      // Text in a Binary column that doesn't decode is written as NULL, not as the text itself.
      if (auto bytes = hex(s)) return std::move(*bytes);
      return std::monostate{};
    }
    // Nested JSON is stored as its text, since SQLite has no type for it.
    case boost::json::kind::array:
    case boost::json::kind::object: return json::write(v);
  }
  return std::monostate{};
}

std::string where_key(std::span<const std::string_view> key, int first) {
  std::string out;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (i > 0) out += " AND ";
    out += fmt::format("\"{}\" = ?{}", key[i], first + static_cast<int>(i));
  }
  return out;
}

std::vector<std::pair<std::string, boost::json::value>> known(const boost::json::object& row, const Synced& t,
                                                              const Keep& keep) {
  auto cols = qs::columns(t.name);
  std::vector<std::pair<std::string, boost::json::value>> out;
  for (const auto& [name, value] : row) {
    const std::string_view column(name.data(), name.size());
    const bool listed =
        std::any_of(cols.begin(), cols.end(), [&](const qs::ColumnDef& c) { return c.name == column; });
    // The column names that pass here are pasted into SQL text by `update` and `upsert`, so the
    // registry test is also what keeps a name the server made up out of the statement. `keep` may
    // be empty, and calling an empty std::function throws, so it is tested first.
    if (!listed || t.is_local(column) || (keep && keep(column))) continue;
    out.emplace_back(std::string(column), value);
  }
  // The names shape the statement text, so sorting gives the same text for the same set of columns
  // whatever order the JSON had, and the cached statement can be used again.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

Result<bool> update(const db::Connection& c, const Synced& t, const Key& key, const boost::json::object& row,
                    const Keep& keep) {
  auto cols = known(row, t, keep);
  // Without columns there is no SET list to write, but the caller still needs to know whether the
  // row exists, so it is counted instead. updated_at is not moved in this case.
  if (cols.empty()) {
    BOOST_OUTCOME_TRY(auto st, c.cached(fmt::format("SELECT count(*) FROM {} WHERE {}", t.name, where_key(t.key, 1))));
    auto params = key_params(t, key);
    for (std::size_t i = 0; i < params.size(); ++i) {
      BOOST_OUTCOME_TRY(bind_value(st, static_cast<int>(i) + 1, params[i]));
    }
    BOOST_OUTCOME_TRY(bool has, st.step());
    if (!has) return true;
    BOOST_OUTCOME_TRY(auto n, st.row().get<std::int64_t>(0));
    return n == 0;
  }
  const bool bump = bumps(t);
  std::string set;
  std::vector<Value> values;
  int n = 0;
  for (const auto& [name, value] : cols) {
    if (n > 0) set += ", ";
    // The comma test above sees n before it is raised here, so the first column gets no comma and
    // becomes ?1.
    set += fmt::format("\"{}\" = ?{}", name, ++n);
    values.push_back(sql(t, name, value));
  }
  if (bump) {
    set += fmt::format(", \"updated_at\" = ?{}", ++n);
    values.emplace_back(db::now());
  }
  // Key values follow the SET values, and `where_key` must start counting where those stopped. Two
  // columns and an updated_at use ?1 to ?3, so the key begins at ?4.
  for (Value& v : key_params(t, key)) values.push_back(std::move(v));
  BOOST_OUTCOME_TRY(int changed, run(c, fmt::format("UPDATE {} SET {} WHERE {}", t.name, set, where_key(t.key, n + 1)), values));
  // SQLite counts the rows the WHERE matched, even when the new values equal the old ones. Zero
  // therefore means the row is missing, not that nothing differed.
  if (changed > 0) {
    BOOST_OUTCOME_TRY(refuse_parent_loop(c, t, key, cols));
  }
  return changed == 0;
}

Result<void> upsert(const db::Connection& c, const Synced& t, const Key& key, const boost::json::object& row,
                    const Keep& keep) {
  // Key columns are left out of the SET list because the WHERE already fixes them. A row that
  // carries nothing else then becomes a mere existence check in `update`.
  const Keep keep_and_key = [&](std::string_view column) { return is_key(t, column) || (keep && keep(column)); };
  BOOST_OUTCOME_TRY(bool missing, update(c, t, key, row, keep_and_key));
  if (!missing) return success();
  // Filtered afresh with the caller's `keep` alone, because the insert needs the key columns that
  // the update left out.
  auto cols = known(row, t, keep);
  for (std::size_t i = 0; i < t.key.size() && i < key.size(); ++i) {
    const std::string_view k = t.key[i];
    // A key column may be absent from the pulled JSON, or dropped by `known` as kept or local. The
    // insert still needs it, so it is filled in from the key.
    if (std::none_of(cols.begin(), cols.end(), [&](const auto& col) { return col.first == k; })) {
      cols.emplace_back(std::string(k), key[i]);
    }
  }
  std::vector<Value> values;
  std::string names;
  std::string marks;
  for (const auto& [name, value] : cols) {
    if (!names.empty()) {
      names += ", ";
      marks += ", ";
    }
    names += ident(name);
    values.push_back(sql(t, name, value));
    // The value was pushed just before, so the size is already its number counted from 1.
    marks += fmt::format("?{}", values.size());
  }
  if (bumps(t)) {
    // The leading comma relies on the key columns having put at least one name in the list.
    names += ", \"updated_at\"";
    values.emplace_back(db::now());
    marks += fmt::format(", ?{}", values.size());
  }
  BOOST_OUTCOME_TRY(run(c, fmt::format("INSERT INTO {} ({}) VALUES ({})", t.name, names, marks), values));
  // An insert can make a loop too, for instance a folder that names itself as its parent.
  return refuse_parent_loop(c, t, key, cols);
}

Result<void> delete_row(const db::Connection& c, const Synced& t, const Key& key) {
  // The count is ignored: deleting a row that is already gone succeeds.
  BOOST_OUTCOME_TRY(run(c, fmt::format("DELETE FROM {} WHERE {}", t.name, where_key(t.key, 1)), key_params(t, key)));
  return success();
}

Result<std::optional<std::int64_t>> version(const db::Connection& c, std::string_view table, std::string_view row_id) {
  return c.query_optional<std::int64_t>("SELECT version FROM sync_versions WHERE tbl = ?1 AND row_id = ?2", table,
                                        row_id);
}

Result<void> set_version(const db::Connection& c, std::string_view table, std::string_view row_id,
                         std::int64_t version) {
  // With version 7 stored, a late 5 leaves 7 in place. No row in this table means no version is
  // known, and `version` then answers none.
  BOOST_OUTCOME_TRY(c.execute("INSERT INTO sync_versions (tbl, row_id, version) VALUES (?1, ?2, ?3) ON CONFLICT "
                              "(tbl, row_id) DO UPDATE SET version = max(version, excluded.version)",
                              table, row_id, version));
  return success();
}

const std::string& user_tables() {
  // Built from the registry on first use and kept for the life of the process, so it can be pasted
  // into other static SQL.
  static const std::string list = [] {
    std::string out;
    for (const Synced& t : qs::tables()) {
      if (t.scope != qs::Scope::User) continue;
      out += fmt::format("{}'{}'", out.empty() ? "" : ", ", t.name);
    }
    return "(" + out + ")";
  }();
  return list;
}

// The result doesn't depend on the order of the entries, so the queries that feed it need no ORDER
// BY. An insert or delete makes the row whole and clears its columns, and later updates can't undo
// that; several updates simply add up their columns.
void add_pending(Pending& map, const RowKey& key, std::string_view op, const std::optional<std::string>& changed) {
  // The entry is made before `changed` is read, so a row counts as pending even when its update
  // names no columns.
  Pend& p = map[key];
  if (op != "update") {
    p.whole = true;
    p.columns.clear();
    return;
  }
  if (p.whole || !changed) return;
  auto parsed = json::parse_strict(*changed);
  if (!parsed || !parsed.value().is_object()) return;
  // Only the names count here; the values stay in the outbox.
  for (const auto& entry : parsed.value().get_object()) p.columns.emplace(entry.key());
}

namespace {
Result<void> read_pending(const db::Connection& c, const std::string& text, Pending& out,
                          const std::optional<std::string>& project_id) {
  return c.for_each(
      text,
      [&](const db::Row& r) -> Result<void> {
        BOOST_OUTCOME_TRY(auto tbl, r.get<std::string>(0));
        BOOST_OUTCOME_TRY(auto row_id, r.get<std::string>(1));
        BOOST_OUTCOME_TRY(auto op, r.get<std::string>(2));
        BOOST_OUTCOME_TRY(auto changed, r.get<std::optional<std::string>>(3));
        add_pending(out, {std::move(tbl), std::move(row_id)}, op, changed);
        return success();
      },
      project_id);
}
}  // namespace

Result<Pending> pending(const db::Connection& c, const std::optional<std::string>& project_id) {
  static const std::string film = "SELECT tbl, row_id, op, changed FROM sync_outbox WHERE project_id = ?1 AND tbl NOT IN " + user_tables();
  // `?1 IS NULL` looks idle but gives this query the same single parameter as the film one, so
  // `read_pending` can bind `project_id` in both. It is chosen only when there is no project,
  // which binds NULL and makes the test true.
  static const std::string people = "SELECT tbl, row_id, op, changed FROM sync_outbox WHERE ?1 IS NULL AND tbl IN " + user_tables();
  Pending out;
  BOOST_OUTCOME_TRY(read_pending(c, project_id ? film : people, out, project_id));
  return out;
}

Result<std::optional<Pend>> pending_row(const db::Connection& c, std::string_view table, std::string_view row_id) {
  // A map of one key, so that `add_pending` applies the same merging rules as it does for a whole
  // film.
  Pending map;
  const RowKey key{std::string(table), std::string(row_id)};
  BOOST_OUTCOME_TRY(c.for_each(
      "SELECT op, changed FROM sync_outbox WHERE tbl = ?1 AND row_id = ?2",
      [&](const db::Row& r) -> Result<void> {
        BOOST_OUTCOME_TRY(auto op, r.get<std::string>(0));
        BOOST_OUTCOME_TRY(auto changed, r.get<std::optional<std::string>>(1));
        add_pending(map, key, op, changed);
        return success();
      },
      table, row_id));
  auto it = map.find(key);
  if (it == map.end()) return std::optional<Pend>{};
  return std::optional<Pend>(std::move(it->second));
}

Result<void> hold(const db::Connection& c, std::string_view table, std::string_view row_id, std::string_view column,
                  const std::optional<boost::json::value>& value, std::int64_t seq) {
  std::optional<std::string> text;
  // A JSON null becomes the text "null", while no value at all stays SQL NULL, which keeps a
  // pulled null apart from a held delete.
  if (value) text = json::write(*value);
  // An equal seq doesn't replace the stored value either, so holding the same change twice has no
  // effect.
  BOOST_OUTCOME_TRY(c.execute("INSERT INTO sync_held (tbl, row_id, col, value, seq) VALUES (?1, ?2, ?3, ?4, ?5)\n"
                              "         ON CONFLICT (tbl, row_id, col) DO UPDATE SET value = excluded.value, seq = "
                              "excluded.seq WHERE excluded.seq > sync_held.seq",
                              table, row_id, column, text, seq));
  return success();
}

Result<bool> release(const db::Connection& c, const Synced& t, std::string_view row_id, std::int64_t bound) {
  struct Held {
    std::string col;
    std::optional<std::string> value;
    std::int64_t seq;
  };
  std::vector<Held> held;
  BOOST_OUTCOME_TRY(c.for_each(
      "SELECT col, value, seq FROM sync_held WHERE tbl = ?1 AND row_id = ?2",
      [&](const db::Row& r) -> Result<void> {
        BOOST_OUTCOME_TRY(auto col, r.get<std::string>(0));
        BOOST_OUTCOME_TRY(auto value, r.get<std::optional<std::string>>(1));
        BOOST_OUTCOME_TRY(auto seq, r.get<std::int64_t>(2));
        held.push_back({std::move(col), std::move(value), seq});
        return success();
      },
      t.name, row_id));
  if (held.empty()) return false;
  BOOST_OUTCOME_TRY(auto pend, pending_row(c, t.name, row_id));
  auto key = key_values(t, row_id);
  if (!key) return false;

  bool changed = false;
  boost::json::object write;
  for (const Held& h : held) {
    // Fields still pending stay in sync_held untouched, and a later call decides about them. A
    // whole-row entry covers every column.
    if (pend && (pend->whole || pend->columns.contains(h.col))) continue;  // another edit is on its way
    // Taken out of the table whether it is then applied or dropped, so no value is settled twice.
    BOOST_OUTCOME_TRY(c.execute("DELETE FROM sync_held WHERE tbl = ?1 AND row_id = ?2 AND col = ?3", t.name, row_id,
                                h.col));
    // With `bound` 12, a value held at 10 is dropped and one held at 15 is written. A bound of 0
    // lets every positive seq through.
    if (h.seq <= bound) continue;  // this computer's change is the newer one
    // A held delete runs at once, while plain values are gathered for a single update after the
    // loop.
    if (h.col == "*") {
      BOOST_OUTCOME_TRY(delete_row(c, t, *key));
      changed = true;
      continue;
    }
    // Stays JSON null, and so writes SQL NULL, when no value was held or its text doesn't parse.
    boost::json::value v;
    if (h.value) {
      if (auto parsed = json::parse_strict(*h.value)) v = std::move(parsed).value();
    }
    write[h.col] = std::move(v);
  }
  if (!write.empty()) {
    // The empty Keep holds nothing back because pending columns were already skipped above.
    // `update` never inserts, so after a held delete these values don't bring the row back.
    BOOST_OUTCOME_TRY(bool missing, update(c, t, *key, write, {}));
    if (!missing) changed = true;
  }
  return changed;
}

Result<Gone> drop_batch(const db::Connection& c, std::string_view batch_id, std::int64_t bound) {
  // ?2 in RETURNING hands `bound` straight back as the third column, which is how each tuple in
  // Gone gets its place in the history.
  return drop_outbox(c, "DELETE FROM sync_outbox WHERE batch_id = ?1 RETURNING tbl, row_id, ?2", batch_id, bound);
}

Result<std::vector<RowKey>> release_gone(const db::Connection& c, const Gone& gone) {
  std::vector<RowKey> changed;
  for (const auto& [tbl, row_id, bound] : gone) {
    const Synced* t = qs::synced(tbl);
    // A table the registry doesn't know has no key or column rules to apply, so its rows are
    // passed over.
    if (t == nullptr) continue;
    BOOST_OUTCOME_TRY(bool moved, release(c, *t, row_id, bound));
    if (moved) changed.emplace_back(tbl, row_id);
  }
  return changed;
}

// Checks every string in the row, including columns that `known` would later drop. Columns without
// a path rule pass.
bool paths_ok(const Synced& t, const boost::json::object& row) {
  for (const auto& [name, value] : row) {
    if (!value.is_string()) continue;
    auto part = qs::path_part(t.name, std::string_view(name.data(), name.size()));
    if (part && !part->ok(std::string_view(value.get_string()))) return false;
  }
  return true;
}

// Takes the registry's columns in their order, local-only ones included, so a result column's
// position matches its place in that list.
std::string read_row(const Synced& t) {
  std::string out;
  for (const qs::ColumnDef& col : qs::columns(t.name)) {
    if (!out.empty()) out += ", ";
    out += t.type_of(col.name) == qs::ColumnKind::Binary ? fmt::format("hex(\"{}\")", col.name) : ident(col.name);
  }
  return out;
}

std::string dump(std::span<const std::string_view> columns) {
  std::string out;
  // The query this goes into has to give its source the alias x.
  for (std::string_view col : columns) out += fmt::format("{}x.\"{}\"", out.empty() ? "" : ", ", col);
  return out;
}

}  // namespace quorvella_core::sync::apply
